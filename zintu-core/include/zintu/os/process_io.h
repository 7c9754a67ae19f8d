#pragma once
// What /proc says of processes: a process's group, state and start time,
// and what the processes of a group have moved so far, for a bound on a
// child that must keep making progress, such as an install whose download
// has stopped, which then reads and writes nothing more, or one that waits on
// a host that does not answer.
//
// Stateless; any thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zintu::os {

//! What /proc/PID/stat says of a process.
struct ProcessStat {
  pid_t group = 0;
  //! Neither a zombie nor dead.
  bool running = false;
  //! Its start time in clock ticks since boot, as /proc writes it.
  std::string start;
};

//! The ids of the processes /proc lists now.
std::vector<pid_t> process_ids();

//! None when the process is gone or its stat cannot be read.
std::optional<ProcessStat> process_stat(pid_t pid);

//! The bytes the processes of a group have read and written so far.
struct GroupIo {
  std::uint64_t read = 0;
  std::uint64_t written = 0;
};

//! The kernel's count of the read and write calls of the processes of group
//! `group` on files, pipes and sockets, those of the children they reaped
//! included. None when no process of the group could be read.
std::optional<GroupIo> group_io(pid_t group);

//! One TCP connection that a process holds open.
struct TcpConnection {
  //! The socket's inode: the same connection from one look to the next.
  std::uint64_t inode = 0;
  //! The bytes that have arrived on it from the network.
  std::uint64_t received = 0;
  //! The host at its other end, "127.0.0.1:443" or "[::1]:443".
  std::string peer;
  //! Waiting on its peer: still connecting, or data sent after the last
  //! that arrived (a request not yet answered).
  bool waiting = false;
};

//! The TCP connections the processes of group `group` hold, from the
//! kernel's socket table (sock_diag). None when that table cannot be read.
std::optional<std::vector<TcpConnection>> group_tcp_connections(pid_t group);

//! The variable in which a process carries the marks of the runs it
//! belongs to (os::SpawnRequest::mark), separated by ':'.
inline constexpr std::string_view kProcessMarkVariable = "ZINTU_PROCESS_MARK";

//! `envp` with `mark` added to its ZINTU_PROCESS_MARK (a new last entry
//! when it has none).
std::vector<std::string> with_process_mark(const std::vector<std::string>& envp, std::string_view mark);

//! The marks the environment a process started with (/proc/PID/environ, a
//! bounded read) carries; none when it is gone or unreadable.
std::vector<std::string> process_marks(pid_t pid);

//! Whether the process carries `mark` (process_marks).
bool process_carries_mark(pid_t pid, std::string_view mark);

//! Kills (SIGKILL) every process but this one whose environment carries
//! `mark`, and again those that appear, until none is left or `bound` has
//! passed. Whether none is left. An empty mark finds nothing.
bool end_marked_processes(std::string_view mark, std::chrono::milliseconds bound);

}  // namespace zintu::os
