#include "zintu/identities/journal.h"

#include <algorithm>

#include "zintu/identities/files.h"
#include "zintu/json/codec.h"
#include "zintu/os/paths.h"
#include "zintu/os/utf8.h"

namespace zintu::identities {

namespace {

constexpr std::uint64_t kFirstWaitSecs = 30;
constexpr std::uint64_t kLongestWaitSecs = 900;
constexpr std::int64_t kNanosPerSecond = 1000000000;

using Nanos = __int128;

Nanos to_nanos(const Time& t) { return static_cast<Nanos>(t.secs) * kNanosPerSecond + t.nanos; }

Time from_nanos(Nanos n) {
  Nanos secs = n / kNanosPerSecond;
  Nanos rest = n % kNanosPerSecond;
  if (rest < 0) {
    rest += kNanosPerSecond;
    --secs;
  }
  return Time{static_cast<std::int64_t>(secs), static_cast<std::uint32_t>(rest)};
}

IdentityError malformed() { return IdentityError::invalid_path("refresh journal is malformed"); }

bool token_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

JournalPaths journal_paths(std::string_view identities_dir, std::string_view owner_path) {
  const std::string base = os::join_path(identities_dir, ".owners/" + sha256_hex(owner_path));
  return {base + ".json", base + ".next", base + ".install", base + ".login"};
}

IdentityResult<std::optional<Renewal>> read_journal(const JournalPaths& paths) {
  auto bytes = read_private_file(paths.journal, "refresh journal");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) {
    auto next = read_private_file(paths.next, "rotated credential");
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next) return std::unexpected(IdentityError::invalid_path("refresh journal is missing its state"));
    return std::nullopt;
  }
  auto renewal = json::from_text<Renewal>((*bytes)->view());
  (*bytes)->wipe();
  if (!renewal || renewal->failures > kMostFailures) return std::unexpected(malformed());
  return std::move(*renewal);
}

IdentityResult<void> write_journal(const JournalPaths& paths, const Renewal& renewal) {
  const std::string_view journal = paths.journal;
  if (auto made = ensure_private_dir(journal.substr(0, journal.rfind('/'))); !made) return made;
  for (const auto* t : {&renewal.next_refresh, &renewal.retry_at}) {
    if (*t && !time_stamp_writable(**t)) {
      return std::unexpected(IdentityError::json("SystemTime must be later than UNIX_EPOCH"));
    }
  }
  return replace_private_file(paths.journal, json::to_json(renewal));
}

IdentityResult<void> write_rotated_credential(const JournalPaths& paths, std::string_view document) {
  if (document.size() > kMostPrivateFileBytes) {
    return std::unexpected(IdentityError::invalid_path("rotated credential is too large"));
  }
  return replace_private_file(paths.next, document);
}

Revision current_revision(std::string_view owner_home, std::string_view document) {
  return Revision{sha256_hex(document), read_login_generation(owner_home)};
}

Renewal fresh_renewal(const Revision& revision) {
  Renewal r;
  r.revision = revision;
  r.login_digest = revision.digest;
  return r;
}

void record_refresh_failure(Renewal& renewal, const Time& now, bool terminal) {
  renewal.phase = Phase{Phase::Ready{}};
  renewal.terminal = terminal;
  renewal.failures = std::min(renewal.failures + 1, kMostFailures);
  const std::uint64_t doublings = std::min<std::uint64_t>(renewal.failures - 1, 5);
  const std::uint64_t wait = std::min(kFirstWaitSecs << doublings, kLongestWaitSecs);
  renewal.retry_at = from_nanos(to_nanos(now) + static_cast<Nanos>(wait) * kNanosPerSecond);
}

void record_refresh_success(Renewal& renewal, const Revision& revision, const std::optional<Time>& expiry,
                            const Time& now) {
  renewal.revision = revision;
  renewal.phase = Phase{Phase::Ready{}};
  renewal.failures = 0;
  renewal.retry_at.reset();
  renewal.terminal = false;
  if (!expiry) {
    renewal.next_refresh.reset();
    return;
  }
  const Nanos remaining = std::max<Nanos>(to_nanos(*expiry) - to_nanos(now), 0);
  const Nanos lead = std::min<Nanos>(remaining / 5, static_cast<Nanos>(kLongestWaitSecs) * kNanosPerSecond);
  renewal.next_refresh = from_nanos(to_nanos(*expiry) - lead);
}

std::optional<std::string> read_login_generation(std::string_view home) {
  auto bytes = read_private_file(os::join_path(home, ".zintu-login-generation"), "login generation");
  if (!bytes || !*bytes) return std::nullopt;
  std::string_view text = (*bytes)->view();
  if (!os::is_valid_utf8(text)) return std::nullopt;
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.empty() || text.size() > 64 || !std::ranges::all_of(text, token_byte)) return std::nullopt;
  return std::string(text);
}

// ----- JSON descriptions -----

const json::Record& json_description(json::Tag<Revision>) {
  static constexpr json::Field kFields[] = {
      json::field<&Revision::digest>("digest"),
      json::field<&Revision::generation>("generation", json::kDefault),
  };
  static constexpr json::Record kRecord = json::record("Revision", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

const json::Record& json_description(json::Tag<Phase::Exchanging>) {
  static constexpr json::Field kFields[] = {
      json::field<&Phase::Exchanging::successor>("successor", json::kDefault),
  };
  static constexpr json::Record kRecord =
      json::struct_variant_record("Phase::Exchanging", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

const json::Enum& json_description(json::Tag<Phase>) {
  static constexpr json::Variant kVariants[] = {
      json::unit_variant<&Phase::v, 0>("Ready"),
      json::struct_variant<&Phase::v, 1>("Exchanging"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&Phase::v>("Phase", kVariants);
  return kEnum;
}

const json::Record& json_description(json::Tag<Renewal>) {
  static constexpr json::Field kFields[] = {
      json::field<&Renewal::revision>("revision"),
      json::field<&Renewal::login_digest>("login_digest"),
      json::field<&Renewal::phase>("phase"),
      json::field<&Renewal::next_refresh>("next_refresh", json::kDefault),
      json::field<&Renewal::retry_at>("retry_at", json::kDefault),
      json::field<&Renewal::failures>("failures"),
      json::field<&Renewal::terminal>("terminal"),
  };
  static constexpr json::Record kRecord = json::record("Renewal", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<InstallIntent>) {
  static constexpr json::Field kFields[] = {
      json::field<&InstallIntent::predecessor>("predecessor", json::kDefault),
      json::field<&InstallIntent::generation>("generation"),
      json::field<&InstallIntent::replacement_digest>("replacement_digest"),
  };
  static constexpr json::Record kRecord = json::record("InstallIntent", kFields);
  return kRecord;
}

}  // namespace zintu::identities
