// zintu-test-device: a paired device as a program of its own, for the tests
// that run `zintu-host serve`.
//
//   zintu-test-device INVITATION [NAME] [--relay] [--rename-desktop NEW-NAME]
//
// Enrolls a fresh key with the invitation's host at the invitation's direct
// addresses (with --relay: through the invitation's relays only, trusting
// the relay certificates SSL_CERT_FILE names), opens a session, greets the host and takes its state
// (with --rename-desktop: then renames the first desktop it sees, as a
// command of its own), then holds the session until the host ends it. It
// prints one line per step:
//   enrolled DEVICE
//   welcome DEVICE HOST-NAME
//   snapshot REVISION DESKTOPS
//   renamed DESKTOP              (with --rename-desktop, once the host applied it)
//   closed KIND CODE REASON      (KIND: peer, idle, local or other)
// and exits 0 once the session has ended, 1 with the failure on standard
// error before that.

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "zintu/client/client.h"
#include "zintu/client/exchange.h"
#include "zintu/commands/action.h"
#include "zintu/commands/envelope.h"
#include "zintu/host/endpoint.h"
#include "zintu/invitation/invitation.h"
#include "zintu/messages/messages.h"
#include "zintu/p2p/endpoint.h"
#include "zintu/wire/enroll.h"
#include "zintu/wire/frame.h"
#include "zintu/wire/message.h"

namespace asio = boost::asio;
using namespace zintu;
using namespace std::chrono_literals;

namespace {

constexpr auto kStepLimit = 20s;

struct Failure {
  std::string text;
};

std::string end_kind(p2p::ConnectionEnd::Kind kind) {
  switch (kind) {
    case p2p::ConnectionEnd::Kind::PeerClose:
      return "peer";
    case p2p::ConnectionEnd::Kind::IdleTimeout:
      return "idle";
    case p2p::ConnectionEnd::Kind::LocalClose:
      return "local";
    case p2p::ConnectionEnd::Kind::Other:
      break;
  }
  return "other";
}

// One request frame on a fresh stream, one answer frame back.
asio::awaitable<std::expected<wire::EnrollResponse, Failure>> enroll_exchange(p2p::Connection& connection,
                                                                              const wire::EnrollRequest& request) {
  auto stream = co_await connection.open_bi();
  if (!stream) co_return std::unexpected(Failure{"open stream: " + stream.error().text});
  auto json = wire::encode_message(request, 1 << 20);
  if (!json) co_return std::unexpected(Failure{"encode: " + json.error().text()});
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(json->data()), json->size());
  if (auto written = co_await wire::write_frame(stream->send, bytes, nullptr, kStepLimit); !written) {
    co_return std::unexpected(Failure{"write: " + written.error().text()});
  }
  auto frame = co_await wire::read_frame(stream->receive, 1 << 20, 0, kStepLimit);
  if (!frame) co_return std::unexpected(Failure{"read: " + frame.error().text()});
  if (!*frame) co_return std::unexpected(Failure{"no answer"});
  auto decoded = wire::decode_message<wire::EnrollResponse>((*frame)->json);
  if (!decoded) co_return std::unexpected(Failure{"decode: " + decoded.error().text()});
  co_return std::move(*decoded);
}

// The invitation's relays, or (none asked for) its direct addresses.
p2p::PeerAddress dialled(const remote::Invitation& invitation, bool through_relay) {
  p2p::PeerAddress peer{invitation.host.key.key(), {}};
  for (const remote::PeerAddress& address : invitation.host.addrs) {
    if (const auto* ip = std::get_if<remote::PeerAddress::Ip>(&address.v); ip && !through_relay) {
      peer.addresses.insert(ip->address);
    }
    if (const auto* relay = std::get_if<remote::PeerAddress::Relay>(&address.v); relay && through_relay) {
      peer.addresses.insert(p2p::RelayUrl{relay->url});
    }
  }
  return peer;
}

struct Options {
  std::string name = "Test device";
  bool through_relay = false;
  //! The first desktop's new name, when one is asked for.
  std::optional<std::string> rename_desktop;
};

asio::awaitable<int> run_device(p2p::Endpoint& endpoint, remote::Invitation invitation, Options options) {
  const bool through_relay = options.through_relay;
  const p2p::PeerAddress host = dialled(invitation, through_relay);
  if (host.addresses.empty()) {
    std::cerr << (through_relay ? "the invitation names no relay\n" : "the invitation names no direct address\n");
    co_return 1;
  }

  auto enrolling = co_await endpoint.connect(host, std::string(remote::kEnrollAlpn), kStepLimit);
  if (!enrolling) {
    std::cerr << "connect for enrollment: " << enrolling.error().text() << "\n";
    co_return 1;
  }
  wire::EnrollRequest request;
  request.protocol = 1;
  request.invitation = invitation.id;
  request.secret = invitation.secret;
  request.device_name = options.name;
  auto enrolled = co_await enroll_exchange(*enrolling, request);
  remote::close_connection(*enrolling);
  if (!enrolled) {
    std::cerr << "enrollment: " << enrolled.error().text << "\n";
    co_return 1;
  }
  const auto* accepted = std::get_if<wire::EnrollResponse::Accepted>(&enrolled->v);
  if (!accepted) {
    std::cerr << "enrollment was not accepted\n";
    co_return 1;
  }
  std::cout << "enrolled " << accepted->device.to_string() << std::endl;

  auto connection = co_await endpoint.connect(host, std::string(remote::kRemoteAlpn), kStepLimit);
  if (!connection) {
    std::cerr << "connect for the session: " << connection.error().text() << "\n";
    co_return 1;
  }
  remote::ViewerSession session{*connection, remote::HostLimits{}};
  // Named: g++ 12 destroys a temporary argument of a co_await twice.
  const wire::Request greeting{wire::Request::Hello{1, "zintu-test-device"}};
  auto hello = co_await remote::client::request(session, greeting);
  if (!hello) {
    std::cerr << "hello: " << hello.error().text() << "\n";
    co_return 1;
  }
  const auto* welcome = std::get_if<wire::Response::Welcome>(&hello->response.v);
  if (!welcome) {
    std::cerr << "hello: no welcome\n";
    co_return 1;
  }
  std::cout << "welcome " << welcome->device.to_string() << " " << welcome->host_name << std::endl;
  auto snapshot = co_await remote::client::snapshot(session);
  if (!snapshot) {
    std::cerr << "snapshot: " << snapshot.error().text() << "\n";
    co_return 1;
  }
  std::cout << "snapshot " << snapshot->revision << " " << snapshot->state.desktops.size() << std::endl;

  if (options.rename_desktop) {
    if (snapshot->state.desktops.empty()) {
      std::cerr << "rename: the device sees no desktop\n";
      co_return 1;
    }
    const Uuid desktop = snapshot->state.desktops.front().id;
    const wire::Request rename{wire::Request::Command{commands::CommandEnvelope::create(
        commands::Action{commands::Action::RenameDesktop{desktop, *options.rename_desktop}})}};
    auto renamed = co_await remote::client::request(session, rename);
    if (!renamed) {
      std::cerr << "rename: " << renamed.error().text() << "\n";
      co_return 1;
    }
    if (!std::holds_alternative<wire::Response::Command>(renamed->response.v)) {
      std::cerr << "rename: no command outcome\n";
      co_return 1;
    }
    std::cout << "renamed " << desktop.to_string() << std::endl;
  }

  const p2p::ConnectionEnd end = co_await connection->closed();
  std::cout << "closed " << end_kind(end.kind) << " " << end.code << " " << end.reason << std::endl;
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kUsage = "usage: zintu-test-device INVITATION [NAME] [--relay] [--rename-desktop NEW-NAME]\n";
  if (argc < 2) {
    std::cerr << kUsage;
    return 2;
  }
  Options device;
  bool named = false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--relay") {
      device.through_relay = true;
    } else if (arg == "--rename-desktop" && i + 1 < argc) {
      device.rename_desktop = argv[++i];
    } else if (!named && !arg.starts_with("--")) {
      device.name = arg;
      named = true;
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  auto invitation = remote::parse_invitation(argv[1]);
  if (!invitation) {
    std::cerr << "invitation: " << invitation.error().text() << "\n";
    return 1;
  }
  p2p::EndpointOptions options{.key = p2p::SecretKey::generate(), .keep_alive = 2s};
  if (device.through_relay) {
    options.relay_policy = p2p::RelayPolicy::Custom;
    options.relays = dialled(*invitation, true).relays();
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  int status = 1;
  {
    // Kept alive by its own pings, so that only the host ends the session.
    auto endpoint = p2p::Endpoint::bind(io.get_executor(), std::move(options));
    if (!endpoint) {
      std::cerr << "bind: " << endpoint.error().text() << "\n";
    } else {
      auto run = asio::co_spawn(io, run_device(*endpoint, std::move(*invitation), std::move(device)), asio::use_future);
      status = run.get();
      asio::co_spawn(io, endpoint->close(), asio::use_future).get();
    }
  }
  work.reset();
  io.stop();
  runner.join();
  return status;
}
