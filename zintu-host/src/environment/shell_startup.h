#pragma once
// The GitHub CLI wrapper and the shell start-up hook of a desktop's support
// directory. The wrapper (`support/gh`) keeps a new sign-in in the desktop's
// own configuration (`--insecure-storage`, no desktop keyring) and runs the
// real CLI; the generated zsh and bash start-up files run the user's own and
// then put the wrapper's directory back at the front of PATH.
//
// Every file is checked before it is trusted (a regular file of this user with
// one link, within 16 KiB) and rewritten by rename only when its bytes or
// mode differ. Nothing here starts a process. Stateless; any thread.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zintu/error/app_error.h"
#include "zintu/terminal/command.h"

namespace zintu::environment {

//! A command before it is prepared; confined exactly when it has a grant.
using TerminalCommand = terminal::CommandSpec;

inline constexpr std::size_t kStartupFileLimit = 16'384;

struct GitHubWrapper {
  std::filesystem::path support;
  //! The CLI as found on the search path (an entry with "gh" appended).
  std::filesystem::path cli;
  //! The same with every symbolic link resolved.
  std::filesystem::path resolved_cli;
};

//! Writes `support/gh` for the first GitHub CLI on `search_path`; none (and
//! nothing written) when no entry holds one.
[[nodiscard]] std::expected<std::optional<GitHubWrapper>, AppError> install_github_wrapper(const std::filesystem::path& support,
                                                                            std::string_view search_path);

//! Writes the start-up files and points ZDOTDIR and BASH_ENV of the command
//! at them, keeping the user's own in ZINTU_DESKTOP_SHELL_ZDOTDIR and
//! ZINTU_DESKTOP_SHELL_BASH_ENV. A command without GH_PATH or HOME is left
//! as it is.
[[nodiscard]] std::expected<void, AppError> install_shell_startup(const std::filesystem::path& support, TerminalCommand& command);

//! Creates (mode 0700) or checks a start-up directory; never repairs.
[[nodiscard]] std::expected<void, AppError> ensure_startup_directory(const std::filesystem::path& path);

//! One start-up file, mode 0600, left alone when it already holds `text`.
[[nodiscard]] std::expected<void, AppError> write_startup_file(const std::filesystem::path& path, std::string_view text);

//! The generated texts.
std::string github_wrapper_text(std::string_view cli);
std::string zsh_hook_text(std::string_view file_name, std::string_view startup_dir);
std::string bash_hook_text();

}  // namespace zintu::environment
