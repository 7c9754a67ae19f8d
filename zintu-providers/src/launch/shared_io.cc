#include "zintu/launch/shared_io.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "zintu/os/io.h"
#include "zintu/os/utf8.h"

namespace zintu::providers {
namespace {

constexpr std::size_t kReadBuffer = 8192;

}  // namespace

LaunchResult<void> write_pipe_all(int fd, std::string_view bytes) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const std::expected<void, int> written = os::write_all(fd, bytes);
  const int failure = written ? 0 : written.error();
  const timespec zero{};
  while (::sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (failure != 0) return std::unexpected(LaunchError::io(failure));
  return {};
}

LaunchResult<void> write_private_file(const std::string& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(LaunchError::io(errno));
  return write_pipe_all(fd.get(), bytes);
}

LaunchResult<void> SharedStdin::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (!fd_.valid()) return std::unexpected(LaunchError::protocol("stdin already closed"));
  return write_pipe_all(fd_.get(), bytes);
}

void SharedStdin::close() {
  std::lock_guard lock(mu_);
  fd_.reset();
}

LaunchResult<void> write_child_stdin(SharedStdin& stdin_pipe, std::string_view bytes) { return stdin_pipe.write(bytes); }

void close_child_stdin(SharedStdin& stdin_pipe) { stdin_pipe.close(); }

LaunchResult<std::optional<std::string>> LineReader::read_line(std::size_t limit) {
  std::string line;
  for (;;) {
    if (pos_ < buffer_.size()) {
      const std::size_t newline = buffer_.find('\n', pos_);
      const std::size_t end = newline == std::string::npos ? buffer_.size() : newline + 1;
      if (line.size() + (end - pos_) > limit) {
        return std::unexpected(LaunchError::protocol("stdout line exceeds 16 MiB"));
      }
      line.append(buffer_, pos_, end - pos_);
      pos_ = end;
      if (newline != std::string::npos) return line;
      continue;
    }
    if (eof_) {
      if (line.empty()) return std::optional<std::string>();
      return line;
    }
    buffer_.resize(kReadBuffer);
    const ssize_t n = os::retry_eintr([&] { return ::read(fd_.get(), buffer_.data(), buffer_.size()); });
    if (n < 0) {
      buffer_.clear();
      pos_ = 0;
      return std::unexpected(LaunchError::io(errno));
    }
    buffer_.resize(static_cast<std::size_t>(n));
    pos_ = 0;
    if (n == 0) eof_ = true;
  }
}

LaunchResult<std::optional<std::string>> read_nonblank_line(LineReader& reader) {
  for (;;) {
    auto line = reader.read_line(kMaxProtocolLine);
    if (!line) return std::unexpected(std::move(line.error()));
    if (!*line) return std::optional<std::string>();
    std::string& text = **line;
    if (!os::is_valid_utf8(text)) return std::unexpected(LaunchError::io_other("stream did not contain valid UTF-8"));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) return std::move(*line);
  }
}

}  // namespace zintu::providers
