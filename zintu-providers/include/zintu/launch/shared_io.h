#pragma once
// Private files the adapters generate for a launch, and the pipe operations a
// provider conversation shares: the standard input of a supervised process,
// written whole under one lock by the connection and the cancel hook, and a
// reader of its output lines.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zintu/launch/error.h"
#include "zintu/os/unique_fd.h"

namespace zintu::providers {

//! Writes all bytes to a descriptor, retrying interrupted and partial writes;
//! a write that accepts nothing fails (Io). SIGPIPE stays blocked on the
//! calling thread meanwhile, so a closed pipe is an error, not the end of the
//! host.
LaunchResult<void> write_pipe_all(int fd, std::string_view bytes);

//! Writes the file in place: created with mode 0600, or truncated (keeping its
//! mode). A symbolic link at the path is refused (Io), so a tool that can write
//! the folder cannot make the host overwrite another file through it.
LaunchResult<void> write_private_file(const std::string& path, std::string_view bytes);

//! A provider's standard input as shared between threads; a write and a close
//! exclude each other, so a line is never cut. Any thread.
class SharedStdin {
 public:
  explicit SharedStdin(UniqueFd fd) : fd_(std::move(fd)) {}

  //! All bytes, or Protocol "stdin already closed", or Io.
  LaunchResult<void> write(std::string_view bytes);
  //! Closes the pipe for everyone; harmless twice.
  void close();

 private:
  std::mutex mu_;
  UniqueFd fd_;  // guarded by mu_; invalid once closed
};

LaunchResult<void> write_child_stdin(SharedStdin& stdin_pipe, std::string_view bytes);
void close_child_stdin(SharedStdin& stdin_pipe);

//! Reads a process's output line by line through an 8192-byte buffer. One
//! thread; owns the descriptor.
class LineReader {
 public:
  explicit LineReader(UniqueFd fd) : fd_(std::move(fd)) {}
  //! The next line with its line feed (none at the end of the output), or
  //! none once the output has ended. A line longer than `limit` bytes fails
  //! with Protocol "stdout line exceeds 16 MiB"; a read failure is Io.
  LaunchResult<std::optional<std::string>> read_line(std::size_t limit);

 private:
  UniqueFd fd_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

//! The longest line a provider conversation may send.
inline constexpr std::size_t kMaxProtocolLine = 16777216;

//! The next line that is not empty once its CRs and LFs at the end are
//! removed; none at the end of the output. A line that is not UTF-8 is Io.
LaunchResult<std::optional<std::string>> read_nonblank_line(LineReader& reader);

}  // namespace zintu::providers
