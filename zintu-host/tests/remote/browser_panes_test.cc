// The browser panes of the native pane registry: presentations, closes and
// the bound of 64 windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "remote/native_panes.h"

namespace zintu::remote::browser_panes_test {
namespace {

// Follows one window through generations 5, closed, 4 and 5 again. Lower generations are ignored,
// while an equal one is accepted and brings a closed pane back to life.
TEST(BrowserPanes, APresentationResetsThePaneUnlessALaterOneIsThere) {
  NativePanes panes;
  const Uuid window = new_id();
  panes.close_browser_pane(window);
  EXPECT_FALSE(panes.browser_pane(window)) << "closing an unknown window stores nothing";

  panes.update_browser_pane(window, 5);
  auto pane = panes.browser_pane(window);
  ASSERT_TRUE(pane);
  EXPECT_EQ(pane->generation, 5u);
  EXPECT_TRUE(pane->live);
  EXPECT_EQ(pane->frame_sequence, 0u);
  EXPECT_EQ(pane->unavailable, "Waiting for the host browser…");

  // Closing keeps the entry and its generation. The remembered 5 is what lets the late
  // presentation 4 be recognised as stale.
  panes.close_browser_pane(window);
  pane = panes.browser_pane(window);
  EXPECT_FALSE(pane->live);
  EXPECT_EQ(pane->generation, 5u);
  EXPECT_EQ(pane->unavailable, "The host browser closed.");

  panes.update_browser_pane(window, 4);
  EXPECT_FALSE(panes.browser_pane(window)->live) << "a stale presentation changes nothing";
  panes.update_browser_pane(window, 5);
  EXPECT_TRUE(panes.browser_pane(window)->live) << "the same generation again resets it";
}

TEST(BrowserPanes, ClosedPanesMakeRoomForThe65thWindow) {
  NativePanes panes;
  std::vector<Uuid> windows;
  for (int i = 0; i < 66; ++i) windows.push_back(new_id());
  // Sorted so that an index is also the place in window order, which decides who leaves first.
  std::sort(windows.begin(), windows.end());
  for (int i = 0; i < 64; ++i) panes.update_browser_pane(windows[i], 1);
  // Window 40 is closed before window 10. The eviction of 10 therefore shows that window order
  // counts and not the order of closing.
  panes.close_browser_pane(windows[40]);
  panes.close_browser_pane(windows[10]);
  panes.update_browser_pane(windows[64], 2);
  EXPECT_FALSE(panes.browser_pane(windows[10])) << "the first closed one in window order";
  EXPECT_TRUE(panes.browser_pane(windows[40]));
  EXPECT_TRUE(panes.browser_pane(windows[64]));
  // A known window is replaced without pushing anyone out.
  panes.update_browser_pane(windows[0], 3);
  // The registry is full again with 64 panes, and 40 is the one closed pane left. It would have
  // been the one to go had the update counted as a new window.
  EXPECT_TRUE(panes.browser_pane(windows[40]));
}

}  // namespace
}  // namespace zintu::remote::browser_panes_test
