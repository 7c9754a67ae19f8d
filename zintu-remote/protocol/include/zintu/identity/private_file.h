#pragma once
// Private remote files: the identity files and the device registry, which
// hold secrets or trust decisions. A private file is read only when it is a
// regular file (never a symbolic link) without permission bits for group or
// others and within a size bound; it is replaced only through an exclusively
// created temporary file of mode 0600 in the same folder (".{name}.{uuid}.tmp"),
// flushed, and renamed over it. Any thread may call.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "zintu/wire/errors.h"

namespace zintu::identity {

//! The whole file, or why it was refused (`Identity` for what the file is,
//! `Io` "reading {}" for a failed system call).
[[nodiscard]] std::expected<std::string, wire::RemoteError> read_private_file(const std::filesystem::path& path,
                                                                std::size_t limit);

//! Replaces the file with `bytes`, creating the missing folders with mode 0700.
[[nodiscard]] std::expected<void, wire::RemoteError> write_private_file(const std::filesystem::path& path,
                                                          std::string_view bytes);

//! Overwrites all of the buffer, its spare capacity too, with zeros that the
//! optimiser keeps, and empties it.
void wipe(std::string& buffer);

//! Wipes a buffer when the scope ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& buffer) : buffer_(buffer) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe(buffer_); }

 private:
  std::string& buffer_;
};

}  // namespace zintu::identity
