#include "zintu/git/metadata.h"

#include <sys/stat.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "git/object_files.h"
#include "zintu/os/paths.h"
#include "zintu/os/text.h"
#include "zintu/os/utf8.h"

namespace zintu::projects {
namespace {

constexpr std::uint64_t kMaxMetadataDepth = 128;
constexpr std::uint64_t kMetadataEntryBudget = 1000000;
constexpr std::uint64_t kConfigLimit = 65536;

StoreError refusal(std::string_view phrase) {
  return StoreError::unsafe_path(
      fmt::format("the private workspace's Git metadata {}; start new work instead of reusing it", phrase));
}

// ----- config check -----
//
// The config is read with a small subset of git's syntax, so that what git
// reads is what was checked. Keys are accepted unless they send git to
// another config file, work tree or repository. Keys that name a program
// (filters, diff and merge drivers, ssh and proxy commands, editors, pagers,
// credential helpers, aliases, monitors, hooks) are accepted too: no git run
// of the host can reach them (see the runner and the attributes file), so a
// repository that a user's tools configured is copied as it is.
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Any character below U+0020 but tab, and U+007F to U+009F.
bool has_control(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < line.size()) {
      const auto d = static_cast<unsigned char>(line[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

struct Section {
  std::string name;        // lower case, before any "."
  std::string subsection;  // as written (a dotted name's rest, or the quoted name)
  bool has_subsection = false;
};

// The refusal of one line: a key when a key is refused, else the syntax.
struct LineResult {
  bool ok = true;
  std::string key;
};

// What one pass over a config text is told and gathers.
struct ConfigScan {
  bool per_worktree_allowed = false;
  std::vector<ConfigEntry>* entries = nullptr;  // every key with its value, when wanted
};

LineResult syntax_refused() { return LineResult{false, {}}; }

std::string key_name(const Section& section, std::string_view key) {
  if (!section.has_subsection) return fmt::format("{}.{}", section.name, key);
  return fmt::format("{}.{}.{}", section.name, section.subsection, key);
}

// Checks a key line (from `i` in `line`) under the current section.
LineResult check_key_line(std::string_view line, std::size_t i, const std::optional<Section>& section,
                          const ConfigScan& scan) {
  if (!section) return syntax_refused();
  if (i >= line.size() || !is_alpha(line[i])) return syntax_refused();
  std::string key;
  while (i < line.size() && (is_alpha(line[i]) || is_digit(line[i]) || line[i] == '-')) key.push_back(lower(line[i++]));
  if ((section->name == "core" && (key == "gitdir" || key == "worktree")) ||
      (section->name == "extensions" && key == "worktreeconfig" && !scan.per_worktree_allowed)) {
    return LineResult{false, key_name(*section, key)};
  }
  ConfigEntry entry{key_name(*section, key), std::nullopt};
  const auto accept = [&]() -> LineResult {
    if (scan.entries) scan.entries->push_back(std::move(entry));
    return {};
  };
  while (i < line.size() && is_blank(line[i])) ++i;
  if (i == line.size() || line[i] == '#' || line[i] == ';') return accept();
  if (line[i] != '=') return syntax_refused();
  ++i;
  // The value as git reads it: quotes removed, escapes taken, blanks at its
  // ends dropped unless quoted.
  std::string value;
  std::size_t kept = 0;  // the length of the value up to its last quoted or non-blank character
  bool quoted = false;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
      kept = value.size();
    } else if (!quoted && (c == '#' || c == ';')) {
      break;
    } else if (c == '\\') {
      if (i + 1 >= line.size()) return syntax_refused();
      const char e = line[i + 1];
      if (e != '\\' && e != 'b' && e != 'n' && e != 't' && e != '"') return syntax_refused();
      value.push_back(e == 'b' ? '\b' : e == 'n' ? '\n' : e == 't' ? '\t' : e);
      kept = value.size();
      ++i;
    } else if (!quoted && is_blank(c)) {
      if (!value.empty()) value.push_back(c);
    } else {
      value.push_back(c);
      kept = value.size();
    }
    ++i;
  }
  if (quoted) return syntax_refused();
  value.resize(kept);
  entry.value = std::move(value);
  return accept();
}

// Checks a section header line starting at `i` (the "["); sets the section.
LineResult check_section_line(std::string_view line, std::size_t i, std::optional<Section>& section,
                              const ConfigScan& scan) {
  ++i;
  const std::size_t run_start = i;
  while (i < line.size() && (is_alpha(line[i]) || is_digit(line[i]) || line[i] == '-' || line[i] == '.')) ++i;
  const std::string_view run = line.substr(run_start, i - run_start);
  if (run.empty()) return syntax_refused();
  Section s;
  const std::size_t dot = run.find('.');
  for (char c : run.substr(0, dot)) s.name.push_back(lower(c));
  if (dot != std::string_view::npos) {
    s.has_subsection = true;
    s.subsection = std::string(run.substr(dot + 1));
  }
  if (i >= line.size()) return syntax_refused();
  if (line[i] == ']') {
    ++i;
  } else if (is_blank(line[i])) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size() || line[i] != '"') return syntax_refused();
    ++i;
    std::string sub;
    while (true) {
      if (i >= line.size()) return syntax_refused();
      const char c = line[i];
      if (c == '"') break;
      if (c == '\\') {
        if (i + 1 >= line.size() || (line[i + 1] != '"' && line[i + 1] != '\\')) return syntax_refused();
        ++i;
      }
      sub.push_back(line[i]);
      ++i;
    }
    ++i;
    if (i >= line.size() || line[i] != ']') return syntax_refused();
    ++i;
    s.has_subsection = true;
    s.subsection = std::move(sub);
  } else {
    return syntax_refused();
  }
  if (s.name == "include" || s.name == "includeif") {
    // As written: git removes a section only by the name's own letter case.
    const std::string_view written = run.substr(0, dot);
    return LineResult{false, s.has_subsection ? fmt::format("{}.{}", written, s.subsection) : std::string(written)};
  }
  section = s;
  while (i < line.size() && is_blank(line[i])) ++i;
  if (i == line.size() || line[i] == '#' || line[i] == ';') return {};
  return check_key_line(line, i, section, scan);
}

// Who a ".git" belongs to decides how its refusals read: the copy's private
// repository, or the user's own repository that is about to be copied.
struct Checked {
  bool user_repository = false;
  std::string root;  // the repository's folder, for the user's texts
};

StoreError phrase_refusal(const Checked& who, std::string_view phrase) {
  if (!who.user_repository) return refusal(phrase);
  return StoreError::unsafe_path(fmt::format(
      "the Git metadata of {} {}; Zintu copies only plain, self-contained repositories", who.root, phrase));
}

std::string config_file(const Checked& who, std::string_view name) {
  const std::string file = fmt::format(".git/{}", name);
  return who.user_repository ? os::join_path(who.root, file) : file;
}

// `name` is the config file below ".git": "config" or "config.worktree".
StoreError config_refusal(const Checked& who, std::string_view name, const ConfigRefusal& why) {
  const std::string file = config_file(who, name);
  if (!who.user_repository) {
    const std::string where = why.key.empty() ? fmt::format("{} line {}", file, why.line) : fmt::format("{}: {}", file, why.key);
    return refusal(fmt::format("has unsupported config syntax or a work tree/include redirect ({})", where));
  }
  if (why.key.empty()) {
    return StoreError::unsafe_path(fmt::format(
        "{}: line {} is outside the config syntax Zintu reads; rewrite it with git config to copy this repository",
        file, why.line));
  }
  // An include names a section (no key of its own): the whole section goes.
  const bool section = why.key.starts_with("include");
  return StoreError::unsafe_path(fmt::format(
      "{}: {} points git at another config file, work tree or repository; remove it to copy this repository: git "
      "config --file {} {} {}",
      file, why.key, os::shell_quote(file), section ? "--remove-section" : "--unset-all", os::shell_quote(why.key)));
}

// git's reading of a boolean value: a key without "=" is true; "", "false",
// "no", "off" and "0" are false (in any letter case).
bool is_false(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string v;
  for (char c : *value) v.push_back(lower(c));
  return v.empty() || v == "false" || v == "no" || v == "off" || v == "0";
}

// The per-worktree config of the user's repository, which git reads beside
// ".git/config" once extensions.worktreeConfig is set. `git sparse-checkout`
// leaves one behind even after `git sparse-checkout disable`; holding only
// its keys, with sparse checkout off, it changes nothing of what is copied.
// Sparse checkout on would leave files out of the work tree; any other key is
// not one the copy carries over.
[[nodiscard]] std::expected<void, StoreError> check_worktree_config(int git, const Checked& who) {
  constexpr std::string_view kName = "config.worktree";
  const std::string file = config_file(who, kName);
  auto text = open_regular_file_at(git, kName, file, kConfigLimit);
  if (!text) return std::unexpected(text.error());
  std::vector<ConfigEntry> entries;
  if (auto why = find_config_refusal(text->content, false, &entries)) {
    return std::unexpected(config_refusal(who, kName, *why));
  }
  for (const ConfigEntry& e : entries) {
    if (e.key == "core.sparsecheckout") {
      if (is_false(e.value)) continue;
      return std::unexpected(StoreError::unsafe_path(fmt::format(
          "{}: core.sparsecheckout is on, so the work tree holds only part of the repository and a copy would miss "
          "the rest; bring every file back to copy this repository: git -C {} sparse-checkout disable",
          file, os::shell_quote(who.root))));
    }
    if (e.key == "core.sparsecheckoutcone" || e.key == "index.sparse") continue;
    return std::unexpected(StoreError::unsafe_path(fmt::format(
        "{}: {} is a per-worktree setting, which a copy does not carry over; remove it (git config sets it for the "
        "whole repository if you need it) to copy this repository: git config --file {} --unset-all {}",
        file, e.key, os::shell_quote(file), os::shell_quote(e.key))));
  }
  return {};
}

// The hard links below ".git" that are not verified object files: the first
// one's path below ".git" and its number of names, and how many there are.
struct ForeignLinks {
  std::string first;
  nlink_t names = 0;
  std::uint64_t count = 0;
};

// The longest detail of a refusal that keeps its full wording; beyond it
// the wording is shortened. The command itself is never shortened: an
// owner's error carries it whole, whatever the length of the path.
constexpr std::size_t kRefusalRoom = 420;

// One refusal for every such file, ending with one command that gives each
// hard-linked file below ".git" a copy of its own; when the whole text would
// pass the room, a short one.
StoreError hard_links_refusal(const Checked& who, const ForeignLinks& links) {
  const std::string command = fmt::format(
      "cd {} && find . -type f -links +1 -exec sh -c 'for f; do cp -p \"$f\" \"$f.own\" && mv -f \"$f.own\" "
      "\"$f\"; done' sh {{}} +",
      os::shell_quote(os::join_path(who.root, ".git")));
  const bool one = links.count == 1;
  const std::string what =
      one ? fmt::format(".git/{} is a hard link (a file with {} names on this disk), not the Git object its name says",
                        links.first, links.names)
          : fmt::format(".git/{} and {} more files below .git are hard links (files with more than one name on this "
                        "disk), not the Git objects their names say",
                        links.first, links.count - 1);
  std::string text = fmt::format(
      "{}; another name could be any file. To copy this repository, give {} of {} own: {}", what,
      one ? "it a copy" : "them copies", one ? "its" : "their", command);
  if (text.size() > kRefusalRoom) {
    text = fmt::format("{} hard-linked {} below .git; to copy this repository, give {} of {} own: {}", links.count,
                       one ? "file" : "files", one ? "it a copy" : "them copies", one ? "its" : "their", command);
  }
  return StoreError::unsafe_path(std::move(text));
}

struct Walk {
  std::uint64_t device = 0;
  std::uint32_t owner = 0;
  std::uint64_t budget = 0;
  const Checked* who = nullptr;
  ForeignLinks links;  // of the user's repository, refused together after the walk
};

// Whether the directory is a git directory: a regular HEAD and an objects
// directory, as each submodule's repository below "modules/" has.
bool is_git_dir(int dir) {
  auto head = stat_at_nofollow(dir, "HEAD");
  auto objects = stat_at_nofollow(dir, "objects");
  return head && *head && S_ISREG((*head)->st_mode) && objects && *objects && S_ISDIR((*objects)->st_mode);
}

// `repo` is the path below ".git" of the repository `dir` belongs to: "" for
// the repository itself, or a submodule's repository below "modules/".
[[nodiscard]] std::expected<void, StoreError> walk(Walk& w, int dir, const std::string& path, std::uint64_t depth,
                                     const std::string& repo) {
  if (depth > kMaxMetadataDepth) return std::unexpected(phrase_refusal(*w.who, "exceeds the metadata depth limit"));
  auto names = list_directory(dir, w.budget, w.budget, "");
  if (!names) return std::unexpected(names.error());
  w.budget -= names->size();
  for (const std::string& name : *names) {
    auto st = stat_at_nofollow(dir, name);
    if (!st) return std::unexpected(st.error());
    if (!*st) return std::unexpected(StoreError::io(ENOENT));
    if (static_cast<std::uint64_t>((*st)->st_dev) != w.device || (*st)->st_uid != w.owner) {
      return std::unexpected(phrase_refusal(*w.who, "has metadata not owned like its workspace"));
    }
    const std::string child = path.empty() ? name : path + "/" + name;
    if (S_ISDIR((*st)->st_mode)) {
      auto handle = open_dir_at(dir, name);
      if (!handle) return std::unexpected(handle.error());
      auto id = fd_identity(handle->get());
      if (!id) return std::unexpected(id.error());
      if (id->dev != w.device || id->ino != static_cast<std::uint64_t>((*st)->st_ino)) {
        return std::unexpected(phrase_refusal(*w.who, "changed while checking metadata"));
      }
      const bool submodule = w.who->user_repository && child.starts_with("modules/") && is_git_dir(handle->get());
      if (auto r = walk(w, handle->get(), child, depth + 1, submodule ? child : repo); !r) return r;
    } else if (S_ISREG((*st)->st_mode)) {
      if ((*st)->st_nlink == 1) continue;
      // A plain local clone hard-links the object store it came from, and so
      // does `git submodule add` of a local path for the submodule's
      // repository below "modules/": such a link is accepted in the user's
      // repository when its content is the object its name says, so that no
      // other file can hide behind it.
      if (!w.who->user_repository) {
        return std::unexpected(StoreError::unsafe_path(fmt::format("{}: expected a regular file with one link", name)));
      }
      const std::string within = repo.empty() ? child : child.substr(repo.size() + 1);
      if (!is_verified_object_file(dir, name, within)) {
        if (w.links.count++ == 0) {
          w.links.first = child;
          w.links.names = (*st)->st_nlink;
        }
      }
    } else {
      return std::unexpected(phrase_refusal(*w.who, "contains a metadata link or special file"));
    }
  }
  return {};
}

[[nodiscard]] std::expected<void, StoreError> validate_opened(int workspace, const Checked& who) {
  auto ws = fstat_fd(workspace);
  if (!ws) return std::unexpected(ws.error());
  const std::uint64_t device = ws->st_dev;
  const std::uint32_t owner = ws->st_uid;

  auto git = open_dir_at(workspace, ".git");
  if (!git) {
    return std::unexpected(
        phrase_refusal(who, "is not a plain directory; a gitdir file or symlink could name another repository"));
  }
  auto git_st = fstat_fd(git->get());
  if (!git_st) return std::unexpected(git_st.error());
  if (static_cast<std::uint64_t>(git_st->st_dev) != device || git_st->st_uid != owner) {
    return std::unexpected(phrase_refusal(who, "is not owned like its workspace"));
  }
  for (const char* name : {"commondir", "gitdir"}) {
    auto st = stat_at_nofollow(git->get(), name);
    if (!st) return std::unexpected(st.error());
    if (*st) return std::unexpected(phrase_refusal(who, fmt::format("links to another repository ({})", name)));
  }
  auto worktree_config = stat_at_nofollow(git->get(), "config.worktree");
  if (!worktree_config) return std::unexpected(worktree_config.error());
  if (*worktree_config) {
    if (!who.user_repository) return std::unexpected(refusal("links to another repository (config.worktree)"));
    if (auto c = check_worktree_config(git->get(), who); !c) return c;
  }
  Walk w{device, owner, kMetadataEntryBudget, &who, {}};
  if (auto r = walk(w, git->get(), "", 0, ""); !r) return r;
  if (w.links.count > 0) return std::unexpected(hard_links_refusal(who, w.links));

  auto objects = open_dir_at(git->get(), "objects");
  if (!objects) return std::unexpected(phrase_refusal(who, "has replaced objects"));
  auto info_st = stat_at_nofollow(objects->get(), "info");
  if (!info_st) return std::unexpected(info_st.error());
  if (*info_st) {
    auto info = open_dir_at(objects->get(), "info");
    if (!info) return std::unexpected(phrase_refusal(who, "has replaced objects"));
    for (const char* name : {"alternates", "http-alternates"}) {
      auto st = stat_at_nofollow(info->get(), name);
      if (!st) return std::unexpected(st.error());
      if (*st) return std::unexpected(phrase_refusal(who, "borrows objects from another repository"));
    }
  }
  if (!open_dir_at(git->get(), "refs")) return std::unexpected(phrase_refusal(who, "has replaced refs"));
  auto head = stat_at_nofollow(git->get(), "HEAD");
  if (!head) return std::unexpected(head.error());
  if (!*head || !S_ISREG((*head)->st_mode)) return std::unexpected(phrase_refusal(who, "has no plain HEAD"));

  auto config = stat_at_nofollow(git->get(), "config");
  if (!config) return std::unexpected(config.error());
  if (!*config) return {};
  if (!S_ISREG((*config)->st_mode) || (*config)->st_nlink != 1) {
    return std::unexpected(StoreError::unsafe_path("config: expected a regular file with one link"));
  }
  auto text = open_regular_file_at(git->get(), "config", "config", kConfigLimit);
  if (!text) return std::unexpected(text.error());
  // The user's repository may have a per-worktree config: it was checked above.
  if (auto why = find_config_refusal(text->content, who.user_repository)) {
    return std::unexpected(config_refusal(who, "config", *why));
  }
  return {};
}

}  // namespace

namespace {

std::optional<ConfigRefusal> scan_config(std::string_view bytes, const ConfigScan& scan) {
  if (!os::is_valid_utf8(bytes)) return ConfigRefusal{1, {}};
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  std::optional<Section> section;
  std::size_t start = 0;
  std::size_t number = 0;
  while (start <= bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(start, end - start);
    start = end + 1;
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (has_control(line)) return ConfigRefusal{number, {}};
    std::size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i == line.size() || line[i] == '#' || line[i] == ';') continue;
    LineResult r = line[i] == '[' ? check_section_line(line, i, section, scan) : check_key_line(line, i, section, scan);
    if (!r.ok) return ConfigRefusal{number, std::move(r.key)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<ConfigRefusal> find_config_refusal(std::string_view bytes, bool per_worktree_allowed,
                                                 std::vector<ConfigEntry>* entries) {
  return scan_config(bytes, ConfigScan{per_worktree_allowed, entries});
}

bool check_git_config_text(std::string_view bytes) { return !find_config_refusal(bytes); }

[[nodiscard]] std::expected<void, StoreError> walk_git_metadata(int dir, std::uint64_t workspace_device,
                                                  std::uint32_t workspace_owner, std::uint64_t depth,
                                                  std::uint64_t& budget) {
  const Checked who;
  Walk w{workspace_device, workspace_owner, budget, &who, {}};
  auto r = walk(w, dir, "", depth, "");
  budget = w.budget;
  return r;
}

[[nodiscard]] std::expected<void, StoreError> validate_private_git_dir(int workspace) {
  return validate_opened(workspace, Checked{});
}

[[nodiscard]] std::expected<void, StoreError> validate_private_git_dir(UniqueFd workspace) {
  return validate_opened(workspace.get(), Checked{});
}

[[nodiscard]] std::expected<void, StoreError> validate_source_git_dir(int root, std::string_view root_path) {
  return validate_opened(root, Checked{true, std::string(root_path)});
}

[[nodiscard]] std::expected<bool, StoreError> has_git_entry(int workspace) {
  auto st = stat_at_nofollow(workspace, ".git");
  if (!st) return std::unexpected(st.error());
  return st->has_value();
}

}  // namespace zintu::projects
