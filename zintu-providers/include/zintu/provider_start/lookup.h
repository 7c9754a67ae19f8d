#pragma once
// Which file a provider launch executes: an explicit path of the request, else
// the provider's ZINTU_*_BINARY variable of the host process, else a search of
// PATH and the usual install folders. Fails with the provider's install hint.
//
// Stateless; any thread. Reads the host process's environment; the only
// process it may start is the `--help` probe of a Cursor `agent` candidate.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "zintu/launch/error.h"

namespace zintu::providers {

//! One optional explicit executable per provider, indexed by Provider.
struct ExecutableOverrides {
  std::array<std::optional<std::string>, 6> paths;

  const std::optional<std::string>& of(Provider p) const { return paths[static_cast<int>(p)]; }
  std::optional<std::string>& of(Provider p) { return paths[static_cast<int>(p)]; }
};

//! The host variable that overrides the search ("ZINTU_CURSOR_BINARY").
std::string_view executable_override_variable(Provider provider);

//! The published install script of the provider (the web site for
//! Antigravity), shown in the install hint; a setting of this build.
std::string_view install_script_url(Provider provider);

//! The command that installs the provider, as shown to the user.
std::string install_hint(Provider provider);

//! A regular file (links followed) with an execute bit set.
bool is_executable_file(const std::string& path);

//! The provider's executable as found (not resolved), or NotInstalled.
LaunchResult<std::string> find_provider_executable(Provider provider, const ExecutableOverrides& overrides);

}  // namespace zintu::providers
