#include "account/service.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "zintu/json/codec.h"
#include "zintu/json/uuid.h"
#include "zintu/os/io.h"
#include "zintu/os/unique_fd.h"
#include "zintu/os/utf8.h"
#include "zintu/skills/url.h"

namespace zintu::account {

namespace service {

constexpr std::size_t kTokenBytes = 4096;
constexpr std::size_t kEmailBytes = 320;
constexpr std::size_t kNameBytes = 256;
constexpr std::size_t kLinks = 128;
constexpr std::size_t kDesktopIdBytes = 128;
constexpr std::size_t kIntelligenceTokenBytes = 46;
constexpr std::uint64_t kMaxGeneration = 9007199254740991ULL;
constexpr std::uint64_t kMaxAccessLifetime = 31708800;  // 367 days

AppError text(std::string_view message) { return AppError::from_text(std::string(message)); }

bool is_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A node public key as its 64 lower-case hexadecimal characters.
std::expected<void, AppError> check_public_key(std::string_view key) {
  if (key.size() != 64) return std::unexpected(text("expected 64 hex characters"));
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::unexpected(text("expected lowercase hex"));
  }
  return {};
}

bool session_usable(const AccountState& state) {
  return state.session && !state.sign_out_pending && unix_time_secs() < state.session->expires_at;
}

template <class T>
std::optional<T> read_record(const std::filesystem::path& path) {
  auto bytes = read_private_account_file(path);
  if (!bytes) return std::nullopt;
  auto record = json::from_text<T>(*bytes);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// Reads the saved session into `state`, or leaves it signed out with the
// owner's message.
void load_saved_session(AccountState& state, const std::filesystem::path& path, std::string_view origin) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  auto saved = read_record<Saved>(path);
  if (!saved) {
    state.error = std::string(kSavedSignInUnavailable);
    return;
  }
  if (saved->service != origin || unix_time_secs() >= saved->expires_at) {
    state.error = std::string(kSignInToReconnect);
    return;
  }
  if (!validate_saved_session(*saved)) {
    state.error = std::string(kSavedSignInInvalid);
    return;
  }
  state.user = saved->user;
  state.published = saved->published;
  state.session = std::move(*saved);
}

}  // namespace service

const json::Record& json_description(json::Tag<AccountUser>) {
  static constexpr json::Field kFields[] = {
      json::field<&AccountUser::id>("id"),
      json::field<&AccountUser::email>("email"),
      json::field<&AccountUser::name>("name"),
      json::field<&AccountUser::is_admin>("is_admin", json::kDefault),
  };
  static constexpr json::Record kRecord = json::record("AccountUser", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

const json::Record& json_description(json::Tag<ViewerLink>) {
  static constexpr json::Field kFields[] = {
      json::field<&ViewerLink::host_id>("host_id"),
      json::field<&ViewerLink::host_key>("host_key"),
  };
  static constexpr json::Record kRecord = json::record("ViewerLink", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Saved>) {
  static constexpr json::Field kFields[] = {
      json::field<&Saved::service>("service"),
      json::field<&Saved::user>("user"),
      json::field<&Saved::access_token>("access_token"),
      json::field<&Saved::expires_at>("expires_at"),
      json::field<&Saved::published>("published"),
      json::field<&Saved::host_id>("host_id"),
      json::field<&Saved::host_key>("host_key"),
      json::field<&Saved::links>("links", json::kDefault),
  };
  static constexpr json::Record kRecord = json::record("Saved", kFields);
  return kRecord;
}

std::optional<AccountService::Held> AccountService::lock() {
  auto guard = mu_.lock();
  if (!guard) return std::nullopt;
  return Held{std::move(*guard), state_};
}

std::uint64_t unix_time_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::expected<void, AppError> check_account_origin(std::string_view origin) {
  auto url = skills::url::parse(origin);
  if (!url) return std::unexpected(AppError::from_text(std::move(url.error())));
  if ((url->user && !url->user->empty()) || url->password || url->query || url->fragment || url->path != "/") {
    return std::unexpected(service::text(kNotAnOrigin));
  }
  if (url->scheme == "https") return {};
  if (url->scheme == "http" && (url->host == "localhost" || url->host == "127.0.0.1" || url->host == "[::1]")) {
    return {};
  }
  return std::unexpected(service::text(kNeedsHttps));
}

std::expected<std::string, AppError> read_private_account_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(sys_error("stat", path.native(), errno));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kAccountFileLimit) {
    return std::unexpected(service::text(kInvalidAccountFile));
  }
  if ((st.st_mode & 077) != 0) return std::unexpected(service::text(kAccountFileNotPrivate));
  UniqueFd fd(os::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }));
  if (!fd.valid()) return std::unexpected(sys_error("open", path.native(), errno));
  auto bytes = os::read_bounded(fd.get(), kAccountFileLimit);
  if (!bytes) return std::unexpected(sys_error("read", path.native(), bytes.error()));
  if (bytes->size() > kAccountFileLimit) return std::unexpected(service::text(kAccountFileTooLarge));
  return std::move(*bytes);
}

std::expected<void, AppError> validate_saved_session(const Saved& saved) {
  if (auto id = Uuid::parse(saved.user.id); !id) return std::unexpected(std::move(id.error()));
  if (saved.access_token.size() > service::kTokenBytes || saved.user.email.size() > service::kEmailBytes ||
      saved.user.name.size() > service::kNameBytes || saved.links.size() > service::kLinks) {
    return std::unexpected(service::text(kInvalidSavedAccount));
  }
  for (const ViewerLink& link : saved.links) {
    if (auto id = Uuid::parse(link.host_id); !id) return std::unexpected(std::move(id.error()));
    if (auto key = service::check_public_key(link.host_key); !key) return key;
  }
  return {};
}

bool validate_intelligence_access(const CloudIntelligence& access) {
  const std::string_view desktop = access.desktop_id;
  if (desktop.empty() || desktop.size() > service::kDesktopIdBytes) return false;
  for (char c : desktop) {
    if (!service::is_id_byte(c)) return false;
  }
  if (access.generation < 1 || access.generation > service::kMaxGeneration) return false;
  const std::string_view token = access.access_token;
  if (token.size() != service::kIntelligenceTokenBytes || !token.starts_with(kIntelligenceTokenPrefix)) return false;
  for (char c : token.substr(kIntelligenceTokenPrefix.size())) {
    if (!service::is_id_byte(c)) return false;
  }
  const std::uint64_t now = unix_time_secs();
  return now < access.expires_at && access.expires_at <= now + service::kMaxAccessLifetime;
}

std::expected<std::shared_ptr<AccountService>, AppError> open_account_service(const std::filesystem::path& data_dir) {
  std::string origin(kDefaultAccountOrigin);
  if (const char* configured = std::getenv("ZINTU_ACCOUNT_URL"); configured != nullptr) {
    // A value that is not valid text falls back to the default.
    if (os::is_valid_utf8(configured)) origin = configured;
  }
  if (auto checked = check_account_origin(origin); !checked) return std::unexpected(std::move(checked.error()));

  auto account = std::make_shared<AccountService>(origin, data_dir / "account");
  auto held = account->lock();
  AccountState& state = held->state;
  const std::filesystem::path& dir = account->account_dir();

  if (auto installed = service::read_record<CloudIntelligence>(dir / "intelligence.json");
      installed && installed->service == origin && validate_intelligence_access(*installed)) {
    state.intelligence = std::move(*installed);
  }
  std::error_code ec;
  const bool signed_out = std::filesystem::exists(dir / "logout.json", ec);
  if (ec) return std::unexpected(AppError::wrap(sys_error("stat", (dir / "logout.json").native(), ec.value()),
                                                std::string(kCouldNotCheckSignOut)));
  if (signed_out) {
    state.sign_out_pending = true;
  } else {
    service::load_saved_session(state, dir / "session.json", origin);
  }
  return account;
}

std::optional<std::string> intelligence_access_token(AccountService& account) {
  auto held = account.lock();
  if (!held) return std::nullopt;
  const AccountState& state = held->state;
  if (state.intelligence && state.intelligence->service == account.origin() &&
      validate_intelligence_access(*state.intelligence)) {
    return state.intelligence->access_token;
  }
  if (service::session_usable(state)) return state.session->access_token;
  return std::nullopt;
}

}  // namespace zintu::account
