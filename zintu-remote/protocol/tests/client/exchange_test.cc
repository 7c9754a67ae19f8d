// The viewer's request exchange and event stream over real loopback QUIC,
// against a scripted host: an endpoint of the test that reads request frames
// and answers with the frames each case chooses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/loop.h"
#include "zintu/async/signal.h"
#include "zintu/client/exchange.h"
#include "zintu/test_support/eventually.h"
#include "zintu/wire/message.h"

namespace zintu::remote::exchange_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using p2p::test::Loop;
using wire::RemoteError;

// Limits short enough that a host which never answers fails the exchange
// at once. Only the cases about time limits use them: an answer the host
// gives must not race a short limit on a loaded machine.
HostLimits short_limits() {
  HostLimits limits;
  limits.request_timeout = 300ms;
  limits.write_timeout = 300ms;
  return limits;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// What the scripted host does with one request stream.
struct Script {
  //! The JSON part to answer with; none: no frame.
  std::optional<std::string> json;
  std::vector<std::uint8_t> payload;
  //! Finish the host's half after answering (or instead of answering).
  bool finish = true;
  //! Keep the stream open without answering, until the viewer lets go.
  bool hold = false;
};

// The host's side of one stream: reads the request, answers as scripted,
// and reports how its next read of the stream ended.
asio::awaitable<std::string> serve_one(p2p::Connection connection, Script script) {
  auto accepted = co_await connection.accept_bi();
  if (!accepted) co_return "accept: " + accepted.error().text;
  p2p::BiStream stream = std::move(*accepted);
  auto request = co_await wire::read_frame(stream.receive, 1 << 20, 0, std::nullopt);
  if (!request || !request->has_value()) co_return std::string("no request");
  if (script.json) {
    auto payload = std::make_shared<const std::vector<std::uint8_t>>(script.payload);
    const std::vector<std::uint8_t> json = bytes_of(*script.json);
    auto written = co_await wire::write_frame(stream.send, json, std::move(payload), 60s);
    if (!written) co_return "write: " + written.error().text();
  }
  if (script.finish && !script.hold) (void)stream.send.finish();
  // Held: wait for the viewer's side to go away.
  auto next = co_await wire::read_frame(stream.receive, 1 << 20, 0, std::nullopt);
  if (!next) co_return next.error().text();
  co_return next->has_value() ? "another frame" : "finished";
}

struct Fixture {
  Fixture() {
    viewer_endpoint.emplace(loop.endpoint({}));
    host.emplace(loop.endpoint(p2p::test::kHostNames));
    pair = p2p::test::connect(loop, *viewer_endpoint, *host);
    session.emplace(ViewerSession{pair->dialled, HostLimits{}});
  }
  std::expected<client::Answer, RemoteError> request(wire::Request request) {
    return loop.run([&] { return client::request(*session, request); });
  }
  std::future<std::string> script(Script s) {
    return loop.spawn([this, s] { return serve_one(pair->accepted, s); });
  }

  Loop loop;
  std::optional<p2p::Endpoint> viewer_endpoint;
  std::optional<p2p::Endpoint> host;
  std::optional<p2p::test::Pair> pair;
  std::optional<ViewerSession> session;
};

std::string outcome(const std::expected<client::Answer, RemoteError>& answer) {
  if (!answer) return answer.error().text();
  return "answer " + std::string(wire::response_name(answer->response));
}

const wire::Request kPing{wire::Request::Ping{}};

TEST(ViewerExchange, AnswersAndRefusals) {
  Fixture f;
  const std::string pong = R"("Pong")";
  const std::size_t kMax = f.session->limits.max_response_bytes;
  struct Case {
    std::string name;
    Script script;
    std::string want;
  };
  const Case kCases[] = {
      {"pong", {pong}, "answer Pong"},
      {"denied", {R"({"Error":{"code":"Denied","message":"Desktop viewing denied"}})"},
       "rejected by host (Denied): Desktop viewing denied"},
      {"busy", {R"({"Error":{"code":"Busy","message":"host is busy"}})"}, "rejected by host (Busy): host is busy"},
      {"no frame", {std::nullopt}, "protocol: host closed the stream without a response"},
      {"not a response", {R"({"Nothing":null})"},
       "protocol: malformed payload: unknown variant `Nothing`, expected one of"},
      {"exactly 8 MiB", {pong + std::string(kMax - pong.size(), ' ')}, "answer Pong"},
      {"one byte more", {pong + std::string(kMax - pong.size() + 1, ' ')},
       "limit exceeded: frame exceeds the configured limit"},
      {"a payload", {pong, {1}}, "limit exceeded: frame exceeds the configured limit"},
  };
  for (const Case& c : kCases) {
    auto host = f.script(c.script);
    const std::string got = outcome(f.request(kPing));
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    host.wait();
  }

  auto host = f.script({R"("Pong")"});
  auto snapshot = f.loop.run([&] { return client::snapshot(*f.session); });
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().text(), "protocol: unexpected response Pong");
  host.wait();
}

// Reads the request, never answers, and once the viewer has given up writes
// until the stream refuses: what the viewer released shows there.
asio::awaitable<std::string> never_answer(p2p::Connection connection, async::Signal gave_up) {
  auto accepted = co_await connection.accept_bi();
  if (!accepted) co_return "accept: " + accepted.error().text;
  p2p::BiStream stream = std::move(*accepted);
  (void)co_await wire::read_frame(stream.receive, 1 << 20, 0, std::nullopt);
  co_await gave_up.wait();
  const std::vector<std::uint8_t> pong = bytes_of(R"("Pong")");
  for (int i = 0; i < 1000; ++i) {
    wire::Payload none = wire::empty_payload();
    auto written = co_await wire::write_frame(stream.send, pong, std::move(none), 10s);
    if (!written) co_return written.error().text();
    asio::steady_timer pause(co_await asio::this_coro::executor, 10ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return std::string("still open");
}

TEST(ViewerExchange, AHostThatNeverAnswersTimesOutAndTheStreamIsReleased) {
  Fixture f;
  f.session->limits = short_limits();
  async::Signal gave_up;
  auto host = f.loop.spawn([&] { return never_answer(f.pair->accepted, gave_up); });
  EXPECT_EQ(outcome(f.request(kPing)), "timed out: response");
  gave_up.raise();
  const std::string seen = host.get();
  EXPECT_TRUE(seen.starts_with("write failed")) << seen;
}

// The JSON of the first request frame the host reads, on whichever stream.
asio::awaitable<std::string> first_request(p2p::Connection connection) {
  for (;;) {
    auto accepted = co_await connection.accept_bi();
    if (!accepted) co_return "accept: " + accepted.error().text;
    p2p::BiStream stream = std::move(*accepted);
    auto frame = co_await wire::read_frame(stream.receive, 4 << 20, 0, std::nullopt);
    if (!frame || !frame->has_value()) continue;  // a stream released before its request
    const std::vector<std::uint8_t> json = (*frame)->json;
    const std::vector<std::uint8_t> pong = bytes_of(R"("Pong")");
    wire::Payload none = wire::empty_payload();
    (void)co_await wire::write_frame(stream.send, pong, std::move(none), 60s);
    (void)stream.send.finish();
    co_return std::string(json.begin(), json.end());
  }
}

TEST(ViewerExchange, ATooLargeRequestIsRefusedBeforeAnythingIsWritten) {
  Fixture f;
  auto host = f.loop.spawn([&] { return first_request(f.pair->accepted); });
  wire::Request big{wire::Request::Hello{1, std::string(HostLimits{}.max_request_bytes, 'x')}};
  EXPECT_EQ(outcome(f.request(big)), "limit exceeded: frame exceeds the configured limit");
  EXPECT_EQ(outcome(f.request(kPing)), "answer Pong");
  EXPECT_EQ(host.get(), R"("Ping")") << "the refused request never reached the host";
}

TEST(ViewerExchange, AClosedConnectionReportsItsReason) {
  Fixture f;
  // A read cut short by the host's close.
  auto closing = f.loop.spawn([&]() -> asio::awaitable<void> {
    auto accepted = co_await f.pair->accepted.accept_bi();
    if (!accepted) co_return;
    (void)co_await wire::read_frame(accepted->receive, 1 << 20, 0, std::nullopt);
    f.pair->accepted.close(2, {});
  });
  EXPECT_EQ(outcome(f.request(kPing)), "connection closed: device is revoked");
  closing.wait();
  // Opening a stream on the closed connection.
  EXPECT_EQ(outcome(f.request(kPing)), "connection closed: device is revoked");
}

// The host of a subscription: answers `Subscribed`, stays quiet for
// `quiet`, writes `frames`, finishes its half and stays until the viewer
// lets go.
asio::awaitable<void> serve_subscription(p2p::Connection connection, std::vector<Script> frames,
                                         std::chrono::milliseconds quiet) {
  auto accepted = co_await connection.accept_bi();
  if (!accepted) co_return;
  p2p::BiStream stream = std::move(*accepted);
  (void)co_await wire::read_frame(stream.receive, 1 << 20, 0, std::nullopt);
  const auto subscribed = bytes_of(R"("Subscribed")");
  wire::Payload none = wire::empty_payload();
  (void)co_await wire::write_frame(stream.send, subscribed, std::move(none), 10s);
  if (quiet.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, quiet);
    co_await timer.async_wait(asio::use_awaitable);
  }
  for (const Script& frame : frames) {
    const auto json = bytes_of(*frame.json);
    auto payload = std::make_shared<const std::vector<std::uint8_t>>(frame.payload);
    (void)co_await wire::write_frame(stream.send, json, std::move(payload), 10s);
  }
  (void)stream.send.finish();
  (void)co_await wire::read_frame(stream.receive, 1 << 20, 0, std::nullopt);
}

std::string event_text(const std::optional<wire::RemoteEvent>& event) {
  return event ? json::to_json(*event) : "none";
}

TEST(ViewerEvents, InOrderAndEveryEnd) {
  struct Case {
    std::string name;
    std::vector<Script> frames;
    std::vector<std::string> want;
    std::string note;
  };
  const std::string changed = R"({"StateChanged":{"revision":7}})";
  const std::string lagged = R"({"Lagged":{"missed":2}})";
  const Case kCases[] = {
      {"clean end", {{changed}, {lagged}}, {changed, lagged, "none"}, ""},
      {"a payload", {{changed}, {changed, {9}}}, {changed, "none"}, "event stream ended"},
      {"too large", {{changed + std::string(1024, ' ')}}, {"none"}, "event stream ended"},
      {"malformed", {{R"({"Nope":1})"}, {changed}}, {"none"}, "malformed event"},
  };
  for (const Case& c : kCases) {
    Fixture f;
    HostLimits limits = short_limits();
    limits.max_event_bytes = 1024;
    std::string noted;
    auto host = f.loop.spawn([&] { return serve_subscription(f.pair->accepted, c.frames, 0ms); });
    auto subscribed = f.loop.run([&] { return client::exchange(*f.session, wire::Request{wire::Request::Subscribe{}}, false); });
    ASSERT_TRUE(subscribed) << c.name << ": " << subscribed.error().text();
    EXPECT_EQ(wire::response_name(subscribed->response), "Subscribed");
    EventStream events(std::move(subscribed->stream), limits,
                       [&](std::string_view message, std::string_view) { noted = message; });
    std::vector<std::string> got;
    for (;;) {
      auto event = f.loop.run([&] { return events.next_event(); });
      got.push_back(event_text(event));
      if (!event) break;
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(noted, c.note) << c.name;
    { EventStream gone = std::move(events); }
    host.wait();
  }
}

TEST(ViewerEvents, AQuietSubscriptionDoesNotTimeOut) {
  Fixture f;
  // Quiet for longer than every time limit the event stream is given.
  const std::vector<Script> late = {{R"({"StateChanged":{"revision":1}})"}};
  auto host = f.loop.spawn([&] { return serve_subscription(f.pair->accepted, late, 1s); });
  auto subscribed = f.loop.run([&] { return client::exchange(*f.session, wire::Request{wire::Request::Subscribe{}}, false); });
  ASSERT_TRUE(subscribed);
  EventStream events(std::move(subscribed->stream), short_limits());
  EXPECT_EQ(event_text(f.loop.run([&] { return events.next_event(); })), R"({"StateChanged":{"revision":1}})");
  { EventStream gone = std::move(events); }
  host.wait();
}

TEST(ViewerClient, LimitsAndClose) {
  Loop loop;
  TransportOptions loopback;
  loopback.relay_policy = p2p::RelayPolicy::Disabled;
  loopback.bind_policy = p2p::BindPolicy::Loopback;
  HostLimits bad;
  bad.request_timeout = 0s;
  EXPECT_EQ(bind_remote_client(loop.executor(), p2p::SecretKey::generate(), loopback, bad).error().text(),
            "limit exceeded: request_timeout");

  const p2p::SecretKey key = p2p::SecretKey::generate();
  auto client = bind_remote_client(loop.executor(), key, loopback);
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ(client->key, key.public_key());
  p2p::Endpoint host = loop.endpoint(p2p::test::kHostNames);
  p2p::test::Pair pair = p2p::test::connect(loop, *client->endpoint, host);
  loop.run([&] { return client::close(*client); });
  EXPECT_TRUE(pair.dialled.close_reason()) << "the client's connections have ended when close returns";
  const auto end = loop.run([&] { return pair.accepted.closed(); });
  EXPECT_EQ(end.code, 0u);
}

}  // namespace
}  // namespace zintu::remote::exchange_test
