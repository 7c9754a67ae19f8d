// Crash safety for real: a child process commits commands in a loop, alone
// and in groups, and is killed with SIGKILL at random moments. Every reopen must pass the journal
// verification and hold every command whose commit returned before the kill.
//
// The child is this test program itself, started again with
// ZINTU_STORE_CRASH_CHILD naming the store; it reports each returned commit
// on descriptor 3, which is a pipe the parent reads.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "fake_rules.h"
#include "zintu/store/receipts.h"
#include "zintu/store/store.h"
#include "zintu/test_support/temp_dir.h"

extern char** environ;

namespace zintu::store::crash_test {
namespace {

using commands::Action;
using commands::CommandEnvelope;
using testing::FakeRules;

constexpr const char* kChildVariable = "ZINTU_STORE_CRASH_CHILD";
constexpr int kReportFd = 3;

// The child's loop: renames and runs, each commit reported once it returned;
// every other round commits three as one group, reported once the group
// committed. Each round ends with two start reports of the latest run
// committed together.
TEST(StoreCrashChild, CommitsUntilKilled) {
  const char* path = std::getenv(kChildVariable);
  if (path == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  auto store = open(path, std::make_shared<FakeRules>());
  if (!store) std::_Exit(2);
  std::uint64_t n = 0;
  std::optional<Uuid> run;
  for (std::uint64_t round = 0;; ++round) {
    std::optional<CommitGroup> group;
    if (round % 2 == 1) {
      auto begun = CommitGroup::begin(*store);
      if (!begun) std::_Exit(5);
      group.emplace(std::move(*begun));
    }
    std::string lines;
    for (int i = 0; i < (group ? 3 : 1); ++i, ++n) {
      const Action action =
          n % 3 == 0 ? Action{Action::SendMessage{FakeRules::agent_id(), "go"}}
                     : Action{Action::RenameDesktop{FakeRules::desktop_id(), "Desk " + std::to_string(n)}};
      const CommandEnvelope envelope{new_id(), action};
      if (!commit_command(*store, domain::Principal::user(), envelope)) std::_Exit(3);
      if (std::holds_alternative<Action::SendMessage>(action.v)) run = envelope.id;
      lines += envelope.id.to_string() + "\n";
    }
    if (run) {
      const commands::RuntimeEvent started{commands::RuntimeEvent::AgentStarted{FakeRules::agent_id(), *run,
                                                                                 std::to_string(n), std::nullopt}};
      const commands::RuntimeEvent reports[] = {started, started};
      std::size_t stored = 0;
      if (!commit_runtime_events(*store, reports, stored)) std::_Exit(7);
    }
    if (group && !group->commit()) std::_Exit(6);
    if (::write(kReportFd, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) std::_Exit(4);
  }
}

// Starts the child on `path`; returns its pid and the read end of its report pipe.
std::pair<pid_t, int> spawn_child(const std::string& path) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], kReportFd);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string variable = std::string(kChildVariable) + "=" + path;
  // Without the parent's share of a sharded run, which would leave the child
  // no test to run.
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("GTEST_TOTAL_SHARDS=") && !entry.starts_with("GTEST_SHARD_INDEX=") &&
        !entry.starts_with("GTEST_SHARD_STATUS_FILE=")) {
      env.push_back(*e);
    }
  }
  env.push_back(const_cast<char*>(variable.c_str()));
  env.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=StoreCrashChild.CommitsUntilKilled";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return {-1, -1};
  }
  return {pid, fds[0]};
}

// Reads from the pipe into `all` until a whole report is there (`first`) or
// the pipe ends.
void read_reports(int fd, std::string& all, bool first) {
  char buf[4096];
  while (!first || all.find('\n') == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      all.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
}

std::vector<std::string> report_lines(const std::string& all) {
  std::vector<std::string> ids;
  for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    ids.push_back(all.substr(start, end - start));
  }
  return ids;
}

TEST(StoreCrash, KilledCommitsLeaveAVerifiedStoreHoldingEveryReturnedCommit) {
  zintu::test_support::TempDir dir;
  const std::string path = dir.path("zintu.sqlite3");
  auto rules = std::make_shared<FakeRules>();
  ASSERT_TRUE(open(path, rules));

  std::mt19937 random(std::random_device{}());
  std::set<std::string> returned;
  for (int round = 0; round < 4; ++round) {
    auto [pid, fd] = spawn_child(path);
    ASSERT_GT(pid, 0);
    // Once the child commits, kill it at a random moment of its loop.
    std::string all;
    read_reports(fd, all, true);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 100000)(random)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    read_reports(fd, all, false);
    ::close(fd);
    const std::vector<std::string> reports = report_lines(all);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " child exit " << WEXITSTATUS(status);
    returned.insert(reports.begin(), reports.end());

    auto store = open(path, rules);
    ASSERT_TRUE(store) << "round " << round << ": " << store.error().report();
    for (const std::string& id : returned) {
      auto row = find_receipt(store->connection(), Uuid::parse(id).value());
      ASSERT_TRUE(row && *row) << "round " << round << " lost " << id;
    }
  }
  EXPECT_FALSE(returned.empty());
}

}  // namespace
}  // namespace zintu::store::crash_test
