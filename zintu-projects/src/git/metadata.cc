#include "zintu/git/metadata.h"

#include <sys/stat.h>

#include <array>
#include <optional>
#include <string>

#include <fmt/format.h>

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

// ----- config allow-list -----
//
// Keys git reads from a repository's own config that can name a program
// (filters, diff and merge drivers, ssh and proxy commands, editors, pagers,
// credential helpers, aliases), a transport or another repository (url
// rewrites, promisor remotes, upload-pack paths) are not on the list, so a
// repository that an agent wrote can never make a host git run execute
// anything. Hook and monitor settings are allowed because every run
// overrides them on the command line.
struct AllowedSection {
  std::string_view name;
  bool subsection;  // the keys apply to "[name "sub"]" (true) or "[name]" (false)
  std::string_view keys;  // space-separated, lower case; "*" allows every key
};

constexpr AllowedSection kAllowed[] = {
    {"core", false,
     "repositoryformatversion filemode bare logallrefupdates ignorecase precomposeunicode symlinks hookspath "
     "fsmonitor autocrlf safecrlf eol quotepath untrackedcache checkstat trustctime sharedrepository compression "
     "loosecompression bigfilethreshold abbrev commentchar splitindex sparsecheckout sparsecheckoutcone longpaths "
     "protecthfs protectntfs whitespace warnambiguousrefs preloadindex multipackindex commitgraph fscache"},
    {"extensions", false, "objectformat preciousobjects noop"},
    {"user", false, "name email signingkey useconfigonly"},
    {"author", false, "name email"},
    {"committer", false, "name email"},
    {"commit", false, "gpgsign verbose cleanup status"},
    {"tag", false, "gpgsign sort forcesignannotated"},
    {"gc", false, "auto autodetach autopacklimit reflogexpire reflogexpireunreachable pruneexpire writecommitgraph"},
    {"maintenance", false, "auto strategy"},
    {"init", false, "defaultbranch"},
    {"pull", false, "rebase ff"},
    {"push", false, "default autosetupremote followtags"},
    {"fetch", false, "prune prunetags writecommitgraph showforcedupdates"},
    {"merge", false, "ff conflictstyle log renames"},
    {"diff", false, "renames algorithm mnemonicprefix context indentheuristic colormoved noprefix"},
    {"rerere", false, "enabled autoupdate"},
    {"status", false, "showuntrackedfiles submodulesummary short branch"},
    {"color", false, "ui diff status branch interactive"},
    {"color", true, "*"},
    {"advice", false, "*"},
    {"log", false, "date decorate abbrevcommit follow"},
    {"i18n", false, "commitencoding logoutputencoding"},
    {"index", false, "version threads skiphash"},
    {"pack", false, "threads windowmemory"},
    {"lfs", false, "repositoryformatversion url locksverify fetchinclude fetchexclude"},
    {"lfs", true, "access locksverify"},
    {"remote", true,
     "url pushurl fetch push tagopt prune prunetags mirror skipdefaultupdate skipfetchall followremotehead"},
    {"branch", true, "remote merge rebase pushremote description"},
    {"submodule", true, "url active branch shallow ignore fetchrecursesubmodules"},
};

bool key_allowed(std::string_view section, bool subsection, std::string_view key) {
  for (const AllowedSection& s : kAllowed) {
    if (s.name != section || s.subsection != subsection) continue;
    if (s.keys == "*") return true;
    std::string_view keys = s.keys;
    while (!keys.empty()) {
      const std::size_t sp = keys.find(' ');
      if (keys.substr(0, sp) == key) return true;
      if (sp == std::string_view::npos) break;
      keys.remove_prefix(sp + 1);
    }
  }
  return false;
}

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
  std::string name;
  bool subsection = false;
};

// Checks a key line (from `i` in `line`) under the current section.
bool check_key_line(std::string_view line, std::size_t i, const std::optional<Section>& section) {
  if (!section) return false;
  if (i >= line.size() || !is_alpha(line[i])) return false;
  std::string key;
  while (i < line.size() && (is_alpha(line[i]) || is_digit(line[i]) || line[i] == '-')) key.push_back(lower(line[i++]));
  if ((section->name == "core" && (key == "gitdir" || key == "worktree")) ||
      (section->name == "extensions" && key == "worktreeconfig")) {
    return false;
  }
  if (!key_allowed(section->name, section->subsection, key)) return false;
  while (i < line.size() && is_blank(line[i])) ++i;
  if (i == line.size() || line[i] == '#' || line[i] == ';') return true;
  if (line[i] != '=') return false;
  ++i;
  bool quoted = false;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == '#' || c == ';')) {
      return true;
    } else if (c == '\\') {
      if (i + 1 >= line.size()) return false;
      const char e = line[i + 1];
      if (e != '\\' && e != 'b' && e != 'n' && e != 't' && e != '"') return false;
      ++i;
    }
    ++i;
  }
  return !quoted;
}

// Checks a section header line starting at `i` (the "["); sets the section.
bool check_section_line(std::string_view line, std::size_t i, std::optional<Section>& section) {
  ++i;
  const std::size_t run_start = i;
  while (i < line.size() && (is_alpha(line[i]) || is_digit(line[i]) || line[i] == '-' || line[i] == '.')) ++i;
  const std::string_view run = line.substr(run_start, i - run_start);
  if (run.empty()) return false;
  Section s;
  for (char c : run.substr(0, run.find('.'))) s.name.push_back(lower(c));
  s.subsection = run.find('.') != std::string_view::npos;
  if (i >= line.size()) return false;
  if (line[i] == ']') {
    ++i;
  } else if (is_blank(line[i])) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size() || line[i] != '"') return false;
    ++i;
    while (true) {
      if (i >= line.size()) return false;
      const char c = line[i];
      if (c == '"') break;
      if (c == '\\') {
        if (i + 1 >= line.size() || (line[i + 1] != '"' && line[i + 1] != '\\')) return false;
        ++i;
      }
      ++i;
    }
    ++i;
    if (i >= line.size() || line[i] != ']') return false;
    ++i;
    s.subsection = true;
  } else {
    return false;
  }
  if (s.name == "include" || s.name == "includeif") return false;
  section = s;
  while (i < line.size() && is_blank(line[i])) ++i;
  if (i == line.size() || line[i] == '#' || line[i] == ';') return true;
  return check_key_line(line, i, section);
}

[[nodiscard]] std::expected<void, StoreError> validate_opened(int workspace) {
  auto ws = fstat_fd(workspace);
  if (!ws) return std::unexpected(ws.error());
  const std::uint64_t device = ws->st_dev;
  const std::uint32_t owner = ws->st_uid;

  auto git = open_dir_at(workspace, ".git");
  if (!git) return std::unexpected(refusal("is not a plain directory; a gitdir file or symlink could name another repository"));
  auto git_st = fstat_fd(git->get());
  if (!git_st) return std::unexpected(git_st.error());
  if (static_cast<std::uint64_t>(git_st->st_dev) != device || git_st->st_uid != owner) {
    return std::unexpected(refusal("is not owned like its workspace"));
  }
  for (const char* name : {"commondir", "gitdir", "config.worktree"}) {
    auto st = stat_at_nofollow(git->get(), name);
    if (!st) return std::unexpected(st.error());
    if (*st) return std::unexpected(refusal(fmt::format("links to another repository ({})", name)));
  }
  std::uint64_t budget = kMetadataEntryBudget;
  if (auto w = walk_git_metadata(git->get(), device, owner, 0, budget); !w) return w;

  auto objects = open_dir_at(git->get(), "objects");
  if (!objects) return std::unexpected(refusal("has replaced objects"));
  auto info_st = stat_at_nofollow(objects->get(), "info");
  if (!info_st) return std::unexpected(info_st.error());
  if (*info_st) {
    auto info = open_dir_at(objects->get(), "info");
    if (!info) return std::unexpected(refusal("has replaced objects"));
    for (const char* name : {"alternates", "http-alternates"}) {
      auto st = stat_at_nofollow(info->get(), name);
      if (!st) return std::unexpected(st.error());
      if (*st) return std::unexpected(refusal("borrows objects from another repository"));
    }
  }
  if (!open_dir_at(git->get(), "refs")) return std::unexpected(refusal("has replaced refs"));
  auto head = stat_at_nofollow(git->get(), "HEAD");
  if (!head) return std::unexpected(head.error());
  if (!*head || !S_ISREG((*head)->st_mode)) return std::unexpected(refusal("has no plain HEAD"));

  auto config = stat_at_nofollow(git->get(), "config");
  if (!config) return std::unexpected(config.error());
  if (!*config) return {};
  if (!S_ISREG((*config)->st_mode) || (*config)->st_nlink != 1) {
    return std::unexpected(StoreError::unsafe_path("config: expected a regular file with one link"));
  }
  auto text = open_regular_file_at(git->get(), "config", "config", kConfigLimit);
  if (!text) return std::unexpected(text.error());
  if (!check_git_config_text(text->content)) {
    return std::unexpected(refusal("has unsupported config syntax or a work tree/include redirect"));
  }
  return {};
}

}  // namespace

bool check_git_config_text(std::string_view bytes) {
  if (!os::is_valid_utf8(bytes)) return false;
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  std::optional<Section> section;
  std::size_t start = 0;
  while (start <= bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (has_control(line)) return false;
    std::size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i == line.size() || line[i] == '#' || line[i] == ';') continue;
    const bool ok = line[i] == '[' ? check_section_line(line, i, section) : check_key_line(line, i, section);
    if (!ok) return false;
  }
  return true;
}

[[nodiscard]] std::expected<void, StoreError> walk_git_metadata(int dir, std::uint64_t workspace_device,
                                                  std::uint32_t workspace_owner, std::uint64_t depth,
                                                  std::uint64_t& budget) {
  if (depth > kMaxMetadataDepth) return std::unexpected(refusal("exceeds the metadata depth limit"));
  auto names = list_directory(dir, budget, budget, "");
  if (!names) return std::unexpected(names.error());
  budget -= names->size();
  for (const std::string& name : *names) {
    auto st = stat_at_nofollow(dir, name);
    if (!st) return std::unexpected(st.error());
    if (!*st) return std::unexpected(StoreError::io(ENOENT));
    if (static_cast<std::uint64_t>((*st)->st_dev) != workspace_device || (*st)->st_uid != workspace_owner) {
      return std::unexpected(refusal("has metadata not owned like its workspace"));
    }
    if (S_ISDIR((*st)->st_mode)) {
      auto child = open_dir_at(dir, name);
      if (!child) return std::unexpected(child.error());
      auto id = fd_identity(child->get());
      if (!id) return std::unexpected(id.error());
      if (id->dev != workspace_device || id->ino != static_cast<std::uint64_t>((*st)->st_ino)) {
        return std::unexpected(refusal("changed while checking metadata"));
      }
      if (auto w = walk_git_metadata(child->get(), workspace_device, workspace_owner, depth + 1, budget); !w) return w;
    } else if (S_ISREG((*st)->st_mode)) {
      if ((*st)->st_nlink != 1) {
        return std::unexpected(StoreError::unsafe_path(fmt::format("{}: expected a regular file with one link", name)));
      }
    } else {
      return std::unexpected(refusal("contains a metadata link or special file"));
    }
  }
  return {};
}

[[nodiscard]] std::expected<void, StoreError> validate_private_git_dir(int workspace) { return validate_opened(workspace); }

[[nodiscard]] std::expected<void, StoreError> validate_private_git_dir(UniqueFd workspace) {
  return validate_opened(workspace.get());
}

[[nodiscard]] std::expected<bool, StoreError> has_git_entry(int workspace) {
  auto st = stat_at_nofollow(workspace, ".git");
  if (!st) return std::unexpected(st.error());
  return st->has_value();
}

}  // namespace zintu::projects
