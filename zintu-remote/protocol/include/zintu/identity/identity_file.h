#pragma once
// Identity files: the host's `host.key` and a viewing device's key file,
// each holding one node key's 32-byte seed and the role it serves, as the
// compact JSON {"version":1,"role":"host","secret":"<64 hex digits>"}, read
// and replaced only as private files. The secret's plain forms (the file's
// bytes, its text, the JSON buffer) are wiped before their memory is
// released. Any thread may call.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "zintu/json/codec.h"
#include "zintu/p2p/keys.h"
#include "zintu/wire/errors.h"

namespace zintu::identity {

enum class IdentityRole : std::uint8_t { Host, Device };
const json::Enum& json_description(json::Tag<IdentityRole>);
//! "Host" or "Device", as messages name a role.
std::string_view role_display(IdentityRole role);

//! The content of an identity file; the secret as key text.
struct IdentityFile {
  std::uint32_t version = 0;
  IdentityRole role = IdentityRole::Host;
  std::string secret;

  IdentityFile() = default;
  IdentityFile(std::uint32_t v, IdentityRole r, std::string s) : version(v), role(r), secret(std::move(s)) {}
  IdentityFile(const IdentityFile&) = default;
  IdentityFile(IdentityFile&&) = default;
  IdentityFile& operator=(const IdentityFile&) = default;
  IdentityFile& operator=(IdentityFile&&) = default;
  //! Wipes the secret's text, also of a file read only in part.
  ~IdentityFile();
};
const json::Record& json_description(json::Tag<IdentityFile>);

//! A node key and the role it serves.
struct NodeIdentity {
  p2p::SecretKey secret;
  IdentityRole role = IdentityRole::Device;
  const p2p::PublicKey& public_key() const { return secret.public_key(); }
};

inline constexpr std::size_t kIdentityFileLimit = 4096;

//! A fresh key with the device role, kept nowhere.
NodeIdentity generate_identity();
//! The identity at `path`, checked against `role`; a fresh one of that role
//! written there when nothing exists at the path. A file that exists but is
//! refused is never replaced.
[[nodiscard]] std::expected<NodeIdentity, wire::RemoteError> load_or_create_identity(const std::filesystem::path& path,
                                                                      IdentityRole role);
//! The identity stored at `path`, which must hold `role`.
[[nodiscard]] std::expected<NodeIdentity, wire::RemoteError> read_identity_file(const std::filesystem::path& path,
                                                                 IdentityRole role);
[[nodiscard]] std::expected<void, wire::RemoteError> write_identity_file(const std::filesystem::path& path,
                                                           const NodeIdentity& identity);

}  // namespace zintu::identity
