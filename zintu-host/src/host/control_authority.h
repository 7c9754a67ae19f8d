#pragma once
// Control grants: every token the control endpoint accepts belongs to a grant
// held in memory by the host. A grant without an agent is the local user's
// (written to `control.json`); one with an agent and a run belongs to a
// supervised run; one with an agent and a terminal binding to a provider
// terminal. Tokens are 64 lower-case hexadecimal characters from the OS random
// source and are compared in constant time. Nothing here is written to disk:
// a restart invalidates every token.
//
// Thread contract: any thread may call any member. The grant table and the
// address cell each have their own lock and no operation holds both; the
// inbox state of a terminal binding has its own lock, taken only after the
// table's lock is released or, by the delivery status, briefly under it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "host/poison_mutex.h"
#include "zintu/domain/account.h"
#include "zintu/domain/agent.h"
#include "zintu/domain/config.h"
#include "zintu/domain/principal.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/os/socket_address.h"

namespace zintu::domain {
struct AppState;
struct Agent;
}

namespace zintu::host {

class GrantHost;

inline constexpr std::size_t kTokenLength = 64;
inline constexpr std::size_t kMaxGrants = 1024;

inline constexpr std::string_view kAuthorityUnavailable = "Authority is unavailable";
inline constexpr std::string_view kTooManyGrants = "Too many active control grants";
inline constexpr std::string_view kNotListening = "App control is not listening";
inline constexpr std::string_view kAuthenticationFailed = "App control authentication failed";
using domain::kAgentGone;
inline constexpr std::string_view kRunGrantExpired = "Agent control grant has expired";
inline constexpr std::string_view kOwnershipBusy = "Agent launch ownership is busy; retry the request";
inline constexpr std::string_view kTerminalGrantExpired = "Provider terminal control grant has expired";
inline constexpr std::string_view kTerminalAccountChanged = "Provider terminal account changed";
inline constexpr std::string_view kTerminalSignInChanged = "Provider terminal sign-in changed; reopen the terminal";
inline constexpr std::string_view kTerminalSpaceChanged = "Provider terminal space access changed";
inline constexpr std::string_view kGrantDisappeared = "Provider terminal grant disappeared";
inline constexpr std::string_view kTerminalNotOwner = "Provider terminal no longer owns this agent";

//! What a provider terminal's inbox has handed out; one per terminal grant,
//! shared by every copy of the grant.
struct TerminalInboxState {
  //! Workflow-job results already announced to this terminal.
  std::set<Uuid> announced_results;
  //! Coordination messages above this revision are still to be delivered.
  std::uint64_t cursor = 0;
  //! When the terminal last polled its inbox.
  std::optional<std::chrono::steady_clock::time_point> last_poll;
};

//! The inbox state behind its own lock.
struct SharedInbox {
  PoisonMutex mu;
  TerminalInboxState state;  // guarded by mu
};

//! What a provider-terminal grant was bound to when it was issued.
struct TerminalBinding {
  domain::AgentConfig config;
  //! The provider account in use at issue.
  std::optional<domain::Account> account;
  //! The sign-in generation of that account at issue.
  std::optional<std::string> login_generation;
  std::shared_ptr<SharedInbox> inbox = std::make_shared<SharedInbox>();
  Uuid desktop;
  //! Who opened the terminal: the local user or a device.
  domain::Principal opener;
};

struct ControlGrant {
  std::optional<TerminalBinding> terminal;
  std::optional<Uuid> run;
  std::optional<Uuid> agent;
};

//! A supervised-run grant's token with the endpoint it is valid at.
struct IssuedGrant {
  std::string token;
  os::SocketAddress address;
};

//! The grant table (at most 1024 grants) and the endpoint's address cell.
class ControlAuthority {
 public:
  //! Issues a grant for `agent` (none: the local user) bound to `run`.
  //! "Authority is unavailable" when the table's lock failed; "Too many
  //! active control grants" when 1024 grants are already held.
  [[nodiscard]] std::expected<std::string, AppError> issue(std::optional<Uuid> agent, std::optional<Uuid> run);
  //! Issues a supervised-run grant with the endpoint's address; "App control
  //! is not listening" before the endpoint has started.
  [[nodiscard]] std::expected<IssuedGrant, AppError> issue_run_grant(Uuid agent, Uuid run);
  //! Stores the binding of a provider-terminal grant issued just before;
  //! "Provider terminal grant disappeared" when it was revoked meanwhile.
  [[nodiscard]] std::expected<void, AppError> bind_terminal(std::string_view token, TerminalBinding binding);
  //! Removes the grant of `token`, if any. A failed table is not touched.
  void revoke(std::string_view token);
  //! Removes every grant bound to `run`. A failed table is not touched.
  void revoke_run_grants(Uuid run);

  //! A copy of the grant that holds `token` (its inbox state shared).
  //! "App control authentication failed" for any other length than 64 or a
  //! token no grant holds.
  [[nodiscard]] std::expected<ControlGrant, AppError> authenticate(std::string_view token);

  //! Publishes the endpoint's address (replacing an earlier one).
  [[nodiscard]] std::expected<void, AppError> set_address(os::SocketAddress address);
  //! The endpoint's address; "App control is not listening" before it starts.
  [[nodiscard]] std::expected<os::SocketAddress, AppError> address();

  //! Calls `visit` for each provider-terminal grant of `agent` while the table
  //! is locked; false when the table's lock failed.
  template <class Visit>
  bool for_each_terminal_grant(Uuid agent, Visit visit) {
    auto lock = grants_mu_.lock();
    if (!lock) return false;
    for (const auto& [token, grant] : grants_) {
      if (grant.agent == agent && grant.terminal) visit(*grant.terminal);
    }
    return true;
  }

 private:
  PoisonMutex grants_mu_;
  std::unordered_map<std::string, ControlGrant> grants_;  // guarded by grants_mu_
  PoisonMutex address_mu_;
  std::optional<os::SocketAddress> address_;  // guarded by address_mu_
};

//! Keeps a provider-terminal grant alive: dropping it revokes the grant,
//! when the host still exists. Owned by the provider-terminal launcher for
//! as long as its terminal runs.
class ControlGrantGuard {
 public:
  ControlGrantGuard(std::string token, std::weak_ptr<GrantHost> host)
      : token_(std::move(token)), host_(std::move(host)) {}
  ControlGrantGuard(ControlGrantGuard&& other) noexcept
      : token_(std::exchange(other.token_, {})), host_(std::move(other.host_)) {}
  ControlGrantGuard& operator=(ControlGrantGuard&&) = delete;
  ControlGrantGuard(const ControlGrantGuard&) = delete;
  ControlGrantGuard& operator=(const ControlGrantGuard&) = delete;
  ~ControlGrantGuard();

  const std::string& token() const { return token_; }

 private:
  std::string token_;
  std::weak_ptr<GrantHost> host_;
};

//! A provider terminal's grant: its token, the endpoint and the guard that revokes it.
struct TerminalGrant {
  std::string token;
  os::SocketAddress address;
  ControlGrantGuard guard;
};

//! Issues the grant of a provider terminal that `opener` opened for `agent`
//! (the record as found in the current state): "Provider terminal no longer
//! owns this agent" when no provider terminal holds the agent; the state
//! load's, the address cell's and the table's failures otherwise. The grant
//! is bound to the agent's configuration, desktop and account as they are now,
//! and its inbox starts at the state's revision with the results of the
//! agent's terminal-started workflow jobs already counted as announced.
[[nodiscard]] std::expected<TerminalGrant, AppError> issue_terminal_grant(const std::shared_ptr<GrantHost>& host,
                                                            const domain::Agent& agent, domain::Principal opener);

//! A fresh token: two random version-4 identifiers as 32 hexadecimal digits each.
std::string make_control_token();
//! Compares two tokens of 64 bytes without stopping at the first difference.
bool tokens_equal(std::string_view a, std::string_view b);

//! Checks a grant against the state, in order: the local user is always
//! valid; the agent must exist ("Agent no longer exists"); a supervised-run
//! grant's run must be the agent's current run ("Agent control grant has
//! expired"); a provider-terminal grant must still match its agent, account,
//! sign-in and opener. `caller_holds_store` is true inside a store
//! transaction: the agent runtime's ownership lock is then only tried.
[[nodiscard]] std::expected<void, AppError> validate_control_grant(GrantHost& host, const domain::AppState& state,
                                                     const ControlGrant& grant, bool caller_holds_store);

//! The account a provider-terminal grant resolves for the agent in `state`,
//! when the state holds it.
std::optional<domain::Account> terminal_account(const domain::AppState& state, Uuid agent);

}  // namespace zintu::host
