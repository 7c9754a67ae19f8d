/*
 * Tests the control endpoint over real loopback sockets, from the control file it writes to the
 * way it stops. Well-formed requests go through control_call with the address and token read from
 * control.json, while malformed or oversized ones are framed by hand and sent with round_trip.
 * Both reach a fake host whose state, commits and load count the tests set or inspect directly.
 * The host works on its own threads, so tests wait for the connection count to settle before they
 * rely on a log line or a free slot.
 */
#include "control/endpoint.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "control/dispatch.h"
#include "control/fake_host.h"
#include "test_support.h"
#include "zintu/json/codec.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/os/unique_fd.h"

namespace zintu::control::endpoint_test {
namespace {

using testing::FakeHost;
using testing::id;

// A message is its length in four bytes, highest byte first, followed by the body. A body of 300
// bytes gets the prefix 0, 0, 1, 44, since 300 is 1 * 256 + 44.
std::string frame(std::string_view body) {
  const auto len = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
                  static_cast<char>(len)};
  out.append(body);
  return out;
}

UniqueFd connect_to(const os::SocketAddress& address) {
  sockaddr_storage storage{};
  const unsigned len = address.to_sockaddr(storage);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // EXPECT is used because gtest's ASSERT macros need a function returning void. After a failed
  // connect the descriptor is still returned, and the caller's own checks then fail as well.
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), len), 0);
  return fd;
}

// Sends `bytes` and reads until the host closes the connection.
std::string round_trip(const os::SocketAddress& address, std::string_view bytes) {
  UniqueFd fd = connect_to(address);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // The host may close before it has taken the whole body, as with a frame over the limit.
    // MSG_NOSIGNAL turns that into a failed send instead of a SIGPIPE that would end the test
    // program.
    ssize_t n = ::send(fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string got;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    // An orderly close gives 0 and a reset gives -1; both end the reading, so an empty result
    // means that no reply bytes arrived. The sending side is never shut down here, so the loop
    // relies on the host closing the connection.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Drops the length prefix without checking it. Anything shorter than a prefix is returned as it
// is, so that a failed comparison shows what came.
std::string reply_body(const std::string& raw) { return raw.size() >= 4 ? raw.substr(4) : raw; }

class ControlEndpoint : public testing::FakeEndpoint {
 protected:
  // The base must run first: it starts the server, and that start writes the control file read
  // here.
  void SetUp() override {
    FakeEndpoint::SetUp();
    auto info = connection_info_from_slice(host::testing::read_file(dir_.path() / "control.json"));
    ASSERT_TRUE(info);
    info_ = *info;
  }

  // An empty token stands for the local user's own, so a request with a missing or empty token has
  // to be framed by hand.
  std::expected<json::Value, AppError> call(Operation op, std::string token = {}) {
    ConnectionInfo c = info_;
    if (!token.empty()) c.token = std::move(token);
    return control_call(c, std::move(op));
  }

  // Describes the server started by SetUp. A test that starts another one must read control.json
  // again, because address and token belong to that start.
  ConnectionInfo info_;
};

TEST_F(ControlEndpoint, WritesAPrivateControlFileWithTheLocalUsersToken) {
  const auto path = dir_.path() / "control.json";
  // Owner read and write only: the file holds the token that grants the local user's rights.
  EXPECT_EQ(host::testing::mode_of(path) & 0777, 0600);
  const std::string text = host::testing::read_file(path);
  EXPECT_EQ(text, fmt::format(R"({{"address":"127.0.0.1:{}","token":"{}"}})", info_.address.port, info_.token));
  EXPECT_EQ(info_.address, server_->address());
  EXPECT_EQ(info_.token.size(), 64u);
  EXPECT_EQ(info_.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto grant = host_->authority().authenticate(info_.token);
  ASSERT_TRUE(grant);
  // A grant without an agent is the local user's.
  EXPECT_FALSE(grant->agent);
  // No temporary file is left beside it.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST_F(ControlEndpoint, AStartReplacesAStaleControlFile) {
  // The start must succeed with both an unreadable control file and a leftover temporary file in
  // the directory, and must put its own address in control.json.
  host::testing::write_file(dir_.path() / "control.json", "stale");
  host::testing::write_file(dir_.path() / "control.0123456789abcdef0123456789abcdef.tmp", "leftover");
  auto again = start_control_server(host_, dir_.path());
  ASSERT_TRUE(again) << again.error().message();
  auto info = connection_info_from_slice(host::testing::read_file(dir_.path() / "control.json"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->address, again->address());
}

TEST_F(ControlEndpoint, AnswersTheLocalUserAndRefusesOthers) {
  host_->state.revision = 7;
  auto snapshot = call(Operation{Operation::Snapshot{}});
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  ASSERT_TRUE(snapshot->is_object());
  // The reply keeps the order in which the state's members were written, with revision first.
  EXPECT_EQ(snapshot->as_object().members().front().key, "revision");
  EXPECT_EQ(*snapshot->as_object().find("revision"), json::Value(7));

  const int loads = host_->loads;
  // This token has the right length but the wrong value, and the next one has the wrong length.
  // Both get the same message, so the answer does not tell which it was.
  auto wrong = call(Operation{Operation::Snapshot{}}, std::string(64, 'a'));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), host::kAuthenticationFailed);
  auto short_token = call(Operation{Operation::Snapshot{}}, "abc");
  ASSERT_FALSE(short_token);
  EXPECT_EQ(short_token.error().message(), host::kAuthenticationFailed);
  EXPECT_EQ(host_->loads, loads) << "the state is loaded only after the token is accepted";

  // A request without its token is not a request.
  auto raw = round_trip(info_.address, frame(R"({"operation":"Snapshot"})"));
  EXPECT_EQ(reply_body(raw), R"({"ok":false,"error":"Invalid app control request"})");

  // Anything but exactly one request object is refused before the token counts;
  // white space after it is still one request.
  const std::string token = info_.token;
  // In turn: an additional member, even a null one; the same member twice; a JSON value that is no
  // object; and two complete requests in one frame. Each carries the valid token where it has one,
  // so the refusal is due to the shape.
  const std::string refused[] = {
      R"({"token":")" + token + R"(","operation":"Snapshot","agent":null})",
      R"({"token":")" + token + R"(","token":")" + token + R"(","operation":"Snapshot"})",
      R"("Context")",
      R"({"token":")" + token + R"(","operation":"Snapshot"}{"token":")" + token + R"(","operation":"Snapshot"})",
  };
  for (const std::string& text : refused) {
    EXPECT_EQ(reply_body(round_trip(info_.address, frame(text))), R"({"ok":false,"error":"Invalid app control request"})")
        << text;
  }
  const std::string served = reply_body(
      round_trip(info_.address, frame(R"({"token":")" + token + R"(","operation":"Snapshot"})" + "\n")));
  EXPECT_TRUE(served.starts_with(R"({"ok":true,)")) << served;
}

TEST_F(ControlEndpoint, AgentGrantsActAsTheirAgentUntilTheRunChanges) {
  // The grant is tied to this agent and this run, so the state must list the agent with run id(2)
  // for the token to be accepted.
  domain::Agent agent;
  agent.id = id(1);
  agent.run = id(2);
  host_->state.agents.push_back(agent);
  auto issued = host_->authority().issue_run_grant(id(1), id(2));
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->address, info_.address);

  auto snapshot = call(Operation{Operation::Snapshot{}}, issued->token);
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().message(), kOnlyLocalUser);

  // The grant belongs to id(1), so the stream of id(9) is refused because of whose it is.
  auto other_stream = call(Operation{Operation::Events{{id(9)}}}, issued->token);
  ASSERT_FALSE(other_stream);
  EXPECT_EQ(other_stream.error().message(), kOtherAgentsStream);

  commands::Action action{commands::Action::ReportActivity{id(1), "busy"}};
  auto command = call(Operation{Operation::Command{commands::CommandEnvelope{id(3), action}}}, issued->token);
  ASSERT_TRUE(command) << command.error().message();
  EXPECT_EQ(json::to_text(*command),
            fmt::format(R"({{"receipt":{{"id":"{}","revision":1,"created":[],"effects":[],"replayed":false}},)"
                        R"("result":null}})",
                        id(3).to_string()));
  ASSERT_EQ(host_->commits().size(), 1u);
  // The commit is recorded under the agent, not under the local user, although both use the same
  // address; the token alone makes the difference.
  EXPECT_EQ(host_->commits()[0].second, domain::Principal::agent(id(1)));

  // A presented form must replace the whole activity; a complete one (replace
  // absent counts as complete) becomes a command of the agent named by the
  // activity, and the same activity again is that command's replay.
  const auto present = [&](std::string_view replace) {
    // The activity's messageId becomes the id of the command, which is why the receipt and the
    // commit below carry id(6). The replace text is spliced in as a whole member with its comma,
    // so an empty string leaves the member out.
    const std::string event = fmt::format(
        R"({{"type":"ACTIVITY_SNAPSHOT","messageId":"{}","activityType":"zintu.form.v1",{})"
        R"("content":{{"title":"Pick","fields":[]}}}})",
        id(6).to_string(), replace);
    return call(Operation{Operation::Present{{json::parse_value(event).value()}}}, issued->token);
  };
  auto incomplete = present(R"("replace":false,)");
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().message(), "Forms require a complete activity snapshot");
  auto presented = present("");
  ASSERT_TRUE(presented) << presented.error().message();
  EXPECT_EQ(json::to_text(*presented),
            fmt::format(R"({{"id":"{}","revision":2,"created":[],"effects":[],"replayed":false}})", id(6).to_string()));
  ASSERT_EQ(host_->commits().size(), 2u);
  EXPECT_EQ(host_->commits()[1], std::make_pair(id(6), domain::Principal::agent(id(1))));
  // An explicit true means the same as an absent replace, so this counts as a repeat: the revision
  // stays at 2 and replayed turns true.
  auto again = present(R"("replace":true,)");
  ASSERT_TRUE(again);
  EXPECT_EQ(json::to_text(*again),
            fmt::format(R"({{"id":"{}","revision":2,"created":[],"effects":[],"replayed":true}})", id(6).to_string()));

  // The token is still known at this point, but the agent has moved on to another run. That gives
  // the expired message, and the command sent with it must not add a commit.
  host_->state.agents.edit(0).run = id(4);
  auto expired = call(Operation{Operation::Snapshot{}}, issued->token);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(), host::kRunGrantExpired);
  auto expired_command = call(Operation{Operation::Command{commands::CommandEnvelope{id(5), action}}}, issued->token);
  ASSERT_FALSE(expired_command);
  EXPECT_EQ(expired_command.error().message(), host::kRunGrantExpired);
  EXPECT_EQ(host_->commits().size(), 2u);

  // Revoking by run removes the grant itself, so the same token is now simply unknown and the
  // message changes from expired to failed authentication.
  host_->authority().revoke_run_grants(id(2));
  auto revoked = call(Operation{Operation::Snapshot{}}, issued->token);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().message(), host::kAuthenticationFailed);
}

TEST_F(ControlEndpoint, FrameBoundsEndTheConnectionWithoutAReply) {
  ::testing::internal::CaptureStderr();
  // The length is given explicitly because a string built from the literal alone would end at its
  // first zero byte. A prefix of 0 announces an empty body, which is refused like one that is too
  // long.
  EXPECT_EQ(round_trip(info_.address, std::string("\0\0\0\0", 4)), "");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "Zintu control connection closed: App control message exceeds the size limit\n");

  // A request of exactly 1 MiB is read (white space may follow the object); one byte more is not.
  std::string body = fmt::format(R"({{"token":"{}","operation":"Snapshot"}})", info_.token);
  body.resize(kRequestLimit, ' ');
  auto at_limit = reply_body(round_trip(info_.address, frame(body)));
  EXPECT_TRUE(at_limit.starts_with(R"({"ok":true,"value":{"revision":0)")) << at_limit.substr(0, 80);
  body.push_back(' ');
  EXPECT_EQ(round_trip(info_.address, frame(body)), "");

  // The endpoint keeps serving.
  EXPECT_TRUE(call(Operation{Operation::Snapshot{}}));
}

TEST_F(ControlEndpoint, RepliesUpToFourMebibytes) {
  // A message body sized so that the snapshot reply is exactly 4 MiB.
  domain::Message message;
  message.id = id(5);
  host_->state.messages.push_back(message);
  // The size of the reply while the body is still empty. Each 'x' needs no escaping and adds
  // exactly one byte, so a body of kReplyLimit - base fills the reply to the limit: with a base of
  // 500 that would be 4194304 - 500 = 4193804 characters.
  const std::size_t base = reply_to_json(json::parse_value(json::to_json(host_->state)).value()).size();
  host_->state.messages.edit(0).body.assign(kReplyLimit - base, 'x');
  auto exact = call(Operation{Operation::Snapshot{}});
  ASSERT_TRUE(exact) << exact.error().message();

  host_->state.messages.edit(0).body.push_back('x');
  ::testing::internal::CaptureStderr();
  auto over = call(Operation{Operation::Snapshot{}});
  // The client stops at the length; the host logs once it has closed.
  EXPECT_TRUE(host::testing::eventually([&] { return server_->connections() == 0; }));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), kMessageTooLarge) << "only the length was sent";
  // The error carries the announced length, one byte above the limit, so a caller can name the
  // size without having received the body.
  EXPECT_EQ(oversized_frame_length(over.error()), kReplyLimit + 1);
  EXPECT_EQ(log, "Zintu control connection closed: App control response exceeds the size limit\n");
}

TEST_F(ControlEndpoint, TheThirtyThirdConnectionIsClosedAtOnce) {
  std::vector<UniqueFd> held;
  for (unsigned i = 0; i < kMaxConnections; ++i) held.push_back(connect_to(info_.address));
  // connect can return before the host has accepted, so the count must reach the maximum first;
  // otherwise the next connection might still find a free slot.
  ASSERT_TRUE(host::testing::eventually([&] { return server_->connections() == kMaxConnections; }));
  UniqueFd extra = connect_to(info_.address);
  pollfd p{extra.get(), POLLIN, 0};
  // poll also reports a closed connection as readable. The five seconds keep a host that never
  // closes from hanging the test.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char byte;
  EXPECT_EQ(::recv(extra.get(), &byte, 1, 0), 0) << "closed without a reply";

  // Once one of the 32 ends, a new connection is served.
  ::testing::internal::CaptureStderr();
  // Dropping the descriptor closes a connection that sent nothing, so the host runs out of input
  // while it still waits for the length prefix, and logs that.
  held.pop_back();
  // The slot is freed on the host's side some time after the close here; a call made earlier could
  // still be turned away.
  ASSERT_TRUE(host::testing::eventually([&] { return server_->connections() < kMaxConnections; }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Zintu control connection closed: failed to fill whole buffer\n");
  auto served = call(Operation{Operation::Snapshot{}});
  EXPECT_TRUE(served) << served.error().message();
}

TEST_F(ControlEndpoint, AnIdleConnectionIsDroppedAtTheIdleLimit) {
  server_.reset();
  // The third argument is the idle limit, cut to 50 ms so that the drop comes quickly. The poll
  // below waits up to 15 seconds, which leaves room for a slow machine.
  auto quick = start_control_server(host_, dir_.path(), std::chrono::milliseconds(50));
  ASSERT_TRUE(quick) << quick.error().message();
  auto info = connection_info_from_slice(host::testing::read_file(dir_.path() / "control.json"));
  ASSERT_TRUE(info);
  ::testing::internal::CaptureStderr();
  UniqueFd idle = connect_to(info->address);
  pollfd p{idle.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 15000), 1);
  char byte;
  EXPECT_EQ(::recv(idle.get(), &byte, 1, 0), 0);
  ASSERT_TRUE(host::testing::eventually([&] { return quick->connections() == 0; }));
  // The connection thread logs before it closes the socket: the read timed out.
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "Zintu control connection closed: Resource temporarily unavailable (os error 11)\n");
  // One connection timing out leaves the server itself running.
  EXPECT_TRUE(control_call(*info, Operation{Operation::Snapshot{}}));
}

TEST_F(ControlEndpoint, StopsPromptlyAndAnswersShutdownOnceTheHostIsGone) {
  const auto start = std::chrono::steady_clock::now();
  server_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  // An empty weak pointer stands for a host that has already been destroyed.
  auto gone = handle_control_request(R"({"token":"x","operation":"Snapshot"})", std::weak_ptr<ControlHost>());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), kShuttingDown);
  // The operation is missing. The host is gone here too, yet the answer is that the request is
  // invalid, so the shape is checked before the host is looked up.
  auto invalid = handle_control_request(R"({"token":"x"})", std::weak_ptr<ControlHost>());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), kInvalidRequest);
}

TEST_F(ControlEndpoint, AStopClosesIdleConnectionsAtOnceAndGivesTheRequestInHandItsGrace) {
  using namespace std::chrono_literals;
  for (const bool in_time : {true, false}) {
    server_.reset();
    // The last argument is the grace a stop gives to a request in hand. In the first round 60
    // seconds are far more than needed; in the second, 200 ms run out while the request is still
    // held.
    auto started = start_control_server(host_, dir_.path(), kConnectionIdleLimit, in_time ? 60s : 200ms);
    ASSERT_TRUE(started) << started.error().message();
    server_.emplace(std::move(*started));
    auto info = connection_info_from_slice(host::testing::read_file(dir_.path() / "control.json"));
    ASSERT_TRUE(info);
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false;
    // Holds the request inside the host until the test sets release. entered tells the test that
    // the request has got that far, so the stop is certain to find it in hand.
    host_->before_commit = [&] {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    };
    auto command = std::async(std::launch::async, [&] {
      return control_call(*info, Operation{Operation::Command{commands::CommandEnvelope::create(
                                     commands::Action{commands::Action::SwitchDesktop{id(9)}})}});
    });
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return entered; })) << in_time;
    }
    UniqueFd silent = connect_to(info->address);
    // The held command and the silent connection. Both must be counted before the stop begins, or
    // the silent one might never have been accepted.
    ASSERT_TRUE(host::testing::eventually([&] { return server_->connections() == 2; })) << in_time;

    ::testing::internal::CaptureStderr();
    // The stop waits for the held request, so it runs on a thread of its own while this one
    // watches the silent connection and decides when to release.
    auto stopped = std::async(std::launch::async, [&] { return server_->stop(); });
    // The silent connection is shut down at once, long before its idle limit.
    pollfd p{silent.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << in_time;
    char byte;
    EXPECT_EQ(::recv(silent.get(), &byte, 1, 0), 0) << in_time;
    if (in_time) {
      {
        // Set under the mutex the hook waits with, so the wake-up cannot fall between its check
        // and its wait.
        std::lock_guard lock(mu);
        release = true;
      }
      cv.notify_all();
      EXPECT_TRUE(stopped.get());
      auto reply = command.get();
      EXPECT_TRUE(reply) << "the request in hand is answered whole: " << reply.error().message();
    } else {
      // Both results are collected before release is set, which shows that neither the stop nor
      // the client had to wait for the request to finish.
      EXPECT_FALSE(stopped.get()) << "the request outlived its grace";
      auto reply = command.get();
      ASSERT_FALSE(reply) << "its connection is closed unanswered";
      EXPECT_EQ(reply.error().message(),
                "Zintu stopped before it answered; the request may have been carried out in part: once Zintu runs "
                "again, check its result before sending it again (a workflow apply sent again goes on with what it "
                "had not applied yet)");
      {
        std::lock_guard lock(mu);
        release = true;
      }
      cv.notify_all();
      // The released request still goes on to commit after its client was told that Zintu had
      // stopped. The hook refers to this round's mutex and flags, so its thread has to end before
      // they go out of scope.
      server_.reset();  // waits for the late request's thread
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a connection the stop ended is no failure";
    // The hook captured variables of this round by reference, so it must not stay set once the
    // round is over.
    host_->before_commit = nullptr;
  }
  // The request in hand of each round committed once.
  EXPECT_EQ(host_->commits().size(), 2u);
}

}  // namespace
}  // namespace zintu::control::endpoint_test
