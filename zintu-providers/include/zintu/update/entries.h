#pragma once
// The two entries of the host's provider-update worker. update_provider
// updates an installed provider tool through the channel that installed it:
// its own npm when the launcher is proven to be an npm installation, Homebrew
// when it lies in a Cellar or Caskroom, else the tool's own update command;
// then it verifies the result. upgrade_provider_major migrates OpenCode 1 to
// OpenCode 2 (zintu/update/opencode.h). Neither installs a missing tool or
// changes how a tool was installed; what cannot be proven is refused with
// the channel the user should use.
//
// Both block until done (at most 300 seconds of updater work); they share
// nothing and may run on any thread. The host's environment (PATH, HOME,
// TMPDIR …) is read as the update starts.

#include <optional>
#include <string>
#include <string_view>

#include "zintu/provider_start/lookup.h"
#include "zintu/update/update.h"

namespace zintu::providers {

//! The whole time an update may take.
inline constexpr std::chrono::seconds kUpdateBudget{300};

LaunchResult<UpdateOutcome> update_provider(Provider provider, const ExecutableOverrides& overrides,
                                            const UpdateSettings& settings = {});
//! OpenCode only; any other provider is Unsupported "major-version migration".
LaunchResult<UpdateOutcome> upgrade_provider_major(Provider provider, const ExecutableOverrides& overrides,
                                                   const UpdateSettings& settings = {});

//! The string of npm's `view … --json` answer: one JSON string, with only
//! space, tab, CR and LF around it.
std::optional<std::string> parse_npm_version(std::string_view output);

//! The first absolute entry of the map's PATH that holds an executable "npm".
std::optional<std::string> find_npm_on_path(const Env& env);

}  // namespace zintu::providers
