// The agent's context object: its sections on their own (history budgets,
// folder entries, the workflow role catalogue, task text cuts) and the whole
// reply as an agent's `Context` request gets it from the dispatcher.
#include "control/context.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "control/dispatch.h"
#include "control/fake_host.h"
#include "control/wire.h"
#include "host/reply_levels.h"
#include "zintu/domain/workflow.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"

namespace zintu::control::context_test {
namespace {

using testing::FakeHost;
using testing::id;

// The result points into `v`, so `v` must outlive it. A missing key records a failure and yields
// the static null, which stays valid after the call. That is why a test expecting `json::Value()`
// also proves the key is there: an absent member compares equal to null, but the test has already
// failed.
const json::Value& member_of(const json::Value& v, std::string_view key) {
  const json::Value* found = v.as_object().find(key);
  if (found == nullptr) ADD_FAILURE() << "no member " << key << " in " << json::to_text(v);
  static const json::Value none;
  return found ? *found : none;
}

// Keeps the members' stored order, so a comparison with a literal list pins the order of the keys
// as well as their names.
std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.as_object().members()) out.push_back(m.key);
  return out;
}

// A fresh id for each message lets a test tell which messages were kept, even where bodies look
// alike.
domain::Message message_of(std::string body) {
  domain::Message m;
  m.id = new_id();
  m.body = std::move(body);
  return m;
}

TEST(ContextHistory, KeepsTheNewestMessagesWithinTheBudget) {
  // `bytes` is the length of each body given and `kept_bytes` the length of each body that
  // remains; `count` and `kept` are numbers of messages.
  struct Case {
    std::size_t count;
    std::size_t bytes;
    std::size_t budget;
    std::size_t kept;
    std::size_t kept_bytes;
    bool truncated;
  };
  // At 8192 bytes, ten bodies of 3000 are each cut to 2048 and four fill the budget exactly (4 x
  // 2048); at 4096 two do. Three bodies of 100 pass untouched. Twelve bodies of 10 weigh just 120
  // bytes, yet eight stay, so a limit on the number of messages applies besides the budget.
  for (const Case& c : {Case{10, 3000, 8192, 4, 2048, true}, Case{10, 3000, 4096, 2, 2048, true},
                        Case{3, 100, 8192, 3, 100, false}, Case{12, 10, 8192, 8, 10, true}}) {
    std::vector<domain::Message> messages;
    // Each message repeats its own letter, so the first character of a kept body shows which
    // message the excerpt came from.
    for (std::size_t i = 0; i < c.count; ++i) messages.push_back(message_of(std::string(c.bytes, 'a' + i % 26)));
    // `bound_history` edits the vector in place, so the originals are copied first to compare
    // with.
    const std::vector<domain::Message> given = messages;
    EXPECT_EQ(bound_history(messages, c.budget), c.truncated) << c.count << " x " << c.bytes;
    // Fatal, because the loop below indexes `messages` up to `c.kept`. With ten given and four
    // kept, `messages[0]` is matched with `given[6]`.
    ASSERT_EQ(messages.size(), c.kept);
    for (std::size_t i = 0; i < c.kept; ++i) {
      // The newest ones, oldest first, each an excerpt of its own body.
      const domain::Message& original = given[c.count - c.kept + i];
      EXPECT_EQ(messages[i].id, original.id);
      EXPECT_EQ(messages[i].body.size(), c.kept_bytes);
      EXPECT_EQ(messages[i].body.front(), original.body.front());
    }
  }
  // An empty history counts as not truncated: nothing was dropped or shortened.
  std::vector<domain::Message> none;
  EXPECT_FALSE(bound_history(none, 8192));
}

TEST(ContextFolders, ListsTheFirstSixtyFourWithPathsOnlyForFullAccess) {
  std::vector<AgentFolder> folders;
  // Seventy folders leave six past the limit of 64. Names and paths carry the index, so entry 3
  // being `f3` shows that the list is taken from the front in the given order.
  for (int i = 0; i < 70; ++i) folders.push_back(AgentFolder{new_id(), fmt::format("f{}", i), fmt::format("/p/{}", i)});
  const json::Array with = available_folder_entries(folders, true);
  ASSERT_EQ(with.size(), 64u);
  EXPECT_EQ(json::to_text(with[3]), fmt::format(R"({{"id":"{}","name":"f3","path":"/p/3"}})", folders[3].id.to_string()));
  const json::Array without = available_folder_entries(folders, false);
  ASSERT_EQ(without.size(), 64u);
  // Without full access the `path` key is left out altogether rather than written as null, which
  // the exact key list checks.
  for (const json::Value& entry : without) EXPECT_EQ(keys(entry), (std::vector<std::string>{"id", "name"}));
}

TEST(ContextRoles, CatalogueListsTheTwentyTwoRolesWithTheirWorkflowsAndMembers) {
  domain::AppState state;
  domain::AgentConfig config;
  config.permission = domain::Permission::ReadOnly;
  // The state holds no presets and the config asks for read-only permission, so the catalogue is
  // built from the built-in roles and the members checked below come from defaults.
  auto catalog = workflow_role_catalog(state, config);
  ASSERT_TRUE(catalog) << catalog.error().message();
  ASSERT_EQ(catalog->size(), 22u);
  // Positions in the catalogue follow the numeric values of `domain::WorkflowRole`, as the cast in
  // the loop below relies on. A role inserted or moved in that enum shifts the indexes 2, 16 and
  // 21 used here, and a new one changes the count of 22.
  const json::Value& bug_fix = (*catalog)[2];
  EXPECT_EQ(keys(bug_fix), (std::vector<std::string>{"role", "label", "base_role", "kind", "workflows", "members"}));
  EXPECT_EQ(member_of(bug_fix, "role"), json::Value("bug-fix"));
  EXPECT_EQ(member_of(bug_fix, "label"), json::Value("Bug fix"));
  EXPECT_EQ(member_of(bug_fix, "base_role"), json::Value("Builder"));
  EXPECT_EQ(member_of(bug_fix, "kind"), json::Value("single"));
  const json::Value& last = (*catalog)[21];
  EXPECT_EQ(member_of(last, "role"), json::Value("interrogate-reviewers"));
  EXPECT_EQ(member_of(last, "label"), json::Value("Interrogate reviewers"));
  EXPECT_EQ(member_of(last, "kind"), json::Value("panel"));
  EXPECT_EQ(member_of((*catalog)[16], "label"), json::Value("How critics (legacy)"));

  // Every role names exactly the built-in workflows whose role list holds it.
  for (int i = 0; i < 22; ++i) {
    // The expected names are gathered in the order of `compiled_workflows()`. A role that no
    // built-in workflow holds expects an empty array, not a missing member.
    json::Array expected;
    for (const domain::CompiledWorkflow& row : domain::compiled_workflows()) {
      if (std::ranges::find(row.roles, static_cast<domain::WorkflowRole>(i)) != row.roles.end()) {
        expected.push_back(json::Value(row.name));
      }
    }
    EXPECT_EQ(member_of((*catalog)[i], "workflows"), json::Value(expected)) << i;
  }
  // Without saved presets every role has its default member, capped at the
  // asking agent's permission.
  const json::Array& members = member_of(bug_fix, "members").as_array();
  ASSERT_EQ(members.size(), 1u);
  // The default member's id is null, but its key must still be present, since `member_of` fails on
  // an absent one.
  EXPECT_EQ(member_of(members[0], "id"), json::Value());
  EXPECT_EQ(member_of(member_of(members[0], "config"), "permission"), json::Value("ReadOnly"));
}

TEST(ContextTask, TextsAreCutAtCharacterBoundaries) {
  domain::Task task;
  std::string two_byte;
  for (int i = 0; i < 2500; ++i) two_byte += "é";  // 5000 bytes
  // Both limits used here are even, so a text of two-byte characters is cut at exactly 4096 or
  // 2048 bytes. The leading "a" in `result` shifts each character to an odd offset: a cut at 4096
  // would split the one that starts at offset 4095, so the text ends at 4095 bytes.
  task.goal = two_byte;
  task.result = "a" + two_byte;  // its 4096th byte begins a character
  task.work = domain::TaskWork{{}, domain::WorkPhase{domain::WorkPhase::Blocked{{new_id(), two_byte}, two_byte}}};
  cut_task_texts(task);
  EXPECT_EQ(task.goal.size(), 4096u);
  EXPECT_EQ(task.result->size(), 4095u);
  // `std::get` throws if the phase no longer holds `Blocked`, so this also checks that cutting the
  // texts leaves the kind of phase alone. The request's summary has the 4096-byte limit, the
  // reason the smaller one of 2048.
  const auto& blocked = std::get<domain::WorkPhase::Blocked>(task.work->phase.v);
  EXPECT_EQ(blocked.request.summary.size(), 4096u);
  EXPECT_EQ(blocked.reason.size(), 2048u);
}

// One desktop: the caller X and a peer in the default space, a stranger in a
// second space.
struct Scene {
  domain::AppState state;
  Uuid desktop = id(50);
  Uuid home = id(51);
  Uuid other_space = id(52);
  Uuid x = id(1);
  Uuid run = id(2);
  Uuid peer = id(3);
  Uuid stranger = id(4);

  // The caller is added first, and tests reach it as `state.agents.edit(0)`, so this order must
  // hold. The peer gets no space of its own and counts as being in the default one; the stranger
  // is placed in the second space explicitly.
  Scene() {
    state.desktops.push_back(domain::Desktop{.id = desktop});
    state.spaces.push_back(domain::Space{.id = home, .desktop = desktop, .default_ = true});
    state.spaces.push_back(domain::Space{.id = other_space, .desktop = desktop});
    add_agent(x, std::nullopt).run = run;
    add_agent(peer, std::nullopt);
    add_agent(stranger, std::nullopt).space = other_space;
  }
  domain::Agent& add_agent(const Uuid& agent_id, std::optional<Uuid> parent) {
    domain::Agent agent;
    agent.id = agent_id;
    agent.desktop = desktop;
    // The textual form of a UUID has 36 characters, so the name is its last two.
    agent.name = agent_id.to_string().substr(34);
    agent.parent = parent;
    state.agents.push_back(std::move(agent));
    // Returns the stored agent, not the local one that was just moved from, so that `.run` and
    // `.space` set by the constructor land in the state. The constructor uses the reference at
    // once, before the next agent is added.
    return state.agents.edit_back();
  }
  // Creates a channel with one message posted to it and returns the channel's id. The message
  // carries the same desktop as the channel and targets it by id.
  Uuid add_channel(std::vector<Uuid> members, std::string body) {
    const Uuid channel = new_id();
    state.channels.push_back(domain::Channel{channel, desktop, "c", std::move(members)});
    domain::Message m = message_of(std::move(body));
    m.desktop = desktop;
    m.target = domain::MessageTarget{domain::MessageTarget::Channel{channel}};
    state.messages.push_back(std::move(m));
    return channel;
  }
};

// A reply's value as an agent reads it.
json::Value value_of(const ReplyValue& reply) {
  // A reply holds either a built value or text that is already written as JSON. The text is parsed
  // back, so tests compare both kinds in the same way. Text that does not parse records a failure
  // and gives null, which the callers' `is_object` checks then stop on.
  if (const auto* value = std::get_if<json::Value>(&reply)) return *value;
  auto read = json::parse_value(std::get<WrittenValue>(reply).text);
  EXPECT_TRUE(read) << read.error().message();
  return read ? std::move(*read) : json::Value();
}

json::Value read_text(const std::expected<std::string, AppError>& text) {
  // GoogleTest evaluates the streamed message when the check fails, so `error()` is not touched on
  // a successful result.
  EXPECT_TRUE(text) << text.error().message();
  return text ? value_of(WrittenValue{*text}) : json::Value();
}

// Sends the request through `handle_control_request` with a token, so the agent is found from the
// token and not named by the test. A refusal is recorded as a failure and returned as null.
json::Value context_of(const std::shared_ptr<FakeHost>& host, const std::string& token) {
  auto reply = handle_control_request(fmt::format(R"({{"token":"{}","operation":"Context"}})", token), host);
  EXPECT_TRUE(reply) << (reply ? "" : reply.error().message());
  if (!reply) return json::Value();
  return value_of(*reply);
}

TEST(ContextReply, AnAgentReadsItsOwnContextWithinItsSpace) {
  auto host = std::make_shared<FakeHost>();
  Scene s;
  // The two channels differ in one member: the peer shares the caller's space and the stranger
  // does not. One member from another space is enough to keep a channel and its messages out of
  // the reply.
  const Uuid kept = s.add_channel({s.x, s.peer}, "in the space");
  s.add_channel({s.x, s.stranger}, "across spaces");
  domain::Task own;
  own.id = new_id();
  own.desktop = s.desktop;
  own.goal = "own goal";
  own.assigned_agent = s.stranger;  // its agent is in another space
  s.state.tasks.push_back(own);
  // The caller points at this task while the task is assigned to the stranger. The reply must then
  // give null for `task`, even though the caller's own record names it.
  s.state.agents.edit(0).task = own.id;
  // Children's work: 40 tasks, each with a workspace the reply drops.
  const Uuid child = new_id();
  s.add_agent(child, s.x);
  for (int i = 0; i < 40; ++i) {
    domain::Task task;
    task.id = new_id();
    task.desktop = s.desktop;
    task.goal = "child work";
    task.assigned_agent = child;
    task.workspace = "/private/copy";
    task.work = domain::TaskWork{};
    s.state.tasks.push_back(std::move(task));
  }
  domain::Window mine;
  mine.id = new_id();
  mine.owner = s.x;
  // Copies the caller's window, then changes id and owner, so that ownership is what decides which
  // of the two is listed.
  domain::Window theirs = mine;
  theirs.id = new_id();
  theirs.owner = s.peer;
  s.state.windows = {mine, theirs};
  domain::Connector enabled{.id = new_id(),
                            .desktop = s.desktop,
                            .name = "Docs",
                            .transport = {domain::ConnectorTransport::Stdio{.program = "docs-server"}},
                            .enabled = true};
  // `disabled` leaves `enabled` at its default and `elsewhere` is enabled but on another desktop.
  // Each fails one condition, so the single connector listed at the end shows that both conditions
  // are applied.
  domain::Connector disabled{.id = new_id(), .desktop = s.desktop, .name = "Off"};
  domain::Connector elsewhere{.id = new_id(), .desktop = new_id(), .name = "Far", .enabled = true};
  s.state.connectors = {enabled, disabled, elsewhere};
  // The scene is handed over once it is complete; the host answers from its own `state`, not from
  // `s`.
  host->state = s.state;
  host->folders = {AgentFolder{id(60), "repo", "/src/repo"}};
  host->tools[enabled.id] = {json::Value("a tool")};

  auto token = host->authority().issue(s.x, s.run);
  ASSERT_TRUE(token);
  const json::Value reply = context_of(host, *token);
  ASSERT_TRUE(reply.is_object()) << json::to_text(reply);
  // Pins the members and their order. `connector_tools_cut` is absent because the one small tool
  // list fits.
  EXPECT_EQ(keys(reply),
            (std::vector<std::string>{"session", "context", "team", "memory", "context_policy", "history_truncated",
                                      "available_folders", "intelligence", "computer", "workflow_tool",
                                      "workflow_roles", "work", "windows", "profiles", "children", "forms",
                                      "connectors"}));
  EXPECT_EQ(member_of(reply, "session"), json::Value("chat"));
  const json::Value& context = member_of(reply, "context");
  EXPECT_EQ(member_of(member_of(context, "agent"), "id"), json::Value(s.x.to_string()));
  const json::Array& channels = member_of(context, "channels").as_array();
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(member_of(channels[0], "id"), json::Value(kept.to_string()));
  const json::Array& posts = member_of(context, "channel_messages").as_array();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(member_of(posts[0], "body"), json::Value("in the space"));
  EXPECT_EQ(member_of(context, "task"), json::Value()) << "the task's agent is in another space";
  // No memory was stored for this agent, so the member is present and null. `ConnectorScene`
  // stores notes and covers the other case.
  EXPECT_EQ(member_of(reply, "memory"), json::Value());
  EXPECT_EQ(json::to_text(member_of(reply, "context_policy")),
            R"({"message_bytes":8192,"channel_bytes":4096,"session_turns":8,"session_prompt_bytes":65536,)"
            R"("recall_page_bytes":8192})");
  EXPECT_EQ(member_of(reply, "history_truncated"), json::Value(false));
  EXPECT_EQ(json::to_text(member_of(reply, "available_folders")),
            fmt::format(R"([{{"id":"{}","name":"repo"}}])", id(60).to_string()))
      << "paths only with Full access";
  EXPECT_EQ(member_of(member_of(reply, "intelligence"), "agent"), json::Value(s.x.to_string()));
  EXPECT_EQ(member_of(member_of(reply, "computer"), "agent"), json::Value(s.x.to_string()));
  EXPECT_EQ(member_of(reply, "workflow_tool"), json::Value("zintu_workflow"));
  EXPECT_EQ(member_of(reply, "workflow_roles").as_array().size(), 22u);
  const json::Array& work = member_of(reply, "work").as_array();
  // Forty tasks were given and 32 are listed, so the list is capped. The assertion is fatal
  // because `work[0]` is read next; its workspace was set to a path and must come out as null,
  // with the key kept.
  ASSERT_EQ(work.size(), 32u);
  EXPECT_EQ(member_of(work[0], "workspace"), json::Value());
  ASSERT_EQ(member_of(reply, "windows").as_array().size(), 1u);
  EXPECT_EQ(member_of(member_of(reply, "windows").as_array()[0], "id"), json::Value(mine.id.to_string()));
  ASSERT_EQ(member_of(reply, "children").as_array().size(), 1u);
  // `server` is the program of the stdio transport, and `tools` is what the host holds for that
  // connector's id.
  EXPECT_EQ(json::to_text(member_of(reply, "connectors")),
            fmt::format(R"([{{"connector":"{}","name":"Docs","server":"docs-server","tools":["a tool"]}}])",
                        enabled.id.to_string()));
}

TEST(ContextReply, FullAccessSeesPathsAndATerminalSaysSo) {
  FakeHost host;
  Scene s;
  s.state.agents.edit(0).config.permission = domain::Permission::FullAccess;
  // Twelve messages of 1000 bytes exceed the 8192-byte budget. Eight fit with 8000 bytes and a
  // ninth would make 9000, so eight remain and `history_truncated` is true.
  for (int i = 0; i < 12; ++i) {
    domain::Message m = message_of(std::string(1000, 'm'));
    m.target = domain::MessageTarget{domain::MessageTarget::Agent{s.x}};
    s.state.messages.push_back(std::move(m));
  }
  host.state = s.state;
  host.folders = {AgentFolder{id(60), "repo", "/src/repo"}};
  // Calls the builder directly, without token or dispatcher. The last argument selects the
  // session: true gives "terminal", while the dispatcher's reply in the test above says "chat".
  const json::Value reply = read_text(agent_context_reply(host, s.state, s.x, true));
  EXPECT_EQ(member_of(reply, "session"), json::Value("terminal"));
  EXPECT_EQ(member_of(member_of(reply, "available_folders").as_array()[0], "path"), json::Value("/src/repo"));
  EXPECT_EQ(member_of(member_of(reply, "context"), "messages").as_array().size(), 8u);
  EXPECT_EQ(member_of(reply, "history_truncated"), json::Value(true));
}

TEST(ContextReply, OnlyAgentsThatStillExistHaveAContext) {
  auto host = std::make_shared<FakeHost>();
  Scene s;
  host->state = s.state;
  // A token issued for no agent and no run is valid to issue, but `Context` has no agent to
  // describe and is refused with `kNotAnAgent`.
  auto user = host->authority().issue(std::nullopt, std::nullopt);
  ASSERT_TRUE(user);
  auto refused = handle_control_request(fmt::format(R"({{"token":"{}","operation":"Context"}})", *user), host);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kNotAnAgent);

  // No agent in the scene has this id. The direct call reaches the lookup itself, where the agent
  // is missing although an id was given.
  auto gone = agent_context_reply(*host, s.state, id(99), false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Agent no longer exists");
}

// Tools described in 1,500 characters: 100 of them weigh about 232 KB in a
// context.
std::vector<json::Value> wordy_tools(std::size_t count) {
  std::vector<json::Value> tools;
  // Each tool weighs about 2.3 KB: 1500 bytes of description, 750 in the schema's own description,
  // and the names and punctuation around them. The schema is built from the inside out because
  // each object is moved into the one that holds it.
  for (std::size_t i = 0; i < count; ++i) {
    json::Object tool;
    tool.push_back("name", fmt::format("tool_{}", i));
    tool.push_back("description", std::string(1500, 'd'));
    // A schema of some 800 bytes, as a server's tools often have.
    json::Object path;
    path.push_back("type", "string");
    path.push_back("description", std::string(750, 'p'));
    json::Object properties;
    properties.push_back("path", std::move(path));
    json::Object schema;
    schema.push_back("type", "object");
    schema.push_back("properties", std::move(properties));
    tool.push_back("input_schema", std::move(schema));
    tools.push_back(json::Value(std::move(tool)));
  }
  return tools;
}

// A scene whose host has connectors with tools, plus a token for the caller. The first `wordy`
// connectors carry 100 long tools each and the next `small` ones a single short tool. `connectors`
// keeps the ids in that order, so an index tells which kind an entry is.
struct ConnectorScene {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  Scene s;
  std::vector<Uuid> connectors;
  std::string token;

  ConnectorScene(std::size_t wordy, std::size_t small) {
    for (std::size_t i = 0; i < wordy + small; ++i) {
      const Uuid cid = new_id();
      s.state.connectors.push_back(domain::Connector{
          .id = cid,
          .desktop = s.desktop,
          .name = fmt::format("c{}", i),
          .transport = {domain::ConnectorTransport::Stdio{.program = "server"}},
          .enabled = true});
      host->tools[cid] = i < wordy ? wordy_tools(100) : std::vector<json::Value>{json::Value("small")};
      connectors.push_back(cid);
    }
    // Notes give the reply a memory, so a test can check that cutting tools leaves the rest of the
    // context intact.
    s.state.agent_memories[s.x].notes = "saved notes";
    host->state = s.state;
    token = *host->authority().issue(s.x, s.run);
  }

  // One more enabled connector of the desktop, without tools yet.
  Uuid add_connector(std::string name) {
    // The new id is returned but not added to `connectors`, which lists what the constructor made.
    // The caller fills `host->tools` for it.
    const Uuid cid = new_id();
    s.state.connectors.push_back(domain::Connector{.id = cid,
                                                   .desktop = s.desktop,
                                                   .name = std::move(name),
                                                   .transport = {domain::ConnectorTransport::Stdio{}},
                                                   .enabled = true});
    // The host has to be given the changed state again, or it would answer without the new
    // connector.
    host->state = s.state;
    return cid;
  }

  // The reply as the endpoint writes it, and its value.
  std::pair<std::size_t, json::Value> ask(std::string_view operation) {
    // `operation` is inserted as raw JSON, so a plain name must bring its own quotes, as in
    // `"Context"`, while `ConnectorTools` is passed as an object.
    auto reply = handle_control_request(fmt::format(R"({{"token":"{}","operation":{}}})", token, operation), host);
    const std::string written = reply_to_json(reply);
    // A refusal comes back as a JSON string holding its message, so callers tell it from a reply
    // with `is_object`. The size is that of the whole written answer in both cases.
    if (!reply) return {written.size(), json::Value(reply.error().message())};
    return {written.size(), value_of(*reply)};
  }
};

TEST(ContextReply, ConnectorToolsPastTheReplyBoundAreCutAndReadOneConnectorAtATime) {
  // Twenty-four lists of about 232 KB come to some 5.6 MB, more than one reply may hold. The one
  // small list is added last, at index 24.
  ConnectorScene scene(24, 1);
  const auto [size, reply] = scene.ask(R"("Context")");
  ASSERT_TRUE(reply.is_object()) << json::to_text(reply);
  EXPECT_LE(size, kReplyLimit);
  EXPECT_EQ(member_of(member_of(member_of(reply, "context"), "agent"), "id"), json::Value(scene.s.x.to_string()));
  EXPECT_EQ(member_of(member_of(reply, "memory"), "notes"), json::Value("saved notes"));
  const json::Array& listed = member_of(reply, "connectors").as_array();
  ASSERT_EQ(listed.size(), 25u) << "every connector is named";
  std::vector<std::string> cut;
  std::size_t whole_wordy = 0;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(member_of(listed[i], "connector"), json::Value(scene.connectors[i].to_string()));
    const std::size_t shown = member_of(listed[i], "tools").as_array().size();
    // An entry takes one of two forms: cut, with an empty `tools`, `tools_cut` and the real number
    // in `tool_count`, or whole, with every tool. Part of a list would look complete to the agent
    // reading it.
    if (listed[i].as_object().find("tools_cut") != nullptr) {
      EXPECT_EQ(shown, 0u);
      EXPECT_EQ(member_of(listed[i], "tool_count"), json::Value(i < 24 ? 100u : 1u));
      cut.push_back(scene.connectors[i].to_string());
    } else {
      EXPECT_EQ(shown, i < 24 ? 100u : 1u) << "a list is shown whole or not at all";
      if (i < 24) ++whole_wordy;
    }
  }
  // Guards against cutting far more than needed: 17 whole lists are about 3.9 MB, so most of the
  // bound must still be used.
  EXPECT_GE(whole_wordy, 17u);
  EXPECT_FALSE(cut.empty());
  EXPECT_EQ(std::ranges::find(cut, scene.connectors[24].to_string()), cut.end()) << "the smallest list stays";
  const json::Value& note = member_of(reply, "connector_tools_cut");
  // The note must name the same connectors as the entries marked cut, in the same order, since an
  // agent uses it to decide what to read next.
  std::vector<std::string> named;
  for (const json::Value& v : member_of(note, "connectors").as_array()) named.push_back(v.as_string());
  EXPECT_EQ(named, cut);
  EXPECT_NE(member_of(note, "read").as_string().find(R"(zintu_context {"connector":"<its id>"})"), std::string::npos);

  // Each cut connector's tools, read as the note says, come whole.
  for (const std::string& cid : cut) {
    const auto [one_size, one] = scene.ask(fmt::format(R"({{"ConnectorTools":{{"connector":"{}"}}}})", cid));
    ASSERT_TRUE(one.is_object()) << json::to_text(one);
    EXPECT_LE(one_size, kReplyLimit);
    EXPECT_EQ(member_of(one, "connector"), json::Value(cid));
    EXPECT_EQ(json::to_text(member_of(one, "tools")), json::to_text(json::Value(json::Array(
                                                           scene.host->tools[*Uuid::parse(cid)].begin(),
                                                           scene.host->tools[*Uuid::parse(cid)].end()))));
    EXPECT_EQ(one.as_object().find("tools_cut"), nullptr);
  }

  // Ten such connectors fit: nothing is cut and nothing said.
  ConnectorScene fitting(10, 0);
  const auto [fitting_size, whole] = fitting.ask(R"("Context")");
  ASSERT_TRUE(whole.is_object()) << json::to_text(whole);
  EXPECT_EQ(whole.as_object().find("connector_tools_cut"), nullptr);
  for (const json::Value& entry : member_of(whole, "connectors").as_array()) {
    EXPECT_EQ(keys(entry), (std::vector<std::string>{"connector", "name", "server", "tools"}));
    EXPECT_EQ(member_of(entry, "tools").as_array().size(), 100u);
  }
}

TEST(ContextReply, OneConnectorsToolsComeInPagesWithinTheBound) {
  ConnectorScene scene(0, 0);
  const Uuid big = new_id();
  scene.s.state.connectors.push_back(domain::Connector{
      .id = big, .desktop = scene.s.desktop, .name = "big", .transport = {domain::ConnectorTransport::Stdio{}}, .enabled = true});
  const Uuid off = new_id();
  scene.s.state.connectors.push_back(domain::Connector{.id = off, .desktop = scene.s.desktop, .name = "off"});
  const Uuid far = new_id();
  scene.s.state.connectors.push_back(domain::Connector{.id = far, .desktop = new_id(), .name = "far", .enabled = true});
  scene.host->state = scene.s.state;
  // 4.5 MB of tools, more than one reply holds.
  scene.host->tools[big] = wordy_tools(3000);

  std::vector<json::Value> read;
  // `from` is the index of the first tool wanted. Each page reports in `shown` how many tools it
  // gave, so adding that yields the next start, and `read_next` must spell out the same number. A
  // page without `tools_cut` is the last.
  std::uint64_t from = 0;
  std::size_t pages = 0;
  for (;;) {
    const auto [size, page] = scene.ask(fmt::format(R"({{"ConnectorTools":{{"connector":"{}","from":{}}}}})",
                                                    big.to_string(), from));
    ASSERT_TRUE(page.is_object()) << json::to_text(page);
    ASSERT_LE(size, kReplyLimit);
    ++pages;
    EXPECT_EQ(member_of(page, "from"), json::Value(from));
    for (const json::Value& tool : member_of(page, "tools").as_array()) read.push_back(tool);
    const json::Value* cut = page.as_object().find("tools_cut");
    if (cut == nullptr) break;
    EXPECT_EQ(member_of(*cut, "total"), json::Value(3000u));
    from = member_of(*cut, "shown").as_u64() + from;
    EXPECT_EQ(member_of(*cut, "read_next"),
              json::Value(fmt::format(R"(zintu_context {{"connector":"{}","from":{}}})", big.to_string(), from)));
    // Ends the loop if the pages never finish, for example when `shown` stays at zero and `from`
    // does not advance.
    ASSERT_LT(pages, 4u);
  }
  EXPECT_EQ(pages, 2u);
  // The joined pages equal the host's list, so no tool is skipped or repeated where one page ends
  // and the next begins.
  EXPECT_EQ(read, scene.host->tools[big]);

  // `far` is enabled, so the desktop is what refuses it, and `off` is on the caller's desktop, so
  // being disabled is. The third id was never stored. Each answer is the refusal's text, as `ask`
  // returns it.
  for (const auto& [connector, refusal] : {std::pair{off, "This connector is disabled"},
                                           std::pair{far, "This connector belongs to another desktop"},
                                           std::pair{new_id(), "unknown connector"}}) {
    const auto [size, answer] =
        scene.ask(fmt::format(R"({{"ConnectorTools":{{"connector":"{}"}}}})", connector.to_string()));
    EXPECT_EQ(answer, json::Value(refusal));
  }
}

// The tools of one connector read page by page from its first, as an agent
// follows "read_next": each page's written size, and every tool read.
struct PagesRead {
  std::vector<std::size_t> sizes;
  json::Array tools;
};
PagesRead read_pages(ConnectorScene& scene, const Uuid& connector) {
  PagesRead read;
  std::uint64_t from = 0;
  for (;;) {
    const auto [size, page] = scene.ask(fmt::format(R"({{"ConnectorTools":{{"connector":"{}","from":{}}}}})",
                                                    connector.to_string(), from));
    read.sizes.push_back(size);
    // GoogleTest's fatal assertions need a function returning void, so a bad page is recorded with
    // `ADD_FAILURE` and what was read so far is returned. A ninth page counts as bad, which ends a
    // sequence that does not advance. The page is printed up to 200 characters because it can be
    // very large.
    if (!page.is_object() || read.sizes.size() > 8) {
      ADD_FAILURE() << "page " << read.sizes.size() << ": " << json::to_text(page).substr(0, 200);
      return read;
    }
    for (const json::Value& tool : member_of(page, "tools").as_array()) read.tools.push_back(tool);
    const json::Value* cut = page.as_object().find("tools_cut");
    if (cut == nullptr) return read;
    from += member_of(*cut, "shown").as_u64();
  }
}

TEST(ContextReply, EveryPageOfManySmallToolsIsWeighedAsWritten) {
  // 22,500 tools of a bare object schema fill a little more than one page;
  // one tool's description, 8 bytes longer from list to list, moves where
  // the first page's last tool ends over the span of a tool, so that one of
  // them ends within a few bytes of the bound.
  std::vector<connection::ToolInfo> infos(22500);
  std::vector<json::Value> given;
  // `infos` and `given` run in parallel by index. Names are padded to six digits, so each tool has
  // the same written size, and the step from one tool's end to the next is constant.
  for (std::size_t i = 0; i < infos.size(); ++i) {
    infos[i].name = fmt::format("w{:06}", i);
    json::Object schema;
    schema.push_back("type", "object");
    infos[i].input_schema = json::Value(std::move(schema));
    given.push_back(connectors::tool_info_value(infos[i]));
  }
  ConnectorScene scene(0, 0);
  const Uuid tiny = scene.add_connector("t00");
  for (std::size_t step = 0; step < 24; ++step) {
    // Only the first tool changes, growing from 0 to 184 bytes of description over the 24 steps.
    // It sits at the start of page one, so each later tool on that page moves along by the same
    // amount.
    infos[0].description = std::string(8 * step, 'd');
    given[0] = connectors::tool_info_value(infos[0]);
    // A new list each time: the host writes a list once, when it comes.
    const std::vector<json::Value>& tools = scene.host->tools[tiny] = std::vector<json::Value>(given);
    const PagesRead read = read_pages(scene, tiny);
    EXPECT_EQ(read.sizes.size(), 2u) << step;
    for (std::size_t size : read.sizes) EXPECT_LE(size, kReplyLimit) << step;
    // Comparing inside `EXPECT_TRUE` keeps a failure from printing both lists of 22,500 tools.
    EXPECT_TRUE(read.tools == json::Array(tools.begin(), tools.end())) << step << ": the pages give every tool";
  }
}

// A tool whose schema nests `levels` arrays: {"type":"object","x":[[…]]}.
json::Value deep_tool(std::size_t levels) {
  // Starts with one empty array and wraps it `levels - 1` times, so 2 gives `[[]]`. The tool
  // object and its schema add two more levels: `deep_tool(122)` nests 124 deep.
  json::Value nested{json::Array{}};
  for (std::size_t i = 1; i < levels; ++i) {
    json::Array outer;
    outer.push_back(std::move(nested));
    nested = json::Value(std::move(outer));
  }
  connection::ToolInfo tool;
  tool.name = "echo";
  json::Object schema;
  schema.push_back("type", "object");
  schema.push_back("x", std::move(nested));
  tool.input_schema = json::Value(std::move(schema));
  return connectors::tool_info_value(tool);
}

TEST(ContextReply, AToolNestedTooDeepForAContextIsReadOnItsOwnPage) {
  // In a context a tool sits inside four containers (reply, connector list, entry, tool list), on
  // its own page inside two. So 119 is the most that fits a context, with 121 + 4 levels, and 121
  // the most that fits a page, with 123 + 2. At 120 and 121 the page alone can carry the tool; at
  // 122 neither can.
  for (const std::size_t levels : {119u, 120u, 121u, 122u}) {
    ConnectorScene scene(0, 1);
    const Uuid deep = scene.add_connector("deep");
    const json::Value tool = deep_tool(levels);
    scene.host->tools[deep] = {deep_tool(2), tool};

    const auto [size, reply] = scene.ask(R"("Context")");
    ASSERT_TRUE(reply.is_object()) << levels << ": " << json::to_text(reply).substr(0, 200);
    EXPECT_LE(json::nesting_depth(reply), host::kReplyValueLevels) << levels;
    EXPECT_EQ(member_of(member_of(member_of(reply, "context"), "agent"), "id"), json::Value(scene.s.x.to_string()));
    const json::Array& listed = member_of(reply, "connectors").as_array();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(member_of(listed[0], "tools"), json::Value(json::Array{json::Value("small")})) << "the other stays whole";
    if (levels <= 119) {
      EXPECT_EQ(member_of(listed[1], "tools").as_array().size(), 2u) << levels;
      EXPECT_EQ(reply.as_object().find("connector_tools_cut"), nullptr);
      continue;
    }
    // One tool that is too deep takes the connector's whole list out of the context, its shallow
    // neighbour included, so the count is 2. The size bound plays no part here.
    EXPECT_EQ(member_of(listed[1], "tools_cut"), json::Value(true)) << levels;
    EXPECT_EQ(member_of(listed[1], "tool_count"), json::Value(2u));
    EXPECT_EQ(member_of(member_of(reply, "connector_tools_cut"), "connectors"),
              json::Value(json::Array{json::Value(deep.to_string())}));

    // Its page carries what a page can, and names what it cannot.
    const PagesRead read = read_pages(scene, deep);
    ASSERT_EQ(read.tools.size(), 2u);
    EXPECT_EQ(read.tools[0], deep_tool(2));
    if (levels <= 121) {
      EXPECT_EQ(read.tools[1], tool) << levels;
    } else {
      // A tool too deep even for a page is replaced by its name and the reason. It keeps its place
      // in the list, so two tools are still read and positions counted by `from` stay right.
      EXPECT_EQ(json::to_text(read.tools[1]),
                R"({"name":"echo","cut":"This tool nests 124 levels deep, more than the 123 a reply may carry"})");
    }
  }
}

}  // namespace
}  // namespace zintu::control::context_test
