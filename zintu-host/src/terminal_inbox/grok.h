#pragma once
// The Grok route of live terminal delivery, inside the tool bridge of a Grok
// terminal. The bridge joins the terminal's leader socket (the host's relay)
// as an inbox client, reads the leader's session roster, checks that the
// terminal's session is the single resident, local session of this folder
// and is ready, and sends each note as a "session/prompt" request, waiting
// for proof that the leader took it.
//
// All I/O is blocking with 2-second socket time-outs; one delivery pass uses
// a connection at a time.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "terminal_inbox/delivery.h"
#include "zintu/error/app_error.h"
#include "zintu/json/value.h"
#include "zintu/os/unique_fd.h"

namespace zintu::terminal_inbox {

//! The Grok tool's own names of its session roster method and its
//! queue-changed notification (vendor extensions of its agent protocol). The
//! fake leader of the tests answers to these same names; delivery into a real
//! Grok session needs the tool's real values here.
inline constexpr std::string_view kGrokRosterMethod = "_grok/session/list";
inline constexpr std::string_view kGrokQueueChangedNotification = "_grok/session/queue_changed";

//! Frames the inbox writes and reads at most (inclusive).
inline constexpr std::size_t kMostGrokRequestBytes = 65536;
inline constexpr std::size_t kMostGrokResponseBytes = 1048576;

//! The Grok terminal of this bridge, from its environment.
struct GrokInbox {
  //! GROK_LEADER_SOCKET, raw bytes.
  std::string leader_socket;
  //! GROK_SESSION_ID as the environment writes it (a valid UUID).
  std::string session_id;
  //! The bridge's working folder when the inbox was built.
  std::string cwd;
};

//! One pass's connection to the leader socket; closed when dropped.
struct GrokConnection {
  std::string session_id;
  UniqueFd stream;
};

//! Socket time-outs and the waits for an answer.
struct GrokTimeouts {
  std::chrono::milliseconds io{2000};
  std::chrono::milliseconds wait{2000};
};

//! The inbox when ZINTU_TUI_PROVIDER is exactly "grok", GROK_LEADER_SOCKET
//! is set, GROK_SESSION_ID is a UUID and the working folder can be read;
//! nothing otherwise.
std::optional<GrokInbox> grok_inbox_from_env(const EnvLookup& env);

//! Registers with the leader and reads its roster: the connection when the
//! terminal's session can take a note now, nothing when it cannot (not
//! ready, not the single resident session, another folder or activity).
[[nodiscard]] std::expected<std::optional<GrokConnection>, AppError> open_grok_session(const GrokInbox& inbox,
                                                                         const GrokTimeouts& timeouts = {});

//! Sends the note's text as a prompt of the session and waits until the
//! leader answers it or lists it in the session's queue.
[[nodiscard]] std::expected<void, AppError> deliver_grok_note(GrokConnection& connection, const InboxDelivery& note,
                                                const GrokTimeouts& timeouts = {});

//! One frame: the 4-byte big-endian length and the compact JSON. "Grok inbox
//! request is too large" above 65,536 bytes, before anything is written.
[[nodiscard]] std::expected<void, AppError> write_grok_frame(int fd, const json::Value& value);
//! One frame's JSON; "Grok inbox response is too large" above 1,048,576 bytes.
[[nodiscard]] std::expected<json::Value, AppError> read_grok_frame(int fd);

}  // namespace zintu::terminal_inbox
