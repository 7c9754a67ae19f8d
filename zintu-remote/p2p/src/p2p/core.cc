/*
 * Drives QUIC connections with ngtcp2 and GnuTLS over UDP sockets and relay clients. A datagram is
 * matched by its destination connection ID to a connection; ngtcp2 reads it and calls back into
 * the free functions below, which change stream state and wake waiters. A flush then writes what
 * is pending, batches it for the socket and rearms the timer. Errors go through fail to finish,
 * which records the end, and remove, which unregisters the connection and frees its ngtcp2 and TLS
 * objects. The socket and timer handlers take the endpoint's mutex before touching this state, and
 * the packet and batch buffers are shared by its connections.
 */
#include "p2p/core.h"

#include <netinet/udp.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fmt/format.h>

#include "zintu/os/random.h"

namespace zintu::p2p::detail {

namespace asio = boost::asio;

namespace {

// Length of the connection IDs made here. A short header does not carry the length, so on_datagram
// must tell the decoder this same number, or the lookup in routes would use the wrong bytes.
constexpr std::size_t kCidLength = 16;
// Flow-control windows: a stream may have 16 MiB in flight, a connection
// 64 MiB, so that 8 MiB frames and 40 MiB uploads flow without waiting for
// the reader; both widen as the application reads.
constexpr std::uint64_t kStreamWindow = 16 << 20;
constexpr std::uint64_t kConnectionWindow = 64 << 20;

// Nanoseconds on the steady clock. arm_timer turns ngtcp2's expiry back into a steady_clock time
// point, so both must stay on this clock and in this unit.
ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Connection IDs are arbitrary bytes and may hold zeros, so the length is passed on rather than
// found from a terminator.
std::string cid_key(const std::uint8_t* data, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

// The pointer is the raw one given to ngtcp2 when the connection was made and stored in
// ref.user_data; it holds no reference of its own.
ConnectionCore& core_of(void* user_data) { return *static_cast<ConnectionCore*>(user_data); }

// Null once on_stream_close has erased the stream, so the callbacks that use it have to allow for
// a missing one.
StreamCore* stream_of(ConnectionCore& c, std::int64_t id) {
  auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : it->second.get();
}

void random_bytes(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
  os::fill_random(std::span<std::uint8_t>(dest, length));
}

// Called when ngtcp2 wants another ID to offer the peer. The reset token is derived from the ID,
// and the route is entered at once because the peer may address packets to the new ID as soon as
// it learns of it. The route holds a strong reference, which on_remove_cid or remove lets go.
int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void* user_data) {
  ConnectionCore& c = core_of(user_data);
  os::fill_random(std::span<std::uint8_t>(cid->data, length));
  cid->datalen = length;
  c.endpoint->reset_token(token, *cid);
  std::string key = cid_key(cid->data, cid->datalen);
  c.cids.push_back(key);
  c.endpoint->routes[key] = c.shared_from_this();
  return 0;
}

// Takes a retired ID out of both tables. c.cids has to mirror the connection's entries in routes,
// since remove walks that list to unregister it.
int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  ConnectionCore& c = core_of(user_data);
  std::string key = cid_key(cid->data, cid->datalen);
  c.endpoint->routes.erase(key);
  std::erase(c.cids, key);
  return 0;
}

// Settles the peer's identity and protocol before handshake_done is set and waiters are woken, so
// whoever sees the flag finds both filled in. A callback failure makes the ngtcp2 call that led
// here return an error, which then ends the connection.
int on_handshake_completed(ngtcp2_conn*, void* user_data) {
  ConnectionCore& c = core_of(user_data);
  std::optional<PublicKey> key = peer_key(c.session);
  if (!key) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (c.dialled && *key != *c.dialled) {
    // Remembered because ngtcp2 reports only a general error; fail uses the flag to name the wrong
    // key as the cause.
    c.wrong_key = true;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c.peer = *key;
  c.alpn = negotiated_alpn(c.session);
  c.handshake_done = true;
  c.waiters.wake();
  return 0;
}

// The peer's certificate as it arrives: it must carry an Ed25519 key, and for
// a dialler exactly the key it dialled. GnuTLS checks on its own that the
// peer signed the handshake with that key.
int verify_peer(gnutls_session_t session) {
  // The session's pointer is the connection's ref, handed to make_session in start_tls; the
  // connection is reached through its user_data.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  ConnectionCore& c = core_of(ref->user_data);
  std::optional<PublicKey> key = peer_key(session);
  if (!key) return -1;
  if (c.dialled && *key != *c.dialled) {
    c.wrong_key = true;
    return -1;
  }
  return 0;
}

// Registers a stream the peer opened, both in streams, for lookup by later callbacks, and in
// incoming, where it waits to be accepted. Unidirectional streams are passed over;
// transport_params grants the peer none.
int on_stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
  ConnectionCore& c = core_of(user_data);
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto stream = std::make_shared<StreamCore>();
  stream->connection = c.shared_from_this();
  stream->id = id;
  c.streams[id] = stream;
  c.incoming.push_back(std::move(stream));
  c.waiters.wake();
  return 0;
}

int on_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                   std::size_t length, void* user_data, void*) {
  ConnectionCore& c = core_of(user_data);
  StreamCore* s = stream_of(c, id);
  if (!s || s->stopped_here || s->reset_code) {
    // Nobody reads these bytes: give their credit back at once.
    ngtcp2_conn_extend_max_stream_offset(conn, id, length);
    // The bytes count against two windows, the stream's and the connection's. Without this line,
    // discarded data would shrink the window that the other streams share.
    ngtcp2_conn_extend_max_offset(conn, length);
    return 0;
  }
  // No credit is returned for bytes that are kept. That happens in extend once they are consumed,
  // so the flow-control windows bound how much can pile up here.
  s->received.insert(s->received.end(), data, data + length);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  c.waiters.wake();
  return 0;
}

int on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length, void* user_data, void*) {
  ConnectionCore& c = core_of(user_data);
  if (StreamCore* s = stream_of(c, id)) {
    // ngtcp2 reports a range, while the stream wants the end of it: offset 1000 with length 200
    // means that everything below 1200 has arrived.
    s->on_acked(offset + length);
    c.waiters.wake();
  }
  return 0;
}

int on_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user_data, void*) {
  ConnectionCore& c = core_of(user_data);
  // A finished stream of the peer's gives it the right to open one more. Without this it could
  // open only max_bidi_streams over the whole life of the connection.
  if (ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn, id)) {
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  }
  auto it = c.streams.find(id);
  if (it != c.streams.end()) {
    StreamCore& s = *it->second;
    // Holders of the StreamCore may outlive its entry in the map; this flag is how they learn that
    // ngtcp2 no longer knows the stream.
    s.closed = true;
    // ngtcp2 tells of the peer's STOP_SENDING only here: it answers it with a
    // reset itself and closes the stream with the peer's code.
    if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !s.reset_here &&
        (!s.stop_code || *s.stop_code == kUnknownStopCode) && !(s.fin_sent && s.acked >= s.end)) {
      // Replaces the kUnknownStopCode that flush may have left when a write was refused. The
      // condition leaves out a stream reset from here and one whose data and end were sent and
      // acknowledged in full, since there the code does not tell of a stopped writer.
      s.stop_code = code;
    }
    // The same code ends the receiving half if the peer's end never came, unless a reset was
    // already recorded or reading was stopped on this side.
    if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !s.fin_received && !s.reset_code &&
        !s.stopped_here) {
      s.reset_code = code;
    }
    // Data still to be sent has no further use, but received is left as it is, so that a holder
    // can read what arrived before the close.
    it->second->chunks.clear();
    c.sending.erase(id);
    // Comes last because s and it refer to this entry, and erasing it may free the stream.
    c.streams.erase(it);
  }
  c.waiters.wake();
  return 0;
}

int on_stream_reset(ngtcp2_conn* conn, std::int64_t id, std::uint64_t, std::uint64_t code, void* user_data, void*) {
  ConnectionCore& c = core_of(user_data);
  if (StreamCore* s = stream_of(c, id)) {
    // Only the first reset counts: a repeat must neither change the code nor return credit twice.
    if (!s->reset_code) {
      s->reset_code = code;
      // The unread bytes are dropped, so extend will never be called for them; their share of the
      // connection window is returned here. The stream's own window no longer matters. The size
      // must be read before the clear.
      ngtcp2_conn_extend_max_offset(conn, s->received.size());
      s->received.clear();
    }
    c.waiters.wake();
  }
  return 0;
}

// The peer now allows more streams to be opened from this side, so those held back by the limit
// can try again.
int on_streams_extended(ngtcp2_conn*, std::uint64_t, void* user_data) {
  core_of(user_data).waiters.wake();
  return 0;
}

// flush takes a stream out of sending when its flow-control window is full. This puts it back once
// the peer widens the window; otherwise its remaining data would have nothing to bring it up
// again.
int on_stream_data_extended(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void*) {
  ConnectionCore& c = core_of(user_data);
  if (StreamCore* s = stream_of(c, id); s && s->has_unsent()) c.sending.insert(id);
  return 0;
}

// The flag lets fail tell a stateless reset from an ordinary close by the peer, as both arrive
// there as NGTCP2_ERR_DRAINING.
int on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
  core_of(user_data).stateless_reset = true;
  return 0;
}

// Joins ngtcp2's ready-made crypto helpers with the handlers above. The helpers find the
// connection through the conn ref set up in ConnectionCore's constructor; members not set here
// stay null.
ngtcp2_callbacks callbacks(bool server) {
  ngtcp2_callbacks cb{};
  // The server derives its first keys from the client's first packet, while the client makes its
  // own before sending. Only a client can be sent a Retry.
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = random_bytes;
  cb.get_new_connection_id = on_new_cid;
  cb.remove_connection_id = on_remove_cid;
  cb.handshake_completed = on_handshake_completed;
  cb.stream_open = on_stream_open;
  cb.recv_stream_data = on_stream_data;
  cb.acked_stream_data_offset = on_acked;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.extend_max_local_streams_bidi = on_streams_extended;
  cb.extend_max_stream_data = on_stream_data_extended;
  cb.recv_stateless_reset = on_stateless_reset;
  return cb;
}

// What this side grants the peer. The two bidirectional limits cover streams opened here and
// streams opened by the peer; the zeros for unidirectional streams mean that the peer may open
// none.
ngtcp2_transport_params transport_params(const EndpointOptions& options) {
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = kConnectionWindow;
  params.initial_max_streams_bidi = options.max_bidi_streams;
  params.initial_max_streams_uni = 0;
  // ngtcp2 counts durations in nanoseconds, so a count of 30000 becomes 30,000,000,000, which is
  // 30 seconds. Zero switches the idle time-out off.
  params.max_idle_timeout = static_cast<ngtcp2_duration>(options.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  return params;
}

ngtcp2_settings settings() {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = timestamp();
  // An upper bound only: ngtcp2 begins with smaller packets and grows them as path MTU discovery
  // succeeds. flush asks for the size in force each time.
  s.max_tx_udp_payload_size = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
  // Ceilings for the automatic widening of the windows: 256 MiB for the connection and 64 MiB for
  // a stream.
  s.max_window = 4 * kConnectionWindow;
  s.max_stream_window = 4 * kStreamWindow;
  return s;
}

// The text of an end whose cause the peer's CONNECTION_CLOSE gave.
ConnectionEnd peer_close(ngtcp2_conn* conn) {
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  ngtcp2_conn_get_connection_close_error(conn, &error);
  // The reason comes with a length and need not be terminated. It is copied because the text must
  // outlive the ngtcp2 connection, which remove deletes.
  std::string reason(reinterpret_cast<const char*>(error.reason), error.reasonlen);
  ConnectionEnd end;
  switch (error.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      end.kind = ConnectionEnd::Kind::PeerClose;
      end.code = error.error_code;
      end.reason = reason;
      end.text = fmt::format("closed by the peer with code {}", error.error_code);
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      end.kind = ConnectionEnd::Kind::IdleTimeout;
      end.text = kIdleTimeoutText;
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      end.text = "no QUIC version in common with the peer";
      break;
    default:
      // A TLS alert travels as a transport error in the range that starts at NGTCP2_CRYPTO_ERROR,
      // 0x100. Code 0x12a, for instance, is reported as alert 42.
      if (error.error_code == NGTCP2_CONNECTION_REFUSED) {
        end.text = "the peer refused the connection";
      } else if (error.error_code >= NGTCP2_CRYPTO_ERROR && error.error_code <= NGTCP2_CRYPTO_ERROR + 0xff) {
        end.text = fmt::format("handshake failed: the peer sent TLS alert {}", error.error_code - NGTCP2_CRYPTO_ERROR);
      } else {
        end.text = fmt::format("the peer closed the connection with transport error {:#x}", error.error_code);
      }
      break;
  }
  return end;
}

void to_sockaddr(const os::SocketAddress& address, sockaddr_storage& storage, socklen_t& length) {
  length = address.to_sockaddr(storage);
}

// The raw bytes are copied, address family included, so one path serves both IPv4 and IPv6.
asio::ip::udp::endpoint to_endpoint(const os::SocketAddress& address) {
  sockaddr_storage storage{};
  unsigned length = address.to_sockaddr(storage);
  asio::ip::udp::endpoint endpoint;
  std::memcpy(endpoint.data(), &storage, length);
  endpoint.resize(length);
  return endpoint;
}

os::SocketAddress from_endpoint(const asio::ip::udp::endpoint& endpoint) {
  sockaddr_storage storage{};
  std::memcpy(&storage, endpoint.data(), endpoint.size());
  return os::SocketAddress::from_sockaddr(storage);
}

}  // namespace

// Frees chunks only when they are acknowledged whole, because ngtcp2 keeps pointers into them for
// retransmission. With chunks of 100 and 50 bytes from offset 0 and acked at 120, the first goes
// and chunks_base becomes 100; the second ends at 150 and stays. The maximum keeps acked from
// moving back.
void StreamCore::on_acked(std::uint64_t offset) {
  acked = std::max(acked, offset);
  while (!chunks.empty() && chunks_base + chunks.front().size() <= acked) {
    chunks_base += chunks.front().size();
    chunks.pop_front();
  }
}

ConnectionCore::ConnectionCore(std::shared_ptr<EndpointCore> ep)
    : endpoint(std::move(ep)), timer(endpoint->executor) {
  // The crypto helpers know only this ref and ask it for the ngtcp2 connection. It holds the
  // address of this object, so a ConnectionCore must not be moved.
  ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return core_of(r->user_data).conn; };
  ref.user_data = this;
}

// After remove both pointers are null and nothing is left to do; this frees what a connection
// still owns if it never got that far, such as a dial whose TLS setup failed.
ConnectionCore::~ConnectionCore() {
  if (conn) ngtcp2_conn_del(conn);
  if (session) gnutls_deinit(session);
}

// The result points into this object's own address fields, so it must not outlive the connection.
// on_datagram replaces the remote half with the sender's address.
ngtcp2_path ConnectionCore::path() {
  ngtcp2_path p{};
  p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_addr);
  p.local.addrlen = local_len;
  p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_addr);
  p.remote.addrlen = remote_len;
  return p;
}

void EndpointCore::start_receive(UdpSocket& socket) {
  // The search has no bound: the socket must be one of this endpoint's. The handler keeps the
  // index and a reference to the endpoint, so both are still there when it runs.
  std::size_t index = 0;
  while (sockets[index].get() != &socket) ++index;
  socket.socket.async_receive_from(
      asio::buffer(socket.buffer), socket.from,
      [self = shared_from_this(), index](const boost::system::error_code& error, std::size_t length) {
        std::lock_guard lock(self->mu);
        if (self->stopped) return;
        if (!error) self->on_datagrams(index, length);
        // These two errors mean that the socket was closed, and they end the chain of receives.
        // Any other error just starts the next one. The restart comes after the datagram is
        // handled, because both use the same buffer.
        if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor) return;
        self->start_receive(*self->sockets[index]);
      });
}

// The datagram the receive brought, then those already waiting (up to a
// batch), and only then what the connections have to send: one flush answers
// a burst.
void EndpointCore::on_datagrams(std::size_t index, std::size_t length) {
  // Bounds how long one burst can hold the mutex. What is left after 64 datagrams is picked up by
  // the next asynchronous receive.
  constexpr int kBatch = 64;
  UdpSocket& socket = *sockets[index];
  std::vector<std::shared_ptr<ConnectionCore>> touched;
  const Via via{.socket = index, .relay = nullptr, .peer = std::nullopt};
  on_datagram(via, socket.buffer.data(), length, from_endpoint(socket.from), touched);
  for (int i = 1; i < kBatch && !stopped; ++i) {
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    const ssize_t n = ::recvfrom(socket.socket.native_handle(), socket.buffer.data(), socket.buffer.size(),
                                 MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_length);
    // With MSG_DONTWAIT an empty queue shows up as an error too, and that is the usual way out of
    // this loop.
    if (n < 0) break;
    on_datagram(via, socket.buffer.data(), static_cast<std::size_t>(n), os::SocketAddress::from_sockaddr(from),
                touched);
  }
  flush_touched(touched);
}

// Sorting by pointer only brings duplicates together, so a connection that received ten datagrams
// is flushed once. One that ended in the meantime does no harm, since flush returns at once for
// it.
void EndpointCore::flush_touched(std::vector<std::shared_ptr<ConnectionCore>>& touched) {
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  for (auto& c : touched) flush(*c);
  touched.clear();
}

// Sorts a datagram by its connection ID: to a known connection, to a possible stateless reset, or
// to a new connection. Connections that need a flush are added to touched rather than flushed
// here, so the caller can answer a whole burst together.
void EndpointCore::on_datagram(const Via& via, const std::uint8_t* data, std::size_t length,
                               const os::SocketAddress& from, std::vector<std::shared_ptr<ConnectionCore>>& touched) {
  ngtcp2_version_cid vc;
  const int decoded = ngtcp2_pkt_decode_version_cid(&vc, data, length, kCidLength);
  if (decoded == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (!closed) negotiate_version(via, vc, length, from);
    return;
  }
  if (decoded != 0) return;
  auto it = routes.find(cid_key(vc.dcid, vc.dcidlen));
  if (it == routes.end()) {
    // A clear top bit marks a short header, used only once a handshake has supplied keys, so such
    // a packet cannot begin a connection.
    const bool short_header = (data[0] & 0x80) == 0;
    if (short_header) {
      // A stateless reset looks like a packet for a connection ID nobody
      // has: only the connections with that peer can tell one by its token.
      std::vector<std::shared_ptr<ConnectionCore>> peers;
      // The matches are gathered first because fail may remove a connection from this very set,
      // which would invalidate the iteration.
      for (const auto& c : connections) {
        if (c->conn && !c->end && c->remote == from && c->via.socket == via.socket && c->via.relay == via.relay) {
          peers.push_back(c);
        }
      }
      for (auto& c : peers) {
        ngtcp2_path path = c->path();
        ngtcp2_pkt_info info{};
        if (int rv = ngtcp2_conn_read_pkt(c->conn, &path, &info, data, length, timestamp()); rv != 0) fail(*c, rv);
        touched.push_back(c);
      }
      // Only when no connection shares this peer and path is the packet answered with a reset.
      if (peers.empty()) reset_unknown(via, vc, length, from);
      return;
    }
    if (closed) return;
    if (options.alpns.empty()) {
      refuse_initial(via, data, length, from);
    } else {
      accept_initial(via, data, length, from);
    }
    return;
  }
  // A copy of the pointer, not the iterator: reading the packet can retire this ID or remove the
  // connection, and either erases the route.
  std::shared_ptr<ConnectionCore> c = it->second;
  if (!c->conn) return;
  // An ended connection keeps its routes while draining. If the peer closed it, close_packet is
  // empty and late packets are met with silence.
  if (c->end) {
    // In the closing period every packet is answered with the close again.
    if (!c->draining || c->close_packet.empty()) return;
    send(*c, c->close_packet.data(), c->close_packet.size());
    return;
  }
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  to_sockaddr(from, remote, remote_len);
  ngtcp2_path path = c->path();
  // ngtcp2 is told where this datagram really came from, not the address stored for the
  // connection.
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
  path.remote.addrlen = remote_len;
  ngtcp2_pkt_info info{};
  int rv = ngtcp2_conn_read_pkt(c->conn, &path, &info, data, length, timestamp());
  if (rv != 0) {
    fail(*c, rv);
    return;
  }
  touched.push_back(std::move(c));
}

// Creates the server side of a connection from a client's first packet. The order matters: TLS
// needs the ngtcp2 connection, and the routes must exist before the packet is read, because
// reading can already register further IDs.
void EndpointCore::accept_initial(const Via& via, const std::uint8_t* data, std::size_t length,
                                  const os::SocketAddress& from) {
  ngtcp2_pkt_hd header;
  if (ngtcp2_accept(&header, data, length) != 0) return;
  auto c = new_connection(via, from);
  c->server = true;

  ngtcp2_cid scid;
  scid.datalen = kCidLength;
  os::fill_random(std::span<std::uint8_t>(scid.data, kCidLength));
  ngtcp2_transport_params params = transport_params(options);
  // The client compares this with the ID it first chose, and fails the handshake if they differ.
  params.original_dcid = header.dcid;
  params.stateless_reset_token_present = 1;
  reset_token(params.stateless_reset_token, scid);
  ngtcp2_settings s = settings();
  ngtcp2_callbacks cb = callbacks(true);
  ngtcp2_path path = c->path();
  // The client's source ID becomes the destination for packets sent to it, next to the fresh ID
  // that names this side.
  if (ngtcp2_conn_server_new(&c->conn, &header.scid, &scid, &path, header.version, &cb, &s, &params, nullptr,
                             c.get()) != 0) {
    c->conn = nullptr;
    return;
  }
  if (!start_tls(*c, options.alpns)) return;
  // The client goes on using the destination ID it invented until it has seen the server's own, so
  // both must lead here.
  for (const auto& key : {cid_key(scid.data, scid.datalen), cid_key(header.dcid.data, header.dcid.datalen)}) {
    c->cids.push_back(key);
    routes[key] = c;
  }
  connections.insert(c);

  ngtcp2_pkt_info info{};
  int rv = ngtcp2_conn_read_pkt(c->conn, &path, &info, data, length, timestamp());
  if (rv != 0) {
    // Not a handshake worth an answer: forget it.
    remove(*c);
    return;
  }
  // Queued while the handshake is still under way; whoever takes it has to look at handshake_done
  // or end before relying on the peer key.
  incoming.push_back(c);
  waiters.wake();
  flush(*c);
}

std::shared_ptr<ConnectionCore> EndpointCore::new_connection(const Via& via, const os::SocketAddress& remote) {
  auto c = std::make_shared<ConnectionCore>(shared_from_this());
  c->via = via;
  c->remote = remote;
  // A relayed connection has no socket address of its own, so relay_path makes one from the
  // relay's URL and the local key. ngtcp2 needs addresses for its path, though send_by ignores
  // them for a relay. The user count is given back in remove.
  if (via.relay) {
    ++via.relay->users;
    c->local_len = relay_path(via.relay->url.url, options.key.public_key()).to_sockaddr(c->local_addr);
  } else {
    c->local_addr = sockets[via.socket]->local_addr;
    c->local_len = sockets[via.socket]->local_len;
  }
  to_sockaddr(remote, c->remote_addr, c->remote_len);
  return c;
}

// Must run after the ngtcp2 connection exists and c.server is set, since it reads both. Ownership
// of the session goes to c, which frees it in remove or in its destructor.
std::expected<void, AppError> EndpointCore::start_tls(ConnectionCore& c, const std::vector<std::string>& alpns) {
  auto session = make_session(c.server, credentials, alpns, verify_peer, &c.ref);
  if (!session) return std::unexpected(std::move(session.error()));
  c.session = *session;
  ngtcp2_conn_set_tls_native_handle(c.conn, c.session);
  if (options.keep_alive) {
    ngtcp2_conn_set_keep_alive_timeout(
        c.conn, static_cast<ngtcp2_duration>(options.keep_alive->count()) * NGTCP2_MILLISECONDS);
  }
  return {};
}

// An endpoint that lists no protocol name accepts nothing: it answers a first
// packet with CONNECTION_REFUSED, so that the dialler fails at once.
void EndpointCore::refuse_initial(const Via& via, const std::uint8_t* data, std::size_t length,
                                  const os::SocketAddress& from) {
  ngtcp2_pkt_hd header;
  if (ngtcp2_accept(&header, data, length) != 0) return;
  // The reply swaps the client's two IDs: its source becomes the destination. No connection state
  // is made for a refused dialler.
  ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(packet.data(), NGTCP2_MAX_UDP_PAYLOAD_SIZE, header.version,
                                                        &header.scid, &header.dcid, NGTCP2_CONNECTION_REFUSED,
                                                        nullptr, 0);
  if (n <= 0) return;
  send_by(via, from, packet.data(), static_cast<std::size_t>(n));
}

void EndpointCore::negotiate_version(const Via& via, const ngtcp2_version_cid& vc, std::size_t length,
                                     const os::SocketAddress& from) {
  // Only a datagram as large as a first packet earns an answer, which is
  // then never larger than what came: no one amplifies through us.
  if (length < NGTCP2_MAX_UDP_PAYLOAD_SIZE) return;
  // Version 1 is the only one offered, the same that start_dial uses. The random byte fills header
  // bits that carry no meaning, and the IDs are swapped so that the client recognises the answer.
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused = 0;
  os::fill_random(std::span<std::uint8_t>(&unused, 1));
  ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(packet.data(), packet.size(), unused, vc.scid, vc.scidlen,
                                                         vc.dcid, vc.dcidlen, versions, std::size(versions));
  if (n > 0) send_by(via, from, packet.data(), static_cast<std::size_t>(n));
}

// The token is a function of reset_secret and the ID, so none has to be stored: reset_unknown
// computes the same one for a connection that is long forgotten. Should the derivation fail,
// random bytes still fill the field, but that token cannot be computed again.
void EndpointCore::reset_token(std::uint8_t* token, const ngtcp2_cid& cid) const {
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret.data(), reset_secret.size(), &cid) != 0) {
    os::fill_random(std::span<std::uint8_t>(token, NGTCP2_STATELESS_RESET_TOKENLEN));
  }
}

void EndpointCore::reset_unknown(const Via& via, const ngtcp2_version_cid& vc, std::size_t length,
                                 const os::SocketAddress& from) {
  // A reset is shorter than what it answers, so that two endpoints that both
  // forgot a connection cannot answer each other for ever; too short a packet
  // gets none.
  constexpr std::size_t kSmallest = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN + 20;
  // With 5 random bytes as ngtcp2's minimum and a 16-byte token, kSmallest is 42. A 42-byte packet
  // gets no answer; one of 43 gives a total of 42 and so 25 random bytes.
  if (length <= kSmallest || vc.dcidlen != kCidLength) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
  reset_token(token.data(), cid);
  // A 1500-byte packet is capped at 1200, which leaves 1183 random bytes before the token.
  const std::size_t total = std::min<std::size_t>(length - 1, NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  std::vector<std::uint8_t> random(total - 1 - NGTCP2_STATELESS_RESET_TOKENLEN);
  os::fill_random(random);
  ngtcp2_ssize n =
      ngtcp2_pkt_write_stateless_reset(packet.data(), packet.size(), token.data(), random.data(), random.size());
  if (n > 0) send_by(via, from, packet.data(), static_cast<std::size_t>(n));
}

// The one way out for single packets. With a relay, via.peer must be set, as the relay addresses
// by public key and to is not used; without one, via.socket must be a valid index.
void EndpointCore::send_by(const Via& via, const os::SocketAddress& to, const std::uint8_t* data, std::size_t length) {
  if (via.relay) {
    via.relay->enqueue(*via.peer, data, length);
    return;
  }
  boost::system::error_code error;
  sockets[via.socket]->socket.send_to(asio::buffer(data, length), to_endpoint(to), 0, error);
  // A datagram the system would not take is lost like any other: QUIC resends.
}

std::expected<std::shared_ptr<ConnectionCore>, AppError> EndpointCore::dial(const PublicKey& peer,
                                                                            const os::SocketAddress& to,
                                                                            const std::string& alpn) {
  // Takes the first socket of the same address family as the target, since an IPv4 socket cannot
  // reach an IPv6 address.
  std::size_t index = 0;
  while (index < sockets.size() && sockets[index]->local.v6 != to.v6) ++index;
  if (index == sockets.size()) return zintu::fail(kNoUsableAddress);
  return start_dial(peer, Via{.socket = index, .relay = nullptr, .peer = std::nullopt}, to, alpn);
}

std::expected<std::shared_ptr<ConnectionCore>, AppError> EndpointCore::dial_relayed(const PublicKey& peer,
                                                                                    std::shared_ptr<RelayClient> client,
                                                                                    const std::string& alpn) {
  // Worked out before the next line moves client away. Via::kRelay stands where a socket index
  // would be and must not be used to index sockets.
  const os::SocketAddress to = relay_path(client->url.url, peer);
  return start_dial(peer, Via{.socket = Via::kRelay, .relay = std::move(client), .peer = peer}, to, alpn);
}

// Returns as soon as the first packet has been handed on, long before the handshake is done. The
// caller has to wait on the connection, and may even find its end already set if the flush failed.
std::expected<std::shared_ptr<ConnectionCore>, AppError> EndpointCore::start_dial(const PublicKey& peer, Via via,
                                                                                  const os::SocketAddress& to,
                                                                                  const std::string& alpn) {
  auto c = new_connection(via, to);
  // Set before TLS starts, because verify_peer and on_handshake_completed check the peer's key
  // only when this is present.
  c->dialled = peer;

  ngtcp2_cid dcid, scid;
  // A random destination for the first packets only; the server's reply supplies the one used
  // afterwards. That is why just scid gets a route.
  dcid.datalen = 18;
  os::fill_random(std::span<std::uint8_t>(dcid.data, dcid.datalen));
  scid.datalen = kCidLength;
  os::fill_random(std::span<std::uint8_t>(scid.data, kCidLength));
  ngtcp2_transport_params params = transport_params(options);
  ngtcp2_settings s = settings();
  ngtcp2_callbacks cb = callbacks(false);
  ngtcp2_path path = c->path();
  if (int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &params, nullptr,
                                      c.get());
      rv != 0) {
    c->conn = nullptr;
    return zintu::fail(ngtcp2_strerror(rv));
  }
  std::vector<std::string> offered;
  if (!alpn.empty()) offered.push_back(alpn);
  if (auto started = start_tls(*c, offered); !started) return std::unexpected(std::move(started.error()));
  std::string key = cid_key(scid.data, scid.datalen);
  c->cids.push_back(key);
  routes[key] = c;
  connections.insert(c);
  flush(*c);
  return c;
}

void EndpointCore::send(ConnectionCore& c, const std::uint8_t* data, std::size_t length) {
  send_by(c.via, c.remote, data, length);
}

// Writes packets until ngtcp2 has no more to give: first it probes idle streams for a refused
// write, then it fills packets from the streams in sending, and last it lets ngtcp2 send what
// belongs to no stream. It does nothing once the connection has ended.
void EndpointCore::flush(ConnectionCore& c) {
  if (!c.conn || c.end) return;
  const ngtcp2_tstamp now = timestamp();
  const std::size_t max = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn);
  // ngtcp2 tells of a peer's STOP_SENDING only by refusing further writes
  // (and by the stream's close, once both halves end): a stream waiting for
  // acknowledgements asks, so that its writer and waiters learn of it.
  for (auto& [id, stream] : c.streams) {
    StreamCore& probe = *stream;
    if (probe.reset_here || probe.stop_code || probe.closed || probe.has_unsent()) continue;
    // After its end was sent a stream refuses writes anyway; its close tells.
    if (probe.fin_sent || probe.acked >= probe.end) continue;
    ngtcp2_ssize taken = -1;
    ngtcp2_pkt_info info{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    // A write with no data, used for its return value. It can still produce a packet, for example
    // one with acknowledgements, and that has to be sent because ngtcp2 counts it as gone.
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &info, packet.data(), max, &taken,
                                               NGTCP2_WRITE_STREAM_FLAG_NONE, id, nullptr, 0, now);
    if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
      // The refusal does not say which code the peer gave; on_stream_close puts the real one in
      // later.
      probe.stop_code = kUnknownStopCode;
      c.waiters.wake();
    } else if (n > 0) {
      send(c, packet.data(), static_cast<std::size_t>(n));
    }
  }
  // A copy, because ids are erased from c.sending while the list is walked.
  std::vector<std::int64_t> candidates(c.sending.begin(), c.sending.end());
  std::size_t next = 0;
  // Each turn writes at most one packet. When no candidate is left, s is null and id is -1, which
  // asks ngtcp2 for packets without stream data, such as handshake data and acknowledgements.
  for (;;) {
    StreamCore* s = nullptr;
    while (next < candidates.size()) {
      s = stream_of(c, candidates[next]);
      if (s && s->has_unsent()) break;
      c.sending.erase(candidates[next]);
      s = nullptr;
      ++next;
    }
    std::array<ngtcp2_vec, 16> vecs{};
    std::size_t count = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    std::int64_t id = -1;
    if (s) {
      id = s->id;
      // Collects the unsent part of the chunks without copying. With chunks_base 100, chunks of 50
      // and 80 bytes and sent at 120, the first covers 100 to 150 and gives its last 30 bytes
      // after a skip of 20; the second gives all 80.
      std::uint64_t offset = s->chunks_base;
      bool all = true;
      for (auto& chunk : s->chunks) {
        const std::uint64_t chunk_end = offset + chunk.size();
        if (chunk_end > s->sent) {
          if (count == vecs.size()) {
            // More pieces remain than fit in one call, so the end of the stream must not be
            // announced yet.
            all = false;
            break;
          }
          const std::uint64_t skip = s->sent > offset ? s->sent - offset : 0;
          vecs[count++] = {chunk.data() + skip, static_cast<std::size_t>(chunk.size() - skip)};
        }
        offset = chunk_end;
      }
      if (all && s->fin_wanted) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize taken = -1;
    ngtcp2_pkt_info info{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &info, packet.data(), max, &taken, flags, id,
                                               vecs.data(), count, now);
    if (n < 0) {
      // These errors concern one stream, not the connection, so the loop moves on to the next
      // candidate. A stream with a full window returns through on_stream_data_extended.
      if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        if (n == NGTCP2_ERR_STREAM_SHUT_WR && !s->reset_here && !s->stop_code) {
          s->stop_code = kUnknownStopCode;
          c.waiters.wake();
        }
        c.sending.erase(id);
        ++next;
        continue;
      }
      fail(c, static_cast<int>(n));
      return;
    }
    // taken stays -1 when the packet had no room for this stream. Zero is a real result: an end of
    // stream sent without data.
    if (s && taken >= 0) {
      s->sent += static_cast<std::uint64_t>(taken);
      // ngtcp2 may take only part of what was offered, and then the end flag has not gone out with
      // it; only a fully taken stream counts as ended.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->end) s->fin_sent = true;
      if (!s->has_unsent()) {
        c.sending.erase(id);
        ++next;
      }
    }
    // Either nothing is left or congestion control allows no more for now. Streams with unsent
    // data stay in sending, and a later packet or timer calls flush again.
    if (n == 0) break;
    queue(c, packet.data(), static_cast<std::size_t>(n));
  }
  send_queued(c);
  // Writing changes when ngtcp2 next needs attention, so the timer is set only after the last
  // packet.
  arm_timer(c);
}

void EndpointCore::queue(ConnectionCore& c, const std::uint8_t* data, std::size_t length) {
  constexpr int kMaxSegments = 64;
  if (c.via.relay) {
    send(c, data, length);  // each packet its own relay frame
    return;
  }
  // Segmentation cuts the batch at equal steps, so only its last packet may be shorter. Packets of
  // 1200, 1200 and 700 bytes share a batch; the 700 sets ends_short, and whatever comes next
  // starts a new one. A packet longer than the first does so as well.
  if (batch.count > 0 && (length > batch.segment || batch.ends_short || batch.count == kMaxSegments ||
                          batch.used + length > batch.bytes.size())) {
    send_queued(c);
  }
  if (batch.count == 0) batch.segment = length;
  std::memcpy(batch.bytes.data() + batch.used, data, length);
  batch.used += length;
  ++batch.count;
  if (length < batch.segment) batch.ends_short = true;
}

// The queued packets in one system call where the kernel cuts them into
// datagrams (UDP segmentation offload), else one by one.
void EndpointCore::send_queued(ConnectionCore& c) {
  if (batch.count == 0) return;
  bool sent = false;
  // A lone packet gains nothing from segmentation and takes the plain path below. The destination
  // comes from c, as the batch does not record one.
  if (batch.count > 1 && segmentation) {
    iovec iov{batch.bytes.data(), batch.used};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr message{};
    message.msg_name = &c.remote_addr;
    message.msg_namelen = c.remote_len;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_UDP;
    header->cmsg_type = UDP_SEGMENT;
    header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    // The kernel expects the segment size as a 16-bit value; it is copied in byte by byte because
    // the control data need not be aligned for it.
    const std::uint16_t segment = static_cast<std::uint16_t>(batch.segment);
    std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
    ssize_t n;
    do {
      n = ::sendmsg(sockets[c.via.socket]->socket.native_handle(), &message, 0);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
      sent = true;
    } else if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT) {
      segmentation = false;  // not offered here: one by one from now on
    } else {
      sent = true;  // lost like any datagram the system would not take
    }
  }
  // Cuts the batch the way the kernel would have: 3100 bytes with a segment of 1200 go out as
  // 1200, 1200 and 700. It also resends a whole batch that the kernel has just declined to
  // segment.
  for (std::size_t offset = 0; !sent && offset < batch.used; offset += batch.segment) {
    send(c, batch.bytes.data() + offset, std::min(batch.segment, batch.used - offset));
  }
  batch.used = 0;
  batch.count = 0;
  batch.segment = 0;
  batch.ends_short = false;
}

// Sets the timer to ngtcp2's next deadline. While draining it does nothing, because finish then
// uses the same timer for the removal.
void EndpointCore::arm_timer(ConnectionCore& c) {
  if (!c.conn || c.draining) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(c.conn);
  if (expiry == c.armed) return;
  c.armed = expiry;
  // The largest value is ngtcp2's way of saying that no deadline is pending.
  if (expiry == UINT64_MAX) {
    c.timer.cancel();
    return;
  }
  c.timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  c.timer.async_wait([self = c.shared_from_this(), expiry](const boost::system::error_code& error) {
    if (error) return;
    EndpointCore& ep = *self->endpoint;
    std::lock_guard lock(ep.mu);
    if (ep.stopped || !self->conn) return;
    if (self->draining) {
      ep.remove(*self);
      return;
    }
    // A handler may already be queued, without an error, when the timer is set anew. Comparing
    // deadlines drops such a late call.
    if (self->armed != expiry) return;
    // Forgetting the deadline lets arm_timer set the timer again even if ngtcp2 names the same
    // moment.
    self->armed = UINT64_MAX;
    ep.on_timer(*self);
  });
}

// Lets ngtcp2 act on a passed deadline, such as a lost packet or an idle connection; the flush
// then sends any probe or retransmission that follows from it.
void EndpointCore::on_timer(ConnectionCore& c) {
  int rv = ngtcp2_conn_handle_expiry(c.conn, timestamp());
  if (rv != 0) {
    fail(c, rv);
    return;
  }
  flush(c);
}

// Returns whether a close was really written, which decides between a draining period and removal
// at once.
bool EndpointCore::send_close(ConnectionCore& c, const ngtcp2_connection_close_error& error) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &info, packet.data(), packet.size(), &error,
                                                      timestamp());
  if (n <= 0) return false;
  // Kept so that on_datagram can repeat it to a peer that missed it; the packet buffer itself is
  // reused by the next write.
  c.close_packet.assign(packet.data(), packet.data() + n);
  send(c, c.close_packet.data(), c.close_packet.size());
  return true;
}

// Turns an ngtcp2 error into the connection's end. The first end stands and later errors are
// ignored. Ends that come from the peer or from silence send nothing; other failures send a close
// first. Texts that need c.conn must be built before finish, which may delete it.
void EndpointCore::fail(ConnectionCore& c, int liberr) {
  if (c.end) return;
  ConnectionEnd end;
  switch (liberr) {
    case NGTCP2_ERR_DRAINING:
      if (c.stateless_reset) {
        end.text = "the peer reset the connection (stateless reset)";
      } else {
        end = peer_close(c.conn);
        if (c.wrong_key) end.text = kWrongPeerKey;
      }
      finish(c, std::move(end), true);
      return;
    case NGTCP2_ERR_CLOSING:
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      end.kind = ConnectionEnd::Kind::IdleTimeout;
      end.text = kIdleTimeoutText;
      finish(c, std::move(end), false);
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      end.text = kHandshakeTimedOut;
      finish(c, std::move(end), false);
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      end.text = "no QUIC version in common with the peer";
      finish(c, std::move(end), false);
      return;
    case NGTCP2_ERR_DROP_CONN:
      end.text = "the connection was dropped";
      finish(c, std::move(end), false);
      return;
    default:
      break;
  }
  // A failure on this side: tell the peer, then end.
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  // A TLS failure is sent as its alert, so that the peer learns the cause; other errors are mapped
  // to a transport code by ngtcp2.
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, ngtcp2_conn_get_tls_alert(c.conn), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
  }
  const bool sent = send_close(c, error);
  // Tested first, since a wrong key also shows up as a failed handshake and would otherwise get
  // the less telling text.
  if (c.wrong_key) {
    end.text = kWrongPeerKey;
  } else if (!c.handshake_done) {
    end.text = fmt::format("handshake failed: {}", ngtcp2_strerror(liberr));
  } else {
    end.text = fmt::format("transport error: {}", ngtcp2_strerror(liberr));
  }
  finish(c, std::move(end), sent);
}

// Ends the connection with the application's own code and reason, which also go into the recorded
// end. A connection that has already ended keeps its first cause.
void EndpointCore::close_local(ConnectionCore& c, std::uint64_t code, std::span<const std::uint8_t> reason) {
  if (c.end || !c.conn) return;
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  ngtcp2_connection_close_error_set_application_error(&error, code, reason.data(), reason.size());
  const bool sent = send_close(c, error);
  ConnectionEnd end;
  end.kind = ConnectionEnd::Kind::LocalClose;
  end.code = code;
  end.reason.assign(reason.begin(), reason.end());
  end.text = kLocalCloseText;
  finish(c, std::move(end), sent);
}

void EndpointCore::finish(ConnectionCore& c, ConnectionEnd end, bool drain) {
  // Set before the wake-ups so that waiters find the cause, and from here on flush and extend do
  // nothing.
  c.end = std::move(end);
  c.incoming.clear();
  c.sending.clear();
  c.waiters.wake();
  waiters.wake();
  // Without a close exchanged there is nothing to wait for. After remove, c.conn is null, so the
  // code below must not run.
  if (!drain) {
    remove(c);
    return;
  }
  // Closing or draining: three probe time-outs, then the connection is gone.
  c.draining = true;
  const auto pto = std::chrono::nanoseconds(ngtcp2_conn_get_pto(c.conn));
  // A probe time-out of 100 ms gives 300 ms. Setting the timer also cancels the wait from
  // arm_timer. The routes stay until then, so late packets still find the ended connection.
  c.timer.expires_after(3 * pto);
  c.timer.async_wait([self = c.shared_from_this()](const boost::system::error_code& error) {
    if (error) return;
    EndpointCore& ep = *self->endpoint;
    std::lock_guard lock(ep.mu);
    if (!ep.stopped && self->conn) ep.remove(*self);
  });
}

// Takes the connection out of the endpoint's tables and frees its ngtcp2 and TLS objects. The end
// set by finish is kept; only a connection removed without one gets kEndpointClosed.
void EndpointCore::remove(ConnectionCore& c) {
  // The containers below may hold the last references, so this one keeps c alive until the method
  // returns.
  auto self = c.shared_from_this();
  for (const std::string& key : c.cids) {
    auto it = routes.find(key);
    // A route is erased only if it still leads to this connection, in case the same ID was taken
    // over by another.
    if (it != routes.end() && it->second == self) routes.erase(it);
  }
  c.cids.clear();
  c.timer.cancel();
  if (!c.end) c.end = ConnectionEnd{.kind = ConnectionEnd::Kind::Other, .text = std::string(kEndpointClosed)};
  // Callers may still hold these streams after the map is cleared and have to see that they are
  // dead.
  for (auto& [id, stream] : c.streams) stream->closed = true;
  c.streams.clear();
  c.incoming.clear();
  std::erase(incoming, self);
  if (c.conn) {
    ngtcp2_conn_del(c.conn);
    // The null tells queued timer handlers and later calls that the connection is gone, and keeps
    // the destructor from freeing it twice.
    c.conn = nullptr;
  }
  if (c.session) {
    gnutls_deinit(c.session);
    c.session = nullptr;
  }
  connections.erase(self);
  if (c.via.relay) {
    release_relay(c.via.relay);
    c.via.relay.reset();
  }
  c.waiters.wake();
  waiters.wake();
}

// Called when received bytes have been consumed: both windows are widened by that amount, and the
// flush lets ngtcp2 tell the peer. Without the flush a peer stuck on a full window could wait for
// long.
void EndpointCore::extend(ConnectionCore& c, StreamCore& s, std::size_t consumed) {
  if (!c.conn || c.end || consumed == 0) return;
  ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, consumed);
  ngtcp2_conn_extend_max_offset(c.conn, consumed);
  flush(c);
}

// Ends the endpoint for good; a second call does nothing. Connections are removed without sending
// a close to their peers, and stopped is set before the sockets are closed, so handlers that run
// afterwards return early.
void EndpointCore::stop() {
  if (stopped) return;
  while (!connections.empty()) remove(**connections.begin());
  stopped = true;
  for (auto& socket : sockets) {
    boost::system::error_code ignored;
    socket->socket.close(ignored);
  }
  incoming.clear();
  routes.clear();
  waiters.wake();
  // A relay status waiter learns of the stop even when no entry changes.
  status_waiters.wake();
  home_waiters.wake();
  // Each client is shut down before its reference is dropped, since others may still hold it.
  for (auto& [url, client] : relays) client->shutdown();
  relays.clear();
  // The home timer is cancelled on the relay strand instead of here; the captured reference keeps
  // the endpoint alive until that has run.
  asio::post(relay_strand, [self = shared_from_this()] {
    if (self->home_timer) self->home_timer->cancel();
  });
  publish_status();
}

}  // namespace zintu::p2p::detail
