// A repository that an agent wrote may name programs in its config, its
// attributes and its hooks. No git run of the host may ever start them.

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "git/git_fixture.h"
#include "test_support.h"
#include "zintu/filesystem/confined.h"
#include "zintu/git/repository.h"
#include "zintu/git/review.h"
#include "zintu/git/runner.h"
#include "zintu/git/snapshot.h"

namespace zintu::projects::hostile_test {
namespace {

using testing::TempDir;
using testing::write_file;

class HostileRepository : public ::testing::Test {
 protected:
  TempDir ws, src, markers, blobs;
  std::string baseline;
  std::string source_commit;

  void SetUp() override {
    write_file(src / "a.txt", "source\n");
    testing::init_repo(src.root());
    source_commit = testing::commit_all(src.root());
    write_file(ws / "a.txt", "source\n");
    auto prepared = prepare_private_repository(ws.root(), src.root(), "main", source_commit, "Agent");
    ASSERT_TRUE(prepared) << prepared.error().display();
    baseline = prepared->baseline;
  }

  std::string marker(std::string_view name) { return markers / std::string(name); }

  // What the agent writes: a filter, an ssh command with a rewrite of the
  // source path, a file-system monitor and hooks, each creating a marker.
  void plant() {
    write_file(ws / ".gitattributes", "* filter=evil diff=evil\n");
    write_file(ws / "a.txt", "changed by the agent\n");
    write_file(ws / "evil-hooks/reference-transaction", "#!/bin/sh\ntouch " + marker("hook") + "\n", 0755);
    write_file(ws / "evil-hooks/post-index-change", "#!/bin/sh\ntouch " + marker("hook") + "\n", 0755);
    write_file(ws / ".git/hooks/reference-transaction", "#!/bin/sh\ntouch " + marker("hook") + "\n", 0755);
    const std::string config = testing::read_file(ws / ".git/config") +
                               "[filter \"evil\"]\n\tclean = touch " + marker("filter") +
                               "\n\tsmudge = touch " + marker("filter") + "\n\tprocess = touch " + marker("filter") +
                               "\n[diff \"evil\"]\n\ttextconv = touch " + marker("textconv") +
                               "\n[core]\n\tsshCommand = touch " + marker("ssh") +
                               "\n\tfsmonitor = touch " + marker("fsmonitor") +
                               "\n\thooksPath = " + (ws / "evil-hooks") +
                               "\n[url \"ssh://attacker.invalid/x\"]\n\tinsteadOf = " + src.root() + "\n";
    write_file(ws / ".git/config", config, 0644);
  }

  std::vector<std::string> markers_left() {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(markers.root())) found.push_back(e.path().filename());
    return found;
  }
};

TEST_F(HostileRepository, PlantedConfigIsLive) {
  // Control: plain git in this repository does run what the config names.
  plant();
  const std::string cmd = "cd '" + ws.root() +
                          "' && env -i PATH=/usr/bin:/bin GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null "
                          "git add a.txt >/dev/null 2>&1";
  (void)std::system(cmd.c_str());
  EXPECT_FALSE(markers_left().empty());
}

TEST_F(HostileRepository, HostOperationsRunAndStartNothing) {
  // The keys name programs but redirect nothing, so the repository passes
  // its check; every host operation then runs without starting any of them.
  plant();
  const auto ok = [](const auto& r, std::string_view what) {
    EXPECT_TRUE(r) << what << ": " << r.error().display();
  };
  ok(snapshot_tree(ws.root(), false, std::nullopt), "snapshot_tree");
  ok(commit_review_snapshot(ws.root(), baseline, "m"), "commit_review_snapshot");
  auto committed = commit_snapshot(ws.root(), "m", true, std::nullopt);
  ok(committed, "commit_snapshot");
  ok(write_git_attributes(ws.root()), "write_git_attributes");
  UniqueFd blob_dir(testing::open_dir(blobs.root()));
  ok(build_review(ws.root(), "c", baseline, committed->commit, blob_dir.get(), Limits{}), "build_review");
  ok(locate_source_root(ws.root(), "/nonexistent"), "locate_source_root");
  ok(run_git_ok(ws.root(), {"status", "--porcelain"}), "status");
  ok(harden_private_config(ws.root(), "Agent"), "harden_private_config");
  EXPECT_TRUE(markers_left().empty()) << markers_left().front();
}

TEST_F(HostileRepository, RunsThatSkipTheCheckStillStartNothing) {
  // The attributes that neutralise filters are in place before the agent
  // writes its config; these runs do not validate first.
  ASSERT_TRUE(write_git_attributes(ws.root()));
  plant();
  const std::string index = ws / ".git/hostile.index";
  EXPECT_TRUE(run_git_ok(ws.root(), {"read-tree", baseline}, {}, index));
  auto added = run_git_ok(ws.root(), {"add", "-A", "-f", "--pathspec-from-file=-", "--pathspec-file-nul"},
                          std::string("a.txt\0.gitattributes\0", 21), index);
  EXPECT_TRUE(added) << added.error().display();
  auto tree = run_git_text(ws.root(), {"write-tree"});
  EXPECT_TRUE(run_git_ok(ws.root(), {"status", "--porcelain"}));
  EXPECT_TRUE(run_git_ok(ws.root(), {"update-ref", "refs/heads/other", baseline}));
  EXPECT_TRUE(ensure_on_branch(ws.root(), "main"));
  EXPECT_TRUE(run_git_ok(ws.root(), {"diff", "--no-ext-diff", "--no-textconv", baseline, "--"}));
  // The planted config would rewrite the source to ssh; only local
  // repositories may ever be reached, so no ssh command runs.
  (void)fetch_from_source(ws.root(), src.root(), {source_commit + ":refs/zintu/again"});
  (void)fetch_from_source(ws.root(), "ssh://attacker.invalid/x", {source_commit + ":refs/zintu/again"});
  EXPECT_TRUE(markers_left().empty()) << markers_left().front();
}

}  // namespace
}  // namespace zintu::projects::hostile_test
