#include "connectors/connectors.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <unordered_set>

#include <fmt/ranges.h>

#include "host/loop_wake.h"
#include "process/logging.h"
#include "zintu/json/codec.h"
#include "zintu/json/writer.h"
#include "zintu/os/private_file.h"
#include "zintu/os/worker_thread.h"
#include "zintu/os/utf8.h"

namespace zintu::connectors {
namespace {

using connection::ConnectorConnection;
using connection::ConnectorError;
using connection::ToolInfo;
using connection::ToolResult;

// A tool name holding U+FFFD: that is how half a character (a lone surrogate
// escape, what a JSON writer leaves of a name cut inside an emoji) reads, so
// that a call by the name read would not reach the server's tool, and two
// names differing only in their halves would read as one. A name that holds
// U+FFFD itself cannot be told from it; no server's tool should (tool names
// are letters, digits, `_`, `-` and `.`).
bool passable_tool_name(std::string_view name) { return name.find("\xEF\xBF\xBD") == std::string_view::npos; }

std::shared_ptr<spdlog::logger> connector_log() { return process::log_target("zintu_host::connectors"); }

std::unexpected<ConnectorCallError> denied(std::string_view message) {
  return std::unexpected(ConnectorCallError(ConnectorCallError::Denied{std::string(message)}));
}

std::string status_text(const ConnectionStatus& status) {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, ConnectionStatus::Stopped>) {
          return "stopped";
        } else if constexpr (std::is_same_v<S, ConnectionStatus::Connecting>) {
          return "connecting";
        } else if constexpr (std::is_same_v<S, ConnectionStatus::Connected>) {
          return "connected";
        } else {
          return "not connected: " + s.reason;
        }
      },
      status.v);
}

// A server program's last lines of standard error, which tell why its
// session ended or its start failed.
void log_server_errors(const Uuid& id, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) connector_log()->warn("Connector {} standard error: {}", id.to_string(), line);
}

// How long the shutdown waits for the sessions to close, all together.
constexpr std::chrono::seconds kClosingWait{6};

// Closes a session on a thread of `closing` and lets it go; the thread holds
// the last reference, so the session is dropped there too.
void close_on_thread(os::WorkerGroup& closing, std::shared_ptr<ConnectorConnection> connection) {
  if (!connection) return;
  auto started = closing.start("zintu-connclose", os::Overdue::Reap, [connection = std::move(connection)]() mutable {
    connection::close_connection(*connection);
    connection.reset();
  });
  // No thread: the last reference, gone with the body, stops the session
  // without waiting.
  if (!started) {
    connector_log()->warn("A connector session could not be closed on a thread of its own: {}",
                          started.error().message());
  }
}

}  // namespace

std::string_view decision_name(ConsentDecision decision) {
  switch (decision) {
    case ConsentDecision::AllowOnce:
      return "AllowOnce";
    case ConsentDecision::AllowSession:
      return "AllowSession";
    case ConsentDecision::Deny:
      break;
  }
  return "Deny";
}

const json::Enum& json_description(json::Tag<ConsentDecision>) {
  static constexpr json::Variant kNames[] = {{"AllowOnce"}, {"AllowSession"}, {"Deny"}};
  static constexpr json::Enum kEnum = json::unit_enum<ConsentDecision>("ConsentDecision", kNames);
  return kEnum;
}

std::string ConnectorCallError::text() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Unknown>) {
          return "unknown connector";
        } else if constexpr (std::is_same_v<E, NotConnected>) {
          if (e.reason) return "connector is not connected: " + *e.reason;
          if (e.connecting) return std::string("connector is not connected yet: it is connecting");
          return "connector is not connected";
        } else if constexpr (std::is_same_v<E, Denied>) {
          return e.message;
        } else if constexpr (std::is_same_v<E, ConsentRequired>) {
          return fmt::format("tool `{}` needs the user's approval in Settings > Connectors (request {})", e.tool,
                             e.consent);
        } else {
          return e.error.text();
        }
      },
      v_);
}

std::string argument_preview(const json::Value& arguments) {
  std::string text = json::to_text(arguments);
  if (text.size() <= kPreviewBytes) return text;
  text.resize(os::utf8_floor(text, kPreviewBytes));
  text += "\u2026";
  return text;
}

json::Value tool_info_value(const ToolInfo& tool) {
  // Every member is a plain text, boolean or JSON value: the writer cannot fail.
  auto value = json::to_value(tool);
  return value ? std::move(*value) : json::Value();
}

std::shared_ptr<const WrittenTools> write_tools(const std::vector<ToolInfo>& tools) {
  auto written = std::make_shared<WrittenTools>();
  written->tools.reserve(tools.size());
  for (const ToolInfo& tool : tools) {
    const json::Value value = tool_info_value(tool);
    written->add(WrittenTool{tool.name, json::to_text(value), json::nesting_depth(value)});
  }
  return written;
}

void WrittenTools::add(WrittenTool tool) {
  bytes += tool.text.size() + (tools.empty() ? 0 : 1);
  deepest = std::max(deepest, tool.depth);
  tools.push_back(std::move(tool));
}

[[nodiscard]] std::expected<json::Value, AppError> serialize_tool_result(ToolResult&& result) {
  json::Array content;
  for (connection::Content& item : result.content) {
    auto value = json::to_value(item);
    if (!value) return std::unexpected(std::move(value.error()));
    item = connection::Content{};
    content.push_back(std::move(*value));
  }
  result.content.clear();
  // The rest as the codec writes it, the items put in afterwards.
  auto value = json::to_value(result);
  if (!value) return value;
  *value->as_object().find("content") = json::Value(std::move(content));
  return value;
}

// ----- the manager's queue -----

// What the manager is asked to do, in order, and the outcomes of the
// attempts it started. Shared with the session-end callbacks and the attempt
// threads, which may outlive the component. Not a zintu/os message queue: a
// caller may wait, under the queue's own lock, until every job asked so far
// is done (wait_until_settled).
struct Connectors::Manager {
  struct Connect {
    domain::Connector record;
  };
  struct Disconnect {
    Uuid id;
    std::string reason;
  };
  struct Ended {
    Uuid id;
    std::uint64_t generation;
  };
  //! An attempt's outcome; `job` is the asked job it ends (0: none).
  struct Started {
    domain::Connector record;
    std::uint64_t generation = 0;
    std::uint64_t job = 0;
    std::expected<std::shared_ptr<ConnectorConnection>, ConnectorError> outcome;
  };
  using Job = std::variant<Connect, Disconnect, Ended, Started>;

  std::mutex mu;
  std::condition_variable wake;
  //! Each with the number of the asked job it is (0: an outcome).
  std::deque<std::pair<std::uint64_t, Job>> jobs;  // guarded by mu
  std::uint64_t asked = 0;                         // guarded by mu
  //! The asked jobs not carried out yet.
  std::set<std::uint64_t> open;  // guarded by mu
  bool stopping = false;         // guarded by mu

  void push(Job job) {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      const std::uint64_t number = ++asked;
      open.insert(number);
      jobs.emplace_back(number, std::move(job));
    }
    wake.notify_all();
  }
  //! An attempt's outcome; the job it ends stays open until it is handled.
  void push_outcome(Started started) {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      jobs.emplace_back(0, std::move(started));
    }
    wake.notify_all();
  }
  void done(std::uint64_t job) {
    if (job == 0) return;
    {
      std::lock_guard lock(mu);
      open.erase(job);
    }
    wake.notify_all();
  }
};

namespace {

[[nodiscard]] std::expected<std::shared_ptr<ConnectorConnection>, ConnectorError> connect_record(
    const std::shared_ptr<connection::ConnectorRuntime>& runtime, const domain::Connector& record,
    const connection::StdioOptions& options) {
  const auto* stdio = std::get_if<domain::ConnectorTransport::Stdio>(&record.transport.v);
  return stdio != nullptr ? connection::connect_stdio(runtime, *stdio, options)
                          : connection::connect_http(runtime, record.transport, record.oauth, options);
}

}  // namespace

Connectors::Connectors(std::shared_ptr<connection::ConnectorRuntime> runtime,
                       std::shared_ptr<connection::SecretStore> secrets, ConnectorsOptions options)
    : runtime_(std::move(runtime)),
      secrets_(std::move(secrets)),
      options_(std::move(options)),
      manager_(std::make_shared<Manager>()) {
  auto manager = os::WorkerThread::start("zintu-conn-mgr", os::Overdue::Wait, [this] { run_manager(); });
  // Refused by open_connectors with the thread's failure.
  if (!manager) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  manager_thread_ = std::move(*manager);
}

Connectors::~Connectors() {
  shutdown_.trigger();
  {
    std::lock_guard lock(manager_->mu);
    manager_->stopping = true;
  }
  manager_->wake.notify_all();
  (void)manager_thread_.join(kClosingWait, "managing connector sessions");
  (void)starting_.join(kClosingWait, "starting a connector session");
  (void)closing_.join(kClosingWait, "closing a connector session");
}

void Connectors::run_manager() {
  for (;;) {
    std::pair<std::uint64_t, Manager::Job> job;
    std::optional<domain::Connector> due;
    {
      std::unique_lock lock(manager_->mu);
      for (;;) {
        if (manager_->stopping) {
          manager_->open.clear();
          manager_->jobs.clear();
          manager_->wake.notify_all();
          return;
        }
        if (!manager_->jobs.empty()) break;
        // Asked jobs come first; then the earliest attempt that is due.
        auto next = retries_.end();
        for (auto it = retries_.begin(); it != retries_.end(); ++it) {
          if (it->second.due && (next == retries_.end() || *it->second.due < *next->second.due)) next = it;
        }
        if (next != retries_.end() && *next->second.due <= std::chrono::steady_clock::now()) {
          next->second.due.reset();
          due = next->second.record;
          break;
        }
        if (next == retries_.end()) {
          manager_->wake.wait(lock);
        } else {
          manager_->wake.wait_until(lock, *next->second.due);
        }
      }
      if (!due) {
        job = std::move(manager_->jobs.front());
        manager_->jobs.pop_front();
      }
    }
    if (due) {
      reconnect(*due, true, 0);
      continue;
    }
    const std::uint64_t number = job.first;
    std::visit(
        [this, number](auto& j) {
          using J = std::decay_t<decltype(j)>;
          if constexpr (std::is_same_v<J, Manager::Connect>) {
            // What the user asks is tried at once, with the waits afresh;
            // the job is done once the attempt's outcome is in.
            retries_.erase(j.record.id);
            reconnect(j.record, false, number);
          } else if constexpr (std::is_same_v<J, Manager::Disconnect>) {
            retries_.erase(j.id);
            cancel_attempt(j.id);
            take_out(j.id, std::move(j.reason), true);
            manager_->done(number);
          } else if constexpr (std::is_same_v<J, Manager::Ended>) {
            session_ended(j.id, j.generation);
            manager_->done(number);
          } else {
            attempt_ended(j.record, j.generation, std::move(j.outcome));
            manager_->done(j.job);
          }
        },
        job.second);
  }
}

void Connectors::connect_all(const std::vector<domain::Connector>& connectors) {
  for (const domain::Connector& c : connectors) {
    if (c.enabled) manager_->push(Manager::Connect{c});
  }
}

void Connectors::connector_changed(const Uuid& id, const std::optional<domain::Connector>& record) {
  if (!record) {
    manager_->push(Manager::Disconnect{id, "the connector was removed"});
  } else if (!record->enabled) {
    manager_->push(Manager::Disconnect{id, "the connector is disabled"});
  } else {
    manager_->push(Manager::Connect{*record});
  }
}

void Connectors::wait_until_settled() {
  std::unique_lock lock(manager_->mu);
  const std::uint64_t target = manager_->asked;
  manager_->wake.wait(lock, [&] {
    return manager_->stopping || manager_->open.empty() || *manager_->open.begin() > target;
  });
}

std::optional<ConnectionEntry> Connectors::entry(const Uuid& id) {
  auto guard = table_mu_.lock();
  if (!guard) return std::nullopt;
  auto it = table_.find(id);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

std::vector<ToolInfo> Connectors::tools_of(const Uuid& id) {
  auto guard = table_mu_.lock();
  if (!guard) return {};
  auto it = table_.find(id);
  // A session that has just ended is still in the table until the manager
  // takes it out.
  if (it == table_.end() || !it->second.connection || it->second.connection->peer().closed()) return {};
  return it->second.tools;
}

std::shared_ptr<const WrittenTools> Connectors::written_tools_of(const Uuid& id) {
  auto guard = table_mu_.lock();
  if (!guard) return nullptr;
  auto it = table_.find(id);
  if (it == table_.end() || !it->second.connection || it->second.connection->peer().closed()) return nullptr;
  return it->second.written;
}

void Connectors::set_status(const Uuid& id, ConnectionEntry& entry, ConnectionStatus status) {
  const bool same = status_text(entry.status) == status_text(status);
  entry.status = std::move(status);
  if (same) return;
  if (std::holds_alternative<ConnectionStatus::Unconnected>(entry.status.v)) {
    connector_log()->warn("Connector {} is {}", id.to_string(), status_text(entry.status));
  } else {
    connector_log()->info("Connector {} is {}", id.to_string(), status_text(entry.status));
  }
}

namespace {

// Failures that another attempt with the same record cannot mend: the record
// itself, or the server asking for a sign-in. They wait for an upsert.
bool may_pass(const ConnectorError& error) {
  return !error.is<ConnectorError::InvalidSpec>() && !error.is<ConnectorError::AuthorizationRequired>() &&
         !error.is<ConnectorError::Authorization>();
}

}  // namespace

std::chrono::milliseconds next_retry_wait(std::chrono::milliseconds previous, bool lasted,
                                          const ConnectorsOptions& options) {
  // A session that lasted starts the waits again; one that did not (a server
  // that fails soon after each start) goes on growing them.
  if (previous.count() == 0 || lasted) return options.retry_first;
  return std::min(previous * 2, options.retry_most);
}

void Connectors::plan_retry(const domain::Connector& record) {
  const auto now = std::chrono::steady_clock::now();
  Retry& retry = retries_[record.id];
  retry.record = record;
  const bool lasted = retry.connected_at && now - *retry.connected_at >= options_.retry_most;
  retry.wait = next_retry_wait(retry.wait, lasted, options_);
  retry.connected_at.reset();
  retry.due = now + retry.wait;
}

// On the manager's thread: the old session out, and a new one started on a
// thread of its own; its outcome comes back through the manager's queue.
void Connectors::reconnect(const domain::Connector& record, bool retry, std::uint64_t job) {
  std::shared_ptr<ConnectorConnection> old;
  std::uint64_t generation = 0;
  {
    auto guard = table_mu_.lock();
    if (!guard || closed_ || forgotten_.contains(record.id)) {
      retries_.erase(record.id);
      manager_->done(job);
      return;
    }
    ConnectionEntry& entry = table_[record.id];
    old = std::move(entry.connection);
    entry.connection.reset();
    entry.tools.clear();
    entry.written.reset();
    generation = ++entry.generation;
    // A new attempt keeps the last one's reason, which calls answer with.
    if (!retry) set_status(record.id, entry, ConnectionStatus{ConnectionStatus::Connecting{}});
  }
  close_on_thread(closing_, std::move(old));
  // An attempt still under way would only be let go when it ends.
  cancel_attempt(record.id);

  const connection::CancellationToken cancel;
  attempts_.insert_or_assign(record.id, Attempt{.generation = generation, .cancel = cancel});
  connection::StdioOptions options = options_.stdio;
  options.cancel = cancel;
  options.on_failed_start = [id = record.id](const std::vector<std::string>& lines) { log_server_errors(id, lines); };
  std::weak_ptr<Manager> manager = manager_;
  auto started = starting_.start(
      "zintu-connstart", os::Overdue::Reap,
      [runtime = runtime_, shutdown = shutdown_, cancel, options = std::move(options), record, generation, job,
       manager]() {
        // The shutdown ends it too.
        std::optional<connection::CancellationToken::Registration> ending(
            shutdown.on_trigger([cancel] { cancel.trigger(); }));
        auto outcome = connect_record(runtime, record, options);
        ending.reset();
        if (auto m = manager.lock()) {
          m->push_outcome(Manager::Started{
              .record = record, .generation = generation, .job = job, .outcome = std::move(outcome)});
        }
      });
  if (!started) {
    attempt_ended(record, generation,
                  std::unexpected(ConnectorError(ConnectorError::Launch{
                      fmt::format("the attempt could not start: {}", started.error().message())})));
    manager_->done(job);
  }
}

void Connectors::cancel_attempt(const Uuid& id) {
  const auto it = attempts_.find(id);
  if (it == attempts_.end()) return;
  it->second.cancel.trigger();
  attempts_.erase(it);
}

void Connectors::attempt_ended(const domain::Connector& record, const std::uint64_t generation,
                               std::expected<std::shared_ptr<ConnectorConnection>, ConnectorError> connected) {
  if (const auto it = attempts_.find(record.id); it != attempts_.end() && it->second.generation == generation) {
    attempts_.erase(it);
  }
  auto guard = table_mu_.lock();
  if (!guard) return;
  ConnectionEntry* entry = nullptr;
  if (auto it = table_.find(record.id); it != table_.end() && it->second.generation == generation && !closed_) {
    entry = &it->second;
  }
  if (!connected) {
    if (entry == nullptr) return;
    if (may_pass(connected.error())) {
      plan_retry(record);
    } else {
      retries_.erase(record.id);
    }
    std::string reason = connected.error().text();
    // What the server asks for, so that the owner can tell which sign-in it wants.
    if (const auto* required = connected.error().get_if<ConnectorError::AuthorizationRequired>();
        required != nullptr && required->challenge) {
      reason += " (" + *required->challenge + ")";
    }
    set_status(record.id, *entry, ConnectionStatus{ConnectionStatus::Unconnected{std::move(reason)}});
    return;
  }
  if (entry == nullptr) {
    guard.reset();
    close_on_thread(closing_, std::move(*connected));
    return;
  }
  entry->connection = *connected;
  std::vector<ToolInfo> tools = (*connected)->tools();
  std::vector<std::string> left_out;
  std::erase_if(tools, [&left_out](const ToolInfo& tool) {
    if (passable_tool_name(tool.name)) return false;
    left_out.push_back(tool.name);
    return true;
  });
  // Named once, not at every connection that lists them again.
  if (!left_out.empty() && left_out != entry->left_out) {
    std::vector<std::string> quoted;
    for (const std::string& name : left_out) quoted.push_back(json::to_text(json::Value(name)));
    connector_log()->warn("Connector {} leaves out tools whose names it cannot pass back to the server unchanged "
                          "(U+FFFD stands in them for half a character): {}",
                          record.id.to_string(), fmt::join(quoted, ", "));
  }
  entry->left_out = std::move(left_out);
  // A call finds a name's first tool; a later one of the same name could
  // never be reached by itself, so agents are not shown it.
  std::vector<std::string> repeated;
  {
    std::unordered_set<std::string> seen;
    std::vector<ToolInfo> once;
    once.reserve(tools.size());
    for (ToolInfo& tool : tools) {
      if (seen.insert(tool.name).second) {
        once.push_back(std::move(tool));
      } else if (std::ranges::find(repeated, tool.name) == repeated.end()) {
        repeated.push_back(tool.name);
      }
    }
    tools = std::move(once);
  }
  if (!repeated.empty() && repeated != entry->repeated) {
    std::vector<std::string> quoted;
    for (const std::string& name : repeated) quoted.push_back(json::to_text(json::Value(name)));
    connector_log()->warn("Connector {} lists tools under one name more than once; only the first of each is kept: {}",
                          record.id.to_string(), fmt::join(quoted, ", "));
  }
  entry->repeated = std::move(repeated);
  entry->written = tools.empty() ? nullptr : write_tools(tools);
  entry->tools = std::move(tools);
  set_status(record.id, *entry, ConnectionStatus{ConnectionStatus::Connected{}});
  Retry& kept = retries_[record.id];
  kept.record = record;
  kept.due.reset();
  kept.connected_at = std::chrono::steady_clock::now();
  std::weak_ptr<Manager> manager = manager_;
  const Uuid id = record.id;
  (*connected)->on_session_end([manager, id, generation] {
    if (auto m = manager.lock()) m->push(Manager::Ended{id, generation});
  });
}

void Connectors::take_out(const Uuid& id, std::string reason, bool on_thread) {
  std::shared_ptr<ConnectorConnection> taken;
  {
    auto guard = table_mu_.lock();
    if (!guard) return;
    auto it = table_.find(id);
    if (it == table_.end()) return;
    ConnectionEntry& entry = it->second;
    taken = std::move(entry.connection);
    entry.connection.reset();
    entry.tools.clear();
    entry.written.reset();
    ++entry.generation;
    if (!closed_) set_status(id, entry, ConnectionStatus{ConnectionStatus::Unconnected{std::move(reason)}});
  }
  if (on_thread) close_on_thread(closing_, std::move(taken));
}

void Connectors::session_ended(const Uuid& id, std::uint64_t generation) {
  std::shared_ptr<ConnectorConnection> ended;
  {
    auto guard = table_mu_.lock();
    if (!guard) return;
    auto it = table_.find(id);
    if (it == table_.end() || it->second.generation != generation || !it->second.connection) return;
    ended = std::move(it->second.connection);
    it->second.connection.reset();
    it->second.tools.clear();
    it->second.written.reset();
    ++it->second.generation;
    set_status(id, it->second, ConnectionStatus{ConnectionStatus::Unconnected{"the server's session ended"}});
  }
  // The session is over: closing it only collects what is left.
  connection::close_connection(*ended);
  log_server_errors(id, ended->last_errors());
  if (auto retry = retries_.find(id); retry != retries_.end()) plan_retry(retry->second.record);
}

void Connectors::forget_connector(const Uuid& id) {
  {
    // A start still queued for it must not bring it back.
    auto guard = table_mu_.lock();
    if (guard) forgotten_.insert(id);
  }
  take_out(id, "its desktop was deleted", true);
  auto guard = consent_mu_.lock();
  if (!guard) return;
  policies_.erase(id);
  std::erase_if(pending_, [&](const PendingConsent& p) { return p.connector == id; });
  const auto of_connector = [&](const ConsentKey& key) { return std::get<1>(key) == id; };
  std::erase_if(session_grants_, of_connector);
  std::erase_if(once_grants_, of_connector);
}

// ----- consent -----

void Connectors::set_policy(const Uuid& connector, ConsentPolicy policy) {
  auto guard = consent_mu_.lock();
  if (!guard) return;
  policies_[connector] = static_cast<std::uint8_t>(policy);
}

std::expected<std::vector<PendingConsent>, AppError> Connectors::pending_consents() {
  auto guard = consent_mu_.lock();
  if (!guard) return std::unexpected(AppError::from_text(std::string(kConsentUnavailable)));
  return std::vector<PendingConsent>(pending_.begin(), pending_.end());
}

std::expected<void, AppError> Connectors::decide_consent(std::string_view consent, ConsentDecision decision) {
  {
    auto guard = consent_mu_.lock();
    if (!guard) return std::unexpected(AppError::from_text(std::string(kConsentUnavailable)));
    auto it = std::ranges::find_if(pending_, [&](const PendingConsent& p) { return p.consent == consent; });
    if (it == pending_.end()) return std::unexpected(AppError::from_text(std::string(kUnknownConsent)));
    ConsentKey key{it->agent, it->connector, it->tool};
    if (decision == ConsentDecision::AllowOnce) once_grants_.insert(key);
    if (decision == ConsentDecision::AllowSession) session_grants_.insert(key);
    notices_.push_back(ConnectorNotice{it->consent, it->tool, it->agent, it->connector, decision});
    pending_.erase(it);
  }
  ++changes_;
  host::wake_host_loop();  // which hands the notice to the agent
  return {};
}

std::expected<void, ConnectorCallError> Connectors::check_consent(const CallerScope& scope, const Uuid& connector,
                                                                  const ToolInfo& tool, const json::Value& arguments) {
  std::string consent;
  {
    auto guard = consent_mu_.lock();
    if (!guard) return denied(kConsentUnavailable);
    const auto policy = policies_.find(connector);
    const std::uint8_t level = policy == policies_.end() ? 0 : policy->second;
    if (level >= static_cast<std::uint8_t>(ConsentPolicy::AllTools)) return {};
    if (level == static_cast<std::uint8_t>(ConsentPolicy::ReadOnlyTools) && tool.hints.read_only == true) return {};
    const ConsentKey key{scope.agent, connector, tool.name};
    if (session_grants_.contains(key)) return {};
    if (once_grants_.erase(key) > 0) return {};
    auto same = std::ranges::find_if(pending_, [&](const PendingConsent& p) {
      return p.agent == scope.agent && p.connector == connector && p.tool == tool.name;
    });
    if (same != pending_.end()) {
      consent = same->consent;
    } else {
      consent = new_id().to_string();
      if (pending_.size() >= kMostPendingConsents) pending_.pop_front();
      pending_.push_back(PendingConsent{consent, tool.name, argument_preview(arguments), scope.agent, connector});
    }
  }
  ++changes_;
  return std::unexpected(ConnectorCallError(ConnectorCallError::ConsentRequired{std::move(consent), tool.name}));
}

// ----- the host loop's queues -----

std::vector<ConnectorNotice> Connectors::take_notices() {
  auto guard = consent_mu_.lock();
  if (!guard) return {};
  return std::exchange(notices_, {});
}

std::vector<domain::Connector> Connectors::take_queued_upserts() {
  auto guard = upserts_mu_.lock();
  if (!guard) return {};
  return std::exchange(upserts_, {});
}

// ----- start, calls, shutdown -----

[[nodiscard]] std::expected<std::shared_ptr<Connectors>, AppError> open_connectors(const std::filesystem::path& data_dir,
                                                                     std::shared_ptr<connection::SecretStore> secrets,
                                                                     ConnectorsOptions options) {
  const std::filesystem::path dir = data_dir / "connectors";
  if (auto made = os::make_private_directory_at(AT_FDCWD, dir.c_str()); !made && made.error() != EEXIST) {
    return std::unexpected(sys_error("create directory", dir.native(), made.error()));
  }
  auto runtime = connection::start_connector_runtime(secrets);
  if (!runtime) return std::unexpected(AppError::from_text(runtime.error().text()));
  try {
    return std::make_shared<Connectors>(std::move(*runtime), std::move(secrets), std::move(options));
  } catch (const std::system_error& e) {
    return std::unexpected(AppError::from_text(fmt::format("connector manager failed: {}", e.code().message())));
  }
}

[[nodiscard]] std::expected<ToolResult, ConnectorCallError> call_connector(Connectors& connectors,
                                                             const std::optional<CallerScope>& scope,
                                                             const Uuid& connector, std::string_view tool,
                                                             json::Value arguments,
                                                             const std::vector<domain::Connector>& records,
                                                             const connection::CallOptions& options) {
  const auto record = std::ranges::find_if(records, [&](const domain::Connector& c) { return c.id == connector; });
  if (record == records.end()) return std::unexpected(ConnectorCallError(ConnectorCallError::Unknown{}));
  if (scope) {
    if (record->desktop != scope->desktop) return denied(kAnotherDesktop);
    if (!record->enabled) return denied(kDisabled);
  }

  std::shared_ptr<ConnectorConnection> connection;
  std::optional<ToolInfo> info;
  {
    auto guard = connectors.table_mu_.lock();
    if (!guard) return denied(kServiceUnavailable);
    auto it = connectors.table_.find(connector);
    // An enabled record not in the table yet has its first attempt queued.
    if (it == connectors.table_.end()) {
      return std::unexpected(ConnectorCallError(ConnectorCallError::NotConnected{std::nullopt, record->enabled}));
    }
    if (!it->second.connection) {
      std::optional<std::string> reason;
      if (const auto* down = std::get_if<ConnectionStatus::Unconnected>(&it->second.status.v)) reason = down->reason;
      const bool connecting = std::holds_alternative<ConnectionStatus::Connecting>(it->second.status.v);
      return std::unexpected(ConnectorCallError(ConnectorCallError::NotConnected{std::move(reason), connecting}));
    }
    connection = it->second.connection;
    const auto& tools = it->second.tools;
    auto found = std::ranges::find_if(tools, [&](const ToolInfo& t) { return t.name == tool; });
    if (found == tools.end()) return denied(fmt::format("Unknown tool `{}`", tool));
    info = *found;
  }

  if (scope) {
    if (auto allowed = connectors.check_consent(*scope, connector, *info, arguments); !allowed) {
      return std::unexpected(std::move(allowed.error()));
    }
  }

  {
    auto guard = connectors.flight_mu_.lock();
    if (!guard) return denied(kServiceUnavailable);
    std::uint64_t total = 0;
    for (const auto& [id, count] : connectors.in_flight_) total += count;
    std::uint64_t& mine = connectors.in_flight_[connector];
    if (total >= kMostCallsInFlight || mine >= kMostCallsPerConnector) return denied(kTooManyCalls);
    ++mine;
  }
  auto result = connection::call_tool(*connection, tool, std::move(arguments), options);
  {
    auto guard = connectors.flight_mu_.lock();
    if (guard) {
      std::uint64_t& mine = connectors.in_flight_[connector];
      if (mine > 0) --mine;
    }
  }
  if (!result) {
    // The session ended under the call, for the reason the calls after it
    // will answer with.
    if (result.error().is<ConnectorError::Connect>()) {
      return std::unexpected(ConnectorCallError(ConnectorCallError::NotConnected{result.error().text()}));
    }
    return std::unexpected(ConnectorCallError(ConnectorCallError::Failed{std::move(result.error())}));
  }
  return std::move(*result);
}

void close_connectors(Connectors& connectors) {
  connectors.shutdown_.trigger();
  {
    std::lock_guard lock(connectors.manager_->mu);
    connectors.manager_->stopping = true;
  }
  connectors.manager_->wake.notify_all();

  std::vector<std::shared_ptr<ConnectorConnection>> taken;
  {
    auto guard = connectors.table_mu_.lock();
    if (guard) {
      connectors.closed_ = true;
      for (auto& [id, entry] : connectors.table_) {
        ++entry.generation;
        entry.status = ConnectionStatus{ConnectionStatus::Stopped{}};
        if (entry.connection) taken.push_back(std::move(entry.connection));
        entry.connection.reset();
        entry.tools.clear();
        entry.written.reset();
      }
    }
  }

  // Each session closes on a thread of its own, all at once; the threads
  // (those of sessions taken out before included) are waited for together,
  // at most 6 seconds from now, and those still running then are left to
  // the process's keeper.
  const auto deadline = std::chrono::steady_clock::now() + kClosingWait;
  for (auto& connection : taken) close_on_thread(connectors.closing_, std::move(connection));
  const auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  // A session start under way ends once the shutdown token cancels it.
  (void)connectors.manager_thread_.join(left(), "managing connector sessions");
  (void)connectors.starting_.join(left(), "starting a connector session");
  if (const std::size_t late = connectors.closing_.join(left(), "closing a connector session"); late > 0) {
    connector_log()->warn("{} connector sessions did not close before shutdown", late);
  }
  ++connectors.changes_;
}

}  // namespace zintu::connectors
