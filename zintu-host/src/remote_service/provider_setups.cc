#include "remote_service/provider_setups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "zintu/filesystem/tree.h"
#include "zintu/os/random.h"
#include "zintu/os/unique_fd.h"

namespace zintu::remote_service {
namespace {

std::unexpected<AppError> fail_with(std::string_view text) {
  return std::unexpected(AppError::from_text(std::string(text)));
}

std::string os_error_text(int error) { return std::system_category().message(error); }

}  // namespace

// ----- private folders -----

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) (void)remove_private_tree(path_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

PrivateFolder::~PrivateFolder() {
  if (!path_.empty()) (void)remove_private_tree(path_);
}

[[nodiscard]] std::expected<PrivateFolder, AppError> make_private_folder(const std::filesystem::path& parent,
                                                           std::string_view prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::filesystem::path path = parent / (std::string(prefix) + os::random_alphanumeric(6));
    if (::mkdir(path.c_str(), 0700) == 0) return PrivateFolder(std::move(path));
    if (errno != EEXIST) return fail_with(os_error_text(errno));
  }
  return fail_with(os_error_text(EEXIST));
}

[[nodiscard]] std::expected<void, AppError> remove_private_tree(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  // A link in the parent's place is refused too: `accounts` may not lead elsewhere.
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return errno == ENOENT ? std::expected<void, AppError>{} : fail_with(os_error_text(errno));
  return remove_private_tree_at(dir.get(), path.filename().native());
}

[[nodiscard]] std::expected<void, AppError> remove_private_tree_at(int parent, std::string_view name) {
  const std::string entry(name);
  struct stat st {};
  if (::fstatat(parent, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? std::expected<void, AppError>{} : fail_with(os_error_text(errno));
  }
  auto removed = projects::remove_tree(parent, entry, st.st_dev, std::nullopt);
  if (!removed) return fail_with(removed.error().display());
  return {};
}

void clear_setups(ProviderSetups& setups) {
  std::map<std::pair<Uuid, Uuid>, SetupRecord> dropped;
  std::lock_guard lock(setups.mu);
  dropped.swap(setups.records);
}

}  // namespace zintu::remote_service
