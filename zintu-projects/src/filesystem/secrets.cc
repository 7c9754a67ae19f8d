#include "zintu/filesystem/secrets.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "zintu/filesystem/confined.h"
#include "zintu/os/io.h"

namespace zintu::projects {
namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

constexpr std::array<std::string_view, 30> kSecretNames = {
    ".ssh", ".aws", ".kube", ".gnupg", ".azure", ".local", ".codex", ".netrc", "_netrc", ".npmrc",
    ".envrc", ".docker", ".config", ".claude", ".gemini", ".yarnrc", ".pypirc", "secrets", "keychains",
    ".gitconfig", ".yarnrc.yml", "credentials", "secrets.yml", "secrets.json", "secrets.toml", "secrets.yaml",
    ".git-credentials", "credentials.json", "credentials.toml", "service-account.json"};
constexpr std::array<std::string_view, 5> kSecretPrefixes = {".env", "id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"};
constexpr std::array<std::string_view, 13> kSecretSuffixes = {
    ".env", ".pem", ".key", ".p12", ".pfx", ".jks", ".keystore", ".keychain", ".keychain-db", ".tfstate",
    ".tfstate.backup", ".tfvars", ".tfvars.json"};

constexpr std::array<std::string_view, 33> kSkippedNames = {
    ".hg", ".m2", ".git", ".svn", ".npm", ".bun", "venv", ".tox", ".nox", "pods", ".yarn", ".deno", ".venv",
    ".next", "target", ".cache", ".cargo", ".nuget", ".turbo", "vendor", ".build", ".rustup", ".gradle",
    ".swiftpm", ".ds_store", ".terraform", ".pnpm-store", "__pycache__", ".mypy_cache", ".ruff_cache",
    "node_modules", ".pytest_cache", ".parcel-cache"};
constexpr std::string_view kApplyPrefix = ".zintu-apply-";

constexpr std::array<std::string_view, 7> kKeyMarkers = {
    "-----BEGIN PRIVATE KEY-----",         "-----BEGIN RSA PRIVATE KEY-----",
    "-----BEGIN EC PRIVATE KEY-----",      "-----BEGIN DSA PRIVATE KEY-----",
    "-----BEGIN OPENSSH PRIVATE KEY-----", "-----BEGIN ENCRYPTED PRIVATE KEY-----",
    "-----BEGIN PGP PRIVATE KEY BLOCK-----"};
constexpr std::size_t kShortestMarker = 27;
constexpr std::size_t kLongestMarker = 37;

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

bool is_secret_name(std::string_view name) {
  if (name.size() < 4) return false;
  const std::string n = lower_ascii(name);
  const std::string_view v(n);
  if (contains(kSecretNames, v)) return true;
  for (std::string_view p : kSecretPrefixes) {
    if (v.starts_with(p)) return true;
  }
  for (std::string_view s : kSecretSuffixes) {
    if (v.ends_with(s)) return true;
  }
  return false;
}

bool is_skipped_dir_name(std::string_view name) {
  const std::string n = lower_ascii(name);
  const std::string_view v(n);
  if (contains(kSkippedNames, v)) return true;
  return v.size() >= kApplyPrefix.size() + 1 && v.starts_with(kApplyPrefix);
}

bool contains_private_key(std::string_view bytes) {
  if (bytes.size() < kShortestMarker) return false;
  for (std::string_view marker : kKeyMarkers) {
    if (bytes.size() >= marker.size() && bytes.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

[[nodiscard]] std::expected<bool, StoreError> file_has_private_key(int dir, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::unexpected(StoreError::io(EINVAL));
  const std::string n(name);
  const int raw = ::openat(dir, n.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
  if (raw < 0) return std::unexpected(StoreError::io(errno));
  UniqueFd fd(raw);
  auto a = fstat_fd(fd.get());
  if (!a) return std::unexpected(a.error());
  if (!S_ISREG(a->st_mode) || a->st_nlink != 1) {
    return std::unexpected(StoreError::unsafe_path(fmt::format("{}: expected a regular file with one link", name)));
  }
  // The last bytes of each window are carried into the next one so that a
  // marker split across two reads is still found.
  constexpr std::size_t kCarry = 128;
  static_assert(kCarry >= kLongestMarker);
  std::string buf(65536 + kCarry, '\0');
  std::size_t filled = 0;
  while (true) {
    const ssize_t got = os::retry_eintr([&] { return ::read(fd.get(), buf.data() + filled, buf.size() - filled); });
    if (got < 0) return std::unexpected(StoreError::io(errno));
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
    if (contains_private_key(std::string_view(buf.data(), filled))) return true;
    const std::size_t keep = std::min(filled, kCarry);
    std::memmove(buf.data(), buf.data() + filled - keep, keep);
    filled = keep;
  }
  auto b = fstat_fd(fd.get());
  if (!b) return std::unexpected(b.error());
  auto c = stat_at_nofollow(dir, name);
  if (!c) return std::unexpected(c.error());
  if (!*c || !same_status(*a, *b) || !same_status(*a, **c)) {
    return std::unexpected(StoreError::unsafe_path(fmt::format("{}: changed during private-key check", name)));
  }
  return false;
}

[[nodiscard]] std::expected<std::vector<std::string>, StoreError> validate_copy_path(std::string_view path) {
  auto parts = validate_relative_path(path);
  if (!parts) return parts;
  for (const std::string& part : *parts) {
    if (is_secret_name(part) || is_skipped_dir_name(part)) {
      return std::unexpected(StoreError::unsafe_path(std::string(path)));
    }
  }
  return parts;
}

}  // namespace zintu::projects
