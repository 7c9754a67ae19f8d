#pragma once
// The Antigravity route of live terminal delivery, inside the tool bridge of
// an Antigravity terminal. The launch left the inbox configuration; the
// status-line hook records what the terminal shows. A pass takes a note only
// while the status line is still the host's, the conversation works in the
// terminal's folder with no approval pending, and the native log names the
// language server's port; each note is then handed to the tool's own
// `agentapi send-message`.
//
// Blocking; one pass at a time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "provider_terminals/private_state.h"
#include "terminal_inbox/delivery.h"
#include "zintu/error/app_error.h"

namespace zintu::terminal_inbox {

inline constexpr std::size_t kMostNativeLogScan = 65536;

//! An Antigravity conversation that can take a note in this pass.
struct AntigravityRoute {
  provider_terminals::VisibleState state;
  provider_terminals::AntigravityInboxConfig config;
  std::uint16_t port = 0;
};

//! The recorded state while the host's status line is in place; nothing when
//! the status line is off or changed, no state was recorded yet, or the hook
//! recorded no valid status (`null`).
[[nodiscard]] std::expected<std::optional<provider_terminals::VisibleState>, AppError> read_antigravity_state(
    const provider_terminals::AntigravityInboxConfig& config);

//! The first language server port that the first 64 KiB of `log` announce.
std::optional<std::uint16_t> language_server_port(std::string_view log);

//! The route when the conversation is ready and the log names the port;
//! "Invalid native listener log" for a log that is not a private regular file.
[[nodiscard]] std::expected<std::optional<AntigravityRoute>, AppError> prepare_antigravity_inbox(
    const provider_terminals::AntigravityInboxConfig& config);

//! Hands `item`'s text to `agentapi send-message` and waits at most `limit`:
//! "Native conversation changed during delivery", "Antigravity did not accept
//! the peer notice", "Antigravity inbox acceptance is uncertain".
inline constexpr std::chrono::milliseconds kAntigravitySendLimit{3000};
[[nodiscard]] std::expected<void, AppError> send_antigravity_message(const AntigravityRoute& route, const InboxDelivery& item,
                                                       std::chrono::milliseconds limit = kAntigravitySendLimit);

}  // namespace zintu::terminal_inbox
