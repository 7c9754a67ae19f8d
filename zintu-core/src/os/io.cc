/*
 * Turns single descriptor calls into whole operations: writers repeat until all bytes are taken or
 * an error comes, and the reader gathers pieces up to a cap. Failure comes back as an errno value
 * in std::expected, or as an empty optional from read_small_file. Descriptors opened here are
 * close-on-exec, so a program started later does not inherit them, and a UniqueFd holds them.
 */
#include "zintu/os/io.h"

#include <algorithm>
#include <cstdint>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zintu::os {

namespace {

template <class Put>
[[nodiscard]] std::expected<void, int> put_all(std::string_view bytes, Put put) {
  // A pipe or socket may take only part: 10 bytes taken as 4 and then 6 need two rounds. Empty
  // input succeeds without a call.
  while (!bytes.empty()) {
    const ssize_t n = retry_eintr([&] { return put(bytes); });
    if (n < 0) return std::unexpected(errno);
    // Zero sets no errno and could loop forever, so it gets an error of its own.
    if (n == 0) return std::unexpected(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

[[nodiscard]] std::expected<void, int> write_all(int fd, std::string_view bytes) {
  return put_all(bytes, [fd](std::string_view b) { return ::write(fd, b.data(), b.size()); });
}

[[nodiscard]] std::expected<void, int> send_all(int fd, std::string_view bytes) {
  // MSG_NOSIGNAL turns a closed peer into a plain EPIPE; otherwise SIGPIPE could end the process.
  return put_all(bytes, [fd](std::string_view b) { return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL); });
}

[[nodiscard]] std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  // A process started with a standard stream closed gets that number back
  // from pipe2: the end moves above the standard streams.
  for (UniqueFd* end : {&pipe.read, &pipe.write}) {
    if (end->get() >= 3) continue;
    const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(errno);
    end->reset(moved);
  }
  return pipe;
}

// A limit of 100 reads at most 101 bytes, and the caller compares the size. SIZE_MAX is kept as it
// is, because adding one would wrap to 0.
[[nodiscard]] std::expected<std::string, int> read_bounded(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  // One byte past the limit tells an oversized source; no limit reads to the end.
  const std::size_t cap = limit == SIZE_MAX ? limit : limit + 1;
  while (out.size() < cap) {
    const std::size_t want = std::min(sizeof buf, cap - out.size());
    const ssize_t n = retry_eintr([&] { return ::read(fd, buf, want); });
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<std::string> read_small_file(const char* path, std::size_t limit) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  std::expected<std::string, int> text = read_bounded(fd.get(), limit);
  if (!text || text->size() > limit) return std::nullopt;
  return std::move(*text);
}

[[nodiscard]] std::expected<void, int> sync(int fd) {
  if (retry_eintr([&] { return ::fsync(fd); }) != 0) return std::unexpected(errno);
  return {};
}

[[nodiscard]] std::expected<UniqueFd, int> open_directory(const char* path) {
  const int fd = retry_eintr([&] { return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

[[nodiscard]] std::expected<void, SysError> sync_directory(const std::string& path) {
  auto dir = open_directory(path.c_str());
  if (!dir) return std::unexpected(SysError{"open", path, dir.error()});
  if (auto s = sync(dir->get()); !s) return std::unexpected(SysError{"fsync", path, s.error()});
  return {};
}

}  // namespace zintu::os
