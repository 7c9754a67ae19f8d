#pragma once
// What the control grants need of the running host: the grant table, the
// current state, who owns an agent's provider terminal, the account
// service's word on a device and an account's sign-in generation. The
// control endpoint's binding (control::ControlHost) is one; the grant checks
// of control_authority.h and intelligence's re-checks of a control token ask
// through it, so they need nothing of the endpoint itself. Implementations
// hold the host only weakly or for the call.
//
// Thread contract: every member may be called from any thread at once; each
// implementation reaches shared state through its own locks.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "zintu/domain/principal.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"

namespace zintu::host {

class ControlAuthority;

class GrantHost {
 public:
  virtual ~GrantHost() = default;

  //! The grant table and the endpoint's address.
  virtual ControlAuthority& authority() = 0;

  //! The current application state, shared read-only.
  [[nodiscard]] virtual std::expected<std::shared_ptr<const domain::AppState>, AppError> load_state() = 0;

  //! Whether a provider terminal currently owns the agent. With `try_only`
  //! the agent runtime's lock is only tried: a held or failed lock gives
  //! "Agent launch ownership is busy; retry the request".
  [[nodiscard]] virtual std::expected<bool, AppError> provider_terminal_owns(const Uuid& agent, bool try_only) = 0;

  //! Whether the account service still vouches for a device principal
  //! (every other principal passes); called with the store lock held.
  [[nodiscard]] virtual std::expected<void, AppError> check_device_authorization(const domain::Principal&, const domain::AppState&) {
    return {};
  }

  //! The login generation of the account's home (`accounts/<id>` of the data
  //! directory): none when it has no readable marker.
  virtual std::optional<std::string> account_login_generation(const Uuid& account) = 0;
};

}  // namespace zintu::host
