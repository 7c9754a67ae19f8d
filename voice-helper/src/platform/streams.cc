/*
 * Moves bytes between callers and the process's standard descriptors with direct system calls,
 * repeating those a signal interrupts.
 */
#include "platform/streams.h"

#include <cerrno>
#include <unistd.h>

namespace zintu::voice::platform {
namespace {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A pipe may accept only part: if 4 of 10 bytes go, the next round writes 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void StandardOutput::write_output(std::string_view bytes) { write_all(STDOUT_FILENO, bytes); }

void StandardOutput::write_error(std::string_view bytes) { write_all(STDERR_FILENO, bytes); }

std::size_t read_standard_input(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // Callers get 0 for a failed read as well as at end of input.
    if (errno != EINTR) return 0;
  }
}

}  // namespace zintu::voice::platform
