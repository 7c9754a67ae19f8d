/*
 * Turns a viewer's input into a DevTools call and carries the outcome back to that viewer.
 * apply_pane_input checks that the message is still current, then passes page input to
 * dispatch_browser_input and a hand-over to set_window_paused. dispatch_browser_input pauses the
 * page first where the input takes it over, then sends through ask_page, whose handler reports to
 * the InputDone callback. A failed check reports through the same callback at once, so the viewer
 * is answered by one path either way.
 */
#include "browser/input.h"

#include <string_view>
#include <variant>

#include "browser/hand_over.h"
#include "native_panes/pane_registry.h"
#include "zintu/wire/browser_keys.h"

namespace zintu::browser {
namespace {

using wire::SurfaceInput;

json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object out;
  for (const auto& [key, value] : members) out.push_back(std::string(key), value);
  return json::Value(std::move(out));
}

// The page's name of a button; one the page has no name for is "none".
std::string_view button_name(const wire::PointerButton::Left&) { return "left"; }
std::string_view button_name(const wire::PointerButton::Right&) { return "right"; }
std::string_view button_name(const wire::PointerButton::Middle&) { return "middle"; }
std::string_view button_name(const wire::PointerButton::Other&) { return "none"; }
std::string_view button_name(const wire::PointerButton& button) {
  return std::visit([](const auto& b) { return button_name(b); }, button.v);
}

// Finds the Windows virtual-key code for a key's name. A letter takes the code of its capital, so
// "a" and "A" both give 65, and a digit its ASCII code, so "7" gives 55. Longer names are looked
// up in the table, and one not listed there gives 0.
std::uint32_t virtual_key_code(std::string_view key) {
  if (key == " ") return 32;
  if (key.size() == 1) {
    const char c = key[0];
    return static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  static constexpr std::pair<std::string_view, std::uint32_t> kCodes[] = {
      {"Tab", 9},        {"End", 35},       {"Home", 36},      {"Enter", 13},      {"Escape", 27},
      {"Delete", 46},    {"PageUp", 33},    {"ArrowUp", 38},   {"PageDown", 34},   {"Backspace", 8},
      {"ArrowLeft", 37}, {"ArrowDown", 40}, {"ArrowRight", 39},
  };
  for (const auto& [name, code] : kCodes) {
    if (key == name) return code;
  }
  return 0;
}

// A press, a key going down or text: the moments a viewer takes the page over.
bool takes_over(const SurfaceInput& input) {
  // Only the press counts. A release, like a move, a scroll or a resize, reaches the page without
  // pausing it for the agents.
  if (const auto* b = std::get_if<SurfaceInput::PointerButton>(&input.v)) return b->pressed;
  if (const auto* k = std::get_if<SurfaceInput::Key>(&input.v)) return k->pressed;
  return std::holds_alternative<SurfaceInput::Text>(input.v);
}

// The check callback runs last, after the tests that need only the message itself. A missing flag
// or callback counts as not current. Holding a right is not enough: an input queued under
// generation 4 is refused when the check now returns 5.
bool current(const PaneInput& message) {
  if (!message.still_wanted || !message.still_wanted->load()) return false;
  if (std::chrono::steady_clock::now() - message.queued_at >= kInputFreshness) return false;
  if (!message.check) return false;
  auto generation = message.check(message.input);
  return generation && *generation == message.input_generation;
}

}  // namespace

json::Value key_event_params(const SurfaceInput::Key& key) {
  const wire::Modifiers& m = key.modifiers;
  const auto mapped = wire::map_browser_key(key.code, m.shift);
  const std::optional<std::string> typed = mapped ? mapped->text : std::nullopt;
  // Without mapped text the key's code doubles as its name, and virtual_key_code then looks that
  // up: the name "ArrowLeft" gives 37.
  const std::string name = typed ? *typed : key.code;
  // The viewer's command key acts as control on the host.
  const std::uint32_t modifiers = (m.alt ? 1 : 0) + (m.control || m.command ? 2 : 0) + (m.shift ? 8 : 0);
  json::Object params;
  params.push_back("type", key.pressed ? "keyDown" : "keyUp");
  params.push_back("code", key.code);
  params.push_back("key", name);
  params.push_back("windowsVirtualKeyCode", virtual_key_code(name));
  params.push_back("modifiers", modifiers);
  // Text makes Chrome insert the character, so it goes only with a press, and not with a shortcut:
  // Ctrl+C must not carry a "c" to be typed.
  if (key.pressed && !m.control && !m.command && typed) {
    params.push_back("text", *typed);
    params.push_back("unmodifiedText", *typed);
  }
  return json::Value(std::move(params));
}

void dispatch_browser_input(BrowserWorkerState& worker, const Uuid& window, const SurfaceInput& input, InputDone then) {
  if (takes_over(input)) {
    const auto page = worker.pages.find(window);
    if (page == worker.pages.end()) return then(worker, fail(kNotOpen));
    // A page already paused skips the hand-over, which would otherwise write the file again for
    // each key typed.
    if (!page->second.paused) {
      // When the hand-over fails the input is dropped, so it does not act on a page that agents
      // still use.
      if (auto paused = set_window_paused(worker, window, true); !paused) return then(worker, std::move(paused));
    }
  }
  const auto page = worker.pages.find(window);
  if (page == worker.pages.end()) return then(worker, fail(kNotOpen));
  BrowserPage& p = page->second;
  // Viewers' positions are scaled by the page's own size: x = 0.5 on a page 1280 wide becomes 640.
  const auto at = [&](float x, float y) {
    return std::pair{static_cast<double>(x * static_cast<float>(p.width)),
                     static_cast<double>(y * static_cast<float>(p.height))};
  };
  const auto send = [&](std::string_view method, json::Value params) {
    // `then` is captured by value because Chrome's answer may come after this call has returned.
    // The reply's content is discarded; only success or the error goes on.
    ask_page(worker, window, method, std::move(params), [then](BrowserWorkerState& w, RequestOutcome reply) {
      then(w, reply ? std::expected<void, AppError>{} : std::unexpected(std::move(reply.error())));
    });
  };
  std::visit(
      [&](const auto& in) {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, SurfaceInput::PointerMove>) {
          const auto [x, y] = at(in.x, in.y);
          return send("Input.dispatchMouseEvent", object({{"type", "mouseMoved"}, {"x", x}, {"y", y}}));
        } else if constexpr (std::is_same_v<T, SurfaceInput::PointerButton>) {
          const auto [x, y] = at(in.x, in.y);
          return send("Input.dispatchMouseEvent", object({{"type", in.pressed ? "mousePressed" : "mouseReleased"},
                                                          {"button", button_name(in.button)},
                                                          {"clickCount", 1},
                                                          {"x", x},
                                                          {"y", y}}));
        } else if constexpr (std::is_same_v<T, SurfaceInput::Scroll>) {
          const auto [x, y] = at(in.x, in.y);
          return send("Input.dispatchMouseEvent",
                      object({{"type", "mouseWheel"}, {"x", x}, {"y", y}, {"deltaX", static_cast<double>(in.dx)}, {"deltaY", static_cast<double>(in.dy)}}));
        } else if constexpr (std::is_same_v<T, SurfaceInput::Key>) {
          return send("Input.dispatchKeyEvent", key_event_params(in));
        } else if constexpr (std::is_same_v<T, SurfaceInput::Text>) {
          return send("Input.insertText", object({{"text", in.text}}));
        } else if constexpr (std::is_same_v<T, SurfaceInput::Resize>) {
          // Checked before any field changes, so a refused size leaves the page's size and
          // generation as they were.
          if (in.width < 1 || in.width > kMaxPageSide || in.height < 1 || in.height > kMaxPageSide) {
            return then(worker, fail(kInvalidSize));
          }
          p.width = in.width;
          p.height = in.height;
          // The counter belongs to the worker, so pages resized here do not share a number.
          // take_picture stores later frames under this generation, which is why it is set before
          // the panes are told of it.
          p.generation = ++worker.pane_generation;
          // Viewers learn of the new presentation before Chrome draws it.
          native_panes::update_browser_pane(*worker.panes, window, p.generation);
          return send("Emulation.setDeviceMetricsOverride", object({{"width", in.width},
                                                                     {"height", in.height},
                                                                     {"deviceScaleFactor", 1},
                                                                     {"mobile", false}}));
        } else {
          then(worker, {});  // focus and keyframe requests need nothing of Chrome
        }
      },
      input.v);
}

void reply_pane_input(PaneInput& message, PaneReply outcome) { message.reply.send(std::move(outcome)); }

void apply_pane_input(BrowserWorkerState& worker, PaneInput message) {
  // The viewer is answered when Chrome has taken the input.
  const auto held = std::make_shared<PaneInput>(std::move(message));
  const InputDone answer = [held](BrowserWorkerState&, std::expected<void, AppError> outcome) {
    reply_pane_input(*held, outcome ? PaneReply{} : PaneReply(std::unexpected(outcome.error().message())));
  };
  // Tested when the worker gets to the message, since the right or the half second may have run
  // out while it was queued.
  if (!current(*held)) return answer(worker, fail(kAccessChanged));
  if (const auto* browser = std::get_if<wire::NativePaneInput::Browser>(&held->input.v)) {
    return dispatch_browser_input(worker, held->window, browser->input, answer);
  }
  if (const auto* control = std::get_if<wire::NativePaneInput::BrowserControl>(&held->input.v)) {
    // A hand-over asks nothing of Chrome, so its outcome is known and answered at once.
    return answer(worker, set_window_paused(worker, held->window, control->human));
  }
  answer(worker, fail(kInvalidInput));
}

}  // namespace zintu::browser
