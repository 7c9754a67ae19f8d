#include "zintu/identities/broker.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "zintu/identities/files.h"
#include "zintu/json/codec.h"
#include "zintu/json/reader.h"
#include "zintu/launch/error.h"
#include "zintu/os/paths.h"

namespace zintu::identities {

namespace {

constexpr auto kLongestRenewalDelay = std::chrono::seconds(300);
constexpr auto kShortestRenewalDelay = std::chrono::milliseconds(100);
constexpr std::size_t kMostResumeScopeBytes = 4096;

bool has_control_character(std::string_view text) {
  // U+0000 to U+001F and U+007F are single bytes; U+0080 to U+009F are C2 80 to C2 9F.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

}  // namespace

bool read_unix_millis_text(json::TextReader& r, void* out) {
  return r.read_signed(static_cast<UnixMillis*>(out)->value, INT64_MIN, INT64_MAX, "i64");
}
bool read_unix_millis_value(json::ValueReader& r, json::Value& in, void* out) {
  return json::read_signed_value(r, in, static_cast<UnixMillis*>(out)->value, INT64_MIN, INT64_MAX, "i64");
}
void write_unix_millis(std::string& out, const void* in) {
  json::write_i64(out, static_cast<const UnixMillis*>(in)->value);
}

IdentityBroker::IdentityBroker(std::string identities_dir, std::unique_ptr<RefreshTransport> transport,
                               std::unique_ptr<Clock> clock)
    : identities_dir_(std::move(identities_dir)),
      locks_(os::join_path(identities_dir_, ".locks")),
      transport_(std::move(transport)),
      clock_(clock ? std::move(clock) : std::make_unique<SystemClock>()) {}

IdentityResult<std::shared_ptr<IdentityBroker>> IdentityBroker::open(std::string_view data_dir,
                                                                     std::unique_ptr<RefreshTransport> transport,
                                                                     std::unique_ptr<Clock> clock) {
  if (!data_dir.starts_with('/')) {
    return std::unexpected(IdentityError::invalid_path(fmt::format("Zintu root must be absolute: {}", data_dir)));
  }
  std::string dir = os::join_path(data_dir, "identities");
  if (auto made = ensure_private_dir(dir); !made) return std::unexpected(std::move(made.error()));
  return std::shared_ptr<IdentityBroker>(new IdentityBroker(std::move(dir), std::move(transport), std::move(clock)));
}

IdentityResult<std::shared_ptr<IdentityBroker>> IdentityBroker::open_for_host(std::string_view data_dir) {
  return open(data_dir, std::make_unique<HttpRefreshTransport>(std::chrono::seconds(30)));
}

std::string IdentityBroker::identity_home_path(const AccountRef& account, const Uuid& agent) const {
  return os::join_path(os::join_path(identities_dir_, agent.to_string()), account_key(account));
}

IdentityResult<std::chrono::nanoseconds> IdentityBroker::identity_renewal_status(
    const IdentityRequest& request) const {
  auto manifest = read_manifest(identity_home_path(request.account, request.agent));
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (!*manifest) return kLongestRenewalDelay;
  return renewal_delay((*manifest)->credential);
}

std::chrono::nanoseconds IdentityBroker::renewal_delay(const CredentialState& credential) const {
  const auto* token = std::get_if<CredentialState::AccessToken>(&credential.v);
  if (!token || !token->expires_at) return kLongestRenewalDelay;
  const Time now = clock_->now();
  const Time& expiry = *token->expires_at;
  using std::chrono::nanoseconds;
  const auto to_ns = [](const Time& t) { return static_cast<__int128>(t.secs) * 1000000000 + t.nanos; };
  const __int128 remaining = std::max<__int128>(to_ns(expiry) - to_ns(now), 0);
  const __int128 delay = std::clamp<__int128>(remaining / 5, nanoseconds(kShortestRenewalDelay).count(),
                                              nanoseconds(kLongestRenewalDelay).count());
  return nanoseconds(static_cast<std::int64_t>(delay));
}

IdentityResult<std::optional<std::string>> IdentityBroker::saved_resume_scope(const IdentityRequest& request) const {
  auto manifest = read_manifest(identity_home_path(request.account, request.agent));
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (!*manifest) return std::nullopt;
  const Manifest& m = **manifest;
  if (m.version != 1 || request.agent.is_nil() || request.agent != m.agent || !(request.account == m.account) ||
      request.provider != m.provider || m.resume_scope.empty() || m.resume_scope.size() > kMostResumeScopeBytes ||
      has_control_character(m.resume_scope)) {
    return std::unexpected(IdentityError::invalid_path("saved identity manifest is invalid or mismatched"));
  }
  return m.resume_scope;
}

namespace {
IdentityError pending_poisoned() { return IdentityError::invalid_path("pending table poisoned"); }
}  // namespace

IdentityResult<std::optional<PendingRotation>> IdentityBroker::pending_rotation(std::string_view owner_path) {
  auto held = pending_mu_.lock();
  if (!held) return std::unexpected(pending_poisoned());
  const auto it = pending_.find(owner_path);
  if (it == pending_.end()) return std::nullopt;
  return PendingRotation{it->second.revision, it->second.document.copy()};
}

IdentityResult<void> IdentityBroker::put_pending_rotation(std::string_view owner_path, PendingRotation rotation) {
  auto held = pending_mu_.lock();
  if (!held) return std::unexpected(pending_poisoned());
  pending_.insert_or_assign(std::string(owner_path), std::move(rotation));
  return {};
}

IdentityResult<void> IdentityBroker::drop_pending_rotation(std::string_view owner_path) {
  auto held = pending_mu_.lock();
  if (!held) return std::unexpected(pending_poisoned());
  if (const auto it = pending_.find(owner_path); it != pending_.end()) pending_.erase(it);
  return {};
}

void IdentityBroker::poison_pending_for_test() {
  if (auto held = pending_mu_.lock()) held->poison();
}

Manifest new_manifest(const AccountRef& account, const Uuid& agent, Provider provider, const Time& now) {
  Manifest m;
  m.agent = agent;
  m.account = account;
  m.provider = provider;
  m.resume_scope = fmt::format("{}:{}", providers::provider_id(provider), account_key(account));
  m.created_at_ms = UnixMillis{unix_millis(now)};
  m.credential = CredentialState{CredentialState::None{}};
  return m;
}

IdentityResult<std::optional<Manifest>> read_manifest(std::string_view home) {
  auto bytes = read_private_file(os::join_path(home, "identity.json"), "identity manifest");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::nullopt;
  auto manifest = json::from_text<Manifest>((*bytes)->view());
  if (!manifest) return std::unexpected(IdentityError::json(manifest.error().message()));
  if (manifest->version > 4294967295u) {
    return std::unexpected(IdentityError::json("invalid value: integer out of range for u32"));
  }
  return std::move(*manifest);
}

IdentityResult<void> write_manifest(std::string_view home, const Manifest& manifest, Replacement how) {
  auto value = json::to_value(manifest);
  if (!value) return std::unexpected(IdentityError::json(value.error().message()));
  auto pretty = to_pretty_json(*value);
  if (!pretty) return std::unexpected(std::move(pretty.error()));
  std::string text(pretty->view());
  text.push_back('\n');
  return replace_private_file(os::join_path(home, "identity.json"), text, how);
}

const json::Record& json_description(json::Tag<Manifest>) {
  static constexpr json::Field kFields[] = {
      json::field<&Manifest::version>("version"),
      json::field<&Manifest::agent>("agent"),
      json::field<&Manifest::account>("account"),
      json::field<&Manifest::provider>("provider"),
      json::field<&Manifest::resume_scope>("resume_scope"),
      json::field<&Manifest::created_at_ms>("created_at_ms"),
      json::field<&Manifest::sealed_at_ms>("sealed_at_ms", json::kDefault),
      json::field<&Manifest::sealed_sha256>("sealed_sha256", json::kDefault),
      json::field<&Manifest::credential>("credential"),
  };
  static constexpr json::Record kRecord = json::record("Manifest", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

}  // namespace zintu::identities
