// The user's own repositories as everyday tools leave them: config keys that
// editors, the GitHub CLI and Git LFS write, and the hard-linked object store
// of a plain local clone. Each is copied, and nothing any key names runs.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "projects/store_fixture.h"

namespace zintu::projects::source_repositories_test {
namespace {

using testing::make_dirs;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class SourceRepositoryTest : public testing::StoreFixture {
 protected:
  TempDir markers;

  std::string marker_command(std::string_view name) { return "touch " + (markers / std::string(name)); }

  std::vector<std::string> markers_left() {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(markers.root())) found.push_back(e.path().filename());
    return found;
  }

  // A repository with a few commits, packed and partly loose, with a commit
  // graph, a bitmap, a reverse index and a multi-pack index.
  std::string packed_repository(const std::string& name) {
    const std::string repo = tmp / name;
    make_dirs(repo);
    testing::init_repo(repo);
    for (int i = 0; i < 3; ++i) {
      write_file(repo + "/f" + std::to_string(i) + ".txt", "content " + std::to_string(i) + "\n");
      testing::commit_all(repo, "commit " + std::to_string(i));
    }
    EXPECT_TRUE(run_git_ok(repo, {"-c", "pack.writeReverseIndex=true", "repack", "-a", "-d", "-b", "-q"}));
    EXPECT_TRUE(run_git_ok(repo, {"multi-pack-index", "write"}));
    EXPECT_TRUE(run_git_ok(repo, {"commit-graph", "write", "--reachable"}));
    EXPECT_TRUE(run_git_ok(repo, {"update-server-info"}));
    write_file(repo + "/loose.txt", "loose\n");
    testing::commit_all(repo, "loose");
    return repo;
  }

  // A plain local clone, as git makes it by default: its object store is
  // hard links to the origin's.
  std::string local_clone(const std::string& origin, const std::string& name) {
    const std::string clone = tmp / name;
    const std::string cmd = "env -i PATH=/usr/bin:/bin GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git clone -q '" +
                            origin + "' '" + clone + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    struct stat st {};
    EXPECT_EQ(::stat((clone + "/.git/objects/info/packs").c_str(), &st), 0);
    EXPECT_GT(st.st_nlink, 1u) << "the clone shares its object files";
    return clone;
  }

  // Prepares a copy of `repo`, changes it, reviews it and saves it as a
  // branch (which runs git in the user's repository too).
  void copy_review_and_branch(const std::string& repo, const std::string& ws, bool branch = true) {
    auto copy = prepare_copy(*store, repo, tmp / ws, "Task");
    ASSERT_TRUE(copy) << ws << ": " << copy.error().display();
    write_file(tmp / (ws + "/new.txt"), "from the agent\n");
    auto reviewed = review_copy(*store, copy->id);
    ASSERT_TRUE(reviewed) << ws << ": " << reviewed.error().display();
    EXPECT_EQ(reviewed->changes.size(), 1u) << ws;
    if (!branch) return;
    auto saved = save_review_branch(*store, copy->id, reviewed->id);
    ASSERT_TRUE(saved) << ws << ": " << saved.error().display();
    EXPECT_EQ(testing::git_text(repo, {"rev-parse", "refs/heads/" + copy->branch + "^{tree}"}),
              testing::git_text(tmp / ws, {"rev-parse", reviewed->snapshot + "^{tree}"}));
  }
};

TEST_F(SourceRepositoryTest, EverydayConfigIsCopiedAndRunsNothing) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> keys;
    bool lfs = false;
  };
  const Case cases[] = {
      {"gh", {{"remote.origin.url", "/srv/nowhere"}, {"remote.origin.gh-resolved", "base"}}},
      {"vscode", {{"branch.main.vscode-merge-base", "origin/main"}, {"branch.main.github-pr-owner-number", "a#b#1"}}},
      {"editor", {{"core.editor", marker_command("editor")}, {"sequence.editor", marker_command("editor")}}},
      {"pager", {{"core.pager", marker_command("pager")}, {"pager.diff", marker_command("pager")}}},
      {"credentials", {{"credential.helper", "!" + marker_command("credential")}, {"core.askPass", marker_command("askpass")}}},
      {"ssh", {{"core.sshCommand", marker_command("ssh")}, {"core.gitProxy", marker_command("proxy")}}},
      {"alias", {{"alias.st", "!" + marker_command("alias")}, {"alias.status", "!" + marker_command("alias")}}},
      {"drivers", {{"diff.external", marker_command("diff")}, {"merge.evil.driver", marker_command("merge")},
                   {"gpg.program", marker_command("gpg")}}},
      {"lfs", {}, true},
  };
  for (const Case& c : cases) {
    const std::string repo = tmp / ("src-" + c.name);
    make_dirs(repo);
    write_file(repo + "/README.md", "hello\n");
    testing::init_repo(repo);
    ASSERT_TRUE(run_git_ok(repo, {"symbolic-ref", "HEAD", "refs/heads/main"}));
    if (c.lfs) {
      write_file(repo + "/.gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
      const std::string lfs = "env -i PATH=/usr/bin:/bin HOME=" + tmp.root() + " git -C '" + repo + "' lfs install --local";
      if (std::system((lfs + " >/dev/null 2>&1").c_str()) != 0) {
        // Without git-lfs, the keys it writes.
        for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
                 {"filter.lfs.clean", "git-lfs clean -- %f"},
                 {"filter.lfs.smudge", "git-lfs smudge -- %f"},
                 {"filter.lfs.process", "git-lfs filter-process"},
                 {"filter.lfs.required", "true"}}) {
          ASSERT_TRUE(run_git_ok(repo, {"config", "--local", key, value}));
        }
      }
    }
    for (const auto& [key, value] : c.keys) ASSERT_TRUE(run_git_ok(repo, {"config", "--local", key, value})) << key;
    testing::commit_all(repo);
    copy_review_and_branch(repo, "ws-" + c.name, !c.lfs);
  }
  EXPECT_TRUE(markers_left().empty()) << markers_left().front();
}

TEST_F(SourceRepositoryTest, PlainLocalCloneIsCopied) {
  const std::string origin = packed_repository("origin");
  const std::string clone = local_clone(origin, "clone");
  copy_review_and_branch(clone, "ws");
  EXPECT_EQ(read_file(tmp / "ws/f1.txt"), "content 1\n");
}

TEST_F(SourceRepositoryTest, ForeignHardLinksAreRefusedByName) {
  const std::string origin = packed_repository("origin");
  const std::string clone = local_clone(origin, "clone");
  const std::string secret = tmp / "secret.txt";
  write_file(secret, "not an object\n");
  const std::string loose = testing::git_text(clone, {"rev-parse", "HEAD"});
  const std::string loose_path = ".git/objects/" + loose.substr(0, 2) + "/" + loose.substr(2);
  struct Case {
    std::string name;
    std::string link;  // below the clone
  };
  const Case cases[] = {
      {"outside file under an object's name", ".git/objects/ab/" + std::string(38, 'c')},
      {"outside file as a pack", ".git/objects/pack/pack-" + std::string(40, 'd') + ".pack"},
      {"outside file elsewhere", ".git/description2"},
  };
  for (const Case& c : cases) {
    make_dirs(std::filesystem::path(clone + "/" + c.link).parent_path());
    ASSERT_EQ(::link(secret.c_str(), (clone + "/" + c.link).c_str()), 0) << c.name;
    auto r = prepare_copy(*store, clone, tmp / "ws", "x");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(),
              "unsafe or unsupported path: " + clone + ": " + c.link +
                  " is a hard link that is not a Git object; run git repack -a -d in the repository, or clone it "
                  "again with git clone --no-local, and choose it again")
        << c.name;
    ASSERT_EQ(::unlink((clone + "/" + c.link).c_str()), 0);
  }
  // A real object's content under another object's name is not that object.
  const std::string moved = ".git/objects/" + loose.substr(0, 2) + "/" + std::string(38, 'e');
  ASSERT_EQ(::link((clone + "/" + loose_path).c_str(), (clone + "/" + moved).c_str()), 0);
  auto r = prepare_copy(*store, clone, tmp / "ws", "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find(moved + " is a hard link that is not a Git object"), std::string::npos)
      << r.error().display();
  ASSERT_EQ(::unlink((clone + "/" + moved).c_str()), 0);
  EXPECT_TRUE(prepare_copy(*store, clone, tmp / "ws", "x")) << "the clone itself is fine";
}

TEST_F(SourceRepositoryTest, RedirectsAreRefusedByKeyAndFile) {
  struct Case {
    std::string config;
    std::string want;
  };
  const std::string file = source + "/.git/config";
  const std::string original = read_file(file);
  const std::string line = std::to_string(std::count(original.begin(), original.end(), '\n') + 2);
  const std::string tail = " points git at another config file, work tree or repository; remove it to copy this repository";
  const Case cases[] = {
      {"[core]\n\tworktree = /tmp\n", file + ": core.worktree" + tail},
      {"[includeIf \"gitdir:/srv/\"]\n\tpath = /srv/other\n", file + ": includeif.gitdir:/srv/" + tail},
      {"[core]\n\tbare = \\\n", file + ": line " + line + " is outside the config syntax Zintu reads; rewrite it with git config "
                                        "to copy this repository"},
  };
  for (const Case& c : cases) {
    write_file(file, original + c.config);
    auto r = prepare_copy(*store, source, tmp / "ws", "x");
    ASSERT_FALSE(r) << c.config;
    EXPECT_EQ(r.error().display(), "unsafe or unsupported path: " + c.want) << c.config;
  }
}

}  // namespace
}  // namespace zintu::projects::source_repositories_test

namespace zintu::projects::source_repositories_test {
namespace {

TEST_F(SourceRepositoryTest, FilesOverTheBoundStayOutAndAreNeverTouched) {
  // A tracked file and an untracked one over a small file bound.
  write_file(source + "/big.bin", std::string(64, 'b'));
  testing::commit_all(source, "big");
  write_file(source + "/data.csv", std::string(80, 'c'));
  store.reset();
  auto small = open_store(tmp / "store", Limits{100, 32, 4096, 8, 4096});
  ASSERT_TRUE(small) << small.error().display();
  store.emplace(std::move(*small));

  const WorkingCopy copy = prepare("ws");
  ASSERT_EQ(copy.status, CopyStatus::Ready);
  EXPECT_EQ(copy.left_out, (std::vector<std::string>{"big.bin", "data.csv"}));
  EXPECT_FALSE(testing::exists(tmp / "ws/big.bin"));
  EXPECT_EQ(read_working_copy(*store, copy.id)->left_out, copy.left_out) << "the manifest keeps the list";
  EXPECT_EQ(*count_workspace_changes(*store, copy.id), 0u);

  write_file(tmp / "ws/README.md", "changed\n");
  const Review r = review(copy.id);
  ASSERT_EQ(r.changes.size(), 1u) << "a file left out is not shown as removed";
  EXPECT_EQ(r.changes[0].path, "README.md");

  // The saved branch still holds the file; the apply touches only the review.
  auto saved = save_review_branch(*store, copy.id, r.id);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(testing::git_text(source, {"show", saved->branch + ":big.bin"}), std::string(64, 'b'));
  auto applied = apply_review(*store, copy.id, r.id, {"README.md"});
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(applied->outcome, ApplyOutcome::Applied);
  EXPECT_EQ(read_file(source + "/big.bin"), std::string(64, 'b'));
  EXPECT_EQ(read_file(source + "/data.csv"), std::string(80, 'c'));

  // Later copies of the folder are made all the same.
  const WorkingCopy again = prepare("ws2");
  EXPECT_EQ(again.status, CopyStatus::Ready);
  EXPECT_EQ(again.left_out, copy.left_out);
}

}  // namespace
}  // namespace zintu::projects::source_repositories_test
