/*
 * Reads and writes files that hold secrets, and clears such text from memory. Reading checks the
 * path's type, mode and size before it opens the file, then counts the bytes again as they arrive.
 * Writing makes the parent directories and then replaces the file through a temporary name. Failed
 * system calls come back as io errors, while refusals decided here carry the Identity kind.
 */
#include "zintu/identity/private_file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "zintu/json/uuid.h"
#include "zintu/os/atomic_file.h"
#include "zintu/os/private_file.h"
#include "zintu/os/unique_fd.h"
#include "zintu/os/utf8.h"

namespace zintu::identity {
namespace {

using wire::RemoteError;

RemoteError private_refusal(std::string text) { return RemoteError::of(RemoteError::Kind::Identity, std::move(text)); }


}  // namespace

// Resizing to the full capacity brings the bytes beyond the current length into the cleared range:
// a 10-byte string in a 64-byte buffer has all 64 overwritten. The resize stays within the
// capacity, so the buffer cleared is the one that held the text.
void wipe(std::string& buffer) {
  buffer.resize(buffer.capacity());
  ::explicit_bzero(buffer.data(), buffer.size());
  buffer.clear();
}

[[nodiscard]] std::expected<std::string, RemoteError> read_private_file(const std::filesystem::path& path, std::size_t limit) {
  const std::string shown = path.string();
  struct stat st;
  // lstat describes the link itself, which is what lets the next check see a symlink.
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(RemoteError::io("reading " + shown, errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected(private_refusal(shown + " is a symlink; refusing to read it"));
  if (!S_ISREG(st.st_mode)) return std::unexpected(private_refusal(shown + " is not a regular file"));
  // One group or other bit is enough to refuse: 0640 & 077 leaves 040, while 0600 and 0400 leave
  // 0.
  if ((st.st_mode & 077) != 0) {
    return std::unexpected(private_refusal(fmt::format(
        "{} has mode {:04o}; it must not be readable by group or others (expected 0600)", shown, st.st_mode & 0777)));
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    return std::unexpected(private_refusal(fmt::format("{} is larger than {} bytes", shown, limit)));
  }
  // Opened without following a link that may have replaced the file since.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(RemoteError::io("reading " + shown, errno));
  std::string bytes;
  // With this reserve the appends for an unchanged file stay in one buffer. A reallocation would
  // free a copy of the bytes without clearing it.
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since the clearing calls may change errno.
      const int error = errno;
      ::explicit_bzero(chunk, sizeof chunk);
      wipe(bytes);
      return std::unexpected(RemoteError::io("reading " + shown, error));
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > limit) {
      // It grew past the bound since it was looked at.
      ::explicit_bzero(chunk, sizeof chunk);
      wipe(bytes);
      return std::unexpected(private_refusal(fmt::format("{} is larger than {} bytes", shown, limit)));
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::explicit_bzero(chunk, sizeof chunk);
  // The caller now owns the secret bytes and has to wipe them when done.
  return bytes;
}

[[nodiscard]] std::expected<void, RemoteError> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path parent = path.parent_path();
  // A bare name such as "key" has an empty parent and ends here.
  if (parent.empty()) return std::unexpected(private_refusal(path.string() + " has no parent directory"));
  if (auto made = os::make_private_directories(parent); !made) {
    return std::unexpected(RemoteError::io("creating " + parent.string(), made.error()));
  }
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !os::is_valid_utf8(name)) {
    return std::unexpected(private_refusal(path.string() + " has no file name"));
  }
  // The core's private atomic write, under this file format's temporary name;
  // its failures are told in this module's words.
  const std::string temporary = fmt::format(".{}.{}.tmp", name, new_id().to_string());
  os::AtomicWrite how;
  // The lambda refers to the local string, so how must not outlive this call.
  how.temporary_name = [&] { return temporary; };
  auto written = os::write_file_atomically(path, bytes, how);
  if (!written) {
    const os::SysError& e = written.error();
    const std::string_view call = e.call;
    std::string context;
    if (call == "open") {
      context = "creating " + e.path;
    } else if (call == "rename" || e.path == parent.native()) {
      context = "replacing " + path.string();
    } else {
      context = "writing " + e.path;
    }
    return std::unexpected(RemoteError::io(std::move(context), e.code));
  }
  return {};
}

}  // namespace zintu::identity
