/*
 * Reads the command line and the environment, chooses the data directory and words the refusals
 * for what cannot be used. argument_fault checks a whole command line against the accepted form,
 * while find_option fetches the value of one option. resolve_data_dir tries the options first,
 * then env_data_dir, which falls back to home_data_dir only when its variable is unset. The
 * environment comes in through a lookup function, so callers can supply another.
 * data_directory_fault looks at the file system but changes nothing there.
 */
#include "process/options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "zintu/os/paths.h"
#include "zintu/os/text.h"

namespace zintu::process {

std::string cloud_version_text() { return fmt::format("{}{}", kVersionPrefix, kRuntimeRevision); }

// The name is copied because getenv needs a terminating zero. A variable set to nothing gives an
// empty string, not nullopt, a difference env_data_dir relies on.
EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

// An empty word counts as a value, which lets resolve_data_dir refuse it with its own message; a
// lone "-" does not.
bool is_option_value(std::string_view word) { return !word.starts_with('-'); }

// The first occurrence decides: when no value follows it, a later occurrence is not looked at. The
// value must be a separate word, so "--root=/a" does not match "--root".
std::optional<std::string> find_option(std::span<const std::string> args, std::string_view word) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == word) {
      if (i + 1 < args.size() && is_option_value(args[i + 1])) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Returns the message for the first fault found, or nullopt when the words fit. Options are judged
// before the word sequences, and args[0] is not examined.
std::optional<std::string> argument_fault(std::span<const std::string> args, const CommandForm& form) {
  const auto among = [](const std::vector<std::string_view>& list, std::string_view word) {
    return std::ranges::find(list, word) != list.end();
  };
  // A lone "-" and an empty string count as plain words.
  const auto is_option = [](std::string_view word) { return word.size() > 1 && word.front() == '-'; };
  std::vector<std::string_view> words;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (!is_option(word)) {
      words.push_back(word);
    } else if (among(form.valued, word)) {
      const bool has_value = i + 1 < args.size() && is_option_value(args[i + 1]);
      if (!has_value) return fmt::format("option {} needs a value", word);
      // Steps over the value so that it is not counted among the plain words.
      ++i;
    } else if (!among(form.flags, word) && word != "--help" && word != "-h") {
      return fmt::format("unknown option {}", word);
    }
  }
  // An empty string in a sequence stands for any one word: {"add", ""} fits "add x" but not "add".
  // A form without sequences accepts no plain words.
  const bool fits = std::ranges::any_of(form.words, [&](const std::vector<std::string_view>& sequence) {
    return sequence.size() == words.size() &&
           std::ranges::equal(sequence, words, [](std::string_view want, std::string_view got) {
             return want.empty() || want == got;
           });
  });
  if (fits || (form.words.empty() && words.empty())) return std::nullopt;
  if (words.empty()) return std::string("a word is missing");
  // The first word past what any accepted sequence begins with.
  std::size_t matched = 0;
  for (const auto& sequence : form.words) {
    std::size_t n = 0;
    while (n < sequence.size() && n < words.size() && (sequence[n].empty() || sequence[n] == words[n])) ++n;
    // Only a sequence matched to its end counts. With {"list"} accepted, "list extra" gives 1 and
    // the message names "extra"; "lost" gives 0 and is named itself.
    if (n == sequence.size()) matched = std::max(matched, n);
  }
  // Keeps the index in range; words is not empty here, so the subtraction cannot wrap.
  if (matched >= words.size()) matched = words.size() - 1;
  return fmt::format("unexpected word {}", words[matched]);
}

[[nodiscard]] std::expected<std::filesystem::path, AppError> resolve_data_dir(std::span<const std::string> args,
                                                                const EnvLookup& env) {
  // "--root" wins over "--data-dir" wherever they stand on the command line.
  for (const char* option : {"--root", "--data-dir"}) {
    auto given = find_option(args, option);
    if (!given) continue;
    if (given->empty()) {
      return std::unexpected(AppError::from_text(fmt::format("{} is empty; give it the data directory", option)));
    }
    // As of ZINTU_DATA_DIR: a folder named " " is never what was meant.
    if (os::trim_white_space(*given).empty()) {
      return std::unexpected(
          AppError::from_text(fmt::format("{} holds only blanks; give it the data directory", option)));
    }
    return std::filesystem::path(*given);
  }
  return env_data_dir(env);
}

[[nodiscard]] std::expected<std::filesystem::path, AppError> env_data_dir(const EnvLookup& env) {
  auto from_env = env("ZINTU_DATA_DIR");
  if (!from_env) return home_data_dir(env);
  if (from_env->empty()) {
    return std::unexpected(AppError::from_text(
        "ZINTU_DATA_DIR is empty; set it to the data directory, or unset it for ~/.local/share/zintu"));
  }
  // Blanks are what a stray quote or a line break in a shell script leaves:
  // a folder named " " in the working directory is never what was meant.
  if (os::trim_white_space(*from_env).empty()) {
    return std::unexpected(AppError::from_text(
        "ZINTU_DATA_DIR holds only blanks; set it to the data directory, or unset it for ~/.local/share/zintu"));
  }
  // Returned as written: blanks around a name stay, and a relative path stays relative.
  return std::filesystem::path(*from_env);
}

[[nodiscard]] std::expected<std::filesystem::path, AppError> home_data_dir(const EnvLookup& env) {
  auto home = env("HOME");
  // An empty HOME would yield the relative path ".local/share/zintu", under the working directory.
  if (!home || home->empty()) {
    return std::unexpected(AppError::from_text("The operating system did not provide a home directory"));
  }
  return std::filesystem::path(*home) / ".local/share/zintu";
}

namespace {

// The first folder on the way to `path` that this user may not pass
// through, described with its owner and mode; none when no folder refuses.
std::optional<std::string> impassable_folder(const std::filesystem::path& path) {
  std::error_code ec;
  const std::string whole = std::filesystem::absolute(path, ec).native();
  if (ec) return std::nullopt;
  std::string reached = "/";
  // stat needs search permission on the folders above a name, not on the name itself. For
  // /home/a/b with /home/a closed to this user, /home/a is still examined and /home/a/b fails with
  // EACCES, so `reached` names the folder that refuses.
  for (const std::string_view name : os::path_components(whole)) {
    const std::string next = os::join_path(reached, name);
    struct stat st {};
    if (::stat(next.c_str(), &st) == 0) {
      reached = next;
      continue;
    }
    // errno is tested before the second stat can change it; that call fills `st` again with the
    // owner and mode of `reached`.
    if (errno != EACCES || ::stat(reached.c_str(), &st) != 0) return std::nullopt;
    // The mask drops the file type bits, so 040700 is shown as 0700.
    return fmt::format("{} belongs to user {} (mode {:04o}) and does not let user {} pass through it; choose a data "
                       "directory this user can reach",
                       reached, st.st_uid, st.st_mode & 07777, ::geteuid());
  }
  return std::nullopt;
}

}  // namespace

// An existing directory and a missing one both give no fault; permissions inside an existing
// directory are not tested.
std::optional<AppError> data_directory_fault(const std::filesystem::path& dir, std::string_view lead) {
  // `lead` opens the sentence, so "the" gets its capital only when `lead` is empty.
  const std::string named = fmt::format("{}{}he data directory {}", lead, lead.empty() ? "T" : "t", dir.native());
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return AppError::from_text(
        fmt::format("{} is {}; move it out of the way, or choose another data directory", named,
                    S_ISREG(st.st_mode) ? "a file, not a directory" : "not a directory"));
  }
  // Saved at once, since the calls below may overwrite errno.
  const int err = errno;
  if (err == ENOENT) return std::nullopt;
  // When no refusing folder can be named, the general message below is used.
  if (err == EACCES) {
    if (std::optional<std::string> folder = impassable_folder(dir)) {
      return AppError::wrap(os_failure(err), fmt::format("{} cannot be reached: {}", named, *folder));
    }
  }
  return AppError::wrap(os_failure(err), fmt::format("{} cannot be reached", named));
}

}  // namespace zintu::process
