// The relay side of an endpoint: its client sessions with relay servers, the
// home relay it registers with, its relay status, and the relay paths of its
// connections.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <algorithm>
#include <array>
#include <map>
#include <fmt/format.h>

#include "p2p/core.h"
#include "p2p/signature.h"

namespace zintu::p2p::detail {

namespace asio = boost::asio;

namespace {

// A session has this long to connect, finish its TLS handshake and register.
constexpr std::chrono::seconds kRelayConnectLimit{10};
// A relay that has not answered its first session within this long is
// reported as such while the session goes on, so that a relay whose packets
// are dropped is named well before the session's limit.
constexpr std::chrono::seconds kRelayFirstAnswer{2};
// The home loop waits this long after every relay of its set failed, twice as
// long after each further round, up to the maximum.
constexpr std::chrono::milliseconds kRelayRetryFirst{100};
constexpr std::chrono::milliseconds kRelayRetryMax{5'000};
// Frames waiting for a relay beyond this are dropped like lost packets.
constexpr std::size_t kRelayQueueLimit = 4096;
// The home loop begins with the first relay of its set and goes on to the
// next when this passes without an answer (or at once when the attempt
// failed), while the earlier ones go on: a dead relay in front of a working
// one costs the endpoint a quarter of a second, not the session's limit.
constexpr std::chrono::milliseconds kRelayStagger{250};
// A registered session looks this often whether anything came from the
// relay since it last looked; when nothing did it sends a ping, which the
// relay answers.
constexpr std::chrono::milliseconds kKeepAliveTick{2'500};
// A relay from which nothing has come for this long, pings unanswered, is let
// go: a relay that stops answering without closing (stopped, or a network
// dropping the flow) counts as lost like one that closes.
constexpr std::chrono::seconds kRelaySilence{15};
// Each session pings the relay as soon as it is registered; a relay that has
// never answered a ping and leaves this one unanswered for this long, just
// after it answered the registration, answers none: a relay of the version
// before the keep-alive. Such a relay is watched by its traffic only, or an
// idle host would let it go every kRelaySilence and take it back at once.
constexpr std::chrono::seconds kPongWait{5};

// What the keep-alive of one registered session watches, on the relay
// strand only.
struct Liveness {
  explicit Liveness(const asio::strand<asio::any_io_executor>& strand) : timer(strand) {}
  asio::steady_timer timer;
  std::uint64_t frames = 0;  // frames read so far
  std::uint64_t seen = 0;    // `frames` at the last look
  int quiet = 0;             // looks in a row that found nothing new
  int looks = 0;             // looks since the registration
  std::uint64_t sent_mark = 0;  // the client's `sent` when something last came
  bool ponged = false;       // a pong came in this session
  bool silent = false;       // let go for its silence
  bool ended = false;        // the session's reading has ended
};

// Looks at the session every kKeepAliveTick: pings a quiet relay, and closes
// the stream of one that has been quiet for kRelaySilence. A relay that
// answers no ping is judged so once, and then counts as quiet only while what
// was sent through it has had no answer, and is asked by an echo to itself.
void watch_liveness(std::shared_ptr<RelayClient> client, std::shared_ptr<Liveness> live) {
  live->timer.expires_after(kKeepAliveTick);
  live->timer.async_wait([client, live](const boost::system::error_code& error) {
    if (error || live->ended) return;
    ++live->looks;
    std::shared_ptr<EndpointCore> ep = client->endpoint;
    bool pingless = false;
    std::uint64_t sent = 0;
    {
      std::lock_guard lock(ep->mu);
      if (!client->answers_pings && !client->pingless && live->looks * kKeepAliveTick >= kPongWait) {
        client->pingless = true;
        ep->publish_status();
      }
      pingless = client->pingless;
      sent = client->sent;
    }
    if (live->frames != live->seen) {
      live->seen = live->frames;
      live->quiet = 0;
      live->sent_mark = sent;
    } else if (pingless && sent == live->sent_mark) {
      // Nothing went through it that wants an answer: its silence says nothing.
      live->quiet = 0;
    } else if (++live->quiet * kKeepAliveTick >= kRelaySilence) {
      live->silent = true;
      if (client->stream) client->stream->close();
      return;
    } else {
      // A relay that answers pings is asked directly. One that answers none
      // is asked by a datagram to this endpoint's own key through it: what
      // went through it may be unanswered only because its peer went away
      // (a device asleep or killed), which is that peer's session ending,
      // not the relay's; the relay is let go only when its own echo does
      // not come back either.
      std::lock_guard lock(ep->mu);
      if (client->ready) {
        if (pingless) {
          constexpr std::uint8_t kEcho[] = {0};
          client->out.push_back(encode_frame(FrameType::Send, ep->options.key.public_key().bytes(), kEcho));
        } else {
          client->out.push_back(encode_frame(FrameType::Ping, {}));
        }
        client->waiters.wake();
      }
    }
    watch_liveness(client, live);
  });
}

}  // namespace

RelayClient::RelayClient(std::shared_ptr<EndpointCore> endpoint, RelayUrl url, bool home)
    : endpoint(std::move(endpoint)), url(std::move(url)), home(home) {}

RelayClient::~RelayClient() {
  stream.reset();
  if (credentials) gnutls_certificate_free_credentials(credentials);
}

void RelayClient::enqueue(const PublicKey& to, const std::uint8_t* data, std::size_t length) {
  if (!ready || out.size() >= kRelayQueueLimit) return;
  out.push_back(encode_frame(FrameType::Send, to.bytes(), std::span<const std::uint8_t>(data, length)));
  ++sent;
  waiters.wake();
}

void RelayClient::drop_session() {
  asio::post(endpoint->relay_strand, [self = shared_from_this()] {
    if (self->stream) self->stream->close();
  });
}

void RelayClient::shutdown() {
  stopping = true;
  ready = false;
  waiters.wake();
  asio::post(endpoint->relay_strand, [self = shared_from_this()] {
    boost::system::error_code ignored;
    if (self->resolver) self->resolver->cancel();
    if (self->socket) self->socket->close(ignored);
    if (self->stream) self->stream->close();
    if (self->retry) self->retry->cancel();
  });
}

bool RelayClient::failed(std::string text) {
  std::shared_ptr<EndpointCore> ep = endpoint;
  std::lock_guard lock(ep->mu);
  error = std::move(text);
  unanswered = false;
  ++failures;
  ready = false;
  running = false;
  waiters.wake();
  ep->waiters.wake();
  ep->home_waiters.wake();
  ep->publish_status();
  return false;
}

asio::awaitable<bool> RelayClient::session() {
  std::shared_ptr<EndpointCore> ep = endpoint;
  auto self = shared_from_this();
  std::uint64_t seen = 0;
  std::uint64_t registered_before = 0;
  bool following = false;
  {
    std::lock_guard lock(ep->mu);
    if (stopping) co_return false;
    registered_before = registrations;
    following = running;
    running = true;
  }
  // The home loop and a dial loop may both want this relay: one session
  // serves both.
  if (following) {
    for (;;) {
      {
        std::lock_guard lock(ep->mu);
        if (!running || stopping) co_return registrations > registered_before;
        seen = waiters.generation();
      }
      co_await wait_after(ep->mu, waiters, seen);
    }
  }
  auto target = parse_relay_url(url.url);
  if (!target) co_return failed(target.error());
  // The default relay until one is configured: nothing to look up or reach.
  if (placeholder_relay_host(target->host)) {
    co_return failed(fmt::format("relay {}: {}", url.url, kPlaceholderRelayText));
  }
  if (!credentials) {
    auto made = client_credentials(ep->options.relay_roots);
    if (!made) co_return failed(fmt::format("relay {}: {}", url.url, made.error()));
    credentials = *made;
  }
  asio::steady_timer limit(ep->relay_strand);
  auto timed_out = std::make_shared<bool>(false);  // on the relay strand
  limit.expires_after(kRelayConnectLimit);
  limit.async_wait([self, timed_out](const boost::system::error_code& error) {
    if (error) return;
    *timed_out = true;
    boost::system::error_code ignored;
    if (self->resolver) self->resolver->cancel();
    if (self->socket) self->socket->close(ignored);
    if (self->stream) self->stream->close();
  });
  // What the session waits for now, for the early report.
  auto phase = std::make_shared<std::string>(fmt::format("resolving {}", target->host));  // on the relay strand
  asio::steady_timer early(ep->relay_strand);
  early.expires_after(kRelayFirstAnswer);
  early.async_wait([self, ep, phase](const boost::system::error_code& error) {
    if (error) return;
    std::lock_guard lock(ep->mu);
    // Only a relay that has not failed before: a later session's relay is
    // already named by its last failure.
    if (self->ready || self->stopping || !self->error.empty()) return;
    self->error = fmt::format("relay {}: {}: no answer within {} s so far", self->url.url, *phase,
                              kRelayFirstAnswer.count());
    self->unanswered = true;
    ep->publish_status();
  });
  resolver.emplace(ep->relay_strand);
  boost::system::error_code ec;
  auto found = co_await resolver->async_resolve(target->host, std::to_string(target->port),
                                                asio::redirect_error(asio::use_awaitable, ec));
  resolver.reset();
  const auto late = [&](std::string text) {
    return *timed_out ? fmt::format("no answer within {} s", kRelayConnectLimit.count()) : std::move(text);
  };
  if (ec) co_return failed(fmt::format("relay {}: resolving {}: {}", url.url, target->host, late(ec.message())));
  socket.emplace(ep->relay_strand);
  *phase = "connecting";
  co_await asio::async_connect(*socket, found, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    socket.reset();
    co_return failed(fmt::format("relay {}: connecting: {}", url.url, late(ec.message())));
  }
  auto tls = client_session(credentials, *target);
  if (!tls) {
    socket.reset();
    co_return failed(fmt::format("relay {}: {}", url.url, tls.error()));
  }
  stream = std::make_unique<TlsStream>(std::move(*socket), *tls);
  socket.reset();
  *phase = "waiting for its answer";
  stream->verify_host(target->host);
  std::string refusal;
  if (auto shaken = co_await stream->handshake(); !shaken) {
    refusal = shaken.error();
  } else if (auto challenge = co_await stream->read_frame(); !challenge || !*challenge) {
    refusal = challenge ? std::string("the relay closed the connection") : challenge.error();
  } else if ((*challenge)->type != FrameType::Challenge || (*challenge)->payload.size() != 32) {
    refusal = "the relay did not send a challenge";
  } else {
    std::vector<std::uint8_t> message(kHelloContext.begin(), kHelloContext.end());
    message.insert(message.end(), (*challenge)->payload.begin(), (*challenge)->payload.end());
    const auto signature = sign(ep->options.key, message);
    auto hello = encode_frame(FrameType::Hello, ep->options.key.public_key().bytes(), signature);
    if (auto sent = co_await stream->write(hello); !sent) {
      refusal = sent.error();
    } else if (auto answer = co_await stream->read_frame(); !answer || !*answer) {
      refusal = answer ? std::string("the relay closed the connection") : answer.error();
    } else if ((*answer)->type == FrameType::Refused) {
      refusal = fmt::format("refused: {}", std::string((*answer)->payload.begin(), (*answer)->payload.end()));
    } else if ((*answer)->type != FrameType::Accepted) {
      refusal = "the relay answered the hello with something else";
    }
  }
  limit.cancel();
  early.cancel();
  if (!refusal.empty()) {
    stream.reset();
    co_return failed(fmt::format("relay {}: {}", url.url, late(std::move(refusal))));
  }
  {
    std::lock_guard lock(ep->mu);
    if (stopping) {
      running = false;
      waiters.wake();
      ep->home_waiters.wake();
      stream.reset();
      co_return false;
    }
    if (home && ep->home_current != url.url) {
      if (ep->home_current.empty() && ep->home_round_open) {
        // The first relay of a round to take the endpoint in is its home.
        ep->home_current = url.url;
        ep->home_waiters.wake();
      } else if (users == 0) {
        // Another relay of the set took the endpoint in first and no dial
        // wants this one: it answered, and is left.
        running = false;
        error.clear();
        unanswered = false;
        waiters.wake();
        ep->home_waiters.wake();
        ep->publish_status();
        stream.reset();
        co_return false;
      }
    }
    ready = true;
    ++registrations;
    writer_done = false;
    out.clear();
    // At once: a relay that answers pings shows it within a round trip.
    out.push_back(encode_frame(FrameType::Ping, {}));
    error.clear();
    unanswered = false;
    waiters.wake();
    ep->waiters.wake();
    ep->publish_status();
  }
  asio::co_spawn(ep->relay_strand, writer(self), asio::detached);
  auto live = std::make_shared<Liveness>(ep->relay_strand);
  watch_liveness(self, live);
  std::string ended = "the relay closed the connection";
  std::vector<std::shared_ptr<ConnectionCore>> touched;
  // The keys datagrams came from, each decoded once: decoding a key as a
  // curve point costs far more than a datagram's way through.
  std::map<std::array<std::uint8_t, 32>, PublicKey> senders;
  for (;;) {
    auto frame = co_await stream->read_frame();
    if (!frame) {
      ended = frame.error();
      break;
    }
    if (!*frame) break;
    ++live->frames;
    if ((*frame)->type == FrameType::Pong && !live->ponged) {
      live->ponged = true;
      std::lock_guard lock(ep->mu);
      if (!answers_pings || pingless) {
        answers_pings = true;
        pingless = false;
        ep->publish_status();
      }
    }
    if ((*frame)->type != FrameType::Receive || (*frame)->payload.size() < 32) continue;
    const auto& payload = (*frame)->payload;
    std::array<std::uint8_t, 32> sender{};
    std::copy_n(payload.begin(), sender.size(), sender.begin());
    auto known = senders.find(sender);
    if (known == senders.end()) {
      // This endpoint's own echo through the relay: it counted as a frame
      // come, and carries nothing for a connection.
      if (sender == ep->options.key.public_key().bytes()) continue;
      auto key = PublicKey::from_bytes(sender);
      if (!key) continue;
      if (senders.size() >= 4096) senders.clear();
      known = senders.emplace(sender, *key).first;
    }
    const PublicKey* from = &known->second;
    // What has arrived is taken in before the connections answer, as from a
    // UDP socket; then the writer, which shares the strand, sends the answers.
    const bool more = stream->frame_buffered();
    bool answers = false;
    {
      std::lock_guard lock(ep->mu);
      if (stopping || ep->stopped) break;
      ep->on_relay_datagram(*this, *from, payload.data() + 32, payload.size() - 32, touched);
      if (!more) ep->flush_touched(touched);
      answers = !more && !out.empty();
    }
    if (answers) co_await asio::post(ep->relay_strand, asio::use_awaitable);
  }
  live->ended = true;
  live->timer.cancel();
  if (live->silent) ended = fmt::format("no answer within {} s", kRelaySilence.count());
  if (!touched.empty()) {
    std::lock_guard lock(ep->mu);
    if (!ep->stopped) ep->flush_touched(touched);
    touched.clear();
  }
  stream->close();
  {
    std::lock_guard lock(ep->mu);
    ready = false;
    out.clear();
    error = fmt::format("relay {}: {}", url.url, ended);
    ++failures;
    if (ep->home_current == url.url) ep->home_current.clear();
    waiters.wake();
    ep->waiters.wake();
    ep->home_waiters.wake();
    ep->publish_status();
    seen = waiters.generation();
  }
  for (;;) {
    {
      std::lock_guard lock(ep->mu);
      if (writer_done) {
        running = false;
        waiters.wake();
        break;
      }
      seen = waiters.generation();
    }
    co_await wait_after(ep->mu, waiters, seen);
  }
  stream.reset();
  co_return true;
}

asio::awaitable<void> RelayClient::writer([[maybe_unused]] std::shared_ptr<RelayClient> self) {
  std::shared_ptr<EndpointCore> ep = endpoint;
  for (;;) {
    std::deque<std::vector<std::uint8_t>> batch;
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(ep->mu);
      if (!ready) break;
      batch.swap(out);
      seen = waiters.generation();
    }
    if (batch.empty()) {
      co_await wait_after(ep->mu, waiters, seen);
      continue;
    }
    // One write, as few TLS records as fit, for what waited.
    std::vector<std::uint8_t> joined;
    for (const auto& frame : batch) joined.insert(joined.end(), frame.begin(), frame.end());
    if (auto written = co_await stream->write(joined); !written) {
      stream->close();
      break;
    }
  }
  std::lock_guard lock(ep->mu);
  writer_done = true;
  waiters.wake();
}

std::shared_ptr<RelayClient> EndpointCore::relay_client(const RelayUrl& url) {
  auto it = relays.find(url.url);
  if (it != relays.end()) return it->second;
  const bool home = std::find(home_set.begin(), home_set.end(), url) != home_set.end();
  auto client = std::make_shared<RelayClient>(shared_from_this(), url, home);
  relays.emplace(url.url, client);
  return client;
}

void EndpointCore::publish_status() {
  std::vector<RelayEntry> entries;
  for (const RelayUrl& url : home_set) {
    auto it = relays.find(url.url);
    const bool ready = !stopped && it != relays.end() && it->second->ready;
    const bool known = !ready && it != relays.end();
    entries.push_back(RelayEntry{.url = url,
                                 .ready = ready,
                                 .error = known ? it->second->error : "",
                                 .unanswered = known && it->second->unanswered,
                                 .pingless = it != relays.end() && it->second->pingless});
  }
  if (entries == status.entries) return;
  status.entries = std::move(entries);
  ++status.version;
  status_waiters.wake();
}

asio::awaitable<void> EndpointCore::home_loop(std::shared_ptr<EndpointCore> self) {
  std::chrono::milliseconds delay = kRelayRetryFirst;
  home_timer.emplace(relay_strand);
  for (;;) {
    const bool accepted = co_await home_round(self);
    {
      std::lock_guard lock(mu);
      if (stopped) co_return;
    }
    if (accepted) {
      delay = kRelayRetryFirst;
      continue;
    }
    home_timer->expires_after(delay);
    boost::system::error_code error;
    co_await home_timer->async_wait(asio::redirect_error(asio::use_awaitable, error));
    delay = std::min(delay * 2, kRelayRetryMax);
  }
}

asio::awaitable<bool> EndpointCore::home_round(std::shared_ptr<EndpointCore> self) {
  const std::size_t count = home_set.size();
  auto ended = std::make_shared<std::vector<std::optional<bool>>>(count);  // guarded by mu
  std::size_t started = 0;
  auto next = std::chrono::steady_clock::now();
  asio::steady_timer stagger(relay_strand);
  std::string home;  // the relay that took the endpoint in, once one has
  {
    std::lock_guard lock(mu);
    home_round_open = true;
  }
  for (;;) {
    std::uint64_t seen = 0;
    std::shared_ptr<RelayClient> client;
    {
      std::lock_guard lock(mu);
      if (stopped) {
        home_round_open = false;
        co_return false;
      }
      if (home.empty() && !home_current.empty()) {
        home = home_current;
        home_round_open = false;
      }
      if (!home.empty()) {
        // Its session has ended: the round with it.
        if (home_current != home) co_return true;
      } else {
        const bool taken = std::ranges::any_of(*ended, [](const auto& end) { return end.value_or(false); });
        const bool all_ended = std::ranges::all_of(*ended, [](const auto& end) { return end.has_value(); });
        // A home whose session ended before the round looked, or none.
        if (taken || all_ended) {
          home_round_open = false;
          co_return taken;
        }
        const bool last_ended = started > 0 && (*ended)[started - 1].has_value();
        if (started < count && (started == 0 || last_ended || std::chrono::steady_clock::now() >= next)) {
          client = relay_client(home_set[started]);
          ++client->attempts;
        }
      }
      seen = home_waiters.generation();
    }
    if (client) {
      asio::co_spawn(relay_strand, home_attempt(self, std::move(client), ended, started), asio::detached);
      ++started;
      next = std::chrono::steady_clock::now() + kRelayStagger;
      continue;
    }
    if (home.empty() && started < count) {
      stagger.expires_at(next);
      stagger.async_wait([self](const boost::system::error_code& error) {
        if (error) return;
        std::lock_guard lock(self->mu);
        self->home_waiters.wake();
      });
    }
    co_await wait_after(mu, home_waiters, seen);
  }
}

asio::awaitable<void> EndpointCore::home_attempt([[maybe_unused]] std::shared_ptr<EndpointCore> self,
                                                 std::shared_ptr<RelayClient> client,
                                                 std::shared_ptr<std::vector<std::optional<bool>>> ended,
                                                 std::size_t index) {
  const bool taken = co_await client->session();
  std::lock_guard lock(mu);
  if (client->attempts > 0) --client->attempts;
  (*ended)[index] = taken;
  home_waiters.wake();
}

asio::awaitable<void> EndpointCore::dial_loop([[maybe_unused]] std::shared_ptr<EndpointCore> self,
                                              std::shared_ptr<RelayClient> client) {
  client->retry.emplace(relay_strand);
  std::chrono::milliseconds delay = kRelayRetryFirst;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (stopped || client->stopping || client->users == 0) {
        client->looping = false;
        co_return;
      }
    }
    if (co_await client->session()) {
      delay = kRelayRetryFirst;
      continue;
    }
    client->retry->expires_after(delay);
    boost::system::error_code error;
    co_await client->retry->async_wait(asio::redirect_error(asio::use_awaitable, error));
    delay = std::min(delay * 2, kRelayRetryMax);
  }
}

void EndpointCore::release_relay(const std::shared_ptr<RelayClient>& client) {
  if (client->users > 0) --client->users;
  if (client->users > 0) return;
  if (client->home) {
    // A relay of the home set that is not the home relay now, nor being
    // tried as one, was taken up for dials only: its session ends with them.
    if (home_current != client->url.url && client->attempts == 0) client->drop_session();
    return;
  }
  // A relay used only to dial is left when nothing uses it any more.
  client->shutdown();
  auto it = relays.find(client->url.url);
  if (it != relays.end() && it->second == client) relays.erase(it);
}

void EndpointCore::on_relay_datagram(RelayClient& client, const PublicKey& from, const std::uint8_t* data,
                                     std::size_t length, std::vector<std::shared_ptr<ConnectionCore>>& touched) {
  const Via via{.socket = Via::kRelay, .relay = client.shared_from_this(), .peer = from};
  on_datagram(via, data, length, relay_path(client.url.url, from), touched);
}

os::SocketAddress EndpointCore::relay_path(const std::string& url, const PublicKey& peer) {
  auto [it, added] = relay_paths.try_emplace({url, peer}, static_cast<std::uint32_t>(relay_paths.size() + 1));
  // A unique local IPv6 address (fd00::/8) that no socket of this endpoint
  // has: ngtcp2 tells paths apart by their addresses.
  os::SocketAddress address{.v6 = true, .ip = {0xfd, 0x7a, 0x69, 0x6e, 0x74, 0x75, 0x72, 0x65, 0x6c, 0x61, 0x79, 0x00},
                            .port = 443};
  const std::uint32_t id = peer == options.key.public_key() ? 0 : it->second;
  for (int i = 0; i < 4; ++i) address.ip[12 + i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
  return address;
}

}  // namespace zintu::p2p::detail
