#include "zintu/filesystem/scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "test_support.h"

namespace zintu::projects::scan_test {
namespace {

using testing::TempDir;
using testing::write_file;

class ScanTest : public ::testing::Test {
 protected:
  TempDir src;
  TempDir dst;

  std::expected<ScanResult, StoreError> scan(const Limits& limits = Limits{}, bool allow_keys = false,
                                             const PathSet& kept = {}) {
    UniqueFd s(testing::open_dir(src.root()));
    UniqueFd d(testing::open_dir(dst.root()));
    return scan_tree(s.get(), limits, allow_keys, kept, d.get());
  }
};

TEST_F(ScanTest, CopiesAdmissibleFilesAndRecordsDirectories) {
  write_file(src / "a.txt", "alpha", 0644);
  write_file(src / "bin/run", "#!/bin/sh\n", 0755);
  write_file(src / ".gitignore", "*.log\nbuild/\n");
  write_file(src / "x.log", "ignored");
  write_file(src / "build/out", "ignored");
  write_file(src / ".env", "SECRET=1");
  write_file(src / "node_modules/m/index.js", "dep");
  write_file(src / "vendor/kept.go", "kept");
  write_file(src / "vendor/other.go", "left out");
  testing::make_dirs(src / "empty");
  auto r = scan(Limits{}, false, PathSet{"vendor/kept.go"});
  ASSERT_TRUE(r) << r.error().display();
  std::vector<std::string> files;
  for (const auto& [p, v] : r->files) files.push_back(p);
  EXPECT_EQ(files, (std::vector<std::string>{".gitignore", "a.txt", "bin/run", "vendor/kept.go"}));
  EXPECT_EQ(r->files.at("bin/run").mode, 0755u);
  EXPECT_EQ(r->files.at("a.txt").sha256, sha256_hex("alpha"));
  std::vector<std::string> dirs;
  for (const auto& [p, v] : r->directories) dirs.push_back(p);
  EXPECT_EQ(dirs, (std::vector<std::string>{"", "bin", "empty", "vendor"}));
  EXPECT_EQ(testing::read_file(dst / "vendor/kept.go"), "kept");
  EXPECT_FALSE(testing::exists(dst / "vendor/other.go"));
  EXPECT_FALSE(testing::exists(dst / ".env"));
  struct stat st;
  ASSERT_EQ(::stat((dst / "bin/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(ScanTest, EmptyFolder) {
  auto r = scan();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->files.empty());
  EXPECT_EQ(r->directories.size(), 1u);
  EXPECT_TRUE(r->directories.contains(""));
}

TEST_F(ScanTest, PrivateKeysFailOrAreLeftOutUnlessKept) {
  write_file(src / "deploy/key.txt", testing::kOpensshKey);
  EXPECT_EQ(scan().error().display(),
            "unsafe or unsupported path: deploy/key.txt: private-key contents cannot be reviewed");
  {
    TempDir d2;
    UniqueFd s(testing::open_dir(src.root())), d(testing::open_dir(d2.root()));
    auto r = scan_tree(s.get(), Limits{}, true, {}, d.get());
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->files.contains("deploy/key.txt"));
  }
  {
    TempDir d3;
    UniqueFd s(testing::open_dir(src.root())), d(testing::open_dir(d3.root()));
    auto r = scan_tree(s.get(), Limits{}, true, {"deploy/key.txt"}, d.get());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->files.contains("deploy/key.txt"));
  }
}

TEST_F(ScanTest, EntryAndDepthLimits) {
  for (int i = 0; i < 10; ++i) write_file(src / ("f" + std::to_string(i)), "");
  EXPECT_TRUE(scan(Limits{.max_entries = 10}));
  write_file(src / "z", "");
  TempDir d2;
  UniqueFd s(testing::open_dir(src.root())), d(testing::open_dir(d2.root()));
  auto r = scan_tree(s.get(), Limits{.max_entries = 10}, false, {}, d.get());
  ASSERT_FALSE(r);
  // The listing stops at the eleventh name in the file system's own order.
  EXPECT_EQ(r.error().kind(), StoreErrorKind::Limit);
  EXPECT_TRUE(r.error().text().ends_with(" exceeds the tree limit of 10 entries")) << r.error().text();

  TempDir deep, out1, out2;
  testing::make_dirs(deep / "a/b/c");
  UniqueFd ds(testing::open_dir(deep.root())), o1(testing::open_dir(out1.root())), o2(testing::open_dir(out2.root()));
  EXPECT_TRUE(scan_tree(ds.get(), Limits{.max_depth = 3}, false, {}, o1.get()));
  EXPECT_EQ(scan_tree(ds.get(), Limits{.max_depth = 2}, false, {}, o2.get()).error().text(),
            "a/b/c exceeds the directory depth limit of 2");
}

TEST_F(ScanTest, TotalBytesIncludeIgnoreFiles) {
  write_file(src / ".gitignore", std::string(600, '#'));
  write_file(src / "a", std::string(500, 'a'));
  auto r = scan(Limits{.max_file_bytes = 1000, .max_total_bytes = 1000});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "a exceeds the total scan limit of 1000 bytes (600 bytes already read)");
}

TEST_F(ScanTest, FilesOverTheFileBoundAreLeftOut) {
  write_file(src / "big.bin", std::string(1001, 'b'));
  write_file(src / "data/huge.csv", std::string(5000, 'c'));
  write_file(src / "small.txt", std::string(1000, 's'));
  // The bound is per file: what is left out does not count against the total.
  auto r = scan(Limits{.max_file_bytes = 1000, .max_total_bytes = 1000});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->left_out, (std::vector<std::string>{"big.bin", "data/huge.csv"}));
  EXPECT_EQ(r->files.size(), 1u);
  EXPECT_TRUE(r->files.contains("small.txt"));
  EXPECT_FALSE(testing::exists(dst / "big.bin"));
}

TEST_F(ScanTest, RefusesLinksSpecialFilesAndHardLinks) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string want;
  };
  const Case cases[] = {
      {"link", [](const std::string& p) { ::symlink("a", p.c_str()); }, "link: symlink or special file"},
      {"fifo", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, "fifo: symlink or special file"},
      {"hard", [](const std::string& p) { write_file(p + ".orig", "x"); ::link((p + ".orig").c_str(), p.c_str()); },
       "hard is a hard link (one file with 2 names on this disk); its other names may be files outside this folder, "
       "so the folder is not copied. Give the file a copy of its own and choose the folder again"},
      {".gitignore", [](const std::string& p) { write_file(p + ".real", "x"); ::symlink(".gitignore.real", p.c_str()); },
       ".gitignore: expected a regular file with one link"},
      {"bad\xff", [](const std::string& p) { write_file(p, ""); }, "non-UTF-8 filename"},
  };
  for (const Case& c : cases) {
    TempDir s, d;
    c.make(s / c.name);
    UniqueFd sf(testing::open_dir(s.root())), df(testing::open_dir(d.root()));
    auto r = scan_tree(sf.get(), Limits{}, false, {}, df.get());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
  // A link that the filters leave out first is no failure.
  TempDir s, d;
  ::symlink("x", (s / ".ssh").c_str());
  write_file(s / ".gitignore", "ignored-link\n");
  ::symlink("x", (s / "ignored-link").c_str());
  testing::make_dirs(s / "sub/.gitignore");
  UniqueFd sf(testing::open_dir(s.root())), df(testing::open_dir(d.root()));
  auto r = scan_tree(sf.get(), Limits{}, false, {}, df.get());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->directories.contains("sub/.gitignore"));
}

TEST_F(ScanTest, MountBoundary) {
  testing::TmpfsMount mount(src / "mnt");
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount here";
  EXPECT_EQ(scan().error().text(), "mnt: mount boundary");
  write_file(src / ".gitignore", "mnt/\n");
  TempDir d2;
  UniqueFd s(testing::open_dir(src.root())), d(testing::open_dir(d2.root()));
  EXPECT_TRUE(scan_tree(s.get(), Limits{}, false, {}, d.get()));
}

TEST(RecordDirectoryIdentities, PassesOverFilesAndLinksAndBoundsDepth) {
  TempDir tmp;
  write_file(tmp / "a/f", "");
  ::symlink("a", (tmp / "l").c_str());
  testing::make_dirs(tmp / ".git/objects");
  testing::make_dirs(tmp / "node_modules/x");
  UniqueFd root(testing::open_dir(tmp.root()));
  auto r = record_directory_identities(root.get(), {"node_modules/x/y"});
  ASSERT_TRUE(r);
  std::vector<std::string> dirs;
  for (const auto& [p, id] : *r) dirs.push_back(p);
  EXPECT_EQ(dirs, (std::vector<std::string>{"", "a", "node_modules", "node_modules/x"}));

  TempDir deep;
  std::string rel;
  for (int i = 0; i < 129; ++i) rel += (i ? "/d" : "d");
  testing::make_dirs(deep / rel);
  UniqueFd droot(testing::open_dir(deep.root()));
  EXPECT_EQ(record_directory_identities(droot.get(), {}).error().text(), rel + ": directory depth exceeds 128");

  testing::TmpfsMount mount(tmp / "a/mnt");
  if (mount.mounted()) {
    EXPECT_EQ(record_directory_identities(root.get(), {}).error().text(), "mnt: directory replaced or mount boundary");
  }
}

}  // namespace
}  // namespace zintu::projects::scan_test
