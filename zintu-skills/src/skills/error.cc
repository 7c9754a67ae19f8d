/*
 * Turns a skill failure's kind and detail into the message shown for it, builds the failure for an
 * errno value, and checks a set of resource limits against fixed ranges.
 */
#include "zintu/skills/error.h"

#include <fmt/format.h>

#include <array>

#include "zintu/error/app_error.h"

namespace zintu::skills {

SkillError SkillError::io(int err) {
  SkillError e(SkillErrorKind::Io, os_failure(err).text);
  // The number is kept beside its text so that callers can branch on it, as open_directory_path
  // does for ENOENT.
  e.os_error_ = err;
  return e;
}

std::string SkillError::display() const {
  static constexpr std::array<std::string_view, 9> kPrefixes = {
      "filesystem operation failed: ",
      "unsafe skill input: ",
      "skill resource limit exceeded: ",
      "invalid skill: ",
      "skill name already exists: ",
      "not a managed skill: ",
      "managed skill integrity check failed: ",
      "skill network request failed: ",
      "invalid JSON: ",
  };
  // The kind is the index, so the prefixes must stand in the order of the SkillErrorKind values.
  return fmt::format("{}{}", kPrefixes[static_cast<std::size_t>(kind_)], detail_);
}

std::string skill_error_display(const SkillError& error) { return error.display(); }

Result<void> validate_resource_limits(const ResourceLimits& l) {
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  struct Range {
    std::uint64_t value, low, high;
  };
  // Both ends are accepted: network_seconds of 300 passes and 301 does not. One value out of range
  // refuses the whole set, and the error does not say which.
  const Range ranges[] = {
      {l.max_package_files, 1, 16384},   {l.max_entries, 1, 100000},        {l.max_depth, 1, 64},
      {l.max_file_bytes, 0, kGiB},       {l.max_package_bytes, 0, kGiB},    {l.max_skill_md_bytes, 0, kMiB},
      {l.max_frontmatter_bytes, 0, kMiB}, {l.max_download_bytes, 0, kGiB},  {l.max_unpacked_bytes, 0, 2 * kGiB},
      {l.max_archive_entries, 0, 100000}, {l.max_json_bytes, 0, 16 * kMiB}, {l.max_catalog_entries, 0, 10000},
      {l.max_plugin_skills, 0, 1024},    {l.max_discovery_bytes, 0, kGiB},  {l.network_seconds, 1, 300},
  };
  for (const Range& r : ranges) {
    if (r.value < r.low || r.value > r.high) return std::unexpected(SkillError::invalid("invalid resource limits"));
  }
  return {};
}

}  // namespace zintu::skills
