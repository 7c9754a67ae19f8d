#include "zintu/filesystem/ignore.h"

#include <sys/stat.h>

#include <cstdio>
#include <set>

#include <gtest/gtest.h>

#include "test_support.h"

namespace zintu::projects::ignore_test {
namespace {

using testing::TempDir;
using testing::write_file;

IgnoreRules rules_of(std::initializer_list<std::pair<std::string, std::string>> files) {
  IgnoreRules rules;
  for (const auto& [dir, text] : files) {
    auto r = compile_ignore_rules(rules, dir, text);
    EXPECT_TRUE(r) << dir << ": " << r.error().display();
  }
  return rules;
}

TEST(IsIgnored, CombinesNestedFilesNearestFirst) {
  struct Case {
    std::string path;
    bool is_dir;
    bool want;
  };
  const IgnoreRules rules = rules_of({{"", "*.log\nfoo/\nbuild/\nFoo\n.gitignore\n"},
                                      {"a", "!keep.log\n"},
                                      {"build", "!x\n"}});
  const Case cases[] = {
      {"a/keep.log", false, false}, {"a/b.log", false, true},   {"keep.log", false, true},
      {"foo", true, true},          {"foo/inner", false, true}, {"foo", false, false},
      {"build/x", false, true},     {"foo2", false, false},     {"foo", false, false},
      {"a/.gitignore", false, false}, {".gitignore", false, false}, {"b/.gitignore", false, true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_ignored(rules, c.path, c.is_dir), c.want) << c.path;
}

TEST(CompileIgnoreRules, ByteOrderMarksCrlfAndErrors) {
  IgnoreRules rules;
  ASSERT_TRUE(compile_ignore_rules(rules, "", "\xEF\xBB\xBF\xEF\xBB\xBF*.tmp\r\nfoo\r\n"));
  EXPECT_TRUE(is_ignored(rules, "x.tmp", false));
  EXPECT_TRUE(is_ignored(rules, "foo", false));
  EXPECT_FALSE(is_ignored(rules, "foo\r", false));

  auto bad = compile_ignore_rules(rules, "sub", "ok\n# comment\nbad\\\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "unsafe or unsupported path: sub/.gitignore: invalid ignore pattern on line 3");
  EXPECT_FALSE(rules.rules_by_dir.contains("sub"));
  EXPECT_EQ(compile_ignore_rules(rules, "", "[[:nope:]]\n").error().text(),
            ".gitignore: invalid ignore pattern on line 1");
  EXPECT_EQ(compile_ignore_rules(rules, "d", "\xff\n").error().text(), "d/.gitignore: non-UTF-8 ignore rules");

  // An unclosed class is literal text.
  ASSERT_TRUE(compile_ignore_rules(rules, "", "[abc\n"));
  EXPECT_TRUE(is_ignored(rules, "[abc", false));
  EXPECT_FALSE(is_ignored(rules, "a", false));
}

// The matcher against git itself: each case lays out a tree with ignore files,
// then every file git reports as ignored (or not) must get the same answer.
struct Layout {
  std::vector<std::pair<std::string, std::string>> ignore_files;  // directory, content
  std::vector<std::string> files;
};

std::set<std::string> git_ignored_files(const std::string& root) {
  const std::string cmd = "cd '" + root +
                          "' && env -i PATH=/usr/bin:/bin GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null "
                          "git init -q --template= . && env -i PATH=/usr/bin:/bin GIT_CONFIG_NOSYSTEM=1 "
                          "GIT_CONFIG_GLOBAL=/dev/null git ls-files -o -i --exclude-standard -z";
  std::set<std::string> out;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return out;
  std::string all;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) all.append(buf, n);
  ::pclose(pipe);
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    out.insert(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(IgnoreMatcher, AgreesWithGit) {
  const Layout layouts[] = {
      {{{"", "*.log\n"}}, {"a.log", "b/c.log", "keep.txt", "b/d.txt"}},
      {{{"", "/root-only\ndoc/*.txt\n"}}, {"root-only", "sub/root-only", "doc/a.txt", "doc/sub/b.txt", "x/doc/c.txt"}},
      {{{"", "**/foo\na/**/b\nabc/**\n"}},
       {"foo", "x/foo", "x/y/foo/z", "a/b", "a/x/b", "a/x/y/b", "abc/x", "abc/y/z", "abcd"}},
      {{{"", "*.log\n!important.log\n"}}, {"x.log", "important.log", "d/important.log", "d/y.log"}},
      {{{"", "[abc].txt\n[!a].md\n[a-c]x\nfile[0-9]\n[[:digit:]]*\n"}},
       {"a.txt", "d.txt", "a.md", "b.md", "ax", "dx", "file1", "filex", "9lives", "nine"}},
      {{{"", "\\#hash\n\\!bang\ntrailing\\ \nspaced   \n#comment\n"}},
       {"#hash", "!bang", "trailing ", "spaced", "#comment"}},
      {{{"", "foo/\n"}}, {"foo/x", "bar/foo/y", "baz/foo"}},
      {{{"", "*.log\n"}, {"a", "!keep.log\n"}}, {"a/keep.log", "a/b.log", "keep.log", "a/c/keep.log"}},
      {{{"", "build/\n"}, {"build", "!x\n"}}, {"build/x", "build/y", "x"}},
      {{{"", "*\n!*/\n!*.c\n"}}, {"a.c", "a.h", "d/b.c", "d/e/f.h"}},
      {{{"", "a?c\n?\nsub/*/deep\n"}}, {"abc", "a/c", "x", "xy", "sub/one/deep", "sub/one/two/deep"}},
      {{{"", "Foo\n"}}, {"foo", "Foo", "d/Foo"}},
      {{{"", "dir\n"}, {"dir2", "/anchored\nnested/path\n"}},
       {"dir/x", "y/dir", "dir2/anchored", "dir2/z/anchored", "dir2/nested/path", "dir2/q/nested/path"}},
  };
  for (std::size_t i = 0; i < std::size(layouts); ++i) {
    const Layout& layout = layouts[i];
    TempDir tmp;
    for (const auto& [dir, text] : layout.ignore_files) {
      write_file(dir.empty() ? tmp / ".gitignore" : tmp / (dir + "/.gitignore"), text);
    }
    for (const std::string& f : layout.files) write_file(tmp / f, "x");
    const std::set<std::string> git = git_ignored_files(tmp.root());

    UniqueFd root(testing::open_dir(tmp.root()));
    IgnoreRules rules;
    for (const auto& [dir, text] : layout.ignore_files) ASSERT_TRUE(compile_ignore_rules(rules, dir, text));
    for (const std::string& f : layout.files) {
      EXPECT_EQ(is_ignored(rules, f, false), git.contains(f)) << "layout " << i << ": " << f;
    }
  }
}

TEST(CollectIgnoreFiles, WalksEnterableDirectoriesOnly) {
  TempDir tmp;
  write_file(tmp / ".gitignore", "ignored/\n");
  write_file(tmp / "a/.gitignore", "");
  write_file(tmp / "a/b/.gitignore", "x\n");
  write_file(tmp / "ignored/.gitignore", "y\n");
  write_file(tmp / "node_modules/.gitignore", "z\n");
  write_file(tmp / ".ssh/.gitignore", "z\n");
  testing::make_dirs(tmp / "real");
  write_file(tmp / "real/.gitignore", "r\n");
  ASSERT_EQ(::symlink("real", (tmp / "link").c_str()), 0);
  UniqueFd root(testing::open_dir(tmp.root()));
  auto list = collect_ignore_files(root.get());
  ASSERT_TRUE(list) << list.error().display();
  EXPECT_EQ(*list, (std::vector<std::string>{".gitignore", "a/.gitignore", "a/b/.gitignore", "real/.gitignore"}));

  TempDir empty;
  UniqueFd eroot(testing::open_dir(empty.root()));
  EXPECT_TRUE(collect_ignore_files(eroot.get())->empty());
}

TEST(CollectIgnoreFiles, RefusesLinksKeysAndDepth) {
  {
    TempDir tmp;
    write_file(tmp / "real", "x\n");
    ASSERT_EQ(::symlink("real", (tmp / ".gitignore").c_str()), 0);
    UniqueFd root(testing::open_dir(tmp.root()));
    EXPECT_EQ(collect_ignore_files(root.get()).error().text(), ".gitignore: expected a regular file with one link");
  }
  {
    TempDir tmp;
    write_file(tmp / "d/.gitignore", testing::kOpensshKey);
    UniqueFd root(testing::open_dir(tmp.root()));
    EXPECT_EQ(collect_ignore_files(root.get()).error().text(), "private-key contents in ignore rules");
  }
  {
    TempDir tmp;
    testing::make_dirs(tmp / ".gitignore");
    UniqueFd root(testing::open_dir(tmp.root()));
    EXPECT_TRUE(collect_ignore_files(root.get())->empty());
  }
  for (int levels : {128, 129}) {
    TempDir tmp;
    std::string rel;
    for (int i = 0; i < levels; ++i) rel += (i ? "/d" : "d");
    testing::make_dirs(tmp / rel);
    UniqueFd root(testing::open_dir(tmp.root()));
    auto r = collect_ignore_files(root.get());
    if (levels == 128) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), rel + ": ignore directory depth exceeds 128");
      // The same chain below an ignored directory is never entered.
      write_file(tmp / ".gitignore", "d/\n");
      EXPECT_TRUE(collect_ignore_files(root.get()));
    }
  }
}

TEST(IsIgnoredInTarget, LoadsOnlyTheDirectoriesOnThePath) {
  TempDir tmp;
  write_file(tmp / ".gitignore", "*.log\nnew/dir/\n");
  write_file(tmp / "a/.gitignore", "!keep.log\n");
  write_file(tmp / "b/.gitignore", "bad\\\n");  // never read: not on the checked paths
  UniqueFd root(testing::open_dir(tmp.root()));
  const Limits limits;
  EXPECT_TRUE(*is_ignored_in_target(root.get(), "x.log", limits));
  EXPECT_FALSE(*is_ignored_in_target(root.get(), "a/keep.log", limits));
  EXPECT_TRUE(*is_ignored_in_target(root.get(), "new/dir/file", limits));
  EXPECT_FALSE(*is_ignored_in_target(root.get(), "new/other/file", limits));
  EXPECT_TRUE(*is_ignored_in_target(root.get(), "new/other/x.log", limits));
  EXPECT_EQ(is_ignored_in_target(root.get(), "b/x", limits).error().text(),
            "b/.gitignore: invalid ignore pattern on line 1");
  EXPECT_EQ(is_ignored_in_target(root.get(), "../x", limits).error().text(), "../x");

  write_file(tmp / "k/.gitignore", testing::kOpensshKey);
  EXPECT_EQ(is_ignored_in_target(root.get(), "k/x", limits).error().text(),
            "k/.gitignore: private-key contents cannot be used as ignore rules");
}

}  // namespace
}  // namespace zintu::projects::ignore_test
