/*
 * Checks which Git config text is accepted and which state of a .git directory is refused. The
 * text tests call the parser directly on strings; the directory tests create real repositories
 * with git, change something on disk and compare the refusal with the full message. Config
 * refusals reach the directory check as well, where the file and key appear inside its message.
 */
#include "zintu/git/metadata.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "test_support.h"
#include "zintu/git/runner.h"

namespace zintu::projects::metadata_test {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(CheckGitConfigText, PlainSyntaxOnly) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Names are matched without regard to case, so WorkTree under [CORE] is refused like
  // core.worktree. Broken syntax is refused too: a backslash with nothing after its line, the
  // unknown escape \q, an open quote, a carriage return inside a value. CRLF line ends and a
  // leading UTF-8 byte order mark pass. The case with a NUL gives its length of 19, because
  // std::string would otherwise stop at the NUL and the test would see harmless text.
  const Case cases[] = {
      {"", true},
      {"\n\n  \n", true},
      {"# comment\n; other\n", true},
      {"[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare\n", true},
      {"[core] bare = false\n", true},
      {"[CORE]\n  WorkTree = /elsewhere\n", false},
      {"[core]\n\tgitdir = x\n", false},
      {"[extensions]\n\tworkTreeConfig = true\n", false},
      {"[include]\n\tpath = x\n", false},
      {"[includeIf \"gitdir:/x\"]\n", false},
      {"[included]\n\tpath = x\n", true},  // only the include sections themselves redirect
      {"bare = true\n", false},
      {"[core]\n\tbare = \\\n", false},
      {"[core]\n\tbare = a\\qb\n", false},
      {"[core]\n\tbare = \"open\n", false},
      {"[core]\n\tbare = a # comment \"\n", true},
      {"[core]\n\tbare = \"a # not a comment\"\n", true},
      {std::string("[core]\n\tbare = a\0b\n", 19), false},
      {"[core]\n\tbare = a\fb\n", false},
      {"[core]\r\n\tbare = true\r\n", true},
      {"[core]\n\tbare = a\rb\n", false},
      {"\xff", false},
      {"\xEF\xBB\xBF[core]\n", true},
      {"[remote \"origin\"]\n\turl = /srv/repo\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n", true},
      {"[remote \"a\\\"b\"]\n\turl = x\n", true},
      {"[remote \"a\\xb\"]\n", false},
      {"[remote \"\"]\n", true},
      {"[remote \"x\"\n", false},
      {"[remote x]\n", false},
      {"[branch \"main\"]\n\tremote = origin\n\tmerge = refs/heads/main\n", true},
      {"[user]\n\tname = Agent (Zintu)\n\temail = zintu@localhost\n", true},
      // Keys that name a program or a transport: accepted, because no git run
      // of the host reaches them (the hostile repository tests show it).
      {"[filter \"evil\"]\n\tclean = touch marker\n", true},
      {"[core]\n\tsshCommand = touch marker\n", true},
      {"[core]\n\teditor = vi\n", true},
      {"[url \"ssh://evil/\"]\n\tinsteadOf = /srv\n", true},
      {"[remote \"origin\"]\n\tuploadpack = touch marker\n", true},
      {"[diff \"x\"]\n\ttextconv = cat\n", true},
      {"[alias]\n\tst = !touch marker\n", true},
      {"[credential]\n\thelper = store\n", true},
      // What everyday tools write into a repository's own config.
      {"[remote \"origin\"]\n\tgh-resolved = base\n[branch \"main\"]\n\tvscode-merge-base = origin/main\n", true},
      {"[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\tsmudge = git-lfs smudge -- %f\n"
       "\tprocess = git-lfs filter-process\n\trequired = true\n[lfs]\n\trepositoryformatversion = 0\n", true},
      {"[remote.origin]\n\turl = x\n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(check_git_config_text(c.text), c.ok) << c.text;
}

TEST(FindConfigRefusal, NamesTheLineAndTheKey) {
  struct Case {
    std::string text;
    // The line counts from 1. An empty key means that the syntax itself was refused, so there is
    // no setting to name.
    ConfigRefusal want;
  };
  // Section and key are reported in lower case with the subsection between them: GitDir under
  // [CORE "x"] becomes core.x.gitdir. For include sections the header is enough: the refusal
  // carries the header's line, 3 in the fourth case, and not that of the path below it. There the
  // name keeps its spelling, as in includeIf.
  const Case cases[] = {
      {"[core]\n\tbare = false\n\tworktree = /elsewhere\n", {3, "core.worktree"}},
      {"[CORE \"x\"]\n\tGitDir = y\n", {2, "core.x.gitdir"}},
      {"[extensions]\n\tworktreeConfig = true\n", {2, "extensions.worktreeconfig"}},
      {"[user]\n\tname = a\n[include]\n\tpath = x\n", {3, "include"}},
      {"[includeIf \"gitdir:/x/\"]\n", {1, "includeIf.gitdir:/x/"}},
      {"[core]\n\tbare = \\\n", {2, ""}},
      {"bare = true\n", {1, ""}},
  };
  for (const Case& c : cases) {
    auto r = find_config_refusal(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.want) << c.text;
  }
  EXPECT_FALSE(find_config_refusal("[core]\n\teditor = vi\n"));
}

// The keys and values a per-worktree config is judged by, as git reads them.
TEST(FindConfigRefusal, GathersEntriesAndMayAllowPerWorktreeConfig) {
  const std::string text =
      "[core]\n\tsparseCheckout = false ; off\n\tbare\n\teditor = \"vi -x\"  # quoted\n"
      "[Index] sparse =\n[branch \"Main\"]\n\tdescription = a\\tb \" c \"\n[extensions]\n\tworktreeConfig = true\n";
  std::vector<ConfigEntry> entries;
  EXPECT_EQ(find_config_refusal(text, false, &entries), (ConfigRefusal{9, "extensions.worktreeconfig"}));
  // Drops what the refused run may have gathered, so that the comparison below sees the entries of
  // the second run alone.
  entries.clear();
  // With true as the second argument the same extension is accepted, and it still appears among
  // the entries.
  EXPECT_FALSE(find_config_refusal(text, true, &entries));
  // A key without "=" has no value (nullopt), while "sparse =" has an empty one; the two must stay
  // distinct. The subsection Main keeps its capital. In the description the quotes go but the
  // spaces inside them stay, so two spaces precede c and one follows it.
  const std::vector<ConfigEntry> want = {
      {"core.sparsecheckout", "false"},     {"core.bare", std::nullopt},
      {"core.editor", "vi -x"},             {"index.sparse", ""},
      {"branch.Main.description", "a\tb  c "}, {"extensions.worktreeconfig", "true"},
  };
  EXPECT_EQ(entries, want);
}

class MetadataTest : public ::testing::Test {
 protected:
  TempDir ws;
  void SetUp() override { ASSERT_TRUE(run_git_ok(ws.root(), {"init", "--quiet", "--template="})); }
  // Opens the root anew for each call, so a test can change the tree and validate it again.
  std::expected<void, StoreError> validate() {
    UniqueFd fd(testing::open_dir(ws.root()));
    return validate_private_git_dir(std::move(fd));
  }
  // Adds the wording that most refusals share, so the table shows just the part that differs. The
  // hard link and size refusals do not use it and are written out in full.
  static std::string phrase(std::string_view p) {
    return "the private workspace's Git metadata " + std::string(p) + "; start new work instead of reusing it";
  }
};

TEST_F(MetadataTest, AFreshRepositoryPasses) {
  auto r = validate();
  ASSERT_TRUE(r) << r.error().display();
  UniqueFd fd(testing::open_dir(ws.root()));
  // The dereference matters: the result itself is true whenever the call succeeded, and the bool
  // inside it is the answer.
  EXPECT_TRUE(*has_git_entry(fd.get()));
}

TEST_F(MetadataTest, RefusesRedirectsAndLinks) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> damage;
    std::string want;
  };
  // The commondir and alternates files are empty, so their presence alone is enough for a refusal.
  // The large config is 7 + 65537 = 65544 bytes, just over 65536; its long line is a comment,
  // which leaves size as the reason for refusing it.
  const Case cases[] = {
      {"gitdir file", [](const std::string& w) { std::filesystem::remove_all(w + "/.git"); write_file(w + "/.git", "gitdir: /elsewhere\n"); },
       phrase("is not a plain directory; a gitdir file or symlink could name another repository")},
      {"commondir", [](const std::string& w) { write_file(w + "/.git/commondir", ""); },
       phrase("links to another repository (commondir)")},
      {"symlink in hooks", [](const std::string& w) { testing::make_dirs(w + "/.git/hooks"); ::symlink("/bin/true", (w + "/.git/hooks/pre-commit").c_str()); },
       phrase("contains a metadata link or special file")},
      {"hard link", [](const std::string& w) { write_file(w + "/.git/objects/ab", "x"); ::link((w + "/.git/objects/ab").c_str(), (w + "/.git/objects/cd").c_str()); },
       "ab: expected a regular file with one link"},
      {"alternates", [](const std::string& w) { write_file(w + "/.git/objects/info/alternates", ""); },
       phrase("borrows objects from another repository")},
      {"no HEAD", [](const std::string& w) { ::unlink((w + "/.git/HEAD").c_str()); }, phrase("has no plain HEAD")},
      {"refs file", [](const std::string& w) { std::filesystem::remove_all(w + "/.git/refs"); write_file(w + "/.git/refs", ""); },
       phrase("has replaced refs")},
      {"worktree config", [](const std::string& w) { write_file(w + "/.git/config", "[core]\n\tworktree = /\n"); },
       phrase("has unsupported config syntax or a work tree/include redirect (.git/config: core.worktree)")},
      {"large config", [](const std::string& w) { write_file(w + "/.git/config", "[core]\n" + std::string(65537, '#')); },
       "config is larger than 64 KiB"},
      {"foreign owner", [](const std::string& w) { ::chown((w + "/.git/description").c_str(), 65534, 65534); write_file(w + "/.git/description", "x"); ::chown((w + "/.git/description").c_str(), 65534, 65534); },
       phrase("has metadata not owned like its workspace")},
  };
  for (const Case& c : cases) {
    // Each case damages a repository of its own, so an earlier change cannot cause a later
    // refusal.
    TempDir w;
    ASSERT_TRUE(run_git_ok(w.root(), {"init", "--quiet", "--template="}));
    c.damage(w.root());
    UniqueFd fd(testing::open_dir(w.root()));
    auto r = validate_private_git_dir(fd.get());
    // Must be an ASSERT: error() may not be read from a result that succeeded.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
}

TEST_F(MetadataTest, DepthLimit) {
  // x is the first level below .git and the loop adds 127 more, which makes 128, the deepest that
  // passes. One more directory gives 129 and is refused.
  std::string rel = ".git/x";
  for (int i = 1; i < 128; ++i) rel += "/d";
  testing::make_dirs(ws / rel);
  EXPECT_TRUE(validate());
  testing::make_dirs(ws / (rel + "/d"));
  EXPECT_EQ(validate().error().text(), phrase("exceeds the metadata depth limit"));
}

TEST(HasGitEntry, NoEntry) {
  TempDir ws;
  UniqueFd fd(testing::open_dir(ws.root()));
  // Having no .git is a successful answer of false and not an error.
  EXPECT_FALSE(*has_git_entry(fd.get()));
}

}  // namespace
}  // namespace zintu::projects::metadata_test
