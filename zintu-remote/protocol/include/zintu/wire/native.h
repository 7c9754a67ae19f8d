#pragma once
// The native view of a desktop: the viewer asks for some of its agents and
// panes (NativeDesktopRequest) and the host draws them (NativeDesktopFrame:
// agent display records, terminal grids, browser pictures, placeholders); a
// viewer may watch one terminal pane (NativeTerminalRequest) and send input
// into a pane (NativeInputRequest). Reading enforces only the JSON shapes and
// widths; the checks below run on read values, on both sides. Pure; any
// thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <string>
#include <variant>
#include <vector>

#include "zintu/domain/config.h"
#include "zintu/json/codec.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"
#include "zintu/wire/surface.h"

namespace zintu::wire {

struct NativeDesktopRequest {
  Uuid desktop;
  std::vector<Uuid> windows;
  std::vector<Uuid> agents;
  friend bool operator==(const NativeDesktopRequest&, const NativeDesktopRequest&) = default;
};
const json::Record& json_description(json::Tag<NativeDesktopRequest>);

struct NativeAgentFrame {
  Uuid agent;
  std::optional<Uuid> run;
  std::string text;
  std::string status;
  std::uint64_t output_generation = 0;
  domain::Provider provider = domain::Provider::Codex;
  std::optional<std::string> model;
  domain::Permission permission = domain::Permission::ReadOnly;
  domain::Effort effort = domain::Effort::Default;
  std::optional<std::string> account_label;
  friend bool operator==(const NativeAgentFrame&, const NativeAgentFrame&) = default;
};
const json::Record& json_description(json::Tag<NativeAgentFrame>);

struct NativePaneContent {
  struct Terminal {
    //! The grid document as carried: plain, or the one-key `zlib_json` form.
    json::Value snapshot;
    friend bool operator==(const Terminal&, const Terminal&) = default;
  };
  struct Browser {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    //! The JPEG picture in standard padded base64.
    std::string jpeg;
    //! Whether the person at the viewer controls the browser; none when the
    //! host reports nothing (then left out of the JSON).
    std::optional<bool> human_control;
    friend bool operator==(const Browser&, const Browser&) = default;
  };
  struct Unavailable {
    std::string message;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  std::variant<Terminal, Browser, Unavailable> v;
  friend bool operator==(const NativePaneContent&, const NativePaneContent&) = default;
};
const json::Record& json_description(json::Tag<NativePaneContent::Terminal>);
const json::Record& json_description(json::Tag<NativePaneContent::Browser>);
const json::Record& json_description(json::Tag<NativePaneContent::Unavailable>);
const json::Enum& json_description(json::Tag<NativePaneContent>);

struct NativePaneFrame {
  Uuid window;
  //! A watcher of one terminal treats another generation as another process.
  std::uint64_t generation = 0;
  NativePaneContent content;
  friend bool operator==(const NativePaneFrame&, const NativePaneFrame&) = default;
};
const json::Record& json_description(json::Tag<NativePaneFrame>);

struct NativeDesktopFrame {
  Uuid desktop;
  std::uint64_t revision = 0;
  std::vector<NativeAgentFrame> agents;
  std::vector<NativePaneFrame> panes;
  friend bool operator==(const NativeDesktopFrame&, const NativeDesktopFrame&) = default;
};
const json::Record& json_description(json::Tag<NativeDesktopFrame>);

struct NativeTerminalRequest {
  Uuid desktop;
  Uuid window;
  std::uint64_t generation = 0;
  friend bool operator==(const NativeTerminalRequest&, const NativeTerminalRequest&) = default;
};
const json::Record& json_description(json::Tag<NativeTerminalRequest>);

struct NativePaneInput {
  struct TerminalBytes {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const TerminalBytes&, const TerminalBytes&) = default;
  };
  struct TerminalPaste {
    std::string text;
    friend bool operator==(const TerminalPaste&, const TerminalPaste&) = default;
  };
  struct TerminalResize {
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    friend bool operator==(const TerminalResize&, const TerminalResize&) = default;
  };
  struct TerminalScroll {
    std::int32_t lines = 0;
    friend bool operator==(const TerminalScroll&, const TerminalScroll&) = default;
  };
  struct TerminalScrollTo {
    std::uint64_t offset = 0;
    friend bool operator==(const TerminalScrollTo&, const TerminalScrollTo&) = default;
  };
  struct Browser {
    SurfaceInput input;
    friend bool operator==(const Browser&, const Browser&) = default;
  };
  struct BrowserControl {
    bool human = false;
    friend bool operator==(const BrowserControl&, const BrowserControl&) = default;
  };
  std::variant<TerminalBytes, TerminalPaste, TerminalResize, TerminalScroll, TerminalScrollTo, Browser, BrowserControl>
      v;
  friend bool operator==(const NativePaneInput&, const NativePaneInput&) = default;
};
const json::Record& json_description(json::Tag<NativePaneInput::TerminalBytes>);
const json::Record& json_description(json::Tag<NativePaneInput::TerminalPaste>);
const json::Record& json_description(json::Tag<NativePaneInput::TerminalResize>);
const json::Record& json_description(json::Tag<NativePaneInput::TerminalScroll>);
const json::Record& json_description(json::Tag<NativePaneInput::TerminalScrollTo>);
const json::Record& json_description(json::Tag<NativePaneInput::Browser>);
const json::Record& json_description(json::Tag<NativePaneInput::BrowserControl>);
const json::Enum& json_description(json::Tag<NativePaneInput>);

struct NativeInputRequest {
  Uuid desktop;
  Uuid window;
  std::uint64_t generation = 0;
  NativePaneInput input;
  friend bool operator==(const NativeInputRequest&, const NativeInputRequest&) = default;
};
const json::Record& json_description(json::Tag<NativeInputRequest>);

//! Nothing, or "request at most 16 distinct panes and agents".
std::optional<std::string> validate_native_desktop_request(const NativeDesktopRequest& request);

//! Nothing, or why the input is refused; browser input runs the general
//! surface-input check first and then keeps pointers within the pane.
std::optional<std::string> validate_native_pane_input(const NativePaneInput& input);

//! The request for one pane of `desktop`: that window alone, no agents.
NativeDesktopRequest native_pane_request(const Uuid& desktop, const Uuid& window);

//! Nothing, or why the pane's content cannot be shown: a terminal grid that
//! fails its check or is over 2 MiB of JSON, a browser picture over its
//! bounds or not canonical base64, a placeholder text over 256 bytes.
std::optional<std::string> validate_native_pane(const NativePaneFrame& pane);

//! Nothing, or why `frame` is not an answer to `request` by its outline: the
//! request's own check, membership (only requested agents and panes, each
//! once) and the agent text bounds; the panes' contents are not looked at.
std::optional<std::string> validate_native_frame_outline(const NativeDesktopFrame& frame,
                                                         const NativeDesktopRequest& request);

//! Nothing, or why `frame` is not an answer to `request`: its outline, each
//! pane's check, and 6 MiB of JSON for the whole frame. For a frame received
//! from elsewhere; a host checks each pane as it builds it.
std::optional<std::string> validate_native_desktop_frame(const NativeDesktopFrame& frame,
                                                         const NativeDesktopRequest& request);

//! Nothing, or why a frame the host built does not continue the watched
//! terminal: its outline against the one-pane request, then exactly that
//! pane, as a terminal of the watched generation ("terminal process changed"
//! otherwise). The pane's grid was checked when the frame was built.
std::optional<std::string> validate_watched_terminal_frame(const NativeTerminalRequest& watch,
                                                           const NativeDesktopFrame& frame);

//! The `jpeg` text of a browser pane: padded standard base64 of a picture of
//! at most 1,125,000 bytes.
[[nodiscard]] std::expected<std::string, std::string> encode_browser_image(std::string_view jpeg);

//! The compact JSON of `frame`, as it travels and as its bounds are measured.
[[nodiscard]] std::expected<std::string, std::string> encode_native_desktop_frame(const NativeDesktopFrame& frame);

//! The compressed text of `frame`: padded standard base64 of its compact
//! JSON as one zlib stream; JSON and text each at most 6 MiB.
[[nodiscard]] std::expected<std::string, std::string> encode_compressed_native_frame(const NativeDesktopFrame& frame);

//! The frame of a compressed text; the text and its expansion each at most
//! 6 MiB, one stream and nothing after it.
[[nodiscard]] std::expected<NativeDesktopFrame, std::string> decode_compressed_native_frame(std::string_view text);

}  // namespace zintu::wire
