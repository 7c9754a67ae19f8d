// The endpoint configuration, and endpoints bound with it on loopback.
#include <gtest/gtest.h>

#include "p2p/loop.h"
#include "zintu/host/endpoint.h"

namespace zintu::remote::endpoint_test {
namespace {

using p2p::AddressLookup;
using p2p::BindPolicy;
using p2p::RelayPolicy;
using p2p::test::Loop;

// Tests how configure_endpoint turns a key, ALPNs, transport options and host limits into the
// options p2p::Endpoint::bind takes. The last argument selects the host's or the viewer's side,
// which changes the address lookups. The first test also binds both sides on loopback and connects
// them, to see the stream limits the peer is really given; the others inspect the returned options
// or error text without opening a socket.
const std::vector<std::string> kHostAlpns = {std::string(kRemoteAlpn), std::string(kEnrollAlpn)};

// Used as configuration data only; no test here connects to it.
p2p::RelayUrl relay() { return p2p::RelayUrl::parse("https://relay.example.test:8443").value(); }

TEST(EndpointConfiguration, TakesTheLimitsAndLetsThePeerOpenOnlyBidirectionalStreams) {
  // Declared before the endpoints that run on its executor, so it is destroyed after them.
  Loop loop;
  const p2p::SecretKey host_key = p2p::SecretKey::generate();
  // With relays disabled and loopback binding, the connection below needs no outside network.
  const TransportOptions loopback{.relay_policy = RelayPolicy::Disabled, .bind_policy = BindPolicy::Loopback};
  auto host = configure_endpoint(host_key, kHostAlpns, loopback, HostLimits{}, true);
  ASSERT_TRUE(host) << host.error().text();
  EXPECT_EQ(host->key.public_key(), host_key.public_key());
  EXPECT_EQ(host->alpns, kHostAlpns);
  // The stream limit is the sum of the three per-session limits plus 8, so the default limits add
  // up to 11. The 15-second keep-alive fits several times into the 60-second idle timeout, so a
  // quiet connection stays open.
  EXPECT_EQ(host->max_bidi_streams, 19u);
  EXPECT_EQ(host->idle_timeout, std::chrono::seconds(60));
  EXPECT_EQ(host->keep_alive, std::optional<std::chrono::milliseconds>(std::chrono::seconds(15)));
  auto viewer = configure_endpoint(p2p::SecretKey::generate(), {}, loopback, HostLimits{}, false);
  ASSERT_TRUE(viewer) << viewer.error().text();

  auto host_endpoint = p2p::Endpoint::bind(loop.executor(), *host);
  ASSERT_TRUE(host_endpoint) << host_endpoint.error().text();
  auto viewer_endpoint = p2p::Endpoint::bind(loop.executor(), *viewer);
  ASSERT_TRUE(viewer_endpoint) << viewer_endpoint.error().text();
  // Stops the test unless there is exactly one address, since the next line indexes the list.
  ASSERT_EQ(host_endpoint->local_addresses().size(), 1u);
  EXPECT_TRUE(host_endpoint->local_addresses()[0].is_loopback());
  p2p::test::Pair pair = p2p::test::connect(loop, *viewer_endpoint, *host_endpoint, std::string(kRemoteAlpn));
  // Read from the dialling side, these are the limits the host announced: 19 bidirectional streams
  // and no unidirectional ones.
  EXPECT_EQ(pair.dialled.peer_bidi_stream_limit(), 19u);
  EXPECT_EQ(pair.dialled.peer_uni_stream_limit(), 0u);
  EXPECT_EQ(pair.accepted.alpn(), std::optional<std::string>(kRemoteAlpn));
  // Each close runs to completion on the loop while both endpoints still exist.
  loop.run([&] { return viewer_endpoint->close(); });
  loop.run([&] { return host_endpoint->close(); });
}

TEST(EndpointConfiguration, StreamCountIsCappedAtThirtyTwoBits) {
  struct Case {
    std::size_t requests, subscriptions, surfaces;
    std::uint64_t want;
  };
  // The first row lands exactly on the cap: 4,294,967,284 + 1 + 2 + 8 = 4,294,967,295. The second
  // is one more and is held there. In the third the additions themselves must not wrap: with a
  // 64-bit size_t, three times SIZE_MAX plus 8 would come out as 5. The last shows the 8 that
  // remain when every limit is zero.
  const Case cases[] = {
      {4'294'967'284, 1, 2, 4'294'967'295},
      {4'294'967'285, 1, 2, 4'294'967'295},
      {SIZE_MAX, SIZE_MAX, SIZE_MAX, 4'294'967'295},
      {0, 0, 0, 8},
  };
  for (const Case& c : cases) {
    HostLimits limits;
    limits.max_concurrent_requests = c.requests;
    limits.max_subscriptions_per_session = c.subscriptions;
    limits.max_surfaces_per_session = c.surfaces;
    auto options = configure_endpoint(p2p::SecretKey::generate(), {}, TransportOptions{}, limits, false);
    ASSERT_TRUE(options) << c.requests;
    EXPECT_EQ(options->max_bidi_streams, c.want) << c.requests;
  }
}

TEST(EndpointConfiguration, RefusesTransportsThatCannotWork) {
  // Folds success and failure into one string, so a row can expect "ok" or the exact error text.
  auto verdict = [](const TransportOptions& transport, const HostLimits& limits = {}) {
    auto options = configure_endpoint(p2p::SecretKey::generate(), kHostAlpns, transport, limits, true);
    return options ? std::string("ok") : options.error().text();
  };
  using Roots = std::optional<std::vector<std::vector<std::uint8_t>>>;
  struct Case {
    std::string_view name;
    TransportOptions transport;
    std::string_view want;
  };
  // Roots(std::in_place) is a list that is present but empty, which is refused, unlike leaving the
  // roots unset. Relay-only binding accepts the default relays without a list, while the custom
  // policy must name at least one. The last row has two faults and fixes which is reported first:
  // the missing relay, before the empty roots.
  const Case cases[] = {
      {"relay-only without relay", {.relay_policy = RelayPolicy::Disabled, .bind_policy = BindPolicy::RelayOnly},
       "bind: relay-only transport requires a relay"},
      {"relay-only, default relays", {.relay_policy = RelayPolicy::Default, .bind_policy = BindPolicy::RelayOnly},
       "ok"},
      {"relay-only, custom relay",
       {.relay_policy = RelayPolicy::Custom, .relays = {relay()}, .bind_policy = BindPolicy::RelayOnly}, "ok"},
      {"custom without relay", {.relay_policy = RelayPolicy::Custom}, "bind: custom relay policy lists no relay"},
      {"addresses without address", {.bind_policy = BindPolicy::Addresses}, "bind: bind policy lists no address"},
      {"empty relay roots", {.relay_roots = Roots(std::in_place)}, "bind: custom relay roots list is empty"},
      {"relay roots", {.relay_roots = Roots(std::in_place, 1, std::vector<std::uint8_t>{0x30, 0x00})}, "ok"},
      {"custom relay before roots",
       {.relay_roots = Roots(std::in_place), .relay_policy = RelayPolicy::Custom},
       "bind: custom relay policy lists no relay"},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(c.transport), c.want) << c.name;

  HostLimits negative;
  // Minus one millisecond. The transport is left at its defaults, so the refusal comes from the
  // limits and carries no "bind:" prefix.
  negative.idle_timeout = std::chrono::nanoseconds(-1'000'000);
  EXPECT_EQ(verdict({}, negative), "limit exceeded: idle_timeout");
}

TEST(EndpointConfiguration, KeepsRelaysRootsAddressesAndLookupsAsGiven) {
  const os::SocketAddress first = os::SocketAddress::parse("127.0.0.1:0").value();
  const os::SocketAddress second = os::SocketAddress::parse("127.0.0.2:0").value();
  const std::vector<std::uint8_t> root = {0x30, 0x82, 0x01};
  // The addresses are given in descending order, so sorting them on the way through would show up
  // in the comparison of host.bind.
  const TransportOptions transport{.relay_roots = std::vector<std::vector<std::uint8_t>>{root},
                                   .relay_policy = RelayPolicy::Custom,
                                   .relays = {relay()},
                                   .bind_policy = BindPolicy::Addresses,
                                   .addresses = {second, first},
                                   .public_address_lookup = true};
  auto host = configure_endpoint(p2p::SecretKey::generate(), kHostAlpns, transport, HostLimits{}, true).value();
  EXPECT_EQ(host.relay_policy, RelayPolicy::Custom);
  EXPECT_EQ(host.relays, std::vector<p2p::RelayUrl>{relay()});
  EXPECT_EQ(host.relay_roots, std::optional(std::vector<std::vector<std::uint8_t>>{root}));
  EXPECT_EQ(host.bind_policy, BindPolicy::Addresses);
  EXPECT_EQ(host.bind, (std::vector<os::SocketAddress>{second, first}));
  // The host side publishes its own address besides looking others up; the viewer below, with the
  // same transport, gets the two lookups without the publisher.
  EXPECT_EQ(host.address_lookup,
            (std::vector<AddressLookup>{AddressLookup::Publisher, AddressLookup::Resolver, AddressLookup::Dns}));

  auto viewer = configure_endpoint(p2p::SecretKey::generate(), {}, transport, HostLimits{}, false).value();
  EXPECT_EQ(viewer.address_lookup, (std::vector<AddressLookup>{AddressLookup::Resolver, AddressLookup::Dns}));
  EXPECT_TRUE(viewer.alpns.empty());

  // Turning the one flag off empties the lookup list even on the host side, leaving no publisher
  // either.
  TransportOptions quiet = transport;
  quiet.public_address_lookup = false;
  EXPECT_TRUE(configure_endpoint(p2p::SecretKey::generate(), kHostAlpns, quiet, HostLimits{}, true)
                  .value()
                  .address_lookup.empty());
  TransportOptions defaults;
  auto plain = configure_endpoint(p2p::SecretKey::generate(), kHostAlpns, defaults, HostLimits{}, true).value();
  EXPECT_EQ(plain.relay_policy, RelayPolicy::Default);
  EXPECT_EQ(plain.bind_policy, BindPolicy::Default);
  // Unset roots stay unset and do not become an empty list, which configure_endpoint refuses as a
  // custom roots list.
  EXPECT_FALSE(plain.relay_roots);
  EXPECT_TRUE(plain.bind.empty());
}

}  // namespace
}  // namespace zintu::remote::endpoint_test
