#pragma once
// The control wire: one framed JSON request and one framed JSON reply per TCP
// connection on the loopback interface. A frame is a 4-byte big-endian length
// followed by exactly that many bytes of UTF-8 JSON; a length of 0 is never
// valid. The host reads requests of at most 1 MiB and writes replies of at
// most 4 MiB; the client holds itself to the same bounds.
//
// Every function here is blocking and may be called from any thread; a
// descriptor is used by one thread at a time.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "control/operation.h"
#include "zintu/error/app_error.h"
#include "zintu/json/fwd.h"
#include "zintu/json/value.h"
#include "zintu/os/socket_address.h"

struct sockaddr;
struct sockaddr_storage;

namespace zintu::domain {
struct AppState;
}

namespace zintu::control {

inline constexpr std::size_t kRequestLimit = 1048576;
inline constexpr std::size_t kReplyLimit = 4194304;

// Refusals the client tells apart: a request this host cannot read (an older
// host meeting a newer field), and a request sent through a copy of another
// host's data directory.
inline constexpr std::string_view kInvalidRequest = "Invalid app control request";
inline constexpr std::string_view kOtherDataDirectory = "This host serves another data directory";

inline constexpr std::string_view kMessageTooLarge = "App control message exceeds the size limit";
inline constexpr std::string_view kResponseTooLarge = "App control response exceeds the size limit";
inline constexpr std::string_view kNotLocal = "App control must use the local machine";
inline constexpr std::string_view kControlFailed = "App control failed";
//! The client's failure when no reply came within its read time-out (the
//! seconds), instead of the system's own text for it: the host may still be
//! carrying the request out.
inline constexpr std::string_view kNoTimelyAnswer =
    "Zintu did not answer within {} seconds; the request may still be running there: check its result before "
    "sending it again";

//! The client's failure when the host ended the connection (reset it, or
//! closed it) before the whole reply came: the host stopped, or was killed,
//! with the request in hand or before it read it.
inline constexpr std::string_view kStoppedBeforeAnswer =
    "Zintu stopped before it answered; the request may have been carried out in part: once Zintu runs again, check "
    "its result before sending it again (a workflow apply sent again goes on with what it had not applied yet)";

//! Where and how a local client reaches the endpoint; `control.json` holds it.
struct ConnectionInfo {
  os::SocketAddress address;
  std::string token;
};

//! Reads one frame of at most `limit` bytes. A length of 0 or above the limit
//! gives "App control message exceeds the size limit" (with the length above
//! the limit as its cause); an end of stream before the frame is complete,
//! "failed to fill whole buffer"; other read failures (a time-out included)
//! are the system's.
[[nodiscard]] std::expected<std::string, AppError> read_control_frame(int fd, std::size_t limit);

//! The length a frame announced when `error` is read_control_frame's refusal
//! of a frame above its limit; absent for every other failure.
std::optional<std::uint64_t> oversized_frame_length(const AppError& error);

//! Writes the 4-byte length, then the body, each in full.
[[nodiscard]] std::expected<void, AppError> write_control_frame(int fd, std::string_view body);

//! The reply to a command that waited for its operation's result: the
//! receipt, and the result's values as the host's table of results holds
//! them, shared rather than copied. It is written as the object
//! {"receipt":…,"result":[…]}, so that a result of a megabyte is held once
//! more only as reply text.
struct AwaitedCommandReply {
  json::Value receipt;
  std::shared_ptr<const json::Array> result;
};

//! A value already written as compact JSON text: a reply assembled from
//! texts written once and shared (a context's connector tool lists), which a
//! value built to be written again would hold a second time.
struct WrittenValue {
  std::string text;
};

//! A reply's value: a JSON value, a whole application state, which is
//! written straight into the reply text (a snapshot is megabytes of JSON:
//! written once, never turned into a value and written again), or a command's
//! reply with its shared result, or a value's text.
using ReplyValue =
    std::variant<json::Value, std::shared_ptr<const domain::AppState>, AwaitedCommandReply, WrittenValue>;
using HandlerResult = std::expected<ReplyValue, AppError>;

//! Turns a request body into the reply's value or failure (the dispatcher).
using RequestHandler = std::function<HandlerResult(std::string_view body)>;

//! How long a served connection may be silent while its request is read or
//! its reply written.
inline constexpr std::chrono::milliseconds kConnectionIdleLimit{10000};

//! Serves one accepted connection: blocking mode with read and write
//! time-outs of `idle_limit`, one request of at most 1 MiB, one reply, then
//! the socket is closed by the caller. Failures of the request itself are
//! answered with `ok` false; what is returned as a failure ended the
//! connection without a reply (set-up, a bad frame, a time-out, a reply above
//! 4 MiB, a write).
[[nodiscard]] std::expected<void, AppError> serve_control_connection(int fd, const RequestHandler& handle,
                                                       std::chrono::milliseconds idle_limit = kConnectionIdleLimit);

//! Client time-outs: connect, each write, each read.
struct CallTimeouts {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds write{5000};
  std::chrono::milliseconds read{15000};
};

//! One whole exchange: refuses an address off the local machine, connects,
//! sends `token` and `operation` (and `data_dir`, the directory whose
//! control file named the host, when given), reads the reply and gives its
//! `value`, or its `error` as the failure ("App control failed" when there
//! is none). A host too old to read `data_dir` is asked again without it.
[[nodiscard]] std::expected<json::Value, AppError> control_call(const ConnectionInfo& connection, Operation operation,
                                                  const CallTimeouts& timeouts = {},
                                                  std::optional<std::string> data_dir = std::nullopt);

//! The reply document for a handler's result: `ok`, then `value` or `error`
//! (the failure's top-level message only).
std::string reply_to_json(const HandlerResult& result);

//! Reads `control.json`'s text; the JSON reader's message on failure.
[[nodiscard]] std::expected<ConnectionInfo, AppError> connection_info_from_slice(std::string_view text);
//! The compact JSON of `control.json`: `address`, then `token`.
std::string connection_info_to_json(const ConnectionInfo& info);

const json::Record& json_description(json::Tag<ConnectionInfo>);

}  // namespace zintu::control
