// The public handles' operations over the shared state of core.h.

#include <ifaddrs.h>

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "p2p/core.h"
#include "zintu/os/digest.h"
#include "zintu/p2p/connection.h"
#include "zintu/p2p/endpoint.h"
#include "zintu/p2p/stream.h"

namespace zintu::p2p {

namespace asio = boost::asio;
using detail::ConnectionCore;
using detail::EndpointCore;
using detail::StreamCore;

namespace {

TransportError error_of(TransportError::Kind kind, std::string text, std::uint64_t code = 0) {
  return TransportError{.kind = kind, .code = code, .end = std::nullopt, .text = std::move(text)};
}

TransportError ended(const ConnectionEnd& end) {
  return TransportError{.kind = TransportError::Kind::ConnectionEnded, .code = 0, .end = end, .text = end.text};
}

TransportError reset_error(std::uint64_t code) {
  return error_of(TransportError::Kind::Reset, fmt::format("stream reset by the peer with code {}", code), code);
}

TransportError stopped_error(std::uint64_t code) {
  if (code == detail::kUnknownStopCode) return error_of(TransportError::Kind::Stopped, "stream stopped by the peer", 0);
  return error_of(TransportError::Kind::Stopped, fmt::format("stream stopped by the peer with code {}", code), code);
}

// The end of a connection that was removed without one (it cannot happen
// with an end unset; kept total).
ConnectionEnd end_of(const ConnectionCore& c) {
  return c.end ? *c.end : ConnectionEnd{.kind = ConnectionEnd::Kind::Other, .text = std::string(kEndpointClosed)};
}

constexpr int kSocketBuffer = 4 << 20;

// Looks at the state with `look` (under the endpoint's lock) until it gives a
// result, waiting for a change of `waiters` in between. The public operations
// return this coroutine rather than being coroutines themselves: a coroutine
// runs its first step only when resumed, maybe after the handle it was called
// on is gone (a task spawned for a race that already ended), so everything it
// uses is taken here, at the call: `ep`, and the state `look` holds by value,
// which `waiters` belongs to.
template <class Result, class Look>
asio::awaitable<Result> until(std::shared_ptr<EndpointCore> ep, detail::Waiters& waiters, Look look) {
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(ep->mu);
      if (std::optional<Result> result = look()) co_return std::move(*result);
      seen = waiters.generation();
    }
    co_await detail::wait_after(ep->mu, waiters, seen);
  }
}

template <class T>
asio::awaitable<T> ready(T value) {
  co_return value;
}

TransportError cancelled() { return error_of(TransportError::Kind::Cancelled, std::string(kCancelledText)); }
TransportError closed_half() { return error_of(TransportError::Kind::Closed, std::string(kStreamClosedText)); }

// Why a read of `s` cannot go on, before looking at its bytes (lock held).
std::optional<TransportError> read_refusal(StreamCore& s) {
  if (s.cancel_read) {
    s.cancel_read = false;
    return cancelled();
  }
  if (s.reset_code) return reset_error(*s.reset_code);
  if (s.stopped_here) return closed_half();
  return std::nullopt;
}

// Why a read that found no bytes and no end cannot wait for more (lock held).
std::optional<TransportError> read_dead_end(const StreamCore& s, const ConnectionCore& c) {
  if (c.end || !c.conn) return ended(end_of(c));
  if (s.closed) return closed_half();
  return std::nullopt;
}

// Why a write of `s` cannot go on (lock held).
std::optional<TransportError> write_refusal(StreamCore& s, const ConnectionCore& c) {
  if (s.cancel_write) {
    s.cancel_write = false;
    return cancelled();
  }
  if (s.stop_code) return stopped_error(*s.stop_code);
  if (s.reset_here || s.fin_wanted) return closed_half();
  if (c.end || !c.conn) return ended(end_of(c));
  if (s.closed) return closed_half();
  return std::nullopt;
}

// Whether the peer stopped the half and ngtcp2 will tell its code soon: it
// does so only when it closes the stream, which follows the acknowledgement
// of its answering reset once this side's receiving half is over too.
bool stop_code_pending(const StreamCore& s, const ConnectionCore& c) {
  return s.stop_code == detail::kUnknownStopCode && !s.closed && !c.end && c.conn &&
         (s.fin_received || s.reset_code || s.stopped_here);
}

// Why open_bi or accept_bi cannot go on (lock held).
std::optional<TransportError> connection_refusal(ConnectionCore& c) {
  if (c.cancel_ops) {
    c.cancel_ops = false;
    return cancelled();
  }
  if (c.end || !c.conn) return ended(end_of(c));
  return std::nullopt;
}

// Raises `flag` and wakes `waiters` when `limit` passes, unless cancelled.
struct Deadline {
  Deadline(std::shared_ptr<ConnectionCore> c, std::chrono::milliseconds limit)
      : timer(c->endpoint->executor), expired(std::make_shared<bool>(false)) {
    timer.expires_after(limit);
    timer.async_wait([c, flag = expired](const boost::system::error_code& error) {
      if (error) return;
      std::lock_guard lock(c->endpoint->mu);
      *flag = true;
      c->waiters.wake();
    });
  }
  ~Deadline() { timer.cancel(); }
  asio::steady_timer timer;
  std::shared_ptr<bool> expired;  // guarded by the endpoint's mu
};

// Waits until the handshake of `c` completed or failed, or `limit` passed.
asio::awaitable<std::expected<Connection, AppError>> await_handshake(std::shared_ptr<ConnectionCore> c,
                                                                     std::chrono::milliseconds limit) {
  EndpointCore& ep = *c->endpoint;
  Deadline deadline(c, limit);
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(ep.mu);
      if (c->end) {
        co_return fail(c->wrong_key ? std::string(kWrongPeerKey) : c->end->text);
      }
      if (c->handshake_done) co_return ConnectionCore::handle(c);
      if (*deadline.expired) {
        ConnectionEnd end{.kind = ConnectionEnd::Kind::Other, .text = std::string(kHandshakeTimedOut)};
        ep.close_local(*c, 0, {});
        c->end = end;
        co_return fail(kHandshakeTimedOut);
      }
      seen = c->waiters.generation();
    }
    co_await detail::wait_after(ep.mu, c->waiters, seen);
  }
}

// A dial through a list of relays: each relay's attempt begins
// kRelayDialStagger after the one before it (at once when every attempt begun
// has ended) while the earlier ones go on, and the first handshake to
// complete wins. A relay the host is not on drops the packets for it without
// a word: the stagger is how long it costs the dial before the next relay is
// tried, not the dial's whole limit. Guarded by the endpoint's mu.
struct RelayRace {
  explicit RelayRace(std::size_t count) : failures(count), clients(count) {}
  bool over = false;                     // won or given up: what the attempts still get is closed
  std::optional<Connection> won;         // the winner's connection, for the dial to take
  std::size_t ended = 0;                 // attempts that ended without a connection
  std::vector<std::string> failures;     // why each ended attempt got none
  std::vector<std::shared_ptr<detail::RelayClient>> clients;  // each attempt's relay, woken when the race ends
  std::vector<std::shared_ptr<ConnectionCore>> dialling;     // handshakes under way
  detail::Waiters waiters;
};

// How long a relay's attempt goes without the host's answer before the next
// relay's attempt begins beside it. A handshake through a relay that holds the
// host takes a few round trips; this is also what a relay that is lost, or that
// the host has left, costs a device.
constexpr std::chrono::milliseconds kRelayDialStagger{1'000};

// Waits until `client` is registered with its relay, within `limit`; the
// session's failure when one ends first, and nothing more once `race` is over.
// `failures` is the client's count of failed sessions when the dial began.
asio::awaitable<std::expected<void, AppError>> await_relay(std::shared_ptr<EndpointCore> ep,
                                                           std::shared_ptr<detail::RelayClient> client,
                                                           std::uint64_t failures, std::chrono::milliseconds limit,
                                                           std::shared_ptr<RelayRace> race) {
  asio::steady_timer timer(ep->executor);
  auto expired = std::make_shared<bool>(false);
  timer.expires_after(limit);
  timer.async_wait([ep, client, expired](const boost::system::error_code& error) {
    if (error) return;
    std::lock_guard lock(ep->mu);
    *expired = true;
    client->waiters.wake();
  });
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(ep->mu);
      if (ep->closed || ep->stopped) co_return fail(kEndpointClosed);
      if (race->over) co_return fail(kCancelledText);
      if (client->ready) co_return std::expected<void, AppError>{};
      if (client->failures > failures) co_return fail(client->error);
      if (*expired) co_return fail(fmt::format("relay {}: not registered within the time limit", client->url.url));
      seen = client->waiters.generation();
    }
    co_await detail::wait_after(ep->mu, client->waiters, seen);
  }
}

std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    deadline - std::chrono::steady_clock::now()));
}

// One relay's attempt of `race`: registers with the relay, dials `peer`
// through it and waits for the handshake until `deadline`; then either wins
// the race or notes why it got no connection.
asio::awaitable<void> relay_attempt(std::shared_ptr<EndpointCore> ep, std::shared_ptr<RelayRace> race,
                                    std::size_t index, PublicKey peer, RelayUrl url, std::string alpn,
                                    std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<detail::RelayClient> client;
  std::uint64_t failures = 0;
  std::string why;
  {
    std::lock_guard lock(ep->mu);
    if (ep->closed || ep->stopped) {
      why = std::string(kEndpointClosed);
    } else {
      client = ep->relay_client(url);
      ++client->users;  // held while the attempt waits for it
      failures = client->failures;
      race->clients[index] = client;
      // A relay nobody is with now is taken up for the dial.
      if (!client->looping && !client->running && !client->ready) {
        client->looping = true;
        asio::co_spawn(ep->relay_strand, ep->dial_loop(ep, client), asio::detached);
      }
    }
  }
  std::shared_ptr<ConnectionCore> c;
  if (client) {
    auto registered = co_await await_relay(ep, client, failures, time_left(deadline), race);
    std::lock_guard lock(ep->mu);
    if (!registered) {
      why = registered.error().text();
    } else if (!race->over) {
      auto dialled = ep->dial_relayed(peer, client, alpn);
      if (dialled) {
        c = std::move(*dialled);
        race->dialling.push_back(c);
      } else {
        why = fmt::format("relay {}: {}", url.url, dialled.error().text());
      }
    }
    ep->release_relay(client);
  }
  if (c) {
    auto connection = co_await await_handshake(c, time_left(deadline));
    std::lock_guard lock(ep->mu);
    std::erase(race->dialling, c);
    if (connection && !race->over) {
      race->over = true;
      race->won = std::move(*connection);
      race->waiters.wake();
      co_return;
    }
    // A connection given up on is closed, so that a late answer finds nothing.
    ep->close_local(*c, 0, {});
    if (!connection) {
      const std::string text = connection.error().text();
      why = text == kHandshakeTimedOut ? fmt::format("no answer from the host through relay {}", url.url)
            : text == kWrongPeerKey    ? std::string(kWrongPeerKey)
                                       : fmt::format("relay {}: {}", url.url, text);
    }
  }
  std::lock_guard lock(ep->mu);
  race->failures[index] = std::move(why);
  ++race->ended;
  race->waiters.wake();
}

// Dials `peer` through `relays` as a RelayRace within `limit`. The failure
// names each relay tried and what it gave; the dialled key proved wrong at
// any of them is that failure alone.
asio::awaitable<std::expected<Connection, AppError>> race_relays(std::shared_ptr<EndpointCore> ep, PublicKey peer,
                                                                 std::vector<RelayUrl> relays, std::string alpn,
                                                                 std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto race = std::make_shared<RelayRace>(relays.size());
  asio::steady_timer stagger(ep->executor);
  std::size_t started = 0;
  auto next = std::chrono::steady_clock::now();
  std::expected<Connection, AppError> result = fail(kNoUsableAddress);
  for (;;) {
    std::uint64_t seen = 0;
    bool start = false;
    {
      std::lock_guard lock(ep->mu);
      const auto now = std::chrono::steady_clock::now();
      const bool all_ended = race->ended == started;
      if (race->won) {
        result = std::move(*race->won);
        race->won.reset();
        break;
      }
      if (ep->closed || ep->stopped) {
        result = fail(kEndpointClosed);
        break;
      }
      if (all_ended && (started == relays.size() || (started > 0 && now >= deadline))) {
        std::string text;
        for (std::size_t i = 0; i < started; ++i) {
          if (race->failures[i] == kWrongPeerKey) {
            text = race->failures[i];
            break;
          }
          if (!text.empty()) text += "; ";
          text += race->failures[i];
        }
        if (!text.empty()) result = fail(text);
        break;
      }
      start = started < relays.size() && (started == 0 || now < deadline) && (all_ended || now >= next);
      seen = race->waiters.generation();
    }
    if (start) {
      asio::co_spawn(ep->executor, relay_attempt(ep, race, started, peer, relays[started], alpn, deadline),
                     asio::detached);
      ++started;
      next = std::chrono::steady_clock::now() + kRelayDialStagger;
      continue;
    }
    // Past the deadline nothing more begins: what runs ends by itself.
    if (started < relays.size() && std::chrono::steady_clock::now() < deadline) {
      stagger.expires_at(std::min(next, deadline));
      stagger.async_wait([ep, race](const boost::system::error_code& error) {
        if (error) return;
        std::lock_guard lock(ep->mu);
        race->waiters.wake();
      });
    }
    co_await detail::wait_after(ep->mu, race->waiters, seen);
    stagger.cancel();
  }
  stagger.cancel();
  // The attempts still under way end: their handshakes are closed and their
  // waits for a relay let go.
  std::lock_guard lock(ep->mu);
  race->over = true;
  for (const auto& c : race->dialling) ep->close_local(*c, 0, {});
  for (const auto& client : race->clients) {
    if (client) client->waiters.wake();
  }
  co_return result;
}

// Dials `peer` at each direct address in order, then through the relays as
// one RelayRace, each direct address and the race given an equal share of the
// time left.
asio::awaitable<std::expected<Connection, AppError>> dial_in_order(std::shared_ptr<EndpointCore> ep, PublicKey peer,
                                                                   std::vector<os::SocketAddress> addresses,
                                                                   std::vector<RelayUrl> relays, std::string alpn,
                                                                   std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::size_t attempts = addresses.size() + (relays.empty() ? 0 : 1);
  std::optional<AppError> last;
  std::size_t tried = 0;
  const auto share = [&] {
    // Each attempt left gets an equal share of the time left, so that one
    // that never answers does not use up the others' time.
    return time_left(deadline) / static_cast<long>(attempts - tried);
  };
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    std::shared_ptr<ConnectionCore> c;
    const auto time = share();
    const auto started = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(ep->mu);
      if (ep->closed || ep->stopped) co_return fail(kEndpointClosed);
      auto dialled = ep->dial(peer, addresses[i], alpn);
      if (dialled) c = std::move(*dialled);
      if (!dialled) last = std::move(dialled.error());
    }
    ++tried;
    if (!c) continue;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    auto connection = co_await await_handshake(c, std::max(std::chrono::milliseconds(0), time - spent));
    if (!connection) {
      // A connection given up on is closed, so that a late answer finds nothing.
      std::lock_guard lock(ep->mu);
      ep->close_local(*c, 0, {});
    }
    if (connection) co_return connection;
    last = std::move(connection.error());
    // Another address cannot change who answers at this one's key.
    if (last->text() == kWrongPeerKey) co_return std::unexpected(std::move(*last));
  }
  if (!relays.empty()) co_return co_await race_relays(ep, peer, std::move(relays), std::move(alpn), share());
  if (!last) co_return fail(kNoUsableAddress);
  co_return std::unexpected(std::move(*last));
}

}  // namespace

// Endpoint

std::expected<Endpoint, AppError> Endpoint::bind(asio::any_io_executor executor, EndpointOptions options) {
  auto credentials = detail::TlsCredentials::make(options.key);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  std::vector<os::SocketAddress> addresses;
  bool optional_v6 = false;  // [::] of the default sockets, where the machine has IPv6
  switch (options.bind_policy) {
    case BindPolicy::RelayOnly:
      break;
    case BindPolicy::Default:
      addresses = {os::SocketAddress{}, os::SocketAddress{.v6 = true}};
      optional_v6 = true;
      break;
    case BindPolicy::Loopback:
      addresses = {os::SocketAddress{.ip = {127, 0, 0, 1}}};
      break;
    case BindPolicy::Addresses:
      addresses = options.bind;
      break;
  }
  std::vector<RelayUrl> home_set;
  if (options.relay_policy == RelayPolicy::Default) home_set = {options.default_relay};
  if (options.relay_policy == RelayPolicy::Custom) {
    for (const RelayUrl& url : options.relays) {
      if (std::find(home_set.begin(), home_set.end(), url) == home_set.end()) home_set.push_back(url);
    }
  }
  auto core = std::make_shared<EndpointCore>(executor, std::move(options), std::move(*credentials));
  std::lock_guard lock(core->mu);
  core->home_set = std::move(home_set);
  {
    std::string material = "zintu stateless reset key";
    const auto seed = core->options.key.seed();
    material.append(reinterpret_cast<const char*>(seed.data()), seed.size());
    core->reset_secret = os::sha256_bytes(material);
    std::fill(material.begin(), material.end(), '\0');
  }
  for (const os::SocketAddress& address : addresses) {
    auto socket = std::make_unique<detail::UdpSocket>(executor);
    sockaddr_storage storage{};
    unsigned length = address.to_sockaddr(storage);
    asio::ip::udp::endpoint endpoint;
    std::memcpy(endpoint.data(), &storage, length);
    endpoint.resize(length);
    boost::system::error_code error;
    socket->socket.open(endpoint.protocol(), error);
    if (!error && address.v6) socket->socket.set_option(asio::ip::v6_only(true), error);
    if (!error) socket->socket.bind(endpoint, error);
    // Room for a burst of datagrams: a full buffer drops them, and QUIC
    // takes a drop for congestion. The system caps the size at its maximum.
    if (!error) {
      boost::system::error_code ignored;
      socket->socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
      socket->socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignored);
    }
    if (error && optional_v6 && address.v6 &&
        (error.value() == EAFNOSUPPORT || error.value() == EADDRNOTAVAIL)) {
      continue;
    }
    // The system's own text, in the message itself: a caller shows that.
    if (error) return fail(fmt::format("binding UDP {}: {}", address.to_string(), std::strerror(error.value())));
    asio::ip::udp::endpoint bound = socket->socket.local_endpoint(error);
    if (error) return fail(fmt::format("binding UDP {}: {}", address.to_string(), std::strerror(error.value())));
    sockaddr_storage local{};
    std::memcpy(&local, bound.data(), bound.size());
    socket->local = os::SocketAddress::from_sockaddr(local);
    socket->local_len = socket->local.to_sockaddr(socket->local_addr);
    core->sockets.push_back(std::move(socket));
  }
  for (auto& socket : core->sockets) core->start_receive(*socket);
  core->status.entries.clear();
  for (const RelayUrl& url : core->home_set) core->status.entries.push_back(RelayEntry{.url = url, .ready = false});
  if (!core->home_set.empty()) asio::co_spawn(core->relay_strand, core->home_loop(core), asio::detached);
  return Endpoint(std::move(core));
}

Endpoint::Endpoint(Endpoint&&) noexcept = default;
Endpoint& Endpoint::operator=(Endpoint&& other) noexcept {
  if (this != &other) {
    Endpoint dropped(std::move(*this));
    core_ = std::move(other.core_);
  }
  return *this;
}

Endpoint::~Endpoint() {
  if (!core_) return;
  std::lock_guard lock(core_->mu);
  core_->stop();
}

const PublicKey& Endpoint::key() const { return core_->options.key.public_key(); }

const EndpointOptions& Endpoint::options() const { return core_->options; }

PeerAddress Endpoint::current_address() const {
  PeerAddress out{.key = core_->options.key.public_key(), .addresses = {}};
  std::vector<os::SocketAddress> bound;
  {
    std::lock_guard lock(core_->mu);
    for (const RelayEntry& entry : core_->status.entries) {
      if (entry.ready && entry.url.url == core_->home_current) out.addresses.insert(entry.url);
    }
    for (const auto& socket : core_->sockets) bound.push_back(socket->local);
  }
  bool wildcard = false;
  for (const os::SocketAddress& address : bound) {
    if (address.is_unspecified()) {
      wildcard = true;
    } else {
      out.addresses.insert(address);
    }
  }
  if (!wildcard) return out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || (it->ifa_addr->sa_family != AF_INET && it->ifa_addr->sa_family != AF_INET6)) continue;
    sockaddr_storage storage{};
    std::memcpy(&storage, it->ifa_addr, it->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    os::SocketAddress address = os::SocketAddress::from_sockaddr(storage);
    for (const os::SocketAddress& socket : bound) {
      if (socket.is_unspecified() && socket.v6 == address.v6) {
        address.port = socket.port;
        out.addresses.insert(address);
      }
    }
  }
  ::freeifaddrs(list);
  return out;
}

RelayStatus Endpoint::relay_status() const {
  std::lock_guard lock(core_->mu);
  return core_->status;
}

asio::awaitable<RelayStatus> Endpoint::relay_status_changed(std::uint64_t after) {
  return until<RelayStatus>(core_, core_->status_waiters, [ep = core_.get(), after]() -> std::optional<RelayStatus> {
    if (ep->status.version > after || ep->stopped) return ep->status;
    return std::nullopt;
  });
}

std::vector<os::SocketAddress> Endpoint::local_addresses() const {
  std::lock_guard lock(core_->mu);
  std::vector<os::SocketAddress> out;
  for (const auto& socket : core_->sockets) out.push_back(socket->local);
  return out;
}

asio::awaitable<std::expected<Incoming, AppError>> Endpoint::accept() {
  using Result = std::expected<Incoming, AppError>;
  return until<Result>(core_, core_->waiters, [ep = core_.get()]() -> std::optional<Result> {
    if (!ep->incoming.empty()) {
      auto core = std::make_shared<detail::IncomingCore>();
      core->connection = ep->incoming.front();
      ep->incoming.pop_front();
      return Incoming(std::move(core));
    }
    if (ep->closed || ep->stopped) return fail(kAcceptsNoMore);
    return std::nullopt;
  });
}

asio::awaitable<std::expected<Connection, AppError>> Endpoint::connect(PublicKey peer,
                                                                        std::vector<os::SocketAddress> addresses,
                                                                        std::string alpn,
                                                                        std::chrono::milliseconds limit) {
  // The given order is the order of the attempts.
  return dial_in_order(core_, peer, std::move(addresses), {}, std::move(alpn), limit);
}

asio::awaitable<std::expected<Connection, AppError>> Endpoint::connect(PeerAddress peer, std::string alpn,
                                                                        std::chrono::milliseconds limit) {
  std::vector<RelayUrl> relays;
  if (core_->options.relay_policy != RelayPolicy::Disabled) relays = peer.relays();
  const bool custom_only = peer.direct().empty() && peer.relays().empty() && !peer.addresses.empty();
  if (custom_only) return ready<std::expected<Connection, AppError>>(fail(kNoTransport));
  return dial_in_order(core_, peer.key, peer.direct(), std::move(relays), std::move(alpn), limit);
}

asio::awaitable<std::expected<Connection, AppError>> Endpoint::connect_relayed(PublicKey peer,
                                                                                std::vector<RelayUrl> relays,
                                                                                std::string alpn,
                                                                                std::chrono::milliseconds limit) {
  if (core_->options.relay_policy == RelayPolicy::Disabled) relays.clear();
  std::vector<RelayUrl> once;
  for (RelayUrl& url : relays) {
    if (std::ranges::find(once, url) == once.end()) once.push_back(std::move(url));
  }
  return dial_in_order(core_, peer, {}, std::move(once), std::move(alpn), limit);
}

namespace {

asio::awaitable<void> close_endpoint(std::shared_ptr<EndpointCore> ep) {
  auto bound = std::make_shared<asio::steady_timer>(ep->executor);
  auto expired = std::make_shared<bool>(false);
  {
    std::lock_guard lock(ep->mu);
    if (ep->stopped) co_return;
    ep->closed = true;
    std::vector<std::shared_ptr<ConnectionCore>> open(ep->connections.begin(), ep->connections.end());
    for (auto& c : open) ep->close_local(*c, 0, {});
    ep->incoming.clear();
    ep->waiters.wake();
    // Connections drain for three probe time-outs; this bounds the wait for a
    // peer whose path estimates are long.
    bound->expires_after(std::chrono::seconds(2));
    bound->async_wait([ep, expired](const boost::system::error_code& error) {
      if (error) return;
      std::lock_guard lock(ep->mu);
      *expired = true;
      ep->waiters.wake();
    });
  }
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(ep->mu);
      if (ep->connections.empty() || *expired) {
        bound->cancel();
        ep->stop();
        co_return;
      }
      seen = ep->waiters.generation();
    }
    co_await detail::wait_after(ep->mu, ep->waiters, seen);
  }
}

}  // namespace

asio::awaitable<void> Endpoint::close() { return close_endpoint(core_); }

// Incoming

asio::awaitable<std::expected<Connection, AppError>> Incoming::handshake(std::chrono::milliseconds limit) {
  return await_handshake(core_->connection, limit);
}

const os::SocketAddress& Incoming::remote_address() const { return core_->connection->remote; }

// Connection

const PublicKey& Connection::peer_key() const { return *core_->peer; }

const std::optional<std::string>& Connection::alpn() const { return core_->alpn; }

asio::awaitable<std::expected<BiStream, TransportError>> Connection::open_bi() {
  using Result = std::expected<BiStream, TransportError>;
  return until<Result>(core_->endpoint, core_->waiters, [c = core_]() -> std::optional<Result> {
    if (auto refusal = connection_refusal(*c)) return std::unexpected(std::move(*refusal));
    std::int64_t id = 0;
    int rv = ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::nullopt;
    if (rv != 0) return std::unexpected(error_of(TransportError::Kind::Closed, ngtcp2_strerror(rv)));
    auto stream = std::make_shared<StreamCore>();
    stream->connection = c;
    stream->id = id;
    c->streams[id] = stream;
    return BiStream{StreamCore::send_handle(stream), StreamCore::receive_handle(stream)};
  });
}

asio::awaitable<std::expected<BiStream, TransportError>> Connection::accept_bi() {
  using Result = std::expected<BiStream, TransportError>;
  return until<Result>(core_->endpoint, core_->waiters, [c = core_]() -> std::optional<Result> {
    if (auto refusal = connection_refusal(*c)) return std::unexpected(std::move(*refusal));
    if (c->incoming.empty()) return std::nullopt;
    auto stream = c->incoming.front();
    c->incoming.pop_front();
    return BiStream{StreamCore::send_handle(stream), StreamCore::receive_handle(stream)};
  });
}

void Connection::cancel() {
  std::lock_guard lock(core_->endpoint->mu);
  core_->cancel_ops = true;
  core_->waiters.wake();
}

void Connection::close(std::uint64_t code, std::span<const std::uint8_t> reason) {
  std::lock_guard lock(core_->endpoint->mu);
  core_->endpoint->close_local(*core_, code, reason);
}

std::optional<ConnectionEnd> Connection::close_reason() const {
  std::lock_guard lock(core_->endpoint->mu);
  return core_->end;
}

asio::awaitable<ConnectionEnd> Connection::closed() {
  return until<ConnectionEnd>(core_->endpoint, core_->waiters, [c = core_]() { return c->end; });
}

std::uint64_t Connection::peer_bidi_stream_limit() const {
  std::lock_guard lock(core_->endpoint->mu);
  if (!core_->conn) return 0;
  return ngtcp2_conn_get_remote_transport_params(core_->conn)->initial_max_streams_bidi;
}

std::uint64_t Connection::peer_uni_stream_limit() const {
  std::lock_guard lock(core_->endpoint->mu);
  if (!core_->conn) return 0;
  return ngtcp2_conn_get_remote_transport_params(core_->conn)->initial_max_streams_uni;
}

// SendStream

std::int64_t SendStream::id() const { return core_->id; }

asio::awaitable<std::expected<void, TransportError>> SendStream::write_all(std::span<const std::uint8_t> bytes) {
  // At most this much written and not yet acknowledged: the writer waits for
  // the peer rather than buffering without bound.
  constexpr std::uint64_t kBuffered = 8 << 20;
  ConnectionCore& c = *core_->connection;
  return until<std::expected<void, TransportError>>(
      c.endpoint, c.waiters,
      [s = core_, &c, bytes, done = std::size_t{0}]() mutable -> std::optional<std::expected<void, TransportError>> {
        if (!s->cancel_write && stop_code_pending(*s, c)) return std::nullopt;
        if (auto refusal = write_refusal(*s, c)) return std::unexpected(std::move(*refusal));
        const std::uint64_t buffered = s->end - s->acked;
        if (buffered < kBuffered && done < bytes.size()) {
          const std::size_t take = std::min<std::size_t>(bytes.size() - done, kBuffered - buffered);
          s->chunks.emplace_back(bytes.begin() + done, bytes.begin() + done + take);
          s->end += take;
          done += take;
          c.sending.insert(s->id);
          c.endpoint->flush(c);
        }
        if (done == bytes.size()) return std::expected<void, TransportError>{};
        return std::nullopt;
      });
}

std::expected<void, TransportError> SendStream::finish() {
  StreamCore& s = *core_;
  ConnectionCore& c = *s.connection;
  std::lock_guard lock(c.endpoint->mu);
  if (auto refusal = write_refusal(s, c)) return std::unexpected(std::move(*refusal));
  s.fin_wanted = true;
  c.sending.insert(s.id);
  c.endpoint->flush(c);
  return {};
}

void SendStream::reset(std::uint64_t code) {
  StreamCore& s = *core_;
  ConnectionCore& c = *s.connection;
  std::lock_guard lock(c.endpoint->mu);
  if (s.reset_here || !c.conn || c.end || s.closed) return;
  s.reset_here = true;
  c.sending.erase(s.id);
  ngtcp2_conn_shutdown_stream_write(c.conn, s.id, code);
  c.waiters.wake();
  c.endpoint->flush(c);
}

asio::awaitable<std::expected<void, TransportError>> SendStream::acknowledged() {
  ConnectionCore& c = *core_->connection;
  return until<std::expected<void, TransportError>>(
      c.endpoint, c.waiters, [s = core_, &c]() -> std::optional<std::expected<void, TransportError>> {
        if (s->cancel_write) {
          s->cancel_write = false;
          return std::unexpected(cancelled());
        }
        if (stop_code_pending(*s, c)) return std::nullopt;
        if (s->stop_code) return std::unexpected(stopped_error(*s->stop_code));
        // Everything acknowledged, the end included once sent; a closed
        // stream has nothing left in flight.
        if ((s->acked >= s->end && (!s->fin_wanted || s->fin_sent)) || s->closed) {
          return std::expected<void, TransportError>{};
        }
        if (c.end || !c.conn) return std::unexpected(ended(end_of(c)));
        return std::nullopt;
      });
}

void SendStream::cancel() {
  ConnectionCore& c = *core_->connection;
  std::lock_guard lock(c.endpoint->mu);
  core_->cancel_write = true;
  c.waiters.wake();
}

// ReceiveStream

std::int64_t ReceiveStream::id() const { return core_->id; }

asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, TransportError>> ReceiveStream::read_exact(
    std::size_t n) {
  using Result = std::expected<std::optional<std::vector<std::uint8_t>>, TransportError>;
  ConnectionCore& c = *core_->connection;
  std::vector<std::uint8_t> out;
  out.reserve(n);
  return until<Result>(c.endpoint, c.waiters,
                       [s = core_, &c, n, out = std::move(out)]() mutable -> std::optional<Result> {
    if (auto refusal = read_refusal(*s)) return std::unexpected(std::move(*refusal));
    const std::size_t take = std::min(n - out.size(), s->received.size());
    if (take > 0) {
      out.insert(out.end(), s->received.begin(), s->received.begin() + static_cast<std::ptrdiff_t>(take));
      s->received.erase(s->received.begin(), s->received.begin() + static_cast<std::ptrdiff_t>(take));
      c.endpoint->extend(c, *s, take);
    }
    if (out.size() == n) return std::optional<std::vector<std::uint8_t>>(std::move(out));
    if (s->fin_received) {
      if (out.empty()) return std::optional<std::vector<std::uint8_t>>();
      return std::unexpected(error_of(TransportError::Kind::EndedInside, std::string(kEndedInsideText)));
    }
    if (auto dead_end = read_dead_end(*s, c)) return std::unexpected(std::move(*dead_end));
    return std::nullopt;
  });
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, TransportError>> ReceiveStream::read_some(std::size_t max) {
  using Result = std::expected<std::vector<std::uint8_t>, TransportError>;
  ConnectionCore& c = *core_->connection;
  return until<Result>(c.endpoint, c.waiters, [s = core_, &c, max]() -> std::optional<Result> {
    if (auto refusal = read_refusal(*s)) return std::unexpected(std::move(*refusal));
    const std::size_t take = std::min(max, s->received.size());
    if (take > 0) {
      std::vector<std::uint8_t> out(s->received.begin(), s->received.begin() + static_cast<std::ptrdiff_t>(take));
      s->received.erase(s->received.begin(), s->received.begin() + static_cast<std::ptrdiff_t>(take));
      c.endpoint->extend(c, *s, take);
      return out;
    }
    if (s->fin_received) return std::vector<std::uint8_t>{};
    if (auto dead_end = read_dead_end(*s, c)) return std::unexpected(std::move(*dead_end));
    return std::nullopt;
  });
}

void ReceiveStream::stop(std::uint64_t code) {
  StreamCore& s = *core_;
  ConnectionCore& c = *s.connection;
  std::lock_guard lock(c.endpoint->mu);
  if (s.stopped_here) return;
  s.stopped_here = true;
  if (!c.conn || c.end || s.closed) return;
  ngtcp2_conn_shutdown_stream_read(c.conn, s.id, code);
  const std::size_t unread = s.received.size();
  s.received.clear();
  if (unread > 0) ngtcp2_conn_extend_max_offset(c.conn, unread);
  c.waiters.wake();
  c.endpoint->flush(c);
}

void ReceiveStream::cancel() {
  ConnectionCore& c = *core_->connection;
  std::lock_guard lock(c.endpoint->mu);
  core_->cancel_read = true;
  c.waiters.wake();
}

}  // namespace zintu::p2p
