#pragma once
// Descriptor helpers shared by every library. Each retries a call that a
// signal interrupted (EINTR) and returns the errno value of any other failure.
// Blocking descriptors only; any thread may call them on a descriptor it owns.

#include <dirent.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "zintu/os/sys_error.h"
#include "zintu/os/unique_fd.h"

namespace zintu::os {

//! Calls `call` until it does not fail with EINTR, and returns its last result.
//! For calls that report a failure as -1 with errno set (open, read, waitpid,
//! flock, …); errno is left as the last call set it.
template <class F>
auto retry_eintr(F&& call) -> std::invoke_result_t<F&> {
  for (;;) {
    auto r = call();
    if (r != -1 || errno != EINTR) return r;
  }
}

//! Reads the directory open as `dir` from where its descriptor stands to its
//! end, straight from the kernel into a buffer on the stack, and calls
//! `take(name, type)` for every entry but "." and ".." in the order the file
//! system keeps them (`type`: the listed DT_* value, DT_UNKNOWN where the file
//! system gives none), until `take` returns false. `name` is valid during the
//! call only. The errno value of a failed read.
template <class Take>
[[nodiscard]] std::expected<void, int> read_directory(int dir, Take&& take) {
  alignas(dirent64) char buffer[16384];
  for (;;) {
    const ssize_t n = retry_eintr([&] { return ::getdents64(dir, buffer, sizeof buffer); });
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return {};
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      if (!take(name, entry->d_type)) return {};
    }
  }
}

//! Writes all of `bytes`. On failure the errno value (EIO when a write
//! accepted nothing); what was written before the failure stays written.
[[nodiscard]] std::expected<void, int> write_all(int fd, std::string_view bytes);

//! The same on a socket, without raising SIGPIPE when the peer has gone
//! (the failure is then EPIPE).
[[nodiscard]] std::expected<void, int> send_all(int fd, std::string_view bytes);

//! Reads until end of file or until more than `limit` bytes have been read: a
//! result longer than `limit` tells the caller the source exceeds it
//! (SIZE_MAX: no limit).
[[nodiscard]] std::expected<std::string, int> read_bounded(int fd, std::size_t limit);

//! The whole of the file at `path` when it holds at most `limit` bytes; none
//! when it cannot be opened or read, or holds more. Opened without waiting,
//! so that a FIFO named there never holds the caller.
std::optional<std::string> read_small_file(const char* path, std::size_t limit);

//! The two ends of a pipe.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

//! A new pipe, both ends close-on-exec and numbered 3 or above, so that
//! neither can be mistaken for a standard stream when handed to a child
//! (os::Descriptor). The errno value of the failed call.
[[nodiscard]] std::expected<Pipe, int> make_pipe();

//! fsync, retried on EINTR. The errno value on failure.
[[nodiscard]] std::expected<void, int> sync(int fd);

//! Opens a directory for fsync and *at calls (O_DIRECTORY, close-on-exec).
[[nodiscard]] std::expected<UniqueFd, int> open_directory(const char* path);

//! Flushes the directory at `path`, so that what was made, renamed or removed
//! in it survives a crash. The failure names "open" or "fsync" and the path.
[[nodiscard]] std::expected<void, SysError> sync_directory(const std::string& path);

}  // namespace zintu::os
