// The end of a Chrome process, against stand-ins started as Chrome is (the
// program named by ZINTU_CHROME, the pipe on descriptors 3 and 4): one that
// quits when its pipe ends, as Chrome does, noting that it did, and one that
// never looks at its pipe.
#include "zintu/chrome/chrome.h"

#include <signal.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "zintu/test_support/env.h"
#include "zintu/test_support/eventually.h"
#include "zintu/test_support/files.h"
#include "zintu/test_support/temp_dir.h"

namespace zintu::chrome::chrome_test {
namespace {

using test_support::read_file;

constexpr std::string_view kQuitsAtTheEndOfItsPipe =
    "#!/bin/sh\n"
    "cat <&3 >/dev/null\n"
    "echo quit > \"$(dirname \"$0\")/ended\"\n";
constexpr std::string_view kIgnoresItsPipe = "#!/bin/sh\nexec sleep 600\n";

class ChromeEndTest : public ::testing::Test {
 protected:
  //! Starts the stand-in `script` as the profile's Chrome.
  BrowserProcess launch(std::string_view script, std::chrono::milliseconds quit_wait,
                        std::chrono::milliseconds last_words_window = kLastWordsWindow) {
    const std::string program = tmp_.file("bin/chrome", script, 0700);
    test_support::EnvVar chrome("ZINTU_CHROME", program.c_str());
    auto launched = launch_chrome(tmp_.path() / "data", new_id(), {}, quit_wait, last_words_window);
    if (!launched) ADD_FAILURE() << launched.error().report();
    return std::move(*launched);
  }
  static bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  test_support::TempDir tmp_;
};

TEST_F(ChromeEndTest, ADroppedChromeQuitsOnItsOwnWhenItsPipeEnds) {
  pid_t pid = -1;
  {
    // Long enough for any machine: the stand-in is not killed before it quits.
    BrowserProcess chrome = launch(kQuitsAtTheEndOfItsPipe, std::chrono::seconds(60));
    pid = chrome.pid();
    EXPECT_EQ(chrome.exited(), false);
  }
  // Killed, it would have left no note: only a Chrome that quits cleans up.
  EXPECT_EQ(read_file(tmp_.path() / "bin" / "ended"), "quit\n");
  EXPECT_TRUE(gone(pid));
}

TEST_F(ChromeEndTest, AChromeThatDoesNotQuitIsKilledAfterItsQuitWait) {
  pid_t pid = -1;
  {
    BrowserProcess chrome = launch(kIgnoresItsPipe, std::chrono::milliseconds(50));
    pid = chrome.pid();
  }
  EXPECT_TRUE(gone(pid));
}

TEST_F(ChromeEndTest, OnlyWhatAKilledChromeSaidLastIsQuotedAsItsEnd) {
  // Each stand-in says something as it starts, and, once the host writes to
  // its pipe well after that, its last word and its end.
  struct Case {
    std::string_view ends;
    std::string_view expected;
  };
  const Case cases[] = {
      {"kill -9 $$", "Chrome was killed by signal 9; it said: last word"},
      // A Chrome that ends itself says why, whenever it said it.
      {"exit 3", "Chrome exited with status 3; it said: starting up | last word"},
  };
  constexpr auto kWindow = std::chrono::milliseconds(300);
  for (const Case& c : cases) {
    const std::string script = "#!/bin/sh\necho 'starting up' >&2\nhead -c 1 <&3 >/dev/null\necho 'last word' >&2\n" +
                               std::string(c.ends) + "\n";
    BrowserProcess chrome = launch(script, std::chrono::seconds(60), kWindow);
    ASSERT_TRUE(test_support::eventually([&] { return chrome.last_words() == std::vector<std::string>{"starting up"}; }));
    const auto heard = std::chrono::steady_clock::now();
    // Its start is then older than the window when it ends.
    ASSERT_TRUE(test_support::eventually([&] { return std::chrono::steady_clock::now() > heard + 2 * kWindow; }));
    ASSERT_TRUE(devtools::devtools_send(chrome.connection(), std::nullopt, "Browser.close", json::Value(json::Object{})));
    ASSERT_TRUE(test_support::eventually([&] { return chrome.exited_within(std::chrono::milliseconds(100)) == true; }));
    EXPECT_EQ(chrome.ending_with_last_words(), c.expected);
  }
}

}  // namespace
}  // namespace zintu::chrome::chrome_test
