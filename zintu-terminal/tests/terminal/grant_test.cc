/*
 * Checks how a grant request becomes a confinement plan: which roots are refused, how accepted
 * roots are reduced and ordered, which protected paths are listed inside them, and which programs
 * a plan lets run. The fixture places HOME and ZINTU_DATA_DIR inside a temporary tree, so expected
 * messages are built from that tree's paths. Folders are made before they are requested, because a
 * missing root fails with a canonicalization error instead of the one under test. Registering a
 * data directory lasts beyond the test that does it, so one test has to filter out what another
 * left behind.
 */
#include "zintu/terminal/grant.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "terminal/test_dirs.h"

namespace zintu::terminal::grant_test {
namespace {

using testing::EnvVar;
using testing::TempTree;

// A home inside a temporary tree, with the host's data directory at its
// default place and a second one named by ZINTU_DATA_DIR.
class GrantTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the tree must stay first: home and the data
  // variable take their paths from it. Destruction runs backwards, so the variables go before the
  // tree does.
  TempTree tree;
  std::string home = tree.dir("home");
  EnvVar home_var{"HOME", home};
  EnvVar data_var{"ZINTU_DATA_DIR", tree.dir("elsewhere/zintu-data")};
  EnvVar tmp_var{"TMPDIR", std::nullopt};

  // Reduces the outcome to one string, empty when a plan was made. A test that expects a grant
  // then fails with the text of the refusal.
  std::string error_of(const GrantRequest& g) {
    auto plan = plan_confinement(g);
    return plan ? "" : plan.error().message();
  }
};

TEST_F(GrantTest, RefusesProtectedAndInvalidRoots) {
  tree.dir("home/project");
  tree.dir("home/.ssh/keys");
  tree.dir("home/.cargo");
  tree.dir("home/.mozilla/firefox");
  tree.dir("home/.local/share/keyrings");
  tree.dir("home/.local/share/zintu/agents/a1/work");
  tree.dir("home/.local/share/zintu/account");
  tree.dir("home/.local/share/zintu/remote");
  tree.dir("elsewhere/zintu-data/owner-secrets");
  // The hex escape ends at the n, which is no hex digit, so the name holds the single control byte
  // 0x01.
  tree.dir("home/bad\x01name");
  tree.file("home/a-file");
  // With a null second argument realpath allocates its result, which is copied into a string and
  // then freed. The refusal names the canonical path, and /tmp is a symlink on some systems.
  char* tmp = ::realpath("/tmp", nullptr);
  const std::string canonical_tmp = tmp;
  ::free(tmp);

  struct Case {
    bool write;
    std::string root;
    std::string error;  // empty: granted
  };
  // Takes the canonical path, which may differ from the requested root: home with a trailing slash
  // is refused under the name of home without it.
  auto refused = [](bool write, const std::string& p) {
    return std::string(write ? "write root" : "read root") + " `" + p +
           "` is a protected location and cannot be granted";
  };
  // Neighbouring rows show where the borders run. /usr/share may be read but not written, while
  // /usr is refused even for reading. A project folder is granted although home is not, and an
  // agent's work folder is granted although it lies in the refused data directory. The relative
  // root is reported as not absolute, not as missing.
  const Case cases[] = {
      {false, "/", refused(false, "/")},
      {true, "/home", refused(true, "/home")},
      {false, "/tmp", refused(false, canonical_tmp)},
      {false, "/etc", refused(false, "/etc")},
      {true, home, refused(true, home)},
      {false, home + "/", refused(false, home)},
      {false, tree.root(), refused(false, tree.root())},  // contains HOME
      {true, "/usr/share", refused(true, "/usr/share")},
      {false, "/usr/share", ""},
      {false, "/usr", refused(false, "/usr")},
      {true, home + "/project", ""},
      {false, home + "/.ssh/keys", refused(false, home + "/.ssh/keys")},
      {false, home + "/.ssh", refused(false, home + "/.ssh")},
      {false, home + "/.mozilla/firefox", refused(false, home + "/.mozilla/firefox")},
      {true, home + "/.local/share/keyrings", refused(true, home + "/.local/share/keyrings")},
      // the host's data directory, any folder holding it, and its secrets
      {true, home + "/.local/share/zintu", refused(true, home + "/.local/share/zintu")},
      {false, home + "/.local/share", refused(false, home + "/.local/share")},
      {false, home + "/.local/share/zintu/account", refused(false, home + "/.local/share/zintu/account")},
      {false, home + "/.local/share/zintu/remote", refused(false, home + "/.local/share/zintu/remote")},
      {true, tree.path("elsewhere/zintu-data"), refused(true, tree.path("elsewhere/zintu-data"))},
      {true, tree.path("elsewhere"), refused(true, tree.path("elsewhere"))},
      {false, tree.path("elsewhere/zintu-data/owner-secrets"),
       refused(false, tree.path("elsewhere/zintu-data/owner-secrets"))},
      {true, home + "/.local/share/zintu/agents/a1/work", ""},
      {false, "relative/dir", "read root `relative/dir` is invalid: must be absolute"},
      {true, home + "/missing",
       "write root `" + home + "/missing` is invalid: cannot canonicalize: No such file or directory (os error 2)"},
      {false, home + "/a-file", "read root `" + home + "/a-file` is invalid: must be a directory"},
      {false, home + "/bad\x01name", "read root `" + home + "/bad\x01name` is invalid: contains control characters"},
  };
  for (const Case& c : cases) {
    GrantRequest g;
    (c.write ? g.write_roots : g.read_roots).push_back(c.root);
    // The root doubles as the working folder, so the rule that cwd must lie inside a granted root
    // cannot be what fails.
    g.cwd = c.root;
    EXPECT_EQ(error_of(g), c.error) << c.root;
  }
}

TEST_F(GrantTest, RegisteredDataDirectoryIsProtected) {
  const std::string data = tree.dir("custom-root");
  tree.dir("custom-root/agents/x");
  // This stays in force after the test ends, unlike the fixture's own directories, which are found
  // through the environment.
  protect_data_directory(data);
  // The braces fill read roots, write roots, cwd and environment, in that order.
  GrantRequest g{{data}, {}, data, {}};
  EXPECT_EQ(error_of(g), "read root `" + data + "` is a protected location and cannot be granted");
  g = GrantRequest{{data + "/agents/x"}, {}, data + "/agents/x", {}};
  EXPECT_EQ(error_of(g), "");
}

TEST_F(GrantTest, PlansAreCanonicalSortedAndDeduplicated) {
  const std::string a = tree.dir("home/a"), b = tree.dir("home/b"), ab = tree.dir("home/a-b"), c = tree.dir("home/a/c");
  // The link resolves to b, which is also requested directly, so two spellings must collapse into
  // one root.
  ASSERT_EQ(::symlink(b.c_str(), (home + "/link").c_str()), 0);
  GrantRequest g{{home + "/link", ab, a, c, b}, {a, home + "/a/"}, a, {}};
  auto plan = plan_confinement(g);
  ASSERT_TRUE(plan) << plan.error().message();
  // The same folder with and without a trailing slash counts once. Because a is writable, it is
  // also dropped from the read roots, while c inside it stays listed there.
  EXPECT_EQ(plan->write_roots, std::vector<std::string>{a});
  // /a/c sorts before /a-b: paths are ordered by components.
  EXPECT_EQ(plan->read_roots, (std::vector<std::string>{c, ab, b}));
  EXPECT_TRUE(plan->protected_within.empty());
}

TEST_F(GrantTest, ListsProtectedLocationsInsideRoots) {
  const std::string cargo = tree.dir("home/.cargo");
  const std::string config = tree.dir("home/.config");
  const std::string gh = tree.dir("home/.config/gh");
  auto plan = plan_confinement(GrantRequest{{}, {cargo}, cargo, {}});
  ASSERT_TRUE(plan);
  // Neither credentials file was created, so the list names protected places whether or not they
  // exist yet.
  EXPECT_EQ(plan->protected_within, (std::vector<std::string>{cargo + "/credentials", cargo + "/credentials.toml"}));

  plan = plan_confinement(GrantRequest{{}, {config}, config, {}});
  ASSERT_TRUE(plan);
  const std::vector<std::string> all = {config + "/BraveSoftware", config + "/chromium",
                                        config + "/gcloud",        config + "/gh",
                                        config + "/google-chrome", config + "/microsoft-edge",
                                        config + "/opencode"};
  EXPECT_EQ(plan->protected_within, all);
  // Asking for gh as a read root of its own lifts the protection from that entry alone; the others
  // under .config stay listed.
  plan = plan_confinement(GrantRequest{{gh}, {config}, config, {}});
  ASSERT_TRUE(plan);
  std::vector<std::string> without_gh = all;
  std::erase(without_gh, config + "/gh");
  EXPECT_EQ(plan->protected_within, without_gh);
}

TEST_F(GrantTest, WorkingFolderAndTemporaryFolder) {
  const std::string w = tree.dir("home/w"), r = tree.dir("home/r"), other = tree.dir("home/other");
  const std::string wtmp = tree.dir("home/w/tmp"), rtmp = tree.dir("home/r/tmp");
  struct Case {
    GrantRequest grant;
    std::string error;
  };
  // Here r is the read root and w the write root. The working folder may lie in either, but TMPDIR
  // must lie in a write root, so w/tmp passes and r/tmp fails although both exist. A missing
  // TMPDIR carries the canonicalization error inside its own message.
  const Case cases[] = {
      {{{r}, {w}, w + "/tmp", {{"TMPDIR", wtmp}}}, ""},
      {{{r}, {w}, r, {}}, ""},
      {{{r}, {w}, other, {}}, "cwd `" + other + "` is outside every granted root"},
      {{{}, {}, w, {}}, "cwd `" + w + "` is outside every granted root"},
      {{{r}, {w}, w, {{"TMPDIR", rtmp}}},
       "environment variable `TMPDIR` is invalid: must lie inside a write root under confinement"},
      {{{r}, {w}, w, {{"TMPDIR", w + "/gone"}}},
       "environment variable `TMPDIR` is invalid: TMPDIR `" + w +
           "/gone` is invalid: cannot canonicalize: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.grant), c.error) << c.grant.cwd;
}

TEST_F(GrantTest, WithoutHomeOnlyFixedEntriesApply) {
  // These override the fixture's values for this test, so entries derived from a home or a data
  // directory have nothing to build on.
  EnvVar no_home("HOME", std::nullopt);
  EnvVar no_data("ZINTU_DATA_DIR", std::nullopt);
  ProtectedLists l = protected_lists();
  // Data directories registered by other tests of this process stay protected.
  std::erase_if(l.secret, [](const std::string& s) { return s.find("/custom-root/") != std::string::npos; });
  EXPECT_EQ(l.secret, std::vector<std::string>{"/Library/Keychains"});
  EXPECT_TRUE(l.tool_config.empty());
}

TEST_F(GrantTest, ProgramMustBeVisibleInsideTheSandbox) {
  const std::string granted = tree.dir("home/tools");
  const std::string tool = tree.file("home/tools/tool", "#!/bin/sh\n", 0755);
  const std::string stray = tree.file("home/stray/tool", "#!/bin/sh\n", 0755);
  // Built by hand, without plan_confinement, so only the readability rule is tested. /usr/bin/env
  // passes although no root covers it.
  ConfinementPlan plan{{granted}, {}, {}};
  EXPECT_TRUE(ensure_program_readable(plan, "/usr/bin/env"));
  EXPECT_TRUE(ensure_program_readable(plan, tool));
  auto r = ensure_program_readable(plan, stray);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "program `" + stray + "` is invalid: not readable under confinement; add its directory to read_roots");
  // A protected entry outranks the root that contains it: the tool accepted above is now refused.
  plan.protected_within.push_back(granted);
  EXPECT_FALSE(ensure_program_readable(plan, tool));
}

TEST(PathTest, OrdersByComponents) {
  // A plain string comparison would say the opposite, since '-' (0x2d) sorts before '/' (0x2f). By
  // components, "a" is a prefix of "a-b" and comes first.
  EXPECT_TRUE(path_less("/a/b", "/a-b"));
  EXPECT_FALSE(path_less("/a-b", "/a/b"));
  // Trailing and doubled slashes add no component, so the two paths are equal and the first is not
  // less.
  EXPECT_FALSE(path_less("/usr/bin/", "/usr//bin"));
}

TEST(PathTest, NoDeveloperFolderLeavesPathUnchanged) {
  // Empty entries must survive unchanged, because an empty PATH entry means the current directory.
  for (std::string_view v : {"", "/usr/local/bin:/usr/bin:/bin", ":relative::"}) {
    EXPECT_EQ(path_with_developer_tools(v), v);
  }
}

}  // namespace
}  // namespace zintu::terminal::grant_test
