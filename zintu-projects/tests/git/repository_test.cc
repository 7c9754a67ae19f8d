/*
 * Checks how a title becomes a branch name, how a directory is traced to its repository root, and
 * how a private repository is set up, hardened and joined to the source history. The tests run
 * real git in temporary directories. Most of them first call prepare_private_repository, because
 * ensure_on_branch, harden_private_config and list_commit_paths then work on the .git it made.
 * Results are read back through git and from disk as well as from the returned values.
 */
#include "zintu/git/repository.h"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "git/git_fixture.h"
#include "test_support.h"
#include "zintu/git/snapshot.h"

namespace zintu::projects::repository_test {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(BranchSlug, Titles) {
  // Each character outside ASCII letters and digits becomes one dash and runs are not merged: the
  // comma and space of the first title give two, and the two-byte letter plus space in the "caf"
  // title give two, not three. Outer dashes are trimmed before the cut to 48, so 47 letters plus
  // "-b" keep the dash in position 48.
  const std::pair<std::string, std::string> cases[] = {
      {"Fix Login, Part 42", "fix-login--part-42"},
      {"--Hello--", "hello"},
      {"", "work"},
      {"!!!", "work"},
      {std::string(60, 'a'), std::string(48, 'a')},
      {"\xC3\xA9t\xC3\xA9", "t"},
      {"caf\xC3\xA9 bar", "caf--bar"},
      {std::string(47, 'a') + "-b", std::string(47, 'a') + "-"},
  };
  for (const auto& [title, want] : cases) EXPECT_EQ(branch_slug(title), want) << title;
}

TEST(EnsureOnBranch, ComparesTheCurrentBranch) {
  TempDir ws;
  write_file(ws / "f", "x");
  ASSERT_TRUE(prepare_private_repository(ws.root(), "", "work", std::nullopt, "Agent"));
  EXPECT_TRUE(ensure_on_branch(ws.root(), "work"));
  EXPECT_EQ(ensure_on_branch(ws.root(), "other").error().display(),
            "invalid copy state: workspace must be on branch other");
  // Writing the commit id into HEAD itself detaches it. There is then no branch name to compare,
  // so even "work" fails with git's own error instead of the mismatch message.
  ASSERT_TRUE(
      run_git_ok(ws.root(), {"update-ref", "--no-deref", "HEAD", testing::git_text(ws.root(), {"rev-parse", "HEAD"})}));
  EXPECT_TRUE(ensure_on_branch(ws.root(), "work").error().text().starts_with("command failed (exit status: "));
}

TEST(LocateSourceRoot, FindsTheRepositoryAndRefusesBroadRoots) {
  TempDir tmp;
  const std::string repo = tmp / "repo";
  write_file(repo + "/a/b/file", "x");
  testing::init_repo(repo);
  EXPECT_EQ(*locate_source_root(repo + "/a/b", tmp / "store"), repo);
  write_file(tmp / "plain/file", "x");
  EXPECT_EQ(*locate_source_root(tmp / "plain", tmp / "store"), tmp / "plain");

  // The second argument must not lie inside the discovered root: the root found here is repo, and
  // a/store is below it.
  auto protected_inside = locate_source_root(repo + "/a", repo + "/a/store");
  ASSERT_FALSE(protected_inside);
  EXPECT_EQ(protected_inside.error().text(),
            "discovered repository root " + repo + " is too broad to prepare; choose a separate repository");

  // HOME belongs to the whole process, so it is kept here and put back below. It names the
  // repository through a symlink with a trailing slash, which a plain string comparison with repo
  // would not match.
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  ::symlink(repo.c_str(), (tmp / "home-link").c_str());
  ::setenv("HOME", (tmp / "home-link/").c_str(), 1);
  EXPECT_TRUE(locate_source_root(repo + "/a", tmp / "store").error().text().find("too broad") != std::string::npos);
  ::setenv("HOME", saved.c_str(), 1);

  const std::string linked = tmp / "linked";
  write_file(linked + "/.git", "gitdir: " + repo + "/.git\n");
  EXPECT_EQ(locate_source_root(linked, tmp / "store").error().text(),
            "selected repository has a .git file or symlink; linked worktrees and submodule roots cannot be cloned");
}

TEST(HardenPrivateConfig, RemovesRemotesAndEmptiesHooks) {
  TempDir ws;
  write_file(ws / "f", "x");
  ASSERT_TRUE(prepare_private_repository(ws.root(), "", "main", std::nullopt, "Agent"));
  ASSERT_TRUE(run_git_ok(ws.root(), {"remote", "add", "origin", "/srv/a"}));
  ASSERT_TRUE(run_git_ok(ws.root(), {"remote", "add", "backup", "/srv/b"}));
  write_file(ws / ".git/zintu-empty-hooks/pre-commit", "#!/bin/sh\n", 0755);
  ASSERT_TRUE(harden_private_config(ws.root(), "Agent"));
  // The bytes are kept to show that a second hardening leaves the config exactly as it was.
  const std::string first = testing::read_file(ws / ".git/config");
  EXPECT_EQ(testing::git_text(ws.root(), {"remote"}), "");
  EXPECT_TRUE(std::filesystem::is_empty(ws / ".git/zintu-empty-hooks"));
  EXPECT_EQ(testing::git_text(ws.root(), {"config", "user.name"}), "Agent (Zintu)");
  EXPECT_EQ(testing::read_file(ws / ".git/info/attributes"), kGitAttributes);
  ASSERT_TRUE(harden_private_config(ws.root(), "Agent"));
  EXPECT_EQ(testing::read_file(ws / ".git/config"), first);
}

TEST(PrepareRepository, ContinuesTheSourceHistory) {
  TempDir src, ws;
  write_file(src / "a.txt", "a");
  write_file(src / "sub/.gitattributes", "*.bin filter=lfs diff=lfs\n");
  testing::init_repo(src.root());
  const std::string head = testing::commit_all(src.root());
  write_file(ws / "a.txt", "a");
  write_file(ws / "sub/.gitattributes", "*.bin filter=lfs diff=lfs\n");
  auto prepared = prepare_private_repository(ws.root(), src.root(), "copy", head, "Agent");
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_EQ(prepared->baseline, head);  // the workspace equals the source commit
  EXPECT_EQ(*prepared->source_commit, head);
  EXPECT_EQ(testing::git_text(ws.root(), {"rev-parse", "refs/zintu/source"}), head);
  EXPECT_EQ(testing::git_text(ws.root(), {"symbolic-ref", "HEAD"}), "refs/heads/copy");

  auto paths = list_commit_paths(ws.root(), head, ws / ".git");
  ASSERT_TRUE(paths);
  // LFS use is looked for in the attribute files among the given paths: for the same commit the
  // answer turns false once sub/.gitattributes is not in the set.
  EXPECT_TRUE(*detect_lfs(ws.root(), head, *paths));
  EXPECT_FALSE(*detect_lfs(ws.root(), head, PathSet{"a.txt"}));

  // A local edit becomes the baseline on top of the source commit.
  TempDir ws2;
  write_file(ws2 / "a.txt", "edited");
  auto edited = prepare_private_repository(ws2.root(), src.root(), "copy", head, "Agent");
  ASSERT_TRUE(edited);
  // The new baseline has the source commit as its parent; besides the edit it records that
  // sub/.gitattributes is absent from ws2.
  EXPECT_EQ(testing::git_text(ws2.root(), {"rev-parse", edited->baseline + "^"}), head);
  EXPECT_EQ(testing::git_text(ws2.root(), {"log", "-1", "--format=%s", edited->baseline}), "Baseline: local edits");
}

}  // namespace
}  // namespace zintu::projects::repository_test
