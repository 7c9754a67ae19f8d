#pragma once
// The folders a provider's confinement grant opens: the account's state, the
// run's state and working folders and the executable's own folders.

#include <optional>
#include <string>
#include <vector>

#include "zintu/launch/account.h"
#include "zintu/launch/error.h"
#include "zintu/provider_start/request.h"
#include "zintu/terminal/sandbox.h"

namespace zintu::providers {

//! Read and write roots, compared by components (links not resolved).
struct RootSets {
  std::vector<std::string> read_roots;
  std::vector<std::string> write_roots;

  //! Skipped when already a read or write root.
  void add_read(const std::string& root);
  //! Takes the root out of the read roots; skipped when already a write root.
  void add_write(const std::string& root);
};

RootSets account_grant_roots(Provider provider, const LaunchAccount& account);
//! The account's state roots, the state folder, the working folder (writable
//! unless ReadOnly) and the executable's folders; AccountRequired without an
//! account.
LaunchResult<RootSets> run_grant_roots(const RunRequest& request);
//! None without a requested grant; else the grant with the roots added.
std::optional<terminal::ConfinementGrant> merge_grant_roots(std::optional<terminal::ConfinementGrant> grant,
                                                            const RootSets& roots);

}  // namespace zintu::providers
