/*
 * Describes the native desktop messages to the JSON layer, checks their limits, and packs whole
 * frames for transport. Validators return nothing when a message is acceptable and otherwise the
 * text of the first rule broken. A frame is judged against the request it answers: first its
 * outline, meaning which agents and panes it holds, then each pane's content, then its encoded
 * size. Packing goes from JSON through compression to base64, and unpacking reverses it with a
 * size limit before each costly step. Unpacking does not compare the frame with a request, so the
 * validators have to be called separately.
 */
#include "zintu/wire/native.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "zintu/json/numbers.h"
#include "zintu/json/writer.h"
#include "zintu/json/message.h"
#include "zintu/os/base64.h"
#include "zintu/terminal_snapshot_codec/zlib_stream.h"
#include "zintu/wire/terminal_grid.h"

namespace zintu::wire {

const json::Record& json_description(json::Tag<NativeDesktopRequest>) {
  static constexpr json::Field kFields[] = {
      json::field<&NativeDesktopRequest::desktop>("desktop"),
      json::field<&NativeDesktopRequest::windows>("windows"),
      json::field<&NativeDesktopRequest::agents>("agents"),
  };
  static constexpr json::Record kRecord = json::record("NativeDesktopRequest", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<NativeAgentFrame>) {
  static constexpr json::Field kFields[] = {
      json::field<&NativeAgentFrame::agent>("agent"),
      json::field<&NativeAgentFrame::run>("run"),
      json::field<&NativeAgentFrame::text>("text"),
      json::field<&NativeAgentFrame::status>("status"),
      json::field<&NativeAgentFrame::output_generation>("output_generation"),
      json::field<&NativeAgentFrame::provider>("provider"),
      json::field<&NativeAgentFrame::model>("model"),
      json::field<&NativeAgentFrame::permission>("permission"),
      json::field<&NativeAgentFrame::effort>("effort"),
      json::field<&NativeAgentFrame::account_label>("account_label"),
  };
  static constexpr json::Record kRecord = json::record("NativeAgentFrame", kFields);
  return kRecord;
}

// The snapshot is a nested message with its own description; validate_native_pane checks both its
// structure and its encoded size.
const json::Record& json_description(json::Tag<NativePaneContent::Terminal>) {
  static constexpr json::Field kFields[] = {json::field<&NativePaneContent::Terminal::snapshot>("snapshot")};
  static constexpr json::Record kRecord = json::struct_variant_record("NativePaneContent::Terminal", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<NativePaneContent::Browser>) {
  // human_control: left out when none, and a three-element array form reads
  // as none.
  static constexpr json::Field kFields[] = {
      json::field<&NativePaneContent::Browser::width>("width"),
      json::field<&NativePaneContent::Browser::height>("height"),
      json::field<&NativePaneContent::Browser::jpeg>("jpeg"),
      json::field<&NativePaneContent::Browser::human_control>("human_control", json::kDefault | json::kOmitEmpty),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("NativePaneContent::Browser", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<NativePaneContent::Unavailable>) {
  static constexpr json::Field kFields[] = {json::field<&NativePaneContent::Unavailable::message>("message")};
  static constexpr json::Record kRecord = json::struct_variant_record("NativePaneContent::Unavailable", kFields);
  return kRecord;
}

// The indexes follow the order of alternatives in `v`, so they must be changed along with the
// variant.
const json::Enum& json_description(json::Tag<NativePaneContent>) {
  static constexpr json::Variant kVariants[] = {
      json::struct_variant<&NativePaneContent::v, 0>("Terminal"),
      json::struct_variant<&NativePaneContent::v, 1>("Browser"),
      json::struct_variant<&NativePaneContent::v, 2>("Unavailable"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&NativePaneContent::v>("NativePaneContent", kVariants);
  return kEnum;
}

// `generation` is what validate_watched_terminal_frame compares to tell whether the pane still
// shows the watched terminal.
const json::Record& json_description(json::Tag<NativePaneFrame>) {
  static constexpr json::Field kFields[] = {
      json::field<&NativePaneFrame::window>("window"),
      json::field<&NativePaneFrame::generation>("generation"),
      json::field<&NativePaneFrame::content>("content"),
  };
  static constexpr json::Record kRecord = json::record("NativePaneFrame", kFields);
  return kRecord;
}

// Agents and panes are separate lists, each matched by id against the corresponding list of the
// request and not by position.
const json::Record& json_description(json::Tag<NativeDesktopFrame>) {
  static constexpr json::Field kFields[] = {
      json::field<&NativeDesktopFrame::desktop>("desktop"),
      json::field<&NativeDesktopFrame::revision>("revision"),
      json::field<&NativeDesktopFrame::agents>("agents"),
      json::field<&NativeDesktopFrame::panes>("panes"),
  };
  static constexpr json::Record kRecord = json::record("NativeDesktopFrame", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<NativeTerminalRequest>) {
  static constexpr json::Field kFields[] = {
      json::field<&NativeTerminalRequest::desktop>("desktop"),
      json::field<&NativeTerminalRequest::window>("window"),
      json::field<&NativeTerminalRequest::generation>("generation"),
  };
  static constexpr json::Record kRecord = json::record("NativeTerminalRequest", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<NativePaneInput::TerminalBytes>) {
  static constexpr json::Field kFields[] = {json::field<&NativePaneInput::TerminalBytes::bytes>("bytes")};
  static constexpr json::Record kRecord = json::struct_variant_record("NativePaneInput::TerminalBytes", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<NativePaneInput::TerminalPaste>) {
  static constexpr json::Field kFields[] = {json::field<&NativePaneInput::TerminalPaste::text>("text")};
  static constexpr json::Record kRecord = json::struct_variant_record("NativePaneInput::TerminalPaste", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<NativePaneInput::TerminalResize>) {
  static constexpr json::Field kFields[] = {
      json::field<&NativePaneInput::TerminalResize::rows>("rows"),
      json::field<&NativePaneInput::TerminalResize::cols>("cols"),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("NativePaneInput::TerminalResize", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<NativePaneInput::TerminalScroll>) {
  static constexpr json::Field kFields[] = {json::field<&NativePaneInput::TerminalScroll::lines>("lines")};
  static constexpr json::Record kRecord = json::struct_variant_record("NativePaneInput::TerminalScroll", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<NativePaneInput::TerminalScrollTo>) {
  static constexpr json::Field kFields[] = {json::field<&NativePaneInput::TerminalScrollTo::offset>("offset")};
  static constexpr json::Record kRecord = json::struct_variant_record("NativePaneInput::TerminalScrollTo", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<NativePaneInput::Browser>) {
  static constexpr json::Field kFields[] = {json::field<&NativePaneInput::Browser::input>("input")};
  static constexpr json::Record kRecord = json::struct_variant_record("NativePaneInput::Browser", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<NativePaneInput::BrowserControl>) {
  static constexpr json::Field kFields[] = {json::field<&NativePaneInput::BrowserControl::human>("human")};
  static constexpr json::Record kRecord = json::struct_variant_record("NativePaneInput::BrowserControl", kFields);
  return kRecord;
}

// Seven alternatives, numbered as they stand in `v`. A new one needs an entry here and an overload
// in validate_native_pane_input.
const json::Enum& json_description(json::Tag<NativePaneInput>) {
  static constexpr json::Variant kVariants[] = {
      json::struct_variant<&NativePaneInput::v, 0>("TerminalBytes"),
      json::struct_variant<&NativePaneInput::v, 1>("TerminalPaste"),
      json::struct_variant<&NativePaneInput::v, 2>("TerminalResize"),
      json::struct_variant<&NativePaneInput::v, 3>("TerminalScroll"),
      json::struct_variant<&NativePaneInput::v, 4>("TerminalScrollTo"),
      json::struct_variant<&NativePaneInput::v, 5>("Browser"),
      json::struct_variant<&NativePaneInput::v, 6>("BrowserControl"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&NativePaneInput::v>("NativePaneInput", kVariants);
  return kEnum;
}

const json::Record& json_description(json::Tag<NativeInputRequest>) {
  static constexpr json::Field kFields[] = {
      json::field<&NativeInputRequest::desktop>("desktop"),
      json::field<&NativeInputRequest::window>("window"),
      json::field<&NativeInputRequest::generation>("generation"),
      json::field<&NativeInputRequest::input>("input"),
  };
  static constexpr json::Record kRecord = json::record("NativeInputRequest", kFields);
  return kRecord;
}

namespace {

// Applies to windows and agents separately: a request may name 16 of each.
constexpr std::size_t kMaxRequested = 16;
constexpr std::size_t kMaxTerminalBytes = 4096;
constexpr std::size_t kMaxPaste = 16384;
// Limits rows times columns, not each side, so a very wide terminal is allowed if it is low
// enough.
constexpr std::uint32_t kMaxTerminalCells = 32768;
constexpr std::int64_t kMaxScrollLines = 4096;
constexpr std::uint64_t kMaxHistoryOffset = 100000;
constexpr float kMaxBrowserScroll = 4096.0f;
constexpr std::uint32_t kMaxBrowserSide = 2048;
constexpr std::size_t kMaxAgentText = 120000;
constexpr std::size_t kMaxShortText = 256;
// 2 MiB for one terminal's JSON. Sixteen such panes would make 32 MiB, so kMaxFrameJson is needed
// besides.
constexpr std::size_t kMaxGridJson = 2097152;
// The base64 form of kMaxJpegBytes: 1125000 / 3 * 4 = 1500000. Change the two together, or the
// encoder will produce images that the validator refuses.
constexpr std::size_t kMaxJpegText = 1500000;
constexpr std::size_t kMaxJpegBytes = 1125000;
// 6 MiB, used for three sizes: the plain JSON, the base64 text of the compressed frame, and the
// output of decompression.
constexpr std::size_t kMaxFrameJson = 6291456;

// An absent text passes; the length is counted in bytes.
bool short_text(const std::optional<std::string>& text) { return !text || text->size() <= kMaxShortText; }

// A set keeps one of each id, so a repeat makes it smaller than the list: two equal ids give 1
// against 2. The size test comes first and spares building a set from an overlong list. An empty
// list passes.
bool distinct_within_bound(const std::vector<Uuid>& ids) {
  return ids.size() <= kMaxRequested && std::set<Uuid>(ids.begin(), ids.end()).size() == ids.size();
}

// Fractions of the pane; NaN has already been refused by the general check.
bool in_pane(float a) { return a >= 0.0f && a <= 1.0f; }

// Adds the limits of a browser pane to those of any surface. Kinds of input not named below face
// the general check alone.
std::optional<std::string> browser_input(const SurfaceInput& input) {
  // Has to run first, because the comparisons below rely on it: a NaN scroll distance would not
  // compare greater than the limit and would pass.
  if (auto general = validate_surface_input(input)) return general;
  if (const auto* m = std::get_if<SurfaceInput::PointerMove>(&input.v)) {
    if (!in_pane(m->x) || !in_pane(m->y)) return "browser pointer is outside its pane";
  } else if (const auto* b = std::get_if<SurfaceInput::PointerButton>(&input.v)) {
    if (!in_pane(b->x) || !in_pane(b->y)) return "browser pointer is outside its pane";
  } else if (const auto* s = std::get_if<SurfaceInput::Scroll>(&input.v)) {
    // The position must lie in the pane, while the distances may be negative and are limited by
    // magnitude.
    if (!in_pane(s->x) || !in_pane(s->y) || std::abs(s->dx) > kMaxBrowserScroll || std::abs(s->dy) > kMaxBrowserScroll)
      return "browser scroll exceeds its pane bounds";
  } else if (const auto* r = std::get_if<SurfaceInput::Resize>(&input.v)) {
    if (r->width > kMaxBrowserSide || r->height > kMaxBrowserSide) return "browser dimensions exceed limits";
  }
  return std::nullopt;
}

}  // namespace

// Asking for no windows and no agents is valid. Ids may not repeat within a list, but the two
// lists are not compared with each other.
std::optional<std::string> validate_native_desktop_request(const NativeDesktopRequest& request) {
  if (!distinct_within_bound(request.windows) || !distinct_within_bound(request.agents))
    return "request at most 16 distinct panes and agents";
  return std::nullopt;
}

std::optional<std::string> validate_native_pane_input(const NativePaneInput& input) {
  // std::visit needs an overload for every alternative, so a new kind of input does not compile
  // until it has been given a rule here.
  struct Check {
    std::optional<std::string> operator()(const NativePaneInput::TerminalBytes& b) const {
      // Empty input is refused here, unlike an empty paste, which the next rule lets through.
      if (b.bytes.empty() || b.bytes.size() > kMaxTerminalBytes) return "terminal input requires 1 to 4096 bytes";
      return std::nullopt;
    }
    std::optional<std::string> operator()(const NativePaneInput::TerminalPaste& p) const {
      // The limit counts bytes. The search uses the string's full length, so it also finds a null
      // in the middle of the text.
      if (p.text.size() > kMaxPaste || p.text.find('\0') != std::string::npos)
        return "terminal paste exceeds 16 KiB or contains null";
      return std::nullopt;
    }
    // 256 rows by 128 columns is exactly 32768 cells and passes; 256 by 129 is 33024 and is
    // refused. A zero side is tested separately, since its product would be within the limit.
    std::optional<std::string> operator()(const NativePaneInput::TerminalResize& r) const {
      // Both sides fit 16 bits, so the product fits 32.
      if (r.rows == 0 || r.cols == 0 || std::uint32_t{r.rows} * std::uint32_t{r.cols} > kMaxTerminalCells)
        return "terminal dimensions exceed limits";
      return std::nullopt;
    }
    std::optional<std::string> operator()(const NativePaneInput::TerminalScroll& s) const {
      // Widened before std::abs, because the most negative value of a narrower type has no
      // positive counterpart in it.
      if (std::abs(std::int64_t{s.lines}) > kMaxScrollLines) return "terminal scroll exceeds limits";
      return std::nullopt;
    }
    std::optional<std::string> operator()(const NativePaneInput::TerminalScrollTo& s) const {
      if (s.offset > kMaxHistoryOffset) return "terminal history offset exceeds limits";
      return std::nullopt;
    }
    std::optional<std::string> operator()(const NativePaneInput::Browser& b) const { return browser_input(b.input); }
    // Carries nothing that has a limit, so it is accepted as it is.
    std::optional<std::string> operator()(const NativePaneInput::BrowserControl&) const { return std::nullopt; }
  };
  return std::visit(Check{}, input.v);
}

std::optional<std::string> validate_native_pane(const NativePaneFrame& pane) {
  if (const auto* t = std::get_if<NativePaneContent::Terminal>(&pane.content.v)) {
    // The structure is checked before the snapshot is turned into JSON merely to measure it.
    if (auto grid = validate_terminal_grid(t->snapshot)) return grid;
    if (json::to_text(t->snapshot).size() > kMaxGridJson) return "terminal grid exceeds limits";
  } else if (const auto* b = std::get_if<NativePaneContent::Browser>(&pane.content.v)) {
    // The text's length is tested before decoding, so an oversized image is refused without that
    // work. The decoded bytes are discarded: this proves valid base64, not that the content is a
    // JPEG.
    if (b->width < 1 || b->width > kMaxBrowserSide || b->height < 1 || b->height > kMaxBrowserSide ||
        b->jpeg.size() > kMaxJpegText || !os::decode_base64_strict(b->jpeg))
      return "browser frame exceeds limits";
  } else if (const auto* u = std::get_if<NativePaneContent::Unavailable>(&pane.content.v)) {
    if (u->message.size() > kMaxShortText) return "pane status exceeds limits";
  }
  return std::nullopt;
}

// Checks everything except pane contents and total size, which makes it cheap enough to share with
// the watched terminal. The frame may hold fewer agents and panes than requested, even none, but
// no others and none twice.
std::optional<std::string> validate_native_frame_outline(const NativeDesktopFrame& frame,
                                                         const NativeDesktopRequest& request) {
  // The request is checked too, so its lists are known to be short and free of repeats before they
  // are searched.
  if (auto refused = validate_native_desktop_request(request)) return refused;
  auto requested = [](const std::vector<Uuid>& list, const Uuid& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
  };
  // The sizes are part of `matches`, so for an overlong frame the loops below stop short at the
  // first operand and search nothing.
  bool matches = frame.desktop == request.desktop && frame.agents.size() <= kMaxRequested &&
                 frame.panes.size() <= kMaxRequested;
  std::set<Uuid> agents, windows;
  // insert().second is false for an id already seen, which turns a repeated agent into a mismatch.
  for (const auto& a : frame.agents)
    matches = matches && requested(request.agents, a.agent) && agents.insert(a.agent).second;
  for (const auto& p : frame.panes)
    matches = matches && requested(request.windows, p.window) && windows.insert(p.window).second;
  if (!matches) return "native frame does not match the requested desktop";
  // Texts are looked at only once the ids match, so a frame for another desktop is reported as
  // such and not as too long.
  for (const auto& a : frame.agents) {
    if (a.text.size() > kMaxAgentText || a.status.size() > kMaxShortText || !short_text(a.model) ||
        !short_text(a.account_label))
      return "native agent display exceeds limits";
  }
  return std::nullopt;
}

std::optional<std::string> validate_native_desktop_frame(const NativeDesktopFrame& frame,
                                                         const NativeDesktopRequest& request) {
  // Run first: it limits the number of panes before the costlier checks of each one.
  if (auto refused = validate_native_frame_outline(frame, request)) return refused;
  for (const auto& p : frame.panes)
    if (auto refused = validate_native_pane(p)) return refused;
  // The frame is encoded in full just to learn its size, since panes that each keep their limit
  // can exceed it together.
  auto json = encode_native_desktop_frame(frame);
  if (!json) return "native frame encoding failed";
  if (json->size() > kMaxFrameJson) return "native desktop exceeds its frame limit";
  return std::nullopt;
}

std::optional<std::string> validate_watched_terminal_frame(const NativeTerminalRequest& watch,
                                                           const NativeDesktopFrame& frame) {
  // The request is rebuilt with one window and no agents, so a frame that carries any agent is
  // refused as a mismatch.
  if (auto refused = validate_native_frame_outline(frame, native_pane_request(watch.desktop, watch.window)))
    return refused;
  // The outline accepts a frame without panes, so the count is tested here, and first, because the
  // other two conditions read panes[0]. A new generation or content other than a terminal ends the
  // watch with the same message.
  if (frame.panes.size() != 1 || frame.panes[0].generation != watch.generation ||
      !std::holds_alternative<NativePaneContent::Terminal>(frame.panes[0].content.v))
    return "terminal process changed";
  return std::nullopt;
}

[[nodiscard]] std::expected<std::string, std::string> encode_browser_image(std::string_view jpeg) {
  // The limit is on the raw bytes; a full 1125000 become 1500000 characters, just what
  // validate_native_pane still accepts.
  if (jpeg.size() > kMaxJpegBytes) return std::unexpected(std::string("browser image exceeds limits"));
  return os::encode_base64(jpeg);
}

// The empty third member means that no agents are asked for.
NativeDesktopRequest native_pane_request(const Uuid& desktop, const Uuid& window) {
  return NativeDesktopRequest{desktop, {window}, {}};
}

[[nodiscard]] std::expected<std::string, std::string> encode_native_desktop_frame(const NativeDesktopFrame& frame) {
  std::string json;
  // Only a starting size; the string grows as needed.
  json.reserve(128);
  json::write(json, frame);
  return json;
}

// Only sizes are checked here, not contents; a frame that breaks the pane limits can still be
// packed if it is small enough.
[[nodiscard]] std::expected<std::string, std::string> encode_compressed_native_frame(const NativeDesktopFrame& frame) {
  auto json = encode_native_desktop_frame(frame);
  if (!json) return std::unexpected(std::string("Invalid native frame"));
  // The receiver inflates to at most this size, so a larger JSON would be refused there however
  // well it compressed.
  if (json->size() > kMaxFrameJson) return std::unexpected(std::string("Native frame exceeds limits"));
  auto compressed = terminal_snapshot_codec::deflate_fast(*json);
  if (!compressed) return std::unexpected(std::string("Native compression failed"));
  std::string text = os::encode_base64(*compressed);
  // Tested again because base64 adds a third, and data that hardly compresses can end up longer
  // than its JSON: 6 MiB left uncompressed would become 8 MiB of text.
  if (text.size() > kMaxFrameJson) return std::unexpected(std::string("Compressed frame exceeds limits"));
  return text;
}

[[nodiscard]] std::expected<NativeDesktopFrame, std::string> decode_compressed_native_frame(std::string_view text) {
  using terminal_snapshot_codec::Inflated;
  // Comes before decoding, so the work and memory spent on the text are limited by its length.
  if (text.size() > kMaxFrameJson) return std::unexpected(std::string("Compressed frame exceeds limits"));
  auto compressed = os::decode_base64_strict(text);
  if (!compressed) return std::unexpected(std::string("Invalid compressed frame"));
  std::string json;
  // Compressed data can expand to many times its size, so the limit is given to the inflater and
  // not tested on the finished string.
  switch (terminal_snapshot_codec::inflate_bounded(*compressed, kMaxFrameJson, json)) {
    case Inflated::Ok:
      break;
    case Inflated::Damaged:
      return std::unexpected(std::string("Invalid compressed frame"));
    case Inflated::TooLarge:
      return std::unexpected(std::string("Expanded native frame exceeds limits"));
    // Bytes after the end of the compressed data are refused, not ignored.
    case Inflated::Trailing:
      return std::unexpected(std::string("Trailing compressed frame data"));
  }
  // Succeeds for any text that reads as a frame. Ids, limits and pane contents still need
  // validate_native_desktop_frame or validate_watched_terminal_frame.
  auto frame = json::from_message<NativeDesktopFrame>(json);
  if (!frame) return std::unexpected(std::string("Invalid native frame"));
  return std::move(*frame);
}

}  // namespace zintu::wire
