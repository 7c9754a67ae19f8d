/*
 * Serves the enrollment exchange of a connection: it accepts one stream, reads a single request
 * frame, lets decide() check it against the pending invitations and the registry, and writes one
 * answer. decide() takes the invitation out of the table as soon as it is found, so a refusal
 * after that point still costs the device its invitation. On success the host handler is notified
 * before the device is answered. A refusal counts as a served exchange, so enroll_device() returns
 * an error only when accepting, reading or writing fails.
 */
#include "zintu/session/enrollment.h"

#include <string.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "zintu/host/peer_name.h"
#include "zintu/messages/messages.h"
#include "zintu/session/host_calls.h"
#include "zintu/session/session.h"
#include "zintu/wire/message.h"

namespace zintu::remote {
namespace {

using wire::ErrorCode;
using wire::EnrollResponse;

// Overwrites a frame's JSON part, which holds the request's secret as text.
struct WipedBytes {
  // Not owned: the frame must outlive this guard. A null pointer or an empty vector is left alone.
  std::vector<std::uint8_t>* bytes;
  ~WipedBytes() {
    if (bytes && !bytes->empty()) ::explicit_bzero(bytes->data(), bytes->size());
  }
};

boost::asio::awaitable<bool> wait_acknowledged(p2p::SendStream send) {
  co_return (co_await send.acknowledged()).has_value();
}

// What the checks decided: the rejection to send, or the stored entry of the
// enrolled device. Plain functions, not coroutines: g++ 12 may keep a
// temporary of an aggregate initialiser inside a coroutine alive on a stack
// the coroutine has left.
struct Decision {
  // Exactly one of the two is set by decide(); the caller tests rejection first and then reads
  // enrolled without a check.
  std::optional<EnrollResponse> rejection;
  std::optional<RegisteredDevice> enrolled;
};

Decision reject(ErrorCode code, std::string_view message) { return Decision{rejected_enrollment(code, message), {}}; }

// Every check in order, then the registry.
Decision decide(const wire::EnrollRequest& request, RemoteHostState& state, const identity::NodeKey& peer) {
  // The protocol and name checks stand before the table lookup, so a device refused here can try
  // again with the same invitation.
  if (request.protocol != 1) return reject(ErrorCode::Unsupported, "unsupported protocol version");
  if (auto name = validate_peer_name(request.device_name); !name) {
    return reject(ErrorCode::InvalidRequest, fmt::format("device name: {}", name.error()));
  }
  std::optional<PendingInvitation> invitation;
  {
    // Finding and erasing happen under one lock, so of two devices presenting the same invitation
    // only the first gets it. The block ends the lock before the slower registry work.
    auto table = state.lock_invitations();
    if (auto it = table->find(request.invitation); it != table->end()) {
      invitation.emplace(std::move(it->second));
      table->erase(it);
    }
  }
  // From here on the invitation is used up, whatever the outcome.
  const std::string key = identity::key_text(peer.bytes);
  if (!invitation) {
    log_host(spdlog::level::warn, "enrollment with unknown or already used invitation", {"key", key});
    return reject(ErrorCode::Unauthorized, "unknown or already used invitation");
  }
  // The expiry moment itself already counts as expired: with expires_at at 100, a clock of 99
  // passes and 100 is refused.
  if (state.clock() >= invitation->expires_at) return reject(ErrorCode::Expired, "invitation expired");
  // An invitation without a device key may be used by whichever peer presents it.
  if (invitation->device_key && *invitation->device_key != peer) {
    return reject(ErrorCode::Unauthorized, "invitation is bound to another device key");
  }
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so the reply time does
  // not show how much of the secret matched.
  if (CRYPTO_memcmp(request.secret.data(), invitation->secret.data(), invitation->secret.size()) != 0) {
    log_host(spdlog::level::warn, "enrollment secret mismatch; invitation consumed", {"key", key},
             {"invitation", request.invitation.to_string()});
    return reject(ErrorCode::Unauthorized, "invitation secret mismatch");
  }
  auto entry = state.registry->enroll_device(peer, invitation->device, request.device_name);
  if (!entry) {
    switch (entry.error().kind) {
      case EnrollRefusal::Kind::KeyRevoked:
        return reject(ErrorCode::Revoked, "device key is revoked");
      case EnrollRefusal::Kind::OtherDevice:
        return reject(ErrorCode::Unauthorized, "device key is bound to another device");
      case EnrollRefusal::Kind::Failed:
        // Leaves the switch for the logged failure below; the other two kinds are refusals by the
        // registry, not write failures.
        break;
    }
    log_host(spdlog::level::warn, "registry write failed during enrollment", {"error", entry.error().error.text()});
    return reject(ErrorCode::Failed, "host could not persist the enrollment");
  }
  log_host(spdlog::level::info, "device enrolled", {"key", key}, {"device", entry->device.to_string()});
  return Decision{std::nullopt, std::move(*entry)};
}

EnrollResponse accepted_enrollment(const RegisteredDevice& device, const std::string& host_name) {
  return EnrollResponse{EnrollResponse::Accepted{device.device, host_name}};
}

EnrollResponse too_large(std::uint64_t limit) {
  return rejected_enrollment(ErrorCode::TooLarge, wire::format_request_too_large(limit));
}

EnrollResponse undecodable(const std::string& text) {
  return rejected_enrollment(ErrorCode::InvalidRequest, wire::clip_error_message(text));
}

}  // namespace

wire::EnrollResponse rejected_enrollment(wire::ErrorCode code, std::string_view message) {
  return EnrollResponse{EnrollResponse::Rejected{code, std::string(message)}};
}

boost::asio::awaitable<std::expected<void, std::string>> enroll_device(
    p2p::Connection connection, std::size_t max_request_bytes, std::size_t max_response_bytes,
    std::chrono::nanoseconds request_timeout, std::chrono::nanoseconds write_timeout,
    std::shared_ptr<RemoteHostState> state, identity::NodeKey peer) {
  auto stream = co_await connection.accept_bi();
  if (!stream) co_return std::unexpected(stream.error().text);

  std::optional<EnrollResponse> answer;
  auto frame = co_await wire::read_frame(stream->receive, max_request_bytes, 0, request_timeout);
  if (!frame) {
    // Only an oversized frame is answered, with the limit it broke. Other read failures end the
    // exchange without an answer.
    if (frame.error().kind != wire::FrameError::Kind::Oversized) co_return std::unexpected(frame.error().text());
    answer.emplace(too_large(frame.error().limit));
  } else if (!*frame) {
    answer.emplace(rejected_enrollment(ErrorCode::InvalidRequest, "empty enrollment request"));
  } else {
    // Runs at the end of this branch, so the JSON text is overwritten before the answer is
    // written, also when decoding fails.
    WipedBytes wipe{&(*frame)->json};
    auto request = wire::decode_message<wire::EnrollRequest>((*frame)->json);
    if (!request) {
      answer.emplace(undecodable(request.error().message));
    } else {
      Decision decision = decide(*request, *state, peer);
      if (decision.rejection) {
        answer = std::move(decision.rejection);
      } else {
        // Copies the entry, because decision.enrolled is still needed for the answer.
        auto bump = [device = *decision.enrolled](HostHandler& handler) {
          handler.bump_generation(device);
          return 0;
        };
        co_await notify_host(state, std::move(bump));
        answer.emplace(accepted_enrollment(*decision.enrolled, state->host_name));
      }
    }
  }

  auto written = co_await wire::write_message(stream->send, *answer, max_response_bytes, write_timeout);
  if (!written) co_return std::unexpected(written.error().text());
  static_cast<void>(stream->send.finish());
  // Until the device has everything, or stopped the stream; either way done.
  auto executor = co_await boost::asio::this_coro::executor;
  // The wait runs as its own task so that it can be raced against a timer; write_timeout therefore
  // bounds the wait a second time, after it bounded the write. Either outcome returns success.
  auto acknowledged = start_task(executor, wait_acknowledged(stream->send));
  auto received = acknowledged.value();
  auto deadline =
      async::sleep_for(*state->timers, std::chrono::duration_cast<async::Clock::duration>(write_timeout));
  co_await async::race(async::RaceOrder::Fixed, std::move(received), std::move(deadline));
  co_return std::expected<void, std::string>();
}

}  // namespace zintu::remote
