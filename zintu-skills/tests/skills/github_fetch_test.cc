#include "zintu/skills/github_fetch.h"

#include <cstdio>
#include <gtest/gtest.h>

#include "skills/test_support.h"
#include "zintu/skills/archive.h"
#include "zintu/skills_testing/github_stand_in.h"

namespace zintu::skills::github_fetch_test {
namespace {

using testing::text_of;

const std::string kSkillMd = "---\nname: pdf\ndescription: PDF work.\n---\nBody.\n";

// A fixture repository made by real git and its archive as the archive host serves it.
struct Repository {
  std::string commit;
  std::string archive;
};

// Commits one skill, then packs that commit as a gzipped tar under a single top folder named r-
// plus the commit. The tests ask for skills/pdf without that folder, so the fetch has to strip it.
Repository make_repository(const testing::TempDir& tmp) {
  testing::write_file(tmp / "repo/skills/pdf/SKILL.md", kSkillMd);
  // The identity is given on the command line so that the commit works on a machine with no git
  // configuration.
  const std::string git = "git -C '" + (tmp / "repo") + "' -c user.name=t -c user.email=t@t ";
  EXPECT_EQ(std::system((git + "init -q && " + git + "add -A && " + git + "commit -qm init").c_str()), 0);
  Repository r;
  // Sized before the read because fread fills the buffer in place. Reading exactly 40 bytes leaves
  // the newline after the hash behind.
  r.commit.resize(40);
  FILE* rev = ::popen((git + "rev-parse HEAD").c_str(), "r");
  EXPECT_EQ(std::fread(r.commit.data(), 1, 40, rev), 40u);
  ::pclose(rev);
  const std::string out = tmp / "a.tar.gz";
  // gzip -n keeps the file name and time out of the header, so the bytes depend on the tar alone.
  EXPECT_EQ(std::system((git + "archive --format=tar --prefix=r-" + r.commit + "/ " + r.commit + " | gzip -n > '" +
                         out + "'")
                            .c_str()),
            0);
  r.archive = testing::read_file(out);
  return r;
}

class GitHubFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.ok());
    repo_ = make_repository(tmp_);
    // The same bytes are served under the commit and under main, so only the request log can tell
    // which of the two was downloaded.
    fake_.serve("archive", "o/r/tar.gz/" + repo_.commit, repo_.archive);
    fake_.serve("archive", "o/r/tar.gz/main", repo_.archive);
    fake_.serve("api", "repos/o/r/commits/main", R"({"url":"x","sha":")" + repo_.commit + R"(","parents":[]})");
    limits_.network_seconds = 5;
  }
  testing::TempDir tmp_;
  test_support::SkillsGitHubFake fake_;
  Repository repo_;
  ResourceLimits limits_;
};

// A branch name is first turned into a commit through the API, and the archive is then asked for
// by that commit. The closing quote in the second path check makes sure the path ends right after
// the hash.
TEST_F(GitHubFetch, ByBranchAsksTheApiThenDownloadsByCommit) {
  auto p = fetch_github_package({"o", "r", "main", "skills/pdf"}, limits_);
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->revision, repo_.commit);
  EXPECT_EQ(p->metadata.name, "pdf");
  const std::string log = fake_.log();
  EXPECT_NE(log.find(R"("role": "api", "path": "/repos/o/r/commits/main")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("path": "/o/r/tar.gz/)" + repo_.commit + "\""), std::string::npos) << log;
  EXPECT_NE(log.find(R"("Accept": "application/vnd.github+json")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("User-Agent": "Zintu-Skills/0.1")"), std::string::npos) << log;
}

TEST_F(GitHubFetch, ByCommitSendsNoApiRequest) {
  ASSERT_TRUE(fetch_github_package({"o", "r", repo_.commit, "skills/pdf"}, limits_));
  EXPECT_EQ(fake_.log().find(R"("role": "api")"), std::string::npos);
  // An upper-case hash does not count as a commit id, so it is looked up through the API like a
  // branch name. The answer carries the lower-case hash, for which the archive is already served.
  std::string upper = repo_.commit;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  fake_.serve("api", "repos/o/r/commits/" + upper, R"({"sha":")" + repo_.commit + R"("})");
  ASSERT_TRUE(fetch_github_package({"o", "r", upper, "skills/pdf"}, limits_));
  EXPECT_NE(fake_.log().find("/commits/" + upper), std::string::npos);
}

// With no API step, the first download by branch reveals the commit, and a second one by commit
// supplies the bytes that are returned. The log must therefore hold both paths.
TEST_F(GitHubFetch, ArchiveByBranchIsFetchedAgainByCommit) {
  auto deadline = network_deadline(limits_);
  auto fetched = fetch_github_archive({"o", "r", "main", ""}, limits_, *deadline);
  ASSERT_TRUE(fetched) << fetched.error().display();
  EXPECT_EQ(fetched->source.git_ref, repo_.commit);
  EXPECT_EQ(fetched->bytes, repo_.archive);
  const std::string log = fake_.log();
  EXPECT_NE(log.find("/o/r/tar.gz/main"), std::string::npos);
  EXPECT_NE(log.find("/o/r/tar.gz/" + repo_.commit), std::string::npos);
}

TEST_F(GitHubFetch, RefusedAnswers) {
  const auto get = [&](const std::string& path, std::uint64_t max) {
    auto client = github_client(*network_deadline(limits_));
    return text_of(https_get_bounded(*client, "https://" + fake_.authority("plain") + "/" + path, max));
  };
  fake_.serve("plain", "moved", "");
  fake_.behave("plain", "moved", "redirect");
  // The two oversized answers are caught at different points: one declares 100 bytes up front, the
  // other is chunked and has no declared length, so it is stopped while its bytes are counted. The
  // differing error texts show which check fired.
  fake_.serve("plain", "big", "");
  fake_.behave("plain", "big", "declare:100");
  fake_.serve("plain", "streamed", std::string(100, 'x'));
  fake_.behave("plain", "streamed", "chunked");
  fake_.serve("plain", "fits", std::string(10, 'x'));
  EXPECT_EQ(get("moved", 10), "invalid skill: redirects are not followed");
  EXPECT_EQ(get("missing", 10), "skill network request failed: The requested URL returned error: 404");
  EXPECT_EQ(get("big", 10), "skill resource limit exceeded: HTTP response bytes");
  EXPECT_EQ(get("streamed", 10), "skill resource limit exceeded: input bytes");
  // Ten bytes under a bound of ten pass, so the bound is inclusive.
  EXPECT_EQ(get("fits", 10), "ok");
  auto client = github_client(*network_deadline(limits_));
  EXPECT_EQ(text_of(https_get_bounded(*client, "http://" + fake_.authority("plain") + "/fits", 10)),
            "unsafe skill input: expected an HTTPS URL without credentials or fragment");
}

TEST_F(GitHubFetch, TimeBudget) {
  EXPECT_EQ(text_of(github_client(std::chrono::steady_clock::now())),
            "skill resource limit exceeded: marketplace network time budget; refresh to retry");
  // Building the client directly skips the deadline check in github_client, so the request
  // function has to find the spent budget itself. The unchanged log proves that it did so before
  // sending anything.
  const std::string before = fake_.log();
  EXPECT_EQ(text_of(https_get_bounded(GitHubClient(std::chrono::steady_clock::now()),
                                      "https://" + fake_.authority("plain") + "/fits", 10)),
            "skill resource limit exceeded: marketplace network time budget; refresh to retry");
  EXPECT_EQ(fake_.log(), before);
  fake_.serve("plain", "slow", "x");
  fake_.behave("plain", "slow", "stall");
  ResourceLimits quick;
  quick.network_seconds = 1;
  auto client = github_client(*network_deadline(quick));
  auto r = https_get_bounded(*client, "https://" + fake_.authority("plain") + "/slow", 10);
  ASSERT_FALSE(r);
  // Running out of time during a stalled transfer is a network error, unlike a budget already
  // spent at the start, which is a resource limit.
  EXPECT_EQ(r.error().kind(), SkillErrorKind::Network);
}

TEST(GitHubUrl, SegmentsAreEncodedOneByOne) {
  // The slash inside the last segment becomes %2F and the space %20, so a branch name with a slash
  // stays one path segment.
  EXPECT_EQ(*github_url("https://api.github.com", {"repos", "o", "r", "commits", "feature/x y"}),
            "https://api.github.com/repos/o/r/commits/feature%2Fx%20y");
  EXPECT_EQ(text_of(github_url("https://", {"a"})), "invalid skill: No host part in the URL");
}

}  // namespace
}  // namespace zintu::skills::github_fetch_test
