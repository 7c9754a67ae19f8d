// The checks native work makes of the linked machine's session (with a real
// loopback connection as that session), the upload target check, and the
// desktop view a surface reader publishes to.
#include "remote_viewer/native_io.h"

#include <gtest/gtest.h>

#include "p2p/loop.h"
#include "test_support.h"

namespace zintu::remote_viewer::native_io_test {

using remote_service::close_remote_state;
using remote_service::default_transport_settings;
using remote_service::RemoteState;
namespace {

using remote_service::NativeSessionKey;

Uuid id_of(std::uint8_t n) {
  Uuid out;
  out.bytes[15] = n;
  return out;
}

struct Linked : ::testing::Test {
  Linked() {
    state = std::make_shared<RemoteState>(dir.path() / "remote", default_transport_settings(),
                                          remote::TransportOptions{});
    pair.emplace(p2p::test::connect(loop, viewer, host));
    native = std::make_shared<remote_service::ViewerNativeState>(loop.executor());
    {
      std::lock_guard lock(state->viewer.native_mu);
      state->viewer.native = native;
    }
    state->generation = 5;
    native->set_native_session(remote_service::NativeRemoteSession{pair->dialled, {}}, key);
    std::lock_guard lock(state->status_mu);
    state->status.viewer_connected = true;
  }
  ~Linked() override {
    loop.run([this] { return viewer.close(); });
    loop.run([this] { return host.close(); });
  }
  std::string check(const NativeContext& context, NativeSessionKey asked, std::optional<Uuid> target = {}) {
    auto checked = check_native_session(context, *state, target, asked);
    return checked ? "ok" : checked.error();
  }

  host::testing::TempDir dir;
  p2p::test::Loop loop;
  p2p::Endpoint viewer = loop.endpoint({});
  p2p::Endpoint host = loop.endpoint(p2p::test::kHostNames);
  std::optional<p2p::test::Pair> pair;
  std::shared_ptr<RemoteState> state;
  std::shared_ptr<remote_service::ViewerNativeState> native;
  const NativeSessionKey key{5, 9};
};

TEST_F(Linked, TheSessionCheckNamesWhatChanged) {
  const NativeContext context = native_context(*state, 5);
  ASSERT_TRUE(context);
  EXPECT_FALSE(native_context(*state, 4));
  EXPECT_EQ(check(context, key), "ok");
  EXPECT_EQ(check(std::nullopt, key), kRemoteDisconnected);
  EXPECT_EQ(check(context, {4, 9}), remote_service::kNativeSessionChanged);
  EXPECT_EQ(check(context, {5, 8}), remote_service::kNativeSessionChanged);
  EXPECT_EQ(check(context, key, id_of(1)), remote_service::kNativeSessionChanged);
  {
    std::lock_guard lock(state->status_mu);
    state->status.viewer_connected = false;
  }
  EXPECT_EQ(check(context, key), remote_service::kNativeSessionChanged);
  close_remote_state(*state);
  EXPECT_EQ(check(context, key), kNativeLoginChanged);
}

TEST_F(Linked, AnUploadIsCurrentOnlyForItsSessionAndSlot) {
  const UploadToken token{id_of(7), 5, 9};
  EXPECT_FALSE(upload_target_is_current(*state, token)) << "empty uploads slot";
  {
    std::lock_guard lock(state->viewer.uploads_mu);
    state->viewer.current_upload = id_of(7);
  }
  EXPECT_TRUE(upload_target_is_current(*state, token));
  EXPECT_FALSE(upload_target_is_current(*state, {id_of(8), 5, 9})) << "another upload";
  EXPECT_FALSE(upload_target_is_current(*state, {id_of(7), 4, 9})) << "an older generation";
  EXPECT_FALSE(upload_target_is_current(*state, {id_of(7), 5, 10})) << "a new connection";
  native->set_native_session(std::nullopt, key);
  EXPECT_FALSE(upload_target_is_current(*state, token)) << "no active session";
}

TEST_F(Linked, TheViewEndsOnceForItsOwnGenerations) {
  auto view = std::make_shared<ViewerSurfaceView>(state);
  auto picture = std::make_shared<const capture::Bitmap>(capture::Bitmap{{0, 0, 0, 0}, 1, 1});
  EXPECT_TRUE(view->publish_frame(0, 5, picture));
  EXPECT_FALSE(view->publish_frame(0, 4, picture)) << "another link";
  view->end_desktop_view(0, 4);
  EXPECT_TRUE(state->viewer.latest_frame) << "another link's end changes nothing";
  view->end_desktop_view(0, 5);
  EXPECT_FALSE(state->viewer.latest_frame);
  EXPECT_EQ(state->viewer.view_generation.load(), 1u);
  view->end_desktop_view(0, 5);
  EXPECT_EQ(state->viewer.view_generation.load(), 1u) << "an old view's end changes nothing";
  EXPECT_FALSE(view->publish_frame(0, 5, picture)) << "a frame of the replaced view is dropped";
}

}  // namespace
}  // namespace zintu::remote_viewer::native_io_test
