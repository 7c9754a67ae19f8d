/*
 * Reads a skill package, checks it and describes it. read_package_directory walks an open folder
 * into memory and passes the files to check_skill_package, which applies the path, collision and
 * size rules to the whole set, parses SKILL.md and computes the content digest. manifest_of then
 * copies the package's facts, without its file contents, into a manifest. The limits are validated
 * before they are used, and the first failure ends the work with an error.
 */
#include "zintu/skills/package.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "zintu/os/utf8.h"
#include "zintu/skills/files.h"
#include "zintu/skills/frontmatter.h"
#include "zintu/skills/names.h"

namespace zintu::skills {
namespace {

// Writes eight bytes, most significant first, whatever the machine's byte order: 5 becomes seven
// zero bytes and then 0x05.
void append_u64_be(std::string& out, std::uint64_t n) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
}

std::string_view strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// The walk of one package folder: what it has collected so far.
struct Walk {
  const ResourceLimits& limits;
  bool skip_manifest;
  PackageFiles files;
  // Lowercased relative paths of both files and folders, shared by the whole walk.
  std::set<std::string> lowered;
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;

  // Recurses depth first, with the package root at depth 0. A file in a folder at depth d has d +
  // 1 path components, so this bound agrees with the max_depth check in check_skill_package. Empty
  // folders use up entries but leave nothing in files.
  Result<void> visit(int dir, const std::string& path, std::uint64_t depth) {
    if (depth >= limits.max_depth) return std::unexpected(SkillError::limit("package depth"));
    const bool root = depth == 0;
    // Caps the listing at the entries still allowed; min keeps the unsigned subtraction from
    // wrapping. With a limit of 100 and 30 used, room is 70. The root gets one extra when the
    // manifest is skipped, because it is listed but not counted.
    const std::uint64_t room =
        limits.max_entries - std::min(entries, limits.max_entries) + (root && skip_manifest ? 1 : 0);
    auto listed = list_directory_entries(dir, room);
    if (!listed) return std::unexpected(std::move(listed.error()));
    for (const DirectoryEntry& entry : *listed) {
      const std::string& name = entry.name;
      if (root && skip_manifest && name == kSkillManifestName) continue;
      // Still needed beside the listing cap: siblings not yet visited are not in the count when a
      // subfolder is listed.
      if (++entries > limits.max_entries) return std::unexpected(SkillError::limit("package entries"));
      if (auto r = validate_path_component(name); !r) return r;
      const std::string rel = root ? name : path + "/" + name;
      // "Readme.md" and "README.md" would be one file on a file system that ignores case, so the
      // second is refused.
      if (!lowered.insert(ascii_lower(rel)).second) return std::unexpected(SkillError::unsafe("case-colliding paths"));
      // The listing's own record of the type, looked up by name only when
      // the file system gave none.
      auto type = entry.type ? Result<FileType>(*entry.type) : entry_type(dir, name);
      if (!type) return std::unexpected(std::move(type.error()));
      if (*type == FileType::Directory) {
        auto child = open_child_directory(dir, name);
        if (!child) return std::unexpected(std::move(child.error()));
        // The call only borrows the descriptor, so child has to stay alive until it returns.
        if (auto r = visit(child->get(), rel, depth + 1); !r) return r;
        continue;
      }
      if (*type != FileType::Regular) {
        return std::unexpected(SkillError::unsafe(fmt::format("{}: symlink or special file", rel)));
      }
      if (files.size() >= limits.max_package_files) return std::unexpected(SkillError::limit("package files"));
      // The tighter of the per-file limit and what is left of the package: with limits of 10 and
      // 25 and 18 bytes already read, the cap is 7.
      std::uint64_t cap = std::min(limits.max_file_bytes, limits.max_package_bytes - std::min(bytes, limits.max_package_bytes));
      // Matches the root file alone; "docs/SKILL.md" keeps the ordinary cap.
      if (rel == "SKILL.md") cap = std::min(cap, limits.max_skill_md_bytes);
      auto content = read_listed_file(dir, name, cap);
      if (!content) return std::unexpected(std::move(content.error()));
      bytes += content->size();
      files.emplace(rel, std::move(*content));
    }
    return {};
  }
};

}  // namespace

// Hashes a tagged list of path, size and file hash. The length before each path marks where it
// ends, so bytes cannot shift between fields and give the same input. Records are taken in the
// order given, and another order gives another digest. Changing this layout changes the digest of
// every package.
std::string package_content_digest(const std::vector<SkillFile>& files) {
  std::string input("zintu-skill-v1", 14);
  input.push_back('\0');
  for (const SkillFile& f : files) {
    append_u64_be(input, f.path.size());
    input += f.path;
    append_u64_be(input, f.bytes);
    input += f.sha256;
  }
  return sha256_hex(input);
}

Result<SkillMd> parse_skill_md(std::string_view bytes, const ResourceLimits& limits) {
  if (auto r = validate_resource_limits(limits); !r) return std::unexpected(std::move(r.error()));
  if (bytes.size() > limits.max_skill_md_bytes) return std::unexpected(SkillError::limit("SKILL.md bytes"));
  if (!os::is_valid_utf8(bytes)) return std::unexpected(SkillError::invalid("SKILL.md must be UTF-8"));
  if (bytes.find('\0') != std::string_view::npos) return std::unexpected(SkillError::invalid("NUL in SKILL.md"));
  std::size_t pos = 0;
  // Returns each line with its line ending and moves pos past it; a last line without a newline
  // still counts.
  const auto next_line = [&](std::string_view& line) {
    if (pos >= bytes.size()) return false;
    const std::size_t nl = bytes.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? bytes.size() : nl + 1;
    line = bytes.substr(pos, end - pos);
    pos = end;
    return true;
  };
  std::string_view line;
  // Nothing may come before the delimiter, not even a blank line or a byte order mark. Carriage
  // returns are stripped, but "--- " with a trailing space does not match.
  if (!next_line(line) || strip_line_end(line) != "---") {
    return std::unexpected(SkillError::invalid("SKILL.md must start with YAML frontmatter delimiter"));
  }
  std::string front;
  bool closed = false;
  while (next_line(line)) {
    if (strip_line_end(line) == "---") {
      closed = true;
      break;
    }
    front.append(line);
    // Checked per line, so collection stops soon after the limit is crossed; line endings count
    // towards it.
    if (front.size() > limits.max_frontmatter_bytes) return std::unexpected(SkillError::limit("YAML frontmatter bytes"));
  }
  if (!closed) return std::unexpected(SkillError::invalid("unclosed YAML frontmatter"));
  auto metadata = read_front_matter(front);
  if (!metadata) return std::unexpected(SkillError::invalid(fmt::format("YAML frontmatter: {}", metadata.error())));
  if (auto r = validate_skill_name(metadata->name); !r) return std::unexpected(std::move(r.error()));
  const std::string& d = metadata->description;
  // NUL is tested again on the parsed value, because a YAML escape can spell one without the raw
  // byte that was refused earlier.
  if (!has_non_white(d) || d.size() > 8192 || d.find('\0') != std::string::npos) {
    return std::unexpected(SkillError::invalid("description must be nonempty and at most 8192 bytes"));
  }
  // pos now stands just after the closing delimiter. Leading line breaks are dropped, but
  // indentation on the first text line stays.
  std::string_view body = bytes.substr(pos);
  while (!body.empty() && (body.front() == '\r' || body.front() == '\n')) body.remove_prefix(1);
  return SkillMd{std::move(*metadata), std::string(body)};
}

// Works on the file map alone, so the rules hold however the files were gathered, and the checks
// of the folder walk are repeated here.
Result<SkillPackage> check_skill_package(PackageFiles files, SkillOrigin origin, std::optional<std::string> revision,
                                         const ResourceLimits& limits) {
  if (auto r = validate_resource_limits(limits); !r) return std::unexpected(std::move(r.error()));
  std::set<std::string> lowered_files;
  std::map<std::string, std::string> folders;  // lowered form to the spelling first seen
  std::vector<SkillFile> records;
  records.reserve(files.size());
  std::uint64_t total = 0;
  for (const auto& [path, bytes] : files) {
    if (auto r = validate_relative_path(path, limits.max_depth); !r) return std::unexpected(std::move(r.error()));
    if (!lowered_files.insert(ascii_lower(path)).second) {
      return std::unexpected(SkillError::unsafe("case-colliding package files"));
    }
    // Visits each parent folder: "a/b/x" gives "a" and then "a/b". "Docs/a.md" with "docs/b.md" is
    // refused, since one lowered key would have two spellings.
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      const std::string ancestor = path.substr(0, slash);
      auto [it, fresh] = folders.emplace(ascii_lower(ancestor), ancestor);
      if (!fresh && it->second != ancestor) {
        return std::unexpected(SkillError::unsafe("case-colliding package directories"));
      }
    }
    if (bytes.size() > limits.max_file_bytes) return std::unexpected(SkillError::limit(fmt::format("file bytes: {}", path)));
    // An unsigned sum that wraps comes out smaller than before, so this catches overflow before
    // the total is compared with its limit.
    if (total + bytes.size() < total) return std::unexpected(SkillError::limit("package bytes"));
    total += bytes.size();
    records.push_back(SkillFile{path, bytes.size(), sha256_hex(bytes)});
  }
  // Has to wait until all folders are known. A file "docs" beside "Docs/a.md" is caught, as both
  // sides are lowered.
  for (const std::string& lower : lowered_files) {
    if (folders.contains(lower)) return std::unexpected(SkillError::unsafe("package file used as a directory"));
  }
  // Folders are counted from the paths: "SKILL.md", "a/y" and "a/b/x" make 3 files and 2 folders,
  // so 5 entries.
  const std::uint64_t entries = files.size() + folders.size();
  if (files.size() > limits.max_package_files || total > limits.max_package_bytes || entries > limits.max_entries) {
    return std::unexpected(SkillError::limit("package files, entries, or bytes"));
  }
  // The spelling must match exactly; "skill.md" does not count.
  auto skill_md = files.find("SKILL.md");
  if (skill_md == files.end()) return std::unexpected(SkillError::invalid("SKILL.md is required at the package root"));
  auto parsed = parse_skill_md(skill_md->second, limits);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // The order matters below: the digest reads the records before they are moved into the package.
  SkillPackage package;
  package.metadata = std::move(parsed->metadata);
  package.body = std::move(parsed->body);
  package.content_sha256 = package_content_digest(records);
  package.files = std::move(records);
  package.revision = std::move(revision);
  package.origin = std::move(origin);
  package.total_bytes = total;
  package.contents = std::move(files);
  return package;
}

// With skip_manifest, a manifest in the root folder is left out of the files, the entry count and
// so the digest.
Result<SkillPackage> read_package_directory(int dir, SkillOrigin origin, std::optional<std::string> revision,
                                            const ResourceLimits& limits, bool skip_manifest) {
  if (auto r = validate_resource_limits(limits); !r) return std::unexpected(std::move(r.error()));
  Walk walk{limits, skip_manifest, {}, {}, 0, 0};
  if (auto r = walk.visit(dir, "", 0); !r) return std::unexpected(std::move(r.error()));
  return check_skill_package(std::move(walk.files), std::move(origin), std::move(revision), limits);
}

// install_name is stored beside the metadata and may differ from the name in SKILL.md. The package
// itself is left unchanged.
SkillManifest manifest_of(const SkillPackage& package, std::string_view install_name,
                          std::optional<PluginIdentity> plugin) {
  SkillManifest manifest;
  manifest.schema_version = 1;
  manifest.install_name = std::string(install_name);
  manifest.metadata = package.metadata;
  manifest.origin = package.origin;
  manifest.plugin = std::move(plugin);
  manifest.revision = package.revision;
  manifest.content_sha256 = package.content_sha256;
  manifest.files = package.files;
  manifest.total_bytes = package.total_bytes;
  return manifest;
}

}  // namespace zintu::skills
