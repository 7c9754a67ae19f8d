// The remote host's shared state: invitations with their limits and expiry,
// the host address they carry, listings, the event broadcast and the reply
// of a failed host call.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <memory>
#include <new>

#include "p2p/loop.h"
#include "zintu/host_state/host_state.h"
#include "zintu/host_state/session_handles.h"
#include "zintu/test_support/temp_dir.h"

namespace zintu::remote::host_state_test {
namespace {

using namespace std::chrono_literals;
using p2p::test::Loop;

// Puts n in the last byte, so that ids compare in the order of n, which the checks of table order
// below make use of. Just the low eight bits count.
Uuid id(int n) {
  Uuid u;
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return u;
}

// A host state on a loopback endpoint whose wall clock the test moves.
struct Host {
  // The clock given to the state reads `now` through `this`, so a Host has to stay where it was
  // built for as long as the state may ask the time. A registry that does not open is reported by
  // throwing, as gtest's ASSERT macros cannot be used in a constructor.
  explicit Host(HostLimits limits = {}) {
    auto opened = open_registry(dir.path() / "devices.json");
    if (!opened) throw std::runtime_error(opened.error().text());
    state = std::make_shared<RemoteHostState>("Desk", limits,
                                              std::make_shared<p2p::Endpoint>(loop.endpoint(p2p::test::kHostNames)),
                                              *opened, [this] { return now; });
  }
  void advance(std::chrono::seconds s) { now.secs += s.count(); }

  test_support::TempDir dir;
  Loop loop;
  EpochTime now{1'700'000'000, 500};
  // Declared last and so released first, while the loop, the folder and the clock's value that it
  // relies on are still there.
  std::shared_ptr<RemoteHostState> state;
};

TEST(HostInvitations, TimeToLive) {
  Host host;
  // Both ends of 1s to 3600s are allowed. 3600s + 1ns shows that the ttl is compared in full and
  // not first cut to whole seconds.
  const struct {
    std::chrono::nanoseconds ttl;
    bool issued;
  } cases[] = {{3600s, true}, {1s, true}, {3601s, false}, {3600s + 1ns, false}, {0s, false}, {-1s, false}};
  for (const auto& c : cases) {
    auto got = issue_invitation(*host.state, id(1), c.ttl);
    EXPECT_EQ(got.has_value(), c.issued) << c.ttl.count();
    if (!got) {
      EXPECT_EQ(got.error().text(), "invitation: ttl must be within 1s..=3600s");
    }
  }
  auto got = issue_invitation(*host.state, id(1), 600s);
  ASSERT_TRUE(got) << got.error().text();
  // The expiry is the host's clock plus the ttl: 1'700'000'000 + 600 seconds, with the 500
  // nanoseconds carried over.
  EXPECT_EQ(got->expires_at, (EpochTime{1'700'000'600, 500}));
  EXPECT_EQ(got->host_name, "Desk");
  EXPECT_EQ(got->device, id(1));
  // The upper half of byte 6 is a UUID's version, and 4 is the random kind.
  EXPECT_EQ(got->id.bytes[6] >> 4, 4);

  // `table` keeps the lock until the test ends, so that `pending`, a reference into the table,
  // stays guarded while it is read.
  auto table = lock_invitations(*host.state);
  ASSERT_TRUE(table->contains(got->id));
  const PendingInvitation& pending = table->at(got->id);
  EXPECT_EQ(pending.secret, got->secret);
  EXPECT_EQ(pending.device_key, std::nullopt);
  EXPECT_NE(pending.secret, (std::array<std::uint8_t, 32>{}));
}

TEST(HostInvitations, ADroppedInvitationOverwritesItsSecret) {
  // In storage of the test's own, so that its bytes can be read once the
  // invitation is gone.
  alignas(PendingInvitation) std::array<std::byte, sizeof(PendingInvitation)> storage{};
  auto* pending = new (storage.data()) PendingInvitation();
  // Any value but zero would do: the bytes have to differ from what the destructor is expected to
  // leave.
  pending->secret.fill(0xab);
  // Taken before the invitation is destroyed, since its members may not be used afterwards.
  // destroy_at runs the destructor without freeing anything, so the storage stays readable.
  const auto offset = static_cast<std::size_t>(reinterpret_cast<std::byte*>(pending->secret.data()) - storage.data());
  std::destroy_at(pending);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(storage[offset + i], std::byte{0}) << i;
}

TEST(HostInvitations, PendingLimitAndExpiry) {
  HostLimits limits;
  limits.max_pending_invitations = 2;
  Host host(limits);
  // Counted from the start, this one expires at 10s. The next is issued at 5s with 90s to live and
  // so lasts until 95s, which leaves just the first to expire when the clock reaches 10s.
  ASSERT_TRUE(issue_invitation(*host.state, id(1), 10s));
  host.advance(5s);
  const auto key = identity::NodeKey::of(p2p::SecretKey::generate().public_key());
  auto bound = issue_invitation_for_key(*host.state, id(2), key, 90s);
  ASSERT_TRUE(bound);
  EXPECT_EQ(lock_invitations(*host.state)->at(bound->id).device_key, std::optional(key));
  auto third = issue_invitation(*host.state, id(3), 10s);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text(), "limit exceeded: max_pending_invitations");
  EXPECT_EQ(list_pending_invitations(*host.state).size(), 2u);

  // The first expires exactly now: no longer listed, still in the table
  // until the next issuance takes it out and makes room.
  host.advance(5s);
  const auto listed = list_pending_invitations(*host.state);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], (PendingInvitationSummary{bound->id, id(2), bound->expires_at}));
  EXPECT_EQ(lock_invitations(*host.state)->size(), 2u);
  // Issuing drops the expired first invitation before it counts: two become one, the new one fits
  // under the limit of 2, and the table holds two again.
  ASSERT_TRUE(issue_invitation(*host.state, id(3), 10s));
  EXPECT_EQ(lock_invitations(*host.state)->size(), 2u);

  host.state->shutdown.raise();
  // The table is full again with two live invitations, yet the answer is the shutdown and not the
  // limit, so the shutdown is asked about first.
  auto closed = issue_invitation(*host.state, id(4), 10s);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "connection closed: host shut down");
}

TEST(HostInvitations, HostAddressListsTheBoundLoopbackAddress) {
  Host host;
  auto invitation = issue_invitation(*host.state, id(1), 60s);
  ASSERT_TRUE(invitation) << invitation.error().text();
  EXPECT_EQ(invitation->host.key.key(), host.state->endpoint->key());
  const auto bound = host.state->endpoint->local_addresses();
  ASSERT_EQ(bound.size(), 1u);
  ASSERT_FALSE(bound[0].is_unspecified());
  const PeerAddress expected{PeerAddress::Ip{bound[0]}};
  // Counting, and not just finding, also catches an address that is listed twice.
  EXPECT_EQ(std::count(invitation->host.addrs.begin(), invitation->host.addrs.end(), expected), 1);
  // The text form carries it: the device dials what it reads.
  auto parsed = parse_invitation(encode_invitation(*invitation));
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->host, invitation->host);
}

TEST(HostState, SessionsDevicesAndBroadcast) {
  Host host;
  EXPECT_TRUE(list_sessions(*host.state).empty());
  const auto key = identity::NodeKey::of(p2p::SecretKey::generate().public_key());
  ASSERT_TRUE(host.state->registry->enroll_device(key, id(7), "Phone"));
  const DeviceMap devices = list_host_devices(*host.state);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices.at(key).device, id(7));

  p2p::Endpoint viewer = host.loop.endpoint({});
  p2p::test::Pair pair = p2p::test::connect(host.loop, viewer, *host.state->endpoint);
  // The session is put into the table by hand, with a real connection but without any enrollment
  // exchange. Its id is 9 and its device is 7; keeping them apart shows that the summary does not
  // mix them up.
  lock_host_sessions(*host.state)->emplace(id(9), HostSession{pair.accepted, host.now, key, id(7), {}});
  EXPECT_EQ(list_sessions(*host.state), (std::vector<SessionSummary>{{id(7), key, id(9), host.now}}));

  // Nobody listens: dropped without a failure.
  broadcast_remote_event(*host.state, wire::RemoteEvent{wire::RemoteEvent::StateChanged{1}});
  // Subscribing after the first broadcast means that revision 1 is not delivered later: the first
  // event received is revision 2.
  auto subscriber = host.state->events.subscribe();
  broadcast_remote_event(*host.state, wire::RemoteEvent{wire::RemoteEvent::StateChanged{2}}, std::set<Uuid>{id(7)});
  broadcast_remote_event(*host.state, wire::RemoteEvent{wire::RemoteEvent::Revoked{}});
  // The subscriber receives both events, whatever their audience. Choosing by device is left to
  // audience_admits, where an event broadcast without a set of devices admits every device.
  auto first = host.loop.run([&] { return subscriber.receive(); });
  auto second = host.loop.run([&] { return subscriber.receive(); });
  ASSERT_EQ(first.index(), 0u);
  ASSERT_EQ(second.index(), 0u);
  const auto& addressed = *std::get<0>(first);
  EXPECT_EQ(std::get<wire::RemoteEvent::StateChanged>(addressed.event.v).revision, 2u);
  EXPECT_TRUE(audience_admits(addressed, id(7)));
  EXPECT_FALSE(audience_admits(addressed, id(8)));
  EXPECT_TRUE(audience_admits(*std::get<0>(second), id(8)));
}

TEST(HostState, FailedHostCallReplies) {
  const std::string ellipsis = "\xE2\x80\xA6";
  // 4095 letters and the two bytes of "é" make 4097 bytes. A cut at 4096 would fall inside the
  // character, so the reply keeps 4095 and never carries half of it. The ellipsis is added on top
  // of the 4096 kept bytes, so the longest message here is 4099 bytes.
  const std::string split = std::string(4095, 'a') + "\xC3\xA9";
  const struct {
    HostCallbackError error;
    ErrorReply want;
  } cases[] = {
      {HostCallbackError::denied("Ask the owner"), {wire::ErrorCode::Denied, "Ask the owner"}},
      {HostCallbackError::failed(std::string(5000, 'x')), {wire::ErrorCode::Failed, std::string(4096, 'x') + ellipsis}},
      {HostCallbackError::failed(split), {wire::ErrorCode::Failed, std::string(4095, 'a') + ellipsis}},
      {HostCallbackError::unsupported(), {wire::ErrorCode::Unsupported, "not supported by this host"}},
  };
  for (const auto& c : cases) EXPECT_EQ(handler_error_reply(c.error), c.want);
}

TEST(HostState, SessionHandleCopiesShareTheSessions) {
  Host host;
  const auto key = identity::NodeKey::of(p2p::SecretKey::generate().public_key());
  p2p::Endpoint viewer = host.loop.endpoint({});
  p2p::test::Pair first = p2p::test::connect(host.loop, viewer, *host.state->endpoint);
  p2p::test::Pair second = p2p::test::connect(host.loop, viewer, *host.state->endpoint);
  p2p::test::Pair third = p2p::test::connect(host.loop, viewer, *host.state->endpoint);
  {
    // Inserted as 3, 1, 2, but the table is ordered by session id, so a walk meets devices 8, 7,
    // 7. The block ends the lock before the table is locked again below.
    auto sessions = lock_host_sessions(*host.state);
    sessions->emplace(id(3), HostSession{first.accepted, host.now, key, id(7), {}});
    sessions->emplace(id(1), HostSession{second.accepted, host.now, key, id(8), {}});
    sessions->emplace(id(2), HostSession{third.accepted, host.now, key, id(7), {}});
  }
  std::vector<HostSession> all;
  std::vector<HostSession> some;
  {
    auto sessions = lock_host_sessions(*host.state);
    all = copy_session_handles(*sessions);
    // The devices are asked for out of order and with one that has no session. The copies follow
    // this list, and within a device the table: session 1 for device 8, nothing for 5, then
    // sessions 2 and 3 for device 7.
    const Uuid devices[] = {id(8), id(5), id(7)};
    some = copy_session_handles_of(*sessions, devices);
  }
  auto devices_of = [](const std::vector<HostSession>& copies) {
    std::vector<Uuid> out;
    for (const HostSession& s : copies) out.push_back(s.device);
    return out;
  };
  EXPECT_EQ(devices_of(all), (std::vector<Uuid>{id(8), id(7), id(7)})) << "table order";
  EXPECT_EQ(devices_of(some), (std::vector<Uuid>{id(8), id(7), id(7)})) << "device order; id 5 has none";

  // A copy is the session itself: raising its signal or closing its
  // connection reaches the table's entry.
  some.front().signal.raise();
  // The first copy in `some` belongs to device 8, which is session 1 in the table.
  EXPECT_TRUE(lock_host_sessions(*host.state)->at(id(1)).signal.raised());
  all.back().connection.close(2, {});
  // The last copy in `all` is session 3, the highest id, so its entry must now have a close
  // reason.
  EXPECT_TRUE(lock_host_sessions(*host.state)->at(id(3)).connection.close_reason());
}

}  // namespace
}  // namespace zintu::remote::host_state_test
