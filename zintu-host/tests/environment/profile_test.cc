// Desktop profiles on real files, and prepared commands run by real zsh and
// bash in real ptys and under real bubblewrap, with a fake `gh`.
#include "environment/profile.h"
#include "environment/private_home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "test_support.h"
#include "zintu/terminal/sandbox.h"
#include "zintu/terminal/session.h"

namespace zintu::environment::profile_test {
namespace {

namespace fs = std::filesystem;
using host::testing::eventually;
using host::testing::mode_of;
using host::testing::outcome_message;
using host::testing::read_file;
using test_support::EnvVar;
using host::testing::TempDir;
using host::testing::write_file;

// The build passes this folder in. Tests that need a `gh` put it on PATH, and tests that must find
// none use `/usr/bin` alone, so they rely on the machine having no `gh` there.
const char* const kFakeCliDir = ZINTU_HOST_FAKES;

Uuid profile_desktop() { return Uuid::parse("a1b2c3d4-0000-4000-8000-00000000d35c").value(); }

// Every path below `root` with its mode and modification time.
std::map<std::string, std::pair<mode_t, std::int64_t>> profile_listing(const fs::path& root) {
  // Keys are relative to `root` and the map is sorted, so two listings compare with a plain `==`.
  // `root` itself gets no entry.
  std::map<std::string, std::pair<mode_t, std::int64_t>> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // lstat describes a link itself and not its target, so a file swapped for a link shows up as a
    // changed mode.
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    // Seconds and nanoseconds become one number: 2 s and 5 ns give 2,000,000,005. A file rewritten
    // with the same contents therefore still differs by its time.
    out[entry.path().lexically_relative(root).native()] = {st.st_mode, st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  return out;
}

// Gives each test its own data folder and working folder. `root_` is where the profile will
// appear. SetUp only computes that path, so the first `open()` has to create the whole layout
// itself.
class DesktopProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.path() / "data";
    fs::create_directory(data_);
    root_ = data_ / "desktop-profiles" / profile_desktop().to_string();
    work_ = tmp_.path() / "work";
    fs::create_directory(work_);
  }
  DesktopProfile open() {
    auto profile = open_desktop_profile(data_, profile_desktop());
    // A failed opening is recorded without ending the test, and the caller then gets an empty
    // profile. The streamed report is evaluated only on failure, so `error()` is not called on a
    // good result.
    EXPECT_TRUE(profile) << profile.error().report();
    return profile ? std::move(*profile) : DesktopProfile{};
  }
  // HOME is the working folder and not the profile's home, which lets a test see whether
  // preparation replaced it. A confined command starts with no read roots and the working folder
  // as its one write root.
  TerminalCommand command(std::string path, bool confined) {
    TerminalCommand c;
    c.program = "/bin/bash";
    c.cwd = work_.native();
    c.env = {{"HOME", work_.native()}, {"PATH", std::move(path)}};
    if (confined) c.grant = terminal::ConfinementGrant{{}, {work_.native()}, false};
    return c;
  }
  TempDir tmp_;
  fs::path data_, root_, work_;
};

TEST_F(DesktopProfileTest, ANewProfileGetsTheWholePrivateLayoutOnce) {
  const DesktopProfile profile = open();
  EXPECT_EQ(profile.home, root_ / "home");
  EXPECT_EQ(profile.support, root_ / "support");
  // The empty entry stands for the profile root itself.
  for (const char* dir : {"", "home", "support", "home/.config", "home/.config/gh", "home/.cache", "home/.local",
                          "home/.local/share", "home/.local/state"}) {
    EXPECT_EQ(mode_of(root_ / dir), 0700u) << dir;
  }
  EXPECT_EQ(mode_of(data_ / "desktop-profiles"), 0700u);
  EXPECT_EQ(mode_of(root_ / "home/.gitconfig"), 0600u);
  EXPECT_EQ(read_file(root_ / "home/.gitconfig"), "");
  // Listing from `data_` and not from `root_` also catches anything a second opening would add
  // beside the profile.
  const auto before = profile_listing(data_);
  open();
  EXPECT_EQ(profile_listing(data_), before);

  // Only permission bits are repaired.
  ::chmod((root_ / "home/.cache").c_str(), 0755);
  ::chmod((root_ / "home/.gitconfig").c_str(), 0644);
  open();
  EXPECT_EQ(mode_of(root_ / "home/.cache"), 0700u);
  EXPECT_EQ(mode_of(root_ / "home/.gitconfig"), 0600u);
}

// Each case changes one thing in a sound profile and expects the refusal that belongs to that
// change, so a message from another check would fail the test.
TEST_F(DesktopProfileTest, ReplacedPartsAreRefused) {
  open();
  const fs::path other = tmp_.path() / "other";
  fs::create_directory(other);
  ::chmod(other.c_str(), 0700);

  // A folder at any depth replaced by a link to a copy of itself elsewhere.
  for (const fs::path& part : {root_.parent_path(), root_, root_ / "home", root_ / "home/.local",
                               root_ / "home/.config/gh", root_ / "home/.local/state"}) {
    // The part is moved, so the link leads to the very same folder with its owner and mode intact.
    // Being a link is then the one thing that can cause the refusal.
    const fs::path copy = tmp_.path() / "copy";
    fs::rename(part, copy);
    fs::create_directory_symlink(copy, part);
    EXPECT_EQ(outcome_message(open_desktop_profile(data_, profile_desktop())),
              "The desktop profile directory was redirected")
        << part;
    // This removes the link and leaves its target alone, so the rename can put the real folder
    // back for the next round.
    fs::remove(part);
    fs::rename(copy, part);
  }
  // The restored layout must open again, otherwise the refusals below could stem from a part that
  // was not put back.
  open();

  // Giving a folder to another user needs root rights. The assertion stops the test here when it
  // runs without them.
  ASSERT_EQ(::chown((root_ / "support").c_str(), 65534, 65534), 0);
  EXPECT_EQ(outcome_message(open_desktop_profile(data_, profile_desktop())), "The desktop profile has a different owner");
  ASSERT_EQ(::chown((root_ / "support").c_str(), ::geteuid(), ::getegid()), 0);

  // The second name raises the link count to 2 while contents, owner and mode stay as they were.
  fs::create_hard_link(root_ / "home/.gitconfig", other / "second");
  EXPECT_EQ(outcome_message(open_desktop_profile(data_, profile_desktop())), "The desktop Git configuration was replaced");
  // `other/second` keeps the contents and is an ordinary file again, so the next refusal comes
  // from the symbolic link and not from the link count.
  fs::remove(root_ / "home/.gitconfig");
  fs::create_symlink(other / "second", root_ / "home/.gitconfig");
  EXPECT_EQ(outcome_message(open_desktop_profile(data_, profile_desktop())), "The desktop Git configuration was replaced");

  // A saved reserved name fails the opening.
  fs::remove(root_ / "home/.gitconfig");
  fs::create_directory(data_ / "desktop-environments");
  // The file is written directly, so the reserved name is met when the profile is opened and not
  // when a variable is saved.
  write_file(data_ / "desktop-environments" / (profile_desktop().to_string() + ".json"), R"({"PATH":"/x"})");
  EXPECT_EQ(outcome_message(open_desktop_profile(data_, profile_desktop())), "This variable is managed by Zintu");
}

TEST_F(DesktopProfileTest, PreparationSetsTheProfileAndKeepsTheCallersOwn) {
  // The variables are saved before `open()`, because opening a profile is what reads them.
  ASSERT_TRUE(update_desktop_environment(data_, profile_desktop(), "GH_TOKEN", "saved-token"));
  ASSERT_TRUE(update_desktop_environment(data_, profile_desktop(), "EDITOR", "nano"));
  ASSERT_TRUE(update_desktop_environment(data_, profile_desktop(), "EMPTY", ""));
  const DesktopProfile profile = open();
  EXPECT_EQ(desktop_environment_names(profile), (std::vector<std::string>{"EDITOR", "EMPTY", "GH_TOKEN"}));
  // Values follow the order of their names, so `nano` (EDITOR) comes before `saved-token`
  // (GH_TOKEN). The empty value is left out here although its name is listed above.
  EXPECT_EQ(desktop_environment_values(profile), (std::vector<std::string>{"nano", "saved-token"}));

  TerminalCommand plain = command("/usr/bin", false);
  // insert adds missing keys only, so HOME and PATH stay as `command()` set them. The caller
  // clashes with the saved variables twice, with different winners: its `vi` beats the saved
  // `nano`, while the saved token beats `caller-token`.
  plain.env.insert({{"GH_TOKEN", "caller-token"}, {"GIT_CONFIG_KEY_0", "a"}, {"GIT_CONFIG_VALUE_0", "b"},
                    {"GIT_CONFIG_COUNT", "1"}, {"SSH_AUTH_SOCK", "/s"}, {"EDITOR", "vi"}});
  ASSERT_TRUE(prepare_desktop_command(profile, plain));
  // Comparing the whole map also proves what was removed: the caller's numbered Git settings and
  // its SSH_AUTH_SOCK. PATH keeps the caller's `/usr/bin` in front and gains the standard folders
  // it lacked, without a second `/usr/bin`.
  EXPECT_EQ(plain.env, (terminal::Env{
                           {"EDITOR", "vi"},
                           {"EMPTY", ""},
                           {"GH_CONFIG_DIR", (profile.home / ".config/gh").native()},
                           {"GH_TOKEN", "saved-token"},
                           {"GIT_CONFIG_GLOBAL", (profile.home / ".gitconfig").native()},
                           {"GIT_CONFIG_NOSYSTEM", "1"},
                           {"HOME", work_.native()},
                           {"PATH", "/usr/bin:/opt/homebrew/bin:/usr/local/bin:/bin:/usr/sbin:/sbin"},
                           {"ZINTU_DESKTOP_CLI_CONFINED", "0"},
                       }));
  EXPECT_FALSE(plain.grant);
  EXPECT_FALSE(fs::exists(profile.support / "shell-startup")) << "no CLI, no hook";

  // With a CLI: the wrapper first on PATH, and a confined command sees the profile once.
  TerminalCommand confined = command(std::string(kFakeCliDir) + ":/usr/bin", true);
  ASSERT_TRUE(prepare_desktop_command(profile, confined));
  // The second call starts from the result of the first, with the support folder already leading
  // PATH and the roots already granted. Without a check for entries already present, both would
  // grow on every preparation.
  ASSERT_TRUE(prepare_desktop_command(profile, confined));
  EXPECT_EQ(confined.env.at("PATH"), profile.support.native() + ":" + kFakeCliDir +
                                         ":/usr/bin:/opt/homebrew/bin:/usr/local/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(confined.env.at("GH_PATH"), (profile.support / "gh").native());
  EXPECT_EQ(confined.env.at("ZINTU_DESKTOP_CLI_CONFINED"), "1");
  EXPECT_EQ(confined.env.at("BASH_ENV"), (profile.support / "shell-startup/bash-env").native());
  // The canonical path must be the same text as `kFakeCliDir`, or the list of read roots below
  // would not be the expected one. A build folder reached through a link fails the check after it.
  const std::string fakes = fs::canonical(kFakeCliDir).native();
  EXPECT_EQ(confined.grant->read_roots,
            (std::vector<std::string>{profile.support.native(), kFakeCliDir, profile.home.native()}))
      << "the resolved folder equals the found one here";
  EXPECT_EQ(fakes, kFakeCliDir);
  EXPECT_EQ(confined.grant->write_roots, (std::vector<std::string>{work_.native()}))
      << "the shared profile home is no write root of a command";

  // The desktop's own shell writes it, also when prepared again.
  TerminalCommand shell = command(std::string(kFakeCliDir) + ":/usr/bin", true);
  shell.program = "/bin/zsh";
  ASSERT_TRUE(prepare_desktop_shell(profile, shell));
  ASSERT_TRUE(prepare_desktop_shell(profile, shell));
  // Compared with the command above, the profile home has moved from the read roots to the write
  // roots.
  EXPECT_EQ(shell.grant->read_roots, (std::vector<std::string>{profile.support.native(), kFakeCliDir}));
  EXPECT_EQ(shell.grant->write_roots, (std::vector<std::string>{work_.native(), profile.home.native()}));
}

TEST_F(DesktopProfileTest, AShellWithoutAGitHubCliReadsTheHomeDirectly) {
  const DesktopProfile profile = open();
  TerminalCommand shell = command("/usr/bin", false);
  shell.program = "/bin/zsh";
  ASSERT_TRUE(prepare_desktop_shell(profile, shell));
  // Without a wrapper to keep first on PATH there is no startup hook, so zsh is pointed straight
  // at the profile home.
  EXPECT_EQ(shell.env.at("ZDOTDIR"), profile.home.native());
  EXPECT_EQ(shell.env.at("XDG_STATE_HOME"), (profile.home / ".local/state").native());
  EXPECT_FALSE(shell.env.contains("GH_PATH"));
  EXPECT_FALSE(shell.env.contains("BASH_ENV"));
  EXPECT_FALSE(fs::exists(profile.support / "shell-startup"));
  EXPECT_FALSE(fs::exists(profile.support / "gh"));
}

TEST_F(DesktopProfileTest, AHostPathThatIsNotUtf8IsRefused) {
  const DesktopProfile profile = open();
  // The byte 0xff cannot occur in UTF-8 text. This sets the PATH of the test process, not that of
  // the command.
  EnvVar path("PATH", "/usr/bin:/opt/\xff");
  TerminalCommand c = command("", false);
  // With no PATH of its own, the command falls back to the one of the process. An empty entry
  // would still count as present in the map.
  c.env.erase("PATH");
  EXPECT_EQ(outcome_message(prepare_desktop_command(profile, c)), "CLI PATH is not UTF-8");
}

TEST_F(DesktopProfileTest, TheDesktopShellRunsTheUsersZshrcAndKeepsTheWrapperFirst) {
  const DesktopProfile profile = open();
  const fs::path log = tmp_.path() / "gh.log";
  const fs::path seen = tmp_.path() / "path.txt";
  TerminalCommand shell;
  shell.program = "/bin/zsh";
  shell.cwd = work_.native();
  shell.env = {{"HOME", work_.native()}, {"PATH", std::string(kFakeCliDir) + ":/usr/bin:/bin"},
               {"PS1", "READY> "}, {"GH_FAKE_LOG", log.native()}};
  ASSERT_TRUE(prepare_desktop_shell(profile, shell));
  // The outer zsh skips its startup files with `-f`, sets the umask so that new files get at most
  // mode 0600, and replaces itself with the interactive shell. That one reads the user's files
  // but, through `-d`, not the global ones.
  EXPECT_EQ(shell.args, (std::vector<std::string>{"-f", "-c", "umask 077; exec /bin/zsh -d -i -o HIST_FCNTL_LOCK"}));
  EXPECT_EQ(shell.env.at("HOME"), profile.home.native());
  EXPECT_EQ(shell.env.at("ZINTU_DESKTOP_SHELL_ZDOTDIR"), profile.home.native());
  EXPECT_EQ(shell.env.at("HISTFILE"), (profile.home / ".zsh_history").native());
  EXPECT_EQ(read_file(profile.home / ".zshrc"), kDefaultZshrc);
  // The comparison above has the constant on both sides and would accept any edit of it. The fixed
  // length makes a change of the default text show.
  EXPECT_EQ(kDefaultZshrc.size(), 414u);

  // The user's edit survives the next preparation and runs in the shell.
  write_file(profile.home / ".zshrc", "export PATH=/opt/elsewhere:$PATH\n");
  ASSERT_TRUE(prepare_desktop_shell(profile, shell));
  EXPECT_EQ(read_file(profile.home / ".zshrc"), "export PATH=/opt/elsewhere:$PATH\n");

  auto session = terminal::spawn_terminal_session(shell, 30, 90, terminal::kDefaultColors);
  ASSERT_TRUE(session) << session.error().report();
  // Typing waits for the prompt set in PS1, which shows that the startup files have run.
  ASSERT_TRUE(eventually([&] { return session->snapshot().plain_text.find("READY>") != std::string::npos; }))
      << session->snapshot().plain_text;
  // The path is written before `gh` starts, so once the log is complete `path.txt` is complete
  // too. The carriage return acts as the Enter key.
  ASSERT_TRUE(session->write_terminal_input("print -r -- \"$PATH\" > " + seen.native() + "; gh auth login --web\r"));
  ASSERT_TRUE(eventually([&] { return read_file(log).find("dbus=") != std::string::npos; }))
      << session->snapshot().plain_text;
  // `--insecure-storage` was not typed: the wrapper puts it after `auth login` and passes the
  // user's `--web` on behind it.
  EXPECT_EQ(read_file(log), "args\nauth\nlogin\n--insecure-storage\n--web\ndbus=disabled:\n");
  // The support folder appears twice. Preparation put it first, the user's `.zshrc` then put
  // `/opt/elsewhere` before it, and the hook put it in front once more.
  EXPECT_EQ(read_file(seen), profile.support.native() + ":/opt/elsewhere:" + profile.support.native() + ":" +
                                 kFakeCliDir + ":/usr/bin:/bin:/opt/homebrew/bin:/usr/local/bin:/usr/sbin:/sbin\n");
}

TEST_F(DesktopProfileTest, BashThroughBashEnvGetsTheSamePathOrder) {
  const DesktopProfile profile = open();
  const fs::path seen = tmp_.path() / "path.txt";
  write_file(work_ / ".bashenv", "export PATH=/opt/elsewhere:$PATH\n");
  TerminalCommand c = command(std::string(kFakeCliDir) + ":/usr/bin:/bin", false);
  // The caller has a BASH_ENV of its own, which bash reads for a `-c` command. The expected path
  // proves that this file still runs, since `/opt/elsewhere` is in it, and that the wrapper folder
  // is put first afterwards.
  c.env["BASH_ENV"] = (work_ / ".bashenv").native();
  c.args = {"-c", "printf '%s\\n' \"$PATH\" > " + seen.native()};
  ASSERT_TRUE(prepare_desktop_command(profile, c));
  auto session = terminal::spawn_terminal_session(c, 30, 90, terminal::kDefaultColors);
  ASSERT_TRUE(session) << session.error().report();
  // The output file is read after the exit, when it is complete.
  EXPECT_EQ(session->wait_for_exit(std::chrono::seconds(30)), 0);
  const std::string rest = std::string(kFakeCliDir) + ":/usr/bin:/bin:/opt/homebrew/bin:/usr/local/bin:/usr/sbin:/sbin";
  EXPECT_EQ(read_file(seen), profile.support.native() + ":/opt/elsewhere:" + profile.support.native() + ":" + rest + "\n");
}

// Under real bubblewrap: a confined command reads the support directory and
// the desktop's Git settings but cannot change them for the next command (a
// Git hook planted in `.gitconfig` would run in every later `git status`);
// the desktop's own shell keeps what it writes there.
TEST_F(DesktopProfileTest, AConfinedCommandReadsTheProfileAndOnlyTheDesktopShellWritesIt) {
  // Where confinement does not work on the machine, the test is skipped with the reason and does
  // not fail.
  if (auto probe = terminal::probe_confinement(); !probe) GTEST_SKIP() << probe.error().message();
  const DesktopProfile profile = open();
  write_file(profile.home / ".gitconfig", "[user]\n\tname = Owner\n");
  // The file lies in the working folder because that is the one place the confined command may
  // write.
  const fs::path seen = work_ / "seen.txt";
  TerminalCommand c = command(std::string(kFakeCliDir) + ":/usr/bin:/bin", true);
  // The first two commands must read, the last two must not write. `echo wrote` runs only after a
  // successful write, so it would leave a line in the file, while the error messages are
  // discarded.
  c.args = {"-c", "{ head -n 1 \"$GH_PATH\"; git config --global user.name; "
                  "git config --global core.fsmonitor 'touch planted; :' && echo wrote; "
                  "echo x > \"$GIT_CONFIG_GLOBAL.new\" && echo wrote; } > " + seen.native() + " 2>/dev/null"};
  ASSERT_TRUE(prepare_desktop_command(profile, c));
  auto session = terminal::spawn_terminal_session(c, 30, 90, terminal::kDefaultColors);
  ASSERT_TRUE(session) << session.error().report();
  // The status is that of the last command in the group: the refused redirection gives 1 and `&&`
  // skips its echo.
  EXPECT_EQ(session->wait_for_exit(std::chrono::seconds(30)), 1) << session->snapshot().plain_text;
  EXPECT_EQ(read_file(seen), "#!/bin/sh\nOwner\n");
  EXPECT_EQ(read_file(profile.home / ".gitconfig"), "[user]\n\tname = Owner\n");
  EXPECT_FALSE(fs::exists(profile.home / ".gitconfig.new"));

  auto shell = desktop_shell_command(work_, data_, profile_desktop());
  ASSERT_TRUE(shell) << shell.error().report();
  // The prompt is set after the command was built, since the function takes no environment from
  // its caller.
  shell->env["PS1"] = "READY> ";
  auto window = terminal::spawn_terminal_session(*shell, 30, 90, terminal::kDefaultColors);
  ASSERT_TRUE(window) << window.error().report();
  ASSERT_TRUE(eventually([&] { return window->snapshot().plain_text.find("READY>") != std::string::npos; }))
      << window->snapshot().plain_text;
  // A bare `exit` passes on the status of the command before it, so the 0 expected below also
  // proves that `git config` succeeded.
  ASSERT_TRUE(window->write_terminal_input("git config --global user.email owner@example.org; exit\r"));
  EXPECT_EQ(window->wait_for_exit(std::chrono::seconds(30)), 0) << window->snapshot().plain_text;
  EXPECT_EQ(read_file(profile.home / ".gitconfig"), "[user]\n\tname = Owner\n\temail = owner@example.org\n");
}

}  // namespace
}  // namespace zintu::environment::profile_test
