#include "zintu/p2p/relay_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "p2p/relay_wire.h"
#include "p2p/signature.h"
#include "p2p/waiters.h"
#include "zintu/os/random.h"

namespace zintu::p2p::detail {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A client has this long for its TLS handshake and its hello.
constexpr std::chrono::seconds kRelayHelloLimit{10};

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

struct RelayServerCore;

struct RelayPeer : std::enable_shared_from_this<RelayPeer> {
  RelayPeer(RelayServerCore& server, std::unique_ptr<TlsStream> stream) : server(server), stream(std::move(stream)) {}
  RelayServerCore& server;  // outlives it: the server's coroutines hold the core
  std::unique_ptr<TlsStream> stream;  // used on the server's strand only
  std::optional<PublicKey> key;
  // Guarded by the server's mu.
  std::deque<std::vector<std::uint8_t>> queue;
  bool ended = false;
  bool writer_done = false;
  Waiters waiters;
};

struct RelayServerCore : std::enable_shared_from_this<RelayServerCore> {
  RelayServerCore(asio::any_io_executor executor, RelayServerOptions options)
      : strand(asio::make_strand(executor)), options(std::move(options)), acceptor(strand) {}
  ~RelayServerCore() {
    if (credentials) gnutls_certificate_free_credentials(credentials);
  }

  asio::strand<asio::any_io_executor> strand;
  const RelayServerOptions options;
  gnutls_certificate_credentials_t credentials = nullptr;
  tcp::acceptor acceptor;  // on the strand
  os::SocketAddress bound;

  mutable std::mutex mu;
  // By the key's bytes: a datagram's destination is looked up without
  // decoding it as a curve point, which costs far more than the forwarding.
  std::map<std::array<std::uint8_t, 32>, std::shared_ptr<RelayPeer>> registered;  // guarded by mu
  std::set<std::shared_ptr<RelayPeer>> peers;                  // guarded by mu
  std::uint64_t forwarded = 0;                                  // guarded by mu
  bool stopped = false;                                         // guarded by mu

  // Spawned, these take their owner (`self`) at the call, not at their
  // first step, which runs later.
  asio::awaitable<void> accept_loop(std::shared_ptr<RelayServerCore> self);
  asio::awaitable<void> serve(std::shared_ptr<RelayServerCore> self, std::shared_ptr<RelayPeer> peer);
  asio::awaitable<void> write_loop(std::shared_ptr<RelayServerCore> self, std::shared_ptr<RelayPeer> peer);
  void forward(const RelayPeer& from, std::span<const std::uint8_t> payload);
  void close_all();  // on the strand
};

asio::awaitable<void> RelayServerCore::accept_loop(std::shared_ptr<RelayServerCore> self) {
  for (;;) {
    boost::system::error_code error;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      if (!acceptor.is_open()) co_return;
      continue;
    }
    gnutls_session_t session = nullptr;
    if (gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_SIGNAL) != 0) continue;
    if (gnutls_set_default_priority(session) != 0 ||
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials) != 0) {
      gnutls_deinit(session);
      continue;
    }
    auto peer = std::make_shared<RelayPeer>(*this, std::make_unique<TlsStream>(std::move(socket), session));
    {
      std::lock_guard lock(mu);
      if (stopped) co_return;
      peers.insert(peer);
    }
    asio::co_spawn(strand, serve(self, peer), asio::detached);
  }
}

asio::awaitable<void> RelayServerCore::serve(std::shared_ptr<RelayServerCore> self, std::shared_ptr<RelayPeer> peer) {
  asio::steady_timer limit(strand);
  limit.expires_after(kRelayHelloLimit);
  limit.async_wait([peer](const boost::system::error_code& error) {
    if (!error) peer->stream->close();
  });
  std::array<std::uint8_t, 32> challenge{};
  os::fill_random(challenge);
  bool registered_here = false;
  if (auto shaken = co_await peer->stream->handshake(); shaken) {
    std::expected<std::optional<Frame>, std::string> hello = std::unexpected(std::string("no challenge sent"));
    if (co_await peer->stream->write(encode_frame(FrameType::Challenge, challenge))) {
      hello = co_await peer->stream->read_frame();
    }
    limit.cancel();
    if (hello && *hello && (*hello)->type == FrameType::Hello && (*hello)->payload.size() == 96) {
      const auto& payload = (*hello)->payload;
      auto key = PublicKey::from_bytes(std::span(payload).first(32));
      std::vector<std::uint8_t> message(kHelloContext.begin(), kHelloContext.end());
      message.insert(message.end(), challenge.begin(), challenge.end());
      if (key && verify(*key, message, std::span(payload).subspan(32))) peer->key = *key;
    }
    if (hello && !peer->key) {
      co_await peer->stream->write(encode_frame(FrameType::Refused, text_bytes(kRelayUnproven)));
    }
  }
  limit.cancel();
  if (peer->key) {
    std::shared_ptr<RelayPeer> replaced;
    {
      std::lock_guard lock(mu);
      if (!stopped) {
        // The newest session of a key is the one it is reached at.
        auto& slot = registered[peer->key->bytes()];
        replaced = slot;
        slot = peer;
        registered_here = true;
      }
    }
    if (replaced) replaced->stream->close();
  }
  if (registered_here && co_await peer->stream->write(encode_frame(FrameType::Accepted, {}))) {
    asio::co_spawn(strand, write_loop(self, peer), asio::detached);
    for (;;) {
      auto frame = co_await peer->stream->read_frame();
      if (!frame || !*frame) break;
      if ((*frame)->type == FrameType::Ping) {
        std::lock_guard lock(mu);
        if (peer->queue.size() < options.queue_limit) {
          peer->queue.push_back(encode_frame(FrameType::Pong, {}));
          peer->waiters.wake();
        }
        continue;
      }
      if ((*frame)->type != FrameType::Send || (*frame)->payload.size() < 32) continue;
      {
        std::lock_guard lock(mu);
        forward(*peer, (*frame)->payload);
      }
      // The writers share the strand: once what arrived is forwarded, let
      // them go, or it waits for the whole burst.
      if (!peer->stream->frame_buffered()) co_await asio::post(strand, asio::use_awaitable);
    }
  }
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(mu);
    peer->ended = true;
    peer->queue.clear();
    if (peer->key) {
      auto it = registered.find(peer->key->bytes());
      if (it != registered.end() && it->second == peer) registered.erase(it);
    }
    peer->waiters.wake();
    seen = peer->waiters.generation();
    if (!registered_here) peer->writer_done = true;
  }
  peer->stream->close();
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (peer->writer_done) {
        peers.erase(peer);
        break;
      }
      seen = peer->waiters.generation();
    }
    co_await wait_after(mu, peer->waiters, seen);
  }
}

asio::awaitable<void> RelayServerCore::write_loop([[maybe_unused]] std::shared_ptr<RelayServerCore> self,
                                                  std::shared_ptr<RelayPeer> peer) {
  for (;;) {
    std::deque<std::vector<std::uint8_t>> batch;
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mu);
      if (peer->ended) break;
      batch.swap(peer->queue);
      seen = peer->waiters.generation();
    }
    if (batch.empty()) {
      co_await wait_after(mu, peer->waiters, seen);
      continue;
    }
    // One write, as few TLS records as fit, for what waited.
    std::vector<std::uint8_t> joined;
    for (const auto& frame : batch) joined.insert(joined.end(), frame.begin(), frame.end());
    if (!co_await peer->stream->write(joined)) {
      peer->stream->close();
      break;
    }
  }
  std::lock_guard lock(mu);
  peer->writer_done = true;
  peer->waiters.wake();
}

void RelayServerCore::forward(const RelayPeer& from, std::span<const std::uint8_t> payload) {
  std::array<std::uint8_t, 32> to{};
  std::copy_n(payload.begin(), to.size(), to.begin());
  auto it = registered.find(to);
  if (it == registered.end()) return;  // nobody to deliver it to
  RelayPeer& target = *it->second;
  if (target.ended || target.queue.size() >= options.queue_limit) return;
  target.queue.push_back(encode_frame(FrameType::Receive, from.key->bytes(), payload.subspan(32)));
  ++forwarded;
  target.waiters.wake();
}

void RelayServerCore::close_all() {
  boost::system::error_code ignored;
  acceptor.close(ignored);
  std::vector<std::shared_ptr<RelayPeer>> all;
  {
    std::lock_guard lock(mu);
    stopped = true;
    all.assign(peers.begin(), peers.end());
    registered.clear();
  }
  for (auto& peer : all) peer->stream->close();
}

}  // namespace zintu::p2p::detail

namespace zintu::p2p {

namespace asio = boost::asio;

std::expected<RelayServer, AppError> RelayServer::start(asio::any_io_executor executor, RelayServerOptions options) {
  auto core = std::make_shared<detail::RelayServerCore>(executor, std::move(options));
  if (int rv = gnutls_certificate_allocate_credentials(&core->credentials); rv != 0) return fail(gnutls_strerror(rv));
  if (int rv = gnutls_certificate_set_x509_key_file(core->credentials, core->options.certificate_file.c_str(),
                                                    core->options.key_file.c_str(), GNUTLS_X509_FMT_PEM);
      rv < 0) {
    return fail(fmt::format("loading the relay certificate {}: {}", core->options.certificate_file,
                            gnutls_strerror(rv)));
  }
  sockaddr_storage storage{};
  const unsigned length = core->options.listen.to_sockaddr(storage);
  asio::ip::tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), &storage, length);
  endpoint.resize(length);
  boost::system::error_code error;
  core->acceptor.open(endpoint.protocol(), error);
  if (!error) core->acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) core->acceptor.bind(endpoint, error);
  if (!error) core->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return fail(fmt::format("listening on {}: {}", core->options.listen.to_string(), error.message()));
  const auto local = core->acceptor.local_endpoint();
  sockaddr_storage bound{};
  std::memcpy(&bound, local.data(), local.size());
  core->bound = os::SocketAddress::from_sockaddr(bound);
  asio::co_spawn(core->strand, core->accept_loop(core), asio::detached);
  return RelayServer(std::move(core));
}

RelayServer::RelayServer(RelayServer&&) noexcept = default;
RelayServer& RelayServer::operator=(RelayServer&& other) noexcept {
  if (this != &other) {
    RelayServer dropped(std::move(*this));
    core_ = std::move(other.core_);
  }
  return *this;
}
RelayServer::~RelayServer() {
  if (core_) stop();
}

os::SocketAddress RelayServer::address() const { return core_->bound; }

std::uint64_t RelayServer::forwarded() const {
  std::lock_guard lock(core_->mu);
  return core_->forwarded;
}

std::size_t RelayServer::clients() const {
  std::lock_guard lock(core_->mu);
  return core_->registered.size();
}

void RelayServer::stop() {
  if (core_->strand.running_in_this_thread()) {
    core_->close_all();
    return;
  }
  std::promise<void> done;
  asio::post(core_->strand, [core = core_, &done] {
    core->close_all();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace zintu::p2p
