#pragma once
// A host and a viewer joined by one loopback QUIC connection, with the
// host's shared state and one session record made by hand, so that a
// channel task can be run on a stream the viewer opened while the test
// plays the viewer and drives signals and the clock.

#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <future>

#include "session/harness.h"
#include "zintu/session/session.h"
#include "zintu/wire/message.h"

namespace zintu::remote::session_test {

struct Channel {
  explicit Channel(HostLimits limits = {}, std::shared_ptr<HostHandler> handler = nullptr,
                   std::shared_ptr<async::Clock> timers = nullptr);
  ~Channel();

  //! A stream opened by the viewer (its first byte `opening`), and the
  //! host's side of it.
  struct Streams {
    p2p::BiStream viewer;
    p2p::BiStream host;
  };
  Streams open(std::uint8_t opening = 'x');
  std::shared_ptr<RemoteSession> new_session(const Uuid& device);

  //! The next frame on `receive`: nothing at the clean end; throws on a
  //! failure or when none comes within `limit`.
  std::optional<wire::WireFrame> next_frame(p2p::ReceiveStream& receive, std::chrono::seconds limit = 20s);
  template <class T>
  std::optional<T> next(p2p::ReceiveStream& receive) {
    auto frame = next_frame(receive);
    if (!frame) return std::nullopt;
    auto message = wire::decode_message<T>(frame->json);
    if (!message) throw std::runtime_error(message.error().text());
    return std::move(*message);
  }
  //! Writes `message` as one frame on the viewer's `send`.
  template <class T>
  void send(p2p::SendStream& send, const T& message) {
    auto written = loop.run([&] { return wire::write_message(send, message, 1 << 24, std::chrono::seconds(10)); });
    if (!written) throw std::runtime_error(written.error().text());
  }

  LogCapture log;
  Loop loop;
  p2p::Endpoint viewer_endpoint = loop.endpoint({});
  p2p::Endpoint host_endpoint = loop.endpoint(p2p::test::kHostNames);
  std::optional<p2p::test::Pair> pair;
  std::shared_ptr<RemoteHostState> state;
  std::shared_ptr<RemoteSession> session;
};

//! Waits for `task` to end (it must, within the limit).
bool ends(std::future<void>& task, std::chrono::seconds limit = 20s);

}  // namespace zintu::remote::session_test
