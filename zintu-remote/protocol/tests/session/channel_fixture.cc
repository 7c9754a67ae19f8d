/*
 * Drives both ends of a connection from the test through one loop. The constructor dials and
 * builds the host state, open pairs a viewer stream with the side the host accepted, and
 * next_frame reads from whichever side it is given. Failures on these paths are thrown, so a test
 * body deals with results alone. The destructor raises shutdown before it closes the endpoints.
 */
#include "session/channel_fixture.h"

namespace zintu::remote::session_test {

Channel::Channel(HostLimits limits, std::shared_ptr<HostHandler> handler, std::shared_ptr<async::Clock> timers) {
  if (!handler) handler = std::make_shared<ScriptedHandler>();
  if (!timers) timers = std::make_shared<async::SteadyClock>(loop.executor());
  pair.emplace(p2p::test::connect(loop, viewer_endpoint, host_endpoint));
  state = std::make_shared<RemoteHostState>("Desk", limits, nullptr, nullptr, std::move(handler), std::move(timers));
  session = new_session(id(1));
}

Channel::~Channel() {
  state->shutdown.raise();
  loop.run([this] { return viewer_endpoint.close(); });
  loop.run([this] { return host_endpoint.close(); });
}

std::shared_ptr<RemoteSession> Channel::new_session(const Uuid& device) {
  SessionCaller caller{"Phone", device, identity::NodeKey{}, wire::new_session_id()};
  return std::make_shared<RemoteSession>(std::move(caller), state->limits.max_concurrent_requests, async::Signal());
}

Channel::Streams Channel::open(std::uint8_t opening) {
  // Accepting runs beside the steps below, because a QUIC stream reaches the peer once something
  // is sent on it: the accept can finish only after the opening byte is written.
  auto accepted = loop.spawn([this]() -> boost::asio::awaitable<std::expected<p2p::BiStream, p2p::TransportError>> {
    co_return co_await pair->accepted.accept_bi();
  });
  Streams streams;
  streams.viewer = *loop.run([this] { return pair->dialled.open_bi(); });
  const std::uint8_t first[] = {opening};
  loop.run([&] { return streams.viewer.send.write_all(first); });
  auto got = accepted.get();
  if (!got) throw std::runtime_error(got.error().text);
  streams.host = std::move(*got);
  // The opening byte is the viewer's, not the channel's: take it out.
  auto taken = loop.run([&] { return streams.host.receive.read_exact(1); });
  if (!taken || !*taken) throw std::runtime_error("opening byte missing");
  return streams;
}

std::optional<wire::WireFrame> Channel::next_frame(p2p::ReceiveStream& receive, std::chrono::seconds limit) {
  auto frame = loop.run([&] { return wire::read_frame(receive, 1 << 26, 1 << 26, limit); });
  if (!frame) throw std::runtime_error(frame.error().text());
  return std::move(*frame);
}

// A task still running at the limit gives false. An exception the task ended with stays in the
// future until get is called.
bool ends(std::future<void>& task, std::chrono::seconds limit) {
  return task.wait_for(limit) == std::future_status::ready;
}

}  // namespace zintu::remote::session_test
