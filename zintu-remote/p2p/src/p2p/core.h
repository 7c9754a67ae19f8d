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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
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

#include "p2p/tls.h"
#include "zintu/p2p/endpoint.h"

namespace zintu::p2p::detail {

//! Coroutines suspended until the state they look at changes. wake() resumes
//! all of them on their own executors; each looks again.
class Waiters {
 public:
  std::uint64_t generation() const { return generation_; }
  template <class Handler>
  void add(Handler handler) {
    pending_.push_back(std::make_unique<PendingHandler<Handler>>(std::move(handler)));
  }
  void wake() {
    ++generation_;
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& p : pending) p->fire();
  }

 private:
  struct Pending {
    virtual ~Pending() = default;
    virtual void fire() = 0;
  };
  template <class Handler>
  struct PendingHandler final : Pending {
    explicit PendingHandler(Handler h) : handler(std::move(h)) {}
    void fire() override {
      auto executor = boost::asio::get_associated_executor(handler);
      boost::asio::post(executor, std::move(handler));
    }
    Handler handler;
  };

  std::uint64_t generation_ = 0;
  std::vector<std::unique_ptr<Pending>> pending_;
};

//! Suspends until `waiters` is woken after the generation `seen` (read under
//! `mu` when the caller last looked at the state); at once when it already was.
boost::asio::awaitable<void> wait_after(std::mutex& mu, Waiters& waiters, std::uint64_t seen);

struct ConnectionCore;
struct EndpointCore;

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
  std::size_t socket = 0;
  os::SocketAddress remote;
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

struct IncomingCore {
  std::shared_ptr<ConnectionCore> connection;
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  EndpointCore(boost::asio::any_io_executor executor, EndpointOptions options, TlsCredentials credentials)
      : executor(std::move(executor)), options(std::move(options)), credentials(std::move(credentials)) {}

  const boost::asio::any_io_executor executor;
  const EndpointOptions options;
  const TlsCredentials credentials;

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

  // All of these run with mu held.
  void start_receive(UdpSocket& socket);
  void on_datagrams(std::size_t index, std::size_t length);
  void on_datagram(std::size_t index, std::size_t length, const os::SocketAddress& from,
                   std::vector<std::shared_ptr<ConnectionCore>>& touched);
  void accept_initial(std::size_t index, const std::uint8_t* data, std::size_t length, const os::SocketAddress& from);
  //! A connection on socket `index` to `remote`, before its ngtcp2 object.
  std::shared_ptr<ConnectionCore> new_connection(std::size_t index, const os::SocketAddress& remote);
  //! The connection's TLS session (the server's `alpns` listed, the client's
  //! offered) and its keep-alive.
  std::expected<void, AppError> start_tls(ConnectionCore& c, const std::vector<std::string>& alpns);
  void refuse_initial(std::size_t index, const std::uint8_t* data, std::size_t length, const os::SocketAddress& from);
  std::expected<std::shared_ptr<ConnectionCore>, AppError> dial(const PublicKey& peer, const os::SocketAddress& to,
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
