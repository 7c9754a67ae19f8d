#pragma once
// The state behind the public handles: one endpoint, its connections and
// their streams. Everything here is guarded by the endpoint's one mutex
// (EndpointCore::mu), ngtcp2's connection objects included, which are not
// safe for concurrent use. Coroutines of the public operations take the lock,
// look at the state, and when they must wait register with a Waiters list and
// suspend without the lock.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/relay_wire.h"
#include "p2p/tls.h"
#include "p2p/waiters.h"
#include "zintu/p2p/endpoint.h"

namespace zintu::p2p::detail {

struct ConnectionCore;
struct EndpointCore;
struct RelayClient;

//! The way a packet came in and an answer goes out: a UDP socket of the
//! endpoint, or a relay client and the key at the far end of the relay.
struct Via {
  static constexpr std::size_t kRelay = SIZE_MAX;
  std::size_t socket = kRelay;
  std::shared_ptr<RelayClient> relay;
  std::optional<PublicKey> peer;
};

//! The stop code of a peer's STOP_SENDING seen before ngtcp2 tells its code
//! (above every code QUIC can carry).
inline constexpr std::uint64_t kUnknownStopCode = UINT64_MAX;

struct StreamCore {
  std::shared_ptr<ConnectionCore> connection;
  std::int64_t id = 0;

  // Receiving.
  std::deque<std::uint8_t> received;  // arrived, not yet read
  bool fin_received = false;
  std::optional<std::uint64_t> reset_code;  // the peer reset its half
  bool stopped_here = false;
  bool cancel_read = false;

  // Sending. The bytes stay here, unmoved, until acknowledged: ngtcp2 sends
  // (and resends) them from this memory.
  std::deque<std::vector<std::uint8_t>> chunks;
  std::uint64_t chunks_base = 0;  // stream offset of chunks.front()
  std::uint64_t sent = 0;         // offset up to which ngtcp2 took the bytes
  std::uint64_t end = 0;          // offset after the last byte written
  std::uint64_t acked = 0;
  bool fin_wanted = false;
  bool fin_sent = false;
  bool reset_here = false;
  std::optional<std::uint64_t> stop_code;  // the peer stopped reading
  bool cancel_write = false;
  bool closed = false;  // ngtcp2 closed the stream in both directions

  bool has_unsent() const { return !reset_here && !stop_code && (sent < end || (fin_wanted && !fin_sent)); }
  void on_acked(std::uint64_t offset);

  static SendStream send_handle(std::shared_ptr<StreamCore> core) { return SendStream(std::move(core)); }
  static ReceiveStream receive_handle(std::shared_ptr<StreamCore> core) { return ReceiveStream(std::move(core)); }
};

struct ConnectionCore : std::enable_shared_from_this<ConnectionCore> {
  explicit ConnectionCore(std::shared_ptr<EndpointCore> endpoint);
  ~ConnectionCore();

  std::shared_ptr<EndpointCore> endpoint;
  ngtcp2_conn* conn = nullptr;  // null once removed
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  bool server = false;
  Via via;
  os::SocketAddress remote;  // a placeholder of the relay path when relayed
  sockaddr_storage local_addr{};
  socklen_t local_len = 0;
  sockaddr_storage remote_addr{};
  socklen_t remote_len = 0;

  std::optional<PublicKey> dialled;  // the key a dialler expects
  std::optional<PublicKey> peer;     // the key the handshake proved
  std::optional<std::string> alpn;
  bool handshake_done = false;
  bool wrong_key = false;
  bool stateless_reset = false;
  std::optional<ConnectionEnd> end;
  std::vector<std::uint8_t> close_packet;  // resent while closing
  std::vector<std::string> cids;           // this connection's routing keys

  std::map<std::int64_t, std::shared_ptr<StreamCore>> streams;
  std::deque<std::shared_ptr<StreamCore>> incoming;  // opened by the peer, not yet accepted
  std::set<std::int64_t> sending;                     // streams with bytes or an end to send
  bool cancel_ops = false;
  Waiters waiters;

  boost::asio::steady_timer timer;
  ngtcp2_tstamp armed = UINT64_MAX;
  bool draining = false;  // ended; removed when the timer fires

  ngtcp2_path path();
  static Connection handle(std::shared_ptr<ConnectionCore> core) { return Connection(std::move(core)); }
};

struct UdpSocket {
  explicit UdpSocket(const boost::asio::any_io_executor& executor) : socket(executor) {}
  boost::asio::ip::udp::socket socket;
  os::SocketAddress local;
  sockaddr_storage local_addr{};
  socklen_t local_len = 0;
  boost::asio::ip::udp::endpoint from;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(65536);
};

//! A client session with one relay server, which proves the endpoint's key and
//! carries its datagrams to and from node keys. The home relay's sessions are
//! run by the endpoint's home loop; a relay used only to dial has its own loop
//! while connections use it. Guarded by the endpoint's mu unless said.
struct RelayClient : std::enable_shared_from_this<RelayClient> {
  RelayClient(std::shared_ptr<EndpointCore> endpoint, RelayUrl url, bool home);
  ~RelayClient();

  std::shared_ptr<EndpointCore> endpoint;  // cleared by the endpoint's stop
  const RelayUrl url;
  const bool home;
  bool ready = false;    // registered with the relay now
  bool running = false;  // a session is under way
  bool stopping = false;
  bool looping = false;  // the dial loop runs
  bool writer_done = true;
  std::uint64_t failures = 0;
  std::uint64_t registrations = 0;  // sessions the relay accepted
  std::string error;  // why the last session failed or ended
  bool unanswered = false;  // `error` says only that the first session has not been answered yet
  std::size_t users = 0;  // connections and dials through it
  std::size_t attempts = 0;  // home rounds trying it now
  bool answers_pings = false;  // a pong has come from the relay
  bool pingless = false;  // judged to answer no ping: watched by its traffic only
  std::uint64_t sent = 0;  // datagrams queued for the relay
  std::deque<std::vector<std::uint8_t>> out;  // frames waiting for the writer
  Waiters waiters;

  // On the endpoint's relay strand only.
  gnutls_certificate_credentials_t credentials = nullptr;
  std::optional<boost::asio::ip::tcp::resolver> resolver;
  std::optional<boost::asio::ip::tcp::socket> socket;
  std::unique_ptr<TlsStream> stream;
  std::optional<boost::asio::steady_timer> retry;  // the dial loop's wait

  //! One session: connect, prove the key, carry datagrams until it ends.
  //! True when the relay accepted the key. When another loop runs one, this
  //! follows it to its end instead.
  boost::asio::awaitable<bool> session();
  //! Ends the session under way, if any; the client stays (mu held).
  void drop_session();
  //! Spawned: takes its owner (`self`) at the call, not at its first step,
  //! which runs later.
  boost::asio::awaitable<void> writer(std::shared_ptr<RelayClient> self);
  //! Queues a datagram to `to` while registered; drops it otherwise.
  void enqueue(const PublicKey& to, const std::uint8_t* data, std::size_t length);
  //! Ends the client: its session closes at once.
  void shutdown();
  //! Records a failure of the session (mu not held).
  bool failed(std::string text);
};

struct IncomingCore {
  std::shared_ptr<ConnectionCore> connection;
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  EndpointCore(boost::asio::any_io_executor executor, EndpointOptions options, TlsCredentials credentials)
      : executor(executor),
        options(std::move(options)),
        credentials(std::move(credentials)),
        relay_strand(boost::asio::make_strand(executor)) {}

  const boost::asio::any_io_executor executor;
  const EndpointOptions options;
  const TlsCredentials credentials;
  //! The key of the stateless reset tokens, derived from the node key so that
  //! the endpoint restarted with the same key can reset what it forgot.
  std::array<std::uint8_t, 32> reset_secret{};

  std::mutex mu;
  std::vector<std::unique_ptr<UdpSocket>> sockets;                                // guarded by mu
  std::unordered_map<std::string, std::shared_ptr<ConnectionCore>> routes;        // guarded by mu
  std::set<std::shared_ptr<ConnectionCore>> connections;                          // guarded by mu
  std::deque<std::shared_ptr<ConnectionCore>> incoming;                           // guarded by mu
  bool closed = false;                                                            // guarded by mu
  bool stopped = false;                                                           // guarded by mu
  Waiters waiters;                                                                // guarded by mu
  std::vector<std::uint8_t> packet = std::vector<std::uint8_t>(65536);            // guarded by mu
  // Packets of one flush waiting to leave in one system call.
  struct Batch {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(64000);
    std::size_t used = 0;
    std::size_t segment = 0;
    int count = 0;
    bool ends_short = false;  // the last packet is shorter: it ends the batch
  };
  Batch batch;               // guarded by mu
  bool segmentation = true;  // guarded by mu; whether the kernel takes UDP_SEGMENT

  // Relays. All relay sessions run on one strand.
  boost::asio::strand<boost::asio::any_io_executor> relay_strand;
  std::vector<RelayUrl> home_set;                                    // the relays to register with, in order
  std::string home_current;  // guarded by mu: the relay that holds the endpoint as its home now
  bool home_round_open = false;  // guarded by mu: a round looks for a home; the first relay to take it in is
  Waiters home_waiters;          // guarded by mu: a round's attempts, its home and its stagger
  std::map<std::string, std::shared_ptr<RelayClient>> relays;       // guarded by mu, by URL
  std::map<std::pair<std::string, PublicKey>, std::uint32_t> relay_paths;  // guarded by mu
  RelayStatus status;                                                 // guarded by mu
  Waiters status_waiters;                                             // guarded by mu
  std::optional<boost::asio::steady_timer> home_timer;                // on the relay strand

  //! The client of `url`, made when there is none (mu held).
  std::shared_ptr<RelayClient> relay_client(const RelayUrl& url);
  //! Publishes the home set's ready flags when they changed (mu held).
  void publish_status();
  //! Spawned, these take their owner (`self`) at the call, not at their
  //! first step, which runs later.
  boost::asio::awaitable<void> home_loop(std::shared_ptr<EndpointCore> self);
  //! One round of the home loop: the relays of the home set, each begun
  //! kRelayStagger after the one before it or at once when that one's
  //! attempt has ended, until one takes the endpoint in; then that one's
  //! session to its end. Whether one took it in.
  boost::asio::awaitable<bool> home_round(std::shared_ptr<EndpointCore> self);
  //! A round's attempt with `client`: its session, then `ended[index]` set
  //! to whether the relay took the endpoint in.
  boost::asio::awaitable<void> home_attempt(std::shared_ptr<EndpointCore> self, std::shared_ptr<RelayClient> client,
                                            std::shared_ptr<std::vector<std::optional<bool>>> ended,
                                            std::size_t index);
  boost::asio::awaitable<void> dial_loop(std::shared_ptr<EndpointCore> self, std::shared_ptr<RelayClient> client);
  //! A connection or dial stops using `client` (mu held).
  void release_relay(const std::shared_ptr<RelayClient>& client);
  //! A datagram from `from` through `client` (mu held).
  void on_relay_datagram(RelayClient& client, const PublicKey& from, const std::uint8_t* data, std::size_t length,
                         std::vector<std::shared_ptr<ConnectionCore>>& touched);
  //! Sends what the connections `touched` by datagrams have to send (mu held).
  void flush_touched(std::vector<std::shared_ptr<ConnectionCore>>& touched);
  //! The placeholder address of the relay path to `peer` through `url`.
  os::SocketAddress relay_path(const std::string& url, const PublicKey& peer);

  // All of these run with mu held.
  void start_receive(UdpSocket& socket);
  void on_datagrams(std::size_t index, std::size_t length);
  void on_datagram(const Via& via, const std::uint8_t* data, std::size_t length, const os::SocketAddress& from,
                   std::vector<std::shared_ptr<ConnectionCore>>& touched);
  void accept_initial(const Via& via, const std::uint8_t* data, std::size_t length, const os::SocketAddress& from);
  //! A connection by `via` to `remote`, before its ngtcp2 object.
  std::shared_ptr<ConnectionCore> new_connection(const Via& via, const os::SocketAddress& remote);
  //! Sends one datagram by `via` (to `to` when by a socket).
  void send_by(const Via& via, const os::SocketAddress& to, const std::uint8_t* data, std::size_t length);
  //! The connection's TLS session (the server's `alpns` listed, the client's
  //! offered) and its keep-alive.
  [[nodiscard]] std::expected<void, AppError> start_tls(ConnectionCore& c, const std::vector<std::string>& alpns);
  void refuse_initial(const Via& via, const std::uint8_t* data, std::size_t length, const os::SocketAddress& from);
  //! Answers a first packet of a QUIC version this endpoint does not speak.
  void negotiate_version(const Via& via, const ngtcp2_version_cid& vc, std::size_t length,
                         const os::SocketAddress& from);
  //! Answers a packet for a connection this endpoint does not know.
  void reset_unknown(const Via& via, const ngtcp2_version_cid& vc, std::size_t length, const os::SocketAddress& from);
  void reset_token(std::uint8_t* token, const ngtcp2_cid& cid) const;
  //! A connection to `peer` at the direct address `to`.
  [[nodiscard]] std::expected<std::shared_ptr<ConnectionCore>, AppError> dial(const PublicKey& peer, const os::SocketAddress& to,
                                                                const std::string& alpn);
  //! A connection to `peer` through the registered relay `client`.
  [[nodiscard]] std::expected<std::shared_ptr<ConnectionCore>, AppError> dial_relayed(const PublicKey& peer,
                                                                        std::shared_ptr<RelayClient> client,
                                                                        const std::string& alpn);
  [[nodiscard]] std::expected<std::shared_ptr<ConnectionCore>, AppError> start_dial(const PublicKey& peer, Via via,
                                                                      const os::SocketAddress& to,
                                                                      const std::string& alpn);
  void send(ConnectionCore& c, const std::uint8_t* data, std::size_t length);
  void flush(ConnectionCore& c);
  void queue(ConnectionCore& c, const std::uint8_t* data, std::size_t length);
  void send_queued(ConnectionCore& c);
  void arm_timer(ConnectionCore& c);
  void on_timer(ConnectionCore& c);
  //! Sends a CONNECTION_CLOSE and keeps it to answer packets while closing;
  //! false when none could be written.
  bool send_close(ConnectionCore& c, const ngtcp2_connection_close_error& error);
  void fail(ConnectionCore& c, int liberr);
  void close_local(ConnectionCore& c, std::uint64_t code, std::span<const std::uint8_t> reason);
  void finish(ConnectionCore& c, ConnectionEnd end, bool drain);
  void remove(ConnectionCore& c);
  void extend(ConnectionCore& c, StreamCore& s, std::size_t consumed);
  void stop();
};

}  // namespace zintu::p2p::detail
