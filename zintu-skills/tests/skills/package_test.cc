/*
 * Checks how a skill package is accepted or refused, from the text of SKILL.md up to a whole
 * folder on disk. The parsing tests work on strings, the package tests on in-memory maps of path
 * to content, and the folder tests on a temporary directory that is read again after each change.
 * Refusals are compared by exact message, so an input must trip the named rule and not merely
 * fail. Limits are lowered one at a time, leaving the others at their defaults, so that small
 * inputs reach them.
 */
#include "zintu/skills/package.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "skills/test_support.h"
#include "zintu/skills/files.h"
#include "zintu/skills/names.h"

namespace zintu::skills::package_test {
namespace {

using testing::TempDir;
using testing::text_of;
using testing::write_file;

// The blank line after the closing delimiter is not part of the body, which the tests expect to
// start at "Use the tools."
const std::string kSkillMd = "---\nname: pdf-tools\ndescription: Work with PDF files.\n---\n\nUse the tools.\n";

Result<SkillPackage> check(PackageFiles files, const ResourceLimits& limits = {}) {
  return check_skill_package(std::move(files), SkillOrigin{SkillOrigin::BuiltIn{"pdf-tools"}}, "1", limits);
}

TEST(ParseSkillMd, Table) {
  ResourceLimits small;
  small.max_frontmatter_bytes = 64;
  // The fixed text takes 22 bytes: 8 for the name line, 13 for "description: " and 1 for the
  // newline. The 42 letters fill the block to exactly the 64-byte limit.
  const std::string fm64 = "name: a\ndescription: " + std::string(64 - 22, 'd') + "\n";
  ASSERT_EQ(fm64.size(), 64u);
  // The opening line may end in one or more carriage returns, but a leading space, trailing space,
  // blank line or byte order mark is refused. The frontmatter limit leaves out the delimiter
  // lines: 64 bytes pass and five more fail. A description of escaped whitespace counts as empty.
  // The last case gives its length, 32, because its final NUL would otherwise be lost.
  const std::pair<std::string, std::string> cases[] = {
      {kSkillMd, "pdf-tools|Work with PDF files.|Use the tools.\n"},
      {"---\r\nname: a\r\ndescription: d\r\n---\r\n\r\nbody\r\n", "a|d|body\r\n"},
      {"---\r\r\nname: a\ndescription: d\n---\r\n", "a|d|"},
      {" ---\nname: a\ndescription: d\n---\n", "invalid skill: SKILL.md must start with YAML frontmatter delimiter"},
      {"--- \nname: a\ndescription: d\n---\n", "invalid skill: SKILL.md must start with YAML frontmatter delimiter"},
      {"\n---\nname: a\ndescription: d\n---\n", "invalid skill: SKILL.md must start with YAML frontmatter delimiter"},
      {"\xef\xbb\xbf---\nname: a\ndescription: d\n---\n",
       "invalid skill: SKILL.md must start with YAML frontmatter delimiter"},
      {"", "invalid skill: SKILL.md must start with YAML frontmatter delimiter"},
      {"---\nname: a\ndescription: d\n", "invalid skill: unclosed YAML frontmatter"},
      {"---\n" + fm64 + "---\n", "a|" + std::string(42, 'd') + "|"},
      {"---\n" + fm64 + "x: 1\n---\n", "skill resource limit exceeded: YAML frontmatter bytes"},
      {"---\nname: a\n---\n", "invalid skill: YAML frontmatter: missing field `description`"},
      {"---\nname: A\ndescription: d\n---\n", "invalid skill: invalid skill name: A"},
      {"---\nname: a\ndescription: \"  \\n \"\n---\n",
       "invalid skill: description must be nonempty and at most 8192 bytes"},
      {"---\nname: a\ndescription: \"x\\0y\"\n---\n",
       "invalid skill: description must be nonempty and at most 8192 bytes"},
      {"---\nname: a\ndescription: d\n---\n\xff", "invalid skill: SKILL.md must be UTF-8"},
      {std::string("---\nname: a\ndescription: d\n---\n\0", 32), "invalid skill: NUL in SKILL.md"},
  };
  ResourceLimits limits = small;
  for (const auto& [text, want] : cases) {
    auto r = parse_skill_md(text, limits);
    const std::string got = r ? r->metadata.name + "|" + r->metadata.description + "|" + r->body : r.error().display();
    EXPECT_EQ(got, want) << text;
  }
  const auto with_description = [](std::size_t n) {
    return "---\nname: a\ndescription: " + std::string(n, 'd') + "\n---\n";
  };
  EXPECT_TRUE(parse_skill_md(with_description(8192), ResourceLimits{}));
  EXPECT_EQ(text_of(parse_skill_md(with_description(8193), ResourceLimits{})),
            "invalid skill: description must be nonempty and at most 8192 bytes");
  ResourceLimits tiny;
  tiny.max_skill_md_bytes = 10;
  EXPECT_EQ(text_of(parse_skill_md(kSkillMd, tiny)), "skill resource limit exceeded: SKILL.md bytes");
}

TEST(CheckSkillPackage, Refusals) {
  ResourceLimits two_files;
  two_files.max_package_files = 2;
  ResourceLimits small_files;
  small_files.max_file_bytes = 4;
  // Collisions are found on folders as well as files: Docs/a.md and docs/b.md differ as paths, yet
  // their parent folders clash. A file Ref also clashes with the folder ref, since that comparison
  // ignores case too. SKILL.md itself must match in case and sit at the root.
  const std::pair<PackageFiles, std::string> cases[] = {
      {{{"SKILL.md", kSkillMd}, {"Docs/a.md", ""}, {"docs/b.md", ""}},
       "unsafe skill input: case-colliding package directories"},
      {{{"SKILL.md", kSkillMd}, {"README.md", ""}, {"readme.md", ""}}, "unsafe skill input: case-colliding package files"},
      {{{"SKILL.md", kSkillMd}, {"ref", ""}, {"ref/x.md", ""}}, "unsafe skill input: package file used as a directory"},
      {{{"SKILL.md", kSkillMd}, {"Ref", ""}, {"ref/x.md", ""}}, "unsafe skill input: package file used as a directory"},
      {{{"skill.md", kSkillMd}}, "invalid skill: SKILL.md is required at the package root"},
      {{{"docs/SKILL.md", kSkillMd}}, "invalid skill: SKILL.md is required at the package root"},
      {{{"SKILL.md", kSkillMd}, {"a/../b", ""}}, "unsafe skill input: invalid or reserved path component: .."},
      {{{"SKILL.md", kSkillMd}, {".zintu-skill.json", ""}},
       "unsafe skill input: invalid or reserved path component: .zintu-skill.json"},
  };
  for (const auto& [files, want] : cases) EXPECT_EQ(text_of(check(files)), want) << files.rbegin()->first;
  EXPECT_EQ(text_of(check({{"SKILL.md", kSkillMd}, {"a", ""}, {"b", ""}}, two_files)),
            "skill resource limit exceeded: package files, entries, or bytes");
  // The one-byte SKILL.md is not a valid skill, yet the size of big is what gets reported, so file
  // sizes are checked before SKILL.md is parsed.
  EXPECT_EQ(text_of(check({{"SKILL.md", "x"}, {"big", "12345"}}, small_files)),
            "skill resource limit exceeded: file bytes: big");
  ResourceLimits entries;
  entries.max_entries = 3;
  // Folders count as entries: SKILL.md, a, a/b and a/b/c make four against a limit of three,
  // although there are only two files.
  EXPECT_EQ(text_of(check({{"SKILL.md", kSkillMd}, {"a/b/c", ""}}, entries)),
            "skill resource limit exceeded: package files, entries, or bytes");
}

TEST(CheckSkillPackage, DigestsAndTotals) {
  auto p = check({{"SKILL.md", kSkillMd}, {"scripts/run.py", "print(1)\n"}});
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->metadata.name, "pdf-tools");
  EXPECT_EQ(p->body, "Use the tools.\n");
  EXPECT_EQ(p->total_bytes, kSkillMd.size() + 9);
  ASSERT_EQ(p->files.size(), 2u);
  EXPECT_EQ(p->files[1], (SkillFile{"scripts/run.py", 9, sha256_hex("print(1)\n")}));
  EXPECT_EQ(p->revision, "1");
  EXPECT_FALSE(p->plugin);
  // Computed here from its definition: the tag, a zero byte, then each file.
  std::string input("zintu-skill-v1", 14);
  input.push_back('\0');
  // Files enter the digest in byte order of their paths, and uppercase S sorts before lowercase s.
  // This list has to be written in that order by hand.
  for (const auto& [path, bytes] : {std::pair<std::string, std::string>{"SKILL.md", kSkillMd},
                                    {"scripts/run.py", "print(1)\n"}}) {
    // Lengths are eight bytes, most significant first, so the 8-byte path SKILL.md is preceded by
    // seven zero bytes and an 8. The prefix keeps the border between path and content unambiguous.
    for (int s = 56; s >= 0; s -= 8) input.push_back(static_cast<char>((path.size() >> s) & 0xFF));
    input += path;
    for (int s = 56; s >= 0; s -= 8) input.push_back(static_cast<char>((bytes.size() >> s) & 0xFF));
    input += sha256_hex(bytes);
  }
  EXPECT_EQ(p->content_sha256, sha256_hex(input));
  PackageFiles reordered;
  reordered.emplace("scripts/run.py", "print(1)\n");
  reordered.emplace("SKILL.md", kSkillMd);
  EXPECT_EQ(check(reordered)->content_sha256, p->content_sha256);
  EXPECT_NE(check({{"SKILL.md", kSkillMd}, {"scripts/run.py", "print(2)\n"}})->content_sha256, p->content_sha256);
}

class PackageFolder : public ::testing::Test {
 protected:
  // The folder is opened anew on each call, so a test can change the tree between reads. The
  // handle in dir stays open until the reader has returned.
  Result<SkillPackage> read(bool skip_manifest, const ResourceLimits& limits = {}) {
    auto dir = open_directory_path(tmp_.root(), false);
    if (!dir) return std::unexpected(dir.error());
    return read_package_directory(dir->get(), SkillOrigin{SkillOrigin::Local{tmp_.root()}}, std::nullopt, limits,
                                  skip_manifest);
  }
  TempDir tmp_;
};

TEST_F(PackageFolder, ReadsAndRefuses) {
  write_file(tmp_ / "SKILL.md", kSkillMd);
  write_file(tmp_ / "scripts/run.py", "x");
  write_file(tmp_ / ".zintu-skill.json", "{}");
  auto p = read(true);
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->files.size(), 2u);
  EXPECT_EQ(text_of(read(false)), "unsafe skill input: invalid or reserved path component: .zintu-skill.json");
  // Skipping the manifest applies to the package root only; the same name one level down is still
  // refused. Each offending entry is removed before the next step, or its error could hide the one
  // under test.
  write_file(tmp_ / "scripts/.zintu-skill.json", "{}");
  EXPECT_EQ(text_of(read(true)), "unsafe skill input: invalid or reserved path component: .zintu-skill.json");
  ::unlink((tmp_ / "scripts/.zintu-skill.json").c_str());
  ASSERT_EQ(::symlink("run.py", (tmp_ / "scripts/link.py").c_str()), 0);
  EXPECT_EQ(text_of(read(true)), "unsafe skill input: scripts/link.py: symlink or special file");
  ::unlink((tmp_ / "scripts/link.py").c_str());
  ::mkdir((tmp_ / "Docs").c_str(), 0700);
  ::mkdir((tmp_ / "docs").c_str(), 0700);
  // Both folders are empty, so the collision is found from directory entries and not from file
  // paths. This needs a case-sensitive file system.
  EXPECT_EQ(text_of(read(true)), "unsafe skill input: case-colliding paths");
}

TEST_F(PackageFolder, DepthBound) {
  write_file(tmp_ / "SKILL.md", kSkillMd);
  ResourceLimits limits;
  limits.max_depth = 3;
  write_file(tmp_ / "a/b/c.md", "x");
  EXPECT_TRUE(read(false, limits));
  ::mkdir((tmp_ / "a/b/c").c_str(), 0700);
  // The file a/b/c.md sits at depth 3 and passes, but a folder at the same depth is refused even
  // while empty.
  EXPECT_EQ(text_of(read(false, limits)), "skill resource limit exceeded: package depth");
}

TEST_F(PackageFolder, EntryAndByteBounds) {
  write_file(tmp_ / "SKILL.md", kSkillMd);
  write_file(tmp_ / "a.md", "12345");
  ResourceLimits entries;
  entries.max_entries = 1;
  EXPECT_EQ(text_of(read(false, entries)), "skill resource limit exceeded: directory entries");
  ResourceLimits files;
  files.max_package_files = 1;
  EXPECT_EQ(text_of(read(false, files)), "skill resource limit exceeded: package files");
  ResourceLimits bytes;
  // SKILL.md is read first and leaves 4 bytes of the package budget, so the 5-byte a.md is the
  // file named in the error.
  bytes.max_package_bytes = kSkillMd.size() + 4;
  EXPECT_EQ(text_of(read(false, bytes)), "skill resource limit exceeded: file bytes: a.md");
}

}  // namespace
}  // namespace zintu::skills::package_test
