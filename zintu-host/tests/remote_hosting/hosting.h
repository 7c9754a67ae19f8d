#pragma once
// What the hosting tests share: network settings written before the host
// opens, and a host whose remote state the test binds itself on a runtime
// of its own (no service thread), with a command lane the test reads.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "executor/startup.h"
#include "host/host.h"
#include "p2p/loop.h"
#include "remote_hosting/binding.h"
#include "remote_service/remote.h"
#include "remote_service/transport.h"
#include "test_support.h"
#include "zintu/async/channel.h"
#include "zintu/store/command_rules.h"

namespace zintu::remote_hosting::testing {

inline remote_service::TransportSettings direct_loopback() {
  remote_service::TransportSettings settings;
  settings.relay_mode = remote_service::RelayMode::Direct;
  settings.bind_addresses = {os::SocketAddress::parse("127.0.0.1:0").value()};
  return settings;
}

inline void write_transport(const std::filesystem::path& data_dir, const remote_service::TransportSettings& settings) {
  auto written = write_transport_settings(settings, data_dir / "remote");
  ASSERT_TRUE(written) << written.error().report();
}

//! The production command rules, which let the local user pair devices.
inline std::shared_ptr<const store::Rules> production_rules() {
  return std::shared_ptr<const store::Rules>(std::shared_ptr<void>(), &store::command_rules());
}

struct BindFixture {
  explicit BindFixture(remote_service::TransportSettings settings = direct_loopback(),
                       std::shared_ptr<async::Clock> timers = nullptr) {
    write_transport(tmp.path(), settings);
    host_service = executor::open_host(tmp.path(), production_rules()).value();
    host = host_service.host;
    service = host_service.remote;
    state = service->state;
    state->host_timers = std::move(timers);
    {
      std::lock_guard lock(state->host_mu);
      state->host = remote_service::HostHandle{host};
    }
    auto [tx, rx] = async::bounded_queue<remote_service::QueuedRemoteCommand>(remote_service::kCommandLane);
    service->commands = std::move(tx);
    lane.emplace(std::move(rx));
    set_hosting(true);
  }
  ~BindFixture() {
    set_hosting(false);
    loop.run([this] { return stop_remote_host(state); });
  }

  void set_hosting(bool on) {
    std::lock_guard lock(state->config_mu);
    state->config.enabled = on;
  }
  [[nodiscard]] std::expected<void, AppError> bind() {
    return loop.run([this] { return bind_remote_host(state); });
  }
  remote_service::RemoteStatus status() {
    std::lock_guard lock(state->status_mu);
    return state->status;
  }

  // The runtime outlives the endpoints the host binds on it.
  p2p::test::Loop loop;
  host::testing::TempDir tmp;
  executor::Service host_service;
  std::shared_ptr<host::Host> host;
  std::shared_ptr<remote_service::RemoteService> service;
  std::shared_ptr<remote_service::RemoteState> state;
  std::optional<async::QueueReceiver<remote_service::QueuedRemoteCommand>> lane;
};

}  // namespace zintu::remote_hosting::testing
