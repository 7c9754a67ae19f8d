/*
 * Serves the request streams of a session. serve_request_stream() builds a RequestContext, and
 * serve_one() takes a permit, reads and decodes one frame, checks that the device is still active
 * and dispatches to the handle() overload of the request's type. Simple requests run one host call
 * through call_and_answer(), which sends either the answer or the refusal. Uploads and long-lived
 * channels send a first response and then keep using the same stream. Counters on the session
 * limit the open channels, and permits limit concurrent requests and uploads.
 */
#include "zintu/session/request_server.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <atomic>
#include <optional>

#include "zintu/async/race.h"
#include "zintu/session/event_stream.h"
#include "zintu/session/host_calls.h"
#include "zintu/session/responses.h"
#include "zintu/session/surface_stream.h"
#include "zintu/session/terminal_watch.h"
#include "zintu/wire/message.h"

namespace zintu::remote {
// Named, not unnamed: coroutine frames holding types of an unnamed
// namespace draw a warning from g++ 12.
namespace request_server_internal {

namespace asio = boost::asio;
using wire::ErrorCode;
using wire::Request;
using wire::Response;

// What one request holds while it is served.
struct RequestContext {
  p2p::SendStream send;
  p2p::ReceiveStream receive;
  std::shared_ptr<RemoteHostState> state;
  std::shared_ptr<RemoteSession> session;
  // Empty until serve_one() copies it from the session, after the device check and before any
  // handle() runs.
  SessionCaller caller;
  // Taken first in serve_one(). Subscribe and OpenSurface give it back before their long loops;
  // otherwise serve_request_stream() drops it after the request.
  std::optional<async::Permit> permit;
};

using Reply = std::expected<Response, ErrorReply>;

// Copies the message, so the reply may outlive the text it was built from.
ErrorReply reply_of(ErrorCode code, std::string_view message) { return ErrorReply{code, std::string(message)}; }
// For code that builds a Reply but does not send it, such as the make callbacks; call_and_answer()
// sends the refusal.
[[nodiscard]] Reply refused(ErrorCode code, std::string_view message) { return std::unexpected(reply_of(code, message)); }

asio::awaitable<void> refuse(RequestContext& ctx, const ErrorReply& reply) {
  co_await write_error_response(ctx.send, ctx.state->limits, reply.code, reply.message);
}

// Only named texts or literals here: a temporary with a destructor beside a
// co_await may be destroyed twice by g++ 12.
asio::awaitable<void> refuse(RequestContext& ctx, ErrorCode code, std::string_view message) {
  co_await write_error_response(ctx.send, ctx.state->limits, code, message);
}

// Ends the send half with the response. Channels that go on writing use write_response() for their
// first message instead.
asio::awaitable<void> answer(RequestContext& ctx, const Response& response) {
  co_await respond_and_finish(ctx.send, ctx.state->limits, response);
}

// Asks the registry afresh on each call, so a revocation shows at the next check. A host without a
// registry has no active devices.
bool device_active(const RequestContext& ctx) {
  return ctx.state->registry && ctx.state->registry->find_active_device(ctx.session->caller.device_key).has_value();
}

// One raise of a session's channel counter, lowered when dropped.
class CountedChannel {
 public:
  //! The raise when the count before it was below `limit`; else nothing.
  static std::optional<CountedChannel> take(std::atomic<std::uint32_t>& counter, std::uint64_t limit) {
    // Raising first and testing the old value makes the claim one atomic step, so two streams
    // cannot both take the last slot. With a limit of 2, old values 0 and 1 succeed; an old value
    // of 2 is lowered again and refused.
    const std::uint32_t before = counter.fetch_add(1);
    if (before >= limit) {
      counter.fetch_sub(1);
      return std::nullopt;
    }
    return CountedChannel(counter);
  }
  // The source is left with a null counter, so one raise is lowered once however often the object
  // is moved, for example into the optional that take() returns.
  CountedChannel(CountedChannel&& other) noexcept : counter_(std::exchange(other.counter_, nullptr)) {}
  // An assignment would have to lower the raise already held; nothing here needs that.
  CountedChannel& operator=(CountedChannel&&) = delete;
  ~CountedChannel() {
    if (counter_) counter_->fetch_sub(1);
  }

 private:
  // Private because it does not raise the counter itself: only take() may pair an object with a
  // raise.
  explicit CountedChannel(std::atomic<std::uint32_t>& counter) : counter_(&counter) {}
  std::atomic<std::uint32_t>* counter_;
};

// Two native input streams and two terminal watches may be open at once.
constexpr std::uint64_t kNativeChannelsPerSession = 2;

// Calls the host and answers with what `make` builds of its value, or
// refuses with the call's failure or `make`'s.
template <class Op, class Make>
asio::awaitable<void> call_and_answer(RequestContext& ctx, Op op, Make make) {
  auto result = co_await run_handler_call(ctx.state, std::move(op));
  if (!result) {
    co_await refuse(ctx, result.error());
    co_return;
  }
  Reply reply;
  // A host call without a value has nothing to pass on, so its make takes no argument, as for
  // AttachHostFiles and NativeInput.
  if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
    reply = make();
  } else {
    reply = make(std::move(*result));
  }
  // The host call has already run here. A refusal from make replaces the answer but does not undo
  // what the host did.
  if (!reply) {
    co_await refuse(ctx, reply.error());
    co_return;
  }
  co_await answer(ctx, *reply);
}

// An answer check: the validator's verdict replaced by the fixed text.
template <class T>
[[nodiscard]] Reply checked(bool valid, std::string_view failure, T&& response) {
  if (!valid) return refused(ErrorCode::Failed, failure);
  return Response{std::forward<T>(response)};
}

// ----- simple requests -----

[[nodiscard]] Reply welcome(const RequestContext& ctx) {
  return Response{Response::Welcome{wire::kRemoteProtocol, ctx.state->host_name, ctx.caller.device, ctx.caller.session}};
}

asio::awaitable<void> handle(RequestContext& ctx, Request::Hello hello) {
  if (hello.protocol != wire::kRemoteProtocol) {
    // Kept in a local because refuse() takes a view, and the text must live until the awaited
    // write is done.
    const std::string message = fmt::format("host speaks protocol {}", wire::kRemoteProtocol);
    co_await refuse(ctx, ErrorCode::Unsupported, message);
    co_return;
  }
  // An identifier of exactly kMaxClientIdentifier bytes is still accepted.
  if (hello.client.size() > kMaxClientIdentifier) {
    co_await refuse(ctx, ErrorCode::InvalidRequest, "client identifier too long");
    co_return;
  }
  // Stored on the session, not in this request, because it shapes the Snapshot answers of later
  // streams.
  ctx.session->spaces = wire::client_supports_spaces(hello.client);
  // welcome() never refuses, so the reply is dereferenced without a check.
  const Reply reply = welcome(ctx);
  co_await answer(ctx, *reply);
}

Response pong() { return Response{Response::Pong{}}; }

asio::awaitable<void> handle(RequestContext& ctx, Request::Ping) {
  const Response reply = pong();
  co_await answer(ctx, reply);
}

asio::awaitable<void> handle(RequestContext& ctx, Request::Snapshot) {
  // Read before the host call, so a Hello on another stream cannot change the form of an answer
  // already under way.
  const bool spaces = ctx.session->spaces;
  auto op = [caller = ctx.caller](HostHandler& h) { return h.device_state_view(caller); };
  auto make = [spaces](wire::Snapshot snapshot) -> Reply {
    // A client that did not announce support for spaces gets the state without them.
    if (!spaces) snapshot.state = wire::strip_spaces_from_state(std::move(snapshot.state));
    return Response{Response::Snapshot{std::move(snapshot)}};
  };
  co_await call_and_answer(ctx, std::move(op), std::move(make));
}

asio::awaitable<void> handle(RequestContext& ctx, Request::Command command) {
  // The envelope is moved out when the call runs, so this op is good for a single run.
  auto op = [caller = ctx.caller, envelope = std::move(command.envelope)](HostHandler& h) mutable {
    return h.command(caller, std::move(envelope));
  };
  auto make = [](wire::CommandOutcome outcome) -> Reply {
    return Response{Response::Command{std::move(outcome)}};
  };
  co_await call_and_answer(ctx, std::move(op), std::move(make));
}

asio::awaitable<void> handle(RequestContext& ctx, Request::ListHostFiles list) {
  auto op = [caller = ctx.caller, request = std::move(list.request)](HostHandler& h) mutable {
    return h.list_host_files(caller, std::move(request));
  };
  auto make = [](wire::HostFileListing listing) -> Reply {
    return Response{Response::HostFiles{std::move(listing)}};
  };
  co_await call_and_answer(ctx, std::move(op), std::move(make));
}

asio::awaitable<void> handle(RequestContext& ctx, Request::AttachHostFiles attach) {
  // Comes from the same host-wide permits as serve_upload(), so attaching host files and uploading
  // compete with each other. It does not wait for a free permit, and it is held until the answer
  // has been sent.
  std::optional<async::Permit> upload = ctx.state->upload_permits.try_acquire();
  if (!upload) {
    co_await refuse(ctx, ErrorCode::Busy, "Another attachment upload is running");
    co_return;
  }
  auto op = [caller = ctx.caller, request = std::move(attach.request)](HostHandler& h) mutable {
    return h.attach_host_files(caller, std::move(request));
  };
  auto make = []() -> Reply { return Response{Response::AttachmentsAdded{}}; };
  co_await call_and_answer(ctx, std::move(op), std::move(make));
}

// Passed as a plain function to the host call by both NativeCapabilities and OpenNativeInput. An
// empty version means that the host does not offer the feature, which differs from a failed call.
HandlerResult<std::optional<std::uint32_t>> native_version(HostHandler& handler) { return handler.hosting_enabled(); }

asio::awaitable<void> handle(RequestContext& ctx, Request::NativeCapabilities) {
  auto make = [](std::optional<std::uint32_t> version) -> Reply {
    if (!version) return refused(ErrorCode::Unsupported, "not supported by this host");
    return Response{Response::NativeCapabilities{*version}};
  };
  co_await call_and_answer(ctx, &native_version, std::move(make));
}

asio::awaitable<void> handle(RequestContext& ctx, Request::AgentAccountOptions asked) {
  // Copied into both lambdas: op sends it to the host and make checks the host's options against
  // what was asked.
  const wire::AgentAccountRequest request = asked.request;
  auto op = [caller = ctx.caller, request](HostHandler& h) { return h.agent_account_options(caller, request); };
  auto make = [request](wire::AgentAccountOptions options) -> Reply {
    // The validator yields something only when it objects, hence the negation.
    const bool valid = !wire::validate_agent_account_options(options, request);
    return checked(valid, "Invalid account choices", Response::AgentAccountOptions{std::move(options)});
  };
  co_await call_and_answer(ctx, std::move(op), std::move(make));
}

asio::awaitable<void> handle(RequestContext& ctx, Request::ProviderAccounts asked) {
  // Checked before the host call, so the handler never sees an operation that this validator
  // refuses.
  if (auto refusal = wire::validate_provider_account_operation(asked.request)) {
    co_await refuse(ctx, ErrorCode::InvalidRequest, *refusal);
    co_return;
  }
  const wire::ProviderAccountRequest request = asked.request;
  auto op = [caller = ctx.caller, request](HostHandler& h) { return h.provider_accounts(caller, request); };
  auto make = [request](wire::ProviderAccountResponse result) -> Reply {
    const bool valid = !wire::validate_provider_account_response(result, request);
    return checked(valid, "Invalid provider account result", Response::ProviderAccounts{std::move(result)});
  };
  co_await call_and_answer(ctx, std::move(op), std::move(make));
}

asio::awaitable<void> handle(RequestContext& ctx, Request::LauncherOptions asked) {
  // Kept apart for the answer check, which needs only the desktop that was asked about.
  const Uuid desktop = asked.request.desktop;
  auto op = [caller = ctx.caller, request = asked.request](HostHandler& h) { return h.launcher_options(caller, request); };
  auto make = [desktop](wire::LauncherOptions options) -> Reply {
    const bool valid = !wire::validate_launcher_options(options, desktop);
    return checked(valid, "Invalid launcher choices", Response::LauncherOptions{std::move(options)});
  };
  co_await call_and_answer(ctx, std::move(op), std::move(make));
}

// Differs from LauncherOptions only in the host call, which also takes the space, and in the
// failure text. The answer has the same type, so the device cannot tell the two apart by it.
asio::awaitable<void> handle(RequestContext& ctx, Request::SpaceLauncherOptions asked) {
  const Uuid desktop = asked.request.desktop;
  auto op = [caller = ctx.caller, request = asked.request, space = asked.space](HostHandler& h) {
    return h.space_launcher_options(caller, request, space);
  };
  auto make = [desktop](wire::LauncherOptions options) -> Reply {
    const bool valid = !wire::validate_launcher_options(options, desktop);
    return checked(valid, "Invalid space launcher choices", Response::LauncherOptions{std::move(options)});
  };
  co_await call_and_answer(ctx, std::move(op), std::move(make));
}

asio::awaitable<void> handle(RequestContext& ctx, Request::DesktopLauncherOptions asked) {
  const Uuid desktop = asked.request.desktop;
  auto op = [caller = ctx.caller, request = asked.request](HostHandler& h) {
    return h.desktop_launcher_options(caller, request);
  };
  auto make = [desktop](wire::DesktopLauncherOptions options) -> Reply {
    const bool valid = !wire::validate_desktop_launcher_options(options, desktop);
    return checked(valid, "Invalid desktop launcher choices", Response::DesktopLauncherOptions{std::move(options)});
  };
  co_await call_and_answer(ctx, std::move(op), std::move(make));
}

// Adds the space to the host call of DesktopLauncherOptions and keeps its answer type and
// validator.
asio::awaitable<void> handle(RequestContext& ctx, Request::SpaceDesktopLauncherOptions asked) {
  const Uuid desktop = asked.request.desktop;
  auto op = [caller = ctx.caller, request = asked.request, space = asked.space](HostHandler& h) {
    return h.space_desktop_launcher_options(caller, request, space);
  };
  auto make = [desktop](wire::DesktopLauncherOptions options) -> Reply {
    const bool valid = !wire::validate_desktop_launcher_options(options, desktop);
    return checked(valid, "Invalid space desktop launcher choices",
                   Response::DesktopLauncherOptions{std::move(options)});
  };
  co_await call_and_answer(ctx, std::move(op), std::move(make));
}

asio::awaitable<void> handle(RequestContext& ctx, Request::CloudWorkspace asked) {
  const wire::CloudWorkspaceRequest request = asked.request;
  auto op = [caller = ctx.caller, request](HostHandler& h) { return h.cloud_workspace(caller, request); };
  auto make = [request](wire::CloudWorkspaceResponse result) -> Reply {
    // This validator returns true for a valid response, so unlike the others here its result is
    // not negated.
    const bool valid = wire::validate_cloud_workspace_response(result, request);
    return checked(valid, "Invalid cloud workspace response", Response::CloudWorkspace{std::move(result)});
  };
  co_await call_and_answer(ctx, std::move(op), std::move(make));
}

// ----- native desktop frames and input -----

asio::awaitable<void> native_desktop(RequestContext& ctx, wire::NativeDesktopRequest request, bool compact,
                                     bool compressed) {
  if (auto refusal = wire::validate_native_desktop_request(request)) {
    co_await refuse(ctx, ErrorCode::InvalidRequest, *refusal);
    co_return;
  }
  // Checking and encoding the frame happen inside the host call, in native_desktop_answer(),
  // rather than in make.
  auto op = [caller = ctx.caller, request = std::move(request), compact, compressed](HostHandler& h) {
    return native_desktop_answer(h, caller, request, compact, compressed);
  };
  // The host call already returns a finished Response, so it is passed through unchanged.
  auto make = [](Response response) -> Reply { return response; };
  co_await call_and_answer(ctx, std::move(op), std::move(make));
}

// The three frame requests share native_desktop() and differ in two flags, compact and compressed:
// neither is set here, the next overload sets compressed and the last one sets compact.
asio::awaitable<void> handle(RequestContext& ctx, Request::NativeDesktop asked) {
  co_await native_desktop(ctx, std::move(asked.request), false, false);
}
asio::awaitable<void> handle(RequestContext& ctx, Request::NativeDesktopCompressed asked) {
  co_await native_desktop(ctx, std::move(asked.request), false, true);
}
asio::awaitable<void> handle(RequestContext& ctx, Request::NativeDesktopCompact asked) {
  co_await native_desktop(ctx, std::move(asked.request), true, false);
}

asio::awaitable<void> handle(RequestContext& ctx, Request::NativeInput asked) {
  // The same validator guards the inputs of an open native input stream, so both ways into the
  // host accept the same inputs.
  if (auto refusal = wire::validate_native_pane_input(asked.request.input)) {
    co_await refuse(ctx, ErrorCode::InvalidRequest, *refusal);
    co_return;
  }
  auto op = [caller = ctx.caller, request = std::move(asked.request)](HostHandler& h) mutable {
    return h.native_input(caller, std::move(request));
  };
  auto make = []() -> Reply { return Response{Response::NativeInputAccepted{}}; };
  co_await call_and_answer(ctx, std::move(op), std::move(make));
}

// ----- long-lived channels -----

Response subscribed() { return Response{Response::Subscribed{}}; }
Response surface_opened(const OpenedSurface& opened) {
  return Response{Response::SurfaceOpened{opened.surface, opened.descriptor}};
}
Response native_input_ready() { return Response{Response::NativeInputReady{}}; }
Response terminal_watching() { return Response{Response::NativeTerminalWatching{}}; }

asio::awaitable<void> handle(RequestContext& ctx, Request::Subscribe) {
  // The slot lives in this coroutine's frame, so the count stays raised for as long as the
  // subscription is served and falls on every way out.
  auto slot = CountedChannel::take(ctx.session->subscriptions, ctx.state->limits.max_subscriptions_per_session);
  if (!slot) {
    co_await refuse(ctx, ErrorCode::Busy, "subscription limit reached");
    co_return;
  }
  const Response first = subscribed();
  // Sent before any event, so the device reads Subscribed first. If it cannot be written the
  // stream is of no more use, and no refusal is attempted.
  const bool written = co_await write_response(ctx.send, ctx.state->limits, first);
  if (!written) co_return;
  // An open subscription takes no request permit.
  ctx.permit.reset();
  co_await write_event_stream(ctx.receive, ctx.send, ctx.state, ctx.session);
}

asio::awaitable<void> handle(RequestContext& ctx, Request::OpenSurface asked) {
  if (auto refusal = wire::validate_surface_request(asked.request)) {
    co_await refuse(ctx, ErrorCode::InvalidRequest, *refusal);
    co_return;
  }
  // Claimed before the host call, so a request over the limit never makes the host open a surface.
  auto slot = CountedChannel::take(ctx.session->surfaces, ctx.state->limits.max_surfaces_per_session);
  if (!slot) {
    co_await refuse(ctx, ErrorCode::Busy, "surface limit reached");
    co_return;
  }
  auto op = [caller = ctx.caller, request = std::move(asked.request)](HostHandler& h) mutable {
    return h.open_surface(caller, std::move(request));
  };
  // From a successful result on, the surface belongs to this coroutine, which must reach
  // release_surface() below. A failed call has opened nothing that needs releasing.
  auto opened = co_await run_handler_call(ctx.state, std::move(op));
  if (!opened) {
    co_await refuse(ctx, opened.error());
    co_return;
  }
  const Response first = surface_opened(*opened);
  const bool written = co_await write_response(ctx.send, ctx.state->limits, first);
  if (written) {
    // An open surface takes no request permit.
    ctx.permit.reset();
    co_await serve_surface_frames(ctx.receive, ctx.send, opened->surface, opened->frames, ctx.state, ctx.session);
  } else if (opened->frames) {
    // The device never learned of the surface, so nobody will take its frames.
    opened->frames->close();
  }
  // Runs after serving and after a failed first response alike, so each opened surface gets one
  // release. The slot is lowered only afterwards, when the coroutine returns.
  co_await release_surface(ctx.caller, opened->surface, ctx.state);
}

asio::awaitable<void> handle(RequestContext& ctx, Request::OpenNativeInput) {
  auto slot = CountedChannel::take(ctx.session->native_inputs, kNativeChannelsPerSession);
  if (!slot) {
    co_await refuse(ctx, ErrorCode::Busy, "native input stream already open");
    co_return;
  }
  // Asked before NativeInputReady goes out, so that a device is not invited to send input to a
  // host that cannot take it.
  auto version = co_await run_handler_call(ctx.state, &native_version);
  if (!version) {
    co_await refuse(ctx, version.error());
    co_return;
  }
  // The outer result was the host call's failure; this inner one is a working host without the
  // feature.
  if (!*version) {
    co_await refuse(ctx, ErrorCode::Unsupported, "not supported by this host");
    co_return;
  }
  const Response first = native_input_ready();
  const bool written = co_await write_response(ctx.send, ctx.state->limits, first);
  if (!written) co_return;
  co_await serve_native_input(ctx.receive, ctx.send, ctx.state, ctx.session);
}

asio::awaitable<void> watch_terminal(RequestContext& ctx, wire::NativeTerminalRequest request, bool compact) {
  // Counts plain and compact watches together, since both requests come through here.
  auto slot = CountedChannel::take(ctx.session->terminal_watches, kNativeChannelsPerSession);
  if (!slot) {
    co_await refuse(ctx, ErrorCode::Busy, "terminal watch limit reached");
    co_return;
  }
  // The request is copied because serve_terminal_watch() needs it again below.
  auto op = [caller = ctx.caller, request](HostHandler& h) { return h.watch_native_terminal(caller, request); };
  auto watch = co_await run_handler_call(ctx.state, std::move(op));
  if (!watch) {
    co_await refuse(ctx, watch.error());
    co_return;
  }
  const Response first = terminal_watching();
  const bool written = co_await write_response(ctx.send, ctx.state->limits, first);
  if (!written) co_return;
  // The watch is moved into the serving loop, which runs until the channel ends; the slot is held
  // for all that time.
  co_await serve_terminal_watch(ctx.receive, ctx.send, ctx.state, ctx.session, std::move(*watch), request, compact);
}

asio::awaitable<void> handle(RequestContext& ctx, Request::WatchNativeTerminal asked) {
  co_await watch_terminal(ctx, asked.request, false);
}
asio::awaitable<void> handle(RequestContext& ctx, Request::WatchNativeTerminalCompact asked) {
  co_await watch_terminal(ctx, asked.request, true);
}

// ----- uploads -----

Response upload_ready() { return Response{Response::UploadReady{}}; }

using UploadRead = std::expected<std::optional<wire::WireFrame>, wire::FrameError>;

// Allows no JSON part and at most total bytes of payload. It sets no time limit of its own because
// receive_upload_bytes() races it against a timer. The stream handle is taken by value, since the
// read runs as a separate task.
asio::awaitable<UploadRead> read_upload_frame(p2p::ReceiveStream receive, std::uint64_t total) {
  co_return co_await wire::read_frame(receive, 0, total, std::nullopt);
}

// The upload frame's bytes, or the refusal: the frame must come within the
// fixed upload time on the state's clock.
asio::awaitable<std::expected<wire::Payload, ErrorReply>> receive_upload_bytes(RequestContext& ctx,
                                                                             std::uint64_t total) {
  auto executor = co_await asio::this_coro::executor;
  auto reading = start_task(executor, read_upload_frame(ctx.receive, total));
  auto read = reading.value();
  auto deadline = async::sleep_for(*ctx.state->timers, std::chrono::duration_cast<async::Clock::duration>(kUploadFrameTime));
  auto event = co_await async::race(async::RaceOrder::Fixed, std::move(read), std::move(deadline));
  // One text covers a timeout, a failed or oversized read and a stream that ended without a frame;
  // the device is not told which it was.
  const ErrorReply interrupted = reply_of(ErrorCode::InvalidRequest, "Attachment upload interrupted or too large");
  if (event.index() == 1) {
    // The deadline won, so the read task is still waiting on the stream and has to be woken.
    ctx.receive.cancel();
    co_return std::unexpected(interrupted);
  }
  std::optional<UploadRead> got = std::move(std::get<0>(event));
  // The order matters: each test makes the next dereference valid, from a result being there, to
  // the read having succeeded, to a frame having arrived.
  if (!got || !got->has_value() || !got->value()) co_return std::unexpected(interrupted);
  co_return std::move(got->value()->payload);
}

template <class Asked, class Begin, class Deliver>
asio::awaitable<void> serve_upload(RequestContext& ctx, std::expected<std::uint64_t, std::string> total,
                                   const std::vector<wire::UploadFileInfo>& files, Begin begin, Deliver deliver) {
  // The caller has already validated the request. Its verdict arrives here as the expected byte
  // total or the text of the refusal.
  if (!total) {
    co_await refuse(ctx, ErrorCode::InvalidRequest, total.error());
    co_return;
  }
  // Held from before the first host call until deliver has answered, so the bytes of an upload are
  // only received under a permit.
  std::optional<async::Permit> upload = ctx.state->upload_permits.try_acquire();
  if (!upload) {
    co_await refuse(ctx, ErrorCode::Busy, "Another attachment upload is running");
    co_return;
  }
  // Lets the host refuse before the device sends its data. Only success or failure counts; a value
  // is not used.
  auto begun = co_await run_handler_call(ctx.state, std::move(begin));
  if (!begun) {
    co_await refuse(ctx, begun.error());
    co_return;
  }
  // Tells the device that it may send the payload frame. No bytes are read before this is written.
  const Response ready = upload_ready();
  const bool written = co_await write_response(ctx.send, ctx.state->limits, ready);
  if (!written) co_return;
  auto bytes = co_await receive_upload_bytes(ctx, *total);
  if (!bytes) {
    co_await refuse(ctx, bytes.error());
    co_return;
  }
  // Divides the single payload among the announced files. The list must come from the same request
  // as the total that limited the read.
  auto pieces = wire::collect_upload_files(files, std::move(*bytes));
  if (!pieces) {
    co_await refuse(ctx, ErrorCode::InvalidRequest, pieces.error());
    co_return;
  }
  // serve_one() checked this before the upload began, but receiving can take long enough for the
  // device to be revoked meanwhile. Nothing is delivered then.
  if (!device_active(ctx)) {
    co_await refuse(ctx, ErrorCode::Revoked, "device is revoked");
    co_return;
  }
  // deliver sends the final answer itself, success or refusal.
  co_await deliver(ctx, std::move(*pieces));
}

// Tags that only tell the two instantiations of serve_upload() apart; their values are never used.
struct PlainUpload {};
struct NativeUpload {};

asio::awaitable<void> handle(RequestContext& ctx, Request::UploadAttachments asked) {
  auto total = wire::validate_upload_attachments(asked.request);
  const wire::UploadRequest request = asked.request;
  auto begin = [caller = ctx.caller, request](HostHandler& h) { return h.begin_upload(caller, request); };
  // A coroutine lambda reads its captures from the closure, which must therefore outlive the run.
  // serve_upload() keeps it as a parameter in its own frame until the co_await on it is done.
  auto deliver = [request](RequestContext& c, std::vector<wire::UploadPiece> pieces) -> asio::awaitable<void> {
    // The pieces are moved to the host rather than copied, so this call can run only once.
    auto op = [caller = c.caller, request, pieces = std::move(pieces)](HostHandler& h) mutable {
      return h.receive_upload(caller, request, std::move(pieces));
    };
    auto make = []() -> Reply { return Response{Response::AttachmentsAdded{}}; };
    co_await call_and_answer(c, std::move(op), std::move(make));
  };
  co_await serve_upload<PlainUpload>(ctx, std::move(total), request.files, std::move(begin), std::move(deliver));
}

asio::awaitable<void> handle(RequestContext& ctx, Request::NativeUploadAttachments asked) {
  auto total = wire::validate_native_upload_attachments(asked.request);
  const wire::NativeUploadRequest request = asked.request;
  // The first host call asks for the target of the attachments, so a request without a usable one
  // can fail before the upload.
  auto begin = [caller = ctx.caller, request](HostHandler& h) { return h.native_attachment_target(caller, request); };
  auto deliver = [request](RequestContext& c, std::vector<wire::UploadPiece> pieces) -> asio::awaitable<void> {
    auto op = [caller = c.caller, request, pieces = std::move(pieces)](HostHandler& h) mutable {
      return h.deliver_attachments(caller, request, std::move(pieces));
    };
    auto make = [](std::string references) -> Reply {
      // Checked after delivery: a text of exactly kMaxAttachmentReferences bytes passes, and a
      // longer one is refused although the host already has the files.
      if (references.size() > kMaxAttachmentReferences) {
        return refused(ErrorCode::TooLarge, "Attachment references exceed limits");
      }
      return Response{Response::NativeAttachmentsAdded{std::move(references)}};
    };
    co_await call_and_answer(c, std::move(op), std::move(make));
  };
  co_await serve_upload<NativeUpload>(ctx, std::move(total), request.files, std::move(begin), std::move(deliver));
}

// ----- one request stream -----

using RequestRead = std::expected<std::optional<wire::WireFrame>, wire::FrameError>;

asio::awaitable<void> serve_one(RequestContext& ctx) {
  const HostLimits& limits = ctx.state->limits;
  // Taken before reading, so streams that are slow to send their request count against the limit
  // too. A stream over the limit is refused without its request being read.
  ctx.permit = ctx.session->request_permits.try_acquire();
  if (!ctx.permit) {
    co_await refuse(ctx, ErrorCode::Busy, "too many concurrent requests");
    co_return;
  }
  // A request is JSON only: the payload limit is 0, and the whole frame must arrive within
  // request_timeout.
  RequestRead read = co_await wire::read_frame(ctx.receive, limits.max_request_bytes, 0, limits.request_timeout);
  if (!read) {
    const wire::FrameError& error = read.error();
    if (error.kind == wire::FrameError::Kind::Oversized) {
      const std::string message = fmt::format("request exceeds {} bytes", error.limit);
      co_await refuse(ctx, ErrorCode::TooLarge, message);
    } else if (error.kind == wire::FrameError::Kind::TimedOut) {
      co_await refuse(ctx, ErrorCode::Timeout, "request not received in time");
    } else {
      const std::string text = error.text();
      log_host(spdlog::level::debug, "request stream failed", {"error", text});
      // Nothing is sent, but the device reads the end of the stream now
      // rather than waiting out its own time bound for an answer.
      static_cast<void>(ctx.send.finish());
    }
    co_return;
  }
  // The stream ended properly but carried no frame, which is different from a failed read.
  if (!*read) {
    co_await refuse(ctx, ErrorCode::InvalidRequest, "empty request");
    co_return;
  }
  auto request = wire::decode_message<Request>((*read)->json);
  if (!request) {
    const std::string message = request.error().text();
    co_await refuse(ctx, ErrorCode::InvalidRequest, message);
    co_return;
  }
  // Checked after the read, since the device may have been revoked while its request was awaited.
  // The registry is asked because the session's caller alone does not show a revocation.
  if (!device_active(ctx)) {
    co_await refuse(ctx, ErrorCode::Revoked, "device is revoked");
    co_return;
  }
  ctx.caller = ctx.session->caller;
  // The type of the variant selects the handle() overload, so a new request type does not compile
  // until it has one. handle() takes the request by value, which moves it into the handler's own
  // frame.
  asio::awaitable<void> work = std::visit([&ctx](auto& variant) { return handle(ctx, std::move(variant)); }, request->v);
  co_await std::move(work);
}

// ----- native input -----

using InputRead = std::expected<std::optional<wire::WireFrame>, wire::FrameError>;

// Sets no time limit, because a viewer may go long without any input. The wait ends through
// unless_ended() when the host shuts down or the session is revoked.
asio::awaitable<InputRead> read_input_frame(p2p::ReceiveStream receive, std::uint64_t max_json) {
  co_return co_await wire::read_frame(receive, max_json, 0, std::nullopt);
}

// Takes everything by value because it is started as a task of its own and must not depend on the
// loop's locals.
asio::awaitable<std::expected<void, ErrorReply>> apply_input(std::shared_ptr<RemoteHostState> state,
                                                             SessionCaller caller, wire::NativeInputRequest request) {
  auto op = [caller = std::move(caller), request = std::move(request)](HostHandler& h) mutable {
    return h.native_input(caller, std::move(request));
  };
  co_return co_await run_handler_call(std::move(state), std::move(op));
}

Response input_accepted() { return Response{Response::NativeInputAccepted{}}; }

asio::awaitable<bool> confirm_input(p2p::SendStream send, std::shared_ptr<RemoteHostState> state) {
  const Response accepted = input_accepted();
  co_return co_await write_response(send, state->limits, accepted);
}

// Waits for `work` unless a signal comes first (shutdown, then the
// session's): nothing then.
template <class T>
asio::awaitable<std::optional<T>> unless_ended(RemoteHostState& state, RemoteSession& session,
                                               async::ReplyReceiver<T>& work) {
  // The result index follows the argument order: 0 shutdown, 1 session signal, 2 the work. A
  // signal ends only the waiting; this function does not cancel the work, so a caller that needs
  // it stopped does that itself.
  auto shutdown = state.shutdown.on_raise();
  auto revoked = session.signal.on_raise();
  auto done = work.value();
  auto event = co_await async::race(async::RaceOrder::Fixed, std::move(shutdown), std::move(revoked), std::move(done));
  if (event.index() != 2) co_return std::nullopt;
  co_return std::move(std::get<2>(event));
}

}  // namespace request_server_internal

using namespace request_server_internal;

// Fetches one frame, checks its outline against the request and picks the form of the answer. A
// frame that fails the check becomes a host failure with a fixed text and is not sent.
HandlerResult<wire::Response> native_desktop_answer(HostHandler& handler, const SessionCaller& caller,
                                                    const wire::NativeDesktopRequest& request, bool compact,
                                                    bool compressed) {
  auto frame = compact ? handler.native_desktop_compact(caller, request) : handler.native_desktop(caller, request);
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (wire::validate_native_frame_outline(*frame, request)) {
    return std::unexpected(HostCallbackError::failed(std::string(kInvalidNativePresentation)));
  }
  if (compressed) {
    // If the frame cannot be encoded this way, control falls through to the uncompressed answer. A
    // device asking for compressed frames must therefore accept NativeDesktop as well.
    if (auto text = wire::encode_compressed_native_frame(*frame)) {
      return Response{Response::NativeDesktopCompressed{std::move(*text)}};
    }
  }
  return Response{Response::NativeDesktop{std::move(*frame)}};
}

asio::awaitable<void> serve_request_stream(p2p::BiStream stream, std::shared_ptr<RemoteHostState> state,
                                           std::shared_ptr<RemoteSession> session) {
  // The handlers hold only references to this context, so it has to live in this frame until
  // serve_one() is done. The session's caller and the permit are filled in later.
  RequestContext ctx{stream.send, stream.receive, std::move(state), std::move(session), {}, std::nullopt};
  co_await serve_one(ctx);
  // Given back before the stream is torn down; a handler may have returned it earlier, in which
  // case this does nothing.
  ctx.permit.reset();
  // Tells the peer that nothing more will be read, whether or not it has sent everything.
  ctx.receive.stop(0);
}

asio::awaitable<void> serve_native_input(p2p::ReceiveStream receive, p2p::SendStream send,
                                         std::shared_ptr<RemoteHostState> state,
                                         std::shared_ptr<RemoteSession> session) {
  auto executor = co_await asio::this_coro::executor;
  const HostLimits& limits = state->limits;
  // Each round reads one input, applies it and confirms it before the next is read. The host thus
  // gets inputs in the order sent, and the device gets one confirmation for each input applied.
  for (;;) {
    auto reading = start_task(executor, read_input_frame(receive, limits.max_request_bytes));
    auto read = co_await unless_ended(*state, *session, reading);
    if (!read) {
      // A signal ended the wait while the read task was still pending on the stream.
      receive.cancel();
      break;
    }
    // A failed read and a regular end by the device are treated alike: the loop ends and the send
    // half is finished without an error response.
    if (!read->has_value() || !read->value()) break;
    auto request = wire::decode_message<wire::NativeInputRequest>(read->value()->json);
    if (!request) {
      // Bad input ends the whole channel, not just this input. The error response is the last
      // message, and the loop's closing finish is passed over.
      co_await write_error_response(send, limits, ErrorCode::InvalidRequest, "invalid native input");
      co_return;
    }
    if (auto refusal = wire::validate_native_pane_input(request->input)) {
      co_await write_error_response(send, limits, ErrorCode::InvalidRequest, *refusal);
      co_return;
    }
    // Looked up for every input, so a revoked registry entry stops the next one even if the
    // session's signal has not been seen yet.
    if (!state->registry || !state->registry->find_active_device(session->caller.device_key)) break;
    auto applying = start_task(executor, apply_input(state, session->caller, std::move(*request)));
    // A slow host call does not hold up shutdown or revocation: the loop then ends without
    // confirming this input.
    auto applied = co_await unless_ended(*state, *session, applying);
    if (!applied) break;
    if (!applied->has_value()) {
      const ErrorReply refusal = applied->error();
      co_await write_error_response(send, limits, refusal.code, refusal.message);
      co_return;
    }
    auto confirming = start_task(executor, confirm_input(send, state));
    auto confirmed = co_await unless_ended(*state, *session, confirming);
    // Either a signal came first or the confirmation could not be written; no further input is
    // read in both cases.
    if (!confirmed || !*confirmed) break;
  }
  static_cast<void>(send.finish());
}

}  // namespace zintu::remote
