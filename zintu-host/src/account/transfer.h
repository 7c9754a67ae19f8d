#pragma once
// Provider sign-ins moved to another machine in an access-only form: from the
// text of a provider tool's own credential file, the reduced document that
// carries what the tool needs to work now (an API key, or an access token
// with its expiry and descriptive fields) and never a usable refresh token,
// with the path below the tool's home at which the tool expects it.
//
// Pure: nothing is read from or written to disk. The document is wiped when
// it is released. Any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "zintu/domain/config.h"
#include "zintu/identities/error.h"

namespace zintu::account {

//! The providers whose sign-ins can be moved, in this module's own order.
enum class TransferProvider : std::uint8_t { Codex, Claude, Cursor, Grok, OpenCode, Antigravity };

//! The shared provider value translated by name.
TransferProvider transfer_provider(domain::Provider provider);

struct TransferError {
  enum class Kind : std::uint8_t { AccessOnlyUnavailable, InvalidDocument };
  Kind kind = Kind::InvalidDocument;
  //! "this credential cannot be moved as an access-only provider login" or
  //! "credential document is invalid".
  std::string_view message() const;
  friend bool operator==(const TransferError&, const TransferError&) = default;
};

struct TransferableCredential {
  //! Compact JSON; wiped when released.
  identities::SecretBytes document;
  //! Relative to the provider tool's home, e.g. ".credentials.json".
  std::string_view relative_path;
};

//! At most this many bytes of content are parsed.
inline constexpr std::size_t kTransferDocumentLimit = 1'048'576;

//! The access-only document of `content` for `provider`.
[[nodiscard]] std::expected<TransferableCredential, TransferError> read_transferable_credential(TransferProvider provider,
                                                                                 std::string_view content);

}  // namespace zintu::account
