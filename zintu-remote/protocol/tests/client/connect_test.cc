// The viewer's dial and enrollment against the session layer's host over a
// loopback relay: the address limit, IP entries left out of the dial, the
// checks made before any connection, and what an accepted or rejected
// enrollment gives.
#include <gtest/gtest.h>

#include "client/relayed_host.h"
#include "zintu/client/exchange.h"

namespace zintu::remote::session_test {
namespace {

using wire::RemoteError;

struct ViewerDial : ::testing::Test {
  ViewerDial() {
    relayed.host->start();
    auto bound = bind_remote_client(loop().executor(), p2p::SecretKey::generate(), relayed.viewer_transport());
    if (!bound) throw std::runtime_error(bound.error().text());
    client.emplace(std::move(*bound));
  }
  ~ViewerDial() override {
    loop().run([this] { return client::close(*client); });
  }
  Loop& loop() { return relayed.host->loop; }

  std::expected<p2p::Connection, RemoteError> dial(const HostAddress& target) {
    return loop().run([&] { return client::connect(*client, target, std::string(kSessionAlpn)); });
  }
  std::expected<Enrollment, RemoteError> enroll(const Invitation& invitation, std::string name) {
    return loop().run([&] { return client::enroll(*client, invitation, name); });
  }

  RelayedHost relayed;
  std::optional<RemoteClient> client;
};

HostAddress with_direct_entries(HostAddress address, std::size_t total) {
  for (std::uint16_t port = 1; address.addrs.size() < total; ++port) {
    address.addrs.push_back(PeerAddress{PeerAddress::Ip{os::SocketAddress{.ip = {127, 0, 0, 1}, .port = port}}});
  }
  return address;
}

TEST_F(ViewerDial, DialsThroughTheRelayOnlyAndCountsEveryAddressGiven) {
  relayed.host->enroll(p2p::SecretKey::generate(), id(1));
  // The relay and 31 IP entries, of which only the relay is dialled.
  auto dialled = dial(with_direct_entries(relayed.address(), 32));
  ASSERT_TRUE(dialled) << dialled.error().text();
  EXPECT_EQ(dialled->peer_key(), relayed.host->endpoint->key());
  dialled->close(0, {});

  auto over = dial(with_direct_entries(relayed.address(), 33));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "connect: too many host addresses");

  // The host's own direct address alone is never dialled.
  HostAddress direct_only = relayed.address();
  direct_only.addrs.erase(direct_only.addrs.begin());
  ASSERT_FALSE(direct_only.addrs.empty());
  auto refused = dial(direct_only);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RemoteError::Kind::Connect);
}

TEST_F(ViewerDial, AnAcceptedEnrollmentRegistersTheClientsKey) {
  const Invitation invitation = relayed.invite(id(100), id(5));
  auto enrolled = enroll(invitation, std::string(256, 'n'));
  ASSERT_TRUE(enrolled) << enrolled.error().text();
  EXPECT_EQ(enrolled->host, relayed.address());
  EXPECT_EQ(enrolled->host_name, "Desk");
  EXPECT_EQ(enrolled->device, id(5));
  const auto entry = relayed.host->registry->find_device(identity::NodeKey::of(client->key));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->device, id(5));
  // The invitation is used up: a second try is refused by the host.
  auto again = enroll(invitation, "Laptop");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, RemoteError::Kind::Rejected);
}

TEST_F(ViewerDial, RefusalsBeforeAndFromTheHost) {
  // Checks made before any dial: the host of this invitation has no address,
  // so a dial would fail otherwise.
  Invitation nowhere = relayed.invite(id(101), id(6));
  nowhere.host.addrs.clear();
  struct Case {
    std::string name;
    EpochTime expires;
    std::string device_name;
    std::string want;
  };
  const EpochTime later{EpochTime::now().secs + 600, 0};
  const Case kCases[] = {
      {"expiring now", EpochTime::now(), "Laptop", "invitation: invitation has expired"},
      {"257 bytes", later, std::string(257, 'n'), "invitation: device name: name exceeds 256 bytes"},
      {"control character", later, "Lap\ttop", "invitation: device name: name contains control characters"},
  };
  for (const Case& c : kCases) {
    Invitation invitation = nowhere;
    invitation.expires_at = c.expires;
    auto refused = enroll(invitation, c.device_name);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().text(), c.want) << c.name;
  }

  Invitation wrong_secret = relayed.invite(id(102), id(7));
  wrong_secret.secret.fill(9);
  auto rejected = enroll(wrong_secret, "Laptop");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind, RemoteError::Kind::Rejected);
  EXPECT_TRUE(rejected.error().text().starts_with("rejected by host (")) << rejected.error().text();
  EXPECT_FALSE(relayed.host->registry->find_device(identity::NodeKey::of(client->key)));
}

}  // namespace
}  // namespace zintu::remote::session_test
