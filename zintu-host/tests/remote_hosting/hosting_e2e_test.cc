// A paired device's whole session with a host bound directly on loopback:
// the owner's invitation, a raw enrollment with it, the greeting, the
// device's view, a committed command and the state broadcast.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "executor/startup.h"
#include "host/execute.h"
#include "host/state.h"
#include "hosting.h"
#include "p2p/loop.h"
#include "remote_hosting/invitations.h"
#include "remote_service_task/service_task.h"
#include "zintu/client/exchange.h"
#include "zintu/commands/action.h"
#include "zintu/invitation/invitation.h"
#include "zintu/messages/messages.h"
#include "zintu/session/connection.h"
#include "zintu/wire/enroll.h"
#include "zintu/wire/frame.h"
#include "zintu/wire/message.h"

namespace zintu::remote_hosting::hosting_e2e_test {

using remote_service::bound_host;
using remote_service::set_hosting_enabled;
using remote_service::start_remote_service;
using remote_service::stop_remote_service;
namespace {

using namespace std::chrono_literals;
using commands::Action;
using host::testing::eventually;
using host::testing::outcome_message;
using wire::Request;
using wire::Response;

struct ServedHost {
  ServedHost() {
    testing::write_transport(tmp.path(), testing::direct_loopback());
    open();
  }
  ~ServedHost() { close(); }
  void open() {
    auto opened = executor::open_host(tmp.path(), testing::production_rules());
    ASSERT_TRUE(opened) << opened.error().text();
    host_service = std::move(*opened);
    host = host_service.host;
    // Switched on at once, as serve does: after a restart config.json says
    // hosting is off, and the service's start-up reading keeps the switch.
    start_remote_service(*host_service.remote, host, remote_service_task::remote_service_task);
    set_hosting_enabled(*host_service.remote, true);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(host_service.remote->state->status_mu);
      return host_service.remote->state->status.relay_connected;
    }));
  }
  void close() {
    if (!host) return;
    stop_remote_service(*host_service.remote, 10s);
    host.reset();
    host_service = {};
  }
  std::shared_ptr<p2p::Endpoint> endpoint() { return bound_host(*host_service.remote->state)->host->endpoint; }

  host::testing::TempDir tmp;
  executor::Service host_service;
  std::shared_ptr<host::Host> host;
};

template <class T>
[[nodiscard]] std::expected<T, std::string> exchange_frame(p2p::test::Loop& loop, p2p::Connection& connection,
                                             const std::string& json) {
  return loop.run([&]() -> boost::asio::awaitable<std::expected<T, std::string>> {
    auto stream = co_await connection.open_bi();
    if (!stream) co_return std::unexpected(stream.error().text);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
    auto written = co_await wire::write_frame(stream->send, bytes, nullptr, 10s);
    if (!written) co_return std::unexpected(written.error().text());
    auto frame = co_await wire::read_frame(stream->receive, 1 << 20, 0, 10s);
    if (!frame || !*frame) co_return std::unexpected(std::string("no answer"));
    auto decoded = wire::decode_message<T>((*frame)->json);
    if (!decoded) co_return std::unexpected(decoded.error().text());
    co_return std::move(*decoded);
  });
}

TEST(HostingEndToEnd, InvitedDeviceEnrollsViewsCommandsAndHearsOfChanges) {
  ServedHost served;
  ASSERT_FALSE(HasFatalFailure()) << "the host did not start";
  // Each step says why it failed: a bare value() tells only that one did.
  auto initial = host::load_app_state(*served.host);
  ASSERT_TRUE(initial) << initial.error().text();
  const Uuid home = initial->desktops.front().id;
  auto created = host::execute_action(*served.host, Action{Action::CreateDesktop{"Private"}});
  ASSERT_TRUE(created) << created.error().text();
  const Uuid other = created->created.front().id();
  const Uuid device = new_id();
  ASSERT_EQ(outcome_message(host::execute_action(
                *served.host, Action{Action::UpsertDevice{domain::Device{
                                  device, "Tablet", false, {domain::DeviceGrant{home, true, true, false}}, {}}}})),
            "ok");
  auto text = create_invitation(*served.host_service.remote, device);
  ASSERT_TRUE(text) << text.error().message();
  const remote::Invitation invitation = remote::parse_invitation(*text).value();
  std::shared_ptr<p2p::Endpoint> host_endpoint = served.endpoint();
  EXPECT_EQ(invitation.host.key, identity::NodeKey::of(host_endpoint->key()));

  p2p::test::Loop loop;
  p2p::SecretKey key = p2p::SecretKey::generate();
  p2p::Endpoint viewer = loop.endpoint({}, p2p::EndpointOptions{.key = key});
  auto dial = [&](std::string_view alpn) {
    return loop.run([&] {
      return viewer.connect(host_endpoint->key(), host_endpoint->local_addresses(), std::string(alpn), 10s);
    });
  };

  // The raw enrollment with the invitation's identifier and secret.
  auto enrolling = dial(remote::kEnrollAlpn);
  ASSERT_TRUE(enrolling) << enrolling.error().text();
  wire::EnrollRequest request;
  request.protocol = 1;
  request.invitation = invitation.id;
  request.secret = invitation.secret;
  request.device_name = "Tablet";
  auto enrolled = exchange_frame<wire::EnrollResponse>(loop, *enrolling, *wire::encode_message(request, 1 << 20));
  ASSERT_TRUE(enrolled) << enrolled.error();
  EXPECT_EQ(*enrolled, (wire::EnrollResponse{wire::EnrollResponse::Accepted{device, "My Mac"}}));

  auto connection = dial(remote::kSessionAlpn);
  ASSERT_TRUE(connection) << connection.error().text();
  // The host's endpoint lives on the service thread's runtime: no copy here
  // may outlive it.
  host_endpoint.reset();
  remote::ViewerSession session{*connection, remote::HostLimits{}};
  auto welcome = loop.run([&] { return remote::client::request(session, Request{Request::Hello{1, "test spaces"}}); });
  ASSERT_TRUE(welcome) << welcome.error().text();
  const auto& greeting = std::get<Response::Welcome>(welcome->response.v);
  EXPECT_EQ(greeting.host_name, "My Mac");
  EXPECT_EQ(greeting.device, device);

  auto snapshot = loop.run([&] { return remote::client::snapshot(session); });
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  ASSERT_EQ(snapshot->state.desktops.size(), 1u) << "only the granted desktop";
  EXPECT_EQ(snapshot->state.desktops[0].id, home);
  EXPECT_FALSE(snapshot->state.desktop(other));
  ASSERT_EQ(snapshot->state.devices.size(), 1u);
  EXPECT_EQ(snapshot->state.devices[0].id, device);

  // Subscribed before the commands, so that the broadcast reaches it.
  auto subscribed = loop.run([&] { return remote::client::exchange(session, Request{Request::Subscribe{}}, false); });
  ASSERT_TRUE(subscribed) << subscribed.error().text();
  EXPECT_TRUE(std::holds_alternative<Response::Subscribed>(subscribed->response.v));
  remote::EventStream events(std::move(subscribed->stream), remote::HostLimits{});

  auto renamed = loop.run([&] {
    return remote::client::request(session, Request{Request::Command{commands::CommandEnvelope::create(
                                                Action{Action::RenameDesktop{home, "Shared"}})}});
  });
  ASSERT_TRUE(renamed) << renamed.error().text();
  const auto& outcome = std::get<Response::Command>(renamed->response.v).outcome;
  EXPECT_TRUE(outcome.receipt.effects.empty());
  EXPECT_EQ(host::load_app_state(*served.host).value().desktop(home)->name, "Shared");

  // A command of the owner's, then the host loop's broadcast after its reload.
  auto owners = host::execute_action(*served.host, Action{Action::RenameDesktop{home, "Shared desk"}});
  ASSERT_TRUE(owners);
  publish_remote_state(*served.host_service.remote, owners->revision);
  auto event = loop.run([&] { return events.next_event(); });
  ASSERT_TRUE(event);
  ASSERT_TRUE(std::holds_alternative<wire::RemoteEvent::StateChanged>(event->v));
  EXPECT_EQ(std::get<wire::RemoteEvent::StateChanged>(event->v).revision, owners->revision);

  // Hosting off ends the session with code 4 "host shutdown".
  set_hosting_enabled(*served.host_service.remote, false);
  const p2p::ConnectionEnd end = loop.run([&] { return connection->closed(); });
  EXPECT_EQ(end.code, 4u);
  EXPECT_EQ(end.reason, "host shutdown");
  loop.run([&] { return viewer.close(); });

  // The device's command outlived the host.
  served.close();
  served.open();
  ASSERT_FALSE(HasFatalFailure()) << "the host did not start again";
  EXPECT_EQ(host::load_app_state(*served.host).value().desktop(home)->name, "Shared desk");
  EXPECT_TRUE(std::ranges::any_of(host::load_app_state(*served.host).value().devices,
                                  [&](const domain::Device& d) { return d.id == device; }));
}

}  // namespace
}  // namespace zintu::remote_hosting::hosting_e2e_test
