#pragma once
// The owner's credential store: secret values of provider accounts and
// connectors, one private file per key in `owner-secrets` of the data
// directory. A file is named by the SHA-256 of its key, so the directory
// reveals no key; values are kept byte for byte, 1 to 64 KiB each. Writes go
// through a temporary file and a rename: a reader sees the old value or the
// new one, whole, and a failed write leaves the old value in place.
//
// `serve` opens the process-wide store once at start-up; the free functions
// below act on it and fail with "Credential store unavailable" before that.
// No lock is taken: any thread may call anything here, also concurrently (of
// two writers of one key the later rename wins). Values are never logged and
// never appear in an error.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zintu/connection/secret.h"
#include "zintu/error/app_error.h"

namespace zintu::owner {

//! The largest value the store keeps.
inline constexpr std::size_t kCredentialLimit = 65'536;

inline constexpr std::string_view kInvalidCredential = "Invalid credential";
inline constexpr std::string_view kInvalidCredentialFile = "Invalid credential file";
inline constexpr std::string_view kInvalidCredentialDirectory = "Invalid credential directory";
inline constexpr std::string_view kCredentialDirectoryChanged = "Credential directory changed";
inline constexpr std::string_view kStoreUnavailable = "Credential store unavailable";
inline constexpr std::string_view kStoreAlreadyInitialized = "Credential store already initialized";
//! The refusal of write_checked_credential, given before any file work.
inline constexpr std::string_view kEnterValidCredential = "Enter a valid credential";

//! One credential directory. A plain value; the directory itself is re-checked
//! by every operation.
class CredentialStore {
 public:
  //! Prepares `owner-secrets` in `data_dir`: created when missing (not its
  //! parents), "Invalid credential directory" when something else than a
  //! real directory stands there (a symbolic link included), then set to
  //! mode 0700. Other failures carry the system's description.
  [[nodiscard]] static std::expected<CredentialStore, AppError> prepare(const std::filesystem::path& data_dir);

  const std::filesystem::path& directory() const { return directory_; }

  //! The file of `key`: the directory joined with the key's SHA-256 in hex;
  //! "Credential directory changed" when the directory is no longer a real
  //! directory.
  [[nodiscard]] std::expected<std::filesystem::path, AppError> locate(std::string_view key) const;

  //! The stored bytes. A missing file, or a symbolic link in its place, fails
  //! with the system's description; "Invalid credential file" when it is not
  //! a regular file of at most 64 KiB; "Credential exceeds limits" when it
  //! grew past that while being read.
  [[nodiscard]] std::expected<std::string, AppError> read(std::string_view key) const;

  //! Stores `value` untrimmed. "Invalid credential" when it is longer than
  //! 64 KiB or blank; "Could not save credential" when the final rename fails.
  [[nodiscard]] std::expected<void, AppError> write(std::string_view key, std::string_view value) const;

  //! Removes the value; a missing one counts as removed.
  [[nodiscard]] std::expected<void, AppError> remove(std::string_view key) const;

 private:
  explicit CredentialStore(std::filesystem::path directory) : directory_(std::move(directory)) {}
  std::filesystem::path directory_;
};

//! Prepares the store of `data_dir` and makes it the process's store. A
//! second opening fails with "Credential store already initialized" and keeps
//! the first store.
[[nodiscard]] std::expected<void, AppError> open_credential_store(const std::filesystem::path& data_dir);

//! The process's store, or "Credential store unavailable".
[[nodiscard]] std::expected<const CredentialStore*, AppError> credential_store();

//! The operations on the process's store.
[[nodiscard]] std::expected<std::string, AppError> read_credential(std::string_view key);
[[nodiscard]] std::expected<void, AppError> write_credential(std::string_view key, std::string_view value);
//! write_credential, but a value outside the store's limits is refused with
//! "Enter a valid credential" before anything else is looked at.
[[nodiscard]] std::expected<void, AppError> write_checked_credential(std::string_view key, std::string_view value);
[[nodiscard]] std::expected<void, AppError> remove_credential(std::string_view key);

//! The store as the connector runtime sees it: each secret reference is kept
//! under the key "connector:" followed by the reference's whole text,
//! whatever its kind. Stateless; shared by reference for the runtime's
//! lifetime. Failures are the store's `Backend` messages.
class ConnectorSecretBackend final : public connection::SecretStore {
 public:
  //! The secret's bytes; none when no file exists for it; "VM secret store
  //! unavailable" when the store cannot be reached, "VM secret unavailable"
  //! when the file cannot be read.
  [[nodiscard]] std::expected<std::optional<std::string>, connection::SecretStoreError> resolve(
      const connection::SecretRef& reference) override;
  //! "Could not save VM secret" on any failure.
  [[nodiscard]] std::expected<void, connection::SecretStoreError> store(const connection::SecretRef& reference,
                                                          std::string_view value) override;
  //! "Could not remove VM secret" on any failure; a missing secret counts as removed.
  [[nodiscard]] std::expected<void, connection::SecretStoreError> remove(const connection::SecretRef& reference) override;
};

}  // namespace zintu::owner
