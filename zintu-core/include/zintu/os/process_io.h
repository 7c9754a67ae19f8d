#pragma once
// What the processes of a process group have moved so far, read from /proc:
// for a bound on a child that must keep making progress, such as an install
// whose download has stopped, which then reads and writes nothing more.
//
// Stateless; any thread.

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace zintu::os {

//! The bytes the processes of group `group` have read and written so far:
//! the kernel's count of their read and write calls on files, pipes and
//! sockets, those of the children they reaped included. None when no
//! process of the group could be read.
std::optional<std::uint64_t> group_io_bytes(pid_t group);

}  // namespace zintu::os
