#include "zintu/identities/staged_sign_in.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "identities/test_files.h"
#include "zintu/json/codec.h"

namespace zintu::identities::staged_sign_in_test {
namespace {

namespace fs = std::filesystem;

const std::string kOld = R"({"tokens":"old"})";
const std::string kNew = R"({"tokens":"new"})";

// One owner home with its credential file and the journal folder.
class StagedSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(tmp_.path("identities/.owners"));
  }
  std::string home() const { return tmp_.path("home"); }
  std::string owner() const { return home() + "/auth.json"; }
  std::string marker() const { return home() + "/.zintu-login-generation"; }
  std::string invalid() const { return home() + "/.zintu-oauth-invalid"; }
  JournalPaths paths() const { return journal_paths(tmp_.path("identities"), owner()); }

  // Stages kNew for generation "g2", replacing `predecessor` (JSON or "null").
  void stage(const std::string& predecessor, const std::string& staged = kNew) const {
    testing::put_file(paths().install, R"({"predecessor":)" + predecessor + R"(,"generation":"g2",)" +
                                           R"("replacement_digest":")" + sha256_hex(kNew) + "\"}");
    testing::put_file(paths().login, staged);
  }
  static std::string revision(const std::string& doc, const char* generation) {
    return R"({"digest":")" + sha256_hex(doc) + R"(","generation":)" +
           (generation ? "\"" + std::string(generation) + "\"" : "null") + "}";
  }
  std::string install() const {
    auto r = install_staged_sign_in(paths(), owner(), home());
    return r ? "ok" : r.error().message();
  }
  static ino_t inode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
  }
  bool staged_files_gone() const { return !fs::exists(paths().install) && !fs::exists(paths().login); }
  // The journal's revision, or its absence.
  std::string journal() const {
    auto j = read_journal(paths());
    if (!j) return j.error().message();
    return *j ? json::to_json((*j)->revision) + " " + json::to_json((*j)->phase) : "absent";
  }

  testing::TempDir tmp_;
};

TEST_F(StagedSignInTest, NothingStagedOrAStrayDocument) {
  EXPECT_EQ(install(), "ok");
  EXPECT_FALSE(fs::exists(owner()));
  testing::put_file(paths().login, kNew);
  EXPECT_EQ(install(), "ok");
  EXPECT_FALSE(fs::exists(paths().login)) << "a staged document without its intent is discarded";
  EXPECT_FALSE(fs::exists(owner()));
}

TEST_F(StagedSignInTest, InstallsWithAndWithoutPredecessor) {
  testing::put_file(paths().install, R"({"generation":"g2","replacement_digest":")" + sha256_hex(kNew) + "\"}");
  testing::put_file(paths().login, kNew);
  testing::put_file(paths().next, "rotated");
  testing::put_file(invalid(), "{}");
  EXPECT_EQ(install(), "ok");
  EXPECT_EQ(testing::file_text(owner()), kNew);
  EXPECT_EQ(testing::file_text(marker()), "g2");
  EXPECT_EQ(journal(), revision(kNew, "g2") + " \"Ready\"");
  EXPECT_TRUE(staged_files_gone());
  EXPECT_FALSE(fs::exists(paths().next));
  EXPECT_FALSE(fs::exists(invalid()));

  // A second sign-in replacing the first, which carries its generation.
  testing::put_file(owner(), kOld);
  testing::put_file(marker(), "g1");
  stage(revision(kOld, "g1"));
  EXPECT_EQ(install(), "ok");
  EXPECT_EQ(testing::file_text(owner()), kNew);
  EXPECT_EQ(journal(), revision(kNew, "g2") + " \"Ready\"");
}

TEST_F(StagedSignInTest, Interruptions) {
  testing::put_file(owner(), kOld);
  testing::put_file(marker(), "g1");

  // Cut short after the marker: old document, new generation.
  stage(revision(kOld, "g1"));
  testing::put_file(marker(), "g2");
  EXPECT_EQ(install(), "ok");
  EXPECT_EQ(testing::file_text(owner()), kNew);

  // Cut short after the document, the journal of another lineage: installs again.
  stage(revision(kOld, "g1"));
  Renewal exchanging = fresh_renewal(Revision{sha256_hex(kNew), "g2"});
  exchanging.phase = Phase{Phase::Exchanging{}};
  ASSERT_TRUE(write_journal(paths(), exchanging));
  EXPECT_EQ(install(), "ok");
  EXPECT_EQ(journal(), revision(kNew, "g2") + " \"Ready\"");

  // Complete: only the finish steps run; the document and the marker are not rewritten.
  stage(revision(kOld, "g1"));
  testing::put_file(paths().next, "rotated");
  testing::put_file(invalid(), "{}");
  const auto owner_inode = inode(owner());
  const auto marker_inode = inode(marker());
  EXPECT_EQ(install(), "ok");
  EXPECT_TRUE(staged_files_gone());
  EXPECT_FALSE(fs::exists(paths().next));
  EXPECT_FALSE(fs::exists(invalid()));
  EXPECT_EQ(inode(owner()), owner_inode);
  EXPECT_EQ(inode(marker()), marker_inode);

  // A corrupt journal does not stop the installation.
  testing::put_file(owner(), kOld);
  testing::put_file(marker(), "g1");
  testing::put_file(paths().journal, "corrupt");
  stage(revision(kOld, "g1"));
  EXPECT_EQ(install(), "ok");
  EXPECT_EQ(journal(), revision(kNew, "g2") + " \"Ready\"");
}

TEST_F(StagedSignInTest, Refusals) {
  testing::put_file(owner(), kOld);
  testing::put_file(marker(), "g1");

  stage("null");
  EXPECT_EQ(install(), "invalid path: incomplete sign-in installation does not match its owner");
  stage(revision(R"({"other":1})", "g1"));
  EXPECT_EQ(install(), "invalid path: incomplete sign-in installation does not match its owner");
  stage(revision(kOld, "g0"));
  EXPECT_EQ(install(), "invalid path: incomplete sign-in installation does not match its owner")
      << "the predecessor's generation differs and the marker is not yet the new one";

  stage(revision(kOld, "g1"), R"({"tokens":"neW"})");
  EXPECT_EQ(install(), "invalid path: staged sign-in does not match its intent");
  fs::remove(paths().login);
  EXPECT_EQ(install(), "invalid path: staged sign-in is missing");
  testing::put_file(paths().install, R"({"generation":"g2","replacement_digest":"d","extra":1})");
  EXPECT_EQ(install(), "invalid path: sign-in installation intent is malformed");

  EXPECT_EQ(testing::file_text(owner()), kOld) << "nothing changed";
  EXPECT_EQ(testing::file_text(marker()), "g1");
  EXPECT_EQ(journal(), "absent");
}

}  // namespace
}  // namespace zintu::identities::staged_sign_in_test
