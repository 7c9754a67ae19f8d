// The host's connector component on a real host: connectors created with
// UpsertConnector as the local user, their sessions started by the
// connection manager against the reference MCP server (pinned in the MCP
// client's packages) and the connector library's scripted server, and
// call_connector driven directly with an agent's scope or without one.
#include "connectors/connectors.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <sstream>
#include <thread>

#include "executor/connector_calls.h"
#include "executor/host_loop.h"
#include "executor/wiring.h"
#include "host/reports.h"
#include "host_projects/real_host.h"
#include "owner/process_store.h"
#include "owner/reply.h"
#include "owner/router.h"
#include "zintu/json/codec.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/os/unique_fd.h"
#include "zintu/test_support/env.h"
#include "zintu/test_support/server_process.h"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocator interface (its header is clang's, not installed with g++).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_get_ownership(const volatile void* p);
}
#endif

namespace zintu::connectors::connectors_test {
namespace {

using namespace std::chrono_literals;
using commands::Action;
using connection::CallOptions;
using connection::CancellationToken;
using connection::Content;
using connection::ToolResult;
using domain::Principal;
using host::testing::eventually;

const std::string kEverything = std::string(ZINTU_MCP_PACKAGES) + "/.bin/mcp-server-everything";
const std::string kScript = std::string(ZINTU_CONNECTORS_FIXTURES) + "/scripted_server.py";
const std::string kHttpServer = std::string(ZINTU_CONNECTORS_FIXTURES) + "/http_server.py";

json::Value parse(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

std::string first_text(const ToolResult& r) {
  if (r.content.empty()) return "";
  const auto* t = std::get_if<Content::Text>(&r.content.front().v);
  return t ? t->text : "";
}

bool process_gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// The bytes the process's heap holds, counted through the address
// sanitizer's allocation hooks (in builds without it, nothing is watched).
namespace test_heap {
std::atomic<std::int64_t> held{0};
std::atomic<std::int64_t> most{0};
#if defined(__SANITIZE_ADDRESS__)
void on_malloc(const volatile void*, std::size_t size) {
  const std::int64_t now = held.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
  std::int64_t seen = most.load();
  while (now > seen && !most.compare_exchange_weak(seen, now)) {
  }
}
void on_free(const volatile void* p) {
  if (p != nullptr && __sanitizer_get_ownership(p)) {
    held.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)));
  }
}
bool watched() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  return installed;
}
#else
bool watched() { return false; }
#endif
//! What is held from now on counts; the peak starts at what is held now.
std::int64_t live() { return held.load(); }
std::int64_t start_peak() {
  const std::int64_t now = held.load();
  most.store(now);
  return now;
}
std::int64_t peak() { return most.load(); }
}  // namespace test_heap

class ConnectorsTest : public host_projects::testing::RealHostTest {
 protected:
  void SetUp() override {
    if (::access(kEverything.c_str(), X_OK) != 0) {
      GTEST_SKIP() << kEverything << " is missing: scripts/install-deps --test installs it";
    }
    owner::testing::owner_process_store();
    RealHostTest::SetUp();
  }

  Connectors& connectors() { return *service_.connectors; }

  domain::Connector everything(std::map<std::string, std::string> env_refs = {}) {
    return domain::Connector{.id = new_id(),
                             .desktop = desktop_,
                             .name = "Everything",
                             .transport = {domain::ConnectorTransport::Stdio{
                                 .program = kEverything, .args = {"stdio"}, .env_refs = std::move(env_refs)}},
                             .enabled = true};
  }

  // A scripted server that writes what it receives (and its pid) to `log`.
  domain::Connector scripted(const std::string& log, std::vector<std::string> extra = {}) {
    domain::ConnectorTransport::Stdio t{.program = "python3", .args = {kScript, "--log", log}};
    t.args.insert(t.args.end(), extra.begin(), extra.end());
    return domain::Connector{
        .id = new_id(), .desktop = desktop_, .name = "Scripted", .transport = {std::move(t)}, .enabled = true};
  }

  // Commits the record as the local user and waits for the manager.
  void upsert(const domain::Connector& c) {
    commit(Principal::user(), Action{Action::UpsertConnector{c}});
    connectors().wait_until_settled();
  }

  std::expected<ToolResult, ConnectorCallError> call(const domain::Connector& c, std::string_view tool,
                                                     std::string_view arguments, bool as_agent,
                                                     CallOptions options = {.timeout = 9s}) {
    std::optional<CallerScope> scope;
    if (as_agent) scope = CallerScope{main_, desktop_};
    return call_connector(connectors(), scope, c.id, tool, parse(arguments), state().connectors, options);
  }

  static std::string outcome(const std::expected<ToolResult, ConnectorCallError>& r) {
    return r ? "ok: " + first_text(*r) : r.error().text();
  }

  std::string status_of(const domain::Connector& c) {
    auto e = connectors().entry(c.id);
    if (!e) return "no entry";
    if (std::holds_alternative<ConnectionStatus::Connected>(e->status.v)) return e->connection ? "connected" : "?";
    if (const auto* u = std::get_if<ConnectionStatus::Unconnected>(&e->status.v)) return u->reason;
    return "other";
  }

  static pid_t last_pid(const std::string& log) {
    std::istringstream lines(host::testing::read_file(log));
    pid_t pid = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("pid ", 0) == 0) pid = static_cast<pid_t>(std::stol(line.substr(4)));
    }
    return pid;
  }

  static std::size_t calls_in(const std::string& log, std::string_view tool) {
    std::istringstream lines(host::testing::read_file(log));
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"tools/call\"") != std::string::npos &&
          line.find(fmt::format("\"name\":\"{}\"", tool)) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }

  std::expected<json::Value, AppError> owner(std::string_view request) {
    auto decoded = owner::decode_owner_request(request);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return owner::dispatch_owner_request(executor::owner_components(service_), *decoded);
  }

  std::string log_path(std::string_view name) { return (tmp_.path() / name).native(); }
};

TEST_F(ConnectorsTest, TheManagerFollowsTheRecordAndTheSession) {
  const std::string log = log_path("scripted.log");
  domain::Connector c = scripted(log);
  upsert(c);
  EXPECT_EQ(status_of(c), "connected");
  EXPECT_EQ(outcome(call(c, "answer", "{}", false)), "ok: done");
  const pid_t first = last_pid(log);

  c.enabled = false;
  upsert(c);
  EXPECT_EQ(outcome(call(c, "answer", "{}", false)), "connector is not connected: the connector is disabled");
  EXPECT_EQ(status_of(c), "the connector is disabled");
  EXPECT_TRUE(eventually([&] { return process_gone(first); })) << "disabling ends the server";

  c.enabled = true;
  upsert(c);
  EXPECT_EQ(outcome(call(c, "answer", "{}", false)), "ok: done");
  const pid_t second = last_pid(log);
  ASSERT_NE(second, first);

  // A session that ends on its own is taken out and started again.
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return last_pid(log) != second && status_of(c) == "connected"; })) << status_of(c);
  EXPECT_EQ(outcome(call(c, "answer", "{}", false)), "ok: done");

  // Upserting the same record again starts it afresh at once.
  const pid_t restarted = last_pid(log);
  upsert(c);
  EXPECT_EQ(outcome(call(c, "answer", "{}", false)), "ok: done");
  EXPECT_NE(last_pid(log), restarted);

  const pid_t third = last_pid(log);
  commit(Principal::user(), Action{Action::RemoveConnector{c.id}});
  connectors().wait_until_settled();
  EXPECT_EQ(outcome(call(c, "answer", "{}", false)), "unknown connector");
  EXPECT_EQ(status_of(c), "the connector was removed");
  EXPECT_TRUE(eventually([&] { return process_gone(third); }));

  // What the host loop does at start.
  domain::Connector later = scripted(log_path("later.log"));
  connectors().connect_all({later, scripted(log_path("off.log"))});
  connectors().wait_until_settled();
  EXPECT_EQ(status_of(later), "connected");
}

TEST_F(ConnectorsTest, AServerThatGoesAwayIsTriedAgainUntilItIsBack) {
  const std::string log = log_path("again.log");
  const std::string down = log_path("down");
  const domain::Connector c = scripted(log, {"--refuse-if", down});
  upsert(c);
  ASSERT_EQ(status_of(c), "connected");
  const CallerScope agent{main_, desktop_};
  const std::string refused = "connect failed: initialize: connection closed";

  // Down: every call answers with the last attempt's reason, agents see no
  // tools, until the server is back; then or at an unchanged upsert.
  for (const bool by_upsert : {false, true}) {
    const pid_t before = last_pid(log);
    host::testing::write_file(down, "");
    ASSERT_EQ(::kill(before, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return status_of(c) == refused; })) << status_of(c);
    EXPECT_TRUE(connectors().tools_of(c.id).empty());
    EXPECT_EQ(outcome(call(c, "answer", "{}", false)), "connector is not connected: " + refused);
    EXPECT_EQ(outcome(call_connector(connectors(), agent, c.id, "answer", parse("{}"), state().connectors, {})),
              "connector is not connected: " + refused);
    ASSERT_EQ(::unlink(down.c_str()), 0);
    if (by_upsert) {
      upsert(c);
      EXPECT_EQ(status_of(c), "connected") << "an upsert tries at once";
    }
    EXPECT_TRUE(eventually([&] { return status_of(c) == "connected"; })) << status_of(c);
    EXPECT_NE(last_pid(log), before);
    EXPECT_EQ(outcome(call(c, "answer", "{}", false)), "ok: done");
    EXPECT_FALSE(connectors().tools_of(c.id).empty());
  }
}

TEST_F(ConnectorsTest, AToolListedTwiceIsKeptOnceAsTheFirst) {
  const domain::Connector c = scripted(log_path("twice.log"), {"--odd-tools", "twice"});
  upsert(c);
  ASSERT_EQ(status_of(c), "connected");
  std::vector<std::string> shown;
  for (const connection::ToolInfo& tool : connectors().tools_of(c.id)) {
    shown.push_back(tool.name + ": " + tool.description.value_or("-"));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"twice_named: first", "answer: -"}));
  EXPECT_EQ(connectors().entry(c.id)->repeated, std::vector<std::string>{"twice_named"});
  EXPECT_EQ(outcome(call(c, "twice_named", "{}", false)), "ok: called twice_named");
}

TEST(RetryWait, GrowsToItsBoundAndStartsAgainAfterASessionThatLasted) {
  const ConnectorsOptions options;
  struct Case {
    std::chrono::milliseconds previous;
    bool lasted;
    std::chrono::milliseconds next;
  };
  const Case kCases[] = {
      {0ms, false, 1s},   {1s, false, 2s},   {16s, false, 32s}, {32s, false, 60s},
      {60s, false, 60s},  {60s, true, 1s},   {0ms, true, 1s},
  };
  for (const Case& k : kCases) {
    EXPECT_EQ(next_retry_wait(k.previous, k.lasted, options), k.next) << k.previous.count() << " " << k.lasted;
  }
}

TEST_F(ConnectorsTest, AgentCallsWaitForTheUsersConsent) {
  const domain::Connector c = everything();
  upsert(c);
  ASSERT_EQ(status_of(c), "connected");

  auto first = call(c, "echo", R"({"message":"hi"})", true);
  ASSERT_FALSE(first);
  const auto* required = std::get_if<ConnectorCallError::ConsentRequired>(&first.error().variant());
  ASSERT_NE(required, nullptr) << first.error().text();
  const std::string consent = required->consent;
  EXPECT_EQ(consent.size(), 36u);
  EXPECT_TRUE(Uuid::parse(consent)) << consent;
  EXPECT_EQ(first.error().text(),
            fmt::format("tool `echo` needs the user's approval in Settings > Connectors (request {})", consent));
  EXPECT_EQ(outcome(call(c, "echo", R"({"message":"again"})", true)), first.error().text()) << "the same request";
  EXPECT_EQ(outcome(call(c, "echo", R"({"message":"hi"})", false)), "ok: Echo: hi") << "the user asks nobody";

  auto listed = owner(R"({"operation":"connector_consents"})");
  ASSERT_TRUE(listed) << listed.error().report();
  EXPECT_EQ(json::to_text(*listed),
            fmt::format(R"({{"consents":[{{"consent":"{}","agent":"{}","connector":"{}","tool":"echo",)"
                        R"("arguments":"{{\"message\":\"hi\"}}"}}]}})",
                        consent, main_.to_string(), c.id.to_string()));

  // Allowed once: one call through, the request gone, the agent told.
  auto decided = owner(fmt::format(R"({{"operation":"decide_connector_consent","consent":"{}","decision":"AllowOnce"}})",
                                   consent));
  ASSERT_TRUE(decided) << decided.error().report();
  EXPECT_EQ(json::to_text(*decided), fmt::format(R"({{"consent":"{}","decision":"AllowOnce"}})", consent));
  EXPECT_EQ(json::to_text(*owner(R"({"operation":"connector_consents"})")), R"({"consents":[]})");
  EXPECT_EQ(outcome(call(c, "echo", R"({"message":"once"})", true)), "ok: Echo: once");
  auto next = call(c, "echo", "{}", true);
  ASSERT_FALSE(next);
  const auto* asked_again = std::get_if<ConnectorCallError::ConsentRequired>(&next.error().variant());
  ASSERT_NE(asked_again, nullptr) << next.error().text();
  EXPECT_NE(asked_again->consent, consent);

  executor::drain_connector_queues(service_);
  {
    const auto follow = host_->agents->lock_follow_ups()->state;
    ASSERT_TRUE(follow.pending.contains(main_));
    ASSERT_EQ(follow.pending.at(main_).size(), 1u);
    EXPECT_EQ(follow.pending.at(main_).front().text,
              fmt::format("The user decided AllowOnce for connector {} tool echo (consent {}). The original call was "
                          "blocked before execution. If approved, submit the intended CallConnector again with a "
                          "fresh command id. If denied, continue without that call.",
                          c.id.to_string(), consent));
  }

  // Denied: nothing granted, the agent still told.
  ASSERT_TRUE(connectors().decide_consent(asked_again->consent, ConsentDecision::Deny));
  EXPECT_EQ(connectors().take_notices().size(), 1u);
  auto denied_call = call(c, "echo", "{}", true);
  ASSERT_FALSE(denied_call);
  const auto* after_deny = std::get_if<ConnectorCallError::ConsentRequired>(&denied_call.error().variant());
  ASSERT_NE(after_deny, nullptr);

  // Allowed for the session: every later call.
  ASSERT_TRUE(connectors().decide_consent(after_deny->consent, ConsentDecision::AllowSession));
  for (const char* message : {"a", "b"}) {
    EXPECT_EQ(outcome(call(c, "echo", fmt::format(R"({{"message":"{}"}})", message), true)),
              fmt::format("ok: Echo: {}", message));
  }

  auto unknown = owner(R"({"operation":"decide_connector_consent","consent":"nothing","decision":"Deny"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(json::to_text(owner::owner_reply_json(std::move(unknown))),
            R"({"error":"No connector consent request has this id"})");

  // The policies: read-only tools, then every tool.
  const auto needs_consent = [&](std::string_view tool) {
    auto r = call(c, tool, "{}", true);
    return !r && std::holds_alternative<ConnectorCallError::ConsentRequired>(r.error().variant());
  };
  const domain::Connector other = everything();
  upsert(other);
  const auto other_needs_consent = [&](std::string_view tool) {
    auto r = call_connector(connectors(), CallerScope{main_, desktop_}, other.id, tool, parse("{}"),
                            state().connectors, CallOptions{.timeout = 9s});
    return !r && std::holds_alternative<ConnectorCallError::ConsentRequired>(r.error().variant());
  };
  EXPECT_TRUE(other_needs_consent("echo"));
  connectors().set_policy(other.id, ConsentPolicy::ReadOnlyTools);
  EXPECT_FALSE(other_needs_consent("echo"));
  EXPECT_TRUE(other_needs_consent("gzip-file-as-resource"));
  connectors().set_policy(other.id, ConsentPolicy::AllTools);
  EXPECT_FALSE(other_needs_consent("gzip-file-as-resource"));
  EXPECT_TRUE(needs_consent("gzip-file-as-resource")) << "a policy is the connector's own";
}

TEST_F(ConnectorsTest, TheRecordIsCheckedBeforeTheConnection) {
  const domain::Connector c = everything();
  upsert(c);
  const Uuid elsewhere = commit(Principal::user(), Action{Action::CreateDesktop{.name = "Work"}}).created.front().id();
  domain::Connector theirs = scripted(log_path("theirs.log"));
  theirs.desktop = elsewhere;
  theirs.enabled = false;
  upsert(theirs);
  domain::Connector off = scripted(log_path("off.log"));
  off.enabled = false;
  upsert(off);

  const auto records = state().connectors;
  std::vector<domain::Connector> without_c;
  for (const auto& r : records) {
    if (r.id != c.id) without_c.push_back(r);
  }
  const CallerScope agent{main_, desktop_};
  struct Case {
    const char* name;
    Uuid connector;
    std::optional<CallerScope> scope;
    const std::vector<domain::Connector>* records;
    std::string_view tool;
    std::string expected;
  };
  const Case kCases[] = {
      {"missing from the state", c.id, agent, &without_c, "echo", "unknown connector"},
      {"the user, missing from the state", c.id, std::nullopt, &without_c, "echo", "unknown connector"},
      {"another desktop's, disabled", theirs.id, agent, &records, "echo", "This connector belongs to another desktop"},
      {"disabled", off.id, agent, &records, "answer", "This connector is disabled"},
      {"the user, disabled", off.id, std::nullopt, &records, "answer", "connector is not connected"},
      {"unknown tool", c.id, agent, &records, "no-such-tool", "Unknown tool `no-such-tool`"},
  };
  for (const Case& k : kCases) {
    auto r = call_connector(connectors(), k.scope, k.connector, k.tool, parse("{}"), *k.records, {});
    EXPECT_EQ(outcome(r), k.expected) << k.name;
  }
  EXPECT_TRUE(connectors().pending_consents()->empty()) << "no check raised a consent request";
}

TEST_F(ConnectorsTest, TheCallWorkerChecksTheCallerAgainAndBoundsTheCall) {
  const auto c = scripted((tmp_.path() / "worker.log").native());
  upsert(c);
  ASSERT_TRUE(eventually([&] { return status_of(c) == "connected"; }));
  const Uuid phone = new_id();
  commit(Principal::user(),
         Action{Action::UpsertDevice{.device = domain::Device{
                                         .id = phone, .name = "Phone", .grants = {{.desktop = desktop_, .control = true}}}}});
  auto run = [&](const Uuid& agent, const Principal& who, std::string tool) {
    const Uuid command = new_id();
    EXPECT_TRUE(host_->operation_results.open(command, 1));
    executor::connector_call_worker(
        {.effect = {commands::Effect::CallConnector{
             .agent = agent, .connector = c.id, .tool = std::move(tool), .arguments = parse("{}")}},
         .command = command,
         .principal = who},
        host_, service_.connectors);
    auto result = host::wait_operation_result(*host_, command, 30s);
    if (!result) return "error: " + result.error().text();
    return json::to_text(json::Value(*result));
  };
  EXPECT_EQ(run(new_id(), Principal::user(), "answer"), "error: Agent closed");
  EXPECT_EQ(run(main_, Principal::device(phone), "answer"),
            "error: The device no longer has permission for this action")
      << "it may control the desktop, not approve on it";
  const std::string answered = run(main_, Principal::user(), "answer");
  EXPECT_NE(answered.find(R"("text":"done")"), std::string::npos) << answered;
  const std::string hung = run(main_, Principal::user(), "hang");
  EXPECT_TRUE(hung.starts_with("error: ") && hung.find("timed out") != std::string::npos) << hung;
}

TEST_F(ConnectorsTest, TheHostHoldsTheLatestLargeResultsOnly) {
  const auto c = scripted((tmp_.path() / "large.log").native());
  upsert(c);
  ASSERT_EQ(status_of(c), "connected");
  constexpr int kCalls = 30;
  std::vector<Uuid> commands;
  for (int i = 0; i < kCalls; ++i) {
    const Uuid command = new_id();
    ASSERT_TRUE(host_->operation_results.open(command, 1));
    executor::connector_call_worker(
        {.effect = {commands::Effect::CallConnector{
             .agent = main_, .connector = c.id, .tool = "big", .arguments = parse(R"({"size":900000})")}},
         .command = command,
         .principal = Principal::user()},
        host_, service_.connectors);
    commands.push_back(command);
  }
  // However many were answered, about two of them are held.
  EXPECT_LE(*host_->operation_results.held_bytes(), host::kOperationResultsHeldBytes + 1048576);
  auto first = host::wait_operation_result(*host_, commands.front(), 0s);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(),
            "The operation has finished, but its result is no longer held; it will not be repeated");
  auto last = host::wait_operation_result(*host_, commands.back(), 0s);
  ASSERT_TRUE(last) << last.error().text();
  EXPECT_NE(json::to_text(json::Value(*last)).find(std::string(900000, 'x')), std::string::npos);
}

TEST_F(ConnectorsTest, CallsInFlightAreBounded) {
  // Five scripted servers; their `hang` never answers until cancelled.
  std::vector<domain::Connector> all;
  std::vector<std::string> logs;
  for (int i = 0; i < 5; ++i) {
    logs.push_back(log_path(fmt::format("hang{}.log", i)));
    all.push_back(scripted(logs.back()));
    upsert(all.back());
    ASSERT_EQ(status_of(all.back()), "connected");
  }
  CancellationToken stop_all;
  std::vector<CancellationToken> tokens;
  std::vector<std::jthread> calls;
  const auto start_hang = [&](std::size_t i) {
    tokens.emplace_back();
    CallOptions options{.cancel = tokens.back(), .timeout = 120s};
    const std::vector<domain::Connector> records = state().connectors;
    calls.emplace_back([this, &all, i, options, records] {
      auto r = call_connector(connectors(), std::nullopt, all[i].id, "hang", json::Value(), records, options);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().text(), "cancelled");
      }
    });
  };
  // However the test ends, the hanging calls end with it.
  struct TriggerAll {
    std::vector<CancellationToken>& tokens;
    ~TriggerAll() {
      for (const CancellationToken& t : tokens) t.trigger();
    }
  } trigger_all{tokens};
  const auto refused = [&](std::size_t i) {
    return outcome(call(all[i], "answer", "{}", false)) == kTooManyCalls;
  };

  for (int n = 0; n < 4; ++n) start_hang(0);
  ASSERT_TRUE(eventually([&] { return calls_in(logs[0], "hang") == 4; }));
  EXPECT_TRUE(refused(0)) << "a fifth on one connector";
  EXPECT_EQ(outcome(call(all[1], "answer", "{}", false)), "ok: done") << "another connector still answers";
  for (std::size_t i = 1; i < 4; ++i) {
    for (int n = 0; n < 4; ++n) start_hang(i);
    ASSERT_TRUE(eventually([&] { return calls_in(logs[i], "hang") == 4; }));
  }
  EXPECT_TRUE(refused(4)) << "a seventeenth in the host";
  EXPECT_TRUE(refused(4)) << "a refused call raised no count";

  // One ends: exactly one more is admitted.
  tokens.front().trigger();
  EXPECT_TRUE(eventually([&] { return !refused(0); })) << "after one ends a call is admitted";
  start_hang(4);
  ASSERT_TRUE(eventually([&] { return calls_in(logs[4], "hang") == 1; }));
  EXPECT_TRUE(refused(4));
  for (const CancellationToken& t : tokens) t.trigger();
  calls.clear();
  EXPECT_EQ(outcome(call(all[4], "answer", "{}", false)), "ok: done");
}

TEST_F(ConnectorsTest, PendingRequestsAreBoundedOldestFirst) {
  const domain::Connector c = everything();
  upsert(c);
  std::vector<std::string> ids;
  for (int i = 0; i < 65; ++i) {
    auto r = call_connector(connectors(), CallerScope{new_id(), desktop_}, c.id, "echo", parse("{}"),
                            state().connectors, {});
    ASSERT_FALSE(r);
    ids.push_back(std::get<ConnectorCallError::ConsentRequired>(r.error().variant()).consent);
  }
  auto pending = connectors().pending_consents();
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 64u);
  EXPECT_EQ(pending->front().consent, ids[1]) << "the oldest went";
  EXPECT_EQ(pending->back().consent, ids[64]);
}

// A result turned into its value item by item reads as the codec writes the
// whole result, whatever it holds.
TEST(ToolResultValue, ReadsAsTheCodecWritesIt) {
  ToolResult full;
  full.content = {
      Content{Content::Text{"first"}},
      Content{Content::Image{"aW1n", "image/png"}},
      Content{Content::Audio{"YXVk", "audio/wav"}},
      Content{Content::Resource{connection::ResourceContent{connection::ResourceContent::Text{"file:///a", "text/plain", "a"}}}},
      Content{Content::Resource{connection::ResourceContent{connection::ResourceContent::Blob{"file:///b", std::nullopt, "Yg=="}}}},
      Content{Content::ResourceLink{connection::ResourceInfo{.uri = "file:///c", .name = "c"}}},
  };
  full.structured = *json::parse_value(R"({"n":[1,2]})");
  full.truncated = true;
  ToolResult error;
  error.is_error = true;
  for (const ToolResult& result : {full, error, ToolResult{}}) {
    const auto expected = json::to_value(result);
    ASSERT_TRUE(expected);
    ToolResult taken = result;
    auto value = serialize_tool_result(std::move(taken));
    ASSERT_TRUE(value) << value.error().text();
    EXPECT_EQ(json::to_text(*value), json::to_text(*expected));
  }
}

TEST(ArgumentPreview, CutsAtACharacterBoundaryPast240Bytes) {
  // {"a":"…"} is 8 bytes around the text.
  const auto args = [](std::string text) {
    json::Object o;
    o.push_back("a", json::Value(std::move(text)));
    return json::Value(std::move(o));
  };
  EXPECT_EQ(argument_preview(json::Value()), "null");
  const std::string exact = json::to_text(args(std::string(232, 'x')));
  ASSERT_EQ(exact.size(), 240u);
  EXPECT_EQ(argument_preview(args(std::string(232, 'x'))), exact);
  const std::string longer = json::to_text(args(std::string(233, 'x')));
  ASSERT_EQ(longer.size(), 241u);
  EXPECT_EQ(argument_preview(args(std::string(233, 'x'))), longer.substr(0, 240) + "\u2026");
  // A two-byte character on bytes 240 and 241 goes whole.
  EXPECT_EQ(argument_preview(args(std::string(233, 'x') + "\u00e9yz")),
            "{\"a\":\"" + std::string(233, 'x') + "\u2026");
}

TEST_F(ConnectorsTest, SecretReferencesReachTheServerOrKeepItUnconnected) {
  const test_support::EnvVar variable("ZINTU_CONNECTOR_TEST_TOKEN", "tok-123");
  const test_support::EnvVar unrelated("ZINTU_CONNECTOR_TEST_OTHER", "not for the server");
  const domain::Connector c = everything({{"API_TOKEN", "env:ZINTU_CONNECTOR_TEST_TOKEN"}});
  upsert(c);
  auto env = call(c, "get-env", "{}", false);
  ASSERT_TRUE(env) << env.error().text();
  auto seen = json::parse_value(first_text(*env));
  ASSERT_TRUE(seen && seen->is_object()) << first_text(*env);
  EXPECT_EQ(*seen->as_object().find("API_TOKEN"), json::Value("tok-123"));
  EXPECT_EQ(seen->as_object().find("ZINTU_CONNECTOR_TEST_OTHER"), nullptr);

  const domain::Connector missing = everything({{"API_TOKEN", "secret:nothing-stored"}});
  upsert(missing);
  const std::string no_value =
      "invalid connector spec: no value for the environment variable API_TOKEN: the secret store holds nothing "
      "under its reference secret:nothing-stored";
  EXPECT_EQ(status_of(missing), no_value);
  EXPECT_EQ(outcome(call(missing, "echo", "{}", false)), "connector is not connected: " + no_value);
}

TEST_F(ConnectorsTest, DeletingADesktopClosesItsSessionsAndRemovesItsSecrets) {
  const Uuid work = commit(Principal::user(), Action{Action::CreateDesktop{.name = "Work"}}).created.front().id();
  owner::ConnectorSecretBackend backend;
  const connection::SecretRef own("keychain:work-token");
  const connection::SecretRef shared("secret:shared-token");
  ASSERT_TRUE(backend.store(own, "k-1"));
  ASSERT_TRUE(backend.store(shared, "s-1"));
  const std::string log = log_path("work.log");
  domain::Connector c = scripted(log);
  c.desktop = work;
  std::get<domain::ConnectorTransport::Stdio>(c.transport.v).env_refs = {{"OWN", own.text()}, {"SHARED", shared.text()}};
  upsert(c);
  ASSERT_EQ(status_of(c), "connected");
  ASSERT_FALSE(call_connector(connectors(), CallerScope{new_id(), work}, c.id, "answer", parse("{}"),
                              state().connectors, {}));
  ASSERT_EQ(connectors().pending_consents()->size(), 1u);
  const pid_t pid = last_pid(log);

  auto deleted = run(Principal::user(), Action{Action::DeleteDesktop{work}});
  ASSERT_TRUE(deleted) << deleted.error().report();
  EXPECT_EQ(status_of(c), "its desktop was deleted");
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
  EXPECT_EQ(backend.resolve(own).value(), std::nullopt) << "its own secret went";
  EXPECT_EQ(backend.resolve(shared).value(), std::optional<std::string>("s-1")) << "a shared one stays";
  EXPECT_TRUE(connectors().pending_consents()->empty());
  connectors().connect_all({c});
  connectors().wait_until_settled();
  EXPECT_EQ(status_of(c), "its desktop was deleted") << "a start still queued does not bring it back";
  ASSERT_TRUE(backend.remove(shared));
}

TEST_F(ConnectorsTest, ShutdownClosesEverySessionWithinItsBound) {
  const std::string stubborn_log = log_path("stubborn.log");
  const domain::Connector stubborn = scripted(stubborn_log, {"--ignore-term"});
  const std::string plain_log = log_path("plain.log");
  const domain::Connector plain = scripted(plain_log);
  upsert(stubborn);
  upsert(plain);
  ASSERT_EQ(status_of(stubborn), "connected");
  ASSERT_EQ(status_of(plain), "connected");
  const auto started = std::chrono::steady_clock::now();
  close_connectors(connectors());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << "about 6 seconds at most";
  EXPECT_TRUE(process_gone(last_pid(plain_log)));
  EXPECT_TRUE(eventually([&] { return process_gone(last_pid(stubborn_log)); })) << "killed after its grace";
  EXPECT_EQ(outcome(call(plain, "answer", "{}", false)), "connector is not connected");
  EXPECT_GT(connectors().changes(), 0u);
}

TEST_F(ConnectorsTest, AResultOfManySmallItemsIsCutAndTheServerStays) {
  const std::string log = log_path("many.log");
  const domain::Connector c = scripted(log);
  upsert(c);
  ASSERT_EQ(status_of(c), "connected");
  const pid_t pid = last_pid(log);
  for (const std::string_view arguments : {R"({"count":5000,"size":1024})", R"({"count":100000,"size":100})"}) {
    auto r = call(c, "many", arguments, false, {.timeout = 60s});
    ASSERT_TRUE(r) << arguments << ": " << r.error().text();
    EXPECT_TRUE(r->truncated) << arguments;
    std::size_t total = 0;
    for (const Content& item : r->content) total += std::get<Content::Text>(item.v).text.size();
    EXPECT_EQ(total, connection::kDefaultPayloadLimit) << arguments;
  }
  EXPECT_EQ(outcome(call(c, "answer", "{}", false)), "ok: done");
  EXPECT_EQ(status_of(c), "connected");
  EXPECT_EQ(last_pid(log), pid) << "the same server, never restarted";
  EXPECT_FALSE(process_gone(pid));
}

// Each connector is connected on its own: servers that never answer their
// handshake (a program, an HTTP endpoint that accepts and stays silent) hold
// up neither a healthy one upserted after them nor its reconnection once its
// server is killed.
TEST_F(ConnectorsTest, ASilentServerDelaysNoOtherConnector) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const UniqueFd listening(listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const domain::Connector silent[] = {
      scripted(log_path("silent.log"), {"--init", "silent"}),
      {.id = new_id(), .desktop = desktop_, .name = "Silent web",
       .transport = {domain::ConnectorTransport::Http{fmt::format("http://127.0.0.1:{}/mcp", ntohs(address.sin_port))}},
       .enabled = true},
  };
  for (const domain::Connector& c : silent) commit(Principal::user(), Action{Action::UpsertConnector{c}});
  const std::string log = log_path("healthy.log");
  const domain::Connector healthy = scripted(log);
  commit(Principal::user(), Action{Action::UpsertConnector{healthy}});
  const auto still_connecting = [&] {
    for (const domain::Connector& c : silent) {
      if (status_of(c) != "other") return false;
    }
    return true;
  };
  // The silent ones have 10 seconds each; the healthy one is there meanwhile.
  ASSERT_TRUE(eventually([&] { return status_of(healthy) == "connected"; })) << status_of(healthy);
  EXPECT_TRUE(still_connecting());
  EXPECT_EQ(outcome(call(healthy, "answer", "{}", false)), "ok: done");
  const pid_t first = last_pid(log);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return last_pid(log) != first && status_of(healthy) == "connected"; }))
      << status_of(healthy);
  EXPECT_TRUE(still_connecting()) << "tried again after its first wait, not after theirs";
  EXPECT_EQ(outcome(call(healthy, "answer", "{}", false)), "ok: done");
  // An upsert while an attempt runs starts afresh; the one it replaces is let go.
  commit(Principal::user(), Action{Action::UpsertConnector{silent[0]}});
  ASSERT_TRUE(eventually([&] { return status_of(healthy) == "connected" && still_connecting(); }));
}

// Odd values a server writes: a text cut inside an emoji (a lone surrogate
// escape, as Python and JavaScript write it) reads with U+FFFD in its place,
// in a result as in the tool list; the session stays.
TEST_F(ConnectorsTest, AnOddValueReadsAndTheSessionStays) {
  const std::string log = log_path("odd.log");
  const domain::Connector c = scripted(log, {"--odd-tools", "surrogate"});
  upsert(c);
  ASSERT_EQ(status_of(c), "connected");
  const pid_t pid = last_pid(log);
  const std::string fffd = "\xEF\xBF\xBD";
  const auto tools = connectors().tools_of(c.id);
  ASSERT_GE(tools.size(), 2u);
  EXPECT_EQ(tools[1].description, "a" + fffd + "b");
  EXPECT_EQ(outcome(call(c, "odd", R"({"shape":"surrogate"})", false)), "ok: a" + fffd + "b");
  // In a name the half stays as its escape: two names that differ only in
  // their halves stay two members.
  auto keys = call(c, "odd", R"({"shape":"keys"})", false);
  ASSERT_TRUE(keys) << keys.error().text();
  ASSERT_TRUE(keys->structured);
  EXPECT_EQ(json::to_text(*keys->structured), R"({"\\ud83d":1,"\\ude00":2})");
  const std::string deep = outcome(call(c, "odd", R"({"shape":"deep"})", false));
  EXPECT_EQ(deep, "protocol error: the answer could not be read: nested deeper than 127 levels");
  EXPECT_EQ(outcome(call(c, "answer", "{}", false)), "ok: done");
  EXPECT_EQ(last_pid(log), pid) << "the same server, never restarted";

  // A tool list that cannot be read: the connector says why, at once.
  const domain::Connector unread = scripted(log_path("unread.log"), {"--odd-tools", "deep"});
  upsert(unread);
  EXPECT_EQ(status_of(unread),
            "connect failed: tools/list: protocol error: the answer could not be read: nested deeper than 127 levels");
}

// Tools whose names read with U+FFFD in place of half a character (two
// halves of one emoji here) are left out: a call by the name read would not
// reach them, and the two would read as one. Every tool listed answers a
// call by its name.
TEST_F(ConnectorsTest, ToolsWhoseNamesCannotBePassedBackAreLeftOut) {
  const domain::Connector c = scripted(log_path("names.log"), {"--odd-tools", "names"});
  upsert(c);
  ASSERT_EQ(status_of(c), "connected");
  std::vector<std::string> names;
  for (const connection::ToolInfo& tool : connectors().tools_of(c.id)) names.push_back(tool.name);
  EXPECT_EQ(names, (std::vector<std::string>{"n\xC3\xA9", "answer"}));
  for (const std::string& name : names) EXPECT_EQ(outcome(call(c, name, "{}", false)), "ok: called " + name);
  const std::string read_as = "n\xEF\xBF\xBD";
  EXPECT_EQ(outcome(call(c, read_as, "{}", false)), "Unknown tool `" + read_as + "`");
  EXPECT_EQ(connectors().entry(c.id)->left_out, (std::vector<std::string>{read_as, read_as}));
}

// A result of 130,000 items of one character each holds what its bound
// allows, as one long text would: the heap the call adds at its peak, and
// what stays of it once the result is written and let go.
TEST_F(ConnectorsTest, ManyTinyItemsCostNoMoreThanTheirBound) {
  if (!test_heap::watched()) GTEST_SKIP() << "the heap is counted through the address sanitizer's hooks";
  const auto c = scripted(log_path("tiny.log"));
  upsert(c);
  ASSERT_EQ(status_of(c), "connected");
  constexpr std::int64_t kMiB = 1048576;
  const auto call_many = [&] {
    const Uuid command = new_id();
    EXPECT_TRUE(host_->operation_results.open(command, 1));
    const std::int64_t before = test_heap::start_peak();
    executor::connector_call_worker(
        {.effect = {commands::Effect::CallConnector{
             .agent = main_, .connector = c.id, .tool = "many", .arguments = parse(R"({"count":130000,"size":1})")}},
         .command = command,
         .principal = Principal::user()},
        host_, service_.connectors);
    const std::int64_t peak = test_heap::peak() - before;
    auto result = host::wait_operation_result(*host_, command, 0s);
    EXPECT_TRUE(result) << (result ? "" : result.error().text());
    if (result && result->size() == 1) {
      const json::Value& value = (*result)[0];
      EXPECT_EQ(value.as_object().find("content")->as_array().size(),
                connection::content_item_limit(connection::kDefaultPayloadLimit));
      EXPECT_EQ(*value.as_object().find("truncated"), json::Value(true));
    }
    return peak;
  };
  (void)call_many();  // the call path's first allocations
  const std::int64_t settled = test_heap::live();
  EXPECT_LT(call_many(), 16 * kMiB);
  EXPECT_LT(test_heap::live() - settled, 4 * kMiB) << "what the call made is given back but its result";
}

TEST_F(ConnectorsTest, ACallWhileTheFirstAttemptRunsSaysItIsConnecting) {
  // A server that never answers its initialisation keeps the attempt running.
  const domain::Connector c = scripted(log_path("silent.log"), {"--init", "silent"});
  commit(Principal::user(), Action{Action::UpsertConnector{c}});
  EXPECT_EQ(outcome(call(c, "answer", "{}", false)), "connector is not connected yet: it is connecting");
  EXPECT_TRUE(eventually([&] { return status_of(c) == "other"; })) << status_of(c);
  EXPECT_EQ(outcome(call(c, "answer", "{}", false)), "connector is not connected yet: it is connecting");
}

TEST_F(ConnectorsTest, TheFirstHttpCallAfterTheServerDiedAnswersWhyAsTheNextOnesDo) {
  const std::string output = log_path("gone.out");
  std::optional<test_support::ServerProcess> server;
  server.emplace("/usr/bin/env", std::vector<std::string>{"env", "python3", kHttpServer}, std::vector<std::string>{},
                 output);
  ASSERT_TRUE(eventually([&] { return host::testing::read_file(output).find('\n') != std::string::npos; }));
  const std::string url = "http://127.0.0.1:" + std::to_string(std::stoi(host::testing::read_file(output))) + "/mcp";
  const domain::Connector c{.id = new_id(), .desktop = desktop_, .name = "Gone",
                            .transport = {domain::ConnectorTransport::Http{url}}, .enabled = true};
  upsert(c);
  ASSERT_EQ(status_of(c), "connected");
  EXPECT_EQ(outcome(call(c, "answer", "{}", false)), "ok: done");
  server.reset();
  const std::string reason = "connect failed: " + url + " failed: Couldn't connect to server";
  EXPECT_EQ(outcome(call(c, "answer", "{}", false)), "connector is not connected: " + reason);
  EXPECT_TRUE(eventually([&] { return status_of(c) == reason; })) << status_of(c);
  EXPECT_EQ(outcome(call(c, "answer", "{}", false)), "connector is not connected: " + reason);
}

TEST_F(ConnectorsTest, HttpConnectorsConnectLikeTheOthers) {
  const std::string output = log_path("http.out");
  const std::string received = log_path("http.log");
  const test_support::ServerProcess server("/usr/bin/env", {"env", "python3", kHttpServer, "--log", received}, {},
                                           output);
  ASSERT_TRUE(eventually([&] { return host::testing::read_file(output).find('\n') != std::string::npos; }));
  const std::string origin = "http://127.0.0.1:" + std::to_string(std::stoi(host::testing::read_file(output)));
  const auto over = [&](domain::ConnectorTransport transport) {
    domain::Connector c{.id = new_id(), .desktop = desktop_, .name = "Web", .transport = std::move(transport),
                        .enabled = true};
    return c;
  };
  const test_support::EnvVar token("ZINTU_CONNECTOR_TEST_BEARER", "bearer-from-host-env");

  domain::Connector streamable = over({domain::ConnectorTransport::Http{origin + "/mcp"}});
  streamable.oauth = domain::OAuthMetadata{.token_ref = "env:ZINTU_CONNECTOR_TEST_BEARER"};
  upsert(streamable);
  ASSERT_EQ(status_of(streamable), "connected");
  EXPECT_EQ(outcome(call(streamable, "answer", "{}", false)), "ok: done");
  EXPECT_NE(host::testing::read_file(received).find("Authorization: Bearer bearer-from-host-env"), std::string::npos);
  streamable.enabled = false;
  upsert(streamable);
  EXPECT_TRUE(eventually([&] {
    return host::testing::read_file(received).find("session ended: session-1") != std::string::npos;
  })) << "disabling ends the session";

  const domain::Connector events = over({domain::ConnectorTransport::Sse{origin + "/events"}});
  upsert(events);
  ASSERT_EQ(status_of(events), "connected");
  const auto streams_opened = [&] {
    std::istringstream lines(host::testing::read_file(received));
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);) n += line == "GET /events";
    return n;
  };
  EXPECT_EQ(outcome(call(events, "drop", "{}", false)), "connection closed");
  // The dropped stream is opened again by itself.
  EXPECT_TRUE(eventually([&] { return streams_opened() == 2 && status_of(events) == "connected"; }))
      << status_of(events);
  EXPECT_EQ(outcome(call(events, "answer", "{}", false)), "ok: done");

  const domain::Connector guarded = over({domain::ConnectorTransport::Http{origin + "/auth"}});
  upsert(guarded);
  const std::string challenged = R"(authorization required (Bearer realm="zintu-test", error="invalid_token"))";
  EXPECT_EQ(status_of(guarded), challenged);
  EXPECT_EQ(outcome(call(guarded, "answer", "{}", false)), "connector is not connected: " + challenged);
}

}  // namespace
}  // namespace zintu::connectors::connectors_test
