#include "zintu/wire/browser_keys.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace zintu::wire {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kNamed{{
    {"Tab", "tab"},
    {"End", "end"},
    {"Home", "home"},
    {"Enter", "enter"},
    {"Delete", "delete"},
    {"Escape", "escape"},
    {"PageUp", "pageup"},
    {"PageDown", "pagedown"},
    {"ArrowUp", "up"},
    {"ArrowDown", "down"},
    {"ArrowLeft", "left"},
    {"ArrowRight", "right"},
    {"Backspace", "backspace"},
}};

struct Punctuation {
  std::string_view code;
  char plain;
  char shifted;
};
constexpr std::array<Punctuation, 11> kPunctuation{{
    {"Minus", '-', '_'},
    {"Equal", '=', '+'},
    {"Quote", '\'', '"'},
    {"Comma", ',', '<'},
    {"Period", '.', '>'},
    {"Slash", '/', '?'},
    {"Semicolon", ';', ':'},
    {"Backslash", '\\', '|'},
    {"Backquote", '`', '~'},
    {"BracketLeft", '[', '{'},
    {"BracketRight", ']', '}'},
}};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

BrowserKey typing(char c) { return BrowserKey{std::string(1, lower(c)), std::string(1, c)}; }

bool within_pane(float x, float y) {
  return std::isfinite(x) && std::isfinite(y) && x >= 0 && x <= 1 && y >= 0 && y <= 1;
}

bool wheel_step(float d) { return std::isfinite(d) && std::fabs(d) <= 1000; }

// Below U+0020, and U+007F to U+009F.
bool typed_text_allowed(std::string_view text) {
  if (text.empty() || text.size() > 4096) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 9> kNavigationKeys{"End",       "Home",       "PageUp",     "PageDown", "ArrowUp",
                                                          "ArrowDown", "ArrowLeft", "ArrowRight", "Backspace"};
constexpr std::array<std::string_view, 8> kControlKeys{"KeyA", "KeyC", "KeyD", "KeyE", "KeyK", "KeyU", "KeyW", "KeyZ"};

bool key_allowed(const SurfaceInput::Key& key) {
  const Modifiers& m = key.modifiers;
  const bool navigation = std::find(kNavigationKeys.begin(), kNavigationKeys.end(), key.code) != kNavigationKeys.end();
  if (navigation || key.code == "Delete") {
    if (m.command) return false;
  } else {
    if (m.command || m.alt) return false;
    if (m.control && std::find(kControlKeys.begin(), kControlKeys.end(), key.code) == kControlKeys.end()) return false;
  }
  return map_browser_key(key.code, m.shift).has_value();
}

}  // namespace

std::optional<BrowserKey> map_browser_key(std::string_view code, bool shift) {
  for (const auto& [named, name] : kNamed) {
    if (code == named) return BrowserKey{std::string(name), std::nullopt};
  }
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
    return typing(shift ? code[3] : lower(code[3]));
  }
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') {
    static constexpr std::string_view kShiftedDigits = ")!@#$%^&*(";
    return typing(shift ? kShiftedDigits[static_cast<std::size_t>(code[5] - '0')] : code[5]);
  }
  if (code == "Space") return BrowserKey{"space", " "};
  for (const Punctuation& p : kPunctuation) {
    if (code == p.code) return typing(shift ? p.shifted : p.plain);
  }
  return std::nullopt;
}

bool validate_browser_input(const SurfaceInput& input) {
  if (const auto* move = std::get_if<SurfaceInput::PointerMove>(&input.v)) return within_pane(move->x, move->y);
  if (const auto* button = std::get_if<SurfaceInput::PointerButton>(&input.v)) return within_pane(button->x, button->y);
  if (const auto* scroll = std::get_if<SurfaceInput::Scroll>(&input.v)) {
    return within_pane(scroll->x, scroll->y) && wheel_step(scroll->dx) && wheel_step(scroll->dy);
  }
  if (const auto* key = std::get_if<SurfaceInput::Key>(&input.v)) return key_allowed(*key);
  if (const auto* text = std::get_if<SurfaceInput::Text>(&input.v)) return typed_text_allowed(text->text);
  return !std::holds_alternative<SurfaceInput::Resize>(input.v);
}

}  // namespace zintu::wire
