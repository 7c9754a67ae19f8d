#pragma once
// The identity file layer: every file of the identities subsystem is reached
// from "/" one directory at a time, each opened relative to the one before it,
// never following a symbolic link; files are read only when they are regular
// files with one link and at most 262144 bytes, and replaced atomically with
// mode 0600. A missing file is an answer (absent), not an error, for reading
// and removing. Owners and permission bits are not examined: privacy rests on
// the private directories above.
//
// Plain blocking calls that share nothing; callers serialise their own
// read-modify-write cycles. Any thread.

#include <cerrno>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zintu/identities/error.h"
#include "zintu/os/unique_fd.h"

namespace zintu::identities {

inline constexpr std::size_t kMostPrivateFileBytes = 262144;

//! A failure of the layer's own walk: an errno from the system, or a message
//! of the layer ("identity path must be absolute") with no errno.
struct WalkError {
  int code = 0;
  std::string text;

  bool not_found() const { return code == ENOENT; }
  //! The system's text ("{strerror} (os error {n})") or the layer's message.
  std::string message() const;
  IdentityError to_io() const;
};

template <class T>
using WalkResult = std::expected<T, WalkError>;

//! Opens the absolute directory `path` without following links; with
//! `create`, missing components are made with mode 0700.
WalkResult<UniqueFd> open_dir_no_follow(std::string_view path, bool create);

//! open_dir_no_follow with `create`, then mode 0700; failures are Io.
IdentityResult<void> ensure_private_dir(std::string_view path);

//! The handle of the parent directory and the final name of `path`.
WalkResult<std::pair<UniqueFd, std::string>> open_parent_no_follow(std::string_view path);

//! Reads between the status check and the read; tests use it to change the file.
using AfterStatusCheck = std::function<void()>;

//! The file's bytes, or none when it or its parent is missing. `label` names
//! the file in messages ("identity manifest").
IdentityResult<std::optional<SecretBytes>> read_private_file(std::string_view path, std::string_view label,
                                                             const AfterStatusCheck& after_check = {});

//! How a replaced file must outlast a crash: `Durable` once the call has
//! returned; `MayRevert` may come back as the file it replaced, still whole
//! (for a write that a crash may lose without harm).
enum class Replacement { Durable, MayRevert };

//! Replaces the file atomically (mode 0600); the parent must exist.
IdentityResult<void> replace_private_file(std::string_view path, std::string_view content,
                                          Replacement how = Replacement::Durable);

//! Removes the file; a missing file or parent is success.
IdentityResult<void> remove_private_file(std::string_view path);

}  // namespace zintu::identities
