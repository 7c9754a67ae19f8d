#pragma once
// Desktop profiles: every desktop has a private home shared by its terminals
// and command-line tools (`desktop-profiles/{desktop}/home`) and a support
// directory for the files the host generates for them (`…/support`). Opening
// a profile creates or checks its layout; preparing a command sets its home
// and configuration locations, search path, Git and GitHub CLI settings, the
// desktop's saved variables, the GitHub CLI wrapper and shell hook, and opens
// the profile to a confined command: read-only to any command (agent runs and
// provider terminals share it), writable only to the desktop's own shells.
//
// Directories are 0700 and files 0600, owned by this user and reached without
// links; anything that looks replaced is refused, only permission bits are
// narrowed. Stateless; any thread; a failed preparation starts nothing.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "environment/desktop_environments.h"
#include "environment/shell_startup.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"

namespace zintu::environment {

inline constexpr std::string_view kProfilesDir = "desktop-profiles";

//! The text a new desktop shell's `.zshrc` starts with (414 bytes).
extern const std::string_view kDefaultZshrc;

struct DesktopProfile {
  std::filesystem::path home;
  std::filesystem::path support;
  //! The desktop's saved variables, as loaded when the profile was opened.
  DesktopEnvironment environment;
};

//! Creates what is missing of the profile and checks what exists.
[[nodiscard]] std::expected<DesktopProfile, AppError> open_desktop_profile(const std::filesystem::path& data_dir,
                                                             const Uuid& desktop);

//! Prepares any command to run in the desktop: the caller has set the
//! program, arguments, HOME and its own variables; saved variables never
//! replace what the caller or the preparation set. A confined command reads
//! the support directory and the profile home and writes neither.
[[nodiscard]] std::expected<void, AppError> prepare_desktop_command(const DesktopProfile& profile, TerminalCommand& command);

//! Prepares the desktop's interactive zsh (the caller set the program):
//! the profile home as HOME and ZDOTDIR, the XDG locations, history, and
//! arguments that start an interactive zsh with mask 077; a confined shell
//! writes the profile home.
[[nodiscard]] std::expected<void, AppError> prepare_desktop_shell(const DesktopProfile& profile, TerminalCommand& command);

//! The saved variables' names, in name order.
std::vector<std::string> desktop_environment_names(const DesktopProfile& profile);
//! The saved values that are not empty, in name order of their variables.
std::vector<std::string> desktop_environment_values(const DesktopProfile& profile);

//! Creates (0700) or checks one profile directory; narrows group or other bits.
[[nodiscard]] std::expected<std::filesystem::path, AppError> ensure_profile_directory(const std::filesystem::path& path);
//! Checks one existing profile file; narrows group or other bits to 0600.
[[nodiscard]] std::expected<void, AppError> check_profile_file(const std::filesystem::path& path);
//! The path as UTF-8 text, or "The desktop profile path is not UTF-8".
[[nodiscard]] std::expected<std::string, AppError> profile_path_text(const std::filesystem::path& path);

}  // namespace zintu::environment
