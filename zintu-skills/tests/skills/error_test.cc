/*
 * Pins the text of each kind of skill error and the ranges that resource limits must lie in. Both
 * tests run tables: the first compares display text, the second changes a default ResourceLimits
 * through a small function and checks whether validation accepts it. Other tests compare whole
 * messages, so a changed prefix here shows up in them as well.
 */
#include "zintu/skills/error.h"

#include <gtest/gtest.h>

namespace zintu::skills::error_test {
namespace {

TEST(SkillError, TextFormIsThePrefixAndTheDetail) {
  // An I/O error keeps its errno, and its detail is the system's text followed by the number, as
  // in "(os error 2)" for ENOENT.
  const std::pair<SkillError, std::string_view> cases[] = {
      {SkillError(SkillErrorKind::NameExists, "pdf"), "skill name already exists: pdf"},
      {SkillError(SkillErrorKind::NotManaged, "x"), "not a managed skill: x"},
      {SkillError(SkillErrorKind::IntegrityFailed, "pdf"), "managed skill integrity check failed: pdf"},
      {SkillError::unsafe("a"), "unsafe skill input: a"},
      {SkillError::limit("input bytes"), "skill resource limit exceeded: input bytes"},
      {SkillError::invalid("b"), "invalid skill: b"},
      {SkillError::network("c"), "skill network request failed: c"},
      {SkillError::json("d"), "invalid JSON: d"},
      {SkillError::io(ENOENT), "filesystem operation failed: No such file or directory (os error 2)"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(skill_error_display(e), want);
  EXPECT_EQ(SkillError::io(ENOENT).os_error(), ENOENT);
}

TEST(ResourceLimits, RangesAreInclusive) {
  EXPECT_TRUE(validate_resource_limits(ResourceLimits{}));
  using Set = void (*)(ResourceLimits&);
  // Rows come in pairs around a bound: 300 seconds passes and 301 fails. Zero is refused for the
  // seconds, the package files and the entries.
  const std::pair<Set, bool> cases[] = {
      {[](ResourceLimits& l) { l.network_seconds = 300; }, true},
      {[](ResourceLimits& l) { l.network_seconds = 301; }, false},
      {[](ResourceLimits& l) { l.network_seconds = 0; }, false},
      {[](ResourceLimits& l) { l.max_depth = 64; }, true},
      {[](ResourceLimits& l) { l.max_depth = 65; }, false},
      {[](ResourceLimits& l) { l.max_package_files = 16384; }, true},
      {[](ResourceLimits& l) { l.max_package_files = 16385; }, false},
      {[](ResourceLimits& l) { l.max_package_files = 0; }, false},
      {[](ResourceLimits& l) { l.max_entries = 0; }, false},
      {[](ResourceLimits& l) { l.max_unpacked_bytes = 2147483648; }, true},
      {[](ResourceLimits& l) { l.max_unpacked_bytes = 2147483649; }, false},
      {[](ResourceLimits& l) { l.max_json_bytes = 16777217; }, false},
      {[](ResourceLimits& l) {
         // These eleven limits may all be zero at once, so they have no lower bound above zero.
         l.max_file_bytes = l.max_package_bytes = l.max_skill_md_bytes = l.max_frontmatter_bytes = 0;
         l.max_download_bytes = l.max_unpacked_bytes = l.max_archive_entries = l.max_json_bytes = 0;
         l.max_catalog_entries = l.max_plugin_skills = l.max_discovery_bytes = 0;
       },
       true},
  };
  int row = 0;
  for (const auto& [set, ok] : cases) {
    // Every row starts again from the defaults, which are valid, so a refusal can only come from
    // that row's change.
    ResourceLimits l;
    set(l);
    auto r = validate_resource_limits(l);
    EXPECT_EQ(r.has_value(), ok) << row;
    if (!r) {
      // The message does not say which limit is wrong; the row number tells a failing case apart.
      EXPECT_EQ(r.error().display(), "invalid skill: invalid resource limits") << row;
    }
    ++row;
  }
}

}  // namespace
}  // namespace zintu::skills::error_test
