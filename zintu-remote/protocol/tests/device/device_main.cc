// zintu-test-device: a paired device as a program of its own, for the tests
// that run `zintu-host serve`.
//
//   zintu-test-device INVITATION [NAME] [--relay] [--rename-desktop NEW-NAME] [--keep FILE]
//   zintu-test-device --again FILE [--relay]
//
// Enrolls a fresh key with the invitation's host at the invitation's direct
// addresses (with --relay: through the invitation's relays only, in the
// invitation's order, trusting the relay certificates SSL_CERT_FILE names),
// opens a session, greets the host and takes its state (with
// --rename-desktop: then renames the first desktop it sees, as a command of
// its own), then holds the session until the host ends it. With --keep it
// writes its enrollment to FILE once enrolled (the invitation, whose host
// address a paired device keeps, and its key); with --again it enrolls no
// more but connects as the device FILE keeps, as a paired device does later.
// It prints one line per step:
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
#include <array>
#include <charconv>
#include <chrono>
#include <fmt/format.h>
#include <fstream>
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
#include "zintu/host/address.h"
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
  //! Where the enrollment is written (--keep) or read from (--again).
  std::optional<std::string> keep;
  bool again = false;
};

// A connection to the invitation's host: through its relays in its order, or
// at its direct addresses.
asio::awaitable<std::expected<p2p::Connection, AppError>> connect_host(p2p::Endpoint& endpoint,
                                                                       const remote::Invitation& invitation,
                                                                       bool through_relay, std::string alpn) {
  if (through_relay) {
    co_return co_await endpoint.connect_relayed(invitation.host.key.key(), remote::host_relays(invitation.host),
                                                std::move(alpn), kStepLimit);
  }
  co_return co_await endpoint.connect(dialled(invitation, false), std::move(alpn), kStepLimit);
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The enrollment file: the invitation's text and the device key's seed in
// hex, a line each.
bool write_enrollment(const std::string& path, std::string_view invitation, const p2p::SecretKey& key) {
  std::ofstream out(path, std::ios::trunc);
  out << invitation << "\n" << hex(key.seed()) << "\n";
  out.close();
  return static_cast<bool>(out);
}

struct Kept {
  std::string invitation;
  p2p::SecretKey key;
};
std::optional<Kept> read_enrollment(const std::string& path) {
  std::ifstream in(path);
  std::string invitation, seed;
  if (!std::getline(in, invitation) || !std::getline(in, seed) || seed.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto [at, error] = std::from_chars(seed.data() + 2 * i, seed.data() + 2 * i + 2, bytes[i], 16);
    if (error != std::errc() || at != seed.data() + 2 * i + 2) return std::nullopt;
  }
  auto key = p2p::SecretKey::from_seed(bytes);
  if (!key) return std::nullopt;
  return Kept{std::move(invitation), std::move(*key)};
}

// Enrolls the device's key with the invitation; 0 once enrolled, else the
// exit status (its failure on standard error).
asio::awaitable<int> enroll_device(p2p::Endpoint& endpoint, const remote::Invitation& invitation,
                                   const std::string& text, const Options& options) {
  auto enrolling = co_await connect_host(endpoint, invitation, options.through_relay, std::string(remote::kEnrollAlpn));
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
  if (options.keep && !write_enrollment(*options.keep, text, endpoint.options().key)) {
    std::cerr << "could not write " << *options.keep << "\n";
    co_return 1;
  }
  co_return 0;
}

// Opens a session with the host, greets it, takes its state and holds it
// until the host ends it.
asio::awaitable<int> hold_session(p2p::Endpoint& endpoint, const remote::Invitation& invitation,
                                  const Options& options) {
  auto connection = co_await connect_host(endpoint, invitation, options.through_relay, std::string(remote::kRemoteAlpn));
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


asio::awaitable<int> run_device(p2p::Endpoint& endpoint, remote::Invitation invitation, std::string text,
                                Options options) {
  const bool through_relay = options.through_relay;
  const p2p::PeerAddress host = dialled(invitation, through_relay);
  if (host.addresses.empty()) {
    std::cerr << (through_relay ? "the invitation names no relay\n" : "the invitation names no direct address\n");
    co_return 1;
  }
  if (!options.again) {
    const int enrolled = co_await enroll_device(endpoint, invitation, text, options);
    if (enrolled != 0) co_return enrolled;
  }
  co_return co_await hold_session(endpoint, invitation, options);
}
}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kUsage =
      "usage: zintu-test-device INVITATION [NAME] [--relay] [--rename-desktop NEW-NAME] [--keep FILE]\n"
      "       zintu-test-device --again FILE [--relay]\n";
  if (argc < 2 || (std::string_view(argv[1]) == "--again" && argc < 3)) {
    std::cerr << kUsage;
    return 2;
  }
  Options device;
  device.again = std::string_view(argv[1]) == "--again";
  bool named = false;
  for (int i = device.again ? 3 : 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--relay") {
      device.through_relay = true;
    } else if (arg == "--rename-desktop" && i + 1 < argc && !device.again) {
      device.rename_desktop = argv[++i];
    } else if (arg == "--keep" && i + 1 < argc && !device.again) {
      device.keep = argv[++i];
    } else if (!named && !arg.starts_with("--") && !device.again) {
      device.name = arg;
      named = true;
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  std::string text = argv[1];
  p2p::SecretKey key = p2p::SecretKey::generate();
  if (device.again) {
    auto kept = read_enrollment(argv[2]);
    if (!kept) {
      std::cerr << "no enrollment in " << argv[2] << "\n";
      return 1;
    }
    text = std::move(kept->invitation);
    key = std::move(kept->key);
  }
  auto invitation = remote::parse_invitation(text);
  if (!invitation) {
    std::cerr << "invitation: " << invitation.error().text() << "\n";
    return 1;
  }
  p2p::EndpointOptions options{.key = std::move(key), .keep_alive = 2s};
  if (device.through_relay) {
    options.relay_policy = p2p::RelayPolicy::Custom;
    options.relays = remote::host_relays(invitation->host);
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
      auto run = asio::co_spawn(io, run_device(*endpoint, std::move(*invitation), std::move(text), std::move(device)), asio::use_future);
      status = run.get();
      asio::co_spawn(io, endpoint->close(), asio::use_future).get();
    }
  }
  work.reset();
  io.stop();
  runner.join();
  return status;
}
