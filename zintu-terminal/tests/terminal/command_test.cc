/*
 * Checks how a terminal command is prepared, from its environment and program lookup to the exact
 * bubblewrap arguments that confine it. Most tests build a temporary tree, fill in a CommandSpec
 * and compare what prepare_command returns, or the message with which it refuses. Two of them also
 * run the prepared command through run_to_exit and then read from outside what the script left
 * behind. Those runs and the final probe need a working bubblewrap on the machine.
 */
#include "zintu/terminal/command.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "terminal/launcher.h"
#include "terminal/launcher_image.h"
#include "terminal/test_dirs.h"
#include "zintu/os/spawn.h"
#include "zintu/terminal/sandbox.h"

namespace zintu::terminal::command_test {
namespace {

using testing::EnvVar;
using testing::TempTree;

// A file that can't be opened reads as an empty string, without an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the prepared command to its end; its wait status, or -1 when it did
// not start.
int run_to_exit(const PreparedCommand& prepared) {
  const ProcessCommand cmd = build_process_command(prepared);
  os::SpawnRequest request{cmd.program, cmd.argv, cmd.envp, cmd.cwd};
  auto pid = os::spawn(request);
  if (!pid) return -1;
  int status = 0;
  // The result is the raw wait status, so callers take it apart with WIFEXITED and WEXITSTATUS.
  return ::waitpid(*pid, &status, 0) == *pid ? status : -1;
}

TEST(TerminalErrorTest, Messages) {
  struct Case {
    TerminalError error;
    std::string message;
    std::string debug;
  };
  // Each error is checked in its user message and its debug form, where quotes in values are
  // escaped. The byte 0xFF is not valid UTF-8 and shows as U+FFFD in both. Its literal is split
  // before the b, since a hex escape would take that letter as another digit.
  const Case cases[] = {
      {TerminalError::zero_size(), "terminal size must have non-zero rows and columns", "ZeroSize"},
      {TerminalError::invalid_env("", "name is empty"), "environment variable `` is invalid: name is empty",
       "InvalidEnv { name: \"\", reason: \"name is empty\" }"},
      {TerminalError::protected_root("Linux grant contains a protected path; select narrower roots", "/h/.ssh"),
       "Linux grant contains a protected path; select narrower roots `/h/.ssh` is a protected location and cannot "
       "be granted",
       "ProtectedRoot { field: \"Linux grant contains a protected path; select narrower roots\", path: \"/h/.ssh\" }"},
      {TerminalError::invalid_path("cwd", "/a\xff" "b", "must be a directory"),
       "cwd `/a\uFFFDb` is invalid: must be a directory",
       "InvalidPath { field: \"cwd\", path: \"/a\uFFFDb\", reason: \"must be a directory\" }"},
      {TerminalError::program_not_found("to\"ol"), "program `to\"ol` was not found or is not executable",
       "ProgramNotFound { program: \"to\\\"ol\" }"},
      {TerminalError::cwd_outside_roots("/x"), "cwd `/x` is outside every granted root", "CwdOutsideRoots { cwd: \"/x\" }"},
      {TerminalError::confinement_unavailable("why"), "OS confinement is unavailable: why",
       "ConfinementUnavailable { reason: \"why\" }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  EXPECT_EQ(TerminalError::invalid_path("cwd", "/a\xff", "r").path(), "/a\xff");  // bytes kept
}

TEST(ChildEnvironmentTest, DefaultsAndRequestedVariables) {
  EnvVar path("PATH", std::nullopt);
  EnvVar lang("LANG", "");
  // With no PATH and an empty LANG the defaults step in, while the requested TERM is taken as
  // given. The whole map is compared, so an extra variable fails the test.
  auto env = build_child_environment({{"TERM", "dumb"}});
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, (Env{{"LANG", "en_US.UTF-8"},
                       {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                       {"SHELL", "/bin/sh"},
                       {"TERM", "dumb"}}));
  EnvVar host_path("PATH", "/opt/x:/usr/bin");
  EnvVar secret("SECRET_TOKEN", "s3cret");
  env = build_child_environment({});
  ASSERT_TRUE(env);
  // PATH is taken over from the host, but other host variables, HOME among them, must not reach
  // the child unless requested.
  EXPECT_EQ(env->at("PATH"), "/opt/x:/usr/bin");
  EXPECT_FALSE(env->contains("SECRET_TOKEN"));
  EXPECT_FALSE(env->contains("HOME"));

  struct Case {
    Env requested;
    std::string error;
  };
  // In the first case both variables are bad and the error names `A=`, though B is listed first.
  // Strings holding a NUL are built with an explicit length because the conversion from a literal
  // would stop there; the 62 of the last message counts that NUL.
  const Case cases[] = {
      {{{"B", std::string("x\0y", 3)}, {"A=", "1"}}, "environment variable `A=` is invalid: name contains `=` or NUL"},
      {{{"B", std::string("x\0y", 3)}}, "environment variable `B` is invalid: value contains NUL"},
      {{{"", "1"}}, "environment variable `` is invalid: name is empty"},
      {{{std::string("N\0", 2), "1"}}, std::string("environment variable `N\0` is invalid: name contains `=` or NUL", 62)},
  };
  for (const Case& c : cases) {
    auto r = build_child_environment(c.requested);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(ResolveProgramTest, FindsExecutables) {
  TempTree t;
  const std::string bin = t.dir("bin");
  const std::string tool = t.file("bin/tool", "#!/bin/sh\n", 0755);
  t.file("bin/plain", "", 0644);
  t.dir("bin/folder");
  // This executable in the working folder makes the third case telling: a bare name with an empty
  // search path must still not find it.
  const std::string local = t.file("work/tool", "#!/bin/sh\n", 0755);
  const std::string work = t.path("work");
  struct Case {
    std::string program;
    std::string search;
    std::string found;  // empty: not found
  };
  // Empty and relative search entries are skipped, and a trailing slash on an entry isn't doubled
  // in the result. A name with a slash bypasses the search; a relative one is joined to the
  // working folder as written, so `/./` stays in the path. Files without execute permission,
  // folders and the empty name all count as not found.
  const Case cases[] = {
      {"tool", ":relative:" + bin, tool},
      {"tool", bin + "/", tool},
      {"tool", "", ""},  // the working folder is never searched by name
      {"./tool", bin, work + "/./tool"},
      {"plain", bin, ""},
      {"folder", bin, ""},
      {tool, "", tool},
      {bin + "/plain", bin, ""},
      {"", bin, ""},
  };
  for (const Case& c : cases) {
    auto r = resolve_program(c.program, work, c.search);
    if (c.found.empty()) {
      ASSERT_FALSE(r) << c.program;
      EXPECT_EQ(r.error().message(), "program `" + c.program + "` was not found or is not executable");
    } else {
      ASSERT_TRUE(r) << c.program;
      EXPECT_EQ(*r, c.found);
    }
  }
  (void)local;
}

TEST(PrepareCommandTest, Unconfined) {
  TempTree t;
  const std::string tool = t.file("bin/tool", "#!/bin/sh\n", 0755);
  ASSERT_EQ(::symlink(tool.c_str(), t.path("bin/link").c_str()), 0);
  // The name is searched in the PATH of the requested environment, and the working folder has a
  // `..` that must be gone from the result.
  CommandSpec spec{"link", {"-x", "y"}, t.root() + "/bin/../bin", std::nullopt, {{"PATH", t.path("bin")}}};
  auto p = prepare_command(spec);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->program, t.path("bin/link"));
  // Without confinement the symlink is kept as found; the confined test below expects its target
  // instead.
  EXPECT_EQ(p->resolved_program, t.path("bin/link"));
  EXPECT_EQ(p->cwd, t.path("bin"));
  EXPECT_EQ(p->args, (std::vector<std::string>{"-x", "y"}));
  EXPECT_FALSE(p->confinement);
  ProcessCommand cmd = build_process_command(*p);
  EXPECT_EQ(cmd.argv, (std::vector<std::string>{t.path("bin/link"), "-x", "y"}));
  EXPECT_TRUE(std::is_sorted(cmd.envp.begin(), cmd.envp.end()));

  // The environment is checked before the working folder.
  spec = CommandSpec{"sh", {}, "relative", std::nullopt, {{"A=", "1"}}};
  EXPECT_EQ(prepare_command(spec).error().message(), "environment variable `A=` is invalid: name contains `=` or NUL");
  // With the bad variable gone, the same spec now fails on its relative folder, which shows the
  // order of the two checks.
  spec.env.clear();
  EXPECT_EQ(prepare_command(spec).error().message(), "cwd `relative` is invalid: must be absolute");
}

TEST(PrepareCommandTest, ConfinedWrapsInBubblewrap) {
  TempTree t;
  EnvVar home("HOME", t.dir("home"));
  const std::string w = t.dir("home/w"), r1 = t.dir("home/r1"), r2 = t.dir("home/r2");
  const std::string tool = t.file("home/r1/tool", "#!/bin/sh\n", 0755);
  ASSERT_EQ(::symlink(tool.c_str(), t.path("home/w/link").c_str()), 0);
  // The read roots are given as r2, r1 but expected as r1, r2 in the arguments. The link lies in
  // the write root and points into r1, so the program it leads to is covered by the grant.
  CommandSpec spec{"link", {"A1", "A2"}, w, ConfinementGrant{{r2, r1}, {w}, false}, {{"PATH", w}}};
  auto p = prepare_command(spec);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->program, "/usr/bin/bwrap");
  EXPECT_EQ(p->resolved_program, tool);
  std::vector<std::string> want = bwrap_base_args(false);
  // The order matters to bubblewrap, which applies its options in sequence: the base mounts come
  // first, then read-only roots, write roots and the working folder. What follows `--` is the
  // command itself.
  want.insert(want.end(), {"--ro-bind", r1, r1, "--ro-bind", r2, r2, "--bind", w, w, "--chdir", w, "--", tool, "A1", "A2"});
  EXPECT_EQ(p->args, want);
  ASSERT_TRUE(p->confinement);
  EXPECT_TRUE(p->confinement->denied_paths.empty());
  EXPECT_EQ(p->confinement->terminal_lead, TerminalLead::None);

  // A terminal's command that leads its terminal starts through the
  // launcher that makes the sandbox's own terminal for it.
  spec.grant->controlling_terminal = true;
  p = prepare_command(spec);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_GE(launcher_image(), 0) << "this system runs programs from memory";
  EXPECT_EQ(p->confinement->terminal_lead, TerminalLead::OwnTerminal);
  // Takes off the last three arguments, the tool with A1 and A2, so the launcher can go in between
  // `--` and the tool. Everything before stays the same.
  want.erase(want.end() - 3, want.end());
  want.insert(want.end(), {launcher::kImagePath, tool, "A1", "A2"});
  EXPECT_EQ(p->args, want);
  EXPECT_EQ(p->resolved_program, tool);
  spec.grant->controlling_terminal = false;

  // A program outside the grant cannot run inside it.
  const std::string stray = t.file("home/stray/tool", "#!/bin/sh\n", 0755);
  // The stray tool exists and is executable, so the refusal comes from its place outside every
  // granted root.
  spec.program = stray;
  EXPECT_EQ(prepare_command(spec).error().message(),
            "program `" + stray + "` is invalid: not readable under confinement; add its directory to read_roots");
  // A protected location inside a granted folder refuses the whole grant.
  const std::string config = t.dir("home/.config");
  // Only the folder itself is created here. The grant is refused over a protected entry below it
  // that this test never makes.
  spec = CommandSpec{"sh", {}, config, ConfinementGrant{{}, {config}, false}, {}};
  EXPECT_EQ(prepare_command(spec).error().message(),
            "Linux grant contains a protected path; select narrower roots `" + config +
                "/BraveSoftware` is a protected location and cannot be granted");
}

// A view is a fresh copy for each command: it may change its files there,
// and neither the source nor the next command's view shows the changes.
TEST(PrepareCommandTest, AFreshViewKeepsItsChangesToItself) {
  TempTree t;
  EnvVar home("HOME", t.dir("home"));
  const std::string w = t.dir("home/w"), source = t.dir("home/source"), target = t.dir("home/w/view");
  t.file("home/source/a/SKILL.md", "original\n", 0600);
  // The script notes the view's content before and after its own changes in seen.txt, which lies
  // in the write root and so outlives the sandbox.
  const std::string script =
      "cat view/a/SKILL.md > seen.txt; echo changed > view/a/SKILL.md && echo new > view/b.txt && "
      "cat view/a/SKILL.md view/b.txt >> seen.txt";
  CommandSpec spec{"/bin/sh", {"-c", script}, w, ConfinementGrant{{}, {w}, false, {{source, target}}}, {}};
  auto p = prepare_command(spec);
  ASSERT_TRUE(p) << p.error().message();
  // The last four arguments are `--`, the shell, `-c` and the script; the nine before them are the
  // mounts and the working folder. The view comes after the write root that contains it, or that
  // bind would cover it.
  const std::vector<std::string> tail(p->args.end() - 13, p->args.end() - 4);
  EXPECT_EQ(tail, (std::vector<std::string>{"--bind", w, w, "--overlay-src", source, "--tmp-overlay", target, "--chdir", w}));
  // Running the same prepared command twice shows that the view starts afresh: a change kept from
  // the first run would make the second read "changed" at the start.
  for (int run = 0; run < 2; ++run) {
    const int status = run_to_exit(*p);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(t.path("home/w/seen.txt")), "original\nchanged\nnew\n") << "run " << run;
  }
  EXPECT_EQ(read_file(t.path("home/source/a/SKILL.md")), "original\n");
  EXPECT_FALSE(std::filesystem::exists(t.path("home/source/b.txt")));
  // The writes went to the temporary overlay layer, so the real folder beneath the view stays
  // empty.
  EXPECT_TRUE(std::filesystem::is_empty(target));

  // Its source is checked as a read root is; its target must be a folder.
  const std::string missing = t.path("home/missing");
  // The three views have a missing source, a missing target and a protected source. The message
  // must name the path at fault, which is the target only in the second case.
  for (const FreshView& view : {FreshView{missing, target}, FreshView{source, missing}, FreshView{t.dir("home/.ssh"), target}}) {
    spec.grant->fresh_views = {view};
    auto refused = prepare_command(spec);
    ASSERT_FALSE(refused) << view.source << " over " << view.target;
    EXPECT_NE(refused.error().message().find(view.source == source ? missing : view.source), std::string::npos)
        << refused.error().message();
  }
}

// A file shown read-only inside a write root: the command reads the
// source's bytes there and can neither change them nor its own copy.
TEST(PrepareCommandTest, AReadOnlyFileCannotBeChangedFromInside) {
  TempTree t;
  EnvVar home("HOME", t.dir("home"));
  const std::string w = t.dir("home/w");
  const std::string source = t.file("home/shared/certs.pem", "shared\n", 0644);
  const std::string target = t.file("home/w/certs.pem", "", 0644);
  // Each attempt to overwrite, append or remove adds a word to seen.txt only if it succeeds, so
  // the expected result is just the two reads. The parentheses let the redirection also catch the
  // shell's own error about opening the file. The final cat sets the exit status, so failed
  // attempts don't make the run fail.
  const std::string script =
      "cat certs.pem > seen.txt; (echo mine > certs.pem) 2>/dev/null && echo wrote >> seen.txt; "
      "(echo mine >> certs.pem) 2>/dev/null && echo appended >> seen.txt; "
      "rm -f certs.pem 2>/dev/null && echo removed >> seen.txt; cat certs.pem >> seen.txt";
  ConfinementGrant grant{{}, {w}, false, {}, {{source, target}}};
  CommandSpec spec{"/bin/sh", {"-c", script}, w, grant, {}};
  auto p = prepare_command(spec);
  ASSERT_TRUE(p) << p.error().message();
  // Eight mount and folder arguments stand before the four of the command. The file's bind must
  // follow that of the write root to lie on top of it.
  const std::vector<std::string> tail(p->args.end() - 12, p->args.end() - 4);
  EXPECT_EQ(tail, (std::vector<std::string>{"--bind", w, w, "--ro-bind", source, target, "--chdir", w}));
  const int status = run_to_exit(*p);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(t.path("home/w/seen.txt")), "shared\nshared\n");
  EXPECT_EQ(read_file(source), "shared\n");
  EXPECT_EQ(read_file(target), "");

  // The source is checked as a read root's file is; both must be regular files.
  const std::string link = t.path("home/w/link.pem");
  std::filesystem::create_symlink(source, link);
  const std::string secret = t.file("home/.ssh/id", "key\n", 0600);
  // In order: a source that doesn't exist, a target that is a symlink, a source in a protected
  // folder, and a target that is a folder. Only the refusal is checked, not its wording.
  for (const ReadOnlyFile& file : {ReadOnlyFile{t.path("home/shared/missing"), target}, ReadOnlyFile{source, link},
                                   ReadOnlyFile{secret, target}, ReadOnlyFile{source, w}}) {
    spec.grant->read_only_files = {file};
    auto refused = prepare_command(spec);
    EXPECT_FALSE(refused) << file.source << " over " << file.target;
  }
}

TEST(SandboxTest, BaseArgumentsAndProbe) {
  std::vector<std::string> with = bwrap_base_args(true), without = bwrap_base_args(false);
  EXPECT_EQ(std::count(with.begin(), with.end(), "--unshare-net"), 0);
  // Guards the two index reads below, which would be out of range on a shorter list.
  ASSERT_GT(without.size(), 9u);
  EXPECT_EQ(without[8], "ALL");
  EXPECT_EQ(without[9], "--unshare-net");
  // Denying the network adds exactly one argument and removes none.
  EXPECT_EQ(without.size(), with.size() + 1);
  // The fresh /tmp must come last in the base list. Granted paths are appended after it, so a root
  // under /tmp is mounted on top and not hidden.
  EXPECT_EQ(std::vector<std::string>(without.end() - 6, without.end()),
            (std::vector<std::string>{"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"}));
  auto probe = probe_confinement();
  EXPECT_TRUE(probe) << probe.error().message();
}

}  // namespace
}  // namespace zintu::terminal::command_test
