#include "main/entry.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>
#include <sstream>

#include <gtest/gtest.h>

#include "zintu/identity/identity_file.h"
#include "zintu/identity/node_key.h"
#include "zintu/test_support/temp_dir.h"

namespace zintu::main::entry_test {

using process::EnvLookup;
using process::resolve_data_dir;

namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

RunResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {{"HOME", "/home/u"}}) {
  std::ostringstream out, err;
  int status = run_main(args, env_of(std::move(env)), out, err);
  return {status, out.str(), err.str()};
}

TEST(EntryTest, VersionForms) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"version"}, "0.1.0+cloud.40\n"},
      {{"--version"}, "0.1.0+cloud.40\n"},
      {{"version", "--json"}, "{\"protocol\":1,\"version\":\"0.1.0+cloud.40\"}\n"},
      {{"--version", "--json"}, "{\"protocol\":1,\"version\":\"0.1.0+cloud.40\"}\n"},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_EQ(r.out, c.want) << c.args.size();
    EXPECT_EQ(r.err, "");
  }
}

TEST(EntryTest, DataDirectoryResolution) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {{"serve", "--data-dir", "/d", "--root", "/r"}, {{"HOME", "/h"}}, "/r"},
      {{"serve", "--data-dir", "/d"}, {{"HOME", "/h"}}, "/d"},
      {{"serve", "--data-dir"}, {{"HOME", "/h"}, {"ZINTU_DATA_DIR", "rel/dir"}}, "rel/dir"},
      {{"serve", "--root", "a", "--root", "b"}, {}, "a"},
      {{"serve"}, {{"HOME", "/h"}}, "/h/.local/share/zintu"},
  };
  for (const Case& c : cases) {
    auto dir = resolve_data_dir(c.args, env_of(c.env));
    ASSERT_TRUE(dir) << c.want;
    EXPECT_EQ(dir->string(), c.want);
  }
  auto none = resolve_data_dir(std::vector<std::string>{"version"}, env_of({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "The operating system did not provide a home directory");
}

TEST(EntryTest, Failures) {
  RunResult no_home = run({"version"}, {});
  EXPECT_EQ(no_home.status, 1);
  EXPECT_EQ(no_home.err, "Error: The operating system did not provide a home directory\n");
  EXPECT_EQ(no_home.out, "");

  // The subcommand is always the first argument: a known option before it
  // is told where it goes, with the usage.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--root", "/x", "version"}, {"--data-dir", "/x", "owner"}, {"--root", "/x"},
        {"--json", "version"}, {"--name", "x", "pair"}, {"--device-id", "x", "bootstrap"}, {"-x", "owner"}}) {
    RunResult option_first = run(args);
    EXPECT_EQ(option_first.status, 2) << args[0];
    EXPECT_TRUE(option_first.err.starts_with("Error: options follow the subcommand, as in: zintu-host owner --root "
                                             "DIR\n\nUsage: zintu-host [SUBCOMMAND] [OPTIONS]\n"))
        << option_first.err;
    EXPECT_EQ(option_first.out, "");
  }

  // An empty data directory would be the working directory: refused. A
  // file in the data directory's place is named as one.
  test_support::TempDir dir;
  const std::string file = dir.path("file");
  std::ofstream(file) << "x";
  const std::string is_a_file = "data directory " + file +
                                " is a file, not a directory; move it out of the way, or choose another data directory\n";
  for (const auto& [args, env, want] : std::vector<std::tuple<std::vector<std::string>, std::map<std::string, std::string>,
                                                               std::string>>{
           {{"identity", "--root", file}, {{"HOME", "/h"}}, "Error: The " + is_a_file},
           {{"reset-restored-access", "--root", file}, {{"HOME", "/h"}},
            "Error: Invalid host recovery directory: the " + is_a_file},
           {{"identity"}, {{"HOME", "/h"}, {"ZINTU_DATA_DIR", ""}},
            "Error: ZINTU_DATA_DIR is empty; set it to the data directory, or unset it for ~/.local/share/zintu\n"},
           {{"ctl"}, {{"HOME", "/h"}, {"ZINTU_DATA_DIR", ""}},
            "Error: ZINTU_DATA_DIR is empty; set it to the data directory, or unset it for ~/.local/share/zintu\n"},
           // Blanks only would name a folder " " in the working directory.
           {{"serve"}, {{"HOME", "/h"}, {"ZINTU_DATA_DIR", " "}},
            "Error: ZINTU_DATA_DIR holds only blanks; set it to the data directory, or unset it for "
            "~/.local/share/zintu\n"},
           {{"ctl"}, {{"HOME", "/h"}, {"ZINTU_DATA_DIR", "\t \n"}},
            "Error: ZINTU_DATA_DIR holds only blanks; set it to the data directory, or unset it for "
            "~/.local/share/zintu\n"},
           {{"owner", "--root", ""}, {{"HOME", "/h"}}, "Error: --root is empty; give it the data directory\n"}}) {
    RunResult r = run(args, env);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, want) << args[0];
  }

  EXPECT_EQ(run({"Version"}).status, 1);
}

TEST(EntryTest, HelpPrintsTheUsageAndTouchesNothing) {
  // No HOME and no data directory: help needs neither.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"serve", "--help"}, {"serve", "--root", "/nowhere", "-h"},
        {"--root", "/nowhere", "--help"}, {"reset-restored-access", "--help"}, {"bogus", "-h"}}) {
    RunResult r = run(args, {});
    EXPECT_EQ(r.status, 0) << args.back();
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("Usage: zintu-host [SUBCOMMAND] [OPTIONS]\n")) << r.out;
    for (std::string_view line : {"serve ", "mcp ", "mcp antigravity-state ", "ctl ", "ctl command ", "ctl events ",
                                  "owner ", "bootstrap ", "pair ", "identity ", "version, --version ",
                                  "reset-restored-access "}) {
      EXPECT_NE(r.out.find("\n  " + std::string(line)), std::string::npos) << line;
    }
  }
  EXPECT_FALSE(std::filesystem::exists("/nowhere"));
  // A help word in an option's value place is no value: it asks for help.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"version", "--root", "-h"},
                                               {"serve", "--root", "--help"}, {"owner", "--root", "--help"},
                                               {"identity", "--root", "-h"}, {"pair", "--name", "--help"}}) {
    RunResult r = run(args, {});
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
    EXPECT_TRUE(r.out.starts_with("Usage: zintu-host [SUBCOMMAND] [OPTIONS]\n")) << r.out;
  }

  RunResult unknown = run({"--hlep"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Error: Expected serve, bootstrap, pair, owner, identity, mcp, or ctl\n");
  EXPECT_EQ(unknown.out, "");
}

TEST(EntryTest, ClientHelpPrintsItsUsageAndReachesNothing) {
  // No HOME, no data directory, no control address: the clients' help needs
  // none of them, and a word after the help word changes nothing.
  struct Case {
    std::vector<std::string> args;
    std::string_view usage;
  };
  const Case cases[] = {
      {{"ctl", "--help"}, "Usage: zintu-host ctl "},        {{"ctl", "-h"}, "Usage: zintu-host ctl "},
      {{"ctl", "command", "--help"}, "Usage: zintu-host ctl "}, {{"ctl", "events", "--help"}, "Usage: zintu-host ctl "},
      {{"ctl", "snapshot", "x", "-h"}, "Usage: zintu-host ctl "}, {{"mcp", "--help"}, "Usage: zintu-host mcp "},
      {{"mcp", "-h", "antigravity-state"}, "Usage: zintu-host mcp "},
      {{"mcp", "antigravity-state", "--help"}, "Usage: zintu-host mcp "},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.args, {});
    EXPECT_EQ(r.status, 0) << c.args[1];
    EXPECT_EQ(r.err, "") << c.args[1];
    EXPECT_TRUE(r.out.starts_with(c.usage)) << r.out;
  }
  // Without a help word the clients still fail on what they lack.
  RunResult ctl = run({"ctl", "snapshot"}, {});
  EXPECT_EQ(ctl.err, "Error: The operating system did not provide a home directory\n");
  RunResult mcp = run({"mcp", "--hlep"}, {});
  EXPECT_EQ(mcp.err, "Error: Zintu control address is missing\n") << "the bridge's words are its starter's";
}

TEST(EntryTest, WordsThatDoNotFitAreRefusedWithTheUsageBeforeAnythingIsTouched) {
  test_support::TempDir dir;
  const std::string root = (dir.path() / "data").string();
  struct Case {
    std::vector<std::string> args;
    std::string fault;
    std::string usage;
  };
  const Case cases[] = {
      {{"bootstrap", "--nme", "Typo"}, "unknown option --nme", "Usage: zintu-host bootstrap "},
      {{"serve", "--bogus"}, "unknown option --bogus", "Usage: zintu-host serve "},
      {{"serve", "extra", "words"}, "unexpected word extra", "Usage: zintu-host serve "},
      {{"serve", "--root"}, "option --root needs a value", "Usage: zintu-host serve "},
      {{"serve", "--root", "--activation", "x"}, "option --root needs a value", "Usage: zintu-host serve "},
      {{"serve", "--root", "--bogus"}, "option --root needs a value", "Usage: zintu-host serve "},
      {{"serve", "--activation", "-"}, "option --activation needs a value", "Usage: zintu-host serve "},
      {{"bootstrap", "--device-name", "-n", "x"}, "option --device-name needs a value", "Usage: zintu-host bootstrap "},
      {{"reset-restored-access", "--data-dir", "--root"}, "option --data-dir needs a value",
       "Usage: zintu-host reset-restored-access "},
      {{"pair", "--device-name", "P"}, "unknown option --device-name", "Usage: zintu-host pair "},
      {{"bootstrap", "--name"}, "option --name needs a value", "Usage: zintu-host bootstrap "},
      {{"owner", "request"}, "unexpected word request", "Usage: zintu-host owner "},
      {{"identity", "-x"}, "unknown option -x", "Usage: zintu-host identity "},
      {{"version", "x"}, "unexpected word x", "Usage: zintu-host version "},
      {{"reset-restored-access", "now"}, "unexpected word now", "Usage: zintu-host reset-restored-access "},
      {{"ctl", "snapshot", "x"}, "unexpected word x", "Usage: zintu-host ctl "},
      {{"ctl", "events", "a", "b"}, "unexpected word b", "Usage: zintu-host ctl "},
      {{"ctl", "list"}, "unexpected word list", "Usage: zintu-host ctl "},
      {{"ctl", "--root", "/r"}, "unknown option --root", "Usage: zintu-host ctl "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    if (args[0] != "ctl") {
      args.push_back("--data-dir");
      args.push_back(root);
    }
    RunResult r = run(args, {});
    EXPECT_EQ(r.status, 2) << c.fault;
    EXPECT_EQ(r.out, "") << c.fault;
    EXPECT_TRUE(r.err.starts_with("Error: " + c.fault + "\n\n" + c.usage)) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(root)) << "nothing was created";
  EXPECT_FALSE(std::filesystem::exists("--bogus"));
}

TEST(EntryTest, IdentityPrintsTheHostKeyWithoutCreatingOne) {
  test_support::TempDir dir;
  const std::filesystem::path root = dir.path();
  RunResult missing = run({"identity", "--root", root.string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Error: reading " + (root / "remote" / "host.key").string() +
                             ": No such file or directory (os error 2)\n");
  EXPECT_FALSE(std::filesystem::exists(root / "remote"));

  auto created = identity::load_or_create_identity(root / "remote" / "host.key", identity::IdentityRole::Host);
  ASSERT_TRUE(created) << created.error().text();
  RunResult found = run({"identity", "--root", root.string()});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out, R"({"version":1,"host_key":")" + identity::fmt_public_key(created->public_key()) + "\"}\n");
  EXPECT_EQ(found.err, "");
}

}  // namespace
}  // namespace zintu::main::entry_test
