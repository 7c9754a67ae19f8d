/*
 * Answers the control endpoint's host calls from members the test fills in, with one mutex
 * guarding that shared state. A command passes the refusal test, then the search for its id in
 * `committed`, and only then is logged and raises the revision. A checked command first runs its
 * check on a copy and then takes the same path. The fixture at the end puts a started control
 * server in front of such a host.
 */
#include "control/fake_host.h"

#include <algorithm>

#include "zintu/json/writer.h"

namespace zintu::control::testing {

host::ControlAuthority& FakeHost::authority() { return authority_; }

std::expected<std::shared_ptr<const domain::AppState>, AppError> FakeHost::load_state() {
  std::lock_guard lock(mu_);
  ++loads;
  // The copy is made under the lock, so a snapshot already handed out does not change when a later
  // command raises the revision.
  return std::make_shared<const domain::AppState>(state);
}

std::expected<commands::Receipt, AppError> FakeHost::execute_command(const domain::Principal& principal,
                                                                     commands::CommandEnvelope envelope) {
  // std::mutex is not recursive: a hook that calls load_state or commits would deadlock if this
  // ran below the lock. It also runs for commands that turn out refused or repeated.
  if (before_commit) before_commit();
  std::lock_guard lock(mu_);
  if (refuse) return std::unexpected(AppError::from_text(*refuse));
  for (const auto& [id, who] : committed) {
    // A repeat reports the present revision, not that of its first run: from revision 0, A commits
    // at 1, B at 2, and A again answers 2 with the last field true.
    if (id == envelope.id) return commands::Receipt{envelope.id, state.revision, {}, {}, true};
  }
  committed.emplace_back(envelope.id, principal);
  ++state.revision;
  return commands::Receipt{envelope.id, state.revision, {}, {}, false};
}

std::expected<commands::Receipt, AppError> FakeHost::execute_command_with_check(const domain::Principal& principal,
                                                                                commands::CommandEnvelope envelope,
                                                                                CommandCheck check) {
  // The check may call back into the stand-in: it runs on a copy, unlocked.
  domain::AppState copy;
  {
    std::lock_guard lock(mu_);
    const bool replay = std::ranges::any_of(committed, [&](const auto& c) { return c.first == envelope.id; });
    if (!replay) copy = state;
    // Clearing the check sends a repeat straight to execute_command, so `copy`, left default here,
    // is never looked at.
    if (replay) check = nullptr;
  }
  if (check) {
    if (auto ok = check(copy, envelope); !ok) return std::unexpected(std::move(ok.error()));
  }
  // The id is searched again under execute_command's own lock, so two calls with one id that both
  // passed the first search still commit once.
  return execute_command(principal, std::move(envelope));
}

std::expected<std::shared_ptr<const json::Array>, AppError> FakeHost::wait_operation_result(
    const Uuid&, std::chrono::nanoseconds) {
  std::lock_guard lock(mu_);
  // Nothing is waited for: a set result is copied out on each call and stays set, and an unset one
  // gives the timeout error at once.
  if (result) return std::make_shared<const json::Array>(*result);
  return std::unexpected(AppError::from_text("Timed out waiting for the operation result"));
}

std::expected<LiveEventTail, AppError> FakeHost::live_event_log(const Uuid& agent) {
  std::lock_guard lock(mu_);
  auto it = logs.find(agent);
  if (it == logs.end()) return std::unexpected(AppError::from_text("No live event history for this agent"));
  return it->second;
}

std::expected<bool, AppError> FakeHost::provider_terminal_owns(const Uuid& agent, bool) {
  std::lock_guard lock(mu_);
  return owned.contains(agent);
}

bool FakeHost::run_table_is_running(const Uuid& agent) {
  std::lock_guard lock(mu_);
  return running.contains(agent);
}

std::optional<std::string> FakeHost::account_login_generation(const Uuid& account) {
  std::lock_guard lock(mu_);
  auto it = generations.find(account);
  return it == generations.end() ? std::nullopt : std::optional(it->second);
}

std::expected<std::vector<AgentFolder>, AppError> FakeHost::agent_folders(const Uuid& agent) {
  std::lock_guard lock(mu_);
  if (state.agent(agent) == nullptr) return std::unexpected(AppError::from_text(std::string(domain::kAgentGone)));
  return folders;
}

std::expected<json::Value, AppError> FakeHost::intelligence_status(const Uuid& agent) {
  std::lock_guard lock(mu_);
  json::Object status;
  status.push_back("agent", agent.to_string());
  return json::Value(std::move(status));
}

std::expected<json::Value, AppError> FakeHost::computer_status(const Uuid& agent) {
  std::lock_guard lock(mu_);
  json::Object status;
  status.push_back("agent", agent.to_string());
  return json::Value(std::move(status));
}

std::expected<json::Value, AppError> FakeHost::computer(const domain::Principal&, std::string_view,
                                                        std::string_view tool, json::Object arguments) {
  json::Object call;
  call.push_back("tool", std::string(tool));
  call.push_back("arguments", std::move(arguments));
  return json::Value(std::move(call));
}

std::expected<json::Value, AppError> FakeHost::intelligence(const domain::Principal&, std::string_view,
                                                            const intelligence::IntelligenceRequest& request) {
  return json::to_value(request);
}

std::shared_ptr<const connectors::WrittenTools> FakeHost::connector_tools(const Uuid& connector) {
  std::lock_guard lock(mu_);
  auto it = tools.find(connector);
  if (it == tools.end() || it->second.empty()) return nullptr;
  // Written as the host writes a session's list when it starts, once for
  // each list the test sets.
  auto& [source, count, written] = written_[connector];
  // The entry is empty on a connector's first call, so `written` is null and the list gets
  // written. Later, going from 2 tools to 3 changes the count and forces a new write.
  if (written && source == it->second.data() && count == it->second.size()) return written;
  auto list = std::make_shared<connectors::WrittenTools>();
  for (const json::Value& tool : it->second) {
    const json::Value* name = json::member(tool, "name");
    // A tool whose name is absent or not a string is still listed, under an empty name.
    list->add({name != nullptr && name->is_string() ? name->as_string().str() : std::string(), json::to_text(tool),
               json::nesting_depth(tool)});
  }
  source = it->second.data();
  count = it->second.size();
  written = list;
  return written;
}

std::expected<json::Value, AppError> FakeHost::workflow(const domain::Principal&, bool, const WorkflowRequest&,
                                                        std::string_view) {
  return fail("Workflow tools are not served here");
}

std::vector<std::pair<Uuid, domain::Principal>> FakeHost::commits() {
  std::lock_guard lock(mu_);
  return committed;
}

void FakeEndpoint::SetUp() {
  host_ = std::make_shared<FakeHost>();
  auto server = start_control_server(host_, dir_.path());
  // A fatal failure here keeps googletest from running the test body, which would otherwise use an
  // empty `server_`.
  ASSERT_TRUE(server) << server.error().message();
  server_.emplace(std::move(*server));
}

Uuid id(std::uint8_t n) {
  Uuid u;
  u.bytes[15] = n;
  // These two bytes give the version 4 and variant bits of a standard UUID.
  u.bytes[6] = 0x40;
  u.bytes[8] = 0x80;
  return u;
}

}  // namespace zintu::control::testing
