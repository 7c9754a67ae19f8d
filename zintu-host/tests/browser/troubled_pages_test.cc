// Pages in trouble, with real Chromium: pages that hang (a script that never
// ends, an alert) beside pages that work, a Chrome killed under its windows,
// and the navigations the state hears of, so that a window comes back where
// it was.
#include <signal.h>

#include <fmt/format.h>

#include "browser/chrome_events.h"
#include "browser/frames.h"
#include "browser/operations.h"
#include "browser_fixture.h"
#include "zintu/devtools/pipe.h"
#include "zintu/json/reader.h"

namespace zintu::browser::troubled_pages_test {
namespace {

using browser::testing::BrowserTest;
using commands::Action;
using Op = commands::BrowserOperation;

constexpr std::string_view kOpened = R"({"opened":true})";

class TroubledPagesTest : public BrowserTest {
 protected:
  // A window of `profile` whose page was opened and navigated to `path`.
  Uuid window_at(const Uuid& profile, const std::string& path) {
    const Uuid window = commit_window(profile).window;
    EXPECT_EQ(open(window), kOpened);
    EXPECT_NE(operate(window, Op{Op::Navigate{.url = site(path)}}).find("frameId"), std::string::npos) << path;
    return window;
  }
  // Two windows of a new profile, `reader` at `path` and `form` at /a.html
  // typed into, and the pid of the profile's Chrome then.
  struct ReaderAndForm {
    Uuid profile;
    Uuid reader;
    Uuid form;
    pid_t chrome = -1;
  };
  void open_reader_beside_typed_form(const std::string& path, ReaderAndForm& out) {
    out.profile = create_profile();
    out.reader = window_at(out.profile, path);
    out.form = window_at(out.profile, "/a.html");
    ASSERT_TRUE(shows(out.reader, path));
    ASSERT_TRUE(shows(out.form, "/a.html"));
    ASSERT_EQ(operate(out.form, Op{Op::Type{.selector = "#field", .text = "typed:kept"}}), "true");
    out.chrome = worker_->browsers.at(out.profile).pid();
  }
  std::optional<std::string> state_url(const Uuid& window) {
    for (const domain::Window& w : state().windows) {
      if (w.id == window) return w.url;
    }
    return std::nullopt;
  }
  // What the worker does between messages, until `done`.
  template <typename Done>
  bool tend_until(Done&& done) {
    return host::testing::eventually([&] {
      // A viewer watches every page.
      for (const auto& [window, page] : worker_->pages) watch(window);
      tend();
      refresh_pane_frames(*worker_);
      return done();
    });
  }
  std::string snapshot(const Uuid& window) { return operate(window, Op{Op::Snapshot{}}); }
};

TEST_F(TroubledPagesTest, HungPagesHoldUpNobodyAndCanBeNavigatedAway) {
  const Uuid busy = create_profile();
  const Uuid spinning[] = {window_at(busy, "/spin.html"), window_at(busy, "/spin.html")};
  const Uuid asking = window_at(busy, "/alert.html");
  const Uuid fine = window_at(create_profile(), "/b.html");
  ASSERT_TRUE(shows(fine, "/b.html"));

  // The spinning pages' pictures never come: they count as failed after
  // their wait and the pages rest; the alert page is not asked at all.
  ASSERT_TRUE(tend_until([&] {
    return worker_->pages.at(spinning[0]).capture_failures > 0 && worker_->pages.at(spinning[1]).capture_failures > 0 &&
           worker_->pages.at(asking).dialog;
  }));
  EXPECT_EQ(worker_->pages.at(asking).capture_id, 0u);
  const std::vector<Uuid> due =
      due_browser_pages(worker_->pages, std::chrono::steady_clock::now() + kCaptureBackoff / 2);
  for (const Uuid& hung : {spinning[0], spinning[1], asking}) {
    EXPECT_EQ(std::count(due.begin(), due.end(), hung), 0) << "not asked again within the back-off";
  }
  // Meanwhile the page that works shows its pictures.
  ASSERT_TRUE(tend_until([&] {
    auto pane = native_panes::browser_pane(*service_.native_panes, fine);
    return pane && pane->picture();
  }));
  EXPECT_TRUE(snapshot(fine).find("Second page") != std::string::npos);

  // The dialog answers at once, and says what holds the page.
  EXPECT_EQ(snapshot(asking), "error: " + std::string(kDialogOpen));
  EXPECT_EQ(operate(asking, Op{Op::Click{.selector = "p"}}), "error: " + std::string(kDialogOpen));

  // Navigate mends each of them.
  for (const Uuid& window : {spinning[0], spinning[1], asking}) {
    EXPECT_NE(operate(window, Op{Op::Navigate{.url = site("/b.html")}}).find("frameId"), std::string::npos);
    EXPECT_TRUE(shows(window, "/b.html"));
    EXPECT_NE(snapshot(window).find("Second page"), std::string::npos);
  }
  EXPECT_FALSE(worker_->pages.at(asking).dialog);
  // The back-off ends with the operation: the mended pages show pictures again.
  ASSERT_TRUE(tend_until([&] {
    auto pane = native_panes::browser_pane(*service_.native_panes, spinning[0]);
    return pane && pane->picture() && worker_->pages.at(spinning[0]).capture_failures == 0;
  }));

  // Reload dismisses a dialog too, and a page held by one still closes.
  EXPECT_NE(operate(asking, Op{Op::Navigate{.url = site("/alert.html")}}).find("frameId"), std::string::npos);
  ASSERT_TRUE(tend_until([&] { return worker_->pages.at(asking).dialog; }));
  EXPECT_EQ(operate(asking, Op{Op::Reload{}}), "{}");
  ASSERT_TRUE(tend_until([&] { return worker_->pages.at(asking).dialog; })) << "the reloaded page asks again";
  close_browser_page(*worker_, asking);
  EXPECT_FALSE(worker_->pages.contains(asking));
  EXPECT_EQ(evaluate(fine, "document.title"), "\"Page B\"");
}

TEST_F(TroubledPagesTest, AnOperationOnAHungPageHoldsUpOnlyItsOwnWindowUntilItsBound) {
  worker_->reply_wait = std::chrono::seconds(3);
  const Uuid spinning = window_at(create_profile(), "/spin.html");
  const Uuid fine = window_at(create_profile(), "/b.html");
  ASSERT_TRUE(shows(fine, "/b.html"));
  // The script spins once a picture of the page no longer comes.
  ASSERT_TRUE(tend_until([&] { return worker_->pages.at(spinning).capture_failures > 0; }));

  const Uuid hung = start(spinning, Op{Op::Snapshot{}});
  const Uuid mend = start(spinning, Op{Op::Navigate{.url = site("/a.html")}});
  ASSERT_TRUE(worker_->operations.contains(spinning));
  EXPECT_EQ(worker_->operations.at(spinning).waiting.size(), 1u) << "the Navigate waits for the Snapshot";
  // The other window's operations come and go meanwhile.
  for (int i = 0; i < 3; ++i) {
    const std::string shot = snapshot(fine);
    EXPECT_NE(shot.find("Second page"), std::string::npos) << i << ": " << shot.substr(0, 300);
  }
  const std::string moved = operate(fine, Op{Op::Navigate{.url = site("/a.html")}});
  EXPECT_EQ(moved.find("error"), std::string::npos) << moved;
  EXPECT_TRUE(worker_->operations.contains(spinning)) << "the hung Snapshot still waits";

  // It ends after its bound, with what happened; the Navigate behind it mends the page.
  ASSERT_TRUE(settle(spinning));
  EXPECT_EQ(result_of(hung), "error: " + std::string(devtools::kTimedOut));
  EXPECT_NE(result_of(mend).find("frameId"), std::string::npos);
  EXPECT_TRUE(shows(spinning, "/a.html"));

  // A script that opens a dialog is answered when the dialog opens, not after the bound.
  EXPECT_EQ(operate(fine, Op{Op::Evaluate{.script = "alert('hi')"}}), "error: " + std::string(kDialogOpen));
  EXPECT_TRUE(worker_->pages.at(fine).dialog);
  EXPECT_NE(operate(fine, Op{Op::Navigate{.url = site("/b.html")}}).find("frameId"), std::string::npos);
  // Navigate answers once the navigation starts; the page is read once it has loaded.
  ASSERT_TRUE(shows(fine, "/b.html"));
  EXPECT_NE(snapshot(fine).find("Second page"), std::string::npos);
}

TEST_F(TroubledPagesTest, NavigationsReachTheStateAndTheWindowReopensThere) {
  const Uuid window = commit_window(create_profile()).window;
  ASSERT_EQ(open(window), kOpened);
  EXPECT_EQ(state_url(window), std::nullopt);
  // The final address after redirects, and one a page gives itself.
  const struct {
    std::string path;
    std::string kept;
  } kCases[] = {{"/moved", "/b.html"}, {"/hop.html", "/hopped.html#there"}, {"/a.html", "/a.html"}};
  for (const auto& c : kCases) {
    EXPECT_NE(operate(window, Op{Op::Navigate{.url = site(c.path)}}).find("frameId"), std::string::npos) << c.path;
    EXPECT_TRUE(tend_until([&] { return state_url(window) == site(c.kept); }))
        << c.path << " left " << state_url(window).value_or("null");
  }
  ASSERT_EQ(open(window), kOpened);
  EXPECT_TRUE(shows(window, "/a.html")) << "reopened at the address the state keeps";
}

// An answer past what the pipe carries fails its operation alone: the
// profile's Chrome and its other windows, typed into, are kept.
TEST_F(TroubledPagesTest, AValueTooLargeFailsOnlyItsOperation) {
  ReaderAndForm pair;
  ASSERT_NO_FATAL_FAILURE(open_reader_beside_typed_form("/large.html", pair));
  const auto& [profile, reader, form, chrome] = pair;
  const std::string too_large = "error: " + std::string(devtools::kResultTooLarge);
  for (const std::string script : {"document.documentElement.outerHTML", "'x'.repeat(3e6)"}) {
    EXPECT_EQ(operate(reader, Op{Op::Evaluate{.script = script}}), too_large) << script;
    EXPECT_EQ(operate(reader, Op{Op::Evaluate{.script = "6 * 7"}}), "42") << "after " << script;
    EXPECT_EQ(operate(form, Op{Op::Evaluate{.script = "document.getElementById('field').value"}}), R"("typed:kept")")
        << "after " << script;
  }
  const std::string whole = operate(reader, Op{Op::Evaluate{.script = "'x'.repeat(1e6)"}});
  EXPECT_EQ(whole, "\"" + std::string(1000000, 'x') + "\"");

  // A page cannot make a Snapshot fail with its title: it is cut as the text is.
  EXPECT_NE(operate(reader, Op{Op::Navigate{.url = site("/titled.html")}}).find("frameId"), std::string::npos);
  ASSERT_TRUE(shows(reader, "/titled.html"));
  ASSERT_TRUE(host::testing::eventually([&] { return evaluate(reader, "document.title.length") == "2200000"; }));
  const std::string shot = snapshot(reader);
  auto text = json::parse_value(shot);
  ASSERT_TRUE(text && text->is_string()) << shot.substr(0, 300);
  auto page = json::parse_value(text->as_string());
  ASSERT_TRUE(page && page->is_object());
  EXPECT_EQ(page->as_object().find("title")->as_string(), std::string(64000, 'T'));
  EXPECT_EQ(page->as_object().find("text")->as_string(), "Long title");

  EXPECT_EQ(worker_->browsers.at(profile).pid(), chrome) << "the profile's Chrome was never started again";
  EXPECT_FALSE(worker_->pages.at(form).orphaned);
  EXPECT_EQ(operate(form, Op{Op::Evaluate{.script = "document.getElementById('field').value"}}), R"("typed:kept")");
}

// Values Chrome sends that the host's reader would refuse, a string cut
// inside an emoji (read with U+FFFD in its place) or nested past the
// reader's bound, answer or fail alone:
// the profile's Chrome and its other windows, typed into, are kept.
TEST_F(TroubledPagesTest, AnOddValueFailsOnlyItsOperation) {
  ReaderAndForm pair;
  ASSERT_NO_FATAL_FAILURE(open_reader_beside_typed_form("/b.html", pair));
  const auto& [profile, reader, form, chrome] = pair;
  const std::string field = "document.getElementById('field').value";
  const std::string fffd = "\xEF\xBF\xBD";
  // `levels` nested arrays.
  const auto nesting = [](int levels) {
    return fmt::format("(() => {{ let a = []; for (let i = 1; i < {}; ++i) a = [a]; return a; }})()", levels);
  };
  const struct {
    std::string script;
    std::string answer;
  } kCases[] = {
      {"'ab\xF0\x9F\x98\x80'.slice(0, 3)", "\"ab" + fffd + "\""},
      // In a name the half stays as its escape, so that two names that
      // differ only in their halves stay two members.
      {R"(({['\ud83d']: 'x\ude00'}))", R"({"\\ud83d":"x)" + fffd + "\"}"},
      {R"(({['\ud83d']: 1, ['\ude00']: 2}))", R"({"\\ud83d":1,"\\ude00":2})"},
      {R"(throw new Error('a\ud83db'))", "error: " + std::string(kEvaluationFailed)},
      // Deeper than an agent's message may carry: the script ran, and the
      // answer says so, with the depth while the reader could count it.
      {nesting(124), "error: The script ran, but its result cannot be passed on: it nests 124 levels, more than the "
                     "123 a result may hold"},
      {nesting(125), "error: The script ran, but its result could not be read: nested deeper than 127 levels"},
      {nesting(131), "error: The script ran, but its result could not be read: nested deeper than 127 levels"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(operate(reader, Op{Op::Evaluate{.script = c.script}}), c.answer) << c.script;
    EXPECT_EQ(operate(reader, Op{Op::Evaluate{.script = "6 * 7"}}), "42") << "after " << c.script;
    EXPECT_EQ(operate(form, Op{Op::Evaluate{.script = field}}), R"("typed:kept")") << "after " << c.script;
    EXPECT_EQ(worker_->browsers.at(profile).pid(), chrome) << "after " << c.script;
  }
  // Nested as deep as an agent's message carries, the value comes back whole.
  EXPECT_EQ(operate(reader, Op{Op::Evaluate{.script = nesting(123)}}), std::string(123, '[') + std::string(123, ']'));
  EXPECT_FALSE(worker_->pages.at(form).orphaned);
  EXPECT_FALSE(worker_->pages.at(reader).orphaned);
}

TEST_F(TroubledPagesTest, AKilledChromeSaysSoThenBringsBackEveryWindowOfItsProfile) {
  const Uuid profile = create_profile();
  const std::string paths[] = {"/a.html", "/b.html", "/long.html"};
  std::vector<Uuid> windows;
  for (const std::string& path : paths) windows.push_back(window_at(profile, path));
  const Uuid other = window_at(create_profile(), "/b.html");
  for (std::size_t i = 0; i < windows.size(); ++i) {
    ASSERT_TRUE(tend_until([&] { return state_url(windows[i]) == site(paths[i]); })) << paths[i];
  }
  const pid_t first = worker_->browsers.at(profile).pid();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(tend_until([&] { return !worker_->browsers.contains(profile); })) << "the end is noticed";
  EXPECT_EQ(worker_->browsers.size(), 1u) << "the other profile's Chrome runs on";

  EXPECT_EQ(snapshot(windows[1]), "error: Browser process ended");
  ASSERT_TRUE(worker_->browsers.contains(profile));
  EXPECT_NE(worker_->browsers.at(profile).pid(), first);
  for (std::size_t i = 0; i < windows.size(); ++i) {
    EXPECT_FALSE(worker_->pages.at(windows[i]).orphaned) << paths[i];
    EXPECT_TRUE(shows(windows[i], paths[i])) << paths[i];
  }
  EXPECT_NE(snapshot(windows[0]).find("First page"), std::string::npos);
  EXPECT_NE(snapshot(other).find("Second page"), std::string::npos);

  // Killed again, the next open of any of its windows brings them all back.
  ::kill(worker_->browsers.at(profile).pid(), SIGKILL);
  ASSERT_TRUE(tend_until([&] { return !worker_->browsers.contains(profile); }));
  ASSERT_EQ(open(windows[2]), kOpened);
  for (std::size_t i = 0; i < windows.size(); ++i) EXPECT_TRUE(shows(windows[i], paths[i])) << paths[i];
}

}  // namespace
}  // namespace zintu::browser::troubled_pages_test
