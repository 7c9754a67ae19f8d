// The browser panes of the native pane registry: presentations, closes and
// the bound of 64 windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "native_panes/pane_registry.h"

namespace zintu::native_panes::browser_panes_test {
namespace {

TEST(BrowserPanes, APresentationResetsThePaneUnlessALaterOneIsThere) {
  NativePanes panes;
  const Uuid window = new_id();
  native_panes::close_browser_pane(panes, window);
  EXPECT_FALSE(native_panes::browser_pane(panes, window)) << "closing an unknown window stores nothing";

  native_panes::update_browser_pane(panes, window, 5);
  auto pane = native_panes::browser_pane(panes, window);
  ASSERT_TRUE(pane);
  EXPECT_EQ(pane->generation, 5u);
  EXPECT_TRUE(pane->live);
  EXPECT_EQ(pane->frame_sequence, 0u);
  EXPECT_EQ(pane->placeholder(), "Waiting for the host browser…");

  native_panes::close_browser_pane(panes, window);
  pane = native_panes::browser_pane(panes, window);
  EXPECT_FALSE(pane->live);
  EXPECT_EQ(pane->generation, 5u);
  EXPECT_EQ(pane->placeholder(), "The host browser closed.");

  native_panes::update_browser_pane(panes, window, 4);
  EXPECT_FALSE(native_panes::browser_pane(panes, window)->live) << "a stale presentation changes nothing";
  native_panes::update_browser_pane(panes, window, 5);
  EXPECT_TRUE(native_panes::browser_pane(panes, window)->live) << "the same generation again resets it";
}

TEST(BrowserPanes, ClosedPanesMakeRoomForThe65thWindow) {
  NativePanes panes;
  std::vector<Uuid> windows;
  for (int i = 0; i < 66; ++i) windows.push_back(new_id());
  std::sort(windows.begin(), windows.end());
  for (int i = 0; i < 64; ++i) native_panes::update_browser_pane(panes, windows[i], 1);
  native_panes::close_browser_pane(panes, windows[40]);
  native_panes::close_browser_pane(panes, windows[10]);
  native_panes::update_browser_pane(panes, windows[64], 2);
  EXPECT_FALSE(native_panes::browser_pane(panes, windows[10])) << "the first closed one in window order";
  EXPECT_TRUE(native_panes::browser_pane(panes, windows[40]));
  EXPECT_TRUE(native_panes::browser_pane(panes, windows[64]));
  // A known window is replaced without pushing anyone out.
  native_panes::update_browser_pane(panes, windows[0], 3);
  EXPECT_TRUE(native_panes::browser_pane(panes, windows[40]));
}

}  // namespace
}  // namespace zintu::native_panes::browser_panes_test
