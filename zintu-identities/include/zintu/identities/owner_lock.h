#pragma once
// The owner credential lock: while a thread holds it for one owner login
// document, it is the only Zintu thread in any process on the machine that
// works on that file. An in-process table of locked files serialises threads,
// an exclusive flock on a lock file named after the file serialises
// processes. A file is known by its folder's resolved path and its name, so
// that every spelling of it (repeated separators, "." or "..", a link to its
// folder) takes the same lock.
//
// OwnerLocks may be shared by every thread of a broker; an OwnerLock belongs to
// the thread that holds it and releases the path when dropped.

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "zintu/identities/error.h"
#include "zintu/os/unique_fd.h"

namespace zintu::identities {

struct OwnerLockTable;

//! One held lock; dropping it releases the flock, then the path. A holder that
//! drops it while failing (unwinding) leaves the table poisoned.
class OwnerLock {
 public:
  OwnerLock(OwnerLock&&) noexcept = default;
  OwnerLock& operator=(OwnerLock&&) = delete;
  OwnerLock(const OwnerLock&) = delete;
  ~OwnerLock();

  const std::string& path() const { return path_; }

 private:
  friend class OwnerLocks;
  OwnerLock(std::string path, std::string key, std::shared_ptr<OwnerLockTable> table, UniqueFd fd)
      : path_(std::move(path)), key_(std::move(key)), table_(std::move(table)), fd_(std::move(fd)) {}

  std::string path_;
  std::string key_;  // the file's resolved path, its entry in the table
  std::shared_ptr<OwnerLockTable> table_;
  UniqueFd fd_;
  // Exceptions in flight when the lock was taken: more at the drop means the
  // holder is failing, which poisons the table.
  int exceptions_ = std::uncaught_exceptions();
};

class OwnerLocks {
 public:
  //! `dir` is the absolute lock directory (`.locks` of the identities directory).
  explicit OwnerLocks(std::string dir);

  //! Waits until no other thread of this process and no other process holds
  //! `credential_path`, then holds it. Fails with "owner lock table poisoned"
  //! (InvalidPath) or an Io error; a failure leaves the path free.
  IdentityResult<OwnerLock> lock_owner_credential(std::string_view credential_path);

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::shared_ptr<OwnerLockTable> table_;
};

//! `dir`/"{sha256_hex(key)}.lock", the key being the credential file's
//! resolved path: its folder's canonical path (as far as the folder exists)
//! joined with its name.
std::string owner_lock_path(std::string_view dir, std::string_view credential_path);

}  // namespace zintu::identities
