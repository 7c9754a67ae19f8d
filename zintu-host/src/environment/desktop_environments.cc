/*
 * Stores each desktop's variables as one JSON file and checks names, values, ownership and sizes
 * on the way in and out. A change runs from the access check under the settings lock to the
 * update, which holds the store lock while it reads the file, edits the map and replaces the file.
 * Loads go through the directory check and the file reader without a lock. Launches use a stricter
 * load that refuses reserved names, and the result can then be merged into a prepared environment.
 * Both locks are reached through one atomic pointer, which a scoped object can redirect.
 */
#include "environment/desktop_environments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "environment/files.h"
#include "host/handle.h"
#include "host/state.h"
#include "zintu/json/codec.h"
#include "zintu/os/atomic_file.h"
#include "zintu/os/io.h"
#include "zintu/os/unique_fd.h"
#include "zintu/runtime_files/environment.h"

namespace zintu::environment {

namespace {

constexpr std::string_view kBadName =
    "Use a variable name containing letters, digits and underscores, starting with a letter or underscore";
constexpr std::string_view kBadValue = "Keep each value within 64 KiB, without null characters";
constexpr std::string_view kTooMany = "Keep at most 64 environment values";
constexpr std::string_view kDirectoryUnopened = "The desktop environment directory could not be opened";
constexpr std::string_view kInvalidDirectory = "Invalid desktop environment directory";
constexpr std::string_view kFileUnopened = "Saved desktop environment could not be opened";
constexpr std::string_view kInvalidFile = "Invalid desktop environment file";

EnvironmentLocks g_default_locks;
// Writers load this pointer each time they take a lock, so a swap affects the next acquisition and
// not a guard already held.
std::atomic<EnvironmentLocks*> g_locks{&g_default_locks};

// The names the host sets on the commands it prepares, or that steer how a
// program loads code.
constexpr std::string_view kManagedNames[] = {
    "HOME",          "PATH",          "SHELL",           "TMPDIR",          "TMP",
    "TEMP",          "ENV",           "BASH_ENV",        "ZDOTDIR",         "NODE_OPTIONS",
    "NODE_PATH",     "PYTHONPATH",    "PYTHONHOME",      "RUBYOPT",         "RUBYLIB",
    "PERL5OPT",      "PERL5LIB",      "CODEX_HOME",      "CLAUDE_CONFIG_DIR", "CLAUDE_CODE_TMPDIR",
    "GROK_HOME",     "GROK_AUTH_FILE", "GROK_AUTH_PATH", "CURSOR_CONFIG_DIR", "AGENT_CLI_CREDENTIAL_STORE",
    "GH_CONFIG_DIR", "GH_PATH",       "GIT_CONFIG",      "SSH_AUTH_SOCK",   "BROWSER",
    "GH_BROWSER",    "HISTFILE",      "SSL_CERT_FILE",   "NODE_EXTRA_CA_CERTS", "REQUESTS_CA_BUNDLE"};
// Matched at the start of the name, underscore included: LD_PRELOAD is refused while LDAP_HOST
// passes this list. GIT_CONFIG without a suffix needs its own entry in the exact list above.
constexpr std::string_view kManagedPrefixes[] = {"ZINTU_", "LD_", "DYLD_", "XDG_", "GIT_CONFIG_"};
constexpr std::string_view kProviderKeys[] = {"GROQ_API_KEY", "MISTRAL_API_KEY", "DEEPSEEK_API_KEY",
                                              "OPENROUTER_API_KEY"};

// Plain ASCII ranges keep the result independent of the locale and turn away every byte of a
// non-ASCII UTF-8 character.
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The empty test must come first, since name[0] is read right after it. "_A1" passes; "1A" and
// "A-B" do not.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kVariableNameLimit) return false;
  if (!is_letter(name[0]) && name[0] != '_') return false;
  for (char c : name.substr(1)) {
    if (!is_letter(c) && !is_digit(c) && c != '_') return false;
  }
  return true;
}

std::filesystem::path desktop_file(const std::filesystem::path& dir, const Uuid& desktop) {
  return dir / (desktop.to_string() + ".json");
}

// Stops at the first reserved name in key order and returns that name's error.
[[nodiscard]] std::expected<void, AppError> check_saved_names(const DesktopEnvironment& environment) {
  for (const auto& [name, value] : environment) {
    if (auto reserved = check_reserved_variable(name); !reserved) return reserved;
  }
  return {};
}

}  // namespace

[[nodiscard]] std::expected<void, AppError> check_variable(std::string_view name, std::string_view value) {
  if (!valid_name(name)) return fail(kBadName);
  // The limit counts bytes, and 65,536 still passes. A null character would cut the value short,
  // because environment strings end at the first one.
  if (value.size() > kVariableValueLimit || value.find('\0') != std::string_view::npos) return fail(kBadValue);
  return {};
}

// The comparisons here are exact and case-sensitive, so "home" does not match HOME. Managed names
// are tested before provider names, which decides the message for a name that fits both.
[[nodiscard]] std::expected<void, AppError> check_reserved_variable(std::string_view name) {
  for (std::string_view managed : kManagedNames) {
    if (name == managed) return fail(kManagedVariable);
  }
  for (std::string_view prefix : kManagedPrefixes) {
    if (name.starts_with(prefix)) return fail(kManagedVariable);
  }
  if (providers::is_reserved_provider_env_name(name)) return fail(kProviderVariable);
  for (std::string_view key : kProviderKeys) {
    if (name == key) return fail(kProviderVariable);
  }
  return {};
}

// Has three outcomes: an error, an empty optional for a directory that is absent and not to be
// created, or the checked path. The descriptor serves only the checks and closes on return, so
// callers work with the path.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, AppError> open_environment_directory(
    const std::filesystem::path& data_dir, bool create) {
  // Links in the data directory's own path are resolved here, so O_NOFOLLOW below concerns just
  // the last component.
  auto root = canonical_path(data_dir);
  if (!root) return std::unexpected(std::move(root.error()));
  const std::filesystem::path dir = *root / kEnvironmentDir;
  // EEXIST is the normal case after the first save. Whatever already sits at that path is judged
  // by the open and fstat that follow.
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
  UniqueFd fd(os::retry_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd.valid()) {
    if (!create && errno == ENOENT) return std::optional<std::filesystem::path>();
    return fail(kDirectoryUnopened);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return fail(kInvalidDirectory);
  // Sets the exact mode, as the umask may have narrowed what mkdir gave and an existing directory
  // may have a wider one. It follows the owner check, so a refused directory is left unchanged.
  if (::fchmod(fd.get(), 0700) != 0) return std::unexpected(os_error(errno));
  return std::optional<std::filesystem::path>(dir);
}

[[nodiscard]] std::expected<DesktopEnvironment, AppError> read_environment_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer if a FIFO has this name; the regular-file
  // test below then refuses it.
  UniqueFd fd(os::retry_eintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd.valid()) {
    if (errno == ENOENT) return DesktopEnvironment{};
    return fail(kFileUnopened);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  // A link count other than 1 means the same file is reachable under another name, or under none
  // any more, and is refused.
  if (st.st_nlink != 1 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kEnvironmentFileLimit ||
      st.st_uid != ::geteuid()) {
    return fail(kInvalidFile);
  }
  // Even a plain read narrows the file to its owner. This comes after the checks, so a file that
  // fails them keeps its mode.
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(os_error(errno));
  auto bytes = os::read_bounded(fd.get(), kEnvironmentFileLimit);
  if (!bytes) return std::unexpected(os_error(bytes.error()));
  // Repeats the size test on the bytes read, since the file may have grown after fstat.
  if (bytes->size() > kEnvironmentFileLimit) return fail("Desktop environment exceeds limits");
  auto values = json::from_text<DesktopEnvironment>(*bytes);
  if (!values) {
    return std::unexpected(AppError::wrap(std::move(values.error()), "Saved desktop environment could not be read"));
  }
  if (values->size() > kEnvironmentEntryLimit) return fail(kTooMany);
  // Saved entries meet the same name and value rules as new ones, so an edited file cannot bring
  // in a malformed name. Reserved names are deliberately not tested here: such an entry can still
  // be listed and removed.
  for (const auto& [name, value] : *values) {
    if (auto checked = check_variable(name, value); !checked) return std::unexpected(std::move(checked.error()));
  }
  return std::move(*values);
}

[[nodiscard]] std::expected<DesktopEnvironment, AppError> load_desktop_environment(const std::filesystem::path& data_dir,
                                                                     const Uuid& desktop) {
  auto dir = open_environment_directory(data_dir, false);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // A missing directory means that nothing was saved yet, which callers see as an empty map.
  if (!*dir) return DesktopEnvironment{};
  return read_environment_file(desktop_file(**dir, desktop));
}

[[nodiscard]] std::expected<DesktopEnvironment, AppError> desktop_environment(const std::filesystem::path& data_dir,
                                                                const Uuid& desktop) {
  auto environment = load_desktop_environment(data_dir, desktop);
  if (!environment) return environment;
  // One reserved name fails the whole load; the entry is not silently skipped.
  if (auto checked = check_saved_names(*environment); !checked) return std::unexpected(std::move(checked.error()));
  return environment;
}

std::vector<std::string> environment_names(const DesktopEnvironment& environment) {
  std::vector<std::string> names;
  names.reserve(environment.size());
  for (const auto& [name, value] : environment) names.push_back(name);
  return names;
}

// Empty values are left out, so the result can be shorter than environment_names and the two must
// not be paired by index.
std::vector<std::string> environment_values(const DesktopEnvironment& environment) {
  std::vector<std::string> values;
  for (const auto& [name, value] : environment) {
    if (!value.empty()) values.push_back(value);
  }
  return values;
}

[[nodiscard]] std::expected<std::vector<std::string>, AppError> list_desktop_environment_names(
    const std::filesystem::path& data_dir, const Uuid& desktop) {
  // Uses the plain load, so a reserved name in the file still shows up in the list and can be
  // found for removal.
  auto environment = load_desktop_environment(data_dir, desktop);
  if (!environment) return std::unexpected(std::move(environment.error()));
  return environment_names(*environment);
}

[[nodiscard]] std::expected<std::vector<std::string>, AppError> update_desktop_environment(const std::filesystem::path& data_dir,
                                                                             const Uuid& desktop,
                                                                             std::string_view name,
                                                                             std::optional<std::string_view> value) {
  // An empty string is a value to be saved; only an absent optional means removal. Removal checks
  // just the form of the name, so a reserved entry can be taken out.
  if (value) {
    if (auto checked = check_variable(name, *value); !checked) return std::unexpected(std::move(checked.error()));
    if (auto reserved = check_reserved_variable(name); !reserved) return std::unexpected(std::move(reserved.error()));
  } else if (!valid_name(name)) {
    return fail(kBadName);
  }
  // Held from before the read until the file is replaced. Otherwise two writers could start from
  // the same map, and the later rename would drop the earlier change.
  auto guard = g_locks.load()->store.lock();
  if (!guard) return fail(kStorageUnavailable);
  auto dir = open_environment_directory(data_dir, true);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::filesystem::path target = desktop_file(**dir, desktop);
  auto environment = read_environment_file(target);
  if (!environment) return std::unexpected(std::move(environment.error()));
  if (value) {
    environment->insert_or_assign(std::string(name), std::string(*value));
    // Covers the entries that were already there too: while the file holds a reserved name,
    // setting any variable is refused until that name is removed.
    if (auto checked = check_saved_names(*environment); !checked) return std::unexpected(std::move(checked.error()));
  } else {
    environment->erase(std::string(name));
  }
  // Counted after the edit, so with 64 saved entries an existing one can still be overwritten,
  // while a new name makes 65 and is refused.
  if (environment->size() > kEnvironmentEntryLimit) return fail(kTooMany);
  const std::string text = json::to_json(*environment);
  // The limit applies to the JSON text, with names, quotes and escapes. Four values of 65,536
  // bytes already make 262,144 without them, so at most three full-size values fit. Testing before
  // the write keeps the old file, and the reader would refuse a larger one.
  if (text.size() > kEnvironmentFileLimit) return fail("Desktop environment exceeds 256 KiB");
  // Replacing the file in one step lets readers without a lock see either the old content or the
  // new, never a part.
  auto written = os::write_file_atomically(target, text, os::AtomicWrite{os::dot_tmp_name, 0600});
  if (!written) {
    // Only a failed rename gets the added message; other failing steps show the system's error
    // alone. Comparing through string_view compares the text of the call's name.
    if (std::string_view(written.error().call) == "rename") {
      return std::unexpected(AppError::wrap(os::as_app_error(written.error()), "Could not save desktop environment"));
    }
    return std::unexpected(os_error(written.error().code));
  }
  return environment_names(*environment);
}

[[nodiscard]] std::expected<void, AppError> check_environment_settings_access(host::Host& host, bool foreign_principal,
                                                                const Uuid& desktop) {
  // Refused before the state is loaded, so a foreign principal does not learn whether the desktop
  // exists.
  if (foreign_principal) return fail("Desktop environment settings require the local user");
  auto state = host::load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!state->desktop(desktop)) return fail("Desktop no longer exists");
  return {};
}

[[nodiscard]] std::expected<std::vector<std::string>, AppError> set_desktop_environment_variable(
    host::Host& host, bool foreign_principal, const Uuid& desktop, std::string_view name,
    std::optional<std::string_view> value) {
  // Taken before the store lock, which update_desktop_environment acquires inside. Code that needs
  // both must keep this order, or two threads could each wait for the other. Holding it across
  // both steps keeps another owner change from running between check and write.
  auto guard = g_locks.load()->settings.lock();
  if (!guard) return fail(kStorageUnavailable);
  if (auto allowed = check_environment_settings_access(host, foreign_principal, desktop); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  return update_desktop_environment(host::data_dir_of(host), desktop, name, value);
}

[[nodiscard]] std::expected<void, AppError> delete_desktop_environment(const std::filesystem::path& data_dir, const Uuid& desktop) {
  // Waits for a running update to finish, so its rename cannot bring the file back after the
  // unlink. The settings lock is not needed, as no access check is made here.
  auto guard = g_locks.load()->store.lock();
  if (!guard) return fail(kStorageUnavailable);
  auto dir_path = open_environment_directory(data_dir, false);
  if (!dir_path) return std::unexpected(std::move(dir_path.error()));
  if (!*dir_path) return {};
  UniqueFd dir(os::retry_eintr(
      [&] { return ::open((*dir_path)->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!dir.valid()) return std::unexpected(os_error(errno));
  const std::string name = desktop.to_string() + ".json";
  // An absent file does not return early but goes on to the flush, so a repeat after a failed
  // flush tries the flush again.
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
  if (auto synced = os::sync(dir.get()); !synced) return std::unexpected(os_error(synced.error()));
  return {};
}

void merge_desktop_environment(const DesktopEnvironment& saved, std::map<std::string, std::string>& target) {
  // try_emplace leaves existing keys alone, so the target wins: saved A=2, B=3 merged into A=1
  // gives A=1, B=3.
  for (const auto& [name, value] : saved) target.try_emplace(name, value);
}

// locks_ is declared before previous_, so the new locks are fully built before the exchange
// publishes their address. Nested scopes must end in reverse order, as each restores the pointer
// it found.
ScopedEnvironmentLocks::ScopedEnvironmentLocks() : previous_(g_locks.exchange(&locks_)) {}
// The body runs before the members are destroyed, so the pointer has left locks_ by the time they
// go. No guard on them may still be held then.
ScopedEnvironmentLocks::~ScopedEnvironmentLocks() { g_locks.store(previous_); }

}  // namespace zintu::environment
