// Device enrollment over loopback QUIC with raw enrollment frames: every
// rejection in the order of the checks, when an invitation is used up, what
// the registry keeps, and the close with code 0 that ends every enrollment.
#include <filesystem>
#include <fstream>

#include "session/harness.h"
#include "zintu/session/enrollment.h"
#include "zintu/wire/message.h"

namespace zintu::remote::session_test {
namespace {

using wire::EnrollResponse;
using wire::ErrorCode;

// The host's wall clock stands still at this value for the whole fixture, so expiry is decided by
// exact comparison: an invitation for kNow.secs + 600 stays valid however slowly a test runs.
constexpr EpochTime kNow{1'800'000'000, 0};

std::array<std::uint8_t, 32> secret_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> s{};
  s.fill(fill);
  return s;
}

struct DeviceEnrollment : ::testing::Test {
  // The clock is fixed before start() spawns the accept task, so no connection is ever handled on
  // the real time.
  DeviceEnrollment() {
    host.fixed_now = kNow;
    host.start();
  }

  //! A pending invitation for `device`, secret all `fill`.
  Uuid invite(int n, const Uuid& device, std::optional<identity::NodeKey> bound = std::nullopt,
              EpochTime expires = EpochTime{kNow.secs + 600, 0}) {
    // Invitation ids start above the device ids used here, so invite(1, id(5)) is stored under
    // id(101). Give each invitation of a test its own `n`: emplace does not replace an entry that
    // is already pending under the same id.
    const Uuid invitation = id(100 + n);
    PendingInvitation pending;
    // The same fill as request_json's default, so a request matches unless a test passes another
    // one.
    pending.secret = secret_of(7);
    pending.device = device;
    pending.device_key = bound;
    pending.expires_at = expires;
    lock_invitations(*host.state)->emplace(invitation, std::move(pending));
    return invitation;
  }
  bool pending(const Uuid& invitation) { return lock_invitations(*host.state)->contains(invitation); }

  // The defaults describe a request the host accepts for any invitation from invite(). A test
  // changes one argument at a time, so a rejection can be traced to one check. The encoding limit
  // of 1 MiB is far above the host's 4096 bytes, which leaves the size checks to the host.
  static std::string request_json(const Uuid& invitation, std::string name = "Phone", std::uint32_t protocol = 1,
                                  std::uint8_t secret = 7) {
    wire::EnrollRequest request;
    request.protocol = protocol;
    request.invitation = invitation;
    request.secret = secret_of(secret);
    request.device_name = std::move(name);
    return *wire::encode_message(request, 1 << 20);
  }

  //! Sends one enrollment frame from `viewer` and reads the answer; checks
  //! that the host then closes with code 0 and an empty reason.
  EnrollResponse enroll(Viewer& viewer, const std::string& json, std::size_t payload = 0) {
    // Failures throw because gtest's ASSERT macros need a function returning void, and this one
    // returns the answer.
    auto connection = viewer.dial(host, "zintu/enroll/1");
    if (!connection) throw std::runtime_error(connection.error().text());
    // run() blocks until the coroutine has finished, which is what lets it use `connection`,
    // `json` and `payload` by reference. Errors come back as text and are raised on the test's
    // thread.
    auto answer = host.loop.run([&]() -> boost::asio::awaitable<std::expected<EnrollResponse, std::string>> {
      auto stream = co_await connection->open_bi();
      if (!stream) co_return std::unexpected(stream.error().text);
      const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
      wire::Payload extra = std::make_shared<const std::vector<std::uint8_t>>(payload, 0x55);
      // A frame the host refuses from its header is answered before the
      // rest is written, and the host's close may come in between: the
      // answer tells what the host did, a failed write only explains none.
      auto written = co_await wire::write_frame(stream->send, bytes, std::move(extra), std::chrono::seconds(10));
      auto frame = co_await wire::read_frame(stream->receive, 1 << 20, 0, std::chrono::seconds(10));
      if (!frame) {
        co_return std::unexpected(written ? frame.error().text() : written.error().text() + ", then no answer");
      }
      // A frame has two layers of failure: the outer one is a read error, the inner one a stream
      // that ended without a frame.
      if (!*frame) co_return std::unexpected(std::string("no answer"));
      auto decoded = wire::decode_message<EnrollResponse>((*frame)->json);
      if (!decoded) co_return std::unexpected(decoded.error().text());
      co_return std::move(*decoded);
    });
    // The close is checked before the answer is looked at, so an exchange that failed still
    // reports how the connection ended before the throw below.
    const p2p::ConnectionEnd end = end_of(host.loop, *connection);
    EXPECT_EQ(end.kind, p2p::ConnectionEnd::Kind::PeerClose);
    EXPECT_EQ(end.code, 0u);
    EXPECT_EQ(end.reason, "");
    if (!answer) throw std::runtime_error(answer.error());
    return *answer;
  }
  static EnrollResponse rejected(ErrorCode code, std::string message) {
    return EnrollResponse{EnrollResponse::Rejected{code, std::move(message)}};
  }

  // The order of these three matters. The log is installed before the host exists and removed
  // after it is gone, so records from the host's shutdown still reach the sink. The viewer borrows
  // host.loop and therefore has to be destroyed before the host.
  LogCapture log;
  Host host{HostLimits{.max_request_bytes = 4096}};
  Viewer viewer{host.loop};
};

TEST_F(DeviceEnrollment, AcceptedDeviceIsRegisteredAndAnnounced) {
  const Uuid invitation = invite(1, id(5));
  const EnrollResponse got = enroll(viewer, request_json(invitation, "Pixel"));
  // The device id comes from the invitation, as the request carries none; "Desk" is the name Host
  // gives its state.
  EXPECT_EQ(got, (EnrollResponse{EnrollResponse::Accepted{id(5), "Desk"}}));
  EXPECT_FALSE(pending(invitation));

  // In devices.json, as a fresh open of the file reads it.
  auto reread = open_registry(host.dir.path() / "remote" / "devices.json");
  ASSERT_TRUE(reread);
  auto entry = (*reread)->find_device(identity::NodeKey::of(viewer.key.public_key()));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->device, id(5));
  EXPECT_EQ(entry->name, "Pixel");
  EXPECT_FALSE(entry->revoked_at);

  auto logged = log.sink->named("device enrolled");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, spdlog::level::info);
  EXPECT_EQ(logged[0].fields["key"], identity::key_text(identity::NodeKey::of(viewer.key.public_key()).bytes));
  EXPECT_EQ(logged[0].fields["device"], id(5).to_string());
  // The handler's notification is polled for, as the test assumes no order between it and the
  // answer the viewer has already read.
  ASSERT_TRUE(eventually([&] { return host.handler->enrolled().size() == 1; }));
  EXPECT_EQ(host.handler->enrolled()[0].device, id(5));
}

TEST_F(DeviceEnrollment, RequestsRefusedBeforeTheInvitationLeaveItPending) {
  // All cases share this one invitation. A check that consumed it would fail the case itself and
  // also the accepted enrollment at the end.
  const Uuid invitation = invite(1, id(5));
  // The sizes sit one past each limit: a name of 257 bytes against 256, one payload byte against
  // 0, and JSON padded to 4097 bytes against 4096. The padding is trailing spaces, which JSON
  // allows, so length is the only thing wrong with that request.
  const struct {
    std::string json;
    std::size_t payload;
    EnrollResponse want;
  } cases[] = {
      {request_json(invitation, "Phone", 2), 0, rejected(ErrorCode::Unsupported, "unsupported protocol version")},
      {request_json(invitation, "  "), 0, rejected(ErrorCode::InvalidRequest, "device name: name is blank")},
      {request_json(invitation, std::string(257, 'n')), 0,
       rejected(ErrorCode::InvalidRequest, "device name: name exceeds 256 bytes")},
      {request_json(invitation), 1, rejected(ErrorCode::TooLarge, "request exceeds 0 bytes")},
      {request_json(invitation) + std::string(4097 - request_json(invitation).size(), ' '), 0,
       rejected(ErrorCode::TooLarge, "request exceeds 4096 bytes")},
      {"", 0, rejected(ErrorCode::InvalidRequest, "")},
  };
  for (const auto& c : cases) {
    // A new key and endpoint for each case, so that no rejection can depend on an earlier one.
    Viewer v(host.loop);
    const EnrollResponse got = enroll(v, c.json, c.payload);
    if (c.json.empty()) {
      // The decoder's own text.
      ASSERT_TRUE(std::holds_alternative<EnrollResponse::Rejected>(got.v));
      EXPECT_EQ(std::get<EnrollResponse::Rejected>(got.v).code, ErrorCode::InvalidRequest);
    } else {
      EXPECT_EQ(got, c.want) << c.json.substr(0, 80);
    }
    EXPECT_TRUE(pending(invitation));
  }
  // A JSON part of exactly the limit is read.
  const std::string json = request_json(invitation);
  // For a request of 200 bytes this adds 3896 spaces, giving 4096 in all. Together with the 4097
  // case above it pins the limit as inclusive.
  EXPECT_EQ(enroll(viewer, json + std::string(4096 - json.size(), ' ')),
            (EnrollResponse{EnrollResponse::Accepted{id(5), "Desk"}}));
}

TEST_F(DeviceEnrollment, FailedChecksUseTheInvitationUp) {
  const auto other_key = identity::NodeKey::of(p2p::SecretKey::generate().public_key());
  // The three invitations are created while this table is built, before the first request, under
  // ids 101 to 103. The first expires at exactly kNow and is refused, so an invitation is valid
  // only while the clock is before expires_at.
  const struct {
    const char* what;
    Uuid invitation;
    std::uint8_t secret;
    EnrollResponse want;
  } cases[] = {
      {"expires now", invite(1, id(5), std::nullopt, kNow), 7, rejected(ErrorCode::Expired, "invitation expired")},
      {"bound to another key", invite(2, id(5), other_key), 7,
       rejected(ErrorCode::Unauthorized, "invitation is bound to another device key")},
      {"wrong secret", invite(3, id(5)), 8, rejected(ErrorCode::Unauthorized, "invitation secret mismatch")},
  };
  // Each case sends two requests: the faulty one, then a correct one with secret 7. The second
  // would be accepted if the first had left the invitation in place.
  for (const auto& c : cases) {
    EXPECT_EQ(enroll(viewer, request_json(c.invitation, "Phone", 1, c.secret)), c.want) << c.what;
    EXPECT_FALSE(pending(c.invitation)) << c.what;
    // The right request afterwards finds nothing.
    EXPECT_EQ(enroll(viewer, request_json(c.invitation)),
              rejected(ErrorCode::Unauthorized, "unknown or already used invitation"))
        << c.what;
  }
  // One mismatch comes from the third case alone, while the unknown invitations are the second
  // requests of all three cases.
  EXPECT_EQ(log.sink->named("enrollment secret mismatch; invitation consumed").size(), 1u);
  EXPECT_EQ(log.sink->named("enrollment with unknown or already used invitation").size(), 3u);
  EXPECT_TRUE(host.registry->snapshot_devices().empty());
}

// The steps build on each other and all use the viewer's one key, so their order is part of the
// test: registered, renamed, refused for another device, then revoked.
TEST_F(DeviceEnrollment, RegistryOutcomes) {
  const auto key = identity::NodeKey::of(viewer.key.public_key());
  // Straight into the registry, with no invitation or connection involved.
  host.enroll(viewer.key, id(5), "Old name");

  // Again for its own device: the new name.
  EXPECT_EQ(enroll(viewer, request_json(invite(1, id(5)), "New name")),
            (EnrollResponse{EnrollResponse::Accepted{id(5), "Desk"}}));
  EXPECT_EQ(host.registry->find_device(key)->name, "New name");

  // For another device: refused, the invitation used up.
  const Uuid elsewhere = invite(2, id(6));
  EXPECT_EQ(enroll(viewer, request_json(elsewhere)),
            rejected(ErrorCode::Unauthorized, "device key is bound to another device"));
  EXPECT_FALSE(pending(elsewhere));

  // Revoked: refused even with a valid invitation.
  ASSERT_TRUE(host.registry->revoke_device(id(5)));
  EXPECT_EQ(enroll(viewer, request_json(invite(3, id(5)))), rejected(ErrorCode::Revoked, "device key is revoked"));
}

TEST_F(DeviceEnrollment, UnwritableRegistryKeepsItsContent) {
  Viewer first(host.loop);
  host.enroll(first.key, id(1), "First");
  // Taken before the failure, to show that the registry in memory does not run ahead of what is on
  // disk.
  const DeviceMap before = host.registry->snapshot_devices();
  // The registry's folder becomes a file: nothing can be written there.
  const auto folder = host.dir.path() / "remote";
  // Moving the folder alone would not be enough, since a writer could create it again; a plain
  // file under its name prevents that too.
  std::filesystem::rename(folder, host.dir.path() / "moved");
  { std::ofstream(folder) << "not a folder"; }

  EXPECT_EQ(enroll(viewer, request_json(invite(1, id(5)))),
            rejected(ErrorCode::Failed, "host could not persist the enrollment"));
  EXPECT_EQ(host.registry->snapshot_devices(), before);
  EXPECT_EQ(log.sink->named("registry write failed during enrollment").size(), 1u);
  // The handler hears of a device only once it is stored.
  EXPECT_TRUE(host.handler->enrolled().empty());
}

TEST_F(DeviceEnrollment, ConnectionIsClosedWithCodeZeroAfterATimeOut) {
  // The device opens no stream: the whole exchange is bounded by the request
  // and write limits.
  Host quick(HostLimits{.request_timeout = 200ms, .write_timeout = 200ms});
  quick.start();
  Viewer silent(quick.loop);
  auto connection = silent.dial(quick, "zintu/enroll/1");
  ASSERT_TRUE(connection) << connection.error().text();
  const p2p::ConnectionEnd end = end_of(quick.loop, *connection);
  EXPECT_EQ(end.kind, p2p::ConnectionEnd::Kind::PeerClose);
  EXPECT_EQ(end.code, 0u);
  EXPECT_EQ(end.reason, "");
  auto logged = log.sink->named("enrollment timed out");
  // The fixture's own host gets no connection in this test, so the single record belongs to
  // `quick`.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].fields["key"], identity::key_text(identity::NodeKey::of(silent.key.public_key()).bytes));
}

}  // namespace
}  // namespace zintu::remote::session_test
