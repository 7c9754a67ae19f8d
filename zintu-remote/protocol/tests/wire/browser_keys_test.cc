/*
 * Two tables pin which keys and input events a browser pane accepts. map_browser_key turns a key
 * code and the shift state into a key name with the text it types, or into nothing for codes
 * outside its set. validate_browser_input judges a whole input event, and codes the first table
 * refuses, such as F5 and keya, are refused there as well. The cases share no state, and a failure
 * prints the case it came from.
 */
#include "zintu/wire/browser_keys.h"

#include <gtest/gtest.h>

#include <limits>

namespace zintu::wire {
namespace {

TEST(BrowserKeys, NamedAndTypingKeys) {
  struct Case {
    std::string_view code;
    bool shift;
    // The first string names the key and the second is the text it types, absent for keys such as
    // Enter. Shift with KeyA keeps the name a and types A, but with Digit2 both become @. Codes
    // match exactly, with case and length.
    std::optional<BrowserKey> want;
  };
  const Case cases[] = {
      {"Enter", false, BrowserKey{"enter", std::nullopt}},
      {"ArrowUp", true, BrowserKey{"up", std::nullopt}},
      {"Backspace", false, BrowserKey{"backspace", std::nullopt}},
      {"KeyA", false, BrowserKey{"a", "a"}},
      {"KeyA", true, BrowserKey{"a", "A"}},
      {"KeyZ", true, BrowserKey{"z", "Z"}},
      {"Digit0", true, BrowserKey{")", ")"}},
      {"Digit2", true, BrowserKey{"@", "@"}},
      {"Digit7", false, BrowserKey{"7", "7"}},
      {"Space", true, BrowserKey{"space", " "}},
      {"Quote", true, BrowserKey{"\"", "\""}},
      {"Backslash", false, BrowserKey{"\\", "\\"}},
      {"Backslash", true, BrowserKey{"|", "|"}},
      {"BracketRight", true, BrowserKey{"}", "}"}},
      {"Backquote", false, BrowserKey{"`", "`"}},
      {"keya", false, std::nullopt},
      {"KeyAA", false, std::nullopt},
      {"Key1", false, std::nullopt},
      {"Digitx", false, std::nullopt},
      {"F5", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(map_browser_key(c.code, c.shift), c.want) << c.code << " " << c.shift;
}

TEST(BrowserKeys, WhatABrowserPaneTakes) {
  using In = SurfaceInput;
  // NaN compares false with every bound, so a check that asks whether a value is outside the range
  // would let it through.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const auto key = [](std::string code, Modifiers m) { return In{In::Key{std::move(code), true, m}}; };
  struct Case {
    std::string_view what;
    In input;
    bool want;
  };
  // Bounds are inclusive: 0 to 1 for positions, 1000 either way for the wheel, 1 to 4096 bytes for
  // text. U+0085 and U+00A0 share their first UTF-8 byte, but only the former is a control
  // character. Modifiers depend on the key: alt goes with an arrow but not with a letter, and
  // control with C but not with V.
  const Case cases[] = {
      {"pointer at (0, 1)", In{In::PointerMove{0, 1}}, true},
      {"pointer past the right edge", In{In::PointerMove{1.0001f, 0.5f}}, false},
      {"pointer at NaN", In{In::PointerMove{nan, 0.5f}}, false},
      {"button at infinity", In{In::PointerButton{{}, true, 0.5f, inf}}, false},
      {"button inside", In{In::PointerButton{{}, true, 0.5f, 0.25f}}, true},
      {"wheel of 1000", In{In::Scroll{0.5f, 0.5f, 0, 1000}}, true},
      {"wheel of -1000", In{In::Scroll{0.5f, 0.5f, -1000, 0}}, true},
      {"wheel of 1000.5", In{In::Scroll{0.5f, 0.5f, 0, 1000.5f}}, false},
      {"wheel of NaN", In{In::Scroll{0.5f, 0.5f, nan, 0}}, false},
      {"text of 4096 bytes", In{In::Text{std::string(4096, 'a')}}, true},
      {"text of 4097 bytes", In{In::Text{std::string(4097, 'a')}}, false},
      {"empty text", In{In::Text{""}}, false},
      {"a tab", In{In::Text{"a\tb"}}, false},
      {"a newline", In{In::Text{"a\nb"}}, false},
      {"U+0085", In{In::Text{"a\xC2\x85"}}, false},
      {"U+00A0", In{In::Text{"a\xC2\xA0"}}, true},
      {"control+KeyV", key("KeyV", {.control = true}), false},
      {"control+KeyC", key("KeyC", {.control = true}), true},
      {"control+KeyW", key("KeyW", {.control = true}), true},
      {"alt+ArrowLeft", key("ArrowLeft", {.alt = true}), true},
      {"shift+control+alt+End", key("End", {.shift = true, .control = true, .alt = true}), true},
      {"alt+KeyA", key("KeyA", {.alt = true}), false},
      {"control+Delete", key("Delete", {.control = true}), true},
      {"command+ArrowUp", key("ArrowUp", {.command = true}), false},
      {"command+Delete", key("Delete", {.command = true}), false},
      {"command+KeyA", key("KeyA", {.command = true}), false},
      {"F5", key("F5", {}), false},
      {"keya", key("keya", {}), false},
      {"Enter", key("Enter", {}), true},
      {"a resize", In{In::Resize{800, 600}}, false},
      {"a keyframe request", In{In::RequestKeyframe{}}, true},
      {"focus", In{In::Focus{true}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_browser_input(c.input), c.want) << c.what;
}

}  // namespace
}  // namespace zintu::wire
