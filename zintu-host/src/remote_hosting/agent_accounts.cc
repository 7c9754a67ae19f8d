#include "remote_hosting/agent_accounts.h"

#include "host/handle.h"
#include "host/agent_runtime.h"
#include "remote_hosting/launcher.h"
#include "zintu/access/space_access.h"
#include "zintu/domain/rules.h"

namespace zintu::remote_hosting {

using remote_service::RemoteState;

remote::HandlerResult<wire::AgentAccountOptions> agent_account_options(RemoteState& remote,
                                                                       const remote::SessionCaller& caller,
                                                                       const wire::AgentAccountRequest& request) {
  using remote::HostCallbackError;
  auto front = device_call_front(remote);
  if (!front) return std::unexpected(std::move(front.error()));
  const domain::AppState& state = *front->state;

  const domain::Device* record = caller_device_record(state, caller.device);
  if (record == nullptr || !domain::device_can_configure_agents(*record, request.desktop)) {
    return std::unexpected(HostCallbackError::denied(std::string(kAccountsNeedSettings)));
  }
  const domain::Agent* agent = state.agent(request.agent);
  if (agent == nullptr || agent->desktop != request.desktop || !state.desktop(request.desktop) ||
      state.archived_agent_ids.contains(request.agent)) {
    return std::unexpected(HostCallbackError::denied(std::string(kAgentUnavailable)));
  }
  const domain::Principal principal = domain::Principal::device(caller.device);
  const domain::Space* space = state.agent_space(request.agent);
  if (space == nullptr ||
      !access::principal_space_access(state, principal, space->id).has(domain::SpaceCapability::ConfigureAgents)) {
    return std::unexpected(HostCallbackError::denied(std::string(kConfigurationNotInSpace)));
  }

  wire::AgentAccountOptions options;
  options.desktop = request.desktop;
  options.agent = request.agent;
  options.provider = agent->config.provider;
  options.current_account = agent->config.account;
  options.busy =
      domain::is_busy(agent->status) || host::agent_runtime_of(*front->host)->run_table_has_entry(request.agent);
  options.disallow_default = !account_usable_in_space(state, principal, *space, options.provider, std::nullopt);
  for (const domain::Account& account : state.accounts) {
    if (options.accounts.size() == kMostAccountChoices) break;
    if (account.provider != options.provider ||
        !account_usable_in_space(state, principal, *space, account.provider, account.id)) {
      continue;
    }
    options.accounts.push_back(
        wire::AgentAccountChoice{account.id, account_choice_label(state, caller.device, account), account.access});
  }
  if (wire::validate_agent_account_options(options, request)) {
    return std::unexpected(HostCallbackError::failed(std::string(kAccountLimits)));
  }
  return options;
}

}  // namespace zintu::remote_hosting
