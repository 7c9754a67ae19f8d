#pragma once
// Slow native work on the linked machine, as jobs for the native I/O
// workers: a desktop read, a terminal watch, one pane input, an upload of
// attachments, and the barrier that readies the input stream. Each job
// carries the native remote session it was built under and, where it has
// one, the single-use channel its caller waits on (closing it means the
// caller stopped waiting). Plain data; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "remote_service/viewer_shared.h"
#include "zintu/async/channel.h"
#include "zintu/json/uuid.h"
#include "zintu/wire/host_files.h"
#include "zintu/wire/native.h"

namespace zintu::remote_service {

inline constexpr std::string_view kInputEnded =
    "The terminal input connection ended before confirmation. Input was not retried; reconnect before continuing.";
inline constexpr std::string_view kInputConnectionChanged =
    "The connection changed before input was confirmed; input was not retried.";
inline constexpr std::string_view kInputDesktopChanged =
    "The desktop changed before input was confirmed; input was not retried.";
inline constexpr std::string_view kInputNotAccepted = "The host did not accept this input; input was not retried.";

//! Success, or the text the caller shows.
using InputOutcome = std::expected<void, std::string>;
using DesktopOutcome = std::expected<wire::NativeDesktopFrame, std::string>;
//! The references text of the delivered attachments.
using UploadOutcome = std::expected<std::string, std::string>;

using InputReply = async::ReplySender<InputOutcome>;

//! One file to upload: its name and its bytes.
struct UploadFile {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

struct NativeIoJob {
  struct Upload {
    wire::NativeAttachmentTarget target;
    std::vector<UploadFile> files;
    async::ReplySender<UploadOutcome> reply;
  };
  struct ReadDesktop {
    wire::NativeDesktopRequest request;
    async::ReplySender<DesktopOutcome> reply;
  };
  //! One input for the pane `desktop`/`window` of pane generation `generation`.
  struct PaneInput {
    Uuid desktop;
    Uuid window;
    std::uint64_t generation = 0;
    wire::NativePaneInput input;
    InputReply reply;
  };
  struct WatchTerminal {
    wire::NativeTerminalRequest request;
    TerminalStateSender pane;
  };
  //! Readies the input scope; runs only once every input sent before it
  //! is confirmed or given up.
  struct PrepareInput {};

  //! The native remote session current when the caller built the job.
  NativeSessionKey key;
  //! Passed unchanged to every session check.
  std::optional<Uuid> target;
  std::variant<Upload, ReadDesktop, PaneInput, WatchTerminal, PrepareInput> kind;
};

//! The room of the three native I/O lanes, in the order they are made.
inline constexpr std::size_t kNativeLaneA = 4;
inline constexpr std::size_t kNativeLaneB = 64;
inline constexpr std::size_t kNativeLaneC = 2;

}  // namespace zintu::remote_service
