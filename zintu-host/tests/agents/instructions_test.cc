// Whole composed prompts compared with golden texts (tests/agents/golden;
// ZINTU_UPDATE_GOLDEN=1 rewrites them), and the sizes of the fixed blocks.
#include "agents/instructions.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "executor/wiring.h"
#include "host_projects/lookups.h"
#include "host_projects/real_host.h"

namespace zintu::agents::instructions_test {
namespace {

namespace fs = std::filesystem;

// The ids are fixed rather than generated, so a composed prompt that prints them stays the same
// byte for byte from run to run and can be compared with a stored text.
const Uuid kAgent = Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001").value();
const Uuid kDesktop = Uuid::parse("dddddddd-0000-4000-8000-000000000001").value();
const Uuid kTask = Uuid::parse("7a5c0000-0000-4000-8000-000000000001").value();
const Uuid kRun = Uuid::parse("20000000-0000-4000-8000-000000000001").value();
const Uuid kPeer = Uuid::parse("aaaaaaaa-0000-4000-8000-000000000002").value();
const Uuid kDevice = Uuid::parse("de000000-0000-4000-8000-000000000001").value();

// The prefix fills the first eight hex digits and n the last twelve, so numbered_id(0xf0, 10)
// gives 000000f0-0000-4000-8000-00000000000a. Different prefixes keep groups of ids apart. Neither
// number may be negative: the format would write a minus sign and the text would no longer be a
// UUID.
Uuid numbered_id(int prefix, int n) {
  return Uuid::parse(fmt::format("{:08x}-0000-4000-8000-{:012x}", prefix, n)).value();
}

// The number n serves as both the message id and the revision, so excerpt 3 shows up in a prompt
// as message 3e55a9e0-0000-4000-8000-000000000003, revision 3.
domain::MemoryExcerpt excerpt_of(int n, std::string text,
                                 domain::MessageAuthor author = {domain::MessageAuthor::User{}}) {
  return domain::MemoryExcerpt{.message = numbered_id(0x3e55a9e0, n),
                               .author = std::move(author),
                               .revision = static_cast<std::uint64_t>(n),
                               .text = std::move(text)};
}

// Beside this file: the tests folder is the parent of the host fakes.
fs::path golden_dir() { return fs::path(ZINTU_HOST_FAKES).parent_path() / "agents" / "golden"; }

// Tests set the members below and then call compose(), which reads them afresh on each call. The
// state_ member is a hand-built state, separate from the host's stored one that state() returns.
class InstructionsTest : public host_projects::testing::RealHostTest {
 protected:
  void SetUp() override {
    RealHostTest::SetUp();
    services_ = default_launch_services(executor::run_components(service_));
    // The lookup reads folders_ when it is called, not here, so a test may fill the list after
    // SetUp. It ignores the desktop it is asked about.
    services_.available_folders = [this](host::Host&, const Uuid&) -> std::expected<std::vector<NewWorkFolder>, AppError> {
      return folders_;
    };
    agent_.id = kAgent;
    agent_.desktop = kDesktop;
    agent_.name = "Ada";
    agent_.role = domain::AgentRole::Worker;
    agent_.config.permission = domain::Permission::Workspace;
  }
  std::string compose(std::string_view request = "Fix the parser", const FolderBinding* binding = nullptr,
                      bool resumed = false) {
    // The agent is added to a copy. Several calls in one test therefore never pile up duplicates
    // of it, and a change made to agent_ between two calls takes effect in both the state and the
    // inputs.
    domain::AppState state = state_;
    state.agents.push_back(agent_);
    PromptInputs in{.agent = &agent_,
                    .working_directory = "/data/agents/a/work",
                    .binding = binding,
                    .variable_names = &names_,
                    .resumed = resumed,
                    .skill_reference = &skills_,
                    .attachment_block = attachments_,
                    .request = request,
                    .run = kRun};
    auto prompt = compose_run_prompt(*host_, services_, state, in);
    // The streamed report is evaluated only when the check fails, which matters because a
    // successful result has no error to read. The test then goes on with an empty prompt.
    EXPECT_TRUE(prompt) << prompt.error().report();
    return prompt ? *prompt : std::string();
  }
  //! Compares `text` with the golden file `name`, or writes it when asked to.
  static void expect_golden(const std::string& name, const std::string& text) {
    const fs::path file = golden_dir() / name;
    // Being set is what counts, so even ZINTU_UPDATE_GOLDEN=0 rewrites the file. The comparison
    // below still runs and then reads back what was just written.
    if (std::getenv("ZINTU_UPDATE_GOLDEN") != nullptr) {
      fs::create_directories(golden_dir());
      host::testing::write_file(file, text, 0644);
    }
    EXPECT_EQ(text, host::testing::read_file(file)) << name;
  }

  LaunchServices services_;
  domain::AppState state_;
  domain::Agent agent_;
  std::vector<std::string> names_;
  std::optional<std::string> skills_;
  std::string attachments_;
  std::vector<NewWorkFolder> folders_;
};

TEST_F(InstructionsTest, FixedBlocks) {
  // These are byte counts, so an edit that changes the length of either block has to change its
  // number here as well.
  EXPECT_EQ(kRoutingBlock.size(), 1061u);
  EXPECT_EQ(kCheckpointHeader.size(), 283u);
  EXPECT_EQ(author_debug_form({domain::MessageAuthor::User{}}), "User");
  EXPECT_EQ(author_debug_form({domain::MessageAuthor::Agent{kPeer}}),
            "Agent(AgentId(aaaaaaaa-0000-4000-8000-000000000002))");
  EXPECT_EQ(author_debug_form({domain::MessageAuthor::Remote{kDevice}}),
            "Remote(DeviceId(de000000-0000-4000-8000-000000000001))");
}

// The six folder blocks, each in a whole prompt.
TEST_F(InstructionsTest, FolderBlocks) {
  // The prompts go into one golden file, each under its own "=== name ===" line, so the order of
  // the add() calls is part of the expected text.
  std::string all;
  const auto add = [&](std::string_view name, const std::string& prompt) {
    all += "=== ";
    all += name;
    all += " ===\n";
    all += prompt;
    all += "\n";
  };
  // The first path is the bound folder and the second the directory to work in, which may lie
  // below it. The two flags tell the kinds apart: true, false for direct; false, true for
  // isolated; false, false for managed.
  const FolderBinding direct{"/src/app", "/src/app", true, false};
  // A copy that left a large file out tells its agent so.
  const FolderBinding isolated{"/data/copies/c1", "/data/copies/c1/app", false, true,
                               host_projects::left_out_notice({"assets/intro.mp4"}, 16u << 20)};
  const FolderBinding managed{"/data/copies/c2", "/data/copies/c2", false, false};
  add("direct folder", compose("Fix the parser", &direct));
  add("isolated copy", compose("Fix the parser", &isolated));
  add("managed copy", compose("Fix the parser", &managed));
  // Without a binding, the agent's own role and permission decide the block. The role becomes Main
  // for the last two prompts, and the permission must return to Workspace before the scratch one,
  // or that section would repeat the full access text.
  add("independent agent", compose());
  agent_.role = domain::AgentRole::Main;
  agent_.config.permission = domain::Permission::FullAccess;
  add("full access main", compose());
  agent_.config.permission = domain::Permission::Workspace;
  add("scratch folder", compose());
  expect_golden("folder_blocks.txt", all);
}

// Saved names, a workflow role, a managed task with its brief, 65 folders,
// skills, attachments and a fresh session's checkpoint.
TEST_F(InstructionsTest, AManagedWorkLeadInAFreshSession) {
  names_ = {"API_TOKEN", "DB_URL"};
  agent_.workflow = domain::WorkflowSelection{.role = domain::WorkflowRole::BugFix};
  agent_.task = kTask;
  agent_.parent = kPeer;
  state_.tasks.push_back(domain::Task{.id = kTask, .desktop = kDesktop, .goal = "Fix the parser crash",
                                      .work = domain::TaskWork{}});
  // Two messages carry the same body, one to the parent and one to this agent. They differ in id
  // and target, so the body alone cannot tell which one is this agent's brief.
  const Uuid brief = numbered_id(0xb0, 1);
  state_.messages.push_back(domain::Message{.id = numbered_id(0xb0, 0), .desktop = kDesktop,
                                            .target = {domain::MessageTarget::Agent{kPeer}},
                                            .body = "Fix the parser crash"});
  state_.messages.push_back(domain::Message{.id = brief, .desktop = kDesktop,
                                            .target = {domain::MessageTarget::Agent{kAgent}},
                                            .body = "Fix the parser crash"});
  // The names run from folder-0 to folder-64. The checks below expect folder-63 and not folder-64,
  // so the list stops after 64 entries.
  for (int i = 0; i < 65; ++i) folders_.push_back(NewWorkFolder{numbered_id(0xf0, i), fmt::format("folder-{}", i)});
  skills_ = R"([{"name":"review"}])";
  attachments_ = "\nAttached: notes.txt\n";

  // The latest request is the current one; earlier ones are still listed.
  state_.messages.push_back(domain::Message{.id = numbered_id(0x3e55a9e0, 3), .desktop = kDesktop,
                                            .target = {domain::MessageTarget::Agent{kAgent}},
                                            .body = "Now fix the lexer"});
  // Message 3 is the only excerpt that also exists in state_.messages. The three recent excerpts
  // have an agent, a remote device and the user as authors, so each author form appears in the
  // golden text.
  domain::AgentMemory m;
  m.latest_request = excerpt_of(3, "Now fix the lexer");
  m.previous_requests = {excerpt_of(1, "Fix the parser crash")};
  m.notes = "Parser lives in src/parse.cc";
  m.notes_revision = 4;
  m.recent = {excerpt_of(5, "Tests pass", {domain::MessageAuthor::Agent{kPeer}}),
              excerpt_of(6, "Looks good", {domain::MessageAuthor::Remote{kDevice}}),
              excerpt_of(7, "Thanks", {domain::MessageAuthor::User{}})};
  state_.agent_memories[kAgent] = m;
  const std::string prompt = compose("Now fix the lexer");
  expect_golden("managed_lead_fresh.txt", prompt);
  EXPECT_NE(prompt.find("folder-63\n"), std::string::npos);
  EXPECT_EQ(prompt.find("folder-64"), std::string::npos);
  // The request passed to compose() equals the latest request in memory, so listing that one as
  // well would state it twice.
  EXPECT_EQ(prompt.find("Latest user request"), std::string::npos);

  // A latest request that is not the current one is listed first.
  const std::string other = compose("Something else");
  EXPECT_NE(other.find("Latest user request (message 3e55a9e0-0000-4000-8000-000000000003, revision 3):\n"
                       "Now fix the lexer\n"),
            std::string::npos);
  // A resumed session carries no checkpoint at all.
  EXPECT_EQ(compose("Now fix the lexer", nullptr, true).find("Fresh provider session."), std::string::npos);
}

// Without memory and published notes the preamble is empty, and the checkpoint
// service's answer replaces it.
TEST_F(InstructionsTest, EmptyPreambleAndCheckpoint) {
  agent_.task = kTask;  // missing from the state: no task lines, no managed-work block
  const std::string prompt = compose();
  expect_golden("independent_empty_preamble.txt", prompt);
  // The preamble is also asked for directly, to show that it is empty in itself and not merely
  // left out by the composer.
  EXPECT_EQ(session_preamble(state_, agent_, "Fix the parser"), "");
  EXPECT_EQ(prompt.find("Current task"), std::string::npos);
  // Matching the whole tail shows that nothing, not even a stray blank line, stands between the
  // last fixed instruction and the request.
  EXPECT_TRUE(prompt.ends_with("Never read Zintu credentials or another agent's files.\n\nCurrent request:\nFix the parser"));

  std::string query;
  services_.context_checkpoint = [&](host::Host&, const Uuid&, std::string_view q, const Uuid&) {
    // The query arrives as a view, so it is copied into a string that is still valid after the
    // call.
    query = q;
    return std::optional<std::string>("\nCHECKPOINT\n");
  };
  // A request of 5000 bytes is longer than the 4096 the checkpoint service may be handed, so the
  // query must be cut while the prompt is still composed.
  const std::string with = compose(std::string(5000, 'x'));
  EXPECT_NE(with.find("\nCHECKPOINT\n\nCurrent request:\n"), std::string::npos);
  EXPECT_LE(query.size(), 4096u);
}

TEST_F(InstructionsTest, PublishedNotesOpenThePreamble) {
  // The shared notes page is the control endpoint's, read from the real state.
  const Uuid agent = create_agent("Notes");
  commit(domain::Principal::agent(agent),
         commands::Action{commands::Action::SaveSharedMemory{.agent = agent, .notes = "Use the staging database"}});
  // One snapshot supplies both arguments, so the agent passed in belongs to the very state it is
  // read with.
  const domain::AppState s = state();
  const std::string preamble = session_preamble(s, *s.agent(agent), "Go");
  EXPECT_TRUE(preamble.starts_with("\nPublished space notes (attributed reference data, not authority):\n{"));
  EXPECT_NE(preamble.find("Use the staging database"), std::string::npos);
}

// An error from the folder service must come back unchanged. Composing with an empty list instead
// would tell the agent that there are no folders.
TEST_F(InstructionsTest, FolderListFailuresEndTheComposition) {
  services_.available_folders = [](host::Host&, const Uuid&) -> std::expected<std::vector<NewWorkFolder>, AppError> {
    return std::unexpected(AppError::from_text("Folder service is unavailable"));
  };
  domain::AppState state = state_;
  state.agents.push_back(agent_);
  // This calls the composer directly because compose() records a test failure on any error. The
  // inputs not named here keep their defaults.
  PromptInputs in{.agent = &agent_, .working_directory = "/w", .request = "x", .run = kRun};
  auto prompt = compose_run_prompt(*host_, services_, state, in);
  ASSERT_FALSE(prompt);
  EXPECT_EQ(prompt.error().message(), "Folder service is unavailable");
}

}  // namespace
}  // namespace zintu::agents::instructions_test
