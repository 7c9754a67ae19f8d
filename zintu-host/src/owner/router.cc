#include "owner/router.h"

#include "account/service.h"
#include "account_status/account_status.h"
#include "account_status/broker_inspector.h"
#include "environment/replies.h"
#include "host_skills/cloud_requests.h"
#include "owner/account_import.h"
#include "owner/account_service.h"
#include "owner/api_accounts.h"
#include "owner/computer_use.h"
#include "owner/connector_consents.h"
#include "owner/folder_requests.h"
#include "owner/general.h"
#include "owner/pairing.h"
#include "owner/provider_sign_in.h"
#include "host_skills/cloud_requests.h"
#include "host_skills/skills_service.h"
#include "wallpapers/wallpapers.h"

namespace zintu::owner {
namespace {

// A host without its provider identities (only hosts built by hand in tests):
// every native account's sign-in reads as Unknown.
class IdentitiesUnavailable final : public account_status::CredentialInspector {
 public:
  std::expected<account_status::CredentialVerdict, AppError> verdict(domain::Provider, std::string_view,
                                                           const std::filesystem::path&) const override {
    return fail("Provider identities are not available");
  }
};

const IdentitiesUnavailable kIdentities;

template <class T, class... Ts>
constexpr bool kOneOf = (std::is_same_v<T, Ts> || ...);

AccountRequest account_request(const Request::ZintuAccountStatus&) { return AccountRequest::Status; }
AccountRequest account_request(const Request::ZintuAccountLogin&) { return AccountRequest::Login; }
AccountRequest account_request(const Request::ZintuAccountCancelLogin&) { return AccountRequest::CancelLogin; }
AccountRequest account_request(const Request::ZintuAccountLogout&) { return AccountRequest::Logout; }
AccountRequest account_request(const Request::ZintuAccountSharing& op) {
  return op.enabled ? AccountRequest::EnableSharing : AccountRequest::DisableSharing;
}

}  // namespace

[[nodiscard]] std::expected<json::Value, AppError> dispatch_owner_request(const Components& owner, const Request& request,
                                                                          const ClientGone& client_gone) {
  using R = Request;
  host::Host& host = *owner.host;
  const account_status::BrokerInspector broker(owner.identities);
  const account_status::CredentialInspector& identities =
      owner.identities ? static_cast<const account_status::CredentialInspector&>(broker) : kIdentities;
  return std::visit(
      [&owner, &host, &request, &identities, &client_gone](const auto& op) -> std::expected<json::Value, AppError> {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, R::Health>) {
          return owner_health(host);
        } else if constexpr (kOneOf<Op, R::ZintuAccountStatus, R::ZintuAccountLogin, R::ZintuAccountCancelLogin,
                                    R::ZintuAccountLogout, R::ZintuAccountSharing, R::SetIntelligenceAccess>) {
          // Only hosts built by hand in tests have no account component.
          if (!owner.account) return fail(account::kAccountUnavailable);
          if constexpr (std::is_same_v<Op, R::SetIntelligenceAccess>) {
            return owner_set_intelligence_access(*owner.account, op.grant);
          } else {
            return owner_account_request(*owner.account, account_request(op));
          }
        } else if constexpr (std::is_same_v<Op, R::Snapshot>) {
          return owner_snapshot(host);
        } else if constexpr (std::is_same_v<Op, R::SettingsSnapshot>) {
          return owner_settings_snapshot(host, identities);
        } else if constexpr (std::is_same_v<Op, R::SettingsBundle>) {
          return owner_settings_bundle(host, owner.projects.get(), identities, op.desktop);
        } else if constexpr (std::is_same_v<Op, R::AccountStatuses>) {
          return owner_account_statuses(host, identities);
        } else if constexpr (std::is_same_v<Op, R::Environment>) {
          return environment::answer_environment_names(host, op.desktop);
        } else if constexpr (std::is_same_v<Op, R::SetEnvironment>) {
          return environment::answer_environment_change(host, op.desktop, op.name, op.value);
        } else if constexpr (std::is_same_v<Op, R::RemoveEnvironment>) {
          return environment::answer_environment_change(host, op.desktop, op.name, std::nullopt);
        } else if constexpr (std::is_same_v<Op, R::Command>) {
          return owner_command(host, op.action);
        } else if constexpr (std::is_same_v<Op, R::ApiAccount>) {
          return owner_api_account(host, op);
        } else if constexpr (std::is_same_v<Op, R::ImportAccount>) {
          return owner_import_account(host, owner.identities.get(), op);
        } else if constexpr (std::is_same_v<Op, R::LoginStates>) {
          return owner_login_states(host, owner.identities.get());
        } else if constexpr (std::is_same_v<Op, R::StartProviderLogin>) {
          return start_provider_login(host, owner.identities, owner_sign_ins(), op.id, op.provider, op.label);
        } else if constexpr (std::is_same_v<Op, R::ProviderLogin>) {
          return provider_login(host, owner.identities, owner_sign_ins(), op.id, op.input, op.cancel);
        } else if constexpr (std::is_same_v<Op, R::Skills>) {
          // The socket hands these to a skills worker; a request that comes
          // this way anyhow is answered the same way.
          return handle_owner_skills(owner, op.desktop, op.request);
        } else if constexpr (std::is_same_v<Op, R::ImportWallpaper>) {
          return wallpapers::import_wallpaper(host, op.desktop, op.content);
        } else if constexpr (std::is_same_v<Op, R::ReadWallpaper>) {
          return wallpapers::read_wallpaper(host, op.desktop, op.wallpaper);
        } else if constexpr (std::is_same_v<Op, R::BrowserControl>) {
          if (auto done = request_browser_human_control(owner.browser.get(), op.window, op.human); !done) {
            return std::unexpected(std::move(done.error()));
          }
          return human_control_reply(op.human);
        } else if constexpr (std::is_same_v<Op, R::ComputerControl>) {
          if (auto done = request_computer_human_control(owner.browser.get(), op.human); !done) {
            return std::unexpected(std::move(done.error()));
          }
          return human_control_reply(op.human);
        } else if constexpr (std::is_same_v<Op, R::Computer>) {
          return run_computer_request(host, op.request);
        } else if constexpr (std::is_same_v<Op, R::ConnectorConsents>) {
          return owner_connector_consents(owner.connectors.get());
        } else if constexpr (std::is_same_v<Op, R::DecideConnectorConsent>) {
          return owner_decide_connector_consent(owner.connectors.get(), op.consent, op.decision);
        } else if constexpr (kOneOf<Op, R::Projects, R::ProjectReview, R::ProjectContents, R::ProjectApply,
                                    R::ProjectApplyPaths, R::ProjectBranch, R::ProjectReconnect, R::ProjectDiscard, R::RegisterFolder,
                                    R::RemoveFolder, R::PrepareWorkspace, R::BrowseFolders>) {
          return handle_folder_request(host, owner.projects.get(), request);
        } else if constexpr (std::is_same_v<Op, R::Bootstrap>) {
          return owner_bootstrap_in_turn(*owner.pairing, host, owner.remote.get(), op.name, op.device_name, op.device,
                                         {}, client_gone);
        } else if constexpr (std::is_same_v<Op, R::Invite>) {
          return owner_invite(owner.remote.get(), op.device);
        } else {
          static_assert(std::is_same_v<Op, R::Revoke>, "every owner request has its operation");
          return owner_revoke(host, owner.remote.get(), op.device);
        }
      },
      request.v);
}

[[nodiscard]] std::expected<json::Value, AppError> handle_owner_skills(const Components& owner, const Uuid& desktop,
                                                                       const host_skills::SkillRequest& request) {
  // Only hosts built by hand in tests have no skills component.
  if (!owner.skills) return fail(host_skills::kSkillsUnavailable);
  return host_skills::handle_cloud_skill_request(*owner.skills, *owner.host, host_skills::CloudRequester::AuthenticatedOwner,
                                            desktop,
                                                 request);
}

}  // namespace zintu::owner
