#pragma once
// The account component's view of this host's remote service: the status
// it waits on (identity, readiness), the hosting switch, the network
// settings check, account-device invitations from the bound host, and
// viewer instances, each a complete host of its own data folder with a
// remote service of its own. serve hands one to the account worker.
//
// Any thread may call; each operation takes the remote state's locks one
// at a time, as the remote service's own operations do.

#include <memory>

#include "account/remote_link.h"
#include "remote_service/remote.h"
#include "zintu/store/rules.h"

namespace zintu::executor {

//! The link over `service`; viewer instances open with `rules`, which the
//! caller keeps alive.
std::shared_ptr<account::RemoteLink> make_remote_link(std::shared_ptr<remote_service::RemoteService> service,
                                                      std::shared_ptr<const store::Rules> rules);

}  // namespace zintu::executor
