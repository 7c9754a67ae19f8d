// The descriptor helpers, the atomic file write, the spawn wrapper, random
// text and thread names, against the real system.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "zintu/os/atomic_file.h"
#include "zintu/os/digest.h"
#include "zintu/os/io.h"
#include "zintu/os/process_guard.h"
#include "zintu/os/process_io.h"
#include "zintu/os/random.h"
#include "zintu/os/spawn.h"
#include "zintu/os/threads.h"
#include "zintu/test_support/temp_dir.h"

namespace zintu::os::os_test {
namespace {

using zintu::test_support::TempDir;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int wait_exit(pid_t pid) {
  int status = 0;
  EXPECT_EQ(retry_eintr([&] { return ::waitpid(pid, &status, 0); }), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Io, WriteAllAndReadBoundedTellAnOversizedSource) {
  ::signal(SIGPIPE, SIG_IGN);
  for (const auto& [text, limit, want] : std::initializer_list<std::tuple<std::string, std::size_t, std::size_t>>{
           {"", 4, 0}, {"abcd", 4, 4}, {"abcde", 4, 5}, {std::string(200000, 'x'), 100000, 100001},
           {std::string(200000, 'x'), SIZE_MAX, 200000}}) {
    Pipe p;
    std::jthread writer([&] {
      // The reader stops early on an oversized source; the rest meets a closed pipe.
      (void)write_all(p.write.get(), text);
      p.write.reset();
    });
    auto got = read_bounded(p.read.get(), limit);
    p.read.reset();
    writer.join();
    ASSERT_TRUE(got) << limit;
    EXPECT_EQ(got->size(), want) << limit;
    EXPECT_EQ(*got, text.substr(0, want)) << limit;
  }
}

TEST(Io, WriteAllReportsTheErrnoOfAGonePeer) {
  ::signal(SIGPIPE, SIG_IGN);
  Pipe p;
  p.read.reset();
  auto w = write_all(p.write.get(), "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), EPIPE);
}

TEST(Io, SyncDirectoryNamesTheFailedStep) {
  TempDir dir;
  EXPECT_TRUE(sync_directory(dir.path("")));
  auto missing = sync_directory(dir.path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_STREQ(missing.error().call, "open");
  EXPECT_EQ(missing.error().path, dir.path("missing"));
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(Io, ReadDirectoryGivesEveryEntryWithItsTypeAndStopsWhenAsked) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.path("sub").c_str(), 0700), 0);
  std::ofstream(dir.path("file")) << "x";
  ASSERT_EQ(::symlink("file", dir.path("link").c_str()), 0);
  // More entries than one read of the buffer holds.
  for (int i = 0; i < 600; ++i) std::ofstream(dir.path("many-" + std::to_string(i) + std::string(40, 'n')));
  const auto listing = [&] {
    return UniqueFd(::open(dir.path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  };

  std::map<std::string, unsigned char> seen;
  const UniqueFd all = listing();
  ASSERT_TRUE(read_directory(all.get(), [&](std::string_view name, unsigned char type) {
    EXPECT_TRUE(seen.emplace(std::string(name), type).second) << name;
    return true;
  }));
  EXPECT_EQ(seen.size(), 603u);
  EXPECT_FALSE(seen.contains(".") || seen.contains(".."));
  EXPECT_EQ(seen["sub"], DT_DIR);
  EXPECT_EQ(seen["file"], DT_REG);
  EXPECT_EQ(seen["link"], DT_LNK);

  int calls = 0;
  const UniqueFd first = listing();
  ASSERT_TRUE(read_directory(first.get(), [&](std::string_view, unsigned char) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);

  const UniqueFd file(::open(dir.path("file").c_str(), O_RDONLY | O_CLOEXEC));
  auto not_a_directory = read_directory(file.get(), [](std::string_view, unsigned char) { return true; });
  ASSERT_FALSE(not_a_directory);
  EXPECT_EQ(not_a_directory.error(), ENOTDIR);
}

TEST(Digest, Sha256InOnePieceOrManyIsLowerCaseHex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 pieces;
  pieces.update("a");
  pieces.update("");
  pieces.update("bc");
  EXPECT_EQ(pieces.hex_digest(), sha256_hex("abc"));
  const std::array<std::uint8_t, 32> abc = sha256_bytes("abc");
  EXPECT_EQ(abc.front(), 0xba);
  EXPECT_EQ(abc.back(), 0xad);
}

TEST(AtomicFile, ReplacesTheTargetWholeWithAPrivateFileAndLeavesNoTemporary) {
  TempDir dir;
  const std::string target = dir.path("state.json");
  {
    std::ofstream(target) << "old";
  }
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_file_atomically(target, "new content", {dot_tmp_name}));
  EXPECT_EQ(slurp(target), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path(""))) entries += e.exists();
  EXPECT_EQ(entries, 1);

  // A mode asked for is set whatever the creation mask.
  const mode_t mask = ::umask(077);
  ASSERT_TRUE(write_file_atomically(dir.path("tool"), "#!/bin/sh\n", {dot_tmp_name, 0700}));
  ::umask(mask);
  ASSERT_EQ(::stat(dir.path("tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A write that may be lost to a crash replaces the target just as whole.
  AtomicWrite unflushed{dot_tmp_name};
  unflushed.sync_folder = false;
  ASSERT_TRUE(write_file_atomically(target, "newer", unflushed));
  EXPECT_EQ(slurp(target), "newer");
  entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path(""))) entries += e.exists();
  EXPECT_EQ(entries, 2);
}

TEST(AtomicFile, SkipsATemporaryNameInUseAndNamesTheTemporaryFileOfAFailedStep) {
  TempDir dir;
  {
    std::ofstream(dir.path(".taken")) << "someone else's";
  }
  int calls = 0;
  const AtomicWrite how{[&] { return ++calls == 1 ? std::string(".taken") : std::string(".fresh"); }};
  ASSERT_TRUE(write_file_atomically(dir.path("a"), "x", how));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(slurp(dir.path(".taken")), "someone else's");

  // The rename fails (a directory stands at the target): the target stays, the
  // temporary file goes, and the error names the temporary file.
  std::filesystem::create_directory(dir.path("busy"));
  std::filesystem::create_directory(dir.path("busy/inside"));
  auto refused = write_file_atomically(dir.path("busy"), "x", {[] { return std::string(".tmpABCDEF"); }});
  ASSERT_FALSE(refused);
  EXPECT_STREQ(refused.error().call, "rename");
  EXPECT_EQ(refused.error().path, dir.path(".tmpABCDEF"));
  EXPECT_EQ(as_app_error(refused.error()).text(), "rename " + dir.path(".tmpABCDEF"));
  EXPECT_FALSE(std::filesystem::exists(dir.path(".tmpABCDEF")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path("busy/inside")));

  auto missing = write_file_atomically(dir.path("no/such/folder/file"), "x", {dot_tmp_name});
  ASSERT_FALSE(missing);
  EXPECT_STREQ(missing.error().call, "open");
  EXPECT_EQ(missing.error().path, dir.path("no/such/folder"));
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(Random, AlphanumericTextAndTemporaryNames) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string name = dot_tmp_name();
    ASSERT_EQ(name.size(), 10u);
    EXPECT_TRUE(name.starts_with(".tmp")) << name;
    for (char c : name.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(random_alphanumeric(0), "");
  EXPECT_EQ(random_alphanumeric(300).size(), 300u);
}

SpawnRequest shell(std::string script) {
  SpawnRequest req;
  req.program = "/bin/sh";
  req.argv = {"sh", "-c", std::move(script)};
  req.envp = {"PATH=/usr/bin:/bin", "GREETING=hello"};
  return req;
}

TEST(Spawn, ThreePipesAProcessGroupAWorkingFolderAndOnlyTheStandardStreams) {
  // The same with the guard that kills the group with its starter.
  for (const bool guarded : {false, true}) {
    TempDir dir;
    Pipe in, out, err;
    // A descriptor left inheritable by mistake must not reach the child.
    UniqueFd stray(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(stray.valid());
    SpawnRequest req = shell(
        "read line; echo \"$line $GREETING $(pwd)\"; echo oops >&2; "
        "echo group $(ps -o pgid= -p $$ | tr -d ' ') >&2; "
        "[ -e /proc/self/fd/" +
        std::to_string(stray.get()) + " ] && echo leaked >&2; exit 7");
    req.cwd = dir.path("");
    req.stdio = {Descriptor{in.read.get()}, Descriptor{out.write.get()}, Descriptor{err.write.get()}};
    req.new_process_group = true;
    req.die_with_parent = guarded;
    auto pid = spawn(req);
    ASSERT_TRUE(pid) << pid.error().call << guarded;
    in.read.reset();
    out.write.reset();
    err.write.reset();
    ASSERT_TRUE(write_all(in.write.get(), "ping\n"));
    in.write.reset();
    auto said = read_bounded(out.read.get(), 4096);
    auto complained = read_bounded(err.read.get(), 4096);
    EXPECT_EQ(wait_exit(*pid), 7);
    ASSERT_TRUE(said);
    ASSERT_TRUE(complained);
    EXPECT_EQ(*said, "ping hello " + std::filesystem::canonical(dir.path("")).string() + "\n");
    // The group the child leads, or its guard does in its place.
    EXPECT_EQ(*complained, "oops\ngroup " + std::to_string(*pid) + "\n") << guarded;
  }
}

TEST(Spawn, OpensAPathOnceAndRepeatsItOnTheOtherStreams) {
  TempDir dir;
  const std::string log = dir.path("log");
  {
    std::ofstream(log) << "";
  }
  SpawnRequest req = shell("echo out; echo err >&2");
  req.stdio = {OpenPath{log, O_RDWR}, SameAs{0}, SameAs{0}};
  auto pid = spawn(req);
  ASSERT_TRUE(pid);
  EXPECT_EQ(wait_exit(*pid), 0);
  EXPECT_EQ(slurp(log), "out\nerr\n");
}

TEST(Spawn, HandedDescriptorsArriveWhereAskedAndNothingElseLeaks) {
  for (const bool guarded : {false, true}) {
    Pipe out;
    // Close-on-exec, as every descriptor of the host is, and above the targets.
    UniqueFd source(::fcntl(out.write.get(), F_DUPFD_CLOEXEC, 10));
    ASSERT_TRUE(source.valid());
    UniqueFd stray(::open("/dev/null", O_RDONLY));  // inheritable by mistake
    ASSERT_TRUE(stray.valid());
    SpawnRequest req = shell("echo three >&3; echo four >&4; for fd in 5 " + std::to_string(source.get()) + " " +
                             std::to_string(stray.get()) + "; do [ -e /proc/self/fd/$fd ] && echo leaked $fd >&3; done; true");
    req.inherit = {{source.get(), 3}, {source.get(), 4}};
    req.new_process_group = req.die_with_parent = guarded;
    auto pid = spawn(req);
    ASSERT_TRUE(pid) << pid.error().call;
    source.reset();
    out.write.reset();
    auto said = read_bounded(out.read.get(), 4096);
    EXPECT_EQ(wait_exit(*pid), 0);
    ASSERT_TRUE(said);
    EXPECT_EQ(*said, "three\nfour\n") << guarded;
  }

  // A source below a target could be overwritten before it is duplicated.
  SpawnRequest low = shell("true");
  low.inherit = {{4, 3}, {9, 4}};
  auto refused = spawn(low);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EINVAL);
}

TEST(Spawn, RefusesWhatCannotStartWithTheFailedStep) {
  struct Case {
    const char* name;
    SpawnRequest req;
    const char* call;
    int code;
  };
  SpawnRequest missing = shell("true");
  missing.program = "/no/such/program";
  SpawnRequest low = shell("true");
  low.stdio[1] = Descriptor{0};  // would read the child's new standard input
  SpawnRequest later = shell("true");
  later.stdio[0] = SameAs{1};
  SpawnRequest no_folder = shell("true");
  no_folder.cwd = "/no/such/folder";
  const Case cases[] = {
      {"missing program", missing, "posix_spawn", ENOENT},
      {"low descriptor", low, "posix_spawn_file_actions_add", EINVAL},
      {"stream not yet set up", later, "posix_spawn_file_actions_add", EINVAL},
      {"missing folder", no_folder, "posix_spawn", ENOENT},
  };
  for (const Case& c : cases) {
    auto pid = spawn(c.req);
    ASSERT_FALSE(pid) << c.name;
    EXPECT_STREQ(pid.error().call, c.call) << c.name;
    EXPECT_EQ(pid.error().code, c.code) << c.name;
    EXPECT_EQ(pid.error().path, c.req.program) << c.name;
  }
}

// Whether the process still runs: neither gone nor a zombie.
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(Spawn, AGuardedGroupEndsAsItsChildAndDiesWithTheThreadThatStartedIt) {
  struct Ending {
    const char* script;
    bool exited;
    int code;
  };
  for (const Ending& e : {Ending{"exit 7", true, 7}, Ending{"kill -TERM $$", false, SIGTERM}}) {
    SpawnRequest req = shell(e.script);
    req.new_process_group = req.die_with_parent = true;
    auto pid = spawn(req);
    ASSERT_TRUE(pid);
    int status = 0;
    ASSERT_EQ(retry_eintr([&] { return ::waitpid(*pid, &status, 0); }), *pid);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status), e.code) << e.script;
    EXPECT_EQ(WIFEXITED(status), e.exited) << e.script;
  }

  // A shell and its background child, started by a thread that then ends.
  TempDir dir;
  const std::string child = dir.path("child");
  pid_t guard = -1;
  std::jthread([&] {
    SpawnRequest req = shell("sleep 60 & echo $! > " + child + ".tmp; mv " + child + ".tmp " + child + "; sleep 60");
    req.new_process_group = req.die_with_parent = true;
    auto pid = spawn(req);
    ASSERT_TRUE(pid);
    guard = *pid;
    while (!std::filesystem::exists(child)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }).join();
  ASSERT_GT(guard, 0);
  int status = 0;
  ASSERT_EQ(retry_eintr([&] { return ::waitpid(guard, &status, 0); }), guard);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const pid_t background = std::stoi(slurp(child));
  for (int i = 0; i < 500 && running(background); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(running(background));

  // What cannot start says which step failed.
  SpawnRequest missing = shell("true");
  missing.program = "/no/such/program";
  SpawnRequest no_folder = shell("true");
  no_folder.cwd = "/no/such/folder";
  for (auto [req, call] : {std::pair{missing, "execve"}, std::pair{no_folder, "chdir"}}) {
    req.new_process_group = req.die_with_parent = true;
    auto refused = spawn(req);
    ASSERT_FALSE(refused) << call;
    EXPECT_STREQ(refused.error().call, call);
    EXPECT_EQ(refused.error().code, ENOENT) << call;
  }
}

TEST(Spawn, WhatAGuardedChildLeavesEndsWithItWhateverSessionOrGroupItMade) {
  // The child starts a command in a session of its own (as setsid does) and
  // one in its group that ignores SIGINT, notes both, then ends or waits.
  struct Case {
    const char* name;
    bool child_waits;
    std::function<void(pid_t guard)> end;
    int exit_code;  // the guard's end: the child's exit status, or a signal
    int signal;
  };
  const Case cases[] = {
      {"the child ends", false, [](pid_t) {}, 3, 0},
      {"the starter asks", true, [](pid_t guard) { end_guarded(guard); }, 0, SIGKILL},
      {"SIGINT to the group, which the child dies of", true, [](pid_t guard) { ::kill(-guard, SIGINT); }, 0, SIGINT},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string noted = dir.path("noted");
    SpawnRequest req = shell(std::string("setsid sleep 60 & a=$!; (trap '' INT; exec sleep 60) & b=$!; ") +
                             "echo $a $b > " + noted + ".tmp; mv " + noted + ".tmp " + noted + "; " +
                             (c.child_waits ? "sleep 60" : "exit 3"));
    req.new_process_group = req.die_with_parent = req.end_with_child = true;
    auto guard = spawn(req);
    ASSERT_TRUE(guard) << c.name;
    for (int i = 0; i < 1000 && !std::filesystem::exists(noted); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::istringstream pids(slurp(noted));
    pid_t detached = 0;
    pid_t ignoring = 0;
    ASSERT_TRUE(pids >> detached >> ignoring) << c.name;
    EXPECT_NE(::getsid(detached), ::getsid(*guard)) << c.name;
    c.end(*guard);
    int status = 0;
    ASSERT_EQ(retry_eintr([&] { return ::waitpid(*guard, &status, 0); }), *guard) << c.name;
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : 0, c.exit_code) << c.name;
    EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, c.signal) << c.name;
    // Gone by the time the guard has ended.
    EXPECT_FALSE(running(detached)) << c.name;
    EXPECT_FALSE(running(ignoring)) << c.name;
  }

  // Without end_with_child what the child leaves is left to run.
  TempDir dir;
  const std::string noted = dir.path("noted");
  SpawnRequest req = shell("setsid sleep 60 & echo $! > " + noted + ".tmp; mv " + noted + ".tmp " + noted);
  req.new_process_group = req.die_with_parent = true;
  auto guard = spawn(req);
  ASSERT_TRUE(guard);
  EXPECT_EQ(wait_exit(*guard), 0);
  const pid_t left = std::stoi(slurp(noted));
  EXPECT_TRUE(running(left));
  ::kill(left, SIGKILL);
}

TEST(Spawn, AMarkReachesWhatAGuardedChildStartsAndEndsItWhereTheGuardCannot) {
  // A mark joins one the environment carries already.
  EXPECT_EQ(with_process_mark({"A=1"}, "m"), (std::vector<std::string>{"A=1", "ZINTU_PROCESS_MARK=m"}));
  EXPECT_EQ(with_process_mark({"ZINTU_PROCESS_MARK=outer", "A=1"}, "m"),
            (std::vector<std::string>{"ZINTU_PROCESS_MARK=outer:m", "A=1"}));

  // The child starts a command in a session of its own (as setsid does), one
  // that clears its environment, and one of another mark, then waits; its
  // guard is killed on its own, which leaves them running.
  TempDir dir;
  const std::string noted = dir.path("noted");
  const std::string mark = random_alphanumeric(24);
  SpawnRequest req = shell("setsid sleep 60 & a=$!; env -i sleep 60 & b=$!; ZINTU_PROCESS_MARK=other sleep 60 & c=$!; "
                           "echo $a $b $c > " + noted + ".tmp; mv " + noted + ".tmp " + noted + "; sleep 60");
  req.envp.push_back("ZINTU_PROCESS_MARK=outer");
  req.new_process_group = req.die_with_parent = req.end_with_child = true;
  req.mark = mark;
  auto guard = spawn(req);
  ASSERT_TRUE(guard);
  for (int i = 0; i < 1000 && !std::filesystem::exists(noted); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::istringstream pids(slurp(noted));
  pid_t detached = 0;
  pid_t cleared = 0;
  pid_t other = 0;
  ASSERT_TRUE(pids >> detached >> cleared >> other);
  EXPECT_TRUE(process_carries_mark(detached, mark));
  EXPECT_TRUE(process_carries_mark(detached, "outer"));
  EXPECT_FALSE(process_carries_mark(cleared, mark));
  EXPECT_FALSE(process_carries_mark(other, mark));
  EXPECT_FALSE(process_carries_mark(detached, mark.substr(1)));
  ::kill(*guard, SIGKILL);
  ASSERT_EQ(retry_eintr([&] { return ::waitpid(*guard, nullptr, 0); }), *guard);
  EXPECT_TRUE(running(detached));

  EXPECT_TRUE(end_marked_processes(mark, std::chrono::seconds(2)));
  EXPECT_FALSE(running(detached));
  // What carries no mark of the run is left alone.
  EXPECT_TRUE(running(cleared));
  EXPECT_TRUE(running(other));
  ::kill(cleared, SIGKILL);
  ::kill(other, SIGKILL);
  EXPECT_TRUE(end_marked_processes("", std::chrono::seconds(1)));
}

// A field of /proc/PID/status in kB; -1 when the process is gone.
long status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

TEST(Spawn, AGuardHoldsNoneOfTheStartersMemory) {
  // Memory of the starter's that it goes on changing: a forked guard would
  // keep the pages as they were, each, for as long as the program runs.
  std::vector<char> held(64 << 20);
  for (std::size_t i = 0; i < held.size(); i += 4096) held[i] = 1;
  SpawnRequest req = shell("sleep 30");
  req.new_process_group = req.die_with_parent = true;
  auto guard = spawn(req);
  ASSERT_TRUE(guard);
  std::string cmdline;
  for (int i = 0; i < 500 && !cmdline.starts_with("zintu-process-guard"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cmdline = slurp("/proc/" + std::to_string(*guard) + "/cmdline");
  }
  EXPECT_TRUE(cmdline.starts_with("zintu-process-guard")) << cmdline;
  for (std::size_t i = 0; i < held.size(); i += 4096) held[i] = 2;
  const long anon = status_kib(*guard, "RssAnon");
  EXPECT_GE(anon, 0);
  // Far less than what the starter holds (the sanitizer's run-time alone has
  // some 17 MB of its own in the test build).
  EXPECT_LT(anon, 32 * 1024) << "the guard's own memory, kB";
  const std::optional<int> status = kill_group_and_reap(*guard);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
}

// The memory files named as the guard's image among this process's descriptors.
int guard_images() {
  const std::string image = std::string("/memfd:") + process_guard::kName;
  int images = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).native().starts_with(image)) ++images;
  }
  return images;
}

// In a process of its own, where nothing has started a guard yet: asking
// whether guards run makes no image of the guard; the first guarded starts,
// eight at once, make one between them, and every child runs (with a guard,
// or without one where the system was said to give none, and still is).
TEST(Spawn, TheFirstGuardedStartsMakeOneImageOfTheGuardAndTheCheckNone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto fail = [](const std::string& what) {
          std::fputs((what + "\n").c_str(), stderr);
          std::_Exit(1);
        };
        const std::optional<std::string> unavailable = guard_unavailable();
        if (guard_images() != 0) fail("the check made an image of the guard");
        std::atomic<int> ran{0};
        std::vector<std::thread> starts;
        for (int i = 0; i < 8; ++i) {
          starts.emplace_back([&] {
            SpawnRequest req = shell("exit 7");
            req.new_process_group = req.die_with_parent = true;
            auto child = spawn(req);
            if (child && wait_exit(*child) == 7) ++ran;
          });
        }
        for (std::thread& start : starts) start.join();
        if (ran.load() != 8) fail("children ran: " + std::to_string(ran.load()));
        const int images = guard_images();
        if (images != (unavailable ? 0 : 1)) fail("images of the guard: " + std::to_string(images));
        if (unavailable && !guard_unavailable()) fail("the guard is said to run after all");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Spawn, LongLivedChildrenStartFromTheSpawnerThread) {
  auto pid = spawn_long_lived(shell("exit 3"));
  ASSERT_TRUE(pid);
  EXPECT_EQ(wait_exit(*pid), 3);
  auto missing = shell("true");
  missing.program = "/no/such/program";
  auto refused = spawn_long_lived(missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ENOENT);
}

TEST(Threads, NamesTheCallingThread) {
  std::jthread([] {
    name_thread("zintu-test-name");  // 15 bytes: the most a name holds
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    EXPECT_STREQ(name, "zintu-test-name");
  });
}

}  // namespace
}  // namespace zintu::os::os_test
