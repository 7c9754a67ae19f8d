#pragma once
// Secret references and the secret store. A connector record never holds a
// secret: it holds a reference ("keychain:", "env:" or "secret:" and an item)
// that names one, and the connector library resolves it through the
// SecretStore that its runtime was started with.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zintu/connection/error.h"
#include "zintu/connection/secret_ref.h"

namespace zintu::connection {

//! The longest item of a reference, in bytes.
inline constexpr std::size_t kSecretItemLimit = 512;

enum class SecretKind : std::uint8_t { Keychain, Env, Secret };

//! The kind the reference's prefix names ("keychain", "env", else Secret).
SecretKind kind(const SecretRef& reference);

//! Checks a reference text: its prefix, then its item (1 to 512 bytes, no
//! control character). A failure is `InvalidSpec` naming the first rule broken.
[[nodiscard]] std::expected<SecretRef, ConnectorError> parse_secret_ref(std::string_view text);

//! Where secrets live. Shared by reference counting; every operation may be
//! called from any thread at once.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  //! The secret, or nothing when the store holds none under the reference.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, SecretStoreError> resolve(const SecretRef& reference) = 0;
  [[nodiscard]] virtual std::expected<void, SecretStoreError> store(const SecretRef& reference, std::string_view secret) = 0;
  [[nodiscard]] virtual std::expected<void, SecretStoreError> remove(const SecretRef& reference) = 0;
};

}  // namespace zintu::connection
