#include "owner/credential_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "zintu/os/atomic_file.h"
#include "zintu/os/digest.h"
#include "zintu/os/io.h"
#include "zintu/os/private_file.h"
#include "zintu/os/unique_fd.h"
#include "zintu/validation/validation.h"

namespace zintu::owner {
namespace {

constexpr std::string_view kDirectoryName = "owner-secrets";
constexpr std::string_view kConnectorPrefix = "connector:";

AppError credential_os_error(int err) { return AppError::from_failure(os_failure(err)); }

bool value_within_limits(std::string_view value) {
  return value.size() <= kCredentialLimit && !validation::is_blank(value);
}

// The process's store: set once by open_credential_store, never replaced.
std::mutex store_cell_mu;
std::optional<CredentialStore> store_cell;  // guarded by store_cell_mu

}  // namespace

std::expected<CredentialStore, AppError> CredentialStore::prepare(const std::filesystem::path& data_dir) {
  std::filesystem::path directory = data_dir / kDirectoryName;
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(credential_os_error(errno));
    if (auto made = os::make_private_directory_at(AT_FDCWD, directory.c_str()); !made) {
      return std::unexpected(credential_os_error(made.error()));
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return fail(kInvalidCredentialDirectory);
  }
  if (::chmod(directory.c_str(), 0700) != 0) return std::unexpected(credential_os_error(errno));
  return CredentialStore(std::move(directory));
}

std::expected<std::filesystem::path, AppError> CredentialStore::locate(std::string_view key) const {
  struct stat st {};
  if (::lstat(directory_.c_str(), &st) != 0) return std::unexpected(credential_os_error(errno));
  if (!S_ISDIR(st.st_mode)) return fail(kCredentialDirectoryChanged);
  return directory_ / os::sha256_hex(key);
}

std::expected<std::string, AppError> CredentialStore::read(std::string_view key) const {
  auto path = locate(key);
  if (!path) return std::unexpected(std::move(path.error()));
  // Not blocking: a pipe placed under the name must not hold the caller.
  UniqueFd fd(os::retry_eintr(
      [&] { return ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK); }));
  if (!fd.valid()) return std::unexpected(credential_os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(credential_os_error(errno));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kCredentialLimit) {
    return fail(kInvalidCredentialFile);
  }
  auto bytes = os::read_bounded(fd.get(), kCredentialLimit);
  if (!bytes) return std::unexpected(credential_os_error(bytes.error()));
  if (bytes->size() > kCredentialLimit) return fail("Credential exceeds limits");
  return std::move(*bytes);
}

std::expected<void, AppError> CredentialStore::write(std::string_view key, std::string_view value) const {
  if (!value_within_limits(value)) return fail(kInvalidCredential);
  auto path = locate(key);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!path->has_parent_path()) return fail("Missing credential directory");
  auto written = os::write_file_atomically(*path, value, {.temporary_name = os::dot_tmp_name, .mode = 0600});
  if (!written) {
    if (std::string_view(written.error().call) == "rename") return fail("Could not save credential");
    return std::unexpected(credential_os_error(written.error().code));
  }
  return {};
}

std::expected<void, AppError> CredentialStore::remove(std::string_view key) const {
  auto path = locate(key);
  if (!path) return std::unexpected(std::move(path.error()));
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return std::unexpected(credential_os_error(errno));
  return {};
}

[[nodiscard]] std::expected<void, AppError> open_credential_store(const std::filesystem::path& data_dir) {
  auto store = CredentialStore::prepare(data_dir);
  if (!store) return std::unexpected(std::move(store.error()));
  const std::lock_guard lock(store_cell_mu);
  if (store_cell) return fail(kStoreAlreadyInitialized);
  store_cell.emplace(std::move(*store));
  return {};
}

[[nodiscard]] std::expected<const CredentialStore*, AppError> credential_store() {
  const std::lock_guard lock(store_cell_mu);
  if (!store_cell) return fail(kStoreUnavailable);
  return &*store_cell;
}

[[nodiscard]] std::expected<std::string, AppError> read_credential(std::string_view key) {
  auto store = credential_store();
  if (!store) return std::unexpected(std::move(store.error()));
  return (*store)->read(key);
}

[[nodiscard]] std::expected<void, AppError> write_credential(std::string_view key, std::string_view value) {
  auto store = credential_store();
  if (!store) return std::unexpected(std::move(store.error()));
  return (*store)->write(key, value);
}

[[nodiscard]] std::expected<void, AppError> write_checked_credential(std::string_view key, std::string_view value) {
  if (!value_within_limits(value)) return fail(kEnterValidCredential);
  return write_credential(key, value);
}

[[nodiscard]] std::expected<void, AppError> remove_credential(std::string_view key) {
  auto store = credential_store();
  if (!store) return std::unexpected(std::move(store.error()));
  return (*store)->remove(key);
}

namespace {

std::string connector_key(std::string_view reference) {
  std::string key(kConnectorPrefix);
  key += reference;
  return key;
}

}  // namespace

std::unexpected<connection::SecretStoreError> backend_failure(std::string message) {
  return std::unexpected(connection::SecretStoreError(connection::SecretStoreError::Backend{std::move(message)}));
}

std::expected<std::optional<std::string>, connection::SecretStoreError> ConnectorSecretBackend::resolve(
    const connection::SecretRef& reference) {
  const std::string key = connector_key(reference.text());
  auto store = credential_store();
  if (!store) return backend_failure("VM secret store unavailable");
  auto path = (*store)->locate(key);
  if (!path) return backend_failure("VM secret store unavailable");
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return std::nullopt;
  auto value = (*store)->read(key);
  if (!value) return backend_failure("VM secret unavailable");
  return std::move(*value);
}

std::expected<void, connection::SecretStoreError> ConnectorSecretBackend::store(
    const connection::SecretRef& reference, std::string_view value) {
  if (!write_credential(connector_key(reference.text()), value)) return backend_failure("Could not save VM secret");
  return {};
}

std::expected<void, connection::SecretStoreError> ConnectorSecretBackend::remove(
    const connection::SecretRef& reference) {
  if (!remove_credential(connector_key(reference.text()))) return backend_failure("Could not remove VM secret");
  return {};
}

}  // namespace zintu::owner
