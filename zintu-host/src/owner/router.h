#pragma once
// The router of owner requests: each decoded request goes to the operation
// that carries it out, and its JSON value or failure comes back unchanged.
// The operations act on the kernel's Host and on the components start-up
// hands the owner socket beside it.
//
// Called on the owner socket's threads; none may hold a host lock.

#include <expected>
#include <memory>

#include "owner/pairing.h"
#include "owner/request.h"
#include "zintu/error/app_error.h"
#include "zintu/json/value.h"

namespace zintu::host {
class Host;
}
namespace zintu::account {
class AccountService;
}
namespace zintu::browser {
class BrowserSender;
}
namespace zintu::connectors {
class Connectors;
}
namespace zintu::host_projects {
class ProjectStore;
}
namespace zintu::identities {
class IdentityBroker;
}
namespace zintu::remote_service {
class RemoteService;
}
namespace zintu::host_skills {
class SkillsService;
}  // namespace zintu::host_skills

namespace zintu::owner {

//! What owner requests act on: the Host and the components start-up hands
//! the socket, shared with the rest of the host. Only a host built by hand in
//! a test lacks a component; the requests that need it are then refused.
struct Components {
  std::shared_ptr<host::Host> host;
  std::shared_ptr<host_projects::ProjectStore> projects;
  std::shared_ptr<identities::IdentityBroker> identities;
  std::shared_ptr<host_skills::SkillsService> skills;
  std::shared_ptr<account::AccountService> account;
  std::shared_ptr<connectors::Connectors> connectors;
  std::shared_ptr<browser::BrowserSender> browser;
  std::shared_ptr<remote_service::RemoteService> remote;
  //! Whose turn it is among the bootstraps and pairs of the host.
  std::shared_ptr<PairingTurn> pairing = std::make_shared<PairingTurn>();
};

//! Carries out any request; the socket hands `skills` to a worker, which
//! calls handle_owner_skills. `client_gone` tells a `bootstrap` that its
//! client has gone; a `bootstrap` runs in its turn of `owner.pairing`.
[[nodiscard]] std::expected<json::Value, AppError> dispatch_owner_request(const Components& owner, const Request& request,
                                                                          const ClientGone& client_gone = {});

//! Carries out a `skills` request for `desktop` as the authenticated owner;
//! "Skills service is unavailable" without the skills component.
[[nodiscard]] std::expected<json::Value, AppError> handle_owner_skills(const Components& owner, const Uuid& desktop,
                                                                       const host_skills::SkillRequest& request);

}  // namespace zintu::owner
