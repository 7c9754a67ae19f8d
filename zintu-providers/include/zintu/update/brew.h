#pragma once
// Homebrew installations of provider tools: the proof that a launcher lies in
// one Homebrew package of the provider (its prefix, token, formula or cask),
// what Homebrew itself says of that package, the environment of every
// Homebrew command, and the Homebrew update, which refreshes the index, leaves
// a current package alone, refuses a pinned one, upgrades an outdated one and
// then proves that the launcher runs the current release.
//
// The only program run is the detected prefix's bin/brew (and the launcher's
// `--version`). Paths handed in are canonical unless named "as found".
// Stateless; the update runs on the host's thread for one provider update.

#include <optional>
#include <string>
#include <string_view>

#include "zintu/json/value.h"
#include "zintu/update/update.h"

namespace zintu::providers {

struct BrewPackage {
  //! The folder holding Cellar or Caskroom.
  std::string prefix;
  //! The package folder right below Cellar or Caskroom.
  std::string token;
  bool cask = false;
};

//! Same kind, prefixes equal component by component, same token.
bool same_brew_package(const BrewPackage& a, const BrewPackage& b);

//! The package of the nearest Cellar or Caskroom above the launcher, when its
//! token is the provider's.
std::optional<BrewPackage> detect_brew_package(Provider provider, std::string_view path);
//! The installed version folder the launcher lies in.
std::optional<std::string> brew_version_dir(const BrewPackage& package, std::string_view path);
//! Whether Homebrew lists the launcher's version folder as installed.
bool brew_install_matches(const BrewPackage& package, const json::Value& info, std::string_view path);
//! Installed, not outdated, in the current release's folder (with a formula's
//! revision), and the launcher printed that release.
bool brew_is_current(const BrewPackage& package, const json::Value& info, std::string_view version_text,
                     std::string_view path);

//! The package's entry of `brew info --json=v2`.
LaunchResult<json::Value> brew_info(const BrewPackage& package, const Env& env, std::string_view cwd, Provider provider,
                                    UpdateDeadline deadline);
//! The environment of every Homebrew command, once the prefix's brew, its
//! `--prefix` answer and its package information agree with the launcher.
LaunchResult<Env> brew_environment(const BrewPackage& package, std::string_view path, const Env& env,
                                   std::string_view cwd, Provider provider, UpdateDeadline deadline);

//! The Homebrew update of a provider whose canonical launcher lies in a
//! Cellar or Caskroom. Each Homebrew step may go silent (StallWatch) for
//! `silence`, the other Homebrew commands too for kUpdaterSilenceLimit.
LaunchResult<UpdateOutcome> brew_update(Provider provider, std::string_view launcher, std::string_view canonical,
                                        const Env& env, std::string_view cwd, UpdateDeadline deadline,
                                        std::chrono::milliseconds silence = kUpdaterSilenceLimit);

//! "Homebrew could not verify the selected provider installation. …"
LaunchError brew_unverified();

}  // namespace zintu::providers
