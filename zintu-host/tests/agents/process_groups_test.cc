// The start-up sweep's end of what earlier runs left: the records of many run
// folders read first and their processes found in one walk of /proc, a
// leader that is no guard killed at once, and the folders removed after.
#include "agents/process_groups.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/run_folders.h"
#include "zintu/json/uuid.h"
#include "zintu/os/process_io.h"
#include "zintu/os/spawn.h"
#include "zintu/test_support/eventually.h"
#include "zintu/test_support/temp_dir.h"

namespace zintu::agents::process_groups_test {
namespace {

using namespace std::chrono_literals;

// A group whose leader runs `script` with the mark in its environment, as an
// unguarded run's provider does.
pid_t start_group(const std::string& script, const std::string& mark) {
  os::SpawnRequest request;
  request.program = "/bin/sh";
  request.argv = {"sh", "-c", script};
  request.envp = {"PATH=/usr/bin:/bin", fmt::format("{}={}", os::kProcessMarkVariable, mark)};
  request.new_process_group = true;
  auto pid = os::spawn(request);
  EXPECT_TRUE(pid) << pid.error().call;
  return pid ? *pid : -1;
}

bool running(pid_t pid) {
  const std::optional<os::ProcessStat> stat = os::process_stat(pid);
  return stat && stat->running;
}

std::vector<pid_t> marked(const std::string& mark) {
  std::vector<pid_t> found;
  for (const pid_t pid : os::process_ids()) {
    if (running(pid) && os::process_carries_mark(pid, mark)) found.push_back(pid);
  }
  return found;
}

TEST(LeftoverGroups, SixteenEndedRunsTakeOneWalkAndUnguardedOnesAreEndedWithoutAWaitForAGuard) {
  // Sixteen runs whose guards ended everything: their groups are gone.
  std::vector<std::string> records;
  for (int i = 0; i < 16; ++i) {
    const std::string mark = fmt::format("gone-{}-{}", ::getpid(), i);
    const pid_t leader = start_group("exec sleep 1000", mark);
    ASSERT_GT(leader, 0);
    auto record = process_group_record(leader, mark);
    ASSERT_TRUE(record);
    records.push_back(*record);
    ::kill(-leader, SIGKILL);
    ASSERT_EQ(::waitpid(leader, nullptr, 0), leader);
  }
  const GroupsEnded nothing_left = end_recorded_groups(records);
  EXPECT_TRUE(nothing_left.all);
  EXPECT_EQ(nothing_left.walks, 1);

  // Three runs without their guards, cut short by a killed host: each
  // provider leads its group and still runs, beside a command in a session
  // of its own that carries its mark.
  std::vector<pid_t> leaders;
  std::vector<std::string> marks;
  for (int i = 0; i < 3; ++i) {
    marks.push_back(fmt::format("left-{}-{}", ::getpid(), i));
    leaders.push_back(start_group("setsid sleep 1000 & exec sleep 1000", marks.back()));
    ASSERT_GT(leaders.back(), 0);
    ASSERT_TRUE(test_support::eventually([&] { return marked(marks.back()).size() == 2; }));
    auto record = process_group_record(leaders.back(), marks.back());
    ASSERT_TRUE(record);
    records.push_back(*record);
  }
  // However long a guard would be given, a leader that is none is not
  // waited for.
  const auto bound = std::chrono::minutes(10);
  const auto started = std::chrono::steady_clock::now();
  const GroupsEnded ended = end_recorded_groups(records, bound);
  EXPECT_LT(std::chrono::steady_clock::now() - started, bound / 2);
  EXPECT_TRUE(ended.all);
  EXPECT_GE(ended.walks, 2);
  for (std::size_t i = 0; i < leaders.size(); ++i) {
    EXPECT_EQ(marked(marks[i]), std::vector<pid_t>{});
    int status = 0;
    ASSERT_EQ(::waitpid(leaders[i], &status, 0), leaders[i]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
}

TEST(LeftoverGroups, ASweepEndsTheRecordedGroupsOfAllItsFoldersBeforeItRemovesAny) {
  const test_support::TempDir root;
  std::vector<pid_t> leaders;
  std::vector<std::string> marks;
  for (int i = 0; i < 3; ++i) {
    const std::string run = (root.path() / new_id().to_string() / "runs" / new_id().to_string()).native();
    std::filesystem::create_directories(run);
    marks.push_back(fmt::format("swept-{}-{}", ::getpid(), i));
    leaders.push_back(start_group("exec sleep 1000", marks.back()));
    ASSERT_GT(leaders.back(), 0);
    ASSERT_TRUE(record_process_group(run, leaders.back(), marks.back()));
  }
  LeftoverGroups leftovers;
  int read = 0;
  bool all_there = false;
  RunFolderSweep how;
  how.before_removal = [&](int run_folder) {
    ++read;
    return leftovers.read_at(run_folder);
  };
  how.before_removing = [&]() -> std::expected<void, AppError> {
    all_there = read == 3;
    for (const pid_t leader : leaders) all_there = all_there && running(leader);
    return leftovers.end_all();
  };
  EXPECT_TRUE(sweep_run_folders(root.path(), how).empty());
  EXPECT_TRUE(all_there);
  for (const pid_t leader : leaders) {
    int status = 0;
    ASSERT_EQ(::waitpid(leader, &status, 0), leader);
    EXPECT_TRUE(WIFSIGNALED(status));
  }
  for (const auto& agent : std::filesystem::directory_iterator(root.path())) {
    EXPECT_TRUE(std::filesystem::is_empty(agent.path() / "runs")) << agent.path();
  }
}

}  // namespace
}  // namespace zintu::agents::process_groups_test
