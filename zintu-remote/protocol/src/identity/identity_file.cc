#include "zintu/identity/identity_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>

#include "zintu/identity/node_key.h"
#include "zintu/identity/private_file.h"
#include "zintu/json/numbers.h"

namespace zintu::identity {
namespace {

using wire::RemoteError;

RemoteError identity_refusal(std::string text) { return RemoteError::of(RemoteError::Kind::Identity, std::move(text)); }

}  // namespace

const json::Enum& json_description(json::Tag<IdentityRole>) {
  static constexpr json::Variant kNames[] = {{"host"}, {"device"}};
  static constexpr json::Enum kEnum = json::unit_enum<IdentityRole>("IdentityRole", kNames);
  return kEnum;
}

std::string_view role_display(IdentityRole role) { return role == IdentityRole::Host ? "Host" : "Device"; }

const json::Record& json_description(json::Tag<IdentityFile>) {
  static constexpr json::Field kFields[] = {
      json::field<&IdentityFile::version>("version"),
      json::field<&IdentityFile::role>("role"),
      json::field<&IdentityFile::secret>("secret"),
  };
  static constexpr json::Record kRecord = json::record("IdentityFile", kFields);
  return kRecord;
}

IdentityFile::~IdentityFile() { wipe(secret); }

NodeIdentity generate_identity() { return NodeIdentity{p2p::SecretKey::generate(), IdentityRole::Device}; }

[[nodiscard]] std::expected<NodeIdentity, RemoteError> load_or_create_identity(const std::filesystem::path& path,
                                                                IdentityRole role) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return read_identity_file(path, role);
  if (errno != ENOENT) return std::unexpected(RemoteError::io("inspecting " + path.string(), errno));
  NodeIdentity fresh{p2p::SecretKey::generate(), role};
  if (auto wrote = write_identity_file(path, fresh); !wrote) return std::unexpected(std::move(wrote.error()));
  return fresh;
}

[[nodiscard]] std::expected<NodeIdentity, RemoteError> read_identity_file(const std::filesystem::path& path, IdentityRole role) {
  auto bytes = read_private_file(path, kIdentityFileLimit);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  WipeOnExit wipe_bytes(*bytes);
  auto file = json::from_text<IdentityFile>(*bytes);
  if (!file) return std::unexpected(identity_refusal(path.string() + " is not a valid identity file"));
  WipeOnExit wipe_secret(file->secret);
  if (file->version != 1) {
    return std::unexpected(identity_refusal(fmt::format("{} has unsupported identity version {}", path.string(), file->version)));
  }
  if (file->role != role) {
    return std::unexpected(identity_refusal(fmt::format("{} holds a {} identity, expected {}", path.string(),
                                               role_display(file->role), role_display(role))));
  }
  auto seed = decode_key_text(file->secret);
  if (!seed) return std::unexpected(identity_refusal(path.string() + " holds a malformed secret"));
  auto key = p2p::SecretKey::from_seed(*seed);
  ::explicit_bzero(seed->data(), seed->size());
  if (!key) return std::unexpected(identity_refusal(path.string() + " holds a malformed secret"));
  return NodeIdentity{std::move(*key), role};
}

[[nodiscard]] std::expected<void, RemoteError> write_identity_file(const std::filesystem::path& path, const NodeIdentity& identity) {
  std::array<std::uint8_t, 32> seed{};
  std::copy(identity.secret.seed().begin(), identity.secret.seed().end(), seed.begin());
  IdentityFile file{1, identity.role, key_text(seed)};
  ::explicit_bzero(seed.data(), seed.size());
  WipeOnExit wipe_secret(file.secret);
  std::string json;
  json.reserve(128);
  WipeOnExit wipe_json(json);
  json::write(json, file);
  return write_private_file(path, json);
}

}  // namespace zintu::identity
