#include "zintu/wire/browser_keys.h"

#include <gtest/gtest.h>

namespace zintu::wire {
namespace {

TEST(BrowserKeys, NamedAndTypingKeys) {
  struct Case {
    std::string_view code;
    bool shift;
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

}  // namespace
}  // namespace zintu::wire
