/*
 * Keeps an in-memory table that maps secret tokens to grants, and decides whether a grant still
 * matches the current state. A token is issued first, then, for a provider terminal, bound to a
 * snapshot of the agent's configuration, desktop, account, sign-in and opener. Later, authenticate
 * turns a presented token into a copy of its grant, and validate_control_grant compares that copy
 * with the state it is given. Authentication alone therefore says nothing about whether the agent,
 * run or terminal is still current. A terminal's grant ends with its ControlGrantGuard, a run's
 * through revoke_run_grants.
 */
#include "host/control_authority.h"

#include <algorithm>

#include "host/grant_host.h"
#include "host/device_guard.h"
#include "zintu/domain/state.h"

namespace zintu::host {
namespace {

AppError fail(std::string_view text) { return AppError::from_text(std::string(text)); }

// Writes the high half of each byte first, so 0xa7 becomes "a7". Leading zeros are kept, which
// gives every 16-byte identifier exactly 32 characters.
void append_simple(std::string& out, const Uuid& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::uint8_t b : id.bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
}

// The space's members hold the person that holds the device.
bool device_in_space(const domain::AppState& state, Uuid device, const domain::Space& space) {
  const domain::Person* person = state.person_with_device(device);
  return person != nullptr && space.members.contains(person->id);
}

// The sign-in generation of the terminal's account; none without an account.
std::optional<std::string> login_generation(GrantHost& host, const std::optional<domain::Account>& account) {
  // An account whose generation the host cannot give also yields none, so two empty values compare
  // equal in validate_control_grant.
  return account ? host.account_login_generation(account->id) : std::nullopt;
}

}  // namespace

// Two identifiers of 32 digits fill kTokenLength exactly; tokens_equal and authenticate refuse any
// other length, so the two must change together.
std::string make_control_token() {
  std::string token;
  token.reserve(kTokenLength);
  append_simple(token, new_id());
  append_simple(token, new_id());
  return token;
}

bool tokens_equal(std::string_view a, std::string_view b) {
  // The loop below indexes both views up to kTokenLength, so this test also keeps it within
  // bounds.
  if (a.size() != kTokenLength || b.size() != kTokenLength) return false;
  // Every byte is compared whatever the earlier ones held, so the time taken
  // does not tell how much of a guess was right.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < kTokenLength; ++i) {
    // XOR leaves a nonzero bit wherever two bytes differ, and OR keeps it: 'a' against 'c' gives
    // 0x02, and diff can never return to zero.
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// ----- ControlAuthority -----

std::expected<std::string, AppError> ControlAuthority::issue(std::optional<Uuid> agent, std::optional<Uuid> run) {
  auto lock = grants_mu_.lock();
  if (!lock) return std::unexpected(fail(kAuthorityUnavailable));
  // The limit is tested under the same lock as the insertion, so concurrent callers cannot pass it
  // together: with 1023 grants held, one more succeeds and the next is refused.
  if (grants_.size() >= kMaxGrants) return std::unexpected(fail(kTooManyGrants));
  std::string token = make_control_token();
  grants_.insert_or_assign(token, ControlGrant{std::nullopt, run, agent});
  return token;
}

std::expected<IssuedGrant, AppError> ControlAuthority::issue_run_grant(Uuid agent, Uuid run) {
  // The address is read before anything is issued, so a host that is not listening leaves no
  // unused grant in the table.
  auto where = address();
  if (!where) return std::unexpected(std::move(where.error()));
  auto token = issue(agent, run);
  if (!token) return std::unexpected(std::move(token.error()));
  return IssuedGrant{std::move(*token), *where};
}

std::expected<void, AppError> ControlAuthority::bind_terminal(std::string_view token, TerminalBinding binding) {
  auto lock = grants_mu_.lock();
  if (!lock) return std::unexpected(fail(kAuthorityUnavailable));
  // The table was unlocked between issue and this call, so the grant may have been revoked since.
  // It is looked up again and not recreated, which would bring a revoked token back.
  auto it = grants_.find(std::string(token));
  if (it == grants_.end()) return std::unexpected(fail(kGrantDisappeared));
  it->second.terminal = std::move(binding);
  return {};
}

void ControlAuthority::revoke(std::string_view token) {
  auto lock = grants_mu_.lock();
  if (!lock) return;
  grants_.erase(std::string(token));
}

void ControlAuthority::revoke_run_grants(Uuid run) {
  auto lock = grants_mu_.lock();
  if (!lock) return;
  // A grant without a run never equals a run identifier, so terminal grants and the local user's
  // stay in the table.
  std::erase_if(grants_, [&](const auto& entry) { return entry.second.run == run; });
}

std::expected<ControlGrant, AppError> ControlAuthority::authenticate(std::string_view token) {
  if (token.size() != kTokenLength) return std::unexpected(fail(kAuthenticationFailed));
  auto lock = grants_mu_.lock();
  if (!lock) return std::unexpected(fail(kAuthorityUnavailable));
  // Every entry is compared in full; no lookup by the presented text, whose
  // timing would depend on it.
  const ControlGrant* found = nullptr;
  for (const auto& [held, grant] : grants_) {
    // tokens_equal stands first in the condition so that it still runs once a match is found;
    // swapping the operands or leaving the loop early would make the time depend on the match's
    // position.
    if (tokens_equal(held, token) && found == nullptr) found = &grant;
  }
  if (found == nullptr) return std::unexpected(fail(kAuthenticationFailed));
  // The copy is made while the lock is still held, since the pointer refers into the table. Later
  // changes to the table do not reach the copy, apart from the inbox it shares.
  return *found;
}

std::expected<void, AppError> ControlAuthority::set_address(os::SocketAddress address) {
  auto lock = address_mu_.lock();
  if (!lock) return std::unexpected(fail(kAuthorityUnavailable));
  address_ = address;
  return {};
}

std::expected<os::SocketAddress, AppError> ControlAuthority::address() {
  auto lock = address_mu_.lock();
  if (!lock) return std::unexpected(fail(kAuthorityUnavailable));
  if (!address_) return std::unexpected(fail(kNotListening));
  return *address_;
}

// ----- provider-terminal grants -----

ControlGrantGuard::~ControlGrantGuard() {
  // The move constructor empties the source's token, so of two guards only the new one revokes.
  if (token_.empty()) return;  // moved from
  // The weak pointer keeps a guard from extending the host's life; once the host is gone, so is
  // its table, and there is nothing to revoke.
  if (std::shared_ptr<GrantHost> host = host_.lock()) host->authority().revoke(token_);
}

[[nodiscard]] std::expected<TerminalGrant, AppError> issue_terminal_grant(const std::shared_ptr<GrantHost>& host,
                                                            const domain::Agent& agent, domain::Principal opener) {
  auto owned = host->provider_terminal_owns(agent.id, false);
  if (!owned) return std::unexpected(std::move(owned.error()));
  if (!*owned) return std::unexpected(fail(kTerminalNotOwner));
  auto shared = host->load_state();
  if (!shared) return std::unexpected(std::move(shared.error()));
  // Borrowed from `shared`, which must stay in scope for as long as `state` is used.
  const domain::AppState* state = shared->get();
  auto address = host->authority().address();
  if (!address) return std::unexpected(std::move(address.error()));
  // Until bind_terminal runs, this grant has an agent but neither run nor terminal.
  // validate_control_grant then takes its run branch and refuses it, so the token is not usable
  // half-built.
  auto token = host->authority().issue(agent.id, std::nullopt);
  if (!token) return std::unexpected(std::move(token.error()));
  // From here on a failure drops the guard, which revokes the grant again.
  ControlGrantGuard guard(*token, host);

  TerminalBinding binding;
  binding.config = agent.config;
  binding.desktop = agent.desktop;
  binding.account = terminal_account(*state, agent.id);
  binding.login_generation = login_generation(*host, binding.account);
  binding.opener = opener;
  // The inbox is written without its lock because no other thread can reach it until bind_terminal
  // stores the binding.
  binding.inbox->state.cursor = state->revision;
  for (const domain::WorkflowJob& job : state->workflow_jobs) {
    if (!job.terminal || job.parent != agent.id) continue;
    const std::optional<Uuid> result = state->job_outcome_marker(job);
    // Jobs without an outcome are left out, so a result that arrives after this point is not
    // counted as announced. An outcome equal to the acknowledged one is not recorded either.
    if (result && job.acknowledged != result) binding.inbox->state.announced_results.insert(*result);
  }
  if (auto bound = host->authority().bind_terminal(*token, std::move(binding)); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  // The guard holds its own copy of the token, so moving this one out does not disturb revocation.
  // Whoever receives the result must keep the guard while the terminal is in use.
  return TerminalGrant{std::move(*token), *address, std::move(guard)};
}

// ----- validation -----

std::optional<domain::Account> terminal_account(const domain::AppState& state, Uuid agent_id) {
  const domain::Agent* agent = state.agent(agent_id);
  if (agent == nullptr) return std::nullopt;
  std::optional<Uuid> chosen = agent->config.account;
  // The agent's own account wins; the space's default for the agent's provider is consulted only
  // when the agent names none. With agent account A and space default B the result is A.
  if (const domain::Space* space = state.agent_space(agent_id); space != nullptr && !chosen) {
    if (auto it = space->default_accounts.find(agent->config.provider); it != space->default_accounts.end()) {
      chosen = it->second;
    }
  }
  if (!chosen) return std::nullopt;
  for (const domain::Account& account : state.accounts) {
    if (account.id == *chosen) return account;
  }
  // The chosen identifier has no account in the state, which callers see just as if none had been
  // chosen.
  return std::nullopt;
}

[[nodiscard]] std::expected<void, AppError> validate_control_grant(GrantHost& host, const domain::AppState& state,
                                                     const ControlGrant& grant, bool caller_holds_store) {
  if (!grant.agent) return {};
  const domain::Agent* agent = state.agent(*grant.agent);
  if (agent == nullptr) return std::unexpected(fail(kAgentGone));
  if (!grant.terminal) {
    // The first test matters when both runs are empty: they would compare equal, and an agent that
    // is not running would accept a grant without a run.
    if (!agent->run || agent->run != grant.run) return std::unexpected(fail(kRunGrantExpired));
    return {};
  }
  const TerminalBinding& binding = *grant.terminal;
  auto owned = host.provider_terminal_owns(agent->id, caller_holds_store);
  if (!owned) return std::unexpected(std::move(owned.error()));
  const bool archived = state.archived_agent_ids.contains(agent->id);
  if (agent->desktop != binding.desktop || agent->config != binding.config || archived || !*owned) {
    return std::unexpected(fail(kTerminalGrantExpired));
  }
  // Resolved afresh, so a changed space default expires the grant even though the agent's own
  // configuration is the same.
  if (terminal_account(state, agent->id) != binding.account) return std::unexpected(fail(kTerminalAccountChanged));
  if (login_generation(host, binding.account) != binding.login_generation) return std::unexpected(fail(kTerminalSignInChanged));
  // Only a device opener depends on space membership, through the person who holds it.
  if (binding.opener.kind == domain::Principal::Kind::Device) {
    const domain::Space* space = state.agent_space(agent->id);
    if (space == nullptr || !device_in_space(state, binding.opener.id, *space)) {
      return std::unexpected(fail(kTerminalSpaceChanged));
    }
  }
  // Account grants only narrow what a device known to the account service may
  // do; a device it does not know passes and the state's own rights decide.
  if (auto authorized = host.check_device_authorization(binding.opener, state); !authorized) return authorized;
  // A full-access agent acts with the opener's approval rights, so the opener
  // must still hold them as well.
  const bool approval = agent->config.permission == domain::Permission::FullAccess;
  // The desktop compared equal to the agent's above, so the bound one is also the current one.
  // Openers that are not devices pass this check at once.
  return check_device_permission(state, binding.opener, binding.desktop, approval);
}

}  // namespace zintu::host
