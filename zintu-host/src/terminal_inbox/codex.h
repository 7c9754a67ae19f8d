#pragma once
// The Codex route of live terminal delivery, inside the tool bridge of a Codex
// terminal. The bridge reaches the terminal's private Codex app-server over a
// loopback WebSocket (bearer token of `connection.json`), finds the one
// thread the terminal interface has loaded and queues each note into it as a
// user message, through JSON-RPC requests without a "jsonrpc" member.
//
// Blocking, with 2-second time-outs; a connection serves one delivery pass on
// one thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control/wire.h"
#include "terminal_inbox/delivery.h"
#include "zintu/error/app_error.h"
#include "zintu/json/value.h"

namespace zintu::terminal_inbox {

//! Largest message and frame taken from the app-server.
inline constexpr std::size_t kMostCodexMessageBytes = 1048576;
//! Messages read while waiting for one response.
inline constexpr int kMostCodexMessagesPerWait = 64;

struct CodexTimeouts {
  //! Connecting, each read and each write.
  std::chrono::milliseconds io{2000};
  //! The whole wait for one response.
  std::chrono::milliseconds wait{2000};
};

//! An open connection to the app-server with the chosen thread.
class CodexInboxConnection {
 public:
  struct Socket;
  CodexInboxConnection(std::unique_ptr<Socket> socket, CodexTimeouts timeouts);
  CodexInboxConnection(CodexInboxConnection&&) noexcept;
  CodexInboxConnection& operator=(CodexInboxConnection&&) noexcept;
  ~CodexInboxConnection();

  std::unique_ptr<Socket> socket;
  CodexTimeouts timeouts;
  //! The id of the last request sent; the first is 1.
  std::uint64_t counter = 0;
  std::string thread_id;
};

//! Whether `info` names the loopback listener (IPv4 127.0.0.1, a port that is
//! not 0) with a token of 64 hexadecimal digits of either case.
bool codex_connection_is_valid(const control::ConnectionInfo& info);

//! Opens the WebSocket, initializes and picks the terminal's thread: the one
//! loaded thread whose source is "vscode" or "cli". Nothing when there is no
//! such single thread (or the list is paged). Fails with "Invalid private
//! Codex listener" before connecting, "Codex inbox is unavailable", the
//! handshake's error, "Invalid loaded thread list", "Invalid loaded thread
//! id", "Invalid native thread id" or a request's failure.
[[nodiscard]] std::expected<std::optional<CodexInboxConnection>, AppError> connect_codex_inbox(const control::ConnectionInfo& info,
                                                                                 const CodexTimeouts& timeouts = {});

//! Sends one request and gives its response's `result`.
[[nodiscard]] std::expected<json::Value, AppError> codex_request(CodexInboxConnection& connection, std::string_view method,
                                                   json::Object params);

//! Sends `message` as one text message.
[[nodiscard]] std::expected<void, AppError> codex_notify(CodexInboxConnection& connection, const json::Object& message);

//! Queues the note into the chosen thread as a user message.
[[nodiscard]] std::expected<void, AppError> queue_codex_message(CodexInboxConnection& connection, const InboxDelivery& delivery);

}  // namespace zintu::terminal_inbox
