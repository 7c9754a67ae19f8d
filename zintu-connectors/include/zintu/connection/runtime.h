#pragma once
// The connector runtime and tool calls: one shared runtime whose two worker
// threads drive every session, a ConnectorConnection per connected server,
// call_tool for one `tools/call` from an ordinary thread, and close_connection.
//
// call_tool and close_connection block the calling thread, which must not be
// a worker thread of the runtime; anything else here may be used from any
// thread. The last reference to a runtime must not be dropped on one of its
// own worker threads.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zintu/connection/cancel.h"
#include "zintu/connection/error.h"
#include "zintu/connection/secret.h"
#include "zintu/connection/session.h"
#include "zintu/domain/connector.h"
#include "zintu/json/fwd.h"
#include "zintu/json/value.h"
#include "zintu/os/poison_mutex.h"
#include "zintu/os/worker_thread.h"

namespace zintu::connection {

//! The byte limit of a result unless the connection is given another.
inline constexpr std::uint64_t kDefaultPayloadLimit = 1048576;

class ConnectorRuntime {
 public:
  ~ConnectorRuntime();
  ConnectorRuntime(const ConnectorRuntime&) = delete;
  ConnectorRuntime& operator=(const ConnectorRuntime&) = delete;

  const std::shared_ptr<SecretStore>& secrets() const { return secrets_; }
  boost::asio::io_context& context() { return *context_; }
  ChildRegistry& children() { return children_; }
  //! Whether the calling thread is one of the runtime's workers.
  bool on_worker_thread() const;
  //! The threads of the HTTP sessions ("zintu-conn-http", one each): asked
  //! to stop, which ends their sessions, and joined when the runtime goes.
  os::WorkerGroup& session_threads() { return session_threads_; }

 private:
  friend std::expected<std::shared_ptr<ConnectorRuntime>, ConnectorError> start_connector_runtime(
      std::shared_ptr<SecretStore>);
  struct Workers;
  explicit ConnectorRuntime(std::shared_ptr<SecretStore> secrets);

  std::shared_ptr<SecretStore> secrets_;
  std::unique_ptr<boost::asio::io_context> context_;
  ChildRegistry children_;
  os::WorkerGroup session_threads_;
  std::unique_ptr<Workers> workers_;  // last: stopped before the rest goes
};

//! Builds the runtime with its 2 worker threads; `Launch` ("connector
//! runtime failed: ...") when a thread cannot be started.
[[nodiscard]] std::expected<std::shared_ptr<ConnectorRuntime>, ConnectorError> start_connector_runtime(
    std::shared_ptr<SecretStore> secrets);

struct ToolHints {
  std::optional<bool> read_only;
  std::optional<bool> destructive;
  std::optional<bool> idempotent;
  std::optional<bool> open_world;
  friend bool operator==(const ToolHints&, const ToolHints&) = default;
};

//! One tool of a server, as its tool list describes it.
struct ToolInfo {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  json::Value input_schema;
  std::optional<json::Value> output_schema;
  ToolHints hints;
};

//! A live session with one server. Shared: the host keeps one reference and
//! each call and closing thread another; the last one to go fires the stop
//! signal if still there, without waiting for the session.
class ConnectorConnection {
 public:
  ConnectorConnection(std::shared_ptr<ConnectorRuntime> runtime, Session session, Duration request_timeout,
                      std::uint64_t payload_limit, std::vector<ToolInfo> tools);
  ~ConnectorConnection();
  ConnectorConnection(const ConnectorConnection&) = delete;
  ConnectorConnection& operator=(const ConnectorConnection&) = delete;

  const Peer& peer() const { return peer_; }
  Duration request_timeout() const { return request_timeout_; }
  std::uint64_t payload_limit() const { return payload_limit_; }
  const std::shared_ptr<ConnectorRuntime>& runtime() const { return runtime_; }
  //! The server's tools, as listed when the session started.
  const std::vector<ToolInfo>& tools() const { return tools_; }

  //! Takes the stop signal out (at most once); none when taken or the lock failed.
  std::optional<CancellationToken> take_stop_signal();
  //! Takes the service task out (at most once); none when taken or the lock failed.
  std::optional<ServiceTask> take_service_task();
  //! Runs `callback` once the session has ended (ServiceTask::on_done);
  //! nothing when the task was already taken out.
  void on_session_end(std::function<void()> callback);
  //! The last lines its server program wrote to its standard error (none
  //! over HTTP).
  std::vector<std::string> last_errors() const;

 private:
  const std::shared_ptr<ConnectorRuntime> runtime_;
  const Peer peer_;
  const Duration request_timeout_;
  const std::uint64_t payload_limit_;
  const std::vector<ToolInfo> tools_;
  const std::shared_ptr<ErrorTail> errors_;
  os::PoisonMutex stop_mu_;
  std::optional<CancellationToken> stop_signal_;  // guarded by stop_mu_
  os::PoisonMutex task_mu_;
  std::optional<ServiceTask> service_task_;  // guarded by task_mu_
};

//! How a session is started and bounded (every transport; `limits` only
//! for a server program).
struct StdioOptions {
  //! Initialisation and the whole tool list together.
  Duration handshake_timeout = std::chrono::seconds(30);
  //! A call's time limit when its options carry none.
  Duration request_timeout = std::chrono::seconds(60);
  std::uint64_t payload_limit = kDefaultPayloadLimit;
  std::string client_name = "zintu";
  std::string client_version = "0.1.0";
  SessionLimits limits;
  //! Ends the handshake early (`Connect`) when triggered.
  std::optional<CancellationToken> cancel;
  //! Given the last lines a server program wrote to its standard error
  //! when its start failed after it ran (ErrorTail), if any.
  std::function<void(const std::vector<std::string>&)> on_failed_start;
};

//! Starts the server program of a `Stdio` transport and connects to it:
//! the program with its arguments (a name without "/" searched on the
//! child's PATH), an environment of HOME, LOGNAME, PATH, SHELL, TERM and USER
//! from this process plus one variable per `env_refs` entry (an `env:`
//! reference takes this process's variable the item names, the others what
//! the runtime's store resolves), then `initialize`, `notifications/initialized`
//! and every page of `tools/list`. `InvalidSpec` for a bad reference or one
//! without a value, `Secret` for a store failure, `Launch` for a program that
//! cannot start, `Connect` for a failed handshake. No text names a secret.
[[nodiscard]] std::expected<std::shared_ptr<ConnectorConnection>, ConnectorError> connect_stdio(
    const std::shared_ptr<ConnectorRuntime>& runtime, const domain::ConnectorTransport::Stdio& transport,
    const StdioOptions& options = {});

//! Connects to the server of an `Http` (streamable HTTP) or `Sse`
//! (server-sent events) transport at its URL, with the bearer token that
//! `oauth`'s `token_ref` names (resolved as `env_refs` are), then the same
//! handshake as connect_stdio. `AuthorizationRequired` (with the server's
//! challenge) for a 401, `Authorization` for a 403, `Connect` for a redirect
//! (never followed), an endpoint outside the stream's origin, or a failed
//! handshake; `InvalidSpec` for a token reference that is bad or has no value.
[[nodiscard]] std::expected<std::shared_ptr<ConnectorConnection>, ConnectorError> connect_http(
    const std::shared_ptr<ConnectorRuntime>& runtime, const domain::ConnectorTransport& transport,
    const std::optional<domain::OAuthMetadata>& oauth, const StdioOptions& options = {});

struct ResourceInfo {
  std::string uri;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> size;
  friend bool operator==(const ResourceInfo&, const ResourceInfo&) = default;
};

struct ResourceContent {
  struct Text {
    std::string uri;
    std::optional<std::string> mime_type;
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Blob {
    std::string uri;
    std::optional<std::string> mime_type;
    std::string blob;
    friend bool operator==(const Blob&, const Blob&) = default;
  };
  std::variant<Text, Blob> v;
  friend bool operator==(const ResourceContent&, const ResourceContent&) = default;
};

//! One item of a tool result.
struct Content {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Image {
    std::string data;  // base64, as the server sent it
    std::string mime_type;
    friend bool operator==(const Image&, const Image&) = default;
  };
  struct Audio {
    std::string data;
    std::string mime_type;
    friend bool operator==(const Audio&, const Audio&) = default;
  };
  struct Resource {
    ResourceContent resource;
    friend bool operator==(const Resource&, const Resource&) = default;
  };
  struct ResourceLink {
    ResourceInfo link;
    friend bool operator==(const ResourceLink&, const ResourceLink&) = default;
  };
  std::variant<Text, Image, Audio, Resource, ResourceLink> v;
  friend bool operator==(const Content&, const Content&) = default;
};

struct ToolResult {
  std::vector<Content> content;
  std::optional<json::Value> structured;
  bool is_error = false;
  bool truncated = false;
};

// The JSON forms handed to agents, only ever written: every key, an absent
// optional value as null, a content item as a one-key object named by its
// variant.
const json::Record& json_description(json::Tag<ToolHints>);
const json::Record& json_description(json::Tag<ToolInfo>);
const json::Record& json_description(json::Tag<ResourceInfo>);
const json::Record& json_description(json::Tag<ResourceContent::Text>);
const json::Record& json_description(json::Tag<ResourceContent::Blob>);
const json::Enum& json_description(json::Tag<ResourceContent>);
const json::Record& json_description(json::Tag<Content::Text>);
const json::Record& json_description(json::Tag<Content::Image>);
const json::Record& json_description(json::Tag<Content::Audio>);
const json::Enum& json_description(json::Tag<Content>);
const json::Record& json_description(json::Tag<ToolResult>);

struct CallOptions {
  std::optional<CancellationToken> cancel;
  std::optional<Duration> timeout;
};

//! One `tools/call`: `arguments` null sends none, an object is sent as the
//! arguments, anything else is `InvalidSpec` before anything is sent.
[[nodiscard]] std::expected<ToolResult, ConnectorError> call_tool(const ConnectorConnection& connection, std::string_view tool,
                                                    json::Value arguments, const CallOptions& options);

//! One request on the connection: `Closed` without sending once its session
//! has ended; the options' time limit, else the connection's.
[[nodiscard]] std::expected<json::Value, ConnectorError> send_connector_request(const ConnectorConnection& connection,
                                                                  ClientRequest request, const CallOptions& options);

//! Converts a `tools/call` result, bounded to `limit` bytes: `Protocol` for an
//! answer of another shape, `TooLarge` for structured content over the limit.
[[nodiscard]] std::expected<ToolResult, ConnectorError> to_tool_result(const json::Value& result, std::uint64_t limit);

//! The bytes of an item that the result bound counts: a text's text, an
//! image's or audio's data, an embedded resource's text or blob; nothing for
//! a resource link.
std::uint64_t content_size(const Content& item);

//! What those bytes take written as JSON (escapes counted: 6 bytes for a
//! control character).
std::uint64_t content_weight(const Content& item);

//! The weight the content of a result bounded to `limit` bytes may have:
//! kWrittenPerByte times the limit.
std::uint64_t content_weight_limit(std::uint64_t limit);

//! What one content item costs the result besides its bytes, whatever it
//! holds: a result keeps at most one item per this many bytes of its bound,
//! so that what it holds is bounded by its bytes whatever its shape.
inline constexpr std::uint64_t kContentItemCost = 64;
//! The fewest items a result may keep, however small its bound.
inline constexpr std::uint64_t kFewestContentItems = 16;

//! The most items the content of a result bounded to `limit` bytes keeps:
//! the limit over kContentItemCost, at least kFewestContentItems (16,384
//! for the default 1 MiB).
std::uint64_t content_item_limit(std::uint64_t limit);

//! Keeps the items that fit, in order, both the byte limit and the weight
//! limit that goes with it, cutting the first text that does not on a
//! character boundary, and at most content_item_limit items (those past it
//! dropped); whether anything was cut or dropped.
bool fit_content_budget(std::vector<Content>& items, std::uint64_t limit);

//! Stops the session and waits for it at most 5 seconds (then leaves it).
void close_connection(ConnectorConnection& connection);

}  // namespace zintu::connection
