/*
 * Decides whether a path below a root directory is hidden by `.gitignore` rules. Each ignore file
 * becomes a pattern list stored in `rules_by_dir` under its directory's path relative to the root,
 * with "" for the root, and is_ignored consults these lists level by level. Two walks here fill
 * the table: collect_ignore_files descends the tree and returns the names of the ignore files it
 * used, while is_ignored_in_target opens just the directories along one path. Both load a
 * directory's own rules before judging its children, because those rules decide which children are
 * entered.
 */
#include "zintu/filesystem/ignore.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "filesystem/wildmatch.h"
#include "zintu/filesystem/secrets.h"
#include "zintu/os/utf8.h"

namespace zintu::projects {
namespace {

constexpr std::uint64_t kCollectFileLimit = 16777216;
// The root has depth 0, so a directory at depth 128 is still loaded and one at 129 is refused.
// Each level of the recursion keeps a directory descriptor open.
constexpr std::uint64_t kMaxIgnoreDepth = 128;

// Trailing blanks are dropped unless escaped with a backslash.
void trim_trailing_spaces(std::string& line) {
  // Start of the current run of blanks, or npos outside a run. "a b" followed by two blanks ends
  // with 3 here and is cut back to "a b".
  std::size_t last_space = std::string::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ') {
      if (last_space == std::string::npos) last_space = i;
    } else if (c == '\\') {
      ++i;
      // Returning keeps a line such as `a \` whole. Falling through to the resize would cut it at
      // the blank and hide the dangling backslash that compile has to reject.
      if (i >= line.size()) return;
      last_space = std::string::npos;
    } else {
      last_space = std::string::npos;
    }
  }
  if (last_space != std::string::npos) line.resize(last_space);
}

// Steps over escapes in pairs, so a glob ending in two backslashes is complete, while one ending
// in three leaves the last without a character to escape.
bool dangling_escape(std::string_view glob) {
  std::size_t i = 0;
  while (i < glob.size()) {
    if (glob[i] == '\\') {
      if (i + 1 >= glob.size()) return true;
      i += 2;
    } else {
      ++i;
    }
  }
  return false;
}

// Tells whether a directory stayed untouched between two status calls. Adding or removing an entry
// shows in the times; the access time is left out because merely listing the directory may change
// it.
bool same_dir_status(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_nlink == b.st_nlink && a.st_mode == b.st_mode &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Returns a view into `path`, valid only as long as its storage. "a/b/c" gives "a/b", and a name
// without a slash gives "", which is the root's key in the rules table.
std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Loads one directory's ignore file during a tree collection and descends.
[[nodiscard]] std::expected<void, StoreError> load_directory(int dir, std::string_view dir_path, IgnoreRules& rules,
                                               std::vector<std::string>& loaded, std::uint64_t root_device,
                                               std::uint64_t depth) {
  std::uint64_t running = 0;
  auto file = read_ignore_file(dir, dir_path, kCollectFileLimit, UINT64_MAX, running, root_device);
  if (!file) return std::unexpected(file.error());
  if (*file) {
    if (contains_private_key((*file)->content)) {
      return std::unexpected(StoreError::unsafe_path("private-key contents in ignore rules"));
    }
    // Must come before the loop below, where is_ignored already relies on this directory's rules.
    if (auto c = compile_ignore_rules(rules, dir_path, (*file)->content); !c) return c;
    loaded.push_back(ignore_file_name(dir_path));
  }
  auto names = list_directory(dir, std::nullopt, 0, "");
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (is_secret_name(name) || is_skipped_dir_name(name)) continue;
    const std::string child = child_path(dir_path, name);
    auto st = stat_at_nofollow(dir, name);
    if (!st) return std::unexpected(st.error());
    // The name was listed a moment ago, so its absence means the tree is changing; the collection
    // fails instead of returning a partial list.
    if (!*st) return std::unexpected(StoreError::io(ENOENT));
    if (!S_ISDIR((*st)->st_mode)) continue;
    // An ignored directory is not entered, so an ignore file inside it is neither compiled nor
    // listed in `loaded`.
    if (is_ignored(rules, child, true)) continue;
    auto handle = open_dir_at(dir, name);
    if (!handle) return std::unexpected(handle.error());
    auto id = fd_identity(handle->get());
    if (!id) return std::unexpected(id.error());
    // The name may point to another directory by the time it is opened. Comparing the open
    // descriptor with the earlier status catches that, and the device check keeps the walk on the
    // root's file system.
    if (id->dev != root_device || *id != identity_of(**st)) {
      return std::unexpected(StoreError::unsafe_path(fmt::format("{}: replaced directory or mount", child)));
    }
    if (auto r = load_nested_ignore_rules(handle->get(), child, rules, loaded, root_device, depth + 1); !r) return r;
  }
  return {};
}

}  // namespace

// Compiles the lines in file order, which match depends on. The error value is the line number
// counted from 1, with blank and comment lines included.
std::expected<IgnoreMatcher, std::size_t> IgnoreMatcher::compile(std::string_view text, bool case_insensitive) {
  IgnoreMatcher m;
  m.case_insensitive_ = case_insensitive;
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view raw = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    ++number;
    // Strips the carriage return of a CRLF ending only; a last line without a newline keeps its
    // '\r' as part of the pattern.
    if (end != std::string_view::npos && raw.ends_with('\r')) raw.remove_suffix(1);
    if (raw.empty() || raw[0] == '#') continue;
    std::string line(raw);
    trim_trailing_spaces(line);
    Pattern p;
    std::string_view body(line);
    if (body.starts_with('!')) {
      p.negated = true;
      body.remove_prefix(1);
    }
    if (body.ends_with('/')) {
      p.dir_only = true;
      body.remove_suffix(1);
    }
    // Checked after the trailing slash is gone, so "build/" still matches a bare name at any
    // depth. "/build" and "a/build" contain another slash and are matched against the whole path
    // relative to the ignore file's directory; such paths have no leading slash, hence the removal
    // below.
    p.basename_only = body.find('/') == std::string_view::npos;
    if (!p.basename_only && body.starts_with('/')) body.remove_prefix(1);
    if (dangling_escape(body)) return std::unexpected(number);
    if (!normalise_brackets(body, p.glob)) return std::unexpected(number);
    if (body.empty() && !p.basename_only) continue;  // "/" alone names nothing
    m.patterns_.push_back(std::move(p));
  }
  return m;
}

// Searches from the last pattern to the first, so the latest matching line wins: with "*.log"
// followed by "!keep.log", the path "keep.log" hits the second line and yields Include. None means
// no line matched, and lets is_ignored go on to the rules of a directory further up.
IgnoreMatcher::Verdict IgnoreMatcher::match(std::string_view path, bool is_dir) const {
  const std::size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    // A pattern such as "build/" does not hit files itself; files below `build` are covered when
    // is_ignored asks about their parent directories.
    if (it->dir_only && !is_dir) continue;
    const bool hit = it->basename_only
                         ? wildmatch(it->glob, base, WildFlags{.pathname = false, .casefold = case_insensitive_})
                         : wildmatch(it->glob, path, WildFlags{.pathname = true, .casefold = case_insensitive_});
    if (hit) return it->negated ? Verdict::Include : Verdict::Exclude;
  }
  return Verdict::None;
}

std::string ignore_file_name(std::string_view dir_path) {
  if (dir_path.empty()) return ".gitignore";
  return fmt::format("{}/{}", dir_path, ".gitignore");
}

// An empty optional means the directory has no ignore rules, either because `.gitignore` is absent
// or because it is a directory. `running` belongs to the caller, who can carry one byte budget
// through several reads.
[[nodiscard]] std::expected<std::optional<CheckedRead>, StoreError> read_ignore_file(int dir, std::string_view dir_path,
                                                                       std::uint64_t per_file_limit,
                                                                       std::uint64_t total_limit,
                                                                       std::uint64_t& running,
                                                                       std::uint64_t root_device) {
  auto st = stat_at_nofollow(dir, ".gitignore");
  if (!st) return std::unexpected(st.error());
  if (!*st) return std::optional<CheckedRead>();
  const std::string display = ignore_file_name(dir_path);
  // Tested before the type, so a directory mounted at this name is refused instead of passing for
  // a missing ignore file.
  if (static_cast<std::uint64_t>((*st)->st_dev) != root_device) {
    return std::unexpected(StoreError::unsafe_path(fmt::format("{}: mount boundary", display)));
  }
  if (S_ISDIR((*st)->st_mode)) return std::optional<CheckedRead>();
  auto read = read_file_within_budget(dir, ".gitignore", display, per_file_limit, total_limit, running);
  if (!read) return std::unexpected(read.error());
  return std::optional<CheckedRead>(std::move(*read));
}

// Adds one directory's rules to the table, and changes the table only once the whole text has
// compiled. Leading byte order marks are dropped first, since they would otherwise become part of
// the first pattern or keep a '#' from being seen as a comment.
[[nodiscard]] std::expected<void, StoreError> compile_ignore_rules(IgnoreRules& rules, std::string_view dir_path,
                                                     std::string_view bytes) {
  const std::string display = ignore_file_name(dir_path);
  if (!os::is_valid_utf8(bytes)) {
    return std::unexpected(StoreError::unsafe_path(fmt::format("{}: non-UTF-8 ignore rules", display)));
  }
  while (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  auto matcher = IgnoreMatcher::compile(bytes, rules.case_insensitive);
  if (!matcher) {
    return std::unexpected(
        StoreError::unsafe_path(fmt::format("{}: invalid ignore pattern on line {}", display, matcher.error())));
  }
  rules.rules_by_dir.insert_or_assign(std::string(dir_path), std::move(*matcher));
  return {};
}

// Judges the path itself, then each parent directory up to the first component, and for each of
// these asks the rule holders from the nearest directory up to the root. With "build/" at the
// root, "build/a.txt" gets no verdict as a file, but the next level, "build", is excluded, so the
// answer is true.
bool is_ignored(const IgnoreRules& rules, std::string_view path, bool is_dir) {
  const std::size_t last_slash = path.rfind('/');
  const std::string_view last = last_slash == std::string_view::npos ? path : path.substr(last_slash + 1);
  if (rules.rules_by_dir.empty()) return false;
  // Without this exception a rule such as "*" would hide the very file it was read from.
  if (!is_dir && last == ".gitignore" && rules.rules_by_dir.contains(parent_of(path))) return false;
  std::string_view level = path;
  bool level_is_dir = is_dir;
  while (!level.empty()) {
    std::string_view holder = level;
    bool settled = false;
    while (!settled) {
      // Taken before `holder` moves up: a holder without a slash has the root as its parent, which
      // is the last one to ask. The parent of "" is "" again, so without this flag the inner loop
      // would not end.
      const bool at_root = holder.find('/') == std::string_view::npos;
      holder = parent_of(holder);
      auto it = rules.rules_by_dir.find(holder);
      if (it != rules.rules_by_dir.end()) {
        // Patterns are relative to their own directory: holder "a" and level "a/b/c" give "b/c",
        // the extra 1 skipping the slash.
        const std::string_view relative = holder.empty() ? level : level.substr(holder.size() + 1);
        switch (it->second.match(relative, level_is_dir)) {
          case IgnoreMatcher::Verdict::Exclude:
            return true;
          case IgnoreMatcher::Verdict::Include:
            // Include settles this level only. With "logs/" and "!keep.log" at the root,
            // "logs/keep.log" is included as a file but still ignored because the level "logs" is
            // excluded.
            settled = true;
            break;
          case IgnoreMatcher::Verdict::None:
            break;
        }
      }
      if (at_root) break;
    }
    level = parent_of(level);
    level_is_dir = true;
  }
  return false;
}

// Guards the recursion of load_directory, which enters its children through here. The message
// spells out 128, so it has to change together with kMaxIgnoreDepth.
[[nodiscard]] std::expected<void, StoreError> load_nested_ignore_rules(int dir, std::string_view dir_path, IgnoreRules& rules,
                                                         std::vector<std::string>& loaded,
                                                         std::uint64_t root_device, std::uint64_t depth) {
  if (depth > kMaxIgnoreDepth) {
    return std::unexpected(StoreError::unsafe_path(fmt::format("{}: ignore directory depth exceeds 128", dir_path)));
  }
  return load_directory(dir, dir_path, rules, loaded, root_device, depth);
}

// Lists each directory's ignore file ahead of those nested below it. The compiled rules only steer
// the descent and are dropped at the end.
[[nodiscard]] std::expected<std::vector<std::string>, StoreError> collect_ignore_files(int root) {
  auto id = fd_identity(root);
  if (!id) return std::unexpected(id.error());
  IgnoreRules rules;
  std::vector<std::string> loaded;
  if (auto r = load_directory(root, "", rules, loaded, id->dev, 0); !r) return std::unexpected(r.error());
  return loaded;
}

// Loads rules from `target` downwards and judges each component as soon as the directories above
// it are loaded. For "a/b/c.txt" it asks about "a" and "a/b" as directories, then about
// "a/b/c.txt" as a file, and stops at the first that is ignored.
[[nodiscard]] std::expected<bool, StoreError> is_ignored_in_target(int target, std::string_view path, const Limits& limits) {
  auto parts = validate_relative_path(path);
  if (!parts) return std::unexpected(parts.error());
  // Opening "." yields a descriptor of its own, so the loop can replace `dir` at each step while
  // the caller keeps `target`.
  auto current = open_dir_at(target, ".");
  if (!current) return std::unexpected(current.error());
  UniqueFd dir = std::move(*current);
  auto root_id = fd_identity(dir.get());
  if (!root_id) return std::unexpected(root_id.error());
  IgnoreRules rules;
  std::uint64_t running = 0;
  std::string dir_path;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    auto before = fstat_fd(dir.get());
    if (!before) return std::unexpected(before.error());
    auto file =
        read_ignore_file(dir.get(), dir_path, limits.max_file_bytes, limits.max_total_bytes, running, root_id->dev);
    if (!file) return std::unexpected(file.error());
    if (*file) {
      if (contains_private_key((*file)->content)) {
        return std::unexpected(StoreError::unsafe_path(
            fmt::format("{}: private-key contents cannot be used as ignore rules", ignore_file_name(dir_path))));
      }
      if (auto c = compile_ignore_rules(rules, dir_path, (*file)->content); !c) return std::unexpected(c.error());
    }
    auto after = fstat_fd(dir.get());
    if (!after) return std::unexpected(after.error());
    // If the directory changed while its ignore file was read, the rules may not be the current
    // ones, so no verdict is given.
    if (!same_dir_status(*before, *after)) {
      return std::unexpected(
          StoreError::unsafe_path(fmt::format("{}: directory changed during ignore check", dir_path)));
    }
    const bool last = i + 1 == parts->size();
    const std::string child = child_path(dir_path, (*parts)[i]);
    if (is_ignored(rules, child, !last)) return true;
    if (last) return false;
    auto st = stat_at_nofollow(dir.get(), (*parts)[i]);
    if (!st) return std::unexpected(st.error());
    // Nothing deeper can be loaded; the rules loaded so far still speak about
    // the whole path (a root "*.log" covers "new/x.log" in a new directory).
    if (!*st || !S_ISDIR((*st)->st_mode)) return is_ignored(rules, path, false);
    auto next = open_dir_at(dir.get(), (*parts)[i]);
    if (!next) return std::unexpected(next.error());
    dir = std::move(*next);
    auto id = fd_identity(dir.get());
    if (!id) return std::unexpected(id.error());
    if (*id != identity_of(**st) || id->dev != root_id->dev) {
      return std::unexpected(
          StoreError::unsafe_path(fmt::format("{}: directory replaced or mount boundary", child)));
    }
    dir_path = child;
  }
  // Not reached in practice: validate_relative_path returns at least one part, and the last part
  // always returns from inside the loop.
  return false;
}

}  // namespace zintu::projects
