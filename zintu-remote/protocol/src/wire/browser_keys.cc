#include "zintu/wire/browser_keys.h"

#include <array>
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

}  // namespace zintu::wire
