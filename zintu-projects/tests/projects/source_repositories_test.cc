// The user's own repositories as everyday tools leave them: config keys that
// editors, the GitHub CLI and Git LFS write, and the hard-linked object store
// of a plain local clone. Each is copied, and nothing any key names runs.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "projects/store_fixture.h"
#include "zintu/os/text.h"

namespace zintu::projects::source_repositories_test {
namespace {

using testing::make_dirs;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Shared ground for the tests below: helpers that build repositories, take them through prepare,
// review and save, and run the command printed in a refusal. Several helpers use ASSERT macros,
// which return only from the helper itself, so a test that calls one goes on to its next line
// after a fatal failure there.
class SourceRepositoryTest : public testing::StoreFixture {
 protected:
  // A folder apart from `tmp`, so that a file in it can only come from a marker command and not
  // from a repository or copy the tests build.
  TempDir markers;

  // The path goes into the command without quotes, so `name` must be a plain word with no blanks
  // or shell characters.
  std::string marker_command(std::string_view name) { return "touch " + (markers / std::string(name)); }

  // Gives bare file names, in whatever order the directory yields them. An empty result means no
  // marker command ran.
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
    // The order of the next steps matters. `-a -d` gathers the three commits into one pack, which
    // the bitmap from `-b` needs, and only then is there a pack for the multi-pack index to list.
    // The `-c` setting holds for this one run and leaves the repository's config alone.
    EXPECT_TRUE(run_git_ok(repo, {"-c", "pack.writeReverseIndex=true", "repack", "-a", "-d", "-b", "-q"}));
    EXPECT_TRUE(run_git_ok(repo, {"multi-pack-index", "write"}));
    EXPECT_TRUE(run_git_ok(repo, {"commit-graph", "write", "--reachable"}));
    // Writes objects/info/packs, the file whose link count local_clone and the submodule test read
    // to prove that objects are shared.
    EXPECT_TRUE(run_git_ok(repo, {"update-server-info"}));
    // Committed after the repack, so this commit's objects stay loose and HEAD names a loose
    // object. ForeignHardLinksAreRefusedByName builds a file path from that id and would find
    // nothing there if HEAD were packed.
    write_file(repo + "/loose.txt", "loose\n");
    testing::commit_all(repo, "loose");
    return repo;
  }

  // A plain local clone, as git makes it by default: its object store is
  // hard links to the origin's.
  std::string local_clone(const std::string& origin, const std::string& name) {
    const std::string clone = tmp / name;
    // `env -i` and the two config variables keep the developer's own git settings out, so the
    // clone follows git's defaults. Both paths sit between plain single quotes, so neither may
    // hold a quote itself.
    const std::string cmd = "env -i PATH=/usr/bin:/bin GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git clone -q '" +
                            origin + "' '" + clone + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    struct stat st {};
    EXPECT_EQ(::stat((clone + "/.git/objects/info/packs").c_str(), &st), 0);
    // More than one name proves that git linked rather than copied. Git falls back to copying when
    // the two paths are on different file systems, and the tests that build on this clone would
    // then check nothing about links.
    EXPECT_GT(st.st_nlink, 1u) << "the clone shares its object files";
    return clone;
  }

  // Runs the command a refusal ends with (after its last ": ") in a plain
  // shell, as a user would paste it.
  static void run_remedy(const std::string& refusal) {
    // The last ": " is taken because the text before the command holds several. The command itself
    // must therefore not contain a colon followed by a blank; "includeIf.gitdir:/srv/" is fine, as
    // no blank follows its colon.
    const std::size_t at = refusal.rfind(": ");
    ASSERT_NE(at, std::string::npos) << refusal;
    const std::string command = refusal.substr(at + 2);
    // std::system hands the line to sh, which would expand "$f" before bash saw it. Single quotes
    // stop that, and each quote inside is closed, escaped and reopened: cd 'a' becomes 'cd
    // '\''a'\'''.
    const std::string quoted = "'" + std::regex_replace(command, std::regex("'"), "'\\''") + "'";
    const std::string shell =
        "env -i PATH=/usr/bin:/bin GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null bash -c " + quoted + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(shell.c_str()), 0) << command;
  }

  // The command a refusal of hard links below a repository's ".git" ends with.
  static std::string hard_link_remedy(const std::string& repo) {
    // `-links +1` picks the files with more than one name. Copying gives the content a new file,
    // and the rename puts it under the old name, so the other name keeps the old file; `&&` leaves
    // the original in place if the copy fails. The `sh` before `{}` fills $0; without it the first
    // file found would be taken as $0 and skipped by the loop.
    return "cd " + os::shell_quote(repo + "/.git") +
           " && find . -type f -links +1 -exec sh -c 'for f; do cp -p \"$f\" \"$f.own\" && mv -f \"$f.own\" "
           "\"$f\"; done' sh {} +";
  }

  // Prepares a copy of `repo`, changes it, reviews it and saves it as a
  // branch (which runs git in the user's repository too).
  void copy_review_and_branch(const std::string& repo, const std::string& ws, bool branch = true) {
    // The id of the prepared copy leads to the review, and both ids lead to the branch, so a
    // failure at one step ends the helper before the next would use a missing value.
    auto copy = prepare_copy(*store, repo, tmp / ws, "Task");
    ASSERT_TRUE(copy) << ws << ": " << copy.error().display();
    write_file(tmp / (ws + "/new.txt"), "from the agent\n");
    auto reviewed = review_copy(*store, copy->id);
    ASSERT_TRUE(reviewed) << ws << ": " << reviewed.error().display();
    // new.txt is the one file written since the copy was made, so a second change would mean that
    // preparing the copy altered something by itself.
    EXPECT_EQ(reviewed->changes.size(), 1u) << ws;
    if (!branch) return;
    auto saved = save_review_branch(*store, copy->id, reviewed->id);
    ASSERT_TRUE(saved) << ws << ": " << saved.error().display();
    // Compares trees, not commits: equal tree ids mean the same files with the same content,
    // whatever author, date or parent the two commits carry. One id is read in the user's
    // repository, the other in the copy.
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
  // Where a key takes a command, the cases up to "drivers" give it one that leaves a marker. The
  // "!" makes git run a credential helper or an alias as a shell command. The "gh", "vscode" and
  // "lfs" cases leave no marker and check only that such keys don't stop a copy.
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
    // Set before the commit below, so the work lands on main whatever branch name git starts with,
    // and the branch.main.* keys concern the branch that is checked out.
    ASSERT_TRUE(run_git_ok(repo, {"symbolic-ref", "HEAD", "refs/heads/main"}));
    if (c.lfs) {
      write_file(repo + "/.gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
      // HOME is the temporary folder, so git reads no global config of the developer, and
      // `--local` puts the filter keys into this repository's own config.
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
    // The keys are in place before the commit, the copy and the review, and also before the branch
    // is saved, so a command run at any of these steps would leave its marker. The LFS case ends
    // after the review.
    copy_review_and_branch(repo, "ws-" + c.name, !c.lfs);
  }
  // The message is built only when the check fails, so front() is not reached on an empty list. It
  // names one marker, which may stand for two keys: core.editor and sequence.editor both leave
  // "editor".
  EXPECT_TRUE(markers_left().empty()) << markers_left().front();
}

// The counterpart of the refusals below: a link count above one is no reason to refuse as long as
// the linked files are the Git objects their names say.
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
  // Git stores a loose object under the first two digits of its id, with the other 38 as the file
  // name. The clone shares this file with the origin, and `moved` is a second name for it in the
  // same directory: sound content, but not the object that name stands for.
  const std::string loose_path = ".git/objects/" + loose.substr(0, 2) + "/" + loose.substr(2);
  const std::string moved = ".git/objects/" + loose.substr(0, 2) + "/" + std::string(38, 'e');
  struct Case {
    std::string name;
    std::string link;  // below the clone
    std::string target;
  };
  // The first two links have the shape of real object and pack names, 2 + 38 and 40 digits, so a
  // check of the name alone would let them through. The third lies outside the object store.
  const Case cases[] = {
      {"outside file under an object's name", ".git/objects/ab/" + std::string(38, 'c'), secret},
      {"outside file as a pack", ".git/objects/pack/pack-" + std::string(40, 'd') + ".pack", secret},
      {"outside file elsewhere", ".git/description2", secret},
      {"a real object under another object's name", moved, clone + "/" + loose_path},
  };
  for (const Case& c : cases) {
    make_dirs(std::filesystem::path(clone + "/" + c.link).parent_path());
    ASSERT_EQ(::link(c.target.c_str(), (clone + "/" + c.link).c_str()), 0) << c.name;
    auto r = prepare_copy(*store, clone, tmp / "ws", "x");
    ASSERT_FALSE(r) << c.name;
    const std::string file = clone + "/" + c.link;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The link count is read from the disk, not written in. In the first case it is 2: secret.txt
    // and the new name in the clone.
    const std::string said = "unsafe or unsupported path: " + c.link + " is a hard link (a file with " +
                             std::to_string(st.st_nlink) +
                             " names on this disk), not the Git object its name says; another name could be any "
                             "file. To copy this repository, give it a copy of its own: " +
                             hard_link_remedy(clone);
    const std::string brief = "unsafe or unsupported path: 1 hard-linked file below .git; to copy this repository, "
                              "give it a copy of its own: " + hard_link_remedy(clone);
    // 28 is the length of "unsafe or unsupported path: ". If more than 420 characters follow it,
    // the shorter wording is expected. The command holds the clone's path, so which of the two
    // applies depends on how long the temporary folder's path is.
    EXPECT_EQ(r.error().display(), said.size() - 28 > 420 ? brief : said) << c.name;
    // The remedy, run as printed, leaves the file its content and lets the
    // next copy pass; the other name keeps its own file.
    run_remedy(r.error().display());
    EXPECT_EQ(read_file(file), read_file(c.target)) << c.name;
    // The refused copies all aim at "ws", but these succeed and stay, so each needs a folder of
    // its own: the case's index in the array gives ws-0 to ws-3.
    auto again = prepare_copy(*store, clone, tmp / ("ws-" + std::to_string(&c - cases)), "x");
    EXPECT_TRUE(again) << c.name << ": " << again.error().display();
    // Takes the planted file away, so that the next case is refused for its own link. The remedy
    // above also separated the clone from its origin, since `find` picks up every linked file
    // below .git.
    ASSERT_EQ(::unlink(file.c_str()), 0);
  }
}

// `git submodule add` of a local path clones it into the superproject's
// ".git/modules/", sharing the submodule origin's object files by hard links.
TEST_F(SourceRepositoryTest, SuperprojectWithALocalPathSubmoduleIsCopied) {
  const std::string lib = packed_repository("lib");
  const std::string super = tmp / "super";
  make_dirs(super);
  write_file(super + "/main.txt", "main\n");
  testing::init_repo(super);
  testing::commit_all(super, "main");
  // Git by default refuses to clone a submodule from a local path, so protocol.file.allow has to
  // be set for this one command.
  const std::string add = "cd '" + super + "' && env -i PATH=/usr/bin:/bin GIT_CONFIG_NOSYSTEM=1 "
                          "GIT_CONFIG_GLOBAL=/dev/null git -c protocol.file.allow=always submodule add -q '" +
                          lib + "' libs/lib >/dev/null 2>&1";
  ASSERT_EQ(std::system(add.c_str()), 0);
  testing::commit_all(super, "submodule");
  const std::string modules = super + "/.git/modules/libs/lib";
  struct stat st {};
  ASSERT_EQ(::stat((modules + "/objects/info/packs").c_str(), &st), 0);
  ASSERT_GT(st.st_nlink, 1u) << "the submodule's repository shares its origin's object files";
  copy_review_and_branch(super, "ws");

  // A foreign file among them is named with the repository that holds it.
  const std::string secret = tmp / "secret.txt";
  write_file(secret, "not an object\n");
  const std::string link = modules + "/objects/ab/" + std::string(38, 'c');
  make_dirs(modules + "/objects/ab");
  ASSERT_EQ(::link(secret.c_str(), link.c_str()), 0);
  auto r = prepare_copy(*store, super, tmp / "ws2", "x");
  ASSERT_FALSE(r);
  // Only the end is compared: the command must start from the superproject's .git, not from the
  // submodule's repository. `find` reaches .git/modules from there, so one command mends both
  // levels.
  EXPECT_TRUE(r.error().display().ends_with(": " + hard_link_remedy(super))) << r.error().display();
  run_remedy(r.error().display());
  auto again = prepare_copy(*store, super, tmp / "ws3", "x");
  EXPECT_TRUE(again) << again.error().display();
}

// What a de-duplicator leaves in a repository below a folder whose name
// holds a blank and a quote: its hooks, description and config hard-linked
// to another repository's identical files, and a foreign object file. One
// refusal names them all with one command that fits an owner's error; run
// as printed in bash, it lets the next preparation pass.
TEST_F(SourceRepositoryTest, DeduplicatedRepositoryIsRefusedOnceWithOneCommand) {
  // The blank and the quote must survive the quoting in the refusal as well as the second round of
  // quoting in run_remedy.
  const std::string repo = packed_repository("it's a dir/repo");
  const std::string other = tmp / "other";
  make_dirs(other + "/.git/hooks");
  const std::string hooks[] = {"applypatch-msg", "commit-msg", "fsmonitor-watchman", "post-update", "pre-applypatch",
                               "pre-commit", "pre-merge-commit", "pre-push", "pre-rebase", "pre-receive",
                               "prepare-commit-msg", "push-to-checkout", "update"};
  make_dirs(repo + "/.git/hooks");
  // link() fails if the new name exists, so the repository's file is removed first; remove()
  // accepts a missing file, which the planted object relies on. The ASSERT leaves only the lambda.
  const auto dedup = [&](const std::string& below_git, const std::string& content) {
    write_file(other + "/.git/" + below_git, content);
    std::filesystem::remove(repo + "/.git/" + below_git);
    ASSERT_EQ(::link((other + "/.git/" + below_git).c_str(), (repo + "/.git/" + below_git).c_str()), 0) << below_git;
  };
  for (const std::string& hook : hooks) dedup("hooks/" + hook + ".sample", "#!/bin/sh\n# " + hook + "\n");
  dedup("description", "Unnamed repository\n");
  // The config is read before the call, thus before dedup removes it, and so comes back with the
  // same content. Without that the repository would no longer open.
  dedup("config", read_file(repo + "/.git/config"));
  make_dirs(other + "/.git/objects/ab");
  make_dirs(repo + "/.git/objects/ab");
  dedup("objects/ab/" + std::string(38, 'c'), "not an object\n");

  auto r = prepare_copy(*store, repo, tmp / "ws", "x");
  ASSERT_FALSE(r);
  const std::string text = r.error().display();
  // 13 hooks, the description, the config and the planted object make 16 files: one is named and
  // 15 are counted.
  EXPECT_EQ(text, "unsafe or unsupported path: .git/config and 15 more files below .git are hard links (files with "
                  "more than one name on this disk), not the Git objects their names say; another name could be "
                  "any file. To copy this repository, give them copies of their own: " +
                      hard_link_remedy(repo));
  // The prefix with its 36-character id is 64 characters long, which leaves 448 for the refusal.
  // The repository's path is part of that, so a very long temporary folder counts against the
  // bound.
  EXPECT_LE(text.size() + std::string("Folder preparation 01234567-89ab-cdef-0123-456789abcdef failed: ").size(),
            512u);
  run_remedy(text);
  for (const std::string& hook : hooks) {
    EXPECT_EQ(read_file(repo + "/.git/hooks/" + hook + ".sample"), "#!/bin/sh\n# " + hook + "\n");
    struct stat st {};
    ASSERT_EQ(::stat((other + "/.git/hooks/" + hook + ".sample").c_str(), &st), 0);
    // Back to one name, because the remedy replaced the repository's side of the link and left
    // this file alone.
    EXPECT_EQ(st.st_nlink, 1u) << "the other repository keeps its own file";
  }
  auto again = prepare_copy(*store, repo, tmp / "ws2", "x");
  EXPECT_TRUE(again) << again.error().display();
}

TEST_F(SourceRepositoryTest, RedirectsAreRefusedByKeyAndFile) {
  struct Case {
    std::string config;
    std::string want;
    bool remedy;  // whether the refusal ends with a command that mends it
  };
  const std::string file = source + "/.git/config";
  const std::string original = read_file(file);
  const std::string line = std::to_string(std::count(original.begin(), original.end(), '\n') + 2);
  const std::string tail = " points git at another config file, work tree or repository; remove it to copy this "
                           "repository: git config --file " + file;
  const Case cases[] = {
      {"[core]\n\tworktree = /tmp\n", file + ": core.worktree" + tail + " --unset-all core.worktree", true},
      {"[includeIf \"gitdir:/srv/\"]\n\tpath = /srv/other\n",
       file + ": includeIf.gitdir:/srv/" + tail + " --remove-section includeIf.gitdir:/srv/", true},
      {"[include]\n\tpath = /srv/other\n", file + ": include" + tail + " --remove-section include", true},
      {"[core]\n\tbare = \\\n", file + ": line " + line + " is outside the config syntax Zintu reads; rewrite it with git config "
                                        "to copy this repository", false},
  };
  for (const Case& c : cases) {
    // Starts from the original each time, so neither an earlier case nor what its remedy left
    // behind carries over.
    write_file(file, original + c.config);
    auto r = prepare_copy(*store, source, tmp / "ws", "x");
    ASSERT_FALSE(r) << c.config;
    EXPECT_EQ(r.error().display(), "unsafe or unsupported path: " + c.want) << c.config;
    // The syntax refusal ends in advice, not in a command, so there is nothing to run.
    if (!c.remedy) continue;
    run_remedy(r.error().display());
    auto again = prepare_copy(*store, source, tmp / ("ws-" + std::to_string(&c - cases)), "x");
    EXPECT_TRUE(again) << c.config << ": " << again.error().display();
  }
}

// `git sparse-checkout` leaves a per-worktree config behind, also after
// `git sparse-checkout disable`: with sparse checkout off it is copied;
// while on, or with another per-worktree key, the refusal names the file,
// the key and a command that mends it.
TEST_F(SourceRepositoryTest, PerWorktreeConfigOfSparseCheckout) {
  make_dirs(source + "/docs");
  write_file(source + "/docs/guide.md", "guide\n");
  testing::commit_all(source, "docs");
  // `args` is put in unquoted, so the shell splits it into words.
  const auto git = [&](const std::string& args) {
    const std::string cmd = "env -i PATH=/usr/bin:/bin GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -C '" +
                            source + "' " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << args;
  };
  const std::string file = source + "/.git/config.worktree";
  git("sparse-checkout set docs");
  // lib/a.txt is tracked but outside docs, so its absence shows that sparse checkout really is on
  // before the refusal is checked.
  ASSERT_FALSE(testing::exists(source + "/lib/a.txt"));
  ASSERT_TRUE(testing::exists(file));
  auto sparse = prepare_copy(*store, source, tmp / "ws-sparse", "x");
  ASSERT_FALSE(sparse);
  EXPECT_EQ(sparse.error().display(),
            "unsafe or unsupported path: " + file + ": core.sparsecheckout is on, so the work tree holds only part of "
            "the repository and a copy would miss the rest; bring every file back to copy this repository: git -C " +
                source + " sparse-checkout disable");
  run_remedy(sparse.error().display());
  ASSERT_TRUE(testing::exists(source + "/lib/a.txt"));
  ASSERT_TRUE(testing::exists(file)) << "disabling keeps the file, with sparse checkout off";
  copy_review_and_branch(source, "ws");

  // Sparse checkout has turned on git's per-worktree config, so `--worktree` writes to
  // config.worktree and not to the shared config.
  git("config --worktree user.name Someone");
  auto other = prepare_copy(*store, source, tmp / "ws-other", "x");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(),
            "unsafe or unsupported path: " + file + ": user.name is a per-worktree setting, which a copy does not "
            "carry over; remove it (git config sets it for the whole repository if you need it) to copy this "
            "repository: git config --file " + file + " --unset-all user.name");
  run_remedy(other.error().display());
  auto again = prepare_copy(*store, source, tmp / "ws-again", "x");
  EXPECT_TRUE(again) << again.error().display();

  // Appended to what is there, so sparse checkout stays off and can't be the reason for the
  // refusal. The key must be reported as a redirect, not as just another per-worktree setting; the
  // rest of that wording is checked in RedirectsAreRefusedByKeyAndFile.
  write_file(file, read_file(file) + "[core]\n\tworktree = /tmp\n");
  auto redirect = prepare_copy(*store, source, tmp / "ws-redirect", "x");
  ASSERT_FALSE(redirect);
  EXPECT_TRUE(redirect.error().display().starts_with("unsafe or unsupported path: " + file + ": core.worktree points"))
      << redirect.error().display();
}

// A file of the folder with a second name elsewhere on the disk.
TEST_F(SourceRepositoryTest, HardLinkedFilesOfTheFolderAreRefusedWithARemedy) {
  const std::string outside = tmp / "outside.txt";
  write_file(outside, "elsewhere\n");
  make_dirs(source + "/my docs");
  const std::string file = source + "/my docs/it's.txt";
  ASSERT_EQ(::link(outside.c_str(), file.c_str()), 0);
  auto r = prepare_copy(*store, source, tmp / "ws", "x");
  ASSERT_FALSE(r);
  // The 2 names are outside.txt and the link in the folder. In the command the file name's quote
  // is written '\'', which closes the quoted part, adds a literal quote and opens it again.
  EXPECT_EQ(r.error().display(),
            "preparation " + r.error().copy_id() + " failed: unsafe or unsupported path: my docs/it's.txt is a hard "
            "link (one file with 2 names on this disk); its other names may be files outside this folder, so the "
            "folder is not copied. Give the file a copy of its own and choose the folder again: cd '" + source +
                "/my docs' && cp -p 'it'\\''s.txt' 'it'\\''s.txt.own' && mv -f 'it'\\''s.txt.own' 'it'\\''s.txt'");
  EXPECT_FALSE(testing::exists(tmp / "ws")) << "nothing of the copy is left";
  run_remedy(r.error().text());
  EXPECT_EQ(read_file(file), "elsewhere\n");
  auto again = prepare_copy(*store, source, tmp / "ws2", "x");
  EXPECT_TRUE(again) << again.error().display();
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
  // The old store is closed before another is opened on the same folder with smaller limits, so
  // the two are not open at once.
  store.reset();
  auto small = open_store(tmp / "store", Limits{100, 32, 4096, 8, 4096});
  ASSERT_TRUE(small) << small.error().display();
  store.emplace(std::move(*small));

  const WorkingCopy copy = prepare("ws");
  ASSERT_EQ(copy.status, CopyStatus::Ready);
  // big.bin is 64 bytes and data.csv 80, so being tracked makes no difference to being left out.
  // The comparison also fixes the order of the list.
  EXPECT_EQ(copy.left_out, (std::vector<std::string>{"big.bin", "data.csv"}));
  EXPECT_FALSE(testing::exists(tmp / "ws/big.bin"));
  EXPECT_EQ(read_working_copy(*store, copy.id)->left_out, copy.left_out) << "the manifest keeps the list";
  EXPECT_EQ(*count_workspace_changes(*store, copy.id), 0u);
  // The agent's own git in the copy shows nothing deleted.
  EXPECT_EQ(testing::git_text(tmp / "ws", {"status", "--porcelain"}), "");

  write_file(tmp / "ws/README.md", "changed\n");
  const Review r = review(copy.id);
  ASSERT_EQ(r.changes.size(), 1u) << "a file left out is not shown as removed";
  EXPECT_EQ(r.changes[0].path, "README.md");

  // The saved branch still holds the file; the apply touches only the review.
  auto saved = save_review_branch(*store, copy.id, r.id);
  ASSERT_TRUE(saved) << saved.error().display();
  // The content comes from the branch in the user's repository, so leaving the file out of the
  // copy did not turn into a deletion in the saved commit.
  EXPECT_EQ(testing::git_text(source, {"show", saved->branch + ":big.bin"}), std::string(64, 'b'));
  EXPECT_EQ(testing::git_text(tmp / "ws", {"status", "--porcelain"}), "") << "the branch holds the work; nothing deleted";
  auto applied = apply_review(*store, copy.id, r.id, {"README.md"});
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(applied->outcome, ApplyOutcome::Applied);
  // Both files must come through the apply byte for byte, including data.csv, which was never
  // committed and could not be restored from git.
  EXPECT_EQ(read_file(source + "/big.bin"), std::string(64, 'b'));
  EXPECT_EQ(read_file(source + "/data.csv"), std::string(80, 'c'));

  // Later copies of the folder are made all the same.
  const WorkingCopy again = prepare("ws2");
  EXPECT_EQ(again.status, CopyStatus::Ready);
  EXPECT_EQ(again.left_out, copy.left_out);
}

}  // namespace
}  // namespace zintu::projects::source_repositories_test
