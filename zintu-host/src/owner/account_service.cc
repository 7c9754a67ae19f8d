#include "owner/account_service.h"

#include <string>

#include "account/service.h"
#include "zintu/domain/principal.h"

namespace zintu::owner {
namespace {

// The name the account service registers this host under: the machine name
// the remote service reports.
std::string sign_in_device_name(account::AccountService& service) {
  if (auto remote = service.remote()) return remote->status().host_name;
  return std::string(kDefaultMachineName);
}

}  // namespace

[[nodiscard]] std::expected<json::Value, AppError> owner_account_request(account::AccountService& service, AccountRequest request) {
  const domain::Principal owner = domain::Principal::user();
  switch (request) {
    case AccountRequest::Status:
      break;
    case AccountRequest::Login:
      account::request_sign_in(service, owner, sign_in_device_name(service));
      break;
    case AccountRequest::CancelLogin:
      account::cancel_sign_in(service, owner);
      break;
    case AccountRequest::Logout:
      account::request_sign_out(service, owner);
      break;
    case AccountRequest::EnableSharing:
    case AccountRequest::DisableSharing:
      account::set_account_sharing(service, owner, request == AccountRequest::EnableSharing);
      break;
  }
  return account::account_status_json(account::account_status(service));
}

[[nodiscard]] std::expected<json::Value, AppError> owner_set_intelligence_access(account::AccountService& service,
                                                                   const account::CloudIntelligence& grant) {
  if (auto installed = account::install_intelligence_access(service, grant); !installed) {
    return std::unexpected(std::move(installed.error()));
  }
  json::Object reply;
  reply.push_back("configured", json::Value(true));
  return json::Value(std::move(reply));
}

}  // namespace zintu::owner
