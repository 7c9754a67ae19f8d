/*
 * Builds a viewer client twice from one service state, first with an address this machine can't
 * bind and then with loopback. The failure and the success together show that the settings are
 * read from the service's status at the time of each build.
 */
#include "remote_viewer/viewer_client.h"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "test_support.h"

namespace zintu::remote_viewer::viewer_client_test {

using remote_service::open_remote_service;
using remote_service::RelayMode;
using remote_service::TransportSettings;
using remote_service::write_transport_settings;
namespace {

using host::testing::TempDir;

TEST(ViewerClientBuild, TakesTheNetworkSettingsInForce) {
  TempDir tmp;
  TransportSettings elsewhere;
  elsewhere.relay_mode = RelayMode::Direct;
  elsewhere.bind_addresses = {os::SocketAddress::parse("192.0.2.1:0").value()};
  // Written before the service is opened, because opening is what loads the settings from this
  // directory.
  ASSERT_TRUE(write_transport_settings(elsewhere, tmp.path() / "remote"));
  auto service = open_remote_service(tmp.path()).value();
  boost::asio::io_context context;
  auto refused = build_remote_client(*service->state, context.get_executor(), p2p::SecretKey::generate());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, wire::RemoteError::Kind::Bind);
  EXPECT_TRUE(refused.error().text().starts_with("bind: ")) << refused.error().text();
  EXPECT_NE(refused.error().text().find("Cannot assign requested address"), std::string::npos)
      << "the system's text: " << refused.error().text();

  TransportSettings loopback;
  loopback.relay_mode = RelayMode::Direct;
  loopback.bind_addresses = {os::SocketAddress::parse("127.0.0.1:0").value()};
  {
    // Only the status in memory changes; the file still names the unusable address. A build that
    // went back to the file would fail again below.
    std::lock_guard lock(service->state->status_mu);
    service->state->status.network_settings = loopback;
  }
  const p2p::SecretKey key = p2p::SecretKey::generate();
  auto client = build_remote_client(*service->state, context.get_executor(), key);
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ(client->key, key.public_key());
  // The count is asserted first because the next line indexes the list.
  ASSERT_EQ(client->endpoint->local_addresses().size(), 1u);
  EXPECT_TRUE(client->endpoint->local_addresses()[0].is_loopback());
  EXPECT_EQ(client->endpoint->options().alpns.size(), 0u) << "a viewer names no protocol of its own";
}

}  // namespace
}  // namespace zintu::remote_viewer::viewer_client_test
