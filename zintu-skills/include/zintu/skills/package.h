#pragma once
// Skill packages: a set of files with a SKILL.md at the root. Every package,
// from a folder, an archive or the host's own files, passes one check that
// gives its metadata, body, file digests, totals and content digest.
//
// The checks only read; any thread may call them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/skills/error.h"
#include "zintu/skills/records.h"

namespace zintu::skills {

//! Relative path ("/" between components) to the file's bytes, in byte order.
using PackageFiles = std::map<std::string, std::string>;

struct SkillPackage {
  std::optional<PluginIdentity> plugin;
  SkillMetadata metadata;
  std::string body;
  std::string content_sha256;
  std::vector<SkillFile> files;
  std::optional<std::string> revision;
  SkillOrigin origin;
  std::uint64_t total_bytes = 0;
  PackageFiles contents;
};

struct SkillMd {
  SkillMetadata metadata;
  std::string body;
};

//! Checks the file set and builds the package (plugin absent).
Result<SkillPackage> check_skill_package(PackageFiles files, SkillOrigin origin, std::optional<std::string> revision,
                                         const ResourceLimits& limits);
//! Reads the package below an open folder, never following a link, then checks
//! it. With `skip_manifest` the library's manifest at the root is left out.
Result<SkillPackage> read_package_directory(int dir, SkillOrigin origin, std::optional<std::string> revision,
                                            const ResourceLimits& limits, bool skip_manifest);
//! The front matter and body of a SKILL.md.
Result<SkillMd> parse_skill_md(std::string_view bytes, const ResourceLimits& limits);
//! SHA-256 over "zintu-skill-v1", a zero byte, then per file its path's length
//! and bytes, its size and its hex digest (lengths big-endian 64-bit).
std::string package_content_digest(const std::vector<SkillFile>& files);

//! The library's management manifest of `package` installed as
//! `install_name`, from `plugin` when it came with one.
SkillManifest manifest_of(const SkillPackage& package, std::string_view install_name,
                          std::optional<PluginIdentity> plugin);

//! The name of the library's manifest inside an installed skill's folder.
inline constexpr std::string_view kSkillManifestName = ".zintu-skill.json";

}  // namespace zintu::skills
