#pragma once
// The record a run keeps in its run folder of the process group its provider
// leads: which boot, which group, when its leader started, and the mark its
// processes carry (os::SpawnRequest::mark). The group's leader is the run's
// guard (os::SpawnRequest::die_with_parent), which ends everything the run
// started, in the group or not, when the host dies; the start-up sweep of run
// folders, before any run starts, waits for a guard still at it and ends what
// is left of the group and every process that carries the mark (a guard
// killed on its own leaves them behind, in sessions the tool made too), so
// that no run starts beside an earlier one's processes.
//
// The leader's start time tells the group from a later one that got the same
// number: a number is not given again while any member of its group lives.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zintu/error/app_error.h"

namespace zintu::agents {

//! The record's file name in a run folder.
inline constexpr const char* kProcessGroupRecord = "process-group";

//! "{boot id} {group} {leader's start time} {mark}", of the group `leader`
//! leads; none when the leader is already gone from /proc.
std::optional<std::string> process_group_record(pid_t leader, std::string_view mark);

//! Writes the record of `leader`'s group into the run folder.
[[nodiscard]] std::expected<void, AppError> record_process_group(const std::filesystem::path& run_folder,
                                                                 pid_t leader, std::string_view mark);

//! What end_recorded_groups did: whether none is left, and how many times it
//! walked /proc (once when nothing is left to end).
struct GroupsEnded {
  bool all = true;
  int walks = 0;
};

//! For each record of this boot whose group is still the recorded one,
//! kills (SIGKILL) what is left of the group and waits at most `bound` for
//! its members to be gone; a leader that is a guard still running is waited
//! for first, half of `bound` at most (a leader that is no guard, where runs
//! go without one, is not). The same for the processes that carry the
//! record's mark (a record without one has none). Each walk of /proc looks
//! for what is left of all of them.
GroupsEnded end_recorded_groups(std::span<const std::string> records,
                                std::chrono::milliseconds bound = std::chrono::milliseconds(2000));

//! The records of a sweep's run folders, ended together once every folder
//! has been read (RunFolderSweep::before_removal, before_removing).
class LeftoverGroups {
 public:
  //! Reads the record in the open run folder `run_folder`; nothing when it
  //! has none.
  [[nodiscard]] std::expected<void, AppError> read_at(int run_folder);
  //! Ends what is left of every record read.
  [[nodiscard]] std::expected<void, AppError> end_all();

 private:
  std::vector<std::string> records_;
};

//! Logs once, when runs go without their guard (os::guard_unavailable),
//! that they do, why, and what is lost; at the host's start and at each
//! run's.
void note_unguarded_runs();

}  // namespace zintu::agents
