#include "zintu/session/surface_stream.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "zintu/async/race.h"
#include "zintu/session/host_calls.h"
#include "zintu/wire/message.h"

namespace zintu::remote {
namespace {

namespace asio = boost::asio;

using ControlRead = std::expected<std::optional<wire::WireFrame>, wire::FrameError>;

asio::awaitable<ControlRead> read_control_frame(p2p::ReceiveStream receive, std::uint64_t max_json) {
  co_return co_await wire::read_frame(receive, max_json, 0, std::nullopt);
}

asio::awaitable<bool> control_task(p2p::ReceiveStream receive, Uuid surface, async::Signal stop,
                                   std::shared_ptr<RemoteHostState> state, std::shared_ptr<RemoteSession> session) {
  co_await serve_surface_control(std::move(receive), surface, std::move(stop), std::move(state), std::move(session));
  co_return true;
}

std::span<const std::uint8_t> surface_json_bytes(const std::string& json) {
  return {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()};
}

std::size_t payload_size(const wire::Payload& payload) { return payload ? payload->size() : 0; }

// Forwards one frame; false when the surface ends with it.
asio::awaitable<bool> forward_frame(p2p::SendStream& send, const Uuid& surface, CapturedFrame captured,
                                    const std::shared_ptr<RemoteHostState>& state, const SessionCaller& caller) {
  auto op = [caller, surface, frame = std::move(captured)](HostHandler& handler) mutable {
    return handler.filter_surface_frame(caller, surface, std::move(frame));
  };
  auto passed = co_await run_handler_call(state, std::move(op));
  if (!passed) co_return false;
  const HostLimits& limits = state->limits;
  const std::size_t bytes = payload_size(passed->payload);
  if (bytes > limits.max_surface_frame_bytes) {
    log_host(spdlog::level::warn, "surface frame exceeds max_surface_frame_bytes; closing surface",
             {"surface", surface.to_string()}, {"bytes", fmt::format("{}", bytes)});
    co_return false;
  }
  auto header = wire::encode_message(passed->header, wire::kMaxPartLength);
  if (!header) co_return false;
  wire::Payload payload = passed->payload ? passed->payload : wire::empty_payload();
  const std::span<const std::uint8_t> json = surface_json_bytes(*header);
  auto written = co_await wire::write_frame(send, json, std::move(payload), limits.write_timeout);
  if (!written) {
    log_host(spdlog::level::debug, "surface frame could not be written", {"surface", surface.to_string()},
             {"error", written.error().text()});
    co_return false;
  }
  co_return true;
}

// Hands one checked input to the host; false when the surface ends.
asio::awaitable<bool> hand_over_input(const Uuid& surface, wire::SurfaceInput input,
                                      const std::shared_ptr<RemoteHostState>& state, const SessionCaller& caller) {
  auto op = [caller, surface, input = std::move(input)](HostHandler& handler) mutable {
    return handler.surface_input(caller, surface, std::move(input));
  };
  auto applied = co_await run_handler_call(state, std::move(op));
  if (applied) co_return true;
  log_host(spdlog::level::debug, "surface input rejected", {"surface", surface.to_string()},
           {"code", std::string(wire::error_code_name(applied.error().code))}, {"message", applied.error().message});
  co_return applied.error().code != wire::ErrorCode::Unsupported;
}

}  // namespace

asio::awaitable<void> serve_surface_frames(p2p::ReceiveStream receive, p2p::SendStream send, Uuid surface,
                                           std::shared_ptr<async::QueueReceiver<CapturedFrame>> frames,
                                           std::shared_ptr<RemoteHostState> state,
                                           std::shared_ptr<RemoteSession> session) {
  async::Signal stop;
  auto executor = co_await asio::this_coro::executor;
  auto control = start_task(executor, control_task(std::move(receive), surface, stop, state, session));

  for (;;) {
    auto stopped = stop.on_raise();
    auto revoked = session->signal.on_raise();
    auto shutdown = state->shutdown.on_raise();
    auto next = frames->next();
    auto event = co_await async::race(async::RaceOrder::Random, std::move(stopped), std::move(revoked),
                                      std::move(shutdown), std::move(next));
    if (event.index() != 3) break;
    std::optional<CapturedFrame> frame = std::move(std::get<3>(event));
    if (!frame) break;
    const bool more = co_await forward_frame(send, surface, std::move(*frame), state, session->caller);
    if (!more) break;
  }

  stop.raise();
  static_cast<void>(send.finish());
  co_await control.receive();
  frames->close();
}

asio::awaitable<void> serve_surface_control(p2p::ReceiveStream receive, Uuid surface, async::Signal stop,
                                            std::shared_ptr<RemoteHostState> state,
                                            std::shared_ptr<RemoteSession> session) {
  auto executor = co_await asio::this_coro::executor;
  const std::string surface_text = surface.to_string();
  for (;;) {
    auto reading = start_task(executor, read_control_frame(receive, state->limits.max_surface_input_bytes));
    auto stopped = stop.on_raise();
    auto read = reading.value();
    auto event = co_await async::race(async::RaceOrder::Random, std::move(stopped), std::move(read));
    if (event.index() == 0) {
      // The read still waits on the half: end it.
      receive.cancel();
      break;
    }
    std::optional<ControlRead> got = std::move(std::get<1>(event));
    if (!got) break;
    if (!got->has_value()) {
      log_host(spdlog::level::debug, "surface control stream ended", {"surface", surface_text},
               {"error", got->error().text()});
      break;
    }
    if (!got->value()) break;
    auto control = wire::decode_message<wire::SurfaceControl>(got->value()->json);
    if (!control) {
      log_host(spdlog::level::debug, "malformed surface control", {"surface", surface_text},
               {"error", control.error().text()});
      break;
    }
    auto* input = std::get_if<wire::SurfaceControl::Input>(&control->v);
    if (!input) break;
    if (auto refused = wire::validate_surface_input(input->input)) {
      log_host(spdlog::level::debug, "invalid surface input", {"surface", surface_text}, {"message", *refused});
      break;
    }
    const bool more = co_await hand_over_input(surface, std::move(input->input), state, session->caller);
    if (!more) break;
  }
  stop.raise();
  receive.stop(0);
}

}  // namespace zintu::remote
