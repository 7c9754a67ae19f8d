// Relays: the relay server, endpoints registered with it, sessions carried
// through it, trust in its certificate, and the endpoint's addresses.

#include <gtest/gtest.h>

#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <thread>

#include "p2p/loop.h"
#include "p2p/relay_program.h"
#include "p2p/test_authority.h"
#include "p2p/relay_wire.h"
#include "p2p/signature.h"
#include "zintu/p2p/relay_server.h"
#include "zintu/test_support/eventually.h"
#include "zintu/test_support/files.h"
#include "zintu/test_support/server_process.h"
#include "zintu/test_support/temp_dir.h"

namespace zintu::p2p::relay_test {
namespace {

namespace asio = boost::asio;
using test::Loop;
using test::TestAuthority;
using test_support::eventually;

RelayUrl url_of(const RelayServer& server) { return {"https://127.0.0.1:" + std::to_string(server.address().port)}; }

// Each call generates a new key, so two endpoints built this way never share an identity. An empty
// `roots` leaves the endpoint on its default trust instead of the test authority's.
EndpointOptions relayed(std::vector<RelayUrl> relays, std::optional<std::vector<std::vector<std::uint8_t>>> roots,
                        BindPolicy bind = BindPolicy::RelayOnly) {
  return {.key = SecretKey::generate(),
          .bind_policy = bind,
          .relay_policy = RelayPolicy::Custom,
          .relays = std::move(relays),
          .relay_roots = std::move(roots)};
}

// Looks at the first relay of the set only, and an endpoint without relays counts as not ready.
// Tests whose first relay is dead must therefore look at entries[1] themselves.
bool ready(const Endpoint& endpoint) {
  auto status = endpoint.relay_status();
  return !status.entries.empty() && status.entries.front().ready;
}

// Whether `endpoint` stays not ready for `period`, watched through its status.
bool stays_not_ready(const Endpoint& endpoint, std::chrono::milliseconds period) {
  // One ready status seen during the period is enough to fail, and a pass takes the whole period.
  // Long periods therefore slow every successful run.
  return !eventually([&] { return ready(endpoint); }, period);
}

// The addresses go into a set, so duplicates collapse and the order given here does not matter
// when the result is compared with current_address().
PeerAddress address_of(const PublicKey& key, std::vector<TransportAddress> addresses) {
  PeerAddress out{.key = key, .addresses = {}};
  out.addresses.insert(addresses.begin(), addresses.end());
  return out;
}

// H accepts one connection and echoes its first stream back until its end.
std::future<std::expected<void, std::string>> serve_echo(Loop& loop, Endpoint& h) {
  // The coroutine holds `h` by reference, so the endpoint has to outlive the returned future.
  // Callers start it before dialling, because the host's half of the handshake runs in here. Each
  // library error is flattened to text so that the caller can print any of them.
  return loop.spawn([&h]() -> asio::awaitable<std::expected<void, std::string>> {
    auto incoming = co_await h.accept();
    if (!incoming) co_return std::unexpected(incoming.error().text());
    auto connection = co_await incoming->handshake(test::kHandshakeLimit);
    if (!connection) co_return std::unexpected(connection.error().text());
    auto stream = co_await connection->accept_bi();
    if (!stream) co_return std::unexpected(stream.error().text);
    for (;;) {
      // One read yields at most 64 KiB (65536 bytes), so a larger message is echoed piece by
      // piece. An empty result is the end of the peer's stream, not a pause in it.
      auto bytes = co_await stream->receive.read_some(64 << 10);
      if (!bytes) co_return std::unexpected(bytes.error().text);
      if (bytes->empty()) break;
      if (auto written = co_await stream->send.write_all(*bytes); !written) co_return std::unexpected(written.error().text);
    }
    (void)stream->send.finish();
    // `connection` is local to this coroutine and goes away on return. Waiting here keeps it alive
    // until the peer has acknowledged the echoed bytes, the last ones included.
    co_await stream->send.acknowledged();
    co_return std::expected<void, std::string>{};
  });
}

// Sends `size` bytes on a new stream of `connection` and reads them back.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> echo(Loop& loop, Connection& connection, std::size_t size) {
  // The whole buffer is written and the sending side finished before the first read. finish() is
  // what lets serve_echo see an empty read and leave its loop; without it the future from
  // serve_echo would not complete.
  return loop.run([&]() -> asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> {
    auto stream = co_await connection.open_bi();
    if (!stream) co_return std::unexpected(stream.error().text);
    std::vector<std::uint8_t> sent(size);
    // i * 7 alone repeats every 256 bytes, so a lost or swapped block could go unnoticed. The
    // added i >> 9 shifts the pattern by one every 512 bytes: bytes 0 and 256 are both 0, but byte
    // 512 is 3584 + 1, which is 1 modulo 256. The whole pattern repeats only after 128 KiB.
    for (std::size_t i = 0; i < size; ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
    if (auto written = co_await stream->send.write_all(sent); !written) co_return std::unexpected(written.error().text);
    if (auto finished = stream->send.finish(); !finished) co_return std::unexpected(finished.error().text);
    // The result has two layers: an error if the read failed, and an absent value if nothing was
    // delivered. Both must be ruled out before the double dereference below.
    auto back = co_await stream->receive.read_exact(size);
    if (!back) co_return std::unexpected(back.error().text);
    if (!*back) co_return std::unexpected("no bytes came back");
    co_return std::move(**back);
  });
}

TEST(Relay, CarriesASessionBetweenRelayOnlyEndpoints) {
  TestAuthority authority;
  // Declared before the servers and endpoints that use its executor, so that it is destroyed after
  // them. The authority comes first of all, which keeps its certificate files in place for the
  // whole test.
  Loop loop;
  auto server = RelayServer::start(loop.executor(), authority.server());
  ASSERT_TRUE(server) << server.error().text();
  const RelayUrl url = url_of(*server);
  Endpoint h = loop.endpoint(test::kHostNames, relayed({url}, authority.roots()));
  EXPECT_TRUE(h.local_addresses().empty());  // RelayOnly opens no UDP socket
  // Registration with the relay goes on in the background after the endpoint exists. The current
  // address lists a relay only once the endpoint is ready there, so reading it without this wait
  // would be a race.
  ASSERT_TRUE(eventually([&] { return ready(h); }));
  EXPECT_EQ(h.current_address(), address_of(h.key(), {url}));

  Endpoint v = loop.endpoint({}, relayed({url}, authority.roots()));
  auto served = serve_echo(loop, h);
  auto connection = loop.run([&] { return v.connect(h.current_address(), "zintu/remote/1", test::kHandshakeLimit); });
  ASSERT_TRUE(connection) << connection.error().text();
  EXPECT_EQ(connection->peer_key(), h.key());
  // Taken after the handshake, so that only the echo's traffic counts towards the bound below.
  const std::uint64_t before = server->forwarded();
  auto back = echo(loop, *connection, 1 << 20);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->size(), std::size_t{1} << 20);
  std::vector<std::uint8_t> expected(1 << 20);
  // Must stay the same formula as in echo(), which returns what came back without comparing it.
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
  EXPECT_TRUE(*back == expected);
  auto done = served.get();
  EXPECT_TRUE(done) << done.error();
  // 1 MiB each way in packets of at most a few KiB, all through the relay.
  EXPECT_GT(server->forwarded() - before, 2 * (std::size_t{1} << 20) / 1500);

  // The same relay address under another key: nobody proves that key.
  auto wrong = loop.run([&] {
    return v.connect(address_of(SecretKey::generate().public_key(), {url}), "zintu/remote/1",
                     std::chrono::milliseconds(500));
  });
  EXPECT_FALSE(wrong);
}

TEST(Relay, TheFirstRelayThatAcceptsIsHomeAndAnotherIsHeldOnlyWhileUsed) {
  TestAuthority authority;
  Loop loop;
  auto home = RelayServer::start(loop.executor(), authority.server());
  auto other = RelayServer::start(loop.executor(), authority.server());
  ASSERT_TRUE(home && other);
  // Nothing listens at the first relay of H's set: H's home is the second.
  const test_support::HeldLoopbackPort closed;
  // Holding the port for the whole test keeps any other process from listening there. The first
  // entry can thus not become ready by chance and turn into H's home.
  const RelayUrl nowhere{"https://127.0.0.1:" + std::to_string(closed.port())};
  Endpoint h = loop.endpoint(test::kHostNames, relayed({nowhere, url_of(*other)}, authority.roots()));
  ASSERT_TRUE(eventually([&] {
    auto entries = h.relay_status().entries;
    return entries.size() == 2 && !entries[0].ready && entries[1].ready;
  }));
  EXPECT_EQ(h.current_address(), address_of(h.key(), {url_of(*other)}));

  // V's home is the first relay of its set; it dials H through the second.
  Endpoint v = loop.endpoint({}, relayed({url_of(*home), url_of(*other)}, authority.roots()));
  ASSERT_TRUE(eventually([&] { return ready(v); }));
  // The one client is H. V is ready at its own home by now, so this shows that merely listing a
  // second relay does not register V with it.
  EXPECT_EQ(other->clients(), 1u);
  auto served = serve_echo(loop, h);
  auto connection = loop.run([&] { return v.connect(h.current_address(), "zintu/remote/1", test::kHandshakeLimit); });
  ASSERT_TRUE(connection) << connection.error().text();
  // No waiting is needed: the connection runs through this relay, so V's registration there has to
  // be complete once connect() has returned.
  EXPECT_EQ(other->clients(), 2u);  // V registered there for the dial
  // The relay borrowed for the dial is not advertised. V goes on naming its home alone, so others
  // are not sent to a registration that ends with the connection.
  EXPECT_EQ(v.current_address(), address_of(v.key(), {url_of(*home)}));
  auto back = echo(loop, *connection, 4096);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(served.get());
  // The open connection is what keeps V registered at the second relay. Closing it has to bring
  // the count from 2 back to 1, which is H, while V's home entry stays ready.
  connection->close(0, {});
  EXPECT_TRUE(eventually([&] { return other->clients() == 1u; }));
  EXPECT_TRUE(eventually([&] { return !v.relay_status().entries[1].ready; }));
  EXPECT_TRUE(v.relay_status().entries[0].ready);

  // With relays disabled, a relay address is not dialled at all.
  Endpoint direct_only = loop.endpoint({});
  auto dialled = loop.run(
      [&] { return direct_only.connect(h.current_address(), "zintu/remote/1", std::chrono::milliseconds(500)); });
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().text(), kNoUsableAddress);
  // The count staying at H's single registration shows that the refused dial left no client behind
  // at the relay.
  EXPECT_EQ(other->clients(), 1u);
}

TEST(Relay, ADialThroughARelayListFindsTheHostOnWhicheverRelayHoldsItAndNamesTheRelaysTried) {
  TestAuthority authority;
  Loop loop;
  auto left = RelayServer::start(loop.executor(), authority.server());
  auto holding = RelayServer::start(loop.executor(), authority.server());
  ASSERT_TRUE(left && holding);
  const test_support::HeldLoopbackPort closed;
  // The trailing slash is deliberate here: the error check below looks for this URL followed
  // directly by a colon, so it has to be in the form the endpoint prints. The url_of() texts end
  // at the port and match as a prefix with or without the slash.
  const RelayUrl nowhere{"https://127.0.0.1:" + std::to_string(closed.port()) + "/"};
  // H is on the second relay only; V knows both, the one H left first.
  Endpoint h = loop.endpoint(test::kHostNames, relayed({url_of(*holding)}, authority.roots()));
  ASSERT_TRUE(eventually([&] { return ready(h); }));
  Endpoint v = loop.endpoint({}, relayed({url_of(*left), url_of(*holding)}, authority.roots()));
  auto served = serve_echo(loop, h);
  auto connection = loop.run([&] {
    // The list puts a live relay without H first and a refusing port second. The dial succeeds
    // only if neither of them ends the search before the third relay, where H is registered.
    return v.connect_relayed(h.key(), {url_of(*left), nowhere, url_of(*holding)}, "zintu/remote/1",
                             test::kHandshakeLimit);
  });
  ASSERT_TRUE(connection) << connection.error().text();
  EXPECT_EQ(connection->peer_key(), h.key());
  auto back = echo(loop, *connection, 4096);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(served.get());
  connection->close(0, {});

  // A key no relay of the list leads to: each relay tried is named.
  auto lost = loop.run([&] {
    // The fresh key belongs to no endpoint, so each entry fails in its own way: the two live
    // relays give no answer from the host and the held port refuses the connection. All three
    // reasons have to appear in the one error text.
    return v.connect_relayed(SecretKey::generate().public_key(), {url_of(*left), nowhere, url_of(*holding)},
                             "zintu/remote/1", std::chrono::milliseconds(3'000));
  });
  ASSERT_FALSE(lost);
  const std::string text = lost.error().text();
  EXPECT_NE(text.find("no answer from the host through relay " + url_of(*left).url), std::string::npos) << text;
  EXPECT_NE(text.find("relay " + nowhere.url + ": connecting: Connection refused"), std::string::npos) << text;
  EXPECT_NE(text.find("no answer from the host through relay " + url_of(*holding).url), std::string::npos)
      << text;
}

// Speaks the relay's protocol by hand over TCP and TLS, because an ordinary endpoint signs with
// the key it names and could not produce the mismatch.
TEST(Relay, RefusesAClientThatCannotSignForItsKey) {
  TestAuthority authority;
  Loop loop;
  auto server = RelayServer::start(loop.executor(), authority.server());
  ASSERT_TRUE(server) << server.error().text();
  const SecretKey named = SecretKey::generate();
  const SecretKey signer = SecretKey::generate();
  struct Case {
    // A reference, so the keys must be named variables that outlive the loop, as `named` and
    // `signer` are.
    const SecretKey& signs;
    std::optional<detail::FrameType> answer;  // nothing: refused
  };
  // The two runs differ only in the signing key. The second one is the control: it shows that the
  // first is refused for its signature and not for a malformed hello.
  for (const Case& c : {Case{signer, std::nullopt}, Case{named, detail::FrameType::Accepted}}) {
    auto answer = loop.run([&]() -> asio::awaitable<std::expected<detail::Frame, std::string>> {
      asio::ip::tcp::socket socket(loop.executor());
      boost::system::error_code error;
      co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), server->address().port},
                                    asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return std::unexpected(error.message());
      auto credentials = detail::client_credentials(authority.roots());
      if (!credentials) co_return std::unexpected(credentials.error());
      auto target = detail::parse_relay_url(url_of(*server).url).value();
      detail::TlsStream stream(std::move(socket), detail::client_session(*credentials, target).value());
      stream.verify_host(target.host);
      // The exchange is a coroutine of its own so that its early returns all lead back to the
      // single place that frees the credentials.
      auto result = [&]() -> asio::awaitable<std::expected<detail::Frame, std::string>> {
        if (auto shaken = co_await stream.handshake(); !shaken) co_return std::unexpected(shaken.error());
        auto challenge = co_await stream.read_frame();
        if (!challenge || !*challenge) co_return std::unexpected("no challenge");
        // The signed message is the fixed context followed by the challenge's payload, in that
        // order. The server has to build the same bytes to check the signature, and the challenge
        // ties the signature to this connection.
        std::vector<std::uint8_t> message(detail::kHelloContext.begin(), detail::kHelloContext.end());
        message.insert(message.end(), (*challenge)->payload.begin(), (*challenge)->payload.end());
        const auto signature = detail::sign(c.signs, message);
        // The hello always claims `named`'s public key, whichever key signed. The payload is the
        // key's bytes followed directly by the signature.
        co_await stream.write(detail::encode_frame(detail::FrameType::Hello, named.public_key().bytes(), signature));
        auto answer = co_await stream.read_frame();
        if (!answer || !*answer) co_return std::unexpected("no answer");
        co_return std::move(**answer);
      };
      auto out = co_await result();
      gnutls_certificate_free_credentials(*credentials);
      co_return out;
    });
    // A broken handshake or a dropped connection fails here, so it cannot pass for a refusal. The
    // server has to say no with a frame of its own.
    ASSERT_TRUE(answer) << answer.error();
    if (!c.answer) {
      EXPECT_EQ(answer->type, detail::FrameType::Refused);
      EXPECT_EQ(std::string(answer->payload.begin(), answer->payload.end()), kRelayUnproven);
    } else {
      EXPECT_EQ(answer->type, *c.answer);
    }
  }
}

TEST(Relay, AnUntrustedCertificateIsNeverReady) {
  TestAuthority authority;
  Loop loop;
  auto server = RelayServer::start(loop.executor(), authority.server());
  ASSERT_TRUE(server) << server.error().text();
  const RelayUrl url = url_of(*server);
  // These roots are from the authority that did not sign the relay's certificate. Everything else
  // matches the working setup, so trust is the only thing that can keep the endpoint from getting
  // ready.
  Endpoint h = loop.endpoint(test::kHostNames, relayed({url}, authority.other_roots()));
  EXPECT_TRUE(stays_not_ready(h, std::chrono::milliseconds(500)));
  Endpoint v = loop.endpoint({}, relayed({url}, authority.other_roots()));
  auto dialled = loop.run([&] {
    // H never registers either, but that does not matter: V's own TLS handshake with the relay
    // fails first, and the error has to say so and name the relay.
    return v.connect(address_of(h.key(), {url}), "zintu/remote/1", std::chrono::milliseconds(3000));
  });
  ASSERT_FALSE(dialled);
  EXPECT_NE(dialled.error().text().find("TLS handshake failed"), std::string::npos) << dialled.error().text();
  EXPECT_NE(dialled.error().text().find(url.url), std::string::npos) << dialled.error().text();

  // A program with the default roots trusts what SSL_CERT_FILE names.
  const std::string probe = std::string(ZINTU_P2P_RELAY) + " probe " + url.url;
  // The variable is set for the child process only, so this test's own environment stays as it
  // was. The probe that should succeed gets 10000 ms of room, while the one expected to fail below
  // is given 500.
  EXPECT_EQ(std::system(("SSL_CERT_FILE=" + authority.path("ca.pem") + " " + probe + " 10000 >/dev/null").c_str()), 0);
  EXPECT_NE(std::system(("SSL_CERT_FILE=" + authority.path("other.pem") + " " + probe + " 500 >/dev/null").c_str()),
            0);
  // The relay program, too.
  test::RelayProgram program({"serve", authority.path("relay.pem"), authority.path("relay.key")});
  EXPECT_EQ(std::system(("SSL_CERT_FILE=" + authority.path("ca.pem") + " " + std::string(ZINTU_P2P_RELAY) +
                         " probe " + program.url() + " 10000 >/dev/null")
                            .c_str()),
            0);
}

TEST(Relay, SilentRelayStaysNotReadyAndARestartedOneIsTakenUpAgain) {
  TestAuthority authority;
  Loop loop;
  // Connections complete in the system's backlog and are never answered.
  test::RelayProgram silent({"silent"});
  Endpoint waiting = loop.endpoint({}, relayed({RelayUrl{silent.url()}}, authority.roots()));
  EXPECT_TRUE(stays_not_ready(waiting, std::chrono::milliseconds(500)));
  // Two seconds on, it is reported as not answering while its session goes on.
  ASSERT_TRUE(eventually([&] {
    // A fresh copy of the status is taken on each poll. `unanswered` is raised while the attempt
    // is still running, so it is not a sign that the relay has been given up.
    const RelayStatus status = waiting.relay_status();
    return status.entries.size() == 1 && status.entries[0].unanswered;
  }));
  // The text checked below holds only between the 2 s notice and the end of the attempt at 10 s,
  // so the entry has to be read right after the wait above.
  const RelayEntry entry = waiting.relay_status().entries[0];
  EXPECT_FALSE(entry.ready);
  EXPECT_EQ(entry.error, "relay " + silent.url() + ": waiting for its answer: no answer within 2 s so far");

  // The port stays the test's while no relay listens on it.
  const test_support::HeldLoopbackPort held;
  const auto port = static_cast<std::uint16_t>(held.port());
  // The first server and its successor are started on the same fixed port, so the URL H was given
  // stays right across the restart.
  auto server = RelayServer::start(loop.executor(), authority.server(port));
  ASSERT_TRUE(server) << server.error().text();
  Endpoint h = loop.endpoint(test::kHostNames, relayed({url_of(*server)}, authority.roots()));
  ASSERT_TRUE(eventually([&] { return ready(h); }));
  // Remembered before the stop, as the mark against which the later status versions are compared.
  const std::uint64_t version = h.relay_status().version;
  server->stop();
  ASSERT_TRUE(eventually([&] { return !ready(h); }));
  EXPECT_GT(h.relay_status().version, version);
  EXPECT_EQ(h.current_address(), address_of(h.key(), {}));
  // The first server object is still in scope, so this start works only if stop() itself has given
  // the port up.
  auto again = RelayServer::start(loop.executor(), authority.server(port));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(eventually([&] { return ready(h); }));
  // The watch reports the change.
  RelayStatus seen = loop.run([&] { return h.relay_status_changed(version); });
  EXPECT_GT(seen.version, version);
}

TEST(Relay, ADeadFirstRelayHoldsNoWorkingOneUp) {
  TestAuthority authority;
  Loop loop;
  test::RelayProgram silent({"silent"});
  auto server = RelayServer::start(loop.executor(), authority.server());
  ASSERT_TRUE(server) << server.error().text();
  Endpoint h = loop.endpoint(test::kHostNames, relayed({RelayUrl{silent.url()}, url_of(*server)}, authority.roots()));
  // The second relay takes the endpoint in while the first one's attempt
  // goes on, not after it has failed.
  ASSERT_TRUE(eventually([&] { return h.relay_status().entries[1].ready; }));
  EXPECT_EQ(h.current_address(), address_of(h.key(), {url_of(*server)}));
  const RelayEntry first = h.relay_status().entries[0];
  EXPECT_FALSE(first.ready);
  // The 10 s text appears when the first attempt ends. Its absence now proves that the second
  // relay became ready during that attempt; the earlier "no answer within 2 s so far" would be
  // fine here.
  EXPECT_EQ(first.error.find("no answer within 10 s"), std::string::npos) << first.error;
  // The attempt ends in its own time, and names the relay.
  ASSERT_TRUE(eventually([&] {
    return h.relay_status().entries[0].error.find("no answer within 10 s") != std::string::npos;
  }));
  // The first relay's failure must not disturb the registration that already works.
  EXPECT_TRUE(h.relay_status().entries[1].ready);
}

TEST(Relay, ARelayThatStopsAnsweringIsLetGoAndTheNextOneTakesOver) {
  TestAuthority authority;
  Loop loop;
  // This relay runs as a separate process, so it can be frozen as a whole while the second relay,
  // on this test's own loop, keeps answering.
  test::RelayProgram hung({"serve", authority.path("relay.pem"), authority.path("relay.key")});
  auto server = RelayServer::start(loop.executor(), authority.server());
  ASSERT_TRUE(server) << server.error().text();
  // Q's link stays quiet from here on: it holds while its relay answers the
  // pings, though nothing else passes.
  Endpoint q = loop.endpoint({}, relayed({url_of(*server)}, authority.roots()));
  ASSERT_TRUE(eventually([&] { return ready(q); }));
  Endpoint h = loop.endpoint(test::kHostNames, relayed({RelayUrl{hung.url()}, url_of(*server)}, authority.roots()));
  ASSERT_TRUE(eventually([&] { return ready(h); }));
  // The one client is Q. H is ready too, but at the other relay, so H's later appearance here is a
  // real takeover.
  EXPECT_EQ(server->clients(), 1u) << "the first relay of H's set is its home while it answers";
  // Leaves the registrations idle for a while, so the freeze hits a settled link with no session
  // on it and not one that is still being set up.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  hung.freeze();
  // A frozen process keeps its connections open, so no error reports the loss and only the missing
  // answers do. The default limit of eventually() has to stay above the 15 s this takes.
  ASSERT_TRUE(eventually([&] { return !ready(h); }));
  EXPECT_EQ(h.relay_status().entries[0].error, "relay " + hung.url() + ": no answer within 15 s");
  // Q registered before H and has carried no session since, so its link has been idle for longer
  // than the 15 s that cost H its relay. If only session traffic counted as a sign of life, Q
  // would have been dropped as well.
  EXPECT_TRUE(ready(q)) << "quiet longer than H's frozen relay, and kept";
  ASSERT_TRUE(eventually([&] { return h.relay_status().entries[1].ready; }));
  EXPECT_EQ(h.current_address(), address_of(h.key(), {url_of(*server)}));
}

TEST(Relay, TheProgramRefusesWordsItDoesNotTake) {
  const test_support::TempDir dir;
  const std::string out = dir.path() / "out";
  const std::string err = dir.path() / "err";
  // The shell splits each entry into arguments, and the empty one runs the program with none.
  // Among the cases, 70000 is above the highest port 65535, and 4443x catches a number parser that
  // stops at the first wrong character.
  const std::string kWords[] = {"serve C K 70000",     "serve C K abc",       "silent abc",
                                "serve C K 4443x",     "serve C K 0 extra",   "silent 0 extra",
                                "probe URL 100 extra", "serve",               "serve C",
                                "probe https://127.0.0.1:9/ abc",             "probe https://127.0.0.1:9/ -5",
                                "probe not-a-url 100", "probe http://127.0.0.1:9/ 100",
                                "probe https://user:pw@127.0.0.1:1/ 100",     "probe https://u@127.0.0.1:1/ 100",
                                "",                    "relay"};
  for (const std::string& words : kWords) {
    const int status =
        std::system((std::string(ZINTU_P2P_RELAY) + " " + words + " < /dev/null > " + out + " 2> " + err).c_str());
    ASSERT_TRUE(WIFEXITED(status)) << words;
    // Status 2 is for words the program does not take; a probe that was understood but failed
    // exits with 1, as the next test checks.
    EXPECT_EQ(WEXITSTATUS(status), 2) << words;
    EXPECT_EQ(test_support::read_file(out), "") << words;
    const std::string said = test_support::read_file(err);
    EXPECT_TRUE(said.starts_with("Error: ")) << words << ": " << said;
    if (words.starts_with("probe not-a-url")) {
      // Only the first line is compared, because the usage text follows on the next one.
      EXPECT_EQ(said.substr(0, said.find('\n')), "Error: relay URL \"not-a-url\": not an https URL");
    }
    if (words.find('@') != std::string::npos) {
      EXPECT_NE(said.find("must carry no credentials"), std::string::npos) << said;
      // Only one of the two entries with an '@' has a password, "pw", but the check is harmless
      // for the other since neither the message nor the usage contains those letters.
      EXPECT_EQ(said.find("pw"), std::string::npos) << "the password is not repeated: " << said;
    }
    EXPECT_NE(said.find("\nUsage: zintu-p2p-relay serve CERT KEY [PORT] | silent [PORT] | probe URL MILLISECONDS\n"),
              std::string::npos)
        << words << ": " << said;
  }
}

// The relay program's own answers: `silent` takes a port a relay has just
// left, and a probe that fails says what it tried and what answered.
TEST(Relay, TheProgramTakesALeftPortAndSaysWhyAProbeFailed) {
  asio::io_context io;
  const asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  std::uint16_t left = 0;
  {
    // A connection whose listening side closes first leaves the port in
    // TIME_WAIT on that side.
    asio::ip::tcp::acceptor acceptor(io, loopback);
    // Read while the acceptor is open: the port was chosen by the system and can no longer be
    // asked for once the acceptor is closed.
    left = acceptor.local_endpoint().port();
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket served = acceptor.accept();
    // The accepted side closes first on purpose, since TCP puts the side that closes first into
    // TIME_WAIT, and that side owns the port under test.
    served.close();
    char byte = 0;
    boost::system::error_code ended;
    // Waits until the other side's close has arrived. If the client closed before that, the
    // TIME_WAIT state could end up on its port instead.
    client.read_some(asio::buffer(&byte, 1), ended);
    EXPECT_EQ(ended, asio::error::eof);
  }
  test::RelayProgram silent({"silent", std::to_string(left)});
  EXPECT_EQ(silent.port(), left);

  // A port bound but not listening refuses every connection.
  asio::ip::tcp::socket refusing(io);
  refusing.open(asio::ip::tcp::v4());
  // The socket is bound but never listens, and it stays open to the end of the test so that no
  // other program can take the port and accept the probe.
  refusing.bind(loopback);
  const std::string url = fmt::format("https://127.0.0.1:{}/", refusing.local_endpoint().port());
  const test_support::TempDir dir;
  const std::string out = dir.path() / "out";
  const std::string err = dir.path() / "err";
  const int status =
      std::system((std::string(ZINTU_P2P_RELAY) + " probe " + url + " 2000 < /dev/null > " + out + " 2> " + err).c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // Standard output carries the bare verdict and standard error the reason, so a script can read
  // the one without parsing the other.
  EXPECT_EQ(test_support::read_file(out), "not ready\n");
  const std::string said = test_support::read_file(err);
  EXPECT_TRUE(said.starts_with("relay " + url + ": connecting: Connection refused")) << said;
}

TEST(Relay, LoopbackHostIsReachedDirectlyAndThroughItsRelay) {
  TestAuthority authority;
  Loop loop;
  test::RelayProgram relay({"serve", authority.path("relay.pem"), authority.path("relay.key")});
  const RelayUrl url{relay.url()};
  Endpoint h = loop.endpoint(test::kHostNames, relayed({url}, authority.roots(), BindPolicy::Loopback));
  ASSERT_TRUE(eventually([&] { return ready(h); }));
  ASSERT_EQ(h.local_addresses().size(), 1u);
  const os::SocketAddress direct = h.local_addresses()[0];
  // With loopback binding H has two ways in, its relay and its single UDP socket, and both have to
  // be advertised.
  EXPECT_EQ(h.current_address(), address_of(h.key(), {url, direct}));

  Endpoint by_udp = loop.endpoint({});
  Endpoint by_relay = loop.endpoint({}, relayed({url}, authority.roots()));
  // Pairs a dialler with the one address it is given. With no second address to fall back on, a
  // broken path fails the test instead of being hidden by the other.
  struct Case {
    Endpoint& dialler;
    TransportAddress only;
  };
  for (const Case& c : {Case{by_udp, direct}, Case{by_relay, url}}) {
    const std::uint64_t before = relay.forwarded();
    auto served = serve_echo(loop, h);
    auto connection =
        loop.run([&] { return c.dialler.connect(address_of(h.key(), {c.only}), "zintu/remote/1", test::kHandshakeLimit); });
    ASSERT_TRUE(connection) << connection.error().text();
    auto back = echo(loop, *connection, 4096);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->size(), 4096u);
    EXPECT_TRUE(served.get());
    // The direct path passes the relay by; the relayed one goes through it.
    EXPECT_EQ(relay.forwarded() > before, std::holds_alternative<RelayUrl>(c.only));
  }
}

TEST(Relay, AddressSetsAndBindPolicies) {
  Loop loop;
  const PublicKey key = SecretKey::generate().public_key();
  // Four addresses go in and three remain: one relay, one UDP address and one custom address.
  const PeerAddress twice = address_of(key, {RelayUrl{"https://relay.example"}, RelayUrl{"https://relay.example"},
                                             os::SocketAddress::parse("127.0.0.1:9").value(),
                                             CustomAddress{.id = 7, .data = {1, 2}}});
  EXPECT_EQ(twice.addresses.size(), 3u);
  // Relay URLs as the endpoint takes them: one form for one relay.
  struct UrlCase {
    std::string_view text;
    std::string_view url;  // empty: refused
  };
  // Accepted URLs come out with a trailing slash and without the default port 443, so two
  // spellings of one relay compare equal. Ports 0 and 65536 lie just outside the valid range of 1
  // to 65535.
  const UrlCase kUrls[] = {{"https://relay.example", "https://relay.example/"},
                           {"https://relay.example:443/", "https://relay.example/"},
                           {"https://127.0.0.1:8443/", "https://127.0.0.1:8443/"},
                           {"https://[::1]:9/", "https://[::1]:9/"},
                           {"http://relay.example/", ""},
                           {"https://:443/", ""},
                           {"https://relay.example:0/", ""},
                           {"https://relay.example:65536/", ""},
                           {"https://[::1/", ""},
                           {"https://user@relay.example/", ""}};
  for (const UrlCase& c : kUrls) {
    auto url = RelayUrl::parse(c.text);
    // A refused URL is turned into an empty string, so one comparison covers both the normalised
    // form and the refusal.
    EXPECT_EQ(url ? url->url : std::string(), c.url) << c.text;
    if (!url) {
      EXPECT_NE(url.error().text().find("relay URL"), std::string::npos) << url.error().text();
    }
  }
  EXPECT_EQ(twice.relays().size(), 1u);
  // Relays first, then direct addresses, then custom ones.
  EXPECT_TRUE(std::holds_alternative<RelayUrl>(*twice.addresses.begin()));
  EXPECT_TRUE(std::holds_alternative<CustomAddress>(*twice.addresses.rbegin()));

  // Equal relay URLs of a relay set are one relay too.
  Endpoint doubled = loop.endpoint({}, relayed({RelayUrl{"https://relay.example.invalid"},
                                                RelayUrl{"https://relay.example.invalid"}},
                                               std::nullopt));
  // The entry exists as soon as the endpoint does, so the count can be checked without the relay
  // being reachable. Names under .invalid are reserved and never resolve.
  EXPECT_EQ(doubled.relay_status().entries.size(), 1u);

  auto refused = Endpoint::bind(loop.executor(), {.key = SecretKey::generate(),
                                                  .bind_policy = BindPolicy::Addresses,
                                                  .bind = {os::SocketAddress::parse("192.0.2.1:0").value()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), fmt::format("binding UDP 192.0.2.1:0: {}", std::strerror(EADDRNOTAVAIL)));

  Endpoint relay_only = loop.endpoint({}, {.key = SecretKey::generate(), .bind_policy = BindPolicy::RelayOnly});
  EXPECT_TRUE(relay_only.local_addresses().empty());
  EXPECT_TRUE(relay_only.relay_status().entries.empty());  // no relays: an empty status

  // Only a custom address: nothing this endpoint can dial.
  Endpoint dialler = loop.endpoint({});
  auto custom = loop.run(
      [&] { return dialler.connect(address_of(key, {CustomAddress{.id = 7, .data = {}}}), "", std::chrono::seconds(1)); });
  ASSERT_FALSE(custom);
  // This is a different text from kNoUsableAddress in the earlier test, where a relay address was
  // given to an endpoint with relays disabled.
  EXPECT_EQ(custom.error().text(), kNoTransport);

  // Sockets on every interface: the current address lists the interfaces'
  // addresses with the bound port, loopback's among them.
  Endpoint everywhere = loop.endpoint({}, {.key = SecretKey::generate(), .bind_policy = BindPolicy::Default});
  ASSERT_FALSE(everywhere.local_addresses().empty());
  // The port comes from the first local address, so the lookup relies on that entry sharing its
  // port with the IPv4 socket.
  os::SocketAddress loopback{.ip = {127, 0, 0, 1}, .port = everywhere.local_addresses()[0].port};
  EXPECT_TRUE(everywhere.current_address().addresses.contains(loopback));
  for (const os::SocketAddress& address : everywhere.current_address().direct()) {
    EXPECT_FALSE(address.is_unspecified()) << address.to_string();
    // A link-local IPv6 address is of no use without its interface.
    const bool link_local = address.v6 && address.ip[0] == 0xfe && (address.ip[1] & 0xc0) == 0x80;
    if (link_local) {
      EXPECT_NE(address.scope_id, 0u) << address.to_string();
    }
  }
}

TEST(Relay, TheDefaultRelaySettingReachesNothing) {
  Loop loop;
  Endpoint h = loop.endpoint(test::kHostNames, {.key = SecretKey::generate(),
                                                .bind_policy = BindPolicy::RelayOnly,
                                                .relay_policy = RelayPolicy::Default});
  // No relay list is given, yet there is one entry: the default policy supplies its own URL.
  ASSERT_EQ(h.relay_status().entries.size(), 1u);
  EXPECT_EQ(h.relay_status().entries[0].url.url, kDefaultRelayUrl);
  EXPECT_TRUE(stays_not_ready(h, std::chrono::milliseconds(300)));
  // A dial through it fails with our text, not a lookup's or a time-out's.
  auto dialled = loop.run([&] {
    return h.connect(address_of(SecretKey::generate().public_key(), {RelayUrl{std::string(kDefaultRelayUrl)}}), "",
                     std::chrono::seconds(20));
  });
  ASSERT_FALSE(dialled);
  // The text has to come from the endpoint itself. The 20 s limit leaves ample time for it, so a
  // dial that merely ran out of time would show up as a different error.
  EXPECT_NE(dialled.error().text().find(kPlaceholderRelayText), std::string::npos) << dialled.error().text();
}

}  // namespace
}  // namespace zintu::p2p::relay_test
