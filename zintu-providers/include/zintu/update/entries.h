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
// npm installs the new release into a staging folder beside the installation
// (a dot folder in the prefix's lib/node_modules, or in the project), and the
// new tree takes the old one's place in one rename only once npm has
// finished: however an update ends, the tool is its old release or its new
// one, never a half-done install. npm is asked for the latest release with a
// cache of its own, so that a registry it cannot reach is a failure with
// npm's reason rather than a stale answer from the user's cache.
//
// Both block until done (at most 300 seconds of updater work) or stopped:
// once `stop` is asked for, the step running ends with its whole process
// group, no other starts, the update folder is removed, and the result is
// stopped_error(). They share nothing and may run on any thread. The host's
// environment (PATH, HOME, TMPDIR …) is read as the update starts.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "zintu/provider_start/lookup.h"
#include "zintu/update/npm.h"
#include "zintu/update/update.h"

namespace zintu::providers {

//! What an update killed in the middle left behind, for every npm
//! installation of a provider this host finds: launcher links dangling into
//! a swapped package made again, a project manifest left behind its
//! node_modules renamed into place, and the staging and update folders no
//! running update holds removed. Every failure is ignored. Run at start.
void tidy_provider_installs(const ExecutableOverrides& overrides = {});

//! The version text the provider's launcher, found as an update finds it,
//! reports now (its `--version` check, at most 10 s and until `deadline`),
//! in the environment its update would run it in.
LaunchResult<std::string> installed_provider_version(Provider provider, UpdateDeadline deadline,
                                                     const ExecutableOverrides& overrides = {});

LaunchResult<UpdateOutcome> update_provider(Provider provider, const ExecutableOverrides& overrides,
                                            const UpdateSettings& settings = {}, std::stop_token stop = {});
//! OpenCode only; any other provider is Unsupported "major-version migration".
LaunchResult<UpdateOutcome> upgrade_provider_major(Provider provider, const ExecutableOverrides& overrides,
                                                   const UpdateSettings& settings = {}, std::stop_token stop = {});

//! The string of npm's `view … --json` answer: one JSON string, with only
//! space, tab, CR and LF around it.
std::optional<std::string> parse_npm_version(std::string_view output);

//! The npm that updates an installation: the one beside the launcher of a
//! project, or in the bin folder of a global prefix, when it is an
//! executable file; else the first on the map's PATH.
std::optional<std::string> installation_npm(const NpmInstall& install, std::string_view launcher, const Env& env);

}  // namespace zintu::providers
