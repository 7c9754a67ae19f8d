/*
 * Adapts a running remote service to the account component's interface, and opens further hosts on
 * viewer folders behind that same interface. One class answers status, hosting and invitation
 * calls by forwarding them to the shared remote service. Its open_viewer builds a second class,
 * which owns a complete Service of its own; start_viewer later sets that instance's remote service
 * running. State read from either remote service is copied out under its mutex, so callers never
 * hold a reference into it.
 */
#include "executor/remote_service_link.h"

#include <mutex>

#include "executor/startup.h"
#include "host/host.h"
#include "remote_hosting/invitations.h"
#include "remote_service_task/service_task.h"
#include "zintu/identity/node_key.h"
#include "zintu/terminal/grant.h"

namespace zintu::executor {

using host::Host;

namespace {

// A complete host on a viewer folder, with its components; its remote
// service runs once started.
class HostedViewer final : public account::ViewerInstance {
 public:
  explicit HostedViewer(Service service) : service_(std::move(service)) {}
  // Destruction stops the remote service too, so stop_remote_service runs again when stop() was
  // called before.
  ~HostedViewer() override { stop(); }

  std::optional<std::string> node_identity() override { return status().host_key; }
  std::optional<std::string> status_error() override { return status().last_error; }
  void request_stop() override { remote_service::request_service_stop(*service_.remote); }
  void stop() override { remote_service::stop_remote_service(*service_.remote); }

  // The service is started first, then hosting is switched on; a pending signal is passed on last,
  // as a change notice to the started service.
  void start(bool signal_pending) {
    remote_service::RemoteService& remote = *service_.remote;
    remote_service::start_remote_service(remote, service_.host, remote_service_task::remote_service_task);
    remote_service::set_hosting_enabled(remote, true);
    if (signal_pending) remote.state->notify_change();
  }

 private:
  // The copy is made before the lock is released, so callers read their field without holding
  // status_mu.
  remote_service::RemoteStatus status() {
    remote_service::RemoteState& state = *service_.remote->state;
    std::lock_guard lock(state.status_mu);
    return state.status;
  }

  Service service_;
};

class ServiceRemoteLink final : public account::RemoteLink {
 public:
  ServiceRemoteLink(std::shared_ptr<remote_service::RemoteService> service, std::shared_ptr<const store::Rules> rules)
      : service_(std::move(service)), rules_(std::move(rules)) {}

  account::RemoteStatus status() override {
    remote_service::RemoteState& state = *service_->state;
    account::RemoteStatus out;
    {
      std::lock_guard lock(state.status_mu);
      out.ready = state.status.relay_connected;
      out.host_identity = state.status.host_key;
      out.error = state.status.last_error;
    }
    {
      std::lock_guard lock(state.config_mu);
      out.host_name = state.config.host_name;
    }
    out.hosting = remote_service::hosting_enabled(state);
    // A connected relay alone is not enough: with relay_connected true but hosting off, ready
    // becomes false and a blocker is looked up. The blocker stays unset when connection_refusal
    // names no reason.
    out.ready = out.ready && out.hosting && remote_service::bound_host(state) != nullptr;
    if (!out.ready) {
      if (auto refused = remote_hosting::connection_refusal(*service_)) out.blocker = refused->message();
    }
    return out;
  }

  void set_hosting_enabled(bool enabled) override { remote_service::set_hosting_enabled(*service_, enabled); }

  std::uint64_t network_settings_generation() override { return service_->state->network_settings_generation.load(); }

  std::expected<void, AppError> check_network_settings_current(const std::filesystem::path& folder) override {
    // Only success or the error is passed on; the value of a successful check is dropped.
    auto exported = remote_service::check_network_settings_current(*service_->state, folder);
    if (!exported) return std::unexpected(std::move(exported.error()));
    return {};
  }

  std::expected<std::string, AppError> create_account_device_invitation(const Uuid& device,
                                                                        std::string_view device_key) override {
    // The key text is decoded first, so a malformed key ends here and no invitation is issued.
    auto key = identity::decode_key_text(device_key);
    if (!key) return fail("Device key is invalid");
    return remote_hosting::issue_account_device_invitation(*service_, device, identity::NodeKey{*key});
  }

  std::expected<std::shared_ptr<account::ViewerInstance>, AppError> open_viewer(
      const std::filesystem::path& folder) override {
    // open_host takes the folder's exclusive instance lock and hands it to the new Host, so a
    // folder already in use by another host gives an error here.
    auto opened = open_host(folder, rules_);
    if (!opened) return std::unexpected(std::move(opened.error()));
    terminal::protect_data_directory(opened->host->data_dir.native());
    return std::make_shared<HostedViewer>(std::move(*opened));
  }

  void start_viewer(account::ViewerInstance& instance, bool signal_pending) override {
    // The cast is unchecked: `instance` must be one that open_viewer returned.
    static_cast<HostedViewer&>(instance).start(signal_pending);
  }

 private:
  std::shared_ptr<remote_service::RemoteService> service_;
  std::shared_ptr<const store::Rules> rules_;
};

}  // namespace

std::shared_ptr<account::RemoteLink> make_remote_link(std::shared_ptr<remote_service::RemoteService> service,
                                                      std::shared_ptr<const store::Rules> rules) {
  return std::make_shared<ServiceRemoteLink>(std::move(service), std::move(rules));
}

}  // namespace zintu::executor
