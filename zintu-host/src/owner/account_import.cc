#include "owner/account_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "account/transfer.h"
#include "host/execute.h"
#include "host/handle.h"
#include "host/provider_table.h"
#include "host/state.h"
#include "owner/api_accounts.h"
#include "owner/credential_store.h"
#include "zintu/commands/envelope.h"
#include "zintu/identities/login_queries.h"
#include "zintu/identities/time.h"
#include "zintu/json/codec.h"
#include "zintu/launch/profile.h"
#include "zintu/os/atomic_file.h"
#include "zintu/os/io.h"
#include "zintu/os/text.h"
#include "zintu/os/unique_fd.h"
#include "zintu/validation/validation.h"

namespace zintu::owner {
namespace {

constexpr std::size_t kLabelLimit = 256;
constexpr std::size_t kSourceLimit = 64;
constexpr std::size_t kLoginStatesLimit = 128;
constexpr std::string_view kAccessChanged = "Account access type changed";
constexpr std::string_view kInvalidAccountDirectory = "Invalid account directory";

AppError import_os_error(int err) { return AppError::from_failure(os_failure(err)); }

bool valid_source(std::string_view source) {
  return !source.empty() && source.size() <= kSourceLimit && std::ranges::all_of(source, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Every level from `accounts` of the data directory down to `dir`: created
// when missing, refused when something else than a real directory stands
// there, then made private.
[[nodiscard]] std::expected<void, AppError> prepare_account_levels(const std::filesystem::path& data_dir,
                                                     const std::filesystem::path& dir) {
  std::filesystem::path level = data_dir;
  for (const auto& part : dir.lexically_relative(data_dir)) {
    level /= part;
    struct stat st {};
    if (::lstat(level.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::unexpected(import_os_error(errno));
      if (::mkdir(level.c_str(), 0700) != 0) return std::unexpected(import_os_error(errno));
    } else if (!S_ISDIR(st.st_mode)) {
      return fail(kInvalidAccountDirectory);
    }
    if (::chmod(level.c_str(), 0700) != 0) return std::unexpected(import_os_error(errno));
  }
  return {};
}

// Replaces `target` with `bytes` (mode 0600); a failed rename is `renamed`.
[[nodiscard]] std::expected<void, AppError> write_private_file(const std::filesystem::path& target, std::string_view bytes,
                                                 std::string_view renamed) {
  auto written = os::write_file_atomically(target, bytes, {.temporary_name = os::dot_tmp_name, .mode = 0600});
  if (written) return {};
  if (std::string_view(written.error().call) == "rename") return fail(renamed);
  return std::unexpected(import_os_error(written.error().code));
}

[[nodiscard]] std::expected<json::Value, AppError> account_reply(const domain::Account& account) {
  auto value = json::to_value(account);
  if (!value) return std::unexpected(std::move(value.error()));
  json::Object reply;
  reply.push_back("account", std::move(*value));
  return json::Value(std::move(reply));
}

[[nodiscard]] std::expected<commands::Receipt, AppError> upsert_account(host::Host& host, const domain::Account& account) {
  return host::execute_command(
      host, domain::Principal::user(),
      commands::CommandEnvelope::create(commands::Action{commands::Action::UpsertAccount{account}}));
}

[[nodiscard]] std::expected<json::Value, AppError> import_document(host::Host& host, identities::IdentityBroker* broker,
                                                     const Request::ImportAccount& request,
                                                     const std::optional<domain::Account>& existing, bool in_place,
                                                     const std::string& content) {
  const ImportedAccount& account = request.account;
  if (existing && existing->access != domain::AccountAccess::Native) return fail(kAccessChanged);
  auto credential = account::read_transferable_credential(account::transfer_provider(account.provider), content);
  if (!credential) return fail(credential.error().message());

  const std::filesystem::path dir = account_directory(host::data_dir_of(host), account.id);
  const std::filesystem::path target = dir / credential->relative_path;
  if (!target.has_parent_path()) return fail("Invalid credential path");
  if (auto levels = prepare_account_levels(host::data_dir_of(host), target.parent_path()); !levels) {
    return std::unexpected(std::move(levels.error()));
  }

  if (in_place) {
    if (broker == nullptr) return fail("Provider identities are not available");
    auto replaced = identities::replace_account_credential(
        *broker, account.provider, identities::AccountSource{identities::AccountSource::Home{dir.native()}},
        credential->document.view());
    if (!replaced) return std::unexpected(replaced.error().to_app_error());
  } else if (auto saved = write_private_file(target, credential->document.view(), "Could not save selected login");
             !saved) {
    return std::unexpected(std::move(saved.error()));
  }

  const std::filesystem::path marker = dir / kCloudSourceMarker;
  if (!request.source) {
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return std::unexpected(import_os_error(errno));
  } else if (auto recorded = write_private_file(marker, *request.source, "Could not record the transferred sign-in");
             !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }

  const domain::Account record{.id = account.id,
                               .provider = account.provider,
                               .label = account.label,
                               .access = domain::AccountAccess::Native,
                               .secret_ref = std::nullopt};
  if (existing && (in_place || *existing == record)) return account_reply(*existing);
  if (auto receipt = upsert_account(host, record); !receipt) return std::unexpected(std::move(receipt.error()));
  return account_reply(record);
}

[[nodiscard]] std::expected<json::Value, AppError> import_api_key(host::Host& host, const Request::ImportAccount& request,
                                                    const std::optional<domain::Account>& existing,
                                                    const ImportedCredential::ApiKey& key) {
  const ImportedAccount& account = request.account;
  if (existing && existing->access != domain::AccountAccess::Api) return fail(kAccessChanged);
  if (!providers::provider_profile(account.provider).accepts_api_key_env(key.env_var)) {
    return fail("Unsupported credential type");
  }
  if (key.value.empty() || key.value.size() > kCredentialLimit) return fail(kInvalidCredential);
  ApiCredential credential{.env_var = key.env_var, .key = key.value, .base_url = std::nullopt};
  if (const std::string_view base_url = os::trim_white_space(key.base_url); !base_url.empty()) {
    auto endpoint = resolve_account_endpoint(account.provider, base_url, key.env_var);
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    credential.base_url = std::move(endpoint->base_url);
  }
  const std::string secret_ref = std::string(kImportedCredentialPrefix) + new_id().to_string();
  const std::string text = json::to_json(credential);
  if (text.size() > kCredentialLimit) return fail(kEnterValidCredential);
  if (auto written = write_credential(secret_ref, text); !written) return std::unexpected(std::move(written.error()));

  const domain::Account record{.id = account.id,
                               .provider = account.provider,
                               .label = account.label,
                               .access = domain::AccountAccess::Api,
                               .secret_ref = secret_ref};
  if (auto receipt = upsert_account(host, record); !receipt) {
    (void)remove_credential(secret_ref);
    return std::unexpected(std::move(receipt.error()));
  }
  if (existing && existing->secret_ref) (void)remove_credential(*existing->secret_ref);
  return account_reply(record);
}

}  // namespace

std::optional<std::string> read_cloud_source(const std::filesystem::path& account_dir) {
  const std::filesystem::path marker = account_dir / kCloudSourceMarker;
  UniqueFd fd(os::retry_eintr([&] { return ::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK); }));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kSourceLimit)) {
    return std::nullopt;
  }
  auto text = os::read_bounded(fd.get(), kSourceLimit);
  if (!text || !valid_source(*text)) return std::nullopt;
  return std::move(*text);
}

[[nodiscard]] std::expected<json::Value, AppError> owner_import_account(host::Host& host, identities::IdentityBroker* broker,
                                                          const Request::ImportAccount& request) {
  const ImportedAccount& account = request.account;
  if (validation::is_blank(account.label) || account.label.size() > kLabelLimit ||
      account.label.find('\0') != std::string::npos) {
    return fail("Invalid account label");
  }
  if (request.source && !valid_source(*request.source)) return fail("Invalid transferred sign-in");

  auto state = host::load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  std::optional<domain::Account> existing;
  for (const domain::Account& stored : state->accounts) {
    if (stored.id == account.id) existing = stored;
  }
  if (existing && existing->provider != account.provider) return fail("Account provider changed");

  const auto* document = std::get_if<ImportedCredential::Document>(&request.credential.v);
  const bool in_place =
      document && existing && host::host_provider_facts(existing->provider).renews_owner_login &&
      existing->access == domain::AccountAccess::Native && request.source &&
      read_cloud_source(account_directory(host::data_dir_of(host), account.id)).value_or(*request.source) ==
          *request.source;
  if (!in_place) {
    if (auto idle = ensure_account_idle(host, account.id); !idle) return std::unexpected(std::move(idle.error()));
  }
  if (document) return import_document(host, broker, request, existing, in_place, document->content);
  return import_api_key(host, request, existing, std::get<ImportedCredential::ApiKey>(request.credential.v));
}

[[nodiscard]] std::expected<json::Value, AppError> owner_login_states(host::Host& host, identities::IdentityBroker* broker) {
  auto state = host::load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  json::Array accounts;
  for (const domain::Account& account : state->accounts) {
    if (account.access != domain::AccountAccess::Native) continue;
    if (accounts.size() == kLoginStatesLimit) break;
    const std::filesystem::path dir = account_directory(host::data_dir_of(host), account.id);
    json::Value expires_at;
    if (broker != nullptr) {
      auto expiry = identities::owner_login_expiry(
          *broker, account.provider,
          identities::AccountSource{identities::AccountSource::Home{dir.native()}});
      if (expiry && *expiry) expires_at = json::Value(identities::unix_millis(**expiry));
    }
    const std::optional<std::string> source = read_cloud_source(dir);
    auto provider = json::to_value(account.provider);
    if (!provider) return std::unexpected(std::move(provider.error()));
    json::Object entry;
    entry.push_back("id", json::Value(account.id.to_string()));
    entry.push_back("provider", std::move(*provider));
    entry.push_back("expires_at", std::move(expires_at));
    entry.push_back("source", source ? json::Value(*source) : json::Value());
    accounts.emplace_back(std::move(entry));
  }
  json::Object reply;
  reply.push_back("version", json::Value(std::uint64_t{1}));
  reply.push_back("accounts", json::Value(std::move(accounts)));
  return json::Value(std::move(reply));
}

}  // namespace zintu::owner
