// A paired device's click in a browser pane, end to end: the device's session
// over loopback QUIC, the host's own handler, the host loop's hand-over of
// queued input, the browser worker thread, real Chromium and the test site's
// input page, which logs what reaches it.
#include <gtest/gtest.h>

#include "browser/worker.h"
#include "browser_fixture.h"
#include "../remote_hosting/device_session.h"
#include "executor/host_loop.h"

namespace zintu::browser::session_input_test {
namespace {

using browser::testing::BrowserTest;
using commands::Action;
using domain::Principal;
using wire::SurfaceInput;
using namespace std::chrono_literals;

class SessionBrowserInputTest : public BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    if (IsSkipped()) return;
    auto& remote = *service_.remote->state;
    {
      std::lock_guard lock(remote.host_mu);
      remote.host = remote_service::HostHandle{host_};
    }
    {
      std::lock_guard lock(remote.config_mu);
      remote.config.enabled = true;
    }
    device_ = new_id();
    commit(Principal::user(), Action{Action::UpsertDevice{
                                  .device = domain::Device{.id = device_,
                                                           .name = "Tablet",
                                                           .grants = {{.desktop = desktop_, .control = true}}}}});
    ASSERT_TRUE(session_.connect(service_.remote->state, device_));
  }
  void TearDown() override {
    session_.close();
    if (sender_) {
      (void)stop_browser_worker(*sender_);
      sender_->wait_ended(10s);
    }
    service_.browser.reset();
    BrowserTest::TearDown();
  }

  std::optional<wire::NativePaneFrame> pane(const Uuid& window) {
    auto answer = session_.exchange(wire::Request{wire::Request::NativeDesktop{{desktop_, {window}, {}}}});
    const auto* frame = answer ? std::get_if<wire::Response::NativeDesktop>(&answer->v) : nullptr;
    if (!frame || frame->frame.panes.size() != 1) return std::nullopt;
    return frame->frame.panes[0];
  }

  Uuid device_;
  std::optional<BrowserSender> sender_;
  remote_hosting::testing::DeviceSession session_;
};

TEST_F(SessionBrowserInputTest, AClickThroughTheSessionReachesThePageAndHandsItToTheUser) {
  const auto w = commit_window(create_profile());
  report(commands::RuntimeEvent::BrowserNavigated{.window = w.window, .url = site("/input.html")});
  auto started = start_browser_worker(host_, service_.native_panes);
  ASSERT_TRUE(started) << started.error().text();
  sender_.emplace(*started);
  service_.browser = std::make_shared<BrowserSender>(*started);
  ASSERT_TRUE(host_->operation_results.open(w.command, 1));
  ASSERT_TRUE(open_browser_window(*sender_, w.window, Principal::user(), w.command));
  EXPECT_EQ(result_of(w.command), R"({"opened":true})");

  // The device sees the page's pictures, not yet held by the user.
  std::optional<wire::NativePaneFrame> seen;
  ASSERT_TRUE(host::testing::eventually([&] {
    seen = pane(w.window);
    const auto* picture = seen ? std::get_if<wire::NativePaneContent::Browser>(&seen->content.v) : nullptr;
    return picture && picture->human_control == std::optional<bool>(false);
  }));

  // The host loop hands queued input to the worker while the device waits.
  std::atomic<bool> looping{true};
  std::thread loop([&] {
    while (looping) {
      executor::hand_native_inputs_to_browser(service_);
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto press = [&](bool down) {
    wire::NativeInputRequest request{
        desktop_, w.window, seen->generation,
        {wire::NativePaneInput::Browser{SurfaceInput{SurfaceInput::PointerButton{{}, down, 0.5f, 0.25f}}}}};
    auto answer = session_.exchange(wire::Request{wire::Request::NativeInput{std::move(request)}});
    return answer && std::holds_alternative<wire::Response::NativeInputAccepted>(answer->v);
  };
  // The first picture may come before the page has its listeners: press
  // until the page reports one.
  EXPECT_TRUE(host::testing::eventually([&] {
    EXPECT_TRUE(press(true));
    EXPECT_TRUE(press(false));
    return site_log().find("mousedown:640,180:0\n") != std::string::npos;
  }));
  looping = false;
  loop.join();
  EXPECT_TRUE(host::testing::eventually([&] {
    auto next = pane(w.window);
    const auto* picture = next ? std::get_if<wire::NativePaneContent::Browser>(&next->content.v) : nullptr;
    return picture && picture->human_control == std::optional<bool>(true);
  })) << "the next frame the device reads shows the window held by its user";
  EXPECT_EQ(host::testing::read_file(host_->data_dir / "human-control.json"),
            R"({"desktop":false,"windows":[")" + w.window.to_string() + R"("]})");
}

}  // namespace
}  // namespace zintu::browser::session_input_test
