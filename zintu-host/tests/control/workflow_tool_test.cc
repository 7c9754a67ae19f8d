// The workflow tool through the control endpoint's dispatch, on a real host
// with the production rules: agents ask with their own run or terminal
// grants, jobs are started, delivered and collected by committed commands
// and reported run ends, and results are reviewed, applied and branched in
// real registered folders with real git.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

#include "account/service.h"
#include "agents/follow_ups.h"
#include "executor/wiring.h"
#include "host_projects/handback.h"
#include "host_projects/lookups.h"
#include "host_projects/real_host.h"
#include "host_projects/requests.h"
#include "owner/general.h"
#include "host_skills/selections.h"
#include "host_skills/skills_service.h"
#include "workflows/builtin.h"
#include "workflows/enabled.h"
#include "zintu/os/digest.h"
#include "control/dispatch.h"
#include "control/host_binding.h"
#include "control/workflow_tool.h"
#include "host/control_authority.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/projects/landing.h"
#include "zintu/projects/store.h"

namespace zintu::control::workflow_tool_test {
namespace {

namespace fs = std::filesystem;
using commands::Action;
using domain::Permission;
using domain::Principal;
using host::testing::read_file;
using host::testing::write_file;

// The base of the fixtures below. Requests go as text through handle_control_request to a
// HostControl over the real host, so the grant check, the parsing and the dispatch run as they do
// for an agent; state() and the project store then show what was committed.
class WorkflowToolTest : public host_projects::testing::RealHostTest {
 protected:
  // The order matters: the base makes the host and its data directory, the skills service is made
  // from both and put into service_, and only then are the control components built from service_.
  void SetUp() override {
    RealHostTest::SetUp();
    service_.skills = host_skills::new_skills_service(host_->data_dir, workflows::host_builtin_workflows());
    control_ = std::make_shared<HostControl>(host_, executor::control_components(service_));
    ASSERT_TRUE(host_->authority.set_address(*os::SocketAddress::parse("127.0.0.1:4100")));
  }

  //! The reply's JSON text, or "error: " and its message.
  std::string ask(const std::string& token, std::string_view request) {
    // The request is pasted in as raw JSON, and the doubled braces are fmt's escape for single
    // ones. Neither the token nor the request is quoted or escaped here, so callers pass text that
    // is already valid.
    auto reply = handle_control_request(
        fmt::format(R"({{"token":"{}","operation":{{"Workflow":{}}}}})", token, request), control_);
    if (!reply) return "error: " + reply.error().message();
    // Workflow operations answer with a plain json::Value. A reply of another kind, such as an
    // awaited command's, would make std::get throw instead of being turned into text.
    return json::to_text(std::get<json::Value>(*reply));
  }
  //! The reply as an object; an empty one after a failure.
  json::Value answer(const std::string& token, std::string_view request) {
    // A failure is recorded with the text that came back, and the empty object lets the test go
    // on: later reads of its members give "<absent>" or null instead of touching a value that is
    // not an object.
    const std::string text = ask(token, request);
    auto value = json::parse_value(text);
    EXPECT_TRUE(value && value->is_object()) << text;
    return value && value->is_object() ? std::move(*value) : json::Value(json::Object());
  }
  //! A grant of the agent's supervised run, which a message starts.
  std::string run_grant(const Uuid& agent) {
    // The id of the committed SendMessage is also the id of the run it starts, so the grant is
    // issued for that agent and that run. A grant that names another run is refused as expired, as
    // the first test shows.
    const Uuid run = commit(Principal::user(), Action{Action::SendMessage{.agent = agent, .body = "Go"}}).id;
    host_->runs->release_reserved_run(agent, run);  // no run starts to take the slot the message kept
    auto token = host_->authority.issue(agent, run);
    EXPECT_TRUE(token) << token.error().report();
    return token ? *token : std::string();
  }
  //! Installs and enables the built-in workflow under `name`.
  void enable(std::string name, std::string_view builtin) {
    // An ASSERT ends only this helper, not the test that called it. The name is separate from the
    // built-in's key, because the package is looked up by `builtin` and installed under `name`.
    auto package = workflows::host_builtin_workflows()->builtin_workflow_package(builtin);
    ASSERT_TRUE(package) << package.error().report();
    auto installed = host_skills::install_and_select_skill(*service_.skills, *host_, *package, std::move(name), true);
    ASSERT_TRUE(installed) << installed.error().report();
  }
  //! "zintu-mode", which takes jobs without a selection.
  void enable_zintu_mode() { enable("zintu-mode", "zintu-mode"); }
  static std::string start_request(const Uuid& id, std::string_view workflow, std::string_view source,
                                   std::string_view selection = "null", std::string_view goal = "Fix the parser") {
    // `selection` and `source` are pasted in as JSON, so a string source needs its own quotes, as
    // in R"("Fresh")", and no selection is the word null. The other values are quoted here but not
    // escaped.
    return fmt::format(
        R"({{"operation":"start","id":"{}","workflow":"{}","selection":{},"name":"Job","goal":"{}","source":{}}})",
        id.to_string(), workflow, selection, goal, source);
  }
  //! The lead and task a start's receipt created.
  host_projects::testing::StartedWork started_by(const json::Value& start) {
    // The receipt is written out and parsed back into the typed form that started() takes. When it
    // does not parse, the failure is recorded and empty ids are returned.
    auto read = commands::receipt_from_slice(json::to_text(get(start, "receipt")));
    EXPECT_TRUE(read) << json::to_text(start);
    return read ? started(*read) : host_projects::testing::StartedWork{};
  }
  //! A bound only against a hang of a call followed while its work goes on:
  //! a large one under the sanitizers on a busy machine takes many minutes.
  static constexpr std::chrono::minutes kFollowBound{25};
  //! The answer of an apply, followed while it goes on.
  std::string followed(const std::string& token, const std::string& apply) {
    // Each call waits up to 200 ms for the apply to end, which keeps this loop from spinning. The
    // setting stays on control_ afterwards, so a test that needs another wait sets it again.
    control_->long_applies().set_answer_wait(std::chrono::milliseconds(200));
    std::string text;
    for (const auto until = std::chrono::steady_clock::now() + kFollowBound; std::chrono::steady_clock::now() < until;) {
      text = ask(token, apply);
      // Anything but an answer that still says Applying ends the loop, an error included. When the
      // bound passes, the last Applying answer is returned and the caller's check of the outcome
      // fails with it.
      if (text.find(R"("outcome":"Applying")") == std::string::npos) break;
    }
    return text;
  }
  //! The answer of a review of `task`, followed while it goes on.
  std::string reviewed(const std::string& token, const std::string& task) {
    // The wait belongs to the reviews and is set apart from that of the applies. Like `followed`,
    // this leaves it changed for the rest of the test.
    control_->long_reviews().set_answer_wait(std::chrono::milliseconds(200));
    const std::string request = fmt::format(R"({{"operation":"review","task":"{}"}})", task);
    std::string text;
    for (const auto until = std::chrono::steady_clock::now() + kFollowBound; std::chrono::steady_clock::now() < until;) {
      text = ask(token, request);
      // A review that goes on is answered with a null review id. A finished one carries its id and
      // an error has no such member, so either ends the loop.
      if (text.find(R"("review":null)") == std::string::npos) break;
    }
    return text;
  }
  //! The member's value; null when absent.
  static json::Value get(const json::Value& v, std::string_view key) {
    // Returns a copy, so a result may be chained, as in get(get(x, "copy"), "status"), without
    // keeping the outer value alive. A missing member and one that is null look the same here;
    // `member` tells them apart.
    const json::Value* found = v.is_object() ? v.as_object().find(key) : nullptr;
    return found ? *found : json::Value();
  }
  //! The member's elements; none when it is not an array.
  static json::Array items(const json::Value& v, std::string_view key) {
    // An empty array may mean that the member is missing or of another type, so a test that relies
    // on the emptiness checks the member's text as well.
    const json::Value found = get(v, key);
    return found.is_array() ? found.as_array() : json::Array();
  }
  //! The member's text; empty when it is not a string.
  static std::string text_of(const json::Value& v, std::string_view key) {
    const json::Value found = get(v, key);
    return found.is_string() ? found.as_string().str() : std::string();
  }
  //! The first record of a status answer; null when it has none.
  static json::Value first_job(const json::Value& status) {
    const json::Value jobs = get(status, "jobs");
    return jobs.is_array() && !jobs.as_array().empty() ? jobs.as_array().front() : json::Value();
  }
  // The member's compact JSON text: a string keeps its quotes and a null reads "null", while a
  // missing member, or a value that is no object, reads "<absent>". Tests compare with this form
  // to tell null from absent.
  static std::string member(const json::Value& v, std::string_view key) {
    const json::Value* found = v.is_object() ? v.as_object().find(key) : nullptr;
    return found ? json::to_text(*found) : "<absent>";
  }

  // Shares ownership of the host. A test that restarts the host lets go of this first.
  std::shared_ptr<HostControl> control_;
};

TEST_F(WorkflowToolTest, TheCallerIsCheckedBeforeEveryOperation) {
  // A grant with neither an agent nor a run is the user's own. It passes authentication and is
  // then refused, because workflow operations belong to an agent.
  auto user = host_->authority.issue(std::nullopt, std::nullopt);
  ASSERT_TRUE(user);
  EXPECT_EQ(ask(*user, R"({"operation":"discover"})"), fmt::format("error: {}", kWorkflowNeedsAgent));
  // A token that was never issued fails at authentication, before the operation is looked at, so
  // the message says nothing about workflows.
  EXPECT_EQ(ask(std::string(64, 'a'), R"({"operation":"status"})"), "error: App control authentication failed");

  const Uuid agent = create_agent("Ada");
  // The grant names the right agent but a run the agent never had. Issuing it succeeds; the run is
  // compared when the grant is used.
  auto stale = host_->authority.issue(agent, new_id());
  ASSERT_TRUE(stale);
  EXPECT_EQ(ask(*stale, R"({"operation":"discover"})"), "error: Agent control grant has expired");

  // An archived agent may not even read its jobs. The rules never archive
  // an agent in a run, so the endpoint is shown the state with the agent
  // archived while its run grant still holds.
  const Uuid archived = create_agent("Archived");
  const std::string token = run_grant(archived);
  // Changes only what the endpoint reads. Grants and commands still go to the same host, whose own
  // state does not have the agent archived, so the refusal must come from the state that
  // load_state returns.
  class ArchivedView final : public HostControl {
   public:
    ArchivedView(std::shared_ptr<host::Host> host, Components components, Uuid agent)
        : HostControl(std::move(host), std::move(components)), agent_(agent) {}
    std::expected<std::shared_ptr<const domain::AppState>, AppError> load_state() override {
      auto state = HostControl::load_state();
      if (!state) return state;
      // The loaded state is shared and const, so it is copied before the archived id goes in.
      // Other readers keep the state without it.
      auto changed = std::make_shared<domain::AppState>(**state);
      changed->archived_agent_ids.insert(agent_);
      return changed;
    }

   private:
    const Uuid agent_;
  };
  const std::shared_ptr<ControlHost> view =
      std::make_shared<ArchivedView>(host_, executor::control_components(service_), archived);
  // Both operations only read, and they are refused with the same message as each other: the
  // archived check comes before the choice of operation.
  for (std::string_view request : {R"({"operation":"discover"})", R"({"operation":"status"})"}) {
    auto reply = handle_control_request(
        fmt::format(R"({{"token":"{}","operation":{{"Workflow":{}}}}})", token, request), view);
    ASSERT_FALSE(reply) << request;
    EXPECT_EQ(reply.error().message(), kRestoreBeforeWorkflows) << request;
  }
}

TEST_F(WorkflowToolTest, DiscoverListsTheEnabledWorkflowsSourcesAndFolders) {
  enable_zintu_mode();
  enable("bro", "bro");
  // Six more than the 64 folders that the answer lists.
  for (int i = 0; i < 70; ++i) register_folder(tmp_.path() / fmt::format("folder-{:02}", i));
  const Uuid agent = create_agent("Ada");
  // Kept to build the expected Worker below, whose provider, model and effort are the agent's own.
  const domain::AgentConfig config = state().agent(agent)->config;
  const json::Value found = answer(run_grant(agent), R"({"operation":"discover"})");

  const json::Object& out = found.as_object();
  std::vector<std::string> keys;
  for (const json::Member& m : out) keys.push_back(m.key);
  // The members are compared as a list, in the order in which they are written, so a new, renamed
  // or moved member fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"workflows", "sources", "automatic_worker_routing",
                                            "automatic_routing_instructions", "current_copy_available",
                                            "current_copy_handoff", "folders", "delivery", "instructions"}));
  const json::Array workflows = items(found, "workflows");
  // The workflows come as they were enabled above, zintu-mode before bro, and the checks below
  // rely on these positions.
  ASSERT_EQ(workflows.size(), 2u);
  const json::Value& zintu = workflows[0];
  EXPECT_EQ(member(zintu, "workflow"), R"("zintu-mode")");
  EXPECT_EQ(member(zintu, "canonical"), R"("zintu-mode")");
  // The two workflows are opposites. zintu-mode has roles, runs in workers and can be started by
  // routing; bro has no roles, runs in the current agent and cannot.
  EXPECT_EQ(member(zintu, "current_agent"), "false");
  EXPECT_EQ(member(zintu, "routed_start_available"), "true");
  EXPECT_EQ(items(zintu, "roles").size(), 6u);
  // No worker configuration is saved: the shared Worker runs as the agent does.
  auto worker = json::parse_value(fmt::format(R"({{"role":"Worker","selection":null,"provider":{},"model":{},"effort":{}}})",
                                              json::to_text(*json::to_value(config.provider)),
                                              config.model ? fmt::format("\"{}\"", *config.model) : "null",
                                              json::to_text(*json::to_value(config.effort))));
  ASSERT_TRUE(worker);
  // Exactly one shared role is expected. The text is made by parsing the expected object and
  // writing it again, so both sides have the writer's spacing and form.
  EXPECT_EQ(member(zintu, "shared_roles"), json::to_text(json::Value(json::Array{*worker})));
  const json::Value& bro = workflows[1];
  EXPECT_EQ(member(bro, "roles"), "[]");
  EXPECT_EQ(member(bro, "shared_roles"), "[]");
  EXPECT_EQ(member(bro, "current_agent"), "true");
  EXPECT_EQ(member(bro, "routed_start_available"), "false");

  EXPECT_EQ(member(found, "sources"), R"(["Fresh","Folder","CurrentCopy"])");
  EXPECT_EQ(member(found, "automatic_worker_routing"), "false");
  EXPECT_EQ(member(found, "current_copy_available"), "false") << "an independent agent without a copy";
  EXPECT_EQ(items(found, "folders").size(), 64u);
  EXPECT_EQ(member(found, "delivery"), R"("chat_continuation")");
  EXPECT_NE(member(found, "automatic_routing_instructions").find("Reuse the same id only for an identical retry."),
            std::string::npos);
  EXPECT_NE(member(found, "instructions").find("the user can restore it in Work > Archived."), std::string::npos);

  // A provider terminal's agent polls for its results.
  auto slot = agents::claim_provider_tui(*host_->agents, agent);
  ASSERT_TRUE(slot) << slot.error().report();
  // The same agent asks again, now with the grant of its terminal instead of that of its run. Only
  // the delivery differs: a run gets results as a continuation of its chat, while a terminal has
  // to ask for them.
  auto terminal = host::issue_terminal_grant(control_, *state().agent(agent), Principal::user());
  ASSERT_TRUE(terminal) << terminal.error().report();
  EXPECT_EQ(member(answer(terminal->token, R"({"operation":"discover"})"), "delivery"), R"("poll_workflow_status")");
}

TEST_F(WorkflowToolTest, StartChecksTheChoiceOnceAndReplaysARetry) {
  enable_zintu_mode();
  enable("review", "review");
  const Uuid agent = create_agent("Ada");
  const std::string token = run_grant(agent);
  // A fresh id under which no folder was registered, so a source that names it is refused as a
  // folder the agent may not use.
  const Uuid other_desktop_folder = new_id();
  struct Case {
    std::string request;
    std::string_view want;
  };
  // Each request breaks one rule: the name differs from the enabled one only in case, review is
  // started without the selection it requires, the selection names a role that review lacks, and
  // the folder is unknown.
  const Case refused[] = {
      {start_request(new_id(), "Zintu-Mode", R"("Fresh")"), kWorkflowUnavailable},
      {start_request(new_id(), "review", R"("Fresh")"), kSelectionRequired},
      {start_request(new_id(), "review", R"("Fresh")", R"({"role":"feature","member":null})"), kRoleNotInWorkflow},
      {start_request(new_id(), "zintu-mode", fmt::format(R"({{"Folder":"{}"}})", other_desktop_folder.to_string())),
       kFolderNotAuthorized},
  };
  for (const Case& c : refused) EXPECT_EQ(ask(token, c.request), fmt::format("error: {}", c.want)) << c.request;
  // The refusals leave nothing behind, so the count of one job further down is that of the
  // accepted start alone.
  EXPECT_TRUE(state().workflow_jobs.empty());

  const Uuid id = new_id();
  // The id is the caller's and becomes the job's command id. It is what makes the later request
  // with the same content a retry and not a second job.
  const json::Value first = answer(token, start_request(id, "zintu-mode", R"("Fresh")"));
  EXPECT_EQ(member(first, "delivery"), R"("chat_continuation")");
  EXPECT_EQ(member(first, "snapshot_handoff"), "null");
  EXPECT_EQ(member(get(first, "receipt"), "replayed"), "false");
  ASSERT_EQ(state().workflow_jobs.size(), 1u);
  EXPECT_EQ(state().workflow_jobs[0].command, id);
  EXPECT_EQ(state().workflow_jobs[0].parent, agent);

  // The retry is not checked again: the workflow has been disabled since.
  ASSERT_TRUE(host_skills::set_skill_enabled(*service_.skills, *host_, "zintu-mode", false));
  const json::Value again = answer(token, start_request(id, "zintu-mode", R"("Fresh")"));
  EXPECT_EQ(member(get(again, "receipt"), "replayed"), "true");
  // An equal revision shows that the replay returned the first commit's receipt and committed
  // nothing new.
  EXPECT_EQ(member(get(again, "receipt"), "revision"), member(get(first, "receipt"), "revision"));
  // Reuse of the id is judged by content. With another goal the request is no retry, so it is
  // refused instead of answered with the old receipt.
  EXPECT_EQ(ask(token, start_request(id, "zintu-mode", R"("Fresh")", "null", "Another goal")),
            "error: command ID reused with conflicting principal or payload");
}

TEST_F(WorkflowToolTest, AnAgentWithAPrivateCopyStartsFromItsCurrentCopy) {
  enable_zintu_mode();
  const host_projects::FolderRecord folder = register_folder(tmp_.path() / "src");
  write_file(tmp_.path() / "src" / "main.c", "int main;\n", 0644);
  const host_projects::testing::StartedWork work = start_work(main_, domain::WorkSource{domain::WorkSource::Folder{folder.id}});
  // The lead's work folder is asked for before discover, so the agent has a current binding by
  // then. An agent without one reads current_copy_available as false, as in the discover test.
  ASSERT_TRUE(host_projects::agent_work_folder(projects(), *host_, work.lead));
  auto token = host_->authority.issue(work.lead, work.run);
  ASSERT_TRUE(token);
  // The grant is for the lead's own run, so the lead is the agent that asks and becomes the parent
  // of the job it starts.
  EXPECT_EQ(member(answer(*token, R"({"operation":"discover"})"), "current_copy_available"), "true");
  const json::Value start = answer(*token, start_request(new_id(), "zintu-mode", R"("CurrentCopy")"));
  EXPECT_NE(member(start, "snapshot_handoff").find("Queued until the parent agent and all its terminals stop."),
            std::string::npos)
      << json::to_text(start);
  ASSERT_EQ(state().workflow_jobs.size(), 1u);
  // The job remembers the binding that was current when it was started, so the copy it takes later
  // is tied to that one.
  EXPECT_EQ(state().workflow_jobs[0].snapshot_binding, current(work.lead)->id);
}

TEST_F(WorkflowToolTest, StatusShowsTheAgentsJobsNewestFirst) {
  enable_zintu_mode();
  const Uuid agent = create_agent("Ada", Permission::FullAccess);
  const std::string token = run_grant(agent);
  std::vector<Uuid> ids;
  // The ids are collected oldest first. Status lists the newest first, so its front is ids.back()
  // and its back is ids.front().
  for (int i = 0; i < 32; ++i) {
    ids.push_back(new_id());
    // Looks for the word anywhere in the answer, which covers the "error: " that `ask` puts before
    // a failure.
    ASSERT_EQ(ask(token, start_request(ids.back(), "zintu-mode", R"("Fresh")")).find("error"), std::string::npos);
  }
  const json::Value all = answer(token, R"({"operation":"status"})");
  EXPECT_EQ(member(all, "total"), "32");
  // 32 jobs still fit in one answer, so the total and the number of records agree and nothing is
  // marked as cut.
  EXPECT_EQ(member(all, "truncated"), "false");
  const json::Array jobs = items(all, "jobs");
  ASSERT_EQ(jobs.size(), 32u);
  EXPECT_EQ(member(jobs.front(), "id"), fmt::format("\"{}\"", ids.back().to_string()));
  EXPECT_EQ(member(jobs.back(), "id"), fmt::format("\"{}\"", ids.front().to_string()));

  // An open job: nothing to show or archive yet.
  const domain::WorkflowJob open = state().workflow_jobs.front();
  const json::Value one = answer(token, fmt::format(R"({{"operation":"status","task":"{}"}})", open.task.to_string()));
  EXPECT_EQ(member(one, "total"), "1");
  // The keys are present with null while the job is open; a missing key would read "<absent>" and
  // fail the loop below.
  const json::Value record = first_job(one);
  for (std::string_view key : {"summary", "error", "result", "collection", "routing", "activity_error"}) {
    EXPECT_EQ(member(record, key), "null") << key;
  }
  EXPECT_EQ(member(record, "acknowledged"), "false");
  EXPECT_EQ(member(record, "archive_available"), "false");
  EXPECT_EQ(member(record, "archive_blocker"), R"("Workflow result is not ready")");

  // The lead's live run error, cut at a character boundary.
  const Uuid lead = *state().task(open.task)->assigned_agent;
  // A run status is begun for the lead first, then the note is set on it. The host's agents hold
  // both, so no commit is needed for status to show them.
  host_->agents->begin_run_status(lead, new_id());
  // The é lies at byte offsets 2047 and 2048 of a note of 5049 bytes. A cut after 2048 bytes would
  // leave half of it, so 2047 bytes are shown.
  host_->agents->set_status_note(lead, std::string(2047, 'e') + "é" + std::string(3000, 'e'));
  const json::Value noted = answer(token, fmt::format(R"({{"operation":"status","task":"{}"}})", open.task.to_string()));
  EXPECT_EQ(member(first_job(noted), "activity_error"),
            fmt::format("\"{}\"", std::string(2047, 'e')));
}

TEST_F(WorkflowToolTest, JobsOfOtherAgentsAreOutOfReach) {
  enable_zintu_mode();
  const Uuid agent = create_agent("Ada", Permission::FullAccess);
  const Uuid other = create_agent("Other", Permission::FullAccess);
  const std::string token = run_grant(agent);
  const host_projects::testing::StartedWork theirs =
      started_by(answer(run_grant(other), start_request(new_id(), "zintu-mode", R"("Fresh")")));
  // Two tasks are tried, the other agent's real one and an id that no job has. Each of the
  // operations is asked with both.
  for (const Uuid& task : {theirs.task, new_id()}) {
    const std::string t = task.to_string();
    // One fresh id serves as command id and as result id. Neither it nor the review "r" exists,
    // yet the message is about the job: who owns the task is settled before the rest of the
    // request is looked at.
    const std::string n = new_id().to_string();
    for (const std::string& request : {
             fmt::format(R"({{"operation":"status","task":"{}"}})", t),
             fmt::format(R"({{"operation":"acknowledge","id":"{}","task":"{}","result":"{}"}})", n, t, n),
             fmt::format(R"({{"operation":"archive","id":"{}","task":"{}","result":"{}"}})", n, t, n),
             fmt::format(R"({{"operation":"cancel","id":"{}","task":"{}"}})", n, t),
             fmt::format(R"({{"operation":"review","task":"{}"}})", t),
             fmt::format(R"({{"operation":"apply","task":"{}","review":"r","paths":[]}})", t),
             fmt::format(R"({{"operation":"save_branch","task":"{}","review":"r"}})", t),
         }) {
      // A task no job has is told apart from another agent's job.
      EXPECT_EQ(ask(token, request), fmt::format("error: {}", task == theirs.task ? kJobOfAnotherAgent : kNoSuchJob))
          << request;
    }
  }
}

TEST_F(WorkflowToolTest, AJobIsAcknowledgedArchivedOrCancelledAsTheAgent) {
  enable_zintu_mode();
  const Uuid agent = create_agent("Ada", Permission::FullAccess);
  const std::string token = run_grant(agent);
  const json::Value started_job = answer(token, start_request(new_id(), "zintu-mode", R"("Fresh")"));
  const host_projects::testing::StartedWork job = started_by(started_job);
  const std::string task = job.task.to_string();
  // Asks afresh on each call, so every check below sees the job as it stands after the step before
  // it.
  auto status = [&] {
    return first_job(answer(token, fmt::format(R"({{"operation":"status","task":"{}"}})", task)));
  };

  // Archiving needs the lead to have stopped: command execution refuses.
  const std::string archive =
      fmt::format(R"({{"operation":"archive","id":"{}","task":"{}","result":"{}"}})", new_id().to_string(), task,
                  job.run.to_string());
  // Only the prefix is checked, since the reason comes from the command's own rules. The same
  // request, with the same command id, is sent again below and then succeeds: a refused command
  // does not use up its id.
  EXPECT_EQ(ask(token, archive).rfind("error: ", 0), 0u);

  // The run has to end before its delivery is reported. From then on the job's result is the id of
  // the run that produced it, and that is the id which acknowledge and archive must name.
  finish(job);
  report(commands::RuntimeEvent::WorkDelivered{.task = job.task, .run = job.run});
  EXPECT_EQ(member(status(), "result"), fmt::format("\"{}\"", job.run.to_string()));
  // Delivery does not count as acknowledgement. The agent has to say so by its own command, after
  // which the archive becomes available.
  EXPECT_EQ(member(status(), "acknowledged"), "false");
  const json::Value acknowledged = answer(
      token, fmt::format(R"({{"operation":"acknowledge","id":"{}","task":"{}","result":"{}"}})", new_id().to_string(),
                         task, job.run.to_string()));
  EXPECT_NE(member(acknowledged, "receipt").find(R"("replayed":false)"), std::string::npos) << json::to_text(acknowledged);
  const json::Value ready = status();
  EXPECT_EQ(member(ready, "acknowledged"), "true");
  EXPECT_EQ(member(ready, "archive_available"), "true") << json::to_text(ready);
  EXPECT_EQ(member(ready, "archive_blocker"), "null");
  // The lead has stopped and the result is acknowledged, so the request refused above is now
  // accepted unchanged.
  const json::Value archived = answer(token, archive);
  EXPECT_NE(member(archived, "receipt"), "<absent>") << json::to_text(archived);
  EXPECT_EQ(member(status(), "archived"), "true");
  // An archived job cannot be archived again, so the flag that was true a moment ago is false.
  EXPECT_EQ(member(status(), "archive_available"), "false");

  // A cancelled job's result is the job itself.
  const json::Value second = answer(token, start_request(new_id(), "zintu-mode", R"("Fresh")"));
  const host_projects::testing::StartedWork cancelled = started_by(second);
  const json::Value cancel = answer(token, fmt::format(R"({{"operation":"cancel","id":"{}","task":"{}"}})",
                                                       new_id().to_string(), cancelled.task.to_string()));
  EXPECT_NE(member(cancel, "receipt"), "<absent>") << json::to_text(cancel);
  const json::Value record =
      first_job(answer(token, fmt::format(R"({{"operation":"status","task":"{}"}})", cancelled.task.to_string())));
  EXPECT_EQ(member(record, "phase"), R"("cancelled")");
  // No run delivered anything, so the record's result repeats its own id, the command id of the
  // start.
  EXPECT_EQ(member(record, "result"), member(record, "id"));
}

// Takes a job through to a delivered result in a real git folder. The lead's run is played by the
// test, which writes into the lead's workspace, ends the run, hands the work back and reports the
// delivery.
class WorkflowResultTest : public WorkflowToolTest {
 protected:
  //! A git folder with main.c, registered for the desktop.
  host_projects::FolderRecord git_folder() {
    const fs::path dir = tmp_.path() / "src";
    fs::create_directories(dir);
    write_file(dir / "main.c", "int main;\n", 0644);
    write_file(dir / "util.c", "int util;\n", 0644);
    // The identity is given on the command line, so the commit works on a machine with no git user
    // configured. Committing before registering gives the folder a history that a branch can be
    // saved into.
    const std::string git = fmt::format(
        "cd '{}' && git init -q && git add . && git -c user.name=t -c user.email=t@t commit -qm init", dir.native());
    EXPECT_EQ(std::system(git.c_str()), 0);
    return register_folder(dir);
  }
  //! The agent starts a folder job whose lead writes `files` (path, content;
  //! by default changes both files), returns and is collected.
  host_projects::testing::StartedWork delivered_job(
      const std::string& token, const host_projects::FolderRecord& folder,
      const std::vector<std::pair<std::string, std::string>>& files = {
          {"main.c", "int main(void) { return 0; }\n"}, {"util.c", "int util(void);\n"}}) {
    const json::Value start = answer(token, start_request(new_id(), "zintu-mode",
                                                          fmt::format(R"({{"Folder":"{}"}})", folder.id.to_string())));
    const host_projects::testing::StartedWork job = started_by(start);
    // The workspace is where the lead may write. The changes go there and not into the registered
    // folder, which stays as it is until an apply.
    auto work = host_projects::agent_work_folder(projects(), *host_, job.lead);
    EXPECT_TRUE(work && *work);
    // The failure is already recorded; returning here avoids reading through an empty result on
    // the next line.
    if (!work || !*work) return job;
    for (const auto& [path, content] : files) write_file(fs::path((*work)->workspace) / path, content, 0644);
    finish(job);
    // The work is handed back after the run has ended and before WorkDelivered is reported, so the
    // project store has the result by the time the job counts as delivered.
    auto handed = host_projects::hand_back_work(projects(), *host_, job.task, job.run);
    EXPECT_TRUE(handed) << handed.error().report();
    report(commands::RuntimeEvent::WorkDelivered{.task = job.task, .run = job.run});
    return job;
  }
  //! A delivered job whose lead wrote `made`, acknowledged by the agent.
  host_projects::testing::StartedWork acknowledged_files_job(const std::string& token,
                                                             const host_projects::FolderRecord& folder,
                                                             const std::vector<std::string>& made) {
    // The files are all new and hold two bytes each, so the cost of a large job lies in the number
    // and length of the paths and not in the contents.
    std::vector<std::pair<std::string, std::string>> files;
    for (const std::string& path : made) files.emplace_back(path, "x\n");
    const host_projects::testing::StartedWork job = delivered_job(token, folder, files);
    // The reply is not used, but `answer` records a failure when the acknowledgement is refused.
    answer(token, fmt::format(R"({{"operation":"acknowledge","id":"{}","task":"{}","result":"{}"}})",
                              new_id().to_string(), job.task.to_string(), job.run.to_string()));
    return job;
  }
};

TEST_F(WorkflowResultTest, ADeliveredResultIsReviewedAppliedAndSavedAsABranch) {
  enable_zintu_mode();
  const host_projects::FolderRecord folder = git_folder();
  const Uuid agent = create_agent("Ada", Permission::FullAccess);
  const std::string token = run_grant(agent);
  const host_projects::testing::StartedWork job = delivered_job(token, folder);
  const std::string task = job.task.to_string();
  answer(token, fmt::format(R"({{"operation":"acknowledge","id":"{}","task":"{}","result":"{}"}})",
                            new_id().to_string(), task, job.run.to_string()));

  // The review is of the lead's two changed files against the folder. Its id must be given to
  // every apply or branch that follows, which ties them to what was reviewed.
  const json::Value review = answer(token, fmt::format(R"({{"operation":"review","task":"{}"}})", task));
  std::vector<std::string> keys;
  for (const json::Member& m : review.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"review", "files", "total_files", "notices", "folder", "next"}));
  EXPECT_EQ(member(review, "folder"), fmt::format("\"{}\"", folder.path));
  const json::Array files = items(review, "files");
  ASSERT_EQ(files.size(), 2u) << json::to_text(review);
  EXPECT_EQ(member(files[0], "path"), R"("main.c")");
  EXPECT_EQ(member(files[0], "kind"), R"("Modified")");
  EXPECT_NE(member(files[0], "diff").find("return 0;"), std::string::npos);
  EXPECT_EQ(member(files[0], "diff_truncated"), "false");
  const std::string id = text_of(review, "review");

  // The folder changed since the review: nothing is written and the answer
  // says how to merge instead.
  write_file(fs::path(folder.path) / "util.c", "int util = 1;\n", 0644);
  // An empty list of paths selects the whole review. util.c no longer matches what was reviewed,
  // so main.c is held back with it, as the check of its content below shows.
  const json::Value conflict =
      answer(token, fmt::format(R"({{"operation":"apply","task":"{}","review":"{}","paths":[]}})", task, id));
  EXPECT_EQ(member(conflict, "outcome"), R"("Conflict")") << json::to_text(conflict);
  EXPECT_EQ(member(conflict, "conflicts"), R"(["util.c"])");
  EXPECT_EQ(member(conflict, "next"), fmt::format("\"{}\"", "Nothing was written. Save this review as a branch and "
                                                            "merge it with git in the folder, then resolve conflicts "
                                                            "there."));
  EXPECT_EQ(read_file(fs::path(folder.path) / "main.c"), "int main;\n");

  // The conflict does not spoil the review: the same id is used to save a branch, and then for an
  // apply of one file.
  const json::Value branch =
      answer(token, fmt::format(R"({{"operation":"save_branch","task":"{}","review":"{}"}})", task, id));
  keys.clear();
  for (const json::Member& m : branch.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"branch", "folder", "summary"})) << json::to_text(branch);
  EXPECT_EQ(member(branch, "folder"), fmt::format("\"{}\"", folder.path));
  // Asks git itself whether the ref exists, under the name the answer gave. The exit status is
  // zero only if it does.
  const std::string verify = fmt::format("git -C '{}' rev-parse -q --verify 'refs/heads/{}' >/dev/null", folder.path,
                                         text_of(branch, "branch"));
  EXPECT_EQ(std::system(verify.c_str()), 0);

  // The chosen path alone still applies.
  const json::Value applied = answer(
      token, fmt::format(R"({{"operation":"apply","task":"{}","review":"{}","paths":["main.c"]}})", task, id));
  // The outcome speaks for the selected path. util.c was not selected but is still listed, because
  // its conflict with the folder remains.
  EXPECT_EQ(member(applied, "outcome"), R"("Applied")") << json::to_text(applied);
  EXPECT_EQ(member(applied, "applied"), R"(["main.c"])");
  EXPECT_EQ(member(applied, "conflicts"), R"(["util.c"])") << "still in conflict";
  EXPECT_EQ(member(applied, "next"),
            fmt::format("\"{}\"", "The files listed as applied are in the folder; those in conflict were not written. "
                                  "Save this review as a branch and merge it with git in the folder, then resolve "
                                  "conflicts there."));
  EXPECT_EQ(read_file(fs::path(folder.path) / "main.c"), "int main(void) { return 0; }\n");
  // The edit made in the folder after the review survives both applies.
  EXPECT_EQ(read_file(fs::path(folder.path) / "util.c"), "int util = 1;\n");
}

// A result of 11,000 files is reviewed and applied in one call each: the
// answers fit a model's turn with the counts of what they do not list, and
// the apply writes every file, 1024 a request.
TEST_F(WorkflowResultTest, ALargeResultIsAppliedWholeWithBoundedAnswers) {
  enable_zintu_mode();
  const host_projects::FolderRecord folder = git_folder();
  const Uuid agent = create_agent("Ada", Permission::FullAccess);
  const std::string token = run_grant(agent);
  std::vector<std::string> made;
  for (int i = 0; i < 11000; ++i) {
    // Forty directories share the files. The path is 16 bytes of directory, 195 of 'm', a slash
    // and 8 of name, 220 in all, so it is long without a single component passing 255 bytes.
    const std::string dir = fmt::format("packages/pkg-{:02}/", i % 40);
    const std::string name = fmt::format("{:05}.js", i);
    made.push_back(dir + std::string(220 - dir.size() - name.size() - 1, 'm') + "/" + name);
  }
  const std::string task = acknowledged_files_job(token, folder, made).task.to_string();

  const std::string review_text = reviewed(token, task);
  // The paths alone come to 11,000 times 220, or 2,420,000 bytes, so a full listing could not fit
  // in this bound of 512 KiB. The total is therefore given beside a shortened list.
  EXPECT_LE(review_text.size(), 524288u);
  const json::Value review = json::parse_value(review_text).value_or(json::Value(json::Object()));
  EXPECT_EQ(member(review, "total_files"), "11000");
  EXPECT_LT(items(review, "files").size(), 11000u);
  EXPECT_TRUE(text_of(review, "next").find("Files & history") != std::string::npos);

  // The call answers long before the apply ends: how far it came, and how
  // to follow it; each later call follows it until it answers the report.
  control_->long_applies().set_answer_wait(std::chrono::milliseconds(0));
  // Without `paths` the request selects every file of the review, including those that its answer
  // did not list.
  const std::string apply =
      fmt::format(R"({{"operation":"apply","task":"{}","review":"{}"}})", task, text_of(review, "review"));
  // With no wait the call returns as soon as the apply is under way. The apply goes on by itself
  // and does not need the caller to stay.
  const json::Value going = answer(token, apply);
  EXPECT_EQ(member(going, "outcome"), R"("Applying")") << json::to_text(going);
  EXPECT_EQ(member(get(going, "totals"), "skipped"), "0");
  EXPECT_NE(text_of(going, "next").find("Call apply again with this task and review to follow it"), std::string::npos);
  // The same text is sent again and again. Task and review name the apply that is already running,
  // so no second one begins.
  const std::string applied_text = followed(token, apply);
  EXPECT_LE(applied_text.size(), 131072u);
  const json::Value applied = json::parse_value(applied_text).value_or(json::Value(json::Object()));
  EXPECT_EQ(member(applied, "outcome"), R"("Applied")") << applied_text.substr(0, 400);
  // At 1024 files a request, 11,000 take ten full requests and one of 760. The totals add these up
  // as a single apply.
  EXPECT_EQ(member(applied, "totals"), R"({"applied":11000,"conflicts":0,"skipped":0,"remaining":0})");
  EXPECT_FALSE(items(applied, "applied").empty());
  for (const std::string& path : made) ASSERT_TRUE(fs::exists(fs::path(folder.path) / path)) << path;
  // A retry of the apply that ended reads how it ended.
  const json::Value retried = json::parse_value(followed(token, apply)).value_or(json::Value());
  EXPECT_EQ(member(retried, "outcome"), R"("Applied")");
  EXPECT_EQ(member(retried, "totals"), R"({"applied":11000,"conflicts":0,"skipped":0,"remaining":0})");
}

// An apply the host stops part way (it quits and starts again right after
// the answer) leaves the copy Interrupted with the rest remaining, unless
// every file reached the folder; the same apply again brings the rest. The
// parameter is the number of files, each of a 220-byte path.
class StoppedApplyTest : public WorkflowResultTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(StoppedApplyTest, AnApplyCutByAStopEndsWholeWhenAskedAgain) {
  const std::size_t count = GetParam();
  enable_zintu_mode();
  const host_projects::FolderRecord folder = git_folder();
  const Uuid agent = create_agent("Ada", Permission::FullAccess);
  // Not const, because the grant belongs to a run of the first host and a new one is issued after
  // the restart.
  std::string token = run_grant(agent);
  std::vector<std::string> made;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string dir = fmt::format("services/svc-{:02}/", i % 30);
    const std::string name = fmt::format("{:05}.c", i);
    made.push_back(dir + std::string(220 - dir.size() - name.size() - 1, 'm') + "/" + name);
  }
  const host_projects::testing::StartedWork job = acknowledged_files_job(token, folder, made);
  const std::string task = job.task.to_string();
  const json::Value review = json::parse_value(reviewed(token, task)).value_or(json::Value());
  const std::string apply =
      fmt::format(R"({{"operation":"apply","task":"{}","review":"{}"}})", task, text_of(review, "review"));
  // A zero wait makes the first answer come back while files are still being written, which leaves
  // an apply for the restart to cut.
  control_->long_applies().set_answer_wait(std::chrono::milliseconds(0));
  const json::Value first = answer(token, apply);
  EXPECT_EQ(member(first, "outcome"), R"("Applying")") << json::to_text(first).substr(0, 400);
  // control_ shares ownership of the host, so it is let go before the restart; otherwise the old
  // host would live on beside the new one.
  control_.reset();
  restart_host();

  std::size_t present = 0;
  // Counts what is really in the folder. The number depends on timing, from none to all, so the
  // checks below are written in terms of it.
  for (const std::string& path : made) present += fs::exists(fs::path(folder.path) / path) ? 1 : 0;
  const std::string copy_id = *current(job.lead)->copy_id;
  // Takes the store's lock for one read and gives it back on return, so it is called while no
  // other guard is held, and it reads the copy anew each time.
  const auto status = [&] {
    auto guard = projects().lock();
    return projects::read_working_copy(guard->copies(), copy_id).value().status;
  };
  // When the apply managed to write every file before the stop there is nothing to interrupt, and
  // these checks do not hold.
  if (present < made.size()) {
    EXPECT_EQ(status(), projects::CopyStatus::Interrupted) << present << " applied";
    // The report the owner's view shows says so too, whatever the last
    // request before the stop ended with.
    auto guard = projects().lock();
    auto last = projects::last_apply_report(guard->copies(), copy_id);
    // The outer test is for a failed read, the inner one for a copy that has no report yet.
    ASSERT_TRUE(last && *last);
    EXPECT_EQ((*last)->outcome, projects::ApplyOutcome::Partial);
    // What is left must match the folder exactly. With 1024 of 3000 files present, for example,
    // 1976 remain.
    EXPECT_EQ((*last)->remaining.size(), made.size() - present);
  }

  token = run_grant(agent);
  // The task and the review id from before the restart still name the same work, so the request
  // text is reused unchanged.
  const json::Value again = json::parse_value(followed(token, apply)).value_or(json::Value());
  EXPECT_EQ(member(again, "outcome"), R"("Applied")") << json::to_text(again).substr(0, 400);
  // The totals cover the whole review, with the files written before the stop counted as applied
  // and not as skipped or in conflict.
  EXPECT_EQ(member(again, "totals"),
            fmt::format(R"({{"applied":{},"conflicts":0,"skipped":0,"remaining":0}})", count));
  for (const std::string& path : made) ASSERT_TRUE(fs::exists(fs::path(folder.path) / path)) << path;
  EXPECT_EQ(status(), projects::CopyStatus::Applied);
  // Asked once more, the call answers how it ended from its report, within
  // the one answer wait however many files the review holds.
  control_->long_applies().set_answer_wait(host_projects::kLongRunAnswerWait);
  // The wait is back to its normal length here, and a single call must be enough, so this uses
  // `answer` and not the loop in `followed`.
  const json::Value retried = answer(token, apply);
  EXPECT_EQ(member(retried, "outcome"), R"("Applied")") << json::to_text(retried).substr(0, 400);
  EXPECT_EQ(member(retried, "totals"), member(again, "totals"));
}

// The braces make the value a std::size_t, the parameter type of the fixture. 3000 files take
// three requests of at most 1024.
INSTANTIATE_TEST_SUITE_P(Files, StoppedApplyTest, ::testing::Values(std::size_t{3000}));
// Its own ctest entry (zintu-host.large_apply): a few minutes under the
// sanitizers, run beside the test programs.
INSTANTIATE_TEST_SUITE_P(DISABLED_Large, StoppedApplyTest, ::testing::Values(std::size_t{30000}));

// A review of a large result is made beside the call, with the project
// store let go while its snapshot is made: the call answers that it goes on,
// the owner's views answer meanwhile, a call again follows the same review
// and then answers it, and the review applies whole. The parameter is the
// number of files, each of a 220-byte path.
class LargeReviewTest : public WorkflowResultTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(LargeReviewTest, AReviewGoesOnBesideItsCallAndIsFollowedToItsEnd) {
  const std::size_t count = GetParam();
  enable_zintu_mode();
  const host_projects::FolderRecord folder = git_folder();
  const Uuid agent = create_agent("Ada", Permission::FullAccess);
  const std::string token = run_grant(agent);
  std::vector<std::string> made;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string dir = fmt::format("modules/mod-{:02}/", i % 50);
    const std::string name = fmt::format("{:05}.rs", i);
    // 15 bytes of directory, 196 of 'm', a slash and 8 of name make up the 220.
    made.push_back(dir + std::string(220 - dir.size() - name.size() - 1, 'm') + "/" + name);
  }
  const host_projects::testing::StartedWork job = acknowledged_files_job(token, folder, made);
  const std::string request = fmt::format(R"({{"operation":"review","task":"{}"}})", job.task.to_string());

  // The first review is held where its long part begins, until released.
  std::mutex paced;
  // The plain condition_variable has no wait that takes a stop token. This one has, so a host that
  // stops can end the wait in the pace below.
  std::condition_variable_any held;
  bool reached = false;
  bool released = false;
  int freezes = 0;
  // Runs on the review's thread and uses the test's locals by reference, so the review has to end
  // before they go. Only the first call is held; a second would return at once and show in
  // `freezes`, not as a hang.
  control_->long_reviews().set_pace([&](const host_projects::ReviewProgress&, const std::stop_token& stop) {
    std::unique_lock lock(paced);
    reached = true;
    if (++freezes > 1) return;
    held.notify_all();
    // Gives up the lock while it waits, so the test can read `reached` and set `released`. A stop
    // request ends the wait as well.
    held.wait(lock, stop, [&] { return released; });
  });
  // Without this the first call would wait for a review that cannot go on until the test releases
  // it.
  control_->long_reviews().set_answer_wait(std::chrono::milliseconds(0));
  const json::Value going = answer(token, request);
  EXPECT_EQ(member(going, "review"), "null") << json::to_text(going).substr(0, 400);
  EXPECT_EQ(member(going, "total_files"), "null");
  EXPECT_NE(text_of(going, "next").find("Call review again with this task to follow it"), std::string::npos);
  {
    // A bound only against a hang: the review reaches its long part or ends.
    std::unique_lock lock(paced);
    // The predicate is checked before sleeping, so nothing is missed if the review got here first.
    // The test goes on only once the review is really held.
    ASSERT_TRUE(held.wait_for(lock, std::chrono::minutes(10), [&] { return reached; }));
  }
  // Held midway: the store is free for the owner's views and other calls,
  // and the same review is followed rather than begun again.
  auto view = host_projects::projects_view(projects(), *host_, desktop_, 0);
  EXPECT_TRUE(view) << view.error().report();
  EXPECT_TRUE(owner::owner_health(*host_));
  // Asked while the review is held, so the answer can only be that it goes on.
  EXPECT_EQ(member(answer(token, request), "review"), "null");
  {
    // Changed under the mutex that the waiting pace checks it with, so the wake-up that follows
    // cannot be lost.
    std::lock_guard lock(paced);
    released = true;
  }
  held.notify_all();

  const json::Value review = json::parse_value(reviewed(token, job.task.to_string())).value_or(json::Value());
  EXPECT_EQ(member(review, "total_files"), std::to_string(count)) << json::to_text(review).substr(0, 400);
  // The pace is called once per review that reaches its long part. One call in all shows that the
  // repeated requests followed the first review instead of starting their own.
  EXPECT_EQ(freezes, 1);
  const std::string id = text_of(review, "review");
  {
    const std::string copy_id = *current(job.lead)->copy_id;
    auto guard = projects().lock();
    // The id in the answer is the one stored on the copy, so the apply below refers to the review
    // that the store knows.
    EXPECT_EQ(projects::read_working_copy(guard->copies(), copy_id).value().review_id, id);
  }

  const std::string apply = fmt::format(R"({{"operation":"apply","task":"{}","review":"{}"}})", job.task.to_string(), id);
  const json::Value applied = json::parse_value(followed(token, apply)).value_or(json::Value());
  EXPECT_EQ(member(applied, "outcome"), R"("Applied")") << json::to_text(applied).substr(0, 400);
  EXPECT_EQ(member(applied, "totals"),
            fmt::format(R"({{"applied":{},"conflicts":0,"skipped":0,"remaining":0}})", count));
  for (const std::string& path : made) ASSERT_TRUE(fs::exists(fs::path(folder.path) / path)) << path;
}

INSTANTIATE_TEST_SUITE_P(Files, LargeReviewTest, ::testing::Values(std::size_t{2000}));
// Its own ctest entry (zintu-host.large_review), run beside the test programs.
INSTANTIATE_TEST_SUITE_P(DISABLED_LargeReview, LargeReviewTest, ::testing::Values(std::size_t{60000}));

// A large copy in the owner's hands: its branch and its discard, and an
// agent's apply of it, do their long part with the project store let go, so
// that the owner's views and health answer meanwhile; an apply that goes on
// shows as applying until it ends, and keeps a discard away. The parameter
// is the number of new files, each of a 220-byte path.
class LargeCopyTest : public WorkflowResultTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  //! A delivered, acknowledged and reviewed job of the parameter's many new
  //! files: the files, the lead's binding and the review.
  struct ReviewedJob {
    // Names the same work in the two ways it is asked for: the agent's requests go by the job's
    // task, while the owner's calls go by the binding. Both also give the review.
    host_projects::testing::StartedWork job;
    std::vector<std::string> made;
    std::string binding;
    std::string review;
  };
  ReviewedJob reviewed_job(const std::string& token, const host_projects::FolderRecord& folder) {
    ReviewedJob out;
    for (std::size_t i = 0; i < GetParam(); ++i) {
      const std::string dir = fmt::format("crates/crate-{:02}/", i % 40);
      // 16 bytes of directory, 194 of 'm', a slash and a 9-byte name again make 220.
      const std::string name = fmt::format("{:06}.rs", i);
      out.made.push_back(dir + std::string(220 - dir.size() - name.size() - 1, 'm') + "/" + name);
    }
    out.job = acknowledged_files_job(token, folder, out.made);
    const json::Value review = json::parse_value(reviewed(token, out.job.task.to_string())).value_or(json::Value());
    // Every file must be in the review before a test goes on, since the counts that the tests
    // check later are those of the parameter.
    EXPECT_EQ(member(review, "total_files"), std::to_string(GetParam())) << json::to_text(review).substr(0, 400);
    out.review = text_of(review, "review");
    out.binding = current(out.job.lead)->id;
    return out;
  }
  //! The entry of `binding` in the owner's projects view; null when the
  //! view failed or does not show it.
  json::Value view_entry(const std::string& binding) {
    // A null return is not lost on the caller: reading its copy's status gives "<absent>", which
    // the apply test counts to show that no view failed to show the copy.
    auto view = host_projects::projects_view(projects(), *host_, desktop_, 0);
    EXPECT_TRUE(view) << view.error().report();
    if (!view) return json::Value();
    for (const json::Value& entry : items(*view, "entries")) {
      if (text_of(get(entry, "binding"), "id") == binding) return entry;
    }
    return json::Value();
  }
  //! Holds the store's folder work named `work` on its `nth` call until
  //! released; the others pass.
  struct Held {
    // Shared between the store's working thread and the test, with the mutex guarding the three
    // values. The object must outlive the work it holds, because the pace refers to it and does
    // not copy it.
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    bool reached = false;
    bool released = false;
  };
  void hold(Held& held, std::string_view work, int nth) {
    // The name is copied into a string, since the pace is called long after this function has
    // returned. Setting a pace replaces the one before it, so one kind of work is held at a time.
    projects().set_folder_work_pace([&held, work = std::string(work), nth](std::string_view name) {
      if (name != work) return;
      std::unique_lock lock(held.mu);
      // Only calls with the matching name are counted. With `nth` 2 the first request of an apply
      // passes and the second is held, and later ones pass too.
      if (++held.calls != nth) return;
      held.reached = true;
      held.cv.notify_all();
      // Ends only when `release` sets the flag, so each test that holds work also releases it
      // before it waits for the result.
      held.cv.wait(lock, [&] { return held.released; });
    });
  }
  static void wait_reached(Held& held) {
    // A bound only against a hang: the work reaches its long part or ends.
    std::unique_lock lock(held.mu);
    ASSERT_TRUE(held.cv.wait_for(lock, std::chrono::minutes(10), [&] { return held.reached; }));
  }
  static void release(Held& held) {
    {
      std::lock_guard lock(held.mu);
      held.released = true;
    }
    held.cv.notify_all();
  }
  //! `ask` on another thread, bounded only against a hang: what the owner
  //! asks while the store's work is held must not wait for it.
  template <class Ask>
  static auto beside(Ask ask) {
    // A separate thread is needed because a call that did wait for the held work would otherwise
    // block the very thread that has to release it.
    auto answered = std::async(std::launch::async, std::move(ask));
    EXPECT_EQ(answered.wait_for(std::chrono::minutes(2)), std::future_status::ready) << "it waited for the held work";
    return answered.get();
  }
};

TEST_P(LargeCopyTest, TheOwnersBranchAndDiscardLetTheViewsAnswer) {
  enable_zintu_mode();
  const host_projects::FolderRecord folder = git_folder();
  const Uuid agent = create_agent("Ada", Permission::FullAccess);
  const std::string token = run_grant(agent);
  const ReviewedJob job = reviewed_job(token, folder);

  Held branching;
  hold(branching, "branch", 1);
  // The branch is saved on a thread of its own, since it will stop in the pace and the test must
  // stay free to look at the views.
  auto branch = std::async(std::launch::async, [&] {
    return host_projects::save_branch(projects(), *host_, job.binding, job.review);
  });
  wait_reached(branching);
  EXPECT_TRUE(beside([&] { return owner::owner_health(*host_); }));
  // Saving a branch does not change the state of the copy, so the owner sees Ready while it is
  // being made.
  EXPECT_EQ(member(get(beside([&] { return view_entry(job.binding); }), "copy"), "status"), R"("Ready")");
  release(branching);
  // The result is collected only after the release; before it, this would wait for work that
  // cannot end.
  auto branched = branch.get();
  ASSERT_TRUE(branched) << branched.error().report();
  const std::string verify = fmt::format("git -C '{}' rev-parse -q --verify 'refs/heads/{}' >/dev/null", folder.path,
                                         text_of(*branched, "branch"));
  EXPECT_EQ(std::system(verify.c_str()), 0) << json::to_text(*branched);

  // The discard marks the copy Discarded at once and removes its files
  // after, with the store let go.
  const fs::path workspace = current(job.job.lead)->workspace;
  Held discarding;
  // Replaces the pace of the branch, which has ended by now.
  hold(discarding, "discard", 1);
  auto discard = std::async(std::launch::async, [&] { return host_projects::discard(projects(), *host_, job.binding); });
  wait_reached(discarding);
  EXPECT_TRUE(beside([&] { return owner::owner_health(*host_); }));
  EXPECT_EQ(member(get(beside([&] { return view_entry(job.binding); }), "copy"), "status"), R"("Discarded")");
  // Gone although the removal is still held: the files were first moved aside, to a name that
  // begins with .deleting- in the same parent folder.
  EXPECT_FALSE(fs::exists(workspace));
  release(discarding);
  auto discarded = discard.get();
  ASSERT_TRUE(discarded) << discarded.error().report();
  EXPECT_EQ(json::to_text(*discarded), R"({"discarded":true})");
  // The pace refers to the two Held objects of this test, so it is taken away before they go out
  // of scope.
  projects().set_folder_work_pace({});
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(workspace.parent_path())) left.push_back(entry.path().filename());
  // Looks in the parent folder, where the moved files would still lie if the discard had answered
  // before it removed them.
  EXPECT_EQ(std::ranges::count_if(left, [](const std::string& name) { return name.starts_with(".deleting-"); }), 0)
      << "the files moved aside were removed";
}

// The agent's apply of a large job, watched in the owner's view throughout:
// its own ctest entries, at 30,000 files (zintu-host.large_copy) and at
// 100,000 (zintu-host.largest_apply), run beside the test programs.
class LargeApplyTest : public LargeCopyTest {};

TEST_P(LargeApplyTest, AnApplyThatGoesOnShowsAsApplyingAndKeepsADiscardAway) {
  const std::size_t count = GetParam();
  enable_zintu_mode();
  const host_projects::FolderRecord folder = git_folder();
  const Uuid agent = create_agent("Ada", Permission::FullAccess);
  const std::string token = run_grant(agent);
  const ReviewedJob job = reviewed_job(token, folder);

  // The owner watches the view throughout the apply. How long the longest
  // view took is told, not checked: the benchmarks measure speed.
  std::mutex seen_mu;
  std::vector<std::string> seen;  // the copy's status at each view
  std::chrono::steady_clock::duration longest{};
  // Starts before the apply, so the status before it is likely to be seen as well. As a jthread it
  // is also asked to stop and joined if an ASSERT ends the test early.
  std::jthread watcher([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const auto began = std::chrono::steady_clock::now();
      // The view is read and timed before the lock is taken, so the lock covers only the two
      // results.
      const std::string status = member(get(view_entry(job.binding), "copy"), "status");
      const auto took = std::chrono::steady_clock::now() - began;
      std::lock_guard lock(seen_mu);
      longest = std::max(longest, took);
      // A status is added only when it differs from the last, so any number of equal views leave
      // one entry: Ready, Applying, Applying, Applied becomes three entries.
      if (seen.empty() || seen.back() != status) seen.push_back(status);
    }
  });
  // The apply's second request is held in the middle of writing the folder.
  Held applying;
  // Holding the second request leaves exactly the first one's files in the folder. 3000 files, the
  // smallest parameter, need three requests, so there is always a second to hold.
  hold(applying, "apply", 2);
  control_->long_applies().set_answer_wait(std::chrono::milliseconds(0));
  const std::string apply = fmt::format(R"({{"operation":"apply","task":"{}","review":"{}"}})",
                                        job.job.task.to_string(), job.review);
  EXPECT_EQ(member(answer(token, apply), "outcome"), R"("Applying")");
  wait_reached(applying);
  const json::Value entry = beside([&] { return view_entry(job.binding); });
  EXPECT_EQ(member(get(entry, "copy"), "status"), R"("Applying")") << json::to_text(entry).substr(0, 600);
  EXPECT_EQ(member(get(entry, "copy"), "last_error"), "null");
  // 1024 is the size of the one finished request; `selected` is the whole apply and not the part
  // in hand.
  EXPECT_EQ(member(entry, "applying"), fmt::format(R"({{"applied":1024,"selected":{}}})", count));
  EXPECT_TRUE(beside([&] { return owner::owner_health(*host_); }));
  // Whatever the owner tries on the copy meanwhile is refused, however long it goes on.
  const std::string unfinished = "invalid copy state: workspace has an unfinished operation";
  // The refusal has to come at once. `beside` would report a discard that waited for the apply
  // instead.
  auto discarded = beside([&] { return host_projects::discard(projects(), *host_, job.binding); });
  ASSERT_FALSE(discarded) << json::to_text(*discarded);
  EXPECT_EQ(discarded.error().message(), unfinished);
  // Even a single file that the running apply has not reached yet is refused, since the copy as a
  // whole is busy.
  auto applied_too = beside([&] {
    return host_projects::apply(projects(), *host_, job.binding, job.review, {job.made.back()});
  });
  ASSERT_FALSE(applied_too);
  EXPECT_EQ(applied_too.error().message(), unfinished);
  // Reading what remains is refused too, as the list is still changing.
  auto listed = beside([&] { return host_projects::apply_paths(projects(), job.binding, "remaining", 0); });
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), unfinished);
  release(applying);

  const json::Value applied = json::parse_value(followed(token, apply)).value_or(json::Value());
  EXPECT_EQ(member(applied, "outcome"), R"("Applied")") << json::to_text(applied).substr(0, 400);
  EXPECT_EQ(member(applied, "totals"),
            fmt::format(R"({{"applied":{},"conflicts":0,"skipped":0,"remaining":0}})", count));
  for (const std::string& path : job.made) ASSERT_TRUE(fs::exists(fs::path(folder.path) / path)) << path;
  // One more view after the apply has ended, read before the watcher is stopped, gives the final
  // state whatever the watcher happened to see.
  const json::Value after = view_entry(job.binding);
  watcher.request_stop();
  // Joined before `seen` and `longest` are read for the checks, so no view is added in between.
  watcher.join();
  EXPECT_EQ(member(get(after, "copy"), "status"), R"("Applied")");
  EXPECT_EQ(member(after, "applying"), "null");
  std::lock_guard lock(seen_mu);
  // The apply is made of many requests, and the owner must not see the copy as Interrupted between
  // two of them.
  EXPECT_EQ(std::ranges::count(seen, R"("Interrupted")"), 0) << fmt::format("{}", fmt::join(seen, " "));
  EXPECT_EQ(std::ranges::count(seen, "<absent>"), 0) << "every view answered: " << fmt::format("{}", fmt::join(seen, " "));
  // Since equal neighbours are merged, one entry means a single unbroken stretch: a copy that left
  // Applying and came back to it would count twice.
  EXPECT_EQ(std::ranges::count(seen, R"("Applying")"), 1) << fmt::format("{}", fmt::join(seen, " "));
  // Goes into the test's result report as a property, so a slow view is recorded without failing
  // the test.
  RecordProperty("longest_view_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
}

// Ordinary runs use the small size. With two full requests and one of 952 files it is still large
// enough to be applied in several parts.
INSTANTIATE_TEST_SUITE_P(Files, LargeCopyTest, ::testing::Values(std::size_t{3000}));
// Its own ctest entry (zintu-host.large_copy), run beside the test programs.
INSTANTIATE_TEST_SUITE_P(DISABLED_LargeCopy, LargeCopyTest, ::testing::Values(std::size_t{30000}));
INSTANTIATE_TEST_SUITE_P(Files, LargeApplyTest, ::testing::Values(std::size_t{3000}));
// GoogleTest skips a suite whose name begins with DISABLED_ unless it is told to run those too, so
// an ordinary run of this program passes the large sizes by.
INSTANTIATE_TEST_SUITE_P(DISABLED_LargeCopy, LargeApplyTest, ::testing::Values(std::size_t{30000}));
// At 1024 files a request this is 97 full requests and one of 672.
INSTANTIATE_TEST_SUITE_P(DISABLED_LargestApply, LargeApplyTest, ::testing::Values(std::size_t{100000}));

TEST_F(WorkflowResultTest, OnlyAFullAccessAgentReviewsOrAppliesResults) {
  enable_zintu_mode();
  const host_projects::FolderRecord folder = git_folder();
  const Uuid agent = create_agent("Ada", Permission::Workspace);
  const std::string token = run_grant(agent);
  // Starting a job and having it delivered needs no Full Access; the permission is checked where
  // the result would be read or written.
  const host_projects::testing::StartedWork job = delivered_job(token, folder);
  const std::string task = job.task.to_string();
  for (const std::string& request : {
           // No acknowledgement was sent and the review "r" does not exist, yet the answers speak
           // of the permission, so it is checked before either.
           fmt::format(R"({{"operation":"review","task":"{}"}})", task),
           fmt::format(R"({{"operation":"apply","task":"{}","review":"r","paths":[]}})", task),
           fmt::format(R"({{"operation":"save_branch","task":"{}","review":"r"}})", task),
       }) {
    EXPECT_EQ(ask(token, request),
              "error: Only an agent with Full Access can review or apply job results. Ask the user to use Files & "
              "history")
        << request;
  }
}

// SetUp installs this as the account's intelligence token and `stand_in` names it in its scope, so
// a commit finds the access unchanged unless a test replaces it in between.
constexpr std::string_view kCredential = "zi_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// Automatic worker routing with the routing model stood in for: each test
// scripts its answer, the scope is the agent's inputs as they are when it
// answers, and the commit, its checks and the store are the host's own.
class RoutedStartTest : public WorkflowToolTest {
 protected:
  // The policy is committed and the worker choices are read before any request, because a route
  // starts a job only with routing switched on and a selection the host approves. The first
  // offered choice is used throughout.
  void SetUp() override {
    WorkflowToolTest::SetUp();
    install_access(std::string(kCredential), 1);
    enable_zintu_mode();
    domain::IntelligencePolicy policy;
    policy.automatic_worker_routing = true;
    commit(Principal::user(), Action{Action::SetDesktopIntelligence{.desktop = desktop_, .policy = policy}});
    agent_ = create_agent("Ada");
    token_ = run_grant(agent_);
    auto choices = workflows::workflow_worker_choices(service_.skills.get(), *host_, agent_);
    ASSERT_TRUE(choices && !choices->empty());
    selection_ = json::to_text(*json::to_value(choices->front().selection));
  }
  // Writes the access into the account's state under its lock, without the checks of a normal
  // install, so a test can replace it at any moment. It stays valid for an hour from now.
  void install_access(std::string token, std::uint64_t generation) {
    auto held = service_.account->lock();
    ASSERT_TRUE(held);
    held->state.intelligence = account::CloudIntelligence{service_.account->origin(), "desktop-1", generation,
                                                          std::move(token), account::unix_time_secs() + 3600};
  }
  //! A suggestion of zintu-mode with the approved selection.
  std::string suggestion(std::string_view confidence = "0.9", std::string_view selection_confidence = "0.9") const {
    // The confidences are passed as JSON text and not as numbers, so a test can also send a quoted
    // "0.9", a null or a bare 1.
    return fmt::format(
        R"({{"status":"suggested","selection_status":"suggested","workflow":"zintu-mode","confidence":{},)"
        R"("selection":{},"selection_confidence":{},"reason":"fits"}})",
        confidence, selection_, selection_confidence);
  }
  //! Answers `answer` with the scope of the state at that moment, after `meanwhile`.
  RouteRecommender stand_in(std::string answer, std::function<void()> meanwhile = {}) {
    return [this, answer = std::move(answer), meanwhile = std::move(meanwhile)](
               const Uuid& agent, std::string_view goal) -> std::expected<RouteRecommendation, AppError> {
      // Counts the times the model is asked. Tests read it to show that a retry or a refused
      // request does not get this far.
      ++asked_;
      asked_goals_.emplace_back(goal);
      // The scope is built from the state before `meanwhile` runs. A change made there is
      // therefore missing from the scope, and the commit that compares the two has to notice it.
      const domain::AppState s = state();
      // Refers into the copy `s`, which lives until the recommender returns.
      const domain::Agent& a = *s.agent(agent);
      workflows::RoutingScope scope{
          {a, s.desktop(a.desktop)->intelligence, s.settings.roles, s.settings.workflow_presets, s.skills},
          std::string(kCredential)};
      if (meanwhile) meanwhile();
      // The script is parsed on each call, and text that is not JSON comes out as a failed
      // recommendation.
      auto value = json::parse_value(answer);
      if (!value) return std::unexpected(std::move(value.error()));
      return RouteRecommendation{std::move(scope), std::move(*value)};
    };
  }
  // Calls the workflow handler directly and not through `ask`, since the recommender is an
  // argument that a request's text cannot carry. The answer has the same form as that of `ask`.
  std::string routed(const WorkflowRequest::StartRecommended& request, const RouteRecommender& recommend) {
    auto answer = handle_workflow_request(*host_, service_.projects.get(),
                                          intelligence::Components{service_.account.get(), service_.skills.get()},
                                          *control_, Principal::agent(agent_), false, WorkflowRequest{request},
                                          token_, recommend);
    return answer ? json::to_text(*answer) : "error: " + answer.error().message();
  }
  static WorkflowRequest::StartRecommended request(Uuid id, std::string goal = "Fix the parser", std::string name = "Job") {
    return {.id = id, .name = std::move(name), .goal = std::move(goal), .source = {WorkflowSource::Fresh{}}};
  }

  // The caller of `routed`. A test may put another agent and its token here, and both have to
  // change together.
  Uuid agent_;
  std::string token_;
  std::string selection_;
  int asked_ = 0;
  std::vector<std::string> asked_goals_;
};

TEST_F(RoutedStartTest, AConfidentSuggestionStartsAJobOnceAndARetryReplaysIt) {
  const Uuid id = new_id();
  const std::string first = routed(request(id), stand_in(suggestion()));
  auto started = json::parse_value(first);
  ASSERT_TRUE(started && started->is_object()) << first;
  std::vector<std::string> keys;
  for (const json::Member& m : started->as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "started", "receipt", "routing", "delivery", "snapshot_handoff"}));
  EXPECT_EQ(member(*started, "status"), R"("started")");
  // Worked out from the values that `request` fills in, so it holds only while its defaults are
  // "Job", "Fix the parser" and Fresh.
  const std::string fingerprint = routing_request_fingerprint(agent_, false, "Job", "Fix the parser", {WorkflowSource::Fresh{}});
  EXPECT_EQ(member(*started, "routing"),
            fmt::format(R"({{"request_fingerprint":"{}","model":"kiv-1.13.0","workflow_confidence":0.9,)"
                        R"("selection_confidence":0.9,"selection":{}}})",
                        fingerprint, selection_));
  EXPECT_EQ(member(*started, "delivery"), R"("chat_continuation")");
  EXPECT_EQ(member(*started, "snapshot_handoff"), "null");
  ASSERT_EQ(state().workflow_jobs.size(), 1u);
  const domain::WorkflowJob job = state().workflow_jobs[0];
  EXPECT_EQ(job.command, id);
  // The routing is stored with the job, so status shows the same record that the start answered.
  EXPECT_EQ(member(first_job(answer(token_, R"({"operation":"status"})")), "routing"), member(*started, "routing"));

  // The recommender is offered again but not called. The stored routing comes back with the
  // receipt, so the retry reads the original decision.
  const std::string again = routed(request(id), stand_in(suggestion()));
  EXPECT_NE(again.find(R"("replayed":true)"), std::string::npos) << again;
  EXPECT_NE(again.find(member(*started, "routing")), std::string::npos) << again;
  EXPECT_EQ(asked_, 1) << "a retry is not routed again";

  // Other requests under the same id.
  EXPECT_EQ(routed(request(id, "Another goal"), stand_in(suggestion())), fmt::format("error: {}", kOtherRoutingRequest));
  const Uuid explicit_id = new_id();
  // The id is first used by an ordinary start that names its workflow. A routed request may not
  // take that job over as its own retry.
  answer(token_, start_request(explicit_id, "zintu-mode", R"("Fresh")"));
  EXPECT_EQ(routed(request(explicit_id), stand_in(suggestion())), fmt::format("error: {}", kExplicitlyRoutedCommand));
  const Uuid other = create_agent("Other");
  const Uuid theirs = new_id();
  answer(run_grant(other), start_request(theirs, "zintu-mode", R"("Fresh")"));
  EXPECT_EQ(routed(request(theirs), stand_in(suggestion())), fmt::format("error: {}", kCommandOfAnotherAgent));
  // Still one: reuse of an id is settled before the model is asked.
  EXPECT_EQ(asked_, 1);
}

TEST_F(RoutedStartTest, TheNameAndGoalAreBoundedAndFingerprintedAsReceived) {
  struct Case {
    std::string name;
    std::string goal;
    std::string want;
  };
  // The lengths are one over the limits of 256 and 4096. The first case has an empty goal as well
  // and still reports the name, which is checked first; a goal of nothing but white space counts
  // as empty.
  const Case cases[] = {
      {std::string(257, 'n'), "", fmt::format("error: {}", kNameTooLong)},
      {"Job", " \n \r\n\t", fmt::format("error: {}", kRoutingGoalBounds)},
      {"Job", std::string(4097, 'g'), fmt::format("error: {}", kRoutingGoalBounds)},
  };
  for (const Case& c : cases) EXPECT_EQ(routed(request(new_id(), c.goal, c.name), stand_in(suggestion())), c.want) << c.goal;
  EXPECT_EQ(asked_, 0);

  // Two spaces and 4094 letters are exactly 4096 bytes, the longest goal allowed. The spaces also
  // show that the text is neither trimmed for the model nor in the task.
  const std::string goal = "  " + std::string(4094, 'g');
  const std::string started = routed(request(new_id(), goal, std::string(256, 'n')), stand_in(suggestion()));
  EXPECT_NE(started.find(R"("status":"started")"), std::string::npos) << started;
  EXPECT_EQ(asked_goals_, std::vector<std::string>{goal});
  EXPECT_EQ(state().task(state().workflow_jobs.at(0).task)->goal, goal);

  // The fingerprint is the digest of the six members' compact JSON.
  const Uuid parent = new_id();
  const Uuid folder = new_id();
  const WorkflowSource in_folder{WorkflowSource::Folder{folder}};
  const std::string base = routing_request_fingerprint(parent, false, "n", " g", in_folder);
  // The order of the members, the missing spaces and the form of the source are all part of the
  // digest, so a change in any of them gives every request a new fingerprint.
  EXPECT_EQ(base, os::sha256_hex(fmt::format(R"({{"operation":"start_recommended","parent":"{}","terminal":false,)"
                                             R"("name":"n","goal":" g","source":{{"Folder":"{}"}}}})",
                                             parent.to_string(), folder.to_string())));
  // SHA-256 gives 32 bytes, written as 64 lowercase hex digits.
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Each line changes one value of the base request, so a value that was left out of the digest
  // would show up as an equal fingerprint.
  for (const std::string& other : {
           routing_request_fingerprint(new_id(), false, "n", " g", in_folder),
           routing_request_fingerprint(parent, true, "n", " g", in_folder),
           routing_request_fingerprint(parent, false, "m", " g", in_folder),
           routing_request_fingerprint(parent, false, "n", "g", in_folder),
           routing_request_fingerprint(parent, false, "n", " g", {WorkflowSource::Fresh{}}),
           routing_request_fingerprint(parent, false, "n", " g", {WorkflowSource::CurrentCopy{}}),
           routing_request_fingerprint(parent, false, "n", " g", {WorkflowSource::Folder{new_id()}}),
       }) {
    EXPECT_NE(other, base);
  }
}

TEST_F(RoutedStartTest, OnlyAnApprovedConfidentSuggestionStartsAJob) {
  const std::string declined =
      fmt::format(R"({{"status":"suggested","selection_status":"none","workflow":"zintu-mode","selection":{}}})", selection_);
  const std::string no_selection =
      R"({"status":"suggested","selection_status":"suggested","workflow":"zintu-mode","selection":null})";
  const std::string disabled = R"({"status":"unavailable","reason":"disabled","advisory":true})";
  struct Case {
    std::string answer;
    std::string reason;
  };
  // These are answers and not errors. The first two suggest a workflow without an approved
  // selection; the third gives a reason of its own, which is passed on.
  for (const Case& c : {Case{declined, R"("no_approved_route")"}, Case{no_selection, R"("no_approved_route")"},
                        Case{disabled, R"("disabled")"}}) {
    auto out = json::parse_value(routed(request(new_id()), stand_in(c.answer)));
    ASSERT_TRUE(out && out->is_object()) << c.answer;
    EXPECT_EQ(member(*out, "status"), R"("not_started")") << c.answer;
    EXPECT_EQ(member(*out, "started"), "false");
    EXPECT_EQ(member(*out, "reason"), c.reason) << c.answer;
    // The model's whole answer is handed back. The script is parsed and written again so that both
    // sides have the same spacing.
    EXPECT_EQ(member(*out, "routing"), json::to_text(*json::parse_value(c.answer)));
    EXPECT_EQ(member(*out, "instructions"),
              R"("No worker was started. Continue in this agent or use Discover to choose an explicit approved route.")");
  }
  struct Refusal {
    std::string answer;
    std::string_view want;
  };
  // A confidence that is not a number counts as missing. Each of the two must reach the threshold,
  // so 0.9 for the workflow does not make up for 0.79 for the selection.
  const Refusal refused[] = {
      {suggestion(R"("0.9")"), "Routing confidence is missing"},
      {suggestion("0.9", "null"), "Routing selection confidence is missing"},
      {suggestion("0.79", "0.79"), "automatic routing confidence is below threshold or invalid"},
      {suggestion("0.9", "0.79"), "automatic routing confidence is below threshold or invalid"},
  };
  for (const Refusal& r : refused) {
    EXPECT_EQ(routed(request(new_id()), stand_in(r.answer)), fmt::format("error: {}", r.want)) << r.answer;
  }
  EXPECT_TRUE(state().workflow_jobs.empty());

  // 0.8 itself is enough, where 0.79 was refused above.
  EXPECT_NE(routed(request(new_id()), stand_in(suggestion("0.8", "0.8"))).find(R"("status":"started")"), std::string::npos);
  const std::string whole = routed(request(new_id()), stand_in(suggestion("1", "1")));
  // A whole number is accepted as a confidence and written back as 1.0, as it is kept as a
  // floating-point value.
  EXPECT_NE(whole.find(R"("workflow_confidence":1.0,"selection_confidence":1.0)"), std::string::npos) << whole;
  ASSERT_EQ(state().workflow_jobs.size(), 2u);
  EXPECT_EQ(state().workflow_jobs[1].routing->workflow_confidence, 1.0);
}

TEST_F(RoutedStartTest, ACurrentCopyThatMovesWhileTheModelAnswersStartsNothing) {
  const host_projects::FolderRecord folder = register_folder(tmp_.path() / "src");
  write_file(tmp_.path() / "src" / "main.c", "int main;\n", 0644);
  const host_projects::testing::StartedWork work =
      start_work(main_, domain::WorkSource{domain::WorkSource::Folder{folder.id}});
  ASSERT_TRUE(host_projects::agent_work_folder(projects(), *host_, work.lead));
  auto token = host_->authority.issue(work.lead, work.run);
  ASSERT_TRUE(token);
  // From here on `routed` asks as the lead, the agent that has a private copy. The one that SetUp
  // made has none.
  agent_ = work.lead;
  token_ = *token;
  const auto from_copy = [&](Uuid id) {
    WorkflowRequest::StartRecommended r = request(id);
    r.source = {WorkflowSource::CurrentCopy{}};
    return r;
  };
  // Another binding of the lead becomes its current one while the model answers.
  const auto rebind = [&] {
    // Takes the binding as it is and changes only its id, so the copy is the same in everything
    // but which binding is current.
    std::optional<host_projects::ProjectBinding> binding = current(work.lead);
    ASSERT_TRUE(binding);
    binding->id = new_id().to_string();
    // Takes the project store's lock itself, so the recommender must be running without it.
    auto guard = projects().lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(host_projects::insert_current_binding(guard->db(), *binding));
  };
  // The source was tied to the old binding before the model was asked. Starting now would copy
  // something the caller did not ask for, so the request is refused.
  EXPECT_EQ(routed(from_copy(new_id()), stand_in(suggestion(), rebind)), fmt::format("error: {}", kCurrentCopyMoved));
  EXPECT_TRUE(state().workflow_jobs.empty());

  // Asked again, the copy as it now stands is the job's source.
  const std::string started = routed(from_copy(new_id()), stand_in(suggestion()));
  EXPECT_NE(started.find(R"("status":"started")"), std::string::npos) << started;
  EXPECT_NE(started.find("Queued until the parent agent and all its terminals stop."), std::string::npos) << started;
  ASSERT_EQ(state().workflow_jobs.size(), 1u);
  // The second request reads the current binding afresh and finds the one that `rebind` put there.
  EXPECT_EQ(state().workflow_jobs[0].snapshot_binding, current(work.lead)->id);
}

TEST_F(RoutedStartTest, WhatChangesWhileTheModelAnswersRefusesTheCommitAndFreesTheLock) {
  // A saved preset changes under the decision.
  const Action preset{Action::SetWorkflowPreset{
      .role = domain::WorkflowRole::Feature,
      .preset = domain::WorkflowPreset{domain::WorkflowPreset::Single{state().agent(agent_)->config}}}};
  // The preset is committed after the scope was taken, so the scope and the state differ at the
  // commit. The change itself is valid and stays.
  EXPECT_EQ(routed(request(new_id()), stand_in(suggestion(), [&] { commit(Principal::user(), preset); })),
            "error: Automatic routing inputs changed; discover current choices and try again");
  // The intelligence access is replaced under it.
  EXPECT_EQ(routed(request(new_id()), stand_in(suggestion(), [&] { install_access(std::string(account::kIntelligenceTokenPrefix) + std::string(43, 'b'), 2); })),
            "error: Zintu intelligence access changed");
  EXPECT_TRUE(state().workflow_jobs.empty());

  // The check passes and takes the account lock; the command's own rules
  // then refuse a workflow that is not enabled. The lock is free afterwards.
  install_access(std::string(kCredential), 3);
  std::string not_enabled = suggestion();
  // Replaces the first ten characters found as zintu-mode, which are the value of `workflow`. The
  // access installed above matches the scope again, so the request gets past that check.
  not_enabled.replace(not_enabled.find("zintu-mode"), 10, "tdd");
  EXPECT_EQ(routed(request(new_id()), stand_in(not_enabled)), "error: workflow is not enabled");
  // Needs the account's lock, so it could not finish if the refused commit had kept it. The
  // generation goes on from 3 to 4.
  auto installed = account::install_intelligence_access(
      *service_.account, account::CloudIntelligence{service_.account->origin(), "desktop-1", 4,
                                                  std::string(account::kIntelligenceTokenPrefix) + std::string(43, 'c'),
                                                  account::unix_time_secs() + 3600});
  EXPECT_TRUE(installed) << installed.error().report();
  EXPECT_TRUE(state().workflow_jobs.empty());
}

}  // namespace
}  // namespace zintu::control::workflow_tool_test
