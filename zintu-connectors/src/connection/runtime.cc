/*
 * Connects to connector servers, either a child program or an HTTP endpoint, and turns their tool
 * answers into bounded results. A runtime owns an io_context and two worker threads; connect_stdio
 * and connect_http build on it, start a session, run the same handshake and hand the session with
 * its tool list to a ConnectorConnection. A tool call goes through call_tool and
 * send_connector_request to the session's peer, and its answer through to_tool_result, which cuts
 * content to the payload limit. The stop signal and service task of a connection are each taken
 * once, under a lock, by whoever ends it.
 */
#include "zintu/connection/runtime.h"

#include "connection/http.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <system_error>
#include <thread>

#include "zintu/json/writer.h"
#include "zintu/json/written_size.h"
#include "zintu/os/utf8.h"

namespace zintu::connection {
namespace asio = boost::asio;

namespace {

// Set once by each worker thread before it runs the context, and null on other threads.
// on_worker_thread compares it with its own runtime, so a worker of another runtime counts as an
// outside thread.
thread_local const ConnectorRuntime* current_runtime = nullptr;

std::unexpected<ConnectorError> fail(ConnectorError::Variant v) { return std::unexpected(ConnectorError(std::move(v))); }

}  // namespace

// ----- the runtime -----

struct ConnectorRuntime::Workers {
  // The guard counts as outstanding work. Without it, run() would return at once on a context that
  // has nothing queued yet, and the workers would end before the first session.
  explicit Workers(asio::io_context& context) : guard(asio::make_work_guard(context)) {}
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  // Each runs the runtime's context: joined before the runtime goes.
  os::WorkerGroup threads;
};

// The 2 is the context's concurrency hint and matches the two workers that start_connector_runtime
// starts; change them together.
ConnectorRuntime::ConnectorRuntime(std::shared_ptr<SecretStore> secrets)
    : secrets_(std::move(secrets)), context_(std::make_unique<asio::io_context>(2)) {}

// How long the runtime's end waits for the HTTP sessions' threads, which end
// their sessions (a session's farewell request is bounded by 2 seconds).
constexpr std::chrono::seconds kSessionThreadsWait{5};

// The order matters: the HTTP session threads end first, while the context still runs, then the
// workers, and the child programs are reaped last, when the workers have been told to stop.
ConnectorRuntime::~ConnectorRuntime() {
  (void)session_threads_.stop(kSessionThreadsWait, "an HTTP connector session ending");
  // Null when the runtime goes before start_connector_runtime has given it workers.
  if (workers_) {
    workers_->guard.reset();
    // Dropping the guard alone would let run() return only once its pending work is done; stop()
    // makes it return without waiting for handlers still queued.
    context_->stop();
    (void)workers_->threads.join(os::kDropWait, "running connector sessions");
  }
  // Sessions whose programs were still running when the runtime went.
  children_.reap_all();
}

// Lets a blocking call find out that it would wait on a thread which has to deliver its answer.
bool ConnectorRuntime::on_worker_thread() const { return current_runtime == this; }

// A runtime is returned only with both workers running. The workers are made before the threads,
// so that the work guard is in place when run() is first called.
[[nodiscard]] std::expected<std::shared_ptr<ConnectorRuntime>, ConnectorError> start_connector_runtime(
    std::shared_ptr<SecretStore> secrets) {
  std::shared_ptr<ConnectorRuntime> runtime(new ConnectorRuntime(std::move(secrets)));
  runtime->workers_ = std::make_unique<ConnectorRuntime::Workers>(*runtime->context_);
  for (int i = 0; i < 2; ++i) {
    // The thread holds a plain pointer. A shared one would keep the runtime alive from its own
    // worker, and the destructor that stops the worker would not run.
    auto started = runtime->workers_->threads.start("zintu-connector", os::Overdue::Wait, [self = runtime.get()] {
      current_runtime = self;
      self->context().run();
    });
    // Returning drops the only owner, so the runtime's destructor stops and joins a first worker
    // if the second failed to start.
    if (!started) return fail(ConnectorError::Launch{"connector runtime failed: " + started.error().message()});
  }
  return runtime;
}

// ----- the connection -----

ConnectorConnection::ConnectorConnection(std::shared_ptr<ConnectorRuntime> runtime, Session session,
                                         Duration request_timeout, std::uint64_t payload_limit,
                                         std::vector<ToolInfo> tools)
    : runtime_(std::move(runtime)),
      peer_(std::move(session.peer)),
      request_timeout_(request_timeout),
      payload_limit_(payload_limit),
      tools_(std::move(tools)),
      errors_(std::move(session.errors)),
      stop_signal_(std::move(session.stop_signal)),
      service_task_(std::move(session.service_task)) {}

// Empty when the session keeps no error lines.
std::vector<std::string> ConnectorConnection::last_errors() const {
  return errors_ ? errors_->lines() : std::vector<std::string>{};
}

// Asks the session to stop but does not wait for it; close_connection is the way to wait. After
// close_connection the signal is already taken and nothing is triggered again.
ConnectorConnection::~ConnectorConnection() {
  if (auto stop = take_stop_signal()) stop->trigger();
}

// The exchange under the lock hands the signal to one caller; later callers get nothing, as does a
// caller whose lock could not be had.
std::optional<CancellationToken> ConnectorConnection::take_stop_signal() {
  auto lock = stop_mu_.lock();
  if (!lock) return std::nullopt;
  return std::exchange(stop_signal_, std::nullopt);
}

// Same hand-over as the stop signal, under its own mutex. Whoever takes the task is the one that
// may wait for the session's end.
std::optional<ServiceTask> ConnectorConnection::take_service_task() {
  auto lock = task_mu_.lock();
  if (!lock) return std::nullopt;
  return std::exchange(service_task_, std::nullopt);
}

// The callback is registered only while the connection still holds its task: once close_connection
// has taken it, the callback is dropped without being called here.
void ConnectorConnection::on_session_end(std::function<void()> callback) {
  auto lock = task_mu_.lock();
  if (!lock || !service_task_) return;
  service_task_->on_done(std::move(callback));
}

// The signal goes before the wait, since the task would otherwise have no reason to end. The wait
// is bounded at 5 seconds and its outcome ignored, so a return does not prove that the session has
// ended. A second call finds both taken and does nothing.
void close_connection(ConnectorConnection& connection) {
  if (auto stop = connection.take_stop_signal()) stop->trigger();
  if (auto task = connection.take_service_task()) static_cast<void>(task->wait_for(std::chrono::seconds(5)));
}

// ----- starting a server program -----

namespace {

// The variables a child inherits from this process, where they are set. Any other one must be
// named in the transport's env_refs.
constexpr const char* kBaseVariables[] = {"HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER"};
// Bounds the handshake against a server that hands out a next cursor with every page.
constexpr int kMostToolPages = 1000;

std::unexpected<ConnectorError> invalid(std::string message) { return fail(ConnectorError::InvalidSpec{std::move(message)}); }

// Why a reference has no value: where it was looked for.
std::string no_value(std::string_view what, const SecretRef& reference) {
  if (kind(reference) == SecretKind::Env) {
    // Cut at the first colon, as in resolve_reference, so the message names the very variable that
    // was looked up: `env:TOKEN` gives TOKEN.
    const std::string item = reference.text().substr(reference.text().find(':') + 1);
    return fmt::format("no value for {}: its reference {} names the host's environment variable {}, which is not set",
                       what, reference.text(), item);
  }
  return fmt::format("no value for {}: the secret store holds nothing under its reference {}", what, reference.text());
}

// What a reference names: an `env:` one this process's variable of its item,
// the others what the store holds. Nothing when there is no value.
[[nodiscard]] std::expected<std::optional<std::string>, ConnectorError> resolve_reference(const SecretRef& reference,
                                                                           SecretStore* store) {
  if (kind(reference) == SecretKind::Env) {
    const std::string item = reference.text().substr(reference.text().find(':') + 1);
    // A variable set to an empty text counts as a value; only an unset one gives nothing.
    if (const char* own = std::getenv(item.c_str())) return std::optional<std::string>(own);
    return std::optional<std::string>();
  }
  // No store is treated like a store without the entry: the caller reports a missing value. A
  // store that fails to answer is an error of its own, Secret.
  if (store == nullptr) return std::optional<std::string>();
  auto resolved = store->resolve(reference);
  if (!resolved) return fail(ConnectorError::Secret{resolved.error()});
  return std::move(*resolved);
}

// The child's environment. Texts name the variable and its reference, never
// the value.
[[nodiscard]] std::expected<std::map<std::string, std::string>, ConnectorError> child_environment(
    const domain::ConnectorTransport::Stdio& transport, SecretStore* store) {
  // The base variables go in first and the references after them, so a reference named PATH
  // replaces the inherited one, and find_program then searches the replaced one.
  std::map<std::string, std::string> env;
  for (const char* name : kBaseVariables) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  for (const auto& [name, reference_text] : transport.env_refs) {
    // An entry is later written as `name=value` in a NUL-ended string. A name with `=` would move
    // the border between name and value, and a NUL would cut the entry short.
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
      return invalid("environment variable name `" + name + "` is not valid");
    }
    // The parse's own message repeats the text, which may be a secret put
    // where its reference belongs.
    auto reference = parse_secret_ref(reference_text);
    if (!reference) return invalid("the secret reference of the environment variable " + name + " is not valid");
    auto value = resolve_reference(*reference, store);
    if (!value) return std::unexpected(value.error());
    if (!*value) return invalid(no_value("the environment variable " + name, *reference));
    // A NUL would silently shorten the value the child sees, so the start fails instead.
    if ((*value)->find('\0') != std::string::npos) {
      return invalid("the value of the environment variable " + name + " holds a NUL byte");
    }
    env[name] = std::move(**value);
  }
  return env;
}

// stat follows symbolic links, so a link to a program counts. The regular-file test is needed
// because directories commonly carry the execute bit too.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A name without "/" is looked up on the child's PATH (absolute entries only).
[[nodiscard]] std::expected<std::string, ConnectorError> find_program(const std::string& program,
                                                        const std::map<std::string, std::string>& env) {
  if (program.empty()) return invalid("the program is empty");
  // A path is handed on as it stands, with no test here that it exists or can be run.
  if (program.find('/') != std::string::npos) return program;
  const auto path = env.find("PATH");
  if (path != env.end()) {
    std::string_view dirs = path->second;
    while (!dirs.empty()) {
      const std::size_t colon = dirs.find(':');
      const std::string_view dir = dirs.substr(0, colon);
      // The last entry has no colon after it, and leaves the rest empty to end the loop.
      // `/usr/bin::bin:/opt` yields `/usr/bin`, an empty entry, `bin` and `/opt`; the middle two
      // are skipped, since they would depend on the working directory.
      dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
      if (dir.empty() || dir.front() != '/') continue;
      std::string candidate = std::string(dir) + "/" + program;
      if (is_executable_file(candidate)) return candidate;
    }
  }
  return fail(ConnectorError::Launch{"program " + program + " was not found on PATH"});
}

// A key that is absent and one that holds something other than a string read the same, so optional
// fields of the wrong type are ignored while required ones make their callers fail.
std::optional<std::string> optional_text(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// Takes a null object so that a tool without annotations needs no case of its own: its four hints
// all come out unset, which stays distinct from false.
std::optional<bool> optional_flag(const json::Object* o, std::string_view key) {
  if (o == nullptr) return std::nullopt;
  const json::Value* v = o->find(key);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->as_bool();
}

// Only a missing name refuses a tool. handshake then fails the whole connection, rather than
// leaving the tool out of the list.
std::optional<ToolInfo> tool_info(const json::Value& value) {
  const json::Object* tool = value.if_object();
  if (tool == nullptr) return std::nullopt;
  auto name = optional_text(*tool, "name");
  if (!name) return std::nullopt;
  ToolInfo info;
  info.name = std::move(*name);
  const json::Object* annotations = nullptr;
  if (const json::Value* a = tool->find("annotations")) annotations = a->if_object();
  info.title = optional_text(*tool, "title");
  // The tool's own title wins; the one in its annotations is used only when the first is absent or
  // not a string.
  if (!info.title && annotations != nullptr) info.title = optional_text(*annotations, "title");
  info.description = optional_text(*tool, "description");
  const json::Value* input = tool->find("inputSchema");
  // A tool that states no input schema gets an empty object, so input_schema is set in every
  // ToolInfo. A schema that is present is taken without a check of its type.
  info.input_schema = input != nullptr ? *input : json::Value(json::Object{});
  if (const json::Value* output = tool->find("outputSchema"); output != nullptr && !output->is_null()) {
    info.output_schema = *output;
  }
  info.hints = ToolHints{optional_flag(annotations, "readOnlyHint"), optional_flag(annotations, "destructiveHint"),
                         optional_flag(annotations, "idempotentHint"), optional_flag(annotations, "openWorldHint")};
  return info;
}

// One handshake step within what is left of the handshake's time.
[[nodiscard]] std::expected<json::Value, ConnectorError> handshake_request(const Peer& peer, ClientRequest request,
                                                             std::chrono::steady_clock::time_point deadline,
                                                             const std::optional<CancellationToken>& cancel) {
  // Copied now, because the request is moved away before the error texts below need its method.
  const std::string step = request.method;
  const auto left = deadline - std::chrono::steady_clock::now();
  // With no time left the request is not sent at all. A timeout or a cancellation also ends up as
  // a Connect error below, with the step's name in front, so callers tell them apart by text only.
  std::expected<json::Value, ConnectorError> answer =
      left <= Duration::zero()
          ? std::expected<json::Value, ConnectorError>(std::unexpect, ConnectorError::Timeout{})
          : request_with_cancel(std::move(request), std::chrono::duration_cast<Duration>(left), peer, cancel);
  if (!answer) return fail(ConnectorError::Connect{step + ": " + answer.error().text()});
  if (!answer->is_object()) return fail(ConnectorError::Connect{step + ": unexpected answer"});
  return answer;
}

// Follows the protocol's order: initialize, then the initialized notification, then the tool list.
// One deadline covers all of it: with 30 seconds allowed and 28 spent on initialize, every page of
// the list together has 2 seconds left.
[[nodiscard]] std::expected<std::vector<ToolInfo>, ConnectorError> handshake(const Peer& peer, const StdioOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.handshake_timeout;
  json::Object client;
  client.push_back("name", json::Value(options.client_name));
  client.push_back("version", json::Value(options.client_version));
  json::Object init;
  init.push_back("protocolVersion", json::Value("2025-06-18"));
  init.push_back("capabilities", json::Value(json::Object{}));
  init.push_back("clientInfo", json::Value(std::move(client)));
  auto initialized = handshake_request(peer, ClientRequest{"initialize", json::Value(std::move(init))}, deadline,
                                      options.cancel);
  if (!initialized) return std::unexpected(initialized.error());
  if (!peer.notify("notifications/initialized", std::nullopt)) {
    return fail(ConnectorError::Connect{"notifications/initialized: connection closed"});
  }
  std::vector<ToolInfo> tools;
  std::optional<std::string> cursor;
  for (int page = 0; page < kMostToolPages; ++page) {
    // The first page is asked for without params; each later one sends back the cursor of the page
    // before.
    std::optional<json::Value> params;
    if (cursor) {
      json::Object p;
      p.push_back("cursor", json::Value(*cursor));
      params = json::Value(std::move(p));
    }
    auto listed = handshake_request(peer, ClientRequest{"tools/list", std::move(params)}, deadline, options.cancel);
    if (!listed) return std::unexpected(listed.error());
    const json::Object& result = listed->as_object();
    const json::Value* list = result.find("tools");
    if (list == nullptr || !list->is_array()) return fail(ConnectorError::Connect{"tools/list: unexpected answer"});
    for (const json::Value& entry : list->as_array()) {
      auto info = tool_info(entry);
      if (!info) return fail(ConnectorError::Connect{"tools/list: unexpected answer"});
      tools.push_back(std::move(*info));
    }
    // A cursor that is absent, null or not a string ends the list. An empty string is still a
    // cursor and asks for another page.
    cursor = optional_text(result, "nextCursor");
    if (!cursor) return tools;
  }
  return fail(ConnectorError::Connect{"tools/list: the tool list did not end"});
}

// The session's bounds: its strings cut past the payload limit (past 64 KiB
// at least, so that a small limit for results leaves the tool list whole),
// a result's content items dropped past it.
SessionLimits session_limits(const StdioOptions& options) {
  // With a payload limit of 1000, strings are cut past 65536 bytes but content past 1000. The
  // weight and item bounds come from the same functions fit_content_budget uses, so the session
  // and the final cut work from the same numbers.
  SessionLimits limits = options.limits;
  limits.string_limit = static_cast<std::size_t>(std::max<std::uint64_t>(options.payload_limit, 65536));
  limits.content_limit = static_cast<std::size_t>(options.payload_limit);
  limits.weight_limit = content_weight_limit(options.payload_limit);
  limits.item_limit = static_cast<std::size_t>(content_item_limit(options.payload_limit));
  return limits;
}

}  // namespace

[[nodiscard]] std::expected<std::shared_ptr<ConnectorConnection>, ConnectorError> connect_stdio(
    const std::shared_ptr<ConnectorRuntime>& runtime, const domain::ConnectorTransport::Stdio& transport,
    const StdioOptions& options) {
  // The environment comes first because the program is looked up on the child's PATH, not on this
  // process's.
  auto env = child_environment(transport, runtime->secrets().get());
  if (!env) return std::unexpected(env.error());
  auto path = find_program(transport.program, *env);
  if (!path) return std::unexpected(path.error());
  SessionProgram program;
  program.program = std::move(*path);
  // argv[0] is the name as configured, while the program to run is the path found for it.
  program.argv.push_back(transport.program);
  program.argv.insert(program.argv.end(), transport.args.begin(), transport.args.end());
  for (const auto& [name, value] : *env) program.envp.push_back(name + "=" + value);

  auto session = start_session(runtime->context(), runtime->children(), program, session_limits(options));
  if (!session) return std::unexpected(session.error());
  auto tools = handshake(session->peer, options);
  if (!tools) {
    // The session is stopped and given up to 5 seconds to end before its error lines are read, so
    // that a failing program's last words can still arrive. The callback is left out when there
    // are none.
    session->stop_signal.trigger();
    static_cast<void>(session->service_task.wait_for(std::chrono::seconds(5)));
    if (options.on_failed_start && session->errors) {
      if (auto lines = session->errors->lines(); !lines.empty()) options.on_failed_start(lines);
    }
    return std::unexpected(tools.error());
  }
  return std::make_shared<ConnectorConnection>(runtime, std::move(*session), options.request_timeout,
                                               options.payload_limit, std::move(*tools));
}

// The same course as connect_stdio, with a bearer token in place of an environment. Everything
// about the transport and the token is checked before a session is started.
[[nodiscard]] std::expected<std::shared_ptr<ConnectorConnection>, ConnectorError> connect_http(
    const std::shared_ptr<ConnectorRuntime>& runtime, const domain::ConnectorTransport& transport,
    const std::optional<domain::OAuthMetadata>& oauth, const StdioOptions& options) {
  HttpSessionConfig config;
  if (const auto* http = std::get_if<domain::ConnectorTransport::Http>(&transport.v)) {
    config.kind = HttpSessionConfig::Kind::Http;
    config.url = http->url;
  } else if (const auto* sse = std::get_if<domain::ConnectorTransport::Sse>(&transport.v)) {
    config.kind = HttpSessionConfig::Kind::Sse;
    config.url = sse->url;
  } else {
    return invalid("the transport is not an HTTP one");
  }
  if (oauth && oauth->token_ref) {
    // The parse's own message repeats the text, which may be a token put
    // where its reference belongs.
    auto reference = parse_secret_ref(*oauth->token_ref);
    if (!reference) return invalid("the reference of the authorization token is not valid");
    auto token = resolve_reference(*reference, runtime->secrets().get());
    if (!token) return std::unexpected(token.error());
    // A token reference without a value fails the connection; it does not fall back to connecting
    // without authorization.
    if (!*token) return invalid(no_value("the authorization token", *reference));
    // The token becomes part of a header line. A line break in it would end that line and begin
    // another.
    if ((*token)->find_first_of("\r\n") != std::string::npos || (*token)->find('\0') != std::string::npos) {
      return invalid("the authorization token holds a line break or a NUL byte");
    }
    config.bearer = std::move(**token);
  }
  auto started = start_http_session(config, session_limits(options), runtime->session_threads());
  if (!started) return std::unexpected(started.error());
  auto tools = handshake(started->session.peer, options);
  if (!tools) {
    // The failure is asked for only after the stop and the wait, which gives the transport time to
    // record it. When it knows none, the handshake's own error is returned.
    started->session.stop_signal.trigger();
    static_cast<void>(started->session.service_task.wait_for(std::chrono::seconds(5)));
    // What the transport met (an authorization request, a redirect) says
    // more than the handshake step it broke.
    if (auto failure = started->failure()) return std::unexpected(std::move(*failure));
    return std::unexpected(tools.error());
  }
  return std::make_shared<ConnectorConnection>(runtime, std::move(started->session), options.request_timeout,
                                               options.payload_limit, std::move(*tools));
}

// ----- tool calls -----

[[nodiscard]] std::expected<json::Value, ConnectorError> send_connector_request(const ConnectorConnection& connection,
                                                                  ClientRequest request, const CallOptions& options) {
  // A session known to have ended is reported as Closed at once, instead of through a request that
  // can't be answered.
  if (connection.peer().closed()) return fail(ConnectorError::Closed{});
  // The caller waits for the answer, and the workers are what runs the context. With both of them
  // waiting here, none would be left to bring the answers in.
  if (connection.runtime()->on_worker_thread()) {
    return fail(ConnectorError::Protocol{"a connector call cannot wait on a connector runtime thread"});
  }
  // The call's own timeout replaces the connection's; it isn't capped by it.
  const Duration timeout = options.timeout.value_or(connection.request_timeout());
  const Peer peer = connection.peer();
  const std::optional<CancellationToken> cancel = options.cancel;
  return request_with_cancel(std::move(request), timeout, peer, cancel);
}

[[nodiscard]] std::expected<ToolResult, ConnectorError> call_tool(const ConnectorConnection& connection, std::string_view tool,
                                                    json::Value arguments, const CallOptions& options) {
  // Checked before anything is sent. Null means no arguments, and the key is then left out of the
  // params rather than sent as null.
  if (!arguments.is_null() && !arguments.is_object()) {
    return fail(ConnectorError::InvalidSpec{"tool arguments must be a JSON object or null"});
  }
  json::Object params;
  params.push_back("name", json::Value(tool));
  if (arguments.is_object()) params.push_back("arguments", std::move(arguments));
  auto answer = send_connector_request(connection, ClientRequest{"tools/call", json::Value(std::move(params))}, options);
  if (!answer) return std::unexpected(answer.error());
  // The connection's payload limit applies here, so an answer that arrived whole can still come
  // back truncated or as TooLarge.
  return to_tool_result(*answer, connection.payload_limit());
}

namespace {

std::unexpected<ConnectorError> unexpected_answer() {
  return fail(ConnectorError::Protocol{"unexpected response to tools/call"});
}

// Nothing means the item can't be represented: an unknown type or a required field that is missing
// or not a string. to_tool_result then refuses the whole answer, so a new content type must be
// added here before servers may send it.
std::optional<Content> convert_content(const json::Value& value) {
  const json::Object* item = value.if_object();
  if (item == nullptr) return std::nullopt;
  const auto type = optional_text(*item, "type");
  if (!type) return std::nullopt;
  if (*type == "text") {
    auto text = optional_text(*item, "text");
    if (!text) return std::nullopt;
    return Content{Content::Text{std::move(*text)}};
  }
  if (*type == "image" || *type == "audio") {
    auto data = optional_text(*item, "data");
    auto mime = optional_text(*item, "mimeType");
    if (!data || !mime) return std::nullopt;
    if (*type == "image") return Content{Content::Image{std::move(*data), std::move(*mime)}};
    return Content{Content::Audio{std::move(*data), std::move(*mime)}};
  }
  if (*type == "resource") {
    const json::Value* r = item->find("resource");
    if (r == nullptr || !r->is_object()) return std::nullopt;
    const json::Object& resource = r->as_object();
    auto uri = optional_text(resource, "uri");
    if (!uri) return std::nullopt;
    auto mime = optional_text(resource, "mimeType");
    // When a resource carries both a text and a blob, the text is taken and the blob ignored; with
    // neither, the item is refused.
    if (auto text = optional_text(resource, "text")) {
      return Content{Content::Resource{ResourceContent{ResourceContent::Text{*uri, mime, std::move(*text)}}}};
    }
    if (auto blob = optional_text(resource, "blob")) {
      return Content{Content::Resource{ResourceContent{ResourceContent::Blob{*uri, mime, std::move(*blob)}}}};
    }
    return std::nullopt;
  }
  if (*type == "resource_link") {
    ResourceInfo link;
    auto uri = optional_text(*item, "uri");
    auto name = optional_text(*item, "name");
    if (!uri || !name) return std::nullopt;
    link.uri = std::move(*uri);
    link.name = std::move(*name);
    link.title = optional_text(*item, "title");
    link.description = optional_text(*item, "description");
    link.mime_type = optional_text(*item, "mimeType");
    if (const json::Value* size = item->find("size")) {
      // A size that isn't an unsigned whole number is left out; unlike uri and name it doesn't
      // refuse the link.
      if (const auto* n = size->if_u64()) link.size = *n;
    }
    return Content{Content::ResourceLink{std::move(link)}};
  }
  return std::nullopt;
}

// The text an over-long item may be cut to: a Text's, or a text Resource's.
std::string* cuttable_text(Content& item) {
  if (auto* t = std::get_if<Content::Text>(&item.v)) return &t->text;
  if (auto* r = std::get_if<Content::Resource>(&item.v)) {
    if (auto* t = std::get_if<ResourceContent::Text>(&r->resource.v)) return &t->text;
  }
  // Image, audio and blob data are base64, and a cut piece would no longer stand for the whole, so
  // such an item is dropped instead.
  return nullptr;
}

}  // namespace

// Counts the main text or data in bytes. URIs, MIME types, names and descriptions are not counted.
std::uint64_t content_size(const Content& item) {
  if (const auto* t = std::get_if<Content::Text>(&item.v)) return t->text.size();
  if (const auto* i = std::get_if<Content::Image>(&item.v)) return i->data.size();
  if (const auto* a = std::get_if<Content::Audio>(&item.v)) return a->data.size();
  if (const auto* r = std::get_if<Content::Resource>(&item.v)) {
    if (const auto* t = std::get_if<ResourceContent::Text>(&r->resource.v)) return t->text.size();
    return std::get<ResourceContent::Blob>(r->resource.v).blob.size();
  }
  // A resource link has neither size nor weight here, so the byte budget never drops it by itself;
  // only the item count bounds links.
  return 0;
}

std::uint64_t content_weight(const Content& item) {
  if (const auto* t = std::get_if<Content::Text>(&item.v)) return json::written_size(t->text);
  if (const auto* i = std::get_if<Content::Image>(&item.v)) return json::written_size(i->data);
  if (const auto* a = std::get_if<Content::Audio>(&item.v)) return json::written_size(a->data);
  if (const auto* r = std::get_if<Content::Resource>(&item.v)) {
    if (const auto* t = std::get_if<ResourceContent::Text>(&r->resource.v)) return json::written_size(t->text);
    return json::written_size(std::get<ResourceContent::Blob>(r->resource.v).blob);
  }
  return 0;
}

// The count grows with the limit but doesn't fall below kFewestContentItems, even for a limit of
// 0. It bounds items that cost nothing in content_size, such as links and empty texts.
std::uint64_t content_item_limit(std::uint64_t limit) {
  return std::max(limit / kContentItemCost, kFewestContentItems);
}

std::uint64_t content_weight_limit(std::uint64_t limit) {
  // Divides first, so that the product can't wrap round to a small limit. With a factor of 2, a
  // limit of 2^63 would wrap to 0; here it gives UINT64_MAX.
  return limit > UINT64_MAX / kWrittenPerByte ? UINT64_MAX : limit * kWrittenPerByte;
}

namespace {

// The length of the longest start of `text` of at most `bytes` bytes that
// weighs at most `weight` written.
std::size_t weighed_prefix(std::string_view text, std::uint64_t bytes, std::uint64_t weight) {
  const std::size_t most = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, text.size()));
  // The usual case: the whole prefix fits and needs no walk through its bytes.
  if (json::written_size(text.substr(0, most)) <= weight) return most;
  std::uint64_t spent = 0;
  for (std::size_t i = 0; i < most; ++i) {
    spent += json::written_size(static_cast<unsigned char>(text[i]));
    // The byte that goes over is left out. With costs 1, 2, 1 and a weight of 2, the sum is 1 and
    // then 3 at index 1, so one byte is kept.
    if (spent > weight) return i;
  }
  return most;
}

}  // namespace

// Keeps the leading items that fit and returns whether anything was cut. Take a limit of 10 and
// plain texts of 6, 8 and 1 bytes, with count and weight not in the way: the first stays, the
// second is cut to 4, the third goes although it is short, and the answer is true.
bool fit_content_budget(std::vector<Content>& items, std::uint64_t limit) {
  const std::uint64_t weight_limit = content_weight_limit(limit);
  std::uint64_t total = 0;
  std::uint64_t weight = 0;
  // The items past the count go first: what is left is bounded as below.
  const bool counted_out = items.size() > content_item_limit(limit);
  if (counted_out) items.erase(items.begin() + static_cast<std::ptrdiff_t>(content_item_limit(limit)), items.end());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::uint64_t size = content_size(items[i]);
    // An item already too large by size isn't weighed, as the test below fails on its size anyway.
    // The subtractions can't wrap: total and weight grow only by what was shown to fit.
    const std::uint64_t written = size <= limit - total ? content_weight(items[i]) : 0;
    if (size <= limit - total && written <= weight_limit - weight) {
      total += size;
      weight += written;
      continue;
    }
    std::size_t keep = i;
    if (std::string* text = cuttable_text(items[i])) {
      // The prefix is counted in bytes and may end inside a multi-byte character, hence utf8_floor
      // before the resize. A text cut down to nothing still stays as an item.
      text->resize(os::utf8_floor(*text, weighed_prefix(*text, limit - total, weight_limit - weight)));
      keep = i + 1;
    }
    // Everything after the first item that doesn't fit is dropped, so the kept items are an
    // unbroken start of the list.
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(keep), items.end());
    return true;
  }
  // Reached when all remaining items fit; the result is still truncated if some were removed by
  // count.
  return counted_out;
}

[[nodiscard]] std::expected<ToolResult, ConnectorError> to_tool_result(const json::Value& answer, std::uint64_t limit) {
  const json::Object* result = answer.if_object();
  if (result == nullptr) return unexpected_answer();
  ToolResult out;
  if (const json::Value* structured = result->find("structuredContent"); structured != nullptr && !structured->is_null()) {
    // Structured content can't be cut and stay valid, so one whose JSON text is over the limit
    // fails the call with TooLarge. It is measured on its own and takes nothing from the content's
    // budget.
    if (json::to_text(*structured).size() > limit) return fail(ConnectorError::TooLarge{limit});
    out.structured = *structured;
  }
  // An answer without content is accepted and gives an empty list; content that is present must be
  // an array, and null is refused.
  if (const json::Value* content = result->find("content")) {
    if (!content->is_array()) return unexpected_answer();
    // Sized at once: a list of a thousand items grown by doubling would
    // hold both its old and new room while the message is still held too.
    out.content.reserve(content->as_array().size());
    for (const json::Value& item : content->as_array()) {
      auto converted = convert_content(item);
      if (!converted) return unexpected_answer();
      out.content.push_back(std::move(*converted));
    }
  }
  out.truncated = fit_content_budget(out.content, limit);
  if (const json::Value* flag = result->find("isError")) {
    // Absent and null both mean no error. The bool test in the next statement keeps as_bool from
    // being called on null.
    if (!flag->is_null() && !flag->is_bool()) return unexpected_answer();
    out.is_error = flag->is_bool() && flag->as_bool();
  }
  return out;
}

}  // namespace zintu::connection
