#pragma once
// Ignore rules: the ".gitignore" files of a tree, read confined and bounded,
// compiled per directory, and combined into one answer per path. Only files
// named exactly ".gitignore" are read; no other exclude source is consulted.
// A rule set belongs to the one walk or check that builds it.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/filesystem/confined.h"
#include "zintu/project_records/records.h"
#include "zintu/project_records/store_error.h"

namespace zintu::projects {

//! The compiled patterns of one ignore file, relative to its directory.
class IgnoreMatcher {
 public:
  enum class Verdict { None, Exclude, Include };

  //! Compiles the lines of one file; on a malformed line, returns its number (from 1).
  [[nodiscard]] static std::expected<IgnoreMatcher, std::size_t> compile(std::string_view text, bool case_insensitive);

  //! The verdict of the last pattern that matches `path` (relative to the
  //! file's directory); directory-only patterns apply only when `is_dir`.
  Verdict match(std::string_view path, bool is_dir) const;

 private:
  struct Pattern {
    std::string glob;
    bool negated = false;
    bool dir_only = false;
    bool basename_only = false;
  };
  std::vector<Pattern> patterns_;
  bool case_insensitive_ = false;
};

//! The ignore rules of one tree, keyed by the relative path of the directory
//! holding each file (the root is "").
struct IgnoreRules {
  std::map<std::string, IgnoreMatcher, std::less<>> rules_by_dir;
  bool case_insensitive = false;
};

//! "{dir}/.gitignore", or ".gitignore" at the root.
std::string ignore_file_name(std::string_view dir_path);

//! Reads a directory's ignore file: nullopt when there is none (or it is a directory).
[[nodiscard]] std::expected<std::optional<CheckedRead>, StoreError> read_ignore_file(int dir, std::string_view dir_path,
                                                                       std::uint64_t per_file_limit,
                                                                       std::uint64_t total_limit,
                                                                       std::uint64_t& running,
                                                                       std::uint64_t root_device);

//! Compiles a directory's ignore file into the rule set, replacing an earlier entry.
[[nodiscard]] std::expected<void, StoreError> compile_ignore_rules(IgnoreRules& rules, std::string_view dir_path,
                                                     std::string_view bytes);

//! Whether the nearest rules that speak about the path or a directory above it exclude it.
bool is_ignored(const IgnoreRules& rules, std::string_view path, bool is_dir);

//! Loads the ignore files of a directory and of every subdirectory that may be entered.
[[nodiscard]] std::expected<void, StoreError> load_nested_ignore_rules(int dir, std::string_view dir_path, IgnoreRules& rules,
                                                         std::vector<std::string>& loaded,
                                                         std::uint64_t root_device, std::uint64_t depth);

//! The display names of every ignore file of the tree that was compiled.
[[nodiscard]] std::expected<std::vector<std::string>, StoreError> collect_ignore_files(int root);

//! Whether the ignore files of the target's directories on the path ignore it.
[[nodiscard]] std::expected<bool, StoreError> is_ignored_in_target(int target, std::string_view path, const Limits& limits);

}  // namespace zintu::projects
