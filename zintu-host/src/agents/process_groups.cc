#include "agents/process_groups.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "zintu/os/atomic_file.h"
#include "zintu/os/io.h"
#include "process/logging.h"
#include "zintu/os/process_io.h"
#include "zintu/os/spawn.h"
#include "zintu/os/text.h"
#include "zintu/os/unique_fd.h"

namespace zintu::agents {
namespace {

constexpr std::size_t kRecordBytes = 256;

std::string boot_id() {
  return std::string(os::trim_white_space(os::read_small_file("/proc/sys/kernel/random/boot_id", 64).value_or("")));
}

// The running processes of group `group`, and whether its leader is the one
// that started at `start`, another process (the number was given again), or
// gone.
struct GroupScan {
  std::vector<pid_t> running;
  bool leader_other = false;
  bool leader_running = false;
};

GroupScan scan_group(pid_t group, std::string_view start) {
  GroupScan scan;
  for (const pid_t pid : os::process_ids()) {
    const std::optional<os::ProcessStat> stat = os::process_stat(pid);
    if (!stat) continue;
    if (pid == group && stat->start != start) scan.leader_other = true;
    if (pid == group && stat->start == start && stat->running) scan.leader_running = true;
    if (stat->group == group && stat->running) scan.running.push_back(pid);
  }
  return scan;
}

}  // namespace

std::optional<std::string> process_group_record(pid_t leader, std::string_view mark) {
  const std::optional<os::ProcessStat> stat = os::process_stat(leader);
  const std::string boot = boot_id();
  if (!stat || boot.empty()) return std::nullopt;
  return fmt::format("{} {} {} {}\n", boot, stat->group, stat->start, mark);
}

[[nodiscard]] std::expected<void, AppError> record_process_group(const std::filesystem::path& run_folder,
                                                                 pid_t leader, std::string_view mark) {
  const std::optional<std::string> record = process_group_record(leader, mark);
  if (!record) return {};
  const os::AtomicWrite how{os::dot_tmp_name, 0600, false};
  if (auto written = os::write_file_atomically(run_folder / kProcessGroupRecord, *record, how); !written) {
    return std::unexpected(os::as_app_error(written.error()));
  }
  return {};
}

bool end_recorded_group(std::string_view record, std::chrono::milliseconds bound) {
  const std::vector<std::string_view> words = os::words_of(record);
  pid_t group = 0;
  if ((words.size() != 3 && words.size() != 4) || words[0] != boot_id() ||
      std::from_chars(words[1].data(), words[1].data() + words[1].size(), group).ec != std::errc() || group <= 1) {
    return true;
  }
  const std::string_view mark = words.size() == 4 ? words[3] : std::string_view();
  const auto now = std::chrono::steady_clock::now();
  const auto until = now + bound;
  // The group's leader is the run's guard: outliving its host, it ends the
  // run's processes itself, those that left the group too, and is given
  // half the time to; SIGKILL to the group would take it first.
  const auto guard_until = now + bound / 2;
  for (;;) {
    const GroupScan scan = scan_group(group, words[2]);
    if (scan.leader_other || scan.running.empty()) break;
    if (!scan.leader_running || std::chrono::steady_clock::now() >= guard_until) ::kill(-group, SIGKILL);
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // What the run started in sessions and groups of its own, which a guard
  // killed on its own left behind.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return os::end_marked_processes(mark, std::max(left, std::chrono::milliseconds(0)));
}

[[nodiscard]] std::expected<void, AppError> end_recorded_group_at(int run_folder) {
  const UniqueFd fd(::openat(run_folder, kProcessGroupRecord, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return {};
    return std::unexpected(sys_error("open", kProcessGroupRecord, errno));
  }
  auto record = os::read_bounded(fd.get(), kRecordBytes);
  if (!record) return std::unexpected(sys_error("read", kProcessGroupRecord, record.error()));
  if (!end_recorded_group(*record)) {
    return std::unexpected(AppError::from_text("The processes of an earlier run could not be ended"));
  }
  return {};
}

void note_unguarded_runs() {
  static std::atomic<bool> noted{false};
  if (noted.load()) return;
  const std::optional<std::string> reason = os::guard_unavailable();
  if (!reason || noted.exchange(true)) return;
  process::log_target("zintu_host::runtime")
      ->warn("Runs go without their process guard: {}. What a run starts in a session or group of its own is "
             "ended when the run ends, but not when the host is killed: it then runs on until the host's next start",
             *reason);
}

}  // namespace zintu::agents
