#pragma once
// What every provider update shares: a controlled environment, commands run
// directly (no shell) with exactly that environment, each step under the
// update's one deadline with its output capped, the private update folder
// and its removal, the installed-version check, the refusal that names the
// channel to use instead, and the update's result.
//
// Every refusal and failure with a text is InvalidPath with that text;
// besides it an update yields Timeout, Io and Unsupported, and passes on the
// executable lookup's and the process runner's errors unchanged.
//
// Stateless; any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/launch/error.h"
#include "zintu/provider_start/helper.h"
#include "zintu/launch/profile.h"
#include "zintu/runtime_files/environment.h"

namespace zintu::providers {

//! What a successful update reports.
struct UpdateOutcome {
  //! The installed major version; OpenCode only.
  std::optional<std::uint64_t> installed_major;
  std::string message;
  friend bool operator==(const UpdateOutcome&, const UpdateOutcome&) = default;
};

//! The outcome with the major version of `version` for OpenCode.
UpdateOutcome update_outcome(Provider provider, std::string_view version, std::string message);

//! Where the update's commands run, and with what.
struct UpdateEnvironment {
  Env env;
  std::string cwd;
};

//! The launch base without SSH_AUTH_SOCK, with CI=1, NO_COLOR=1 and
//! TERM=dumb; the working folder is HOME when absolute, else "/".
UpdateEnvironment update_environment(const Env& host = host_environment());

//! Puts `dirs` in front of PATH; relative and empty entries (given or already
//! there) are dropped. A kept entry holding ":" fails with "The updater search
//! path is invalid." and leaves the map as it was.
LaunchResult<void> prepend_update_path(Env& env, const std::vector<std::string>& dirs);

//! `program` started directly, its environment exactly `env` and PWD = `cwd`,
//! in `cwd`. The caller appends the arguments to argv.
terminal::ProcessCommand update_command(std::string_view program, const Env& env, std::string_view cwd);

using UpdateDeadline = std::chrono::steady_clock::time_point;

//! One step with the time left before `deadline`: Timeout without starting
//! anything once it has passed; the runner's failures unchanged; a non-zero
//! exit "The {provider} updater failed (exit {code or signal}). …".
LaunchResult<CapturedOutput> run_update_command(const terminal::ProcessCommand& command, Provider provider,
                                                UpdateDeadline deadline, std::size_t cap);

//! "zintu-provider-update-{uuid}" made 0700 in the host's TMPDIR (else /tmp);
//! Io when it cannot be made. The caller removes it (ScratchDirGuard).
LaunchResult<std::string> make_update_dir();

//! The launcher's `--version` line (at most 10 s, 1024 bytes): its first
//! line with more than white space, control characters removed, at most 160
//! characters.
LaunchResult<std::string> check_installed_version(std::string_view program, const Env& env, std::string_view cwd,
                                                  UpdateDeadline deadline);

//! InvalidPath "Update this {provider} installation with {method}, then retry.
//! Zintu did not run a native updater or change the installation method."
LaunchError update_refusal(Provider provider, std::string_view method);

//! Whether some line's first word is exactly "update".
bool lists_update_command(std::string_view help);

//! The text when it is 1 to 96 bytes of ASCII letters, digits, "+", "-" and
//! "." beginning with a digit; else none.
std::optional<std::string> valid_release_version(std::optional<std::string> text);

//! Whether the path itself (a link not followed) is a regular file, or does
//! not exist; false for anything else and any other failure.
bool regular_file_or_missing(const std::string& path);

//! Removes the tree at its path when dropped (a link at the path is removed,
//! not followed); every failure is ignored.
class ScratchDirGuard {
 public:
  explicit ScratchDirGuard(std::string path) : path_(std::move(path)) {}
  ScratchDirGuard(const ScratchDirGuard&) = delete;
  ScratchDirGuard& operator=(const ScratchDirGuard&) = delete;
  ~ScratchDirGuard();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

//! The public npm registry the npm updates name; a setting.
struct UpdateSettings {
  std::string npm_registry = "https://registry.npmjs.org/";
};

}  // namespace zintu::providers
