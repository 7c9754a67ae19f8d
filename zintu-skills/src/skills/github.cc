/*
 * Checks and takes apart the texts that name something on GitHub: owner, repository, ref and
 * subdirectory, marketplace links, owner/repository shorthand and plugin paths. The link parser
 * and the shorthand test build their result through new_github_source, which runs
 * validate_github_source, so the same rules hold however a source was typed. The host names in
 * force are shared by the process behind a mutex and handed out as pointers to const objects, so a
 * caller keeps a consistent set while configure_github_hosts puts another in place.
 */
#include "zintu/skills/github.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "zintu/skills/url.h"
#include "zintu/json/codec.h"
#include "zintu/skills/names.h"

namespace zintu::skills {
namespace {

std::mutex hosts_mutex;
std::shared_ptr<const GitHubHosts> hosts_in_force;  // guarded by hosts_mutex

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// ASCII letters, digits and inner hyphens, 1 to 39 characters. "a-b" passes; "-a", "a-" and "a_b"
// do not.
bool valid_owner(std::string_view o) {
  if (o.empty() || o.size() > 39 || o.front() == '-' || o.back() == '-') return false;
  for (char c : o) {
    if (!is_alnum(c) && c != '-') return false;
  }
  return true;
}

bool valid_repository(std::string_view r) {
  // "." and ".." would act as path steps in the URLs built from this name. A ".git" ending is
  // refused here, so the link parser cuts it off before it validates.
  if (r.empty() || r.size() > 100 || r == "." || r == ".." || r.ends_with(".git")) return false;
  for (char c : r) {
    if (!is_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// Splits the ref at slashes and applies the rules to each piece. An empty piece stands for a
// leading, trailing or doubled slash, so "feature/x.1" passes while "/x", "x/" and "a//b" fail.
bool valid_ref(std::string_view ref) {
  if (ref.empty() || ref.size() > 200 || ref.find("..") != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = ref.find('/', start);
    const std::string_view piece = ref.substr(start, slash == std::string_view::npos ? ref.npos : slash - start);
    if (piece.empty() || piece.front() == '-' || piece.front() == '.' || piece.back() == '.' ||
        piece.ends_with(".lock")) {
      return false;
    }
    for (char c : piece) {
      if (!is_alnum(c) && c != '-' && c != '.' && c != '_') return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Drops one leading slash and all trailing ones: "/o/r/" gives "o" and "r". A doubled inner slash
// is kept as an empty segment, so "/o//r" gives three segments and the empty one later fails as a
// repository name.
std::vector<std::string> path_segments(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string> out;
  if (path.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

}  // namespace

std::shared_ptr<const GitHubHosts> github_hosts() {
  std::lock_guard lock(hosts_mutex);
  // The defaults are built on first use, under the lock, so two first callers get the same object.
  if (!hosts_in_force) hosts_in_force = std::make_shared<const GitHubHosts>();
  return hosts_in_force;
}

void configure_github_hosts(GitHubHosts hosts) {
  // Built before the lock is taken, which keeps the allocation out of the locked part. Holders of
  // the previous object keep it alive through their own pointers.
  auto next = std::make_shared<const GitHubHosts>(std::move(hosts));
  std::lock_guard lock(hosts_mutex);
  hosts_in_force = std::move(next);
}

// Starts from the struct's defaults and overrides those whose variable is set and not empty. The
// result has no effect until it is passed to configure_github_hosts.
GitHubHosts github_hosts_from_environment() {
  GitHubHosts hosts;
  const auto take = [](const char* name, std::string& into) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') into = v;
  };
  take("ZINTU_GITHUB_WEB_HOST", hosts.web);
  take("ZINTU_GITHUB_RAW_HOST", hosts.raw);
  take("ZINTU_GITHUB_API_HOST", hosts.api);
  take("ZINTU_GITHUB_ARCHIVE_HOST", hosts.archive);
  take("ZINTU_GITHUB_CA_FILE", hosts.ca_file);
  return hosts;
}

const json::Record& json_description(json::Tag<GitHubSource>) {
  static constexpr json::Field kFields[] = {
      json::field<&GitHubSource::owner>("owner"),
      json::field<&GitHubSource::repository>("repository"),
      json::field<&GitHubSource::git_ref>("git_ref"),
      json::field<&GitHubSource::subdirectory>("subdirectory"),
  };
  static constexpr json::Record kRecord = json::record("GitHubSource", kFields);
  return kRecord;
}

// Reports the first part that fails, in the order owner, repository, ref, subdirectory. An empty
// subdirectory is accepted, but an empty ref is not: callers without one pass "HEAD".
Result<void> validate_github_source(const GitHubSource& s) {
  if (!valid_owner(s.owner)) return std::unexpected(SkillError::invalid("invalid GitHub owner"));
  if (!valid_repository(s.repository)) return std::unexpected(SkillError::invalid("invalid GitHub repository"));
  if (!valid_ref(s.git_ref)) return std::unexpected(SkillError::invalid("invalid explicit Git ref"));
  if (!s.subdirectory.empty()) return validate_relative_path(s.subdirectory, 32);
  return {};
}

Result<GitHubSource> new_github_source(std::string_view owner, std::string_view repository,
                                       std::string_view git_ref, std::string_view subdirectory) {
  GitHubSource s{std::string(owner), std::string(repository), std::string(git_ref), std::string(subdirectory)};
  if (auto r = validate_github_source(s); !r) return std::unexpected(std::move(r.error()));
  return s;
}

// Decides whether a ref still has to be resolved: the fetchers use an accepted text as the commit
// itself and look up other refs first.
bool is_commit_id(std::string_view ref) { return is_lower_hex(ref, 40); }

SkillError github_marketplace_link_error() {
  return SkillError::invalid("use a GitHub repository link or a link to its marketplace JSON file");
}

// Has three outcomes: an error for a malformed link, an empty optional for a host that is not one
// of the configured ones, and otherwise a location. On the web host the path
// /o/r/blob/main/a/b.json gives owner o, repository r, ref main and file a/b.json.
Result<std::optional<GitHubMarketplaceLocation>> parse_github_marketplace_link(std::string_view link) {
  auto u = url::parse(link);
  if (!u) return std::unexpected(SkillError::invalid("enter a valid HTTPS catalog URL"));
  const auto hosts = github_hosts();
  const bool raw = url::same_authority(*u, hosts->raw);
  const bool web = url::same_authority(*u, hosts->web) || url::same_authority(*u, "www." + hosts->web);
  if (u->host.empty() || (!raw && !web)) return std::nullopt;
  std::vector<std::string> seg = path_segments(u->path);
  if (seg.size() < 2) return std::unexpected(github_marketplace_link_error());
  std::string repository = seg[1];
  // "tool.git" becomes "tool". A bare ".git" becomes empty and is then refused as a repository
  // name.
  if (repository.size() > 3 && repository.ends_with(".git")) repository.resize(repository.size() - 4);
  // A link to the repository itself means its HEAD with no file named. The raw host serves files,
  // so there this form is an error.
  if (seg.size() == 2) {
    if (raw) return std::unexpected(github_marketplace_link_error());
    auto source = new_github_source(seg[0], repository, "HEAD", "");
    if (!source) return std::unexpected(std::move(source.error()));
    return GitHubMarketplaceLocation{std::move(*source), std::nullopt};
  }
  // Index of the ref segment: /o/r/main/x.json on the raw host has it at 2, while the web host
  // puts "blob" or "raw" in between and has it at 3. The ref is one segment, and what follows it
  // is the file path.
  std::size_t ref_at = 2;
  if (!raw) {
    if (seg[2] != "blob" && seg[2] != "raw") return std::unexpected(github_marketplace_link_error());
    ref_at = 3;
  }
  // At least one segment must follow the ref, so a raw link needs four segments and a web link
  // five.
  if (seg.size() <= ref_at + 1) return std::unexpected(github_marketplace_link_error());
  std::string file;
  for (std::size_t i = ref_at + 1; i < seg.size(); ++i) {
    if (i > ref_at + 1) file.push_back('/');
    file += seg[i];
  }
  if (auto r = validate_relative_path(file, 32); !r) return std::unexpected(std::move(r.error()));
  if (file.size() <= 5 || !file.ends_with(".json")) return std::unexpected(github_marketplace_link_error());
  auto source = new_github_source(seg[0], repository, seg[ref_at], "");
  if (!source) return std::unexpected(std::move(source.error()));
  return GitHubMarketplaceLocation{std::move(*source), std::move(file)};
}

// Splits at the first slash, so a second slash lands in the repository part and is refused there:
// "o/r" is shorthand, "o/r/x" is not.
bool is_github_shorthand(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view after = text.substr(slash + 1);
  // "dir/list.json" would pass as owner and repository, so a JSON ending is taken as a sign of a
  // file path instead.
  if (after.size() >= 5 && text.ends_with(".json")) return false;
  return new_github_source(text.substr(0, slash), after, "HEAD", "").has_value();
}

// Brings a path to one form: "./plugins/a/" becomes "plugins/a". The empty text is a valid result
// and stands for the repository's top folder.
Result<std::string> plugin_relative_path(std::string_view path) {
  if (path.empty() || path.starts_with('/')) {
    return std::unexpected(SkillError::unsafe("plugin paths must be relative to their repository"));
  }
  if (path.size() > 1 && path.starts_with("./")) path.remove_prefix(2);
  while (path.ends_with('/')) path.remove_suffix(1);
  // "./" has been cut down to nothing and "." is left as it was; both mean the top folder. Empty
  // input does not get here, as it was refused at the start.
  if (path.empty() || path == ".") return std::string();
  if (auto r = validate_relative_path(path, 32); !r) return std::unexpected(std::move(r.error()));
  return std::string(path);
}

}  // namespace zintu::skills
