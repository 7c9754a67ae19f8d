/*
 * Records which process group a run's provider leads, and later ends what is left of such groups.
 * A record is one line of text that process_group_record writes and parse_record reads back.
 * LeftoverGroups first collects the records of the run folders, then passes them together to
 * end_recorded_groups, which walks /proc and sends SIGKILL in rounds until a walk finds nothing or
 * the time is up. Group numbers are trusted only together with the boot id and the leader's start
 * time.
 */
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
#include "zintu/os/process_guard.h"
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

// The guard's name as the kernel keeps it (15 bytes).
bool is_guard(pid_t pid) {
  const std::string_view guard = std::string_view(os::process_guard::kName).substr(0, 15);
  // The file's closing newline is trimmed before comparing. A process that has gone meanwhile
  // reads as empty and is not taken for a guard.
  return os::trim_white_space(os::read_small_file(fmt::format("/proc/{}/comm", pid).c_str(), 64).value_or("")) == guard;
}

// One record of this boot, and what the last walk found of it.
struct Leftover {
  pid_t group = 0;
  std::string start;
  // Empty when the record has none; such a record is matched by its group alone.
  std::string mark;
  // The leader is the one that started at `start` and still runs, as a guard.
  bool guard_running = false;
  // The group's number is another process's now.
  bool leader_other = false;
  // Running processes in the group, the leader included. A process can be here and in `marked` at
  // once.
  std::vector<pid_t> members;
  std::vector<pid_t> marked;
};

std::optional<Leftover> parse_record(std::string_view record, const std::string& boot) {
  const std::vector<std::string_view> words = os::words_of(record);
  Leftover left;
  // Records of another boot are dropped, as process numbers start afresh with each boot. A group
  // of 1 or less is refused because the number is negated for kill(): -1 would signal every
  // process the host may signal, and 0 the host's own group.
  if ((words.size() != 3 && words.size() != 4) || words[0] != boot ||
      std::from_chars(words[1].data(), words[1].data() + words[1].size(), left.group).ec != std::errc() ||
      left.group <= 1) {
    return std::nullopt;
  }
  left.start = std::string(words[2]);
  if (words.size() == 4) left.mark = std::string(words[3]);
  return left;
}

// One walk of /proc: the members, leader and marked processes of each.
void walk(std::vector<Leftover>& leftovers, bool any_mark) {
  // Findings of the walk before are stale, so each walk starts from nothing.
  for (Leftover& left : leftovers) {
    left.guard_running = left.leader_other = false;
    left.members.clear();
    left.marked.clear();
  }
  const pid_t self = ::getpid();
  for (const pid_t pid : os::process_ids()) {
    // The host must not end itself, even if it shares a group or a mark with a record.
    if (pid == self) continue;
    const std::optional<os::ProcessStat> stat = os::process_stat(pid);
    // The process ended between the listing and this read.
    if (!stat) continue;
    for (Leftover& left : leftovers) {
      // The same number with another start time is a later process, so end_recorded_groups leaves
      // that group alone.
      if (pid == left.group && stat->start != left.start) left.leader_other = true;
      if (pid == left.group && stat->start == left.start && stat->running) left.guard_running = is_guard(pid);
      // Members are collected whatever is known of the leader, since /proc may list them before
      // it; the caller weighs leader_other once the walk is done.
      if (stat->group == left.group && stat->running) left.members.push_back(pid);
    }
    // Spares reading the marks of each process when no record has one.
    if (!any_mark || !stat->running) continue;
    const std::vector<std::string> marks = os::process_marks(pid);
    for (Leftover& left : leftovers) {
      if (!left.mark.empty() && std::ranges::find(marks, left.mark) != marks.end()) left.marked.push_back(pid);
    }
  }
}

}  // namespace

std::optional<std::string> process_group_record(pid_t leader, std::string_view mark) {
  const std::optional<os::ProcessStat> stat = os::process_stat(leader);
  const std::string boot = boot_id();
  if (!stat || boot.empty()) return std::nullopt;
  // The group comes from the leader's stat, not from `leader` itself. parse_record relies on this
  // order of words.
  return fmt::format("{} {} {} {}\n", boot, stat->group, stat->start, mark);
}

[[nodiscard]] std::expected<void, AppError> record_process_group(const std::filesystem::path& run_folder,
                                                                 pid_t leader, std::string_view mark) {
  const std::optional<std::string> record = process_group_record(leader, mark);
  // Having nothing to record is no error: the folder gets no file, which read_at accepts.
  if (!record) return {};
  const os::AtomicWrite how{os::dot_tmp_name, 0600, false};
  if (auto written = os::write_file_atomically(run_folder / kProcessGroupRecord, *record, how); !written) {
    return std::unexpected(os::as_app_error(written.error()));
  }
  return {};
}

GroupsEnded end_recorded_groups(std::span<const std::string> records, std::chrono::milliseconds bound) {
  GroupsEnded ended;
  const std::string boot = boot_id();
  std::vector<Leftover> leftovers;
  for (const std::string& record : records) {
    if (auto left = parse_record(record, boot)) leftovers.push_back(std::move(*left));
  }
  // With no usable record /proc is not walked at all: the result is all = true and walks = 0.
  if (leftovers.empty()) return ended;
  const bool any_mark = std::ranges::any_of(leftovers, [](const Leftover& left) { return !left.mark.empty(); });
  const auto now = std::chrono::steady_clock::now();
  const auto until = now + bound;
  // A leader that is the run's guard, outliving its host, ends the run's
  // processes itself, those that left the group too, and is given half the
  // time to; SIGKILL to the group, or to what carries the mark (the guard
  // does), would take it first.
  const auto guard_until = now + bound / 2;
  // Success is only reported after a walk that found nothing, so processes started between a walk
  // and its SIGKILL are caught in the next round. With the default bound of 2000 ms, guards are
  // waited for until 1000 ms.
  for (;;) {
    walk(leftovers, any_mark);
    ++ended.walks;
    const bool guards_given_up = std::chrono::steady_clock::now() >= guard_until;
    bool found = false;
    for (const Leftover& left : leftovers) {
      const bool wait_for_guard = left.guard_running && !guards_given_up;
      if (!left.leader_other && !left.members.empty()) {
        found = true;
        // The negative number signals the whole group. The result is not needed, as the next walk
        // shows what is left.
        if (!wait_for_guard) ::kill(-left.group, SIGKILL);
      }
      // What the run started in sessions and groups of its own, which a
      // guard killed on its own left behind.
      if (!left.marked.empty()) {
        found = true;
        if (!wait_for_guard) {
          // Signalled one by one, because they may be spread over groups that no record names.
          for (const pid_t pid : left.marked) ::kill(pid, SIGKILL);
        }
      }
    }
    if (!found) return ended;
    // Tested after the signals, so even a bound of 0 gives one walk and one round of kills.
    if (std::chrono::steady_clock::now() >= until) {
      ended.all = false;
      return ended;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

[[nodiscard]] std::expected<void, AppError> LeftoverGroups::read_at(int run_folder) {
  // O_NOFOLLOW makes the open fail on a symbolic link instead of reading the file it points to.
  const UniqueFd fd(::openat(run_folder, kProcessGroupRecord, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return {};
    return std::unexpected(sys_error("open", kProcessGroupRecord, errno));
  }
  auto record = os::read_bounded(fd.get(), kRecordBytes);
  if (!record) return std::unexpected(sys_error("read", kProcessGroupRecord, record.error()));
  // Kept as text; boot and format are checked only in end_all, where a record that does not fit is
  // skipped.
  records_.push_back(std::move(*record));
  return {};
}

[[nodiscard]] std::expected<void, AppError> LeftoverGroups::end_all() {
  const GroupsEnded ended = end_recorded_groups(records_);
  // Dropped whether or not all ended, so a second call does not try the same records again.
  records_.clear();
  if (!ended.all) return std::unexpected(AppError::from_text("The processes of an earlier run could not be ended"));
  return {};
}

void note_unguarded_runs() {
  static std::atomic<bool> noted{false};
  if (noted.load()) return;
  const std::optional<std::string> reason = os::guard_unavailable();
  // Run threads may get here together: exchange lets just one of them log. While the guard is
  // available `noted` stays false, so a later call asks again.
  if (!reason || noted.exchange(true)) return;
  process::log_target("zintu_host::runtime")
      ->warn("Runs go without their process guard: {}. What a run starts in a session or group of its own is "
             "ended when the run ends, but not when the host is killed: it then runs on until the host's next start",
             *reason);
}

}  // namespace zintu::agents
