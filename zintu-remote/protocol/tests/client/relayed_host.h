#pragma once
// A host of the session layer reachable through a loopback relay, as a
// viewer reaches an enrolled machine: a test authority, a relay server on
// 127.0.0.1 signed by it, and the harness host registered with that relay
// (its endpoint also bound to 127.0.0.1). Invitations are put straight into
// the host's table and handed out as parsed invitations or their text.

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "p2p/test_authority.h"
#include "session/harness.h"
#include "zintu/host/endpoint.h"
#include "zintu/invitation/invitation.h"
#include "zintu/p2p/relay_server.h"

namespace zintu::remote::session_test {

struct RelayedHost {
  explicit RelayedHost(std::shared_ptr<ScriptedHandler> handler = nullptr, HostLimits limits = {}) {
    auto started = p2p::RelayServer::start(relay_loop.executor(), authority.server());
    if (!started) throw std::runtime_error(started.error().text());
    relay.emplace(std::move(*started));
    url = p2p::RelayUrl{"https://127.0.0.1:" + std::to_string(relay->address().port) + "/"};
    host = std::make_unique<Host>(limits, std::vector<std::string>{}, std::move(handler), nullptr,
                                  p2p::EndpointOptions{.key = p2p::SecretKey::generate(),
                                                       .bind_policy = p2p::BindPolicy::Loopback,
                                                       .relay_policy = p2p::RelayPolicy::Custom,
                                                       .relays = {url},
                                                       .relay_roots = authority.roots()});
    if (!eventually([&] {
          auto status = host->endpoint->relay_status();
          return !status.entries.empty() && status.entries.front().ready;
        })) {
      throw std::runtime_error("the host never registered with the relay");
    }
  }
  ~RelayedHost() {
    host.reset();
    relay->stop();
  }

  //! What a viewer may be given: the host's key, the relay, and its direct
  //! address (left out of the dial, accepted beside the relay).
  HostAddress address() const {
    HostAddress out{identity::NodeKey::of(host->endpoint->key()), {}};
    out.addrs.push_back(PeerAddress{PeerAddress::Relay{url.url}});
    for (const os::SocketAddress& direct : host->endpoint->local_addresses()) {
      out.addrs.push_back(PeerAddress{PeerAddress::Ip{direct}});
    }
    return out;
  }

  //! Records a pending invitation for `device` and returns it.
  Invitation invite(const Uuid& invitation_id, const Uuid& device, EpochTime expires = {EpochTime::now().secs + 600, 0},
                    std::uint8_t fill = 7) {
    PendingInvitation pending;
    pending.secret.fill(fill);
    pending.device = device;
    pending.expires_at = expires;
    lock_invitations(*host->state)->emplace(invitation_id, std::move(pending));
    Invitation out;
    out.id = invitation_id;
    out.host = address();
    out.host_name = "Desk";
    out.device = device;
    out.expires_at = expires;
    out.secret.fill(fill);
    return out;
  }

  //! The options with which a viewer reaches the relay.
  TransportOptions viewer_transport() const {
    TransportOptions out;
    out.relay_roots = authority.roots();
    out.relay_policy = p2p::RelayPolicy::Custom;
    out.relays = {url};
    out.bind_policy = p2p::BindPolicy::Loopback;
    return out;
  }

  p2p::test::TestAuthority authority;
  p2p::test::Loop relay_loop;
  std::optional<p2p::RelayServer> relay;
  p2p::RelayUrl url;
  std::unique_ptr<Host> host;
};

}  // namespace zintu::remote::session_test
