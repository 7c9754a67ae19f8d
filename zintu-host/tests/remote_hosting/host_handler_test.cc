#include "remote_hosting/host_handler.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "executor/startup.h"
#include "host/execute.h"
#include "host/host.h"
#include "host/state.h"
#include "hosting.h"
#include "remote_hosting/device_view.h"
#include "remote_hosting/surfaces.h"
#include "remote_service_task/service_task.h"
#include "test_support.h"
#include "zintu/commands/action.h"
#include "zintu/store/command_rules.h"

namespace zintu::remote_hosting::host_handler_test {

using remote_service::set_hosting_enabled;
using remote_service::start_remote_service;
using remote_service::stop_remote_service;
namespace {

using commands::Action;
using host::testing::outcome_message;
using host::testing::TempDir;
using remote::HostCallbackError;
using Kind = remote::HostCallbackError::Kind;

// A real host with the production command rules, its remote service
// started and hosting switched on, and the handler over its remote state.
struct HandlerFixture {
  HandlerFixture() {
    testing::write_transport(tmp.path(), testing::direct_loopback());
    host_service = executor::open_host(tmp.path(), testing::production_rules()).value();
    host = host_service.host;
    start_remote_service(*host_service.remote, host, remote_service_task::remote_service_task);
    set_hosting_enabled(*host_service.remote, true);
    // Bound and reachable, and the hosting command taken: nothing else moves
    // the status revision then.
    EXPECT_TRUE(host::testing::eventually([&] {
      std::lock_guard lock(host_service.remote->state->status_mu);
      return host_service.remote->state->status.relay_connected;
    }));
    settle();
    handler = std::make_shared<HostServiceHandler>(host_service.remote->state);
    home = state().desktops.front().id;
  }
  ~HandlerFixture() { stop_remote_service(*host_service.remote); }

  //! Waits until the service loop has taken every command sent to it: it
  //! waits again only with nothing left in its lane.
  void settle() {
    EXPECT_TRUE(host::testing::eventually([&] { return host_service.remote->state->service_waker->waiting(); }));
  }

  domain::AppState state() { return host::load_app_state(*host).value(); }
  Uuid create_desktop(std::string name) {
    auto receipt = host::execute_action(*host, Action{Action::CreateDesktop{std::move(name)}});
    EXPECT_TRUE(receipt) << outcome_message(receipt);
    return receipt->created.front().id();
  }
  remote::SessionCaller pair(domain::Device device) {
    const std::string name = device.name;
    const Uuid id = device.id;
    EXPECT_EQ(outcome_message(host::execute_action(*host, Action{Action::UpsertDevice{std::move(device)}})), "ok");
    return remote::SessionCaller{name, id, {}, new_id()};
  }

  TempDir tmp;
  executor::Service host_service;
  std::shared_ptr<host::Host> host;
  std::shared_ptr<HostServiceHandler> handler;
  Uuid home;
};

template <class T>
std::pair<Kind, std::string> refusal(const remote::HandlerResult<T>& result) {
  if (result) return {Kind::Failed, "(succeeded)"};
  return {result.error().kind, result.error().message};
}

TEST(HostHandlerView, OnlyTheGrantedDesktopAndWhatBelongsToIt) {
  HandlerFixture f;
  const Uuid work = f.create_desktop("Work");
  ASSERT_TRUE(host::execute_action(*f.host, Action{Action::SetDesktopIntelligence{work, {true, true, true, true, true}}}));
  ASSERT_TRUE(host::execute_action(*f.host, Action{Action::CreateTask{work, "Ship it", std::nullopt, "/tmp/ws"}}));
  ASSERT_TRUE(host::execute_action(*f.host, Action{Action::CreateTask{f.home, "Private", std::nullopt, {}}}));
  const remote::SessionCaller caller =
      f.pair(domain::Device{new_id(), "Tablet", false, {domain::DeviceGrant{work, true, false, true}}, {}});
  const remote::SessionCaller stranger = f.pair(domain::Device{new_id(), "Phone", false, {}, {}});

  const domain::AppState stored = f.state();
  auto snapshot = f.handler->device_state_view(caller);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_EQ(snapshot->revision, stored.revision);
  const domain::AppState& view = snapshot->state;
  EXPECT_EQ(view.revision, stored.revision);
  ASSERT_EQ(view.desktops.size(), 1u);
  EXPECT_EQ(view.desktops[0].id, work);
  EXPECT_FALSE(view.desktops[0].intelligence.any());
  EXPECT_EQ(view.active_desktop, work) << "Home, the active desktop, is not visible";
  ASSERT_FALSE(view.agents.empty());
  for (const domain::Agent& a : view.agents) {
    EXPECT_EQ(a.desktop, work);
    EXPECT_EQ(a.config, domain::AgentConfig{});
    EXPECT_FALSE(a.thread);
  }
  ASSERT_EQ(view.tasks.size(), 1u);
  EXPECT_EQ(view.tasks[0].goal, "Ship it");
  EXPECT_FALSE(view.tasks[0].workspace);
  for (const domain::Window& w : view.windows) EXPECT_EQ(w.desktop, work);
  for (const domain::Profile& p : view.profiles) EXPECT_EQ(p.desktop, work);
  EXPECT_FALSE(view.windows.empty());
  ASSERT_EQ(view.devices.size(), 1u) << "only the calling device";
  EXPECT_EQ(view.devices[0].id, caller.device);
  EXPECT_EQ(view.devices[0].grants, (std::vector{domain::DeviceGrant{work, true, false, true}}));
  EXPECT_EQ(view.devices[0].access, domain::DeviceAccess{});
  EXPECT_EQ(view.settings, domain::Settings{});
  EXPECT_TRUE(view.workflow_jobs.empty() && view.accounts.empty() && view.connectors.empty() && view.skills.empty());
  EXPECT_FALSE(view.account_host);

  EXPECT_EQ(refusal(f.handler->device_state_view(stranger)),
            std::pair(Kind::Denied, std::string(kDesktopViewingDenied)))
      << "a device without a grant";
  EXPECT_EQ(refusal(f.handler->device_state_view(remote::SessionCaller{"Gone", new_id(), {}, new_id()})),
            std::pair(Kind::Denied, std::string(kDesktopViewingDenied)))
      << "a device not in the state";
  set_hosting_enabled(*f.host_service.remote, false);
  EXPECT_EQ(refusal(f.handler->device_state_view(caller)), std::pair(Kind::Denied, std::string(kHostingDisabled)));
}

TEST(HostHandlerView, AllDesktopsAccessShowsEachDesktopWithItsRights) {
  HandlerFixture f;
  const Uuid work = f.create_desktop("Work");
  const remote::SessionCaller caller =
      f.pair(domain::Device{new_id(), "Laptop", false, {}, {true, true, false, domain::SettingsAccess::Manage}});
  auto snapshot = f.handler->device_state_view(caller);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  const domain::AppState& view = snapshot->state;
  ASSERT_EQ(view.desktops.size(), 2u);
  EXPECT_EQ(view.active_desktop, f.home);
  EXPECT_EQ(view.devices[0].grants,
            (std::vector{domain::DeviceGrant{f.home, true, true, false}, domain::DeviceGrant{work, true, true, false}}));
  EXPECT_EQ(view.devices[0].access, domain::DeviceAccess{}) << "access all false, settings inherit";
}

TEST(HostHandlerCommand, CommittedRefusedAndClosedRoads) {
  HandlerFixture f;
  const remote::SessionCaller caller = f.pair(
      domain::Device{new_id(), "Tablet", false, {}, {true, true, true, domain::SettingsAccess::Inherit}});
  const remote::SessionCaller viewer =
      f.pair(domain::Device{new_id(), "Viewer", false, {domain::DeviceGrant{f.home, false, false, false}}, {}});

  const std::uint64_t before = f.host_service.remote->state->status_revision.load();
  auto outcome =
      f.handler->command(caller, commands::CommandEnvelope::create(Action{Action::RenameDesktop{f.home, "Remote"}}));
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_TRUE(outcome->receipt.effects.empty());
  EXPECT_FALSE(outcome->result);
  EXPECT_EQ(f.host_service.remote->state->status_revision.load(), before + 1);
  EXPECT_EQ(f.state().desktops.front().name, "Remote");
  EXPECT_EQ(f.state().revision, outcome->receipt.revision);

  // A device that may only watch is refused, without the rules' own text.
  EXPECT_EQ(refusal(f.handler->command(viewer, commands::CommandEnvelope::create(
                                                   Action{Action::RenameDesktop{f.home, "Mine"}}))),
            std::pair(Kind::Denied, std::string(kCommandDenied)));
  EXPECT_EQ(f.host_service.remote->state->status_revision.load(), before + 1) << "a refusal changes nothing";

  const Uuid window = f.state().windows.front().id;
  for (commands::BrowserOperation op : {commands::BrowserOperation{commands::BrowserOperation::Evaluate{}},
                                        commands::BrowserOperation{commands::BrowserOperation::Snapshot{}}}) {
    EXPECT_EQ(refusal(f.handler->command(
                  caller, commands::CommandEnvelope::create(Action{Action::BrowserOperation{window, op}}))),
              std::pair(Kind::Denied, std::string(kRemoteScriptDisabled)));
  }

  set_hosting_enabled(*f.host_service.remote, false);
  EXPECT_EQ(refusal(f.handler->command(caller, commands::CommandEnvelope::create(Action{Action::CreateDesktop{"X"}}))),
            std::pair(Kind::Denied, std::string(kHostingDisabled)));
}

TEST(HostHandlerSurfaces, EveryRequestIsRefusedInItsOrder) {
  HandlerFixture f;
  const remote::SessionCaller granted =
      f.pair(domain::Device{new_id(), "Tablet", false, {domain::DeviceGrant{f.home, true, false, false}}, {}});
  const remote::SessionCaller stranger = f.pair(domain::Device{new_id(), "Phone", false, {}, {}});
  auto request = [&](wire::SurfaceTarget target, std::vector<wire::SurfaceCodec> codecs) {
    wire::SurfaceRequest r;
    r.desktop = f.home;
    r.target = target;
    r.codecs = std::move(codecs);
    return r;
  };
  const wire::SurfaceTarget desktop{wire::SurfaceTarget::Desktop{}};
  const wire::SurfaceTarget window{wire::SurfaceTarget::Window{new_id()}};
  struct Case {
    const char* name;
    const remote::SessionCaller* caller;
    wire::SurfaceRequest request;
    std::pair<Kind, std::string> want;
  };
  const Case kCases[] = {
      {"png only, before any access check", &stranger, request(desktop, {wire::SurfaceCodec::Png}),
       {Kind::Unsupported, ""}},
      {"a window target", &granted, request(window, {wire::SurfaceCodec::Jpeg}), {Kind::Unsupported, ""}},
      {"no grant", &stranger, request(desktop, {wire::SurfaceCodec::Jpeg}),
       {Kind::Denied, std::string(kDesktopViewingDenied)}},
      {"a grant", &granted, request(desktop, {wire::SurfaceCodec::Png, wire::SurfaceCodec::Jpeg}),
       {Kind::Failed, std::string(kWindowNotReady)}},
  };
  for (const Case& c : kCases) EXPECT_EQ(refusal(f.handler->open_surface(*c.caller, c.request)), c.want) << c.name;

  const std::pair<Kind, std::string> upload{Kind::Denied, std::string(kUploadTargetRefused)};
  auto check_upload_refusals = [&] {
    EXPECT_EQ(refusal(f.handler->list_host_files(granted, {})), upload);
    EXPECT_EQ(refusal(f.handler->attach_host_files(granted, {})), upload);
    EXPECT_EQ(refusal(f.handler->begin_upload(granted, {})), upload);
    EXPECT_EQ(refusal(f.handler->receive_upload(granted, {}, {})), upload);
  };
  check_upload_refusals();
  EXPECT_EQ(refusal(f.handler->filter_surface_frame(granted, new_id(), {})),
            std::pair(Kind::Denied, std::string(kSurfaceGone)));

  set_hosting_enabled(*f.host_service.remote, false);
  EXPECT_EQ(refusal(f.handler->open_surface(granted, request(window, {}))),
            std::pair(Kind::Denied, std::string(kHostingDisabled)));
  EXPECT_EQ(refusal(f.handler->surface_input(granted, new_id(), {})),
            std::pair(Kind::Denied, std::string(kSurfaceInputDenied)));
  check_upload_refusals();
}

TEST(HostHandlerSlots, HostingVersionGenerationAndUnofferedOperations) {
  HandlerFixture f;
  EXPECT_EQ(f.handler->hosting_enabled(), std::optional<std::uint32_t>(2));
  const remote::SessionCaller caller{"Tablet", new_id(), {}, new_id()};
  EXPECT_EQ(refusal(f.handler->provider_accounts(caller, {})),
            std::pair(Kind::Denied, std::string("Invalid private provider account request")));
  EXPECT_TRUE(f.handler->close_surface(caller, new_id()));
  EXPECT_TRUE(f.handler->open_native_panes(caller));
  EXPECT_TRUE(f.handler->end_native_session(caller, {}));

  set_hosting_enabled(*f.host_service.remote, false);
  EXPECT_EQ(f.handler->hosting_enabled(), std::nullopt);
  // The service's own unbinding moves the revision too.
  f.settle();
  const std::uint64_t before = f.host_service.remote->state->status_revision.load();
  f.handler->bump_generation({});
  EXPECT_EQ(f.host_service.remote->state->status_revision.load(), before + 1) << "also with hosting off";
}

}  // namespace
}  // namespace zintu::remote_hosting::host_handler_test
