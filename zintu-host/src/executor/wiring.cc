#include "executor/wiring.h"

namespace zintu::executor {

owner::Components owner_components(const Service& service) {
  return owner::Components{.host = service.host,
                           .projects = service.projects,
                           .identities = service.identities,
                           .skills = service.skills,
                           .account = service.account,
                           .connectors = service.connectors,
                           .browser = service.browser,
                           .remote = service.remote};
}

control::HostControl::Components control_components(const Service& service) {
  return control::HostControl::Components{.projects = service.projects,
                                          .connectors = service.connectors,
                                          .account = service.account,
                                          .skills = service.skills};
}

agents::RunComponents run_components(const Service& service) {
  return agents::RunComponents{.projects = service.projects,
                               .skills = service.skills,
                               .identities = service.identities,
                               .account = service.account};
}

provider_terminals::TerminalComponents terminal_components(const Service& service) {
  return provider_terminals::TerminalComponents{.projects = service.projects,
                                 .skills = service.skills,
                                 .identities = service.identities,
                                 .account = service.account,
                                 .connectors = service.connectors};
}

}  // namespace zintu::executor
