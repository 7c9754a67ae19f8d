#include "zintu/identities/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "identities/test_files.h"

#include <filesystem>
#include <string>

namespace zintu::identities::files_test {
namespace {

namespace fs = std::filesystem;

using testing::mode_of;

class FilesTest : public ::testing::Test {
 protected:
  // Tests set the process's umask; the program's other tests get theirs back.
  void TearDown() override { ::umask(umask_); }
  std::string at(std::string_view rel) const { return tmp_.path(std::string(rel)); }
  static void put(const std::string& path, std::string_view content) { testing::put_file(path, content); }
  // The read's outcome as text: "absent", the bytes' size, or the error.
  static std::string read(const std::string& path, const AfterStatusCheck& after = {}) {
    auto r = read_private_file(path, "identity manifest", after);
    if (!r) return r.error().message();
    return *r ? "read " + std::to_string((*r)->size()) : "absent";
  }
  std::size_t temporaries(std::string_view rel) const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(root_ / rel)) n += e.path().filename().string().starts_with(".zintu-");
    return n;
  }

  testing::TempDir tmp_;
  const fs::path root_{tmp_.root()};
  const mode_t umask_ = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }();
};

TEST_F(FilesTest, ReadBoundsAndKinds) {
  const std::string f = at("manifest.json");
  put(f, std::string(kMostPrivateFileBytes, 'x'));
  EXPECT_EQ(read(f), "read 262144");
  put(f, std::string(kMostPrivateFileBytes + 1, 'x'));
  EXPECT_EQ(read(f), "invalid path: identity manifest exceeds 262144 bytes: " + f);
  put(f, "");
  EXPECT_EQ(read(f), "read 0");
  put(f, std::string(kMostPrivateFileBytes, 'x'));
  EXPECT_EQ(read(f, [&] { put(f, std::string(kMostPrivateFileBytes + 10, 'y')); }),
            "invalid path: identity manifest grew past 262144 bytes while reading: " + f);
  put(f, "{}");
  EXPECT_EQ(read(f, [&] { put(f, std::string(5000, 'y')); }), "read 5000") << "growth within the bound";

  ASSERT_EQ(::link(f.c_str(), at("second").c_str()), 0);
  EXPECT_EQ(read(f), "invalid path: identity manifest is not a private regular file: " + f);
  fs::remove(at("second"));
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  EXPECT_EQ(read(at("pipe")), "invalid path: identity manifest is not a private regular file: " + at("pipe"));
  EXPECT_EQ(read(root_.string()), "invalid path: identity manifest is not a private regular file: " + root_.string());
  fs::create_symlink(f, at("link"));
  EXPECT_EQ(read(at("link")),
            "invalid path: cannot open identity manifest without following links: Too many levels of symbolic links "
            "(os error 40)");
  EXPECT_EQ(read(at("missing")), "absent");
  EXPECT_EQ(read(at("missing/dir/file")), "absent");
  EXPECT_EQ(read("relative/file"),
            "invalid path: cannot open identity manifest without following links: identity path must be absolute");
  fs::create_directory(at("a"));
  EXPECT_EQ(read(at("a/../manifest.json")),
            "invalid path: cannot open identity manifest without following links: identity path cannot contain "
            "parent traversal");
  EXPECT_EQ(read(at(".//./manifest.json/")), "read 5000");
  EXPECT_EQ(read(at("manifest.json/inner")),
            "invalid path: cannot open identity manifest without following links: Not a directory (os error 20)");
  EXPECT_EQ(read("/"), "invalid path: cannot open identity manifest without following links: path has no parent");
  EXPECT_EQ(read(at("x/..")), "invalid path: cannot open identity manifest without following links: path has no filename");
}

TEST_F(FilesTest, LinkedFolders) {
  fs::create_directory(at("real"));
  put(at("real/file"), "secret");
  fs::create_directory_symlink(at("real"), at("linked"));
  // A link opened as a directory without following it fails with ENOTDIR.
  EXPECT_EQ(read(at("linked/file")),
            "invalid path: cannot open identity manifest without following links: Not a directory (os error 20)");
  EXPECT_EQ(read(at("real/file")), "read 6");
  auto bytes = read_private_file(at("real/file"), "identity manifest");
  ASSERT_TRUE(bytes && *bytes);
  EXPECT_EQ((*bytes)->view(), "secret");
}

TEST_F(FilesTest, Replace) {
  const std::string f = at("home/auth.json");
  auto missing = replace_private_file(f, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().kind(), IdentityError::Kind::Io);
  EXPECT_FALSE(fs::exists(at("home"))) << "nothing is created";

  fs::create_directory(at("home"));
  ::umask(022);
  ASSERT_TRUE(replace_private_file(f, "one"));
  ASSERT_TRUE(replace_private_file(f, "two"));
  EXPECT_EQ(read(f), "read 3");
  EXPECT_EQ(mode_of(f), 0600u);
  EXPECT_EQ(temporaries("home"), 0u);

  put(at("home/target"), "target");
  fs::create_symlink(at("home/target"), at("home/link"));
  EXPECT_EQ(replace_private_file(at("home/link"), "x").error().message(),
            "invalid path: refusing to replace a symlink at " + at("home/link"));
  EXPECT_EQ(fs::read_symlink(at("home/link")), fs::path(at("home/target")));
  EXPECT_EQ(read(at("home/target")), "read 6");

  fs::create_directory(at("home/dir"));
  put(at("home/dir/keep"), "k");
  EXPECT_EQ(replace_private_file(at("home/dir"), "x").error().message(), "Is a directory (os error 21)");
  EXPECT_EQ(temporaries("home"), 0u) << "a failed rename leaves no temporary file";
  EXPECT_EQ(replace_private_file("home/auth.json", "x").error().message(), "identity path must be absolute");
}

TEST_F(FilesTest, RemoveAndDirectories) {
  EXPECT_TRUE(remove_private_file(at("missing")));
  EXPECT_TRUE(remove_private_file(at("missing/dir/file")));
  put(at("target"), "t");
  fs::create_symlink(at("target"), at("link"));
  ASSERT_TRUE(remove_private_file(at("link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("link"))));
  EXPECT_TRUE(fs::exists(at("target")));
  fs::create_directory(at("dir"));
  EXPECT_EQ(remove_private_file(at("dir")).error().message(), "Is a directory (os error 21)");

  ::umask(0);
  auto made = open_dir_no_follow(at("one/./two"), true);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(mode_of(at("one")), 0700u);
  EXPECT_EQ(mode_of(at("one/two")), 0700u);
  auto traversal = open_dir_no_follow(at("three/../four"), true);
  ASSERT_FALSE(traversal);
  EXPECT_EQ(traversal.error().message(), "identity path cannot contain parent traversal");
  EXPECT_TRUE(fs::is_directory(at("three"))) << "made before the walk reached \"..\"";
  auto file_in_way = open_dir_no_follow(at("target/sub"), true);
  ASSERT_FALSE(file_in_way);
  EXPECT_EQ(file_in_way.error().code, ENOTDIR);
  EXPECT_FALSE(open_dir_no_follow(at("absent"), false));

  fs::create_directory(at("wide"));
  ::chmod(at("wide").c_str(), 0755);
  ASSERT_TRUE(ensure_private_dir(at("wide")));
  EXPECT_EQ(mode_of(at("wide")), 0700u);
}

}  // namespace
}  // namespace zintu::identities::files_test
