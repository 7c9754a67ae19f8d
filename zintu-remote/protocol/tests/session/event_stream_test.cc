// Event streams over loopback QUIC: what reaches which subscription, the
// byte limit of one event, Lagged for a subscriber that fell behind, and
// the three endings (the viewer's half, revocation, host shutdown).
#include "session/channel_fixture.h"
#include "zintu/session/event_stream.h"

namespace zintu::remote::session_test {
namespace {

wire::RemoteEvent notice(std::string text) { return wire::RemoteEvent{wire::RemoteEvent::Notice{std::move(text)}}; }

// Turns every outcome into a string, so one EXPECT_EQ covers the text, the kind of event and the
// end of the stream. Notices sent by the tests must not look like the bracketed forms.
std::string notice_text(const std::optional<wire::RemoteEvent>& event) {
  if (!event) return "<end>";
  if (const auto* n = std::get_if<wire::RemoteEvent::Notice>(&event->v)) return n->message;
  if (const auto* l = std::get_if<wire::RemoteEvent::Lagged>(&event->v)) return fmt::format("<lagged {}>", l->missed);
  if (std::holds_alternative<wire::RemoteEvent::Revoked>(event->v)) return "<revoked>";
  return "<other>";
}

struct Subscription {
  Channel::Streams streams;
  std::future<void> writer;
};

// `subscribers` is the total expected afterwards, not an increment: three calls in a row pass 1, 2
// and 3. The wait is needed because spawn() returns before the writer has registered, and an event
// broadcast earlier would be lost.
Subscription subscribe(Channel& channel, std::shared_ptr<RemoteSession> session, std::size_t subscribers) {
  Subscription s{channel.open(), {}};
  auto host = s.streams.host;
  // `host` and `session` are held by value, but `channel` by reference, so it has to outlive the
  // writer.
  s.writer = channel.loop.spawn([&channel, host, session] {
    return write_event_stream(host.receive, host.send, channel.state, session);
  });
  EXPECT_TRUE(eventually([&] { return channel.state->events.subscribers() == subscribers; }));
  return s;
}

std::string next_notice(Channel& channel, Subscription& s) {
  return notice_text(channel.next<wire::RemoteEvent>(s.streams.viewer.receive));
}

TEST(EventStream, AnEventOfExactlyTheLimitIsWrittenAndALongerOneSkipped) {
  // The limit is measured on the encoded event, wrapper included. Each 'n' takes one byte, so 101
  // of them exceed it by exactly one.
  const std::size_t fits = wire::encode_message(notice(std::string(100, 'n')), 1 << 20)->size();
  Channel channel(HostLimits{.max_event_bytes = fits});
  auto s = subscribe(channel, channel.session, 1);
  broadcast_remote_event(*channel.state, notice(std::string(100, 'n')));
  broadcast_remote_event(*channel.state, notice(std::string(101, 'n')));
  // Shows that skipping an event does not end the stream.
  broadcast_remote_event(*channel.state, notice("next"));
  EXPECT_EQ(next_notice(channel, s), std::string(100, 'n'));
  EXPECT_EQ(next_notice(channel, s), "next");
  auto warned = channel.log.sink->named("event exceeds max_event_bytes; skipped");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, spdlog::level::warn);
  EXPECT_EQ(warned[0].fields["limit"], std::to_string(fits));
}

// Absence is shown by order: each reader's first notice is the one it should get, so a stray
// "before" or "nobody" would have been read in its place.
TEST(EventStream, AudiencesReachOnlyTheirDevicesAndLaterSubscribers) {
  Channel channel;
  // Nobody subscribed yet: dropped, and never seen by later subscribers.
  broadcast_remote_event(*channel.state, notice("before"));
  auto other = channel.new_session(id(2));
  auto second_of_first = channel.new_session(id(1));
  auto a = subscribe(channel, channel.session, 1);
  auto b = subscribe(channel, second_of_first, 2);
  auto c = subscribe(channel, other, 3);

  // An empty set addresses no one, whereas leaving the audience out, as for "all", addresses
  // everyone.
  broadcast_remote_event(*channel.state, notice("nobody"), std::set<Uuid>{});
  broadcast_remote_event(*channel.state, notice("second device"), std::set<Uuid>{id(2)});
  broadcast_remote_event(*channel.state, notice("all"));
  EXPECT_EQ(next_notice(channel, a), "all");
  EXPECT_EQ(next_notice(channel, b), "all");
  EXPECT_EQ(next_notice(channel, c), "second device");
  EXPECT_EQ(next_notice(channel, c), "all");
}

TEST(EventStream, ASubscriberFarBehindIsToldWhatItLostAndGoesOnOldestFirst) {
  // The first event fills the stream's 16 MiB window while the viewer reads
  // nothing, so the writer is held up inside its write while 300 more come.
  const std::string big(17 << 20, 'b');
  // The event limit is raised to 32 MiB to let the 17 MiB notice through. The buffer keeps 256
  // events, so of the 300 that follow, the oldest 300 - 256 = 44 are dropped, numbers 0 to 43.
  Channel channel(HostLimits{.max_event_bytes = 32 << 20, .event_buffer = 256});
  auto s = subscribe(channel, channel.session, 1);
  broadcast_remote_event(*channel.state, notice(big));
  // The writer has taken it once its header arrives.
  auto header = channel.loop.run([&] { return s.streams.viewer.receive.read_exact(8); });
  ASSERT_TRUE(header && *header);
  for (int i = 0; i < 300; ++i) broadcast_remote_event(*channel.state, notice(std::to_string(i)));
  // The first four header bytes hold the JSON length, highest byte first; a length of exactly 17
  // MiB would read 01 10 00 00. Reading precisely that many bytes leaves the stream at the start
  // of the next frame, where next_notice has to begin.
  const std::size_t json_length = (std::size_t((**header)[0]) << 24) | (std::size_t((**header)[1]) << 16) |
                                  (std::size_t((**header)[2]) << 8) | std::size_t((**header)[3]);
  // Only this read makes room in the window and releases the writer, so it must come after all 300
  // broadcasts.
  auto rest = channel.loop.run([&] { return s.streams.viewer.receive.read_exact(json_length); });
  ASSERT_TRUE(rest && *rest);

  EXPECT_EQ(next_notice(channel, s), "<lagged 44>");
  // ASSERT stops at the first gap instead of reporting every later number as well.
  for (int i = 44; i < 300; ++i) ASSERT_EQ(next_notice(channel, s), std::to_string(i));
}

TEST(EventStream, TheViewerFinishingItsHalfEndsItsSubscriptionOnly) {
  Channel channel;
  auto leaving = subscribe(channel, channel.session, 1);
  auto silent = subscribe(channel, channel.new_session(id(2)), 2);
  // Finishing the viewer's sending half is the whole signal; the connection stays open, which is
  // why the other subscription can be checked below.
  ASSERT_TRUE(leaving.streams.viewer.send.finish());
  ASSERT_TRUE(ends(leaving.writer));
  EXPECT_EQ(next_notice(channel, leaving), "<end>");
  broadcast_remote_event(*channel.state, notice("still here"));
  EXPECT_EQ(next_notice(channel, silent), "still here");
}

TEST(EventStream, RevocationWritesRevokedLastAndShutdownEndsWithoutIt) {
  Channel channel;
  auto revoked = subscribe(channel, channel.session, 1);
  auto other_session = channel.new_session(id(2));
  auto shut = subscribe(channel, other_session, 2);
  channel.session->signal.raise();
  EXPECT_EQ(next_notice(channel, revoked), "<revoked>");
  EXPECT_EQ(next_notice(channel, revoked), "<end>");
  // The revoked writer is over before shutdown is raised, so its ending can only come from the
  // session's own signal.
  ASSERT_TRUE(ends(revoked.writer));

  channel.state->shutdown.raise();
  EXPECT_EQ(next_notice(channel, shut), "<end>");
  ASSERT_TRUE(ends(shut.writer));
}

}  // namespace
}  // namespace zintu::remote::session_test
