#include "zintu/identities/owner_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <set>

#include "zintu/identities/files.h"
#include "zintu/os/io.h"
#include "zintu/os/paths.h"
#include "zintu/os/poison_mutex.h"

namespace zintu::identities {

namespace {

// The path with repeated separators and "." components dropped, so that
// paths compare component by component.
std::string path_key(std::string_view path) {
  std::string key = path.starts_with('/') ? "/" : "";
  for (std::string_view part : os::path_components(path)) {
    if (!key.empty() && key != "/") key.push_back('/');
    key.append(part);
  }
  return key;
}

// What a credential path names: its folder resolved (links, "." and ".."
// followed as far as the folder exists) joined with the file's name, so that
// every spelling of one file gives one key. The path itself, with repeated
// separators and "." dropped, when the folder cannot be resolved.
std::string resolved_key(std::string_view credential_path) {
  const std::filesystem::path path(credential_path);
  const std::filesystem::path name = path.filename();
  if (!path.is_absolute() || name.empty() || name == "." || name == "..") return path_key(credential_path);
  // A folder that is there: one look (weakly_canonical walks it name by name).
  if (const std::expected<std::string, int> there = os::canonical_path(path.parent_path().native())) {
    return path_key((std::filesystem::path(*there) / name).native());
  }
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::weakly_canonical(path.parent_path(), ec);
  if (ec) return path_key(credential_path);
  return path_key((folder / name).native());
}

IdentityError poisoned() { return IdentityError::invalid_path("owner lock table poisoned"); }

}  // namespace

struct OwnerLockTable {
  os::PoisonMutex mu;
  std::condition_variable_any freed;
  std::set<std::string> held;  // guarded by mu

  // Removes `key` (unless the table is poisoned) and wakes every waiter; a
  // holder that is failing leaves the table poisoned.
  void release(const std::string& key, bool failing = false) {
    if (auto guard = mu.lock()) {
      held.erase(key);
      if (failing) guard->poison();
    }
    freed.notify_all();
  }
};

OwnerLocks::OwnerLocks(std::string dir) : dir_(std::move(dir)), table_(std::make_shared<OwnerLockTable>()) {}

std::string owner_lock_path(std::string_view dir, std::string_view credential_path) {
  return os::join_path(dir, sha256_hex(resolved_key(credential_path)) + ".lock");
}

IdentityResult<OwnerLock> OwnerLocks::lock_owner_credential(std::string_view credential_path) {
  const std::string key = resolved_key(credential_path);
  {
    auto guard = table_->mu.lock();
    if (!guard) return std::unexpected(poisoned());
    table_->freed.wait(guard->lock(), [&] { return table_->mu.failed() || !table_->held.contains(key); });
    if (table_->mu.failed()) return std::unexpected(poisoned());
    table_->held.insert(key);
  }
  const auto give_back = [&](IdentityError e) {
    table_->release(key);
    return std::unexpected(std::move(e));
  };

  auto dir = open_dir_no_follow(dir_, true);
  if (!dir) return give_back(dir.error().to_io());
  if (::fchmod(dir->get(), 0700) != 0) return give_back(IdentityError::io(errno));
  dir->reset();

  const std::string lock_path = os::join_path(dir_, sha256_hex(key) + ".lock");
  UniqueFd fd(os::retry_eintr([&] { return ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666); }));
  if (!fd.valid()) return give_back(IdentityError::io(errno));
  if (os::retry_eintr([&] { return ::flock(fd.get(), LOCK_EX); }) != 0) return give_back(IdentityError::io(errno));
  return OwnerLock(std::string(credential_path), key, table_, std::move(fd));
}

OwnerLock::~OwnerLock() {
  if (!table_) return;  // moved from
  ::flock(fd_.get(), LOCK_UN);
  table_->release(key_, std::uncaught_exceptions() > exceptions_);
  fd_.reset();
}

}  // namespace zintu::identities
