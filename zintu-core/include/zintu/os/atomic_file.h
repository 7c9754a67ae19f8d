#pragma once
// The private atomic file write: the content goes to a new temporary file in
// the target's folder (created exclusively, not following links, mode 0600
// unless asked otherwise), is flushed to disk, renamed over the target, and
// the folder is flushed, so that readers see the old file or the new one,
// whole, and the new one survives a crash once the call has returned (unless
// the caller lets the folder go unflushed: a crash may then leave the old
// file, still whole).
//
// Callers name the temporary file (each file format fixes its own pattern);
// a name already in use is skipped by asking for another. On failure the
// temporary file is removed and the target is as it was. Any thread may call.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "zintu/os/sys_error.h"

namespace zintu::os {

struct AtomicWrite {
  //! A fresh temporary file name (no slash) in the target's folder; called
  //! again while the name is taken, up to 100 times.
  std::function<std::string()> temporary_name;
  //! The new file's permission bits.
  mode_t mode = 0600;
  //! Whether the folder is flushed after the rename. Without it the new file
  //! is still whole before it is renamed in, but a crash may undo the
  //! rename: for a write that may be lost, never torn.
  bool sync_folder = true;
};

//! Replaces `name` in the directory `dir` (a descriptor the caller owns).
//! Errors name the temporary file for the steps up to the rename and
//! the directory (`dir_path`, used in messages only) for its flush.
[[nodiscard]] std::expected<void, SysError> write_file_atomically_at(int dir, std::string_view dir_path, std::string_view name,
                                                       std::string_view bytes, const AtomicWrite& how);

//! The same for a path: the target's folder is opened for the call.
[[nodiscard]] std::expected<void, SysError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                    const AtomicWrite& how);

//! ".tmp" followed by six random letters and digits.
std::string dot_tmp_name();

}  // namespace zintu::os
