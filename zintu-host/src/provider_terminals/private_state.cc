/*
 * Treats a state file as usable only after the opened descriptor itself passes the ownership and
 * permission checks, then reads it under a byte limit. The Antigravity configuration takes that
 * path first, then JSON parsing, then checks on its paths and token, and the first failure ends
 * the chain. The environment variant only supplies the two inputs. Delivery readiness is a
 * separate, pure decision on an already parsed state. The JSON tables at the end tie the keys in
 * the files to the struct members.
 */
#include "provider_terminals/private_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "provider_terminals/os_error.h"
#include "zintu/json/codec.h"
#include "zintu/json/ops.h"
#include "zintu/launch/provider_facts.h"
#include "zintu/os/io.h"
#include "zintu/os/paths.h"
#include "zintu/os/utf8.h"

namespace zintu::provider_terminals {

namespace {

constexpr std::string_view kUnavailable = "Private terminal state is unavailable";
constexpr std::string_view kInvalidConfig = "Invalid native inbox configuration";

// Accepts both letter cases, although fresh_hex_token writes lower case only; 63 or 65 digits fail
// on length before any character is looked at.
bool is_hex_token(std::string_view token) {
  return token.size() == 64 && std::ranges::all_of(token, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Whether `path`'s parent is `dir` (two paths without a parent match too).
bool beside(std::string_view path, const std::optional<std::string>& dir) {
  const std::optional<std::string> parent = os::parent_path(path);
  // When just one side lacks a parent the answer is false, so the comparison below always has two
  // real directories.
  if (!parent || !dir) return !parent && !dir;
  return os::same_path(*parent, *dir);
}

// The view points into the process environment, so it stays valid only while that variable is not
// changed.
std::optional<std::string_view> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !os::is_valid_utf8(value)) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

[[nodiscard]] std::expected<UniqueFd, AppError> open_private_terminal_state(const std::string& path, std::size_t limit) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the file type check below
  // then refuses it. O_CLOEXEC keeps the descriptor out of programs started later.
  UniqueFd fd(os::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd.valid()) return std::unexpected(system_error(errno));
  struct stat st {};
  // Asks the descriptor, not the path, so the answers hold for the very file that is read even if
  // the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error(errno));
  // The limit is inclusive. A second hard link is refused because the file could then be reached
  // under another name. For the mode, 0600 & 077 is 0 and passes, while 0640 & 077 is 040 and
  // fails.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || static_cast<std::size_t>(st.st_size) > limit ||
      (st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
    return fail(kUnavailable);
  }
  return fd;
}

// Borrows the descriptor; the caller keeps it and closes it.
[[nodiscard]] std::expected<std::string, AppError> read_opened_terminal_state(const UniqueFd& fd, std::size_t limit) {
  auto bytes = os::read_bounded(fd.get(), limit);
  if (!bytes) return std::unexpected(system_error(bytes.error()));
  if (bytes->size() > limit) return fail("Private terminal state is too large");
  return std::move(*bytes);
}

[[nodiscard]] std::expected<std::string, AppError> read_private_terminal_state(const std::string& path, std::size_t limit) {
  auto fd = open_private_terminal_state(path, limit);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return read_opened_terminal_state(*fd, limit);
}

[[nodiscard]] std::expected<AntigravityInboxConfig, AppError> read_antigravity_inbox_config(std::optional<std::string_view> provider,
                                                                              std::optional<std::string_view> inbox) {
  // An unset provider compares unequal to the id, so it is refused here too.
  if (provider != providers::provider_facts(domain::Provider::Antigravity).id) return fail("Not an Antigravity terminal");
  if (!inbox) return fail("Missing native inbox");
  if (!os::is_absolute_path(*inbox)) return fail("Invalid native inbox path");
  auto bytes = read_private_terminal_state(std::string(*inbox), kMostInboxConfigBytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto config = json::from_text<AntigravityInboxConfig>(*bytes);
  if (!config) return std::unexpected(std::move(config.error()));

  // Log and state file must share the configuration's own directory: for
  // /run/a/antigravity-inbox.json, /run/a/native.log passes and /tmp/native.log fails. Program,
  // working folder and settings may lie anywhere but must be absolute.
  const std::optional<std::string> dir = os::parent_path(*inbox);
  if (!os::is_absolute_path(config->program) || !os::is_absolute_path(config->cwd) || !os::is_absolute_path(config->settings) ||
      !beside(config->log, dir) || !beside(config->visible, dir) || !is_hex_token(config->token)) {
    return fail(kInvalidConfig);
  }
  return config;
}

[[nodiscard]] std::expected<AntigravityInboxConfig, AppError> antigravity_inbox_from_env() {
  return read_antigravity_inbox_config(utf8_env("ZINTU_TUI_PROVIDER"), utf8_env("ZINTU_ANTIGRAVITY_INBOX"));
}

bool native_state_accepts_delivery(const VisibleState& visible, std::string_view cwd) {
  // A list of accepted states, so an unknown or empty state refuses delivery. A pending approval
  // refuses it even when the state is listed.
  constexpr std::string_view kReady[] = {"thinking", "tool_use", "working", "idle"};
  return os::same_path(visible.cwd, cwd) && !visible.approval && std::ranges::find(kReady, visible.state) != std::end(kReady);
}

// ----- JSON descriptions -----

const json::Record& json_description(json::Tag<AntigravityInboxConfig>) {
  using C = AntigravityInboxConfig;
  // The quoted names are the keys in the file, so renaming one breaks the reading of
  // configurations already written.
  static constexpr json::Field kFields[] = {
      json::field<&C::program>("program").with(json::kPathString),
      json::field<&C::token>("token"),
      json::field<&C::log>("log").with(json::kPathString),
      json::field<&C::visible>("visible").with(json::kPathString),
      json::field<&C::cwd>("cwd").with(json::kPathString),
      json::field<&C::settings>("settings").with(json::kPathString),
      json::field<&C::status_wrapper>("status_wrapper"),
      json::field<&C::status_command>("status_command"),
  };
  // Static, like the field table, so the returned reference stays valid after the call.
  static constexpr json::Record kRecord = json::record("Config", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<VisibleState>) {
  static constexpr json::Field kFields[] = {
      json::field<&VisibleState::conversation>("conversation"),
      json::field<&VisibleState::cwd>("cwd").with(json::kPathString),
      json::field<&VisibleState::state>("state"),
      json::field<&VisibleState::approval>("approval"),
  };
  static constexpr json::Record kRecord = json::record("Visible", kFields);
  return kRecord;
}

}  // namespace zintu::provider_terminals
