#pragma once
// A paired device on a real session over loopback QUIC, served by the host's
// own handler: the request server reads each request from its stream and the
// handler answers it. The device writes and reads the wire frames a viewer
// does, one stream per request.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "remote_hosting/host_handler.h"
#include "remote_service/remote.h"
#include "session/harness.h"
#include "zintu/async/clock.h"
#include "zintu/messages/messages.h"
#include "zintu/session/request_server.h"
#include "zintu/wire/errors.h"
#include "zintu/wire/frame.h"
#include "zintu/wire/message.h"

namespace zintu::remote_hosting::testing {

class DeviceSession {
 public:
  ~DeviceSession() { close(); }

  //! Closes the viewer's endpoint, ending the session on the host; a
  //! fixture calls it before it takes its host down.
  void close() {
    if (!connection_) return;
    served_.loop.run([this] { return viewer_.endpoint.close(); });
    connection_.reset();
  }

  //! Enrolls the viewer's key for `device` and dials the host, whose every
  //! request stream the request server serves with `remote`'s handler.
  ::testing::AssertionResult connect(std::shared_ptr<remote_service::RemoteState> remote, const Uuid& device) {
    served_.state = std::make_shared<remote::RemoteHostState>(
        "Desk", remote::HostLimits{}, served_.endpoint, served_.registry,
        std::make_shared<HostServiceHandler>(std::move(remote)),
        std::make_shared<async::SteadyClock>(served_.loop.executor()));
    served_.enroll(viewer_.key, device);
    served_.start([](p2p::BiStream stream, std::shared_ptr<remote::RemoteHostState> state,
                     std::shared_ptr<remote::RemoteSession> session) {
      return remote::serve_request_stream(std::move(stream), std::move(state), std::move(session));
    });
    auto dialled = viewer_.dial(served_, std::string(remote::kSessionAlpn));
    if (!dialled) return ::testing::AssertionFailure() << dialled.error().text();
    connection_.emplace(std::move(*dialled));
    return ::testing::AssertionSuccess();
  }

  //! A new stream carrying `request`; throws (failing the test) when no
  //! stream opens.
  p2p::BiStream send(const wire::Request& request) {
    auto stream = served_.loop.run([this] { return connection_->open_bi(); });
    if (!stream) throw std::runtime_error("no stream opens on the device's session");
    const std::string json = *wire::encode_message(request, 1 << 24);
    write(*stream, std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()),
          std::make_shared<const std::vector<std::uint8_t>>());
    return std::move(*stream);
  }
  //! The frame of an upload: no JSON, `bytes` as its payload. Its write may
  //! fail: a host that refuses the frame from its header answers and stops
  //! the stream, and the stop can reach the device between the header and
  //! the payload. The answer read next tells what the host did.
  void send_upload(p2p::BiStream& stream, std::string_view bytes) {
    auto payload = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
    (void)served_.loop.run([&] { return wire::write_frame(stream.send, {}, std::move(payload), std::chrono::seconds(10)); });
  }
  //! The next answer on `stream`; nothing at its end or on a frame that
  //! does not read.
  std::optional<wire::Response> next(p2p::BiStream& stream) {
    auto frame = served_.loop.run([&] { return wire::read_frame(stream.receive, 1 << 24, 0, std::chrono::seconds(30)); });
    if (!frame || !*frame) return std::nullopt;
    auto answer = wire::decode_message<wire::Response>((**frame).json);
    if (!answer) return std::nullopt;
    return std::move(*answer);
  }
  std::optional<wire::Response> exchange(const wire::Request& request) {
    p2p::BiStream stream = send(request);
    return next(stream);
  }

  //! The answer's name, or the refusal's code and message.
  static std::string said(const std::optional<wire::Response>& answer) {
    if (!answer) return "<end>";
    if (const auto* e = std::get_if<wire::Response::Error>(&answer->v)) {
      return std::string(wire::error_code_name(e->code)) + ": " + e->message;
    }
    return std::string(wire::response_name(*answer));
  }

 private:
  void write(p2p::BiStream& stream, std::span<const std::uint8_t> json, wire::Payload payload) {
    auto written = served_.loop.run(
        [&] { return wire::write_frame(stream.send, json, std::move(payload), std::chrono::seconds(10)); });
    EXPECT_TRUE(written);
  }

  remote::session_test::Host served_;
  remote::session_test::Viewer viewer_{served_.loop};
  std::optional<p2p::Connection> connection_;
};

}  // namespace zintu::remote_hosting::testing
