#pragma once
// The process's options: the program version, environment lookup, option
// words and the data directory. Used by the entry and by the clients that
// reach a running host (ctl, owner, the tool bridge).

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/error/app_error.h"

namespace zintu::process {

//! The fixed prefix of the program version and the runtime revision it ends with.
inline constexpr std::string_view kVersionPrefix = "0.1.0+cloud.";
inline constexpr int kRuntimeRevision = 40;
//! The host's version: the prefix and the runtime revision, "0.1.0+cloud.40".
std::string cloud_version_text();

//! Reads an environment variable; absent when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup process_env();

//! Whether `word` can stand in an option's value place: a word starting with
//! `-` is another option (or a typo of one), never a value, so that
//! `--root --bogus` serves no directory named "--bogus".
bool is_option_value(std::string_view word);

//! The value of the first occurrence of `word` anywhere in `args`; an option
//! word that is the last element, or followed by a word that is no value,
//! has no value and counts as absent.
std::optional<std::string> find_option(std::span<const std::string> args, std::string_view word);

//! What a subcommand takes after its own word: the options followed by a
//! value, the options that stand alone (the help words always may), and the
//! sequences of other words it accepts, in place of any one word when
//! empty; without sequences it takes no other word.
struct CommandForm {
  std::vector<std::string_view> valued;
  std::vector<std::string_view> flags;
  std::vector<std::vector<std::string_view>> words;
};

//! The first fault of `args` (the subcommand's word first) against `form`:
//! "unknown option X", "option X needs a value" (a word starting with `-` in
//! its place is no value) or "unexpected word X"; none when they fit.
std::optional<std::string> argument_fault(std::span<const std::string> args, const CommandForm& form);

//! `.local/share/zintu` under HOME; an unset or empty HOME is refused with
//! "The operating system did not provide a home directory" (an empty one
//! would put the data directory under the working directory).
[[nodiscard]] std::expected<std::filesystem::path, AppError> home_data_dir(const EnvLookup& env);

//! The data directory of ZINTU_DATA_DIR, else home_data_dir. An empty value
//! is refused ("ZINTU_DATA_DIR is empty; …"): it would name the working
//! directory, and with it whichever host's data directory that is; one of
//! blanks only as well ("ZINTU_DATA_DIR holds only blanks; …").
[[nodiscard]] std::expected<std::filesystem::path, AppError> env_data_dir(const EnvLookup& env);

//! The data directory: `--root`, else `--data-dir`, else env_data_dir. Used
//! as given, never canonicalised; an empty option value is refused as well.
[[nodiscard]] std::expected<std::filesystem::path, AppError> resolve_data_dir(std::span<const std::string> args,
                                                                const EnvLookup& env);

//! What keeps `dir` from being used as the data directory, found before a
//! subcommand reaches into it; the text starts "{lead}the data directory
//! DIR" ("The data directory DIR" without a lead):
//! - something other than a folder in its place: "… is a file, not a
//!   directory; move it out of the way, or choose another data directory"
//!   ("… is not a directory; …" for what is not a file either);
//! - a folder on the way that this user may not pass through: "… cannot be
//!   reached: FOLDER belongs to user U (mode 0700) and does not let user V
//!   pass through it; choose a data directory this user can reach";
//! - any other failure to reach it (a link loop, a file in a folder's
//!   place): "… cannot be reached" over the system's reason.
//! None when it is a folder or nothing is there (a link to nothing
//! included): each caller says what that means for it.
std::optional<AppError> data_directory_fault(const std::filesystem::path& dir, std::string_view lead = {});

}  // namespace zintu::process
