#pragma once
// What /proc says of processes: a process's group, state and start time,
// and what the processes of a group have moved so far, for a bound on a
// child that must keep making progress, such as an install whose download
// has stopped, which then reads and writes nothing more.
//
// Stateless; any thread.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zintu::os {

//! What /proc/PID/stat says of a process.
struct ProcessStat {
  pid_t group = 0;
  //! Neither a zombie nor dead.
  bool running = false;
  //! Its start time in clock ticks since boot, as /proc writes it.
  std::string start;
};

//! None when the process is gone or its stat cannot be read.
std::optional<ProcessStat> process_stat(pid_t pid);

//! The bytes the processes of group `group` have read and written so far:
//! the kernel's count of their read and write calls on files, pipes and
//! sockets, those of the children they reaped included. None when no
//! process of the group could be read.
std::optional<std::uint64_t> group_io_bytes(pid_t group);

}  // namespace zintu::os
