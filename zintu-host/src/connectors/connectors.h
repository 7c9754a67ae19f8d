#pragma once
// The host's connector component: the live connections to outside MCP
// servers (one entry per connector, filled by the connection manager), the
// consent state of agents' tool calls, the calls in flight, and the two
// queues the host loop drains (the user's consent decisions as notices for
// agents, and connector records to commit again).
//
// One object per host, shared. The connection table, the consent state, the
// queued upserts and the in-flight counts each sit behind their own lock;
// none is held while another is taken, nor during a tool call or a session
// start. A lock left poisoned makes the operation that needs it fail with
// its message (or, for the host loop's queues, answer with nothing).
//
// The connection manager runs on a thread of its own: the start of every
// enabled connector at host start, a reconnection after every upsert of a
// record (changed or not), the end of a disabled or removed connector's
// session, and the removal of a session that ended on its own. Each attempt
// to connect runs on a "zintu-connstart" thread of its own, within its own
// handshake bound, so that a server that never answers delays no other
// connector; an attempt that a later upsert, a removal or the shutdown
// makes useless is cancelled, and its outcome is let go. A session
// that ended on its own, and a start that failed for a reason that may pass
// (not a bad record, not the server asking for a sign-in), is tried again
// after a wait that grows from retry_first to retry_most; a success that
// lasts resets it, an upsert tries again at once, a disabled or removed
// connector is never tried again. Sessions are closed on "zintu-connclose"
// threads the component holds and joins at shutdown. Every change of a
// status or of its reason is logged once.
//
// call_connector blocks its caller for the whole call and must not run on
// a worker of the connector runtime; everything else may run on any thread
// and blocks only briefly.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "host/reply_levels.h"
#include "zintu/connection/runtime.h"
#include "zintu/domain/connector.h"
#include "zintu/error/app_error.h"
#include "zintu/json/fwd.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"
#include "zintu/os/poison_mutex.h"
#include "zintu/os/worker_thread.h"

namespace zintu::connectors {

inline constexpr std::size_t kMostPendingConsents = 64;
inline constexpr std::uint64_t kMostCallsInFlight = 16;
inline constexpr std::uint64_t kMostCallsPerConnector = 4;
//! The longest argument preview of a consent request before its "…".
inline constexpr std::size_t kPreviewBytes = 240;

//! The deepest structured content a result may hold. Every reader of the
//! host's messages takes at most 127 levels, and the deepest message a
//! result goes out in (the tool bridge's answer to an agent: the message,
//! its result, its structured content holding the command's reply, that
//! reply's result list, the result) wraps it in five.
inline constexpr std::size_t kResultNestingLimit = host::kReplyValueLevels - 3;

inline constexpr std::string_view kAnotherDesktop = "This connector belongs to another desktop";
inline constexpr std::string_view kDisabled = "This connector is disabled";
inline constexpr std::string_view kServiceUnavailable = "Connector service is unavailable";
inline constexpr std::string_view kConsentUnavailable = "Consent state is unavailable";
inline constexpr std::string_view kTooManyCalls = "Too many tool calls are in progress; retry when one finishes";
inline constexpr std::string_view kUnknownConsent = "No connector consent request has this id";

enum class ConsentDecision : std::uint8_t { AllowOnce, AllowSession, Deny };
//! "AllowOnce", "AllowSession" or "Deny".
std::string_view decision_name(ConsentDecision decision);
const json::Enum& json_description(json::Tag<ConsentDecision>);

//! One byte per connector: 0 every agent call asks, 1 read-only tools do not,
//! 2 and above no call asks. A connector without one asks.
enum class ConsentPolicy : std::uint8_t { Ask = 0, ReadOnlyTools = 1, AllTools = 2 };

//! The calling agent and its desktop; the user and devices call without one.
struct CallerScope {
  Uuid agent;
  Uuid desktop;
};

//! A call held back until the user decides.
struct PendingConsent {
  //! A fresh version-4 UUID, hyphenated, lower case.
  std::string consent;
  std::string tool;
  //! The arguments as compact JSON, cut to kPreviewBytes plus "…".
  std::string arguments;
  Uuid agent;
  Uuid connector;
};

//! A decision of the user, waiting to be told to the agent.
struct ConnectorNotice {
  std::string consent;
  std::string tool;
  Uuid agent;
  Uuid connector;
  ConsentDecision decision = ConsentDecision::Deny;
};

//! Where an entry's connection stands; `Stopped`, set at shutdown, carries
//! nothing.
struct ConnectionStatus {
  struct Stopped {};
  struct Connecting {};
  struct Connected {};
  struct Unconnected {
    std::string reason;
  };
  std::variant<Stopped, Connecting, Connected, Unconnected> v;
};

//! One tool of a connector as agents read it: its name, its compact JSON
//! text, and how many arrays and objects nest at its deepest point (1 for a
//! tool whose members are all scalars).
struct WrittenTool {
  std::string name;
  std::string text;
  std::size_t depth = 0;
};

//! A connector's tools as agents read them, written once when its session
//! starts and shared, never copied, by every reply that lists them: a reply
//! weighs a list by `bytes` and `deepest` without writing it again.
struct WrittenTools {
  std::vector<WrittenTool> tools;
  //! The list as written, `[`, `]` and the commas included.
  std::size_t bytes = 2;
  //! The deepest tool's depth; 0 without tools.
  std::size_t deepest = 0;

  //! Puts `tool` at the end, counted in `bytes` and `deepest`.
  void add(WrittenTool tool);
};

//! The tools written for agents, in order.
std::shared_ptr<const WrittenTools> write_tools(const std::vector<connection::ToolInfo>& tools);

struct ConnectionEntry {
  ConnectionStatus status;
  std::vector<connection::ToolInfo> tools;
  //! `tools` written for agents; null whenever `tools` is empty.
  std::shared_ptr<const WrittenTools> written;
  //! The names of the server's tools left out of `tools` when it was last
  //! connected (names holding U+FFFD, which a call would not pass back
  //! unchanged), as the log named them.
  std::vector<std::string> left_out;
  //! The names the server listed more than once when it was last connected,
  //! each once, as the log named them; only the first tool of each is kept.
  std::vector<std::string> repeated;
  //! Present only while the session lives.
  std::shared_ptr<connection::ConnectorConnection> connection;
  //! Raised whenever the connection is taken away (or a new one is started).
  std::uint64_t generation = 0;
};

//! The failure of call_connector; text() is what the caller reads.
class ConnectorCallError {
 public:
  struct Unknown {};
  //! With the reason of the last failed attempt, when there was one, or
  //! while the first attempt is still running.
  struct NotConnected {
    std::optional<std::string> reason;
    bool connecting = false;
  };
  struct Denied {
    std::string message;
  };
  struct ConsentRequired {
    std::string consent;
    std::string tool;
  };
  struct Failed {
    connection::ConnectorError error;
  };
  using Variant = std::variant<Unknown, NotConnected, Denied, ConsentRequired, Failed>;

  template <class T>
    requires std::constructible_from<Variant, T&&>
  ConnectorCallError(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit by design
  const Variant& variant() const { return v_; }
  std::string text() const;

 private:
  Variant v_;
};

//! Settings of ours: how sessions are started and bounded.
struct ConnectorsOptions {
  connection::StdioOptions stdio;
  //! The wait before a connector is tried again, doubled after each attempt
  //! that fails, up to retry_most. It starts again from retry_first once a
  //! session has lasted retry_most.
  std::chrono::milliseconds retry_first{1000};
  std::chrono::milliseconds retry_most{60000};
};

//! The key of a grant: agent, connector, tool.
using ConsentKey = std::tuple<Uuid, Uuid, std::string>;

class Connectors {
 public:
  Connectors(std::shared_ptr<connection::ConnectorRuntime> runtime, std::shared_ptr<connection::SecretStore> secrets,
             ConnectorsOptions options);
  //! Stops the manager; sessions still held are stopped without waiting.
  ~Connectors();
  Connectors(const Connectors&) = delete;
  Connectors& operator=(const Connectors&) = delete;

  const std::shared_ptr<connection::ConnectorRuntime>& runtime() const { return runtime_; }
  const std::shared_ptr<connection::SecretStore>& secrets() const { return secrets_; }

  // ----- the connection manager -----

  //! At host start: connects every enabled connector of the state.
  void connect_all(const std::vector<domain::Connector>& connectors);
  //! After a committed UpsertConnector (the record) or RemoveConnector (none):
  //! an enabled record is connected afresh, anything else taken out.
  void connector_changed(const Uuid& id, const std::optional<domain::Connector>& record);
  //! Blocks until the manager has carried out everything asked of it so far
  //! (the attempts to connect included, each until its outcome is known).
  void wait_until_settled();
  //! The entry's status, tools and whether it is connected; none without an entry.
  std::optional<ConnectionEntry> entry(const Uuid& id);
  //! The tools of a connected connector whose session is live; empty otherwise.
  std::vector<connection::ToolInfo> tools_of(const Uuid& id);
  //! The same tools as agents read them, shared; null when there are none.
  std::shared_ptr<const WrittenTools> written_tools_of(const Uuid& id);

  // ----- consent -----

  //! Sets a connector's policy (no owner request does).
  void set_policy(const Uuid& connector, ConsentPolicy policy);
  //! The held-back calls, oldest first; "Consent state is unavailable".
  [[nodiscard]] std::expected<std::vector<PendingConsent>, AppError> pending_consents();
  //! Records the user's decision on a pending request: the grant (none for
  //! Deny), the request removed, its notice queued. kUnknownConsent for an id
  //! that names no pending request.
  [[nodiscard]] std::expected<void, AppError> decide_consent(std::string_view consent, ConsentDecision decision);
  //! Incremented whenever a consent request is raised or repeated, and at shutdown.
  std::uint64_t changes() const { return changes_.load(); }

  // ----- the host loop's queues -----

  //! The whole list of notices; empty when its lock is poisoned.
  std::vector<ConnectorNotice> take_notices();
  //! The whole list of queued upserts; empty when its lock is poisoned.
  std::vector<domain::Connector> take_queued_upserts();

  // ----- a deleted desktop -----

  //! Takes the connector's session out and closes it on a close thread, and
  //! forgets it in the consent state (policy, pending requests, grants).
  void forget_connector(const Uuid& id);

  friend std::expected<connection::ToolResult, ConnectorCallError> call_connector(
      Connectors& connectors, const std::optional<CallerScope>& scope, const Uuid& connector, std::string_view tool,
      json::Value arguments, const std::vector<domain::Connector>& records, const connection::CallOptions& options);
  friend void close_connectors(Connectors& connectors);

 private:
  struct Manager;
  [[nodiscard]] std::expected<void, ConnectorCallError> check_consent(const CallerScope& scope, const Uuid& connector,
                                                        const connection::ToolInfo& tool,
                                                        const json::Value& arguments);
  // The manager's jobs, on its thread.
  void run_manager();
  //! Starts one attempt; `retry` keeps the status (and its reason) until it
  //! ends. `job` is the asked job it carries out (0: a planned retry).
  void reconnect(const domain::Connector& record, bool retry, std::uint64_t job);
  //! An attempt's outcome, put in unless the entry moved on meanwhile.
  void attempt_ended(
      const domain::Connector& record, std::uint64_t generation,
      std::expected<std::shared_ptr<connection::ConnectorConnection>, connection::ConnectorError> outcome);
  //! Cancels the attempt under way for `id`, if any.
  void cancel_attempt(const Uuid& id);
  void take_out(const Uuid& id, std::string reason, bool on_thread);
  void session_ended(const Uuid& id, std::uint64_t generation);
  void set_status(const Uuid& id, ConnectionEntry& entry, ConnectionStatus status);
  //! Plans the next attempt for `record`, after the grown wait.
  void plan_retry(const domain::Connector& record);

  const std::shared_ptr<connection::ConnectorRuntime> runtime_;
  const std::shared_ptr<connection::SecretStore> secrets_;
  const ConnectorsOptions options_;
  // Triggered at shutdown: ends a session start under way.
  const connection::CancellationToken shutdown_;

  os::PoisonMutex table_mu_;
  std::map<Uuid, ConnectionEntry> table_;  // guarded by table_mu_
  bool closed_ = false;                    // guarded by table_mu_
  // Connectors of deleted desktops: never connected again.
  std::set<Uuid> forgotten_;  // guarded by table_mu_

  os::PoisonMutex consent_mu_;
  std::deque<PendingConsent> pending_;        // guarded by consent_mu_
  std::vector<ConnectorNotice> notices_;      // guarded by consent_mu_
  std::map<Uuid, std::uint8_t> policies_;     // guarded by consent_mu_
  std::set<ConsentKey> session_grants_;       // guarded by consent_mu_
  std::set<ConsentKey> once_grants_;          // guarded by consent_mu_

  os::PoisonMutex upserts_mu_;
  std::vector<domain::Connector> upserts_;  // guarded by upserts_mu_

  os::PoisonMutex flight_mu_;
  std::map<Uuid, std::uint64_t> in_flight_;  // guarded by flight_mu_

  std::atomic<std::uint64_t> changes_{0};

  // The manager's own: the connectors it will try again, with their waits.
  struct Retry {
    domain::Connector record;
    //! The next attempt, when one is planned.
    std::optional<std::chrono::steady_clock::time_point> due;
    //! The wait before the last attempt; zero after an upsert.
    std::chrono::milliseconds wait{0};
    //! When the current session started, while there is one.
    std::optional<std::chrono::steady_clock::time_point> connected_at;
  };
  std::map<Uuid, Retry> retries_;  // on the manager's thread only
  // The attempt under way for each connector: its generation and the token
  // that cancels it.
  struct Attempt {
    std::uint64_t generation = 0;
    connection::CancellationToken cancel;
  };
  std::map<Uuid, Attempt> attempts_;  // on the manager's thread only

  const std::shared_ptr<Manager> manager_;
  // The "zintu-connclose" threads, each closing one session taken out; they
  // hold their sessions, so that any of them may outlive the component.
  os::WorkerGroup closing_;
  // The "zintu-connstart" threads, each running one attempt; they hold what
  // they use and hand the outcome to the manager's queue.
  os::WorkerGroup starting_;
  os::WorkerThread manager_thread_;  // last: started once the rest is there
};

//! Creates `connectors` in the data directory and starts the runtime over
//! `secrets`; the directory's or the runtime's failure.
[[nodiscard]] std::expected<std::shared_ptr<Connectors>, AppError> open_connectors(const std::filesystem::path& data_dir,
                                                                     std::shared_ptr<connection::SecretStore> secrets,
                                                                     ConnectorsOptions options = {});

//! One tool call with the record, connection, tool, consent and in-flight
//! checks; blocks until it ends.
[[nodiscard]] std::expected<connection::ToolResult, ConnectorCallError> call_connector(
    Connectors& connectors, const std::optional<CallerScope>& scope, const Uuid& connector, std::string_view tool,
    json::Value arguments, const std::vector<domain::Connector>& records, const connection::CallOptions& options);

//! Shutdown: every connection taken out and closed on threads of its own,
//! waited for at most 6 seconds together; the manager stopped.
void close_connectors(Connectors& connectors);

//! The wait before the next attempt, after one of `previous` (zero: none
//! yet); `lasted` when the session that just ended had lasted retry_most.
std::chrono::milliseconds next_retry_wait(std::chrono::milliseconds previous, bool lasted,
                                          const ConnectorsOptions& options);

//! The argument preview of a consent request.
std::string argument_preview(const json::Value& arguments);

//! A tool's JSON form for agents.
json::Value tool_info_value(const connection::ToolInfo& tool);
//! A call's result as the command's operation result; the writer's failure.
//! Each content item is let go once written, so that the result is not held
//! twice over while it is turned into its value.
[[nodiscard]] std::expected<json::Value, AppError> serialize_tool_result(connection::ToolResult&& result);

}  // namespace zintu::connectors
