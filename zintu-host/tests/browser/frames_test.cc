// Pictures of the open pages for viewers: real Chromium, and a fake Chrome
// for the pictures Chromium would never send.
#include <signal.h>

#include "browser/chrome_events.h"
#include "browser/frames.h"
#include "browser/hand_over.h"
#include "browser/input.h"
#include "browser_fixture.h"
#include "zintu/os/base64.h"

namespace zintu::browser::frames_test {
namespace {

namespace fs = std::filesystem;
using browser::testing::BrowserTest;
using namespace std::chrono_literals;

// Asks the due pages for pictures and waits until the window's is answered.
bool pictured(BrowserWorkerState& worker, const Uuid& window) {
  {
    // A viewer looks at it.
    auto guard = native_panes::lock_table(worker.panes->browser_mu);
    // The _locked call relies on the table lock taken just above; the block releases it before the
    // worker is pumped, which stores pictures in the same table.
    native_panes::want_browser_pane_locked(*worker.panes, window);
  }
  refresh_pane_frames(worker);
  return host::testing::eventually([&] {
    catch_up(worker);
    // A capture id of 0 means no picture is awaited. That also holds when the page was not due and
    // nothing was asked, so callers that need a new picture first move last_frame_at back.
    return worker.pages.at(window).capture_id == 0;
  });
}

wire::NativePaneContent::Browser picture(std::uint32_t width) {
  return {.width = width, .height = 100, .jpeg = "AAAA", .human_control = false};
}

// The number passed to the store is the presentation a picture was taken of. With the pane at 3, a
// picture of 3 is kept and one of 2 is refused; after the close 3 is refused too, while 4 is
// accepted.
TEST(BrowserPaneStore, PicturesKeepToTheirPresentation) {
  native_panes::NativePanes panes;
  const Uuid window = new_id();
  native_panes::update_browser_pane(panes, window, 3);
  EXPECT_TRUE(native_panes::store_browser_frame(panes, window, 3, picture(1)));
  auto pane = native_panes::browser_pane(panes, window);
  ASSERT_TRUE(pane && pane->picture());
  EXPECT_EQ(pane->picture()->width, 1u);
  EXPECT_EQ(pane->frame_sequence, 3u);
  EXPECT_TRUE(pane->live);
  EXPECT_TRUE(native_panes::store_browser_frame(panes, window, 3, picture(2)))
      << "pictures of one presentation replace each other";
  EXPECT_EQ(native_panes::browser_pane(panes, window)->frame_sequence, 3u);
  EXPECT_FALSE(native_panes::store_browser_frame(panes, window, 2, picture(9))) << "an older presentation";
  native_panes::close_browser_pane(panes, window);
  EXPECT_FALSE(native_panes::store_browser_frame(panes, window, 3, picture(9))) << "taken just before the close";
  pane = native_panes::browser_pane(panes, window);
  EXPECT_EQ(pane->placeholder(), "The host browser closed.");
  EXPECT_FALSE(pane->picture());
  EXPECT_TRUE(native_panes::store_browser_frame(panes, window, 4, picture(4))) << "a later presentation";

  // 64 entries: a further window gets none, the others keep theirs flowing.
  native_panes::NativePanes full;
  std::vector<Uuid> windows;
  for (int i = 0; i < 64; ++i) {
    windows.push_back(new_id());
    native_panes::update_browser_pane(full, windows.back(), 1);
  }
  EXPECT_FALSE(native_panes::store_browser_frame(full, new_id(), 1, picture(1)));
  EXPECT_TRUE(native_panes::store_browser_frame(full, windows[17], 1, picture(1)));
}

// Follows one page through its whole capture cycle: due, watched, asked, answered, held and
// resized. A page is due again 100 ms after last_frame_at, and a picture is only requested while a
// viewer wants the pane.
TEST_F(BrowserTest, EachPageIsCapturedAtMostEveryTenthOfASecond) {
  const Uuid window = commit_window(create_profile()).window;
  // Recorded before the page is opened, so that opening it loads this address; no navigation
  // follows.
  report(commands::RuntimeEvent::BrowserNavigated{.window = window, .url = site("/b.html")});
  ASSERT_EQ(open(window), R"({"opened":true})");
  ASSERT_TRUE(shows(window, "/b.html"));
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(due_browser_pages(worker_->pages, now), std::vector<Uuid>{window}) << "due at once when opened";

  refresh_pane_frames(*worker_);
  EXPECT_EQ(worker_->pages.at(window).capture_id, 0u) << "nobody watches: no picture is taken";
  watch(window);
  refresh_pane_frames(*worker_);
  EXPECT_NE(worker_->pages.at(window).capture_id, 0u);
  EXPECT_TRUE(due_browser_pages(worker_->pages, now + 1s).empty()) << "asked once until answered";
  ASSERT_TRUE(pictured(*worker_, window));
  auto pane = native_panes::browser_pane(*service_.native_panes, window);
  ASSERT_TRUE(pane && pane->picture());
  EXPECT_EQ(pane->picture()->width, 1280u);
  EXPECT_EQ(pane->picture()->height, 720u);
  EXPECT_EQ(pane->picture()->human_control, std::optional<bool>(false));
  EXPECT_EQ(pane->generation, worker_->pages.at(window).generation);
  auto jpeg = os::decode_base64_strict(pane->picture()->jpeg);
  ASSERT_TRUE(jpeg);
  EXPECT_TRUE(jpeg->starts_with("\xFF\xD8\xFF")) << "a JPEG picture";
  // Measured from the capture's own start, so a slow capture on a busy machine changes nothing.
  const auto captured = worker_->pages.at(window).last_frame_at;
  EXPECT_GE(captured, now) << "the capture restarted the page's interval";
  EXPECT_TRUE(due_browser_pages(worker_->pages, captured + 99ms).empty());
  EXPECT_EQ(due_browser_pages(worker_->pages, captured + 100ms), std::vector<Uuid>{window});

  // Held by the user, the window's pictures say so; so do they while the desktop is held.
  ASSERT_TRUE(set_window_paused(*worker_, window, true));
  // Makes the page due now. Without it pictured() could return at once with no new picture, and
  // the check would read the flag of the old one.
  worker_->pages.at(window).last_frame_at -= 1s;
  ASSERT_TRUE(pictured(*worker_, window));
  EXPECT_EQ(native_panes::browser_pane(*service_.native_panes, window)->picture()->human_control, std::optional<bool>(true));
  ASSERT_TRUE(set_window_paused(*worker_, window, false));
  // The window itself is free again here, so a true flag can only come from the desktop hold.
  worker_->human_control.desktop = true;
  worker_->pages.at(window).last_frame_at -= 1s;
  ASSERT_TRUE(pictured(*worker_, window));
  EXPECT_EQ(native_panes::browser_pane(*service_.native_panes, window)->picture()->human_control, std::optional<bool>(true));
  worker_->human_control.desktop = false;

  // A resize is a new presentation: the old one's pictures are not stored any more.
  const std::uint64_t before = worker_->pages.at(window).generation;
  std::optional<std::expected<void, AppError>> resized;
  dispatch_browser_input(*worker_, window, {wire::SurfaceInput::Resize{800, 600}},
                         [&](BrowserWorkerState&, std::expected<void, AppError> outcome) { resized = outcome; });
  ASSERT_TRUE(host::testing::eventually([&] {
    tend();
    return resized.has_value();
  }));
  ASSERT_TRUE(*resized);
  pane = native_panes::browser_pane(*service_.native_panes, window);
  // The resize moves the generation on by one and drops the old picture, so viewers have none
  // until the next capture.
  EXPECT_EQ(pane->generation, before + 1);
  EXPECT_FALSE(pane->picture());
  EXPECT_FALSE(native_panes::store_browser_frame(*service_.native_panes, window, before, picture(1280)));
  worker_->pages.at(window).last_frame_at -= 1s;
  ASSERT_TRUE(pictured(*worker_, window));
  pane = native_panes::browser_pane(*service_.native_panes, window);
  ASSERT_TRUE(pane->picture());
  EXPECT_EQ(pane->picture()->width, 800u);
  EXPECT_EQ(pane->picture()->height, 600u);
  EXPECT_EQ(evaluate(window, "[innerWidth, innerHeight]"), "[800,600]");
}

// Swaps Chromium for a script that answers captures with the text in shot_, so a test decides what
// each picture contains. The script counts its captures in a file beside it.
class FakeChromeTest : public BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    // A skip in the base only leaves the base's SetUp, so the rest must be kept from running here.
    if (IsSkipped()) return;
    shot_ = tmp_.path() / "shot";
    host::testing::write_file(shot_, "");
    shot_env_.emplace("FAKE_CHROME_SHOT", shot_.native());
    // Replaces the wrapper set by the base; this works because Chrome is not started before a page
    // is opened.
    chrome_.emplace("ZINTU_CHROME", ZINTU_HOST_FAKES "/fake_chrome.py");
  }
  int captures() const {
    const std::string count = host::testing::read_file(shot_.native() + ".count");
    // Nothing is counted before the first capture, and std::stoi would throw on the empty text.
    return count.empty() ? 0 : std::stoi(count);
  }
  // Counts base64 characters, not decoded bytes; a missing pane and a pane without a picture both
  // give nothing.
  std::optional<std::size_t> stored(const Uuid& window) {
    auto pane = native_panes::browser_pane(*service_.native_panes, window);
    if (!pane || !pane->picture()) return std::nullopt;
    return pane->picture()->jpeg.size();
  }
  fs::path shot_;
  std::optional<test_support::EnvVar> shot_env_;
};

TEST_F(FakeChromeTest, PicturesOverTheBoundsOrFromAGoneChromeAreSkippedAndBackedOff) {
  const Uuid window = commit_window(create_profile()).window;
  ASSERT_EQ(open(window), R"({"opened":true})");
  BrowserPage& page = worker_->pages.at(window);
  // 1,500,000 characters: 1,125,000 bytes, the largest picture kept.
  host::testing::write_file(shot_, std::string(1'500'000, 'A'));
  ASSERT_TRUE(pictured(*worker_, window));
  EXPECT_EQ(captures(), 1);
  EXPECT_EQ(stored(window), std::optional<std::size_t>(1'500'000));

  // Each picture that cannot be kept doubles the wait before the next, up to
  // eight seconds; an operation on the page ends the wait.
  const std::pair<std::string, std::chrono::milliseconds> kFailures[] = {
      {std::string(1'500'001, 'A'), 1s}, {"not base64!", 2s}, {"not base64!", 4s}, {"not base64!", 8s}, {"not base64!", 8s}};
  int asked = 1;
  // The first picture is one character over the limit, the others are not base64, and they share
  // one run of failures: the waits go 1, 2, 4, 8 and again 8 seconds, not 16.
  for (const auto& [shot, backoff] : kFailures) {
    host::testing::write_file(shot_, shot);
    // Both gates are opened, the 100 ms interval and the back-off time, so the next capture is
    // asked for now. The run of failures is not reset by this, so the wait still doubles.
    page.last_frame_at -= 1s;
    page.next_capture_at = {};
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(pictured(*worker_, window));
    const auto after = std::chrono::steady_clock::now();
    EXPECT_EQ(captures(), ++asked);
    EXPECT_EQ(stored(window), std::optional<std::size_t>(1'500'000)) << "viewers keep the last picture";
    // Counted from the failed answer, which came between the two.
    EXPECT_GE(page.next_capture_at, before + backoff) << backoff.count();
    EXPECT_LE(page.next_capture_at, after + backoff) << backoff.count();
    EXPECT_TRUE(due_browser_pages(worker_->pages, page.next_capture_at - 1ms).empty()) << backoff.count();
    EXPECT_EQ(due_browser_pages(worker_->pages, page.next_capture_at), std::vector<Uuid>{window}) << backoff.count();
  }
  // The wait is gone after this, and only the ordinary 100 ms interval from the last capture
  // remains.
  touch_page(page);
  EXPECT_EQ(due_browser_pages(worker_->pages, page.last_frame_at + 100ms), std::vector<Uuid>{window});

  // Chrome gone: noticed at once, its page is asked for nothing until it comes back.
  const pid_t pid = worker_->browsers.begin()->second.pid();
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(host::testing::eventually([&] {
    catch_up(*worker_);
    return worker_->browsers.empty();
  }));
  EXPECT_TRUE(page.orphaned);
  // Signal 0 only asks whether the pid exists. A zombie still does, so an error here means the
  // worker has waited for it.
  EXPECT_NE(::kill(pid, 0), 0) << "reaped, not left a zombie";
  // Ten seconds is past both the interval and the longest back-off of 8 seconds, so only the
  // missing Chrome keeps the page from being due.
  EXPECT_TRUE(due_browser_pages(worker_->pages, page.last_frame_at + 10s).empty());
  EXPECT_EQ(stored(window), std::optional<std::size_t>(1'500'000));
}

}  // namespace
}  // namespace zintu::browser::frames_test
