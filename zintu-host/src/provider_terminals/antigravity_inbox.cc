/*
 * Prepares an Antigravity launch so that a bridge command serves as its status line and an inbox
 * configuration is ready in the run directory. prepare_antigravity_inbox_files drives the work: it
 * probes the version, reads the private settings, recovers the user's own status line, writes the
 * run's files, rewrites the settings and only then extends the terminal's environment and
 * arguments. The settings carry state from one launch to the next: a bookkeeping member keeps the
 * user's original line beside the installed one, so a later launch can tell them apart. The device
 * and inode seen at the read are handed to rewrite_private_settings, which refuses any other file.
 */
#include "provider_terminals/antigravity_inbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include "provider_terminals/private_state.h"
#include "provider_terminals/session_process.h"
#include "zintu/json/codec.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/launch/provider_facts.h"
#include "zintu/provider_start/helper.h"
#include "zintu/os/io.h"
#include "zintu/os/paths.h"
#include "zintu/os/text.h"
#include "zintu/os/utf8.h"

namespace zintu::provider_terminals {

namespace {

constexpr std::string_view kInvalidSettings = "Invalid private Antigravity settings";
constexpr std::string_view kStatusLine = "statusLine";
// Member of the settings that holds `original` and `installed`; users_status_line reads it back at
// the next launch.
constexpr std::string_view kBookkeeping = "zintuTerminalStatusLine";
constexpr std::string_view kInboxFile = "antigravity-inbox.json";
constexpr std::string_view kLogFile = "antigravity-native.log";
constexpr std::string_view kVisibleFile = "antigravity-visible.json";

AppError antigravity_system_error(int err) { return AppError::from_failure(os_failure(err)); }

// Gives a copy, or JSON null when `object` is not an object or lacks the key, so callers cannot
// tell an absent member from an explicit null.
json::Value member_or_null(const json::Value& object, std::string_view key) {
  const json::Object* members = object.if_object();
  const json::Value* found = members ? members->find(key) : nullptr;
  return found ? *found : json::Value();
}

// The pointer points into `status_line`, which must outlive it; null when there is no object, no
// command, or a command that is not a string.
const json::String* text_command(const json::Value& status_line) {
  const json::Object* members = status_line.if_object();
  const json::Value* command = members ? members->find("command") : nullptr;
  return command ? command->if_string() : nullptr;
}

// The status line the user had before the host's one: the saved original
// with the user's later changes of the three switches, while the host's own
// line is still in place; otherwise the current line.
[[nodiscard]] std::expected<json::Value, AppError> users_status_line(const json::Object& settings, const json::Value& current) {
  const json::Value* bookkeeping = settings.find(kBookkeeping);
  if (!bookkeeping) return current;
  const json::Value installed = member_or_null(*bookkeeping, "installed");
  const json::String* installed_command = text_command(installed);
  const json::Value current_command = member_or_null(current, "command");
  // A different command means that the line was replaced since the install, so the current line
  // counts as the user's and the saved original is ignored.
  if (!installed_command || current_command.if_string() == nullptr ||
      *current_command.if_string() != *installed_command) {
    return current;
  }
  json::Value user = member_or_null(*bookkeeping, "original");
  for (const std::string_view key : {"enabled", "padding", "stack_with_default"}) {
    json::Value now = member_or_null(current, key);
    // Comparing with the installed value, not the original, separates the user's edits from what
    // the host set. With padding installed as 0 and now 2, the 2 is carried into the original; if
    // both are 0, the original's padding stays. A switch removed since the install is carried over
    // as null.
    if (now == member_or_null(installed, key)) continue;
    // There may have been no status line originally; a changed switch then needs an object to live
    // in.
    if (user.is_null()) user = json::Object();
    if (!user.is_object()) return fail(kInvalidSettings);
    user.as_object().insert_or_assign(std::string(key), std::move(now));
  }
  return user;
}

// realpath allocates the result, which must be freed here, and fails with errno when the path does
// not exist.
[[nodiscard]] std::expected<std::string, AppError> absolute_resolved(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(antigravity_system_error(errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Looks the program up as the child would, with the child's PATH and working directory, then
// follows symbolic links to the final path. Every failure gives the same message, whichever step
// it came from.
[[nodiscard]] std::expected<std::string, AppError> resolve_antigravity_program(const terminal::CommandSpec& command) {
  auto env = terminal::build_child_environment(command.env);
  if (!env) return fail("Antigravity CLI is unavailable");
  auto cwd = absolute_resolved(command.cwd);
  if (!cwd) return fail("Antigravity CLI is unavailable");
  auto found = terminal::resolve_program(command.program, *cwd, (*env)["PATH"]);
  if (!found) return fail("Antigravity CLI is unavailable");
  auto resolved = absolute_resolved(*found);
  if (!resolved) return fail("Antigravity CLI is unavailable");
  return resolved;
}

}  // namespace

bool antigravity_supports_inbox(std::string_view version) {
  version = os::trim_ascii_space(version);
  std::uint32_t parts[3] = {};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = version.find('.');
    // The first two parts must be followed by a dot and the third must not.
    if ((i < 2) == (dot == std::string_view::npos)) return false;
    const auto number = version_number(version.substr(0, dot), false);
    if (!number) return false;
    parts[i] = *number;
    version = dot == std::string_view::npos ? std::string_view() : version.substr(dot + 1);
  }
  const auto [major, minor, patch] = parts;
  return major >= 2 || (major == 1 && (minor >= 3 || (minor == 2 && patch >= 13)));
}

// Builds one command line from separate words: each passes through single_quote so that spaces in
// it do not split it, and the fixed subcommand comes last.
[[nodiscard]] std::expected<std::string, AppError> antigravity_status_wrapper(std::string_view program,
                                                                std::span<const std::string> args) {
  if (!os::is_valid_utf8(program)) return fail("Invalid bridge path");
  std::string wrapper = providers::single_quote(program);
  for (const std::string& arg : args) {
    wrapper.push_back(' ');
    wrapper += providers::single_quote(arg);
  }
  wrapper += " antigravity-state";
  return wrapper;
}

[[nodiscard]] std::expected<void, AppError> prepare_antigravity_inbox_files(terminal::CommandSpec& terminal,
                                                              const std::string& run_dir, const std::string& home,
                                                              std::string_view bridge_program,
                                                              std::span<const std::string> bridge_args,
                                                              std::chrono::milliseconds probe_limit) {
  // An Antigravity without the inbox is launched unchanged.
  if (!probe_provider_version(terminal, antigravity_supports_inbox, probe_limit)) return {};

  // The private settings, remembered by identity for the rewrite.
  const std::string settings_path = os::join_path(home, ".gemini/antigravity-cli/settings.json");
  auto settings_fd = open_private_terminal_state(settings_path, kMostAntigravitySettingsBytes);
  if (!settings_fd) return std::unexpected(std::move(settings_fd.error()));
  struct stat read_stat {};
  // Taken from the same descriptor the text is read from, so the identity belongs to the file that
  // is parsed.
  if (::fstat(settings_fd->get(), &read_stat) != 0) return std::unexpected(antigravity_system_error(errno));
  auto bytes = read_opened_terminal_state(*settings_fd, kMostAntigravitySettingsBytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  settings_fd->reset();
  auto parsed = json::parse_value(*bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!parsed->is_object()) return fail(kInvalidSettings);
  // A reference into `parsed`: the changes made through it below are what the final to_text writes
  // out.
  json::Object& settings = parsed->as_object();

  // The user's status line and command.
  const json::Value current = member_or_null(*parsed, kStatusLine);
  auto user = users_status_line(settings, current);
  if (!user) return std::unexpected(std::move(user.error()));
  const json::Value user_enabled = member_or_null(*user, "enabled");
  std::optional<std::string> user_command;
  // Only an explicit false drops the user's command; a missing or non-boolean `enabled` leaves it
  // in force.
  if (!(user_enabled.is_bool() && !user_enabled.as_bool())) {
    if (const json::String* command = text_command(*user)) user_command = *command;
  }

  // The host's status line over it.
  auto wrapper = antigravity_status_wrapper(bridge_program, bridge_args);
  if (!wrapper) return std::unexpected(std::move(wrapper.error()));
  // Starts from a copy of the user's line so that its other members, such as padding, survive;
  // `user` itself stays unchanged for the bookkeeping.
  json::Value installed = user->is_object() ? *user : json::Value(json::Object());
  installed.as_object().insert_or_assign("type", "command");
  installed.as_object().insert_or_assign("command", *wrapper);
  installed.as_object().insert_or_assign("enabled", true);
  // Without a user command to run, the user's `enabled` decides on stacking with the default line:
  // false gives false, while true or no value gives true. The installed line itself stays enabled
  // either way, since the bridge needs it.
  if (!user_command) {
    installed.as_object().insert_or_assign("stack_with_default", user_enabled.is_bool() ? user_enabled.as_bool() : true);
  }

  // The bridge's configuration and the empty native log.
  auto program = resolve_antigravity_program(terminal);
  if (!program) return std::unexpected(std::move(program.error()));
  auto cwd = absolute_resolved(terminal.cwd);
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  // `status_wrapper` is the same text as the installed command, and `status_command` stays empty
  // when the user has no command or disabled the line.
  AntigravityInboxConfig config{
      .program = std::move(*program),
      .token = fresh_hex_token(),
      .log = os::join_path(run_dir, kLogFile),
      .visible = os::join_path(run_dir, kVisibleFile),
      .cwd = std::move(*cwd),
      .settings = settings_path,
      .status_wrapper = *wrapper,
      .status_command = user_command,
  };
  const std::string inbox_path = os::join_path(run_dir, kInboxFile);
  // A folder whose path is not UTF-8 has no JSON form: refused, not written garbled.
  auto config_text = json::to_json_checked(config);
  if (!config_text) return std::unexpected(std::move(config_text.error()));
  // Both files are written before the settings change, so a failure here leaves the user's
  // settings as they were.
  if (auto written = write_new_private_file(inbox_path, *config_text); !written) return written;
  if (auto written = write_new_private_file(config.log, ""); !written) return written;

  // The settings rewritten in place, unless the file was replaced.
  json::Object bookkeeping;
  // `user` is moved from here, so everything derived from it must be computed above.
  bookkeeping.push_back("original", std::move(*user));
  bookkeeping.push_back("installed", installed);
  settings.insert_or_assign(std::string(kBookkeeping), std::move(bookkeeping));
  settings.insert_or_assign(std::string(kStatusLine), std::move(installed));
  if (auto rewritten = rewrite_private_settings(settings_path, read_stat.st_dev, read_stat.st_ino,
                                                json::to_text(*parsed));
      !rewritten) {
    return rewritten;
  }

  // The terminal finds the inbox and names its token and log.
  terminal.env["ZINTU_ANTIGRAVITY_INBOX"] = inbox_path;
  terminal.env["ZINTU_TUI_PROVIDER"] = providers::provider_facts(domain::Provider::Antigravity).id;
  // The token and log path must equal those in the inbox configuration, so both come from
  // `config`. Being the last step, this leaves the arguments unextended after any earlier failure.
  terminal.args.insert(terminal.args.end(), {"--csrf_token", config.token, "--log-file", config.log});
  return {};
}

// Writes over the existing file rather than renaming a new one into place, so its inode, owner and
// mode stay the same.
[[nodiscard]] std::expected<void, AppError> rewrite_private_settings(const std::string& path, dev_t device, ino_t inode,
                                                       std::string_view text) {
  // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps the open from
  // hanging on a FIFO without a reader. O_TRUNC is left out because nothing may be erased before
  // the checks below pass.
  UniqueFd fd(os::retry_eintr([&] { return ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  struct stat st {};
  // Checked on the open descriptor, so the file tested is the one written. It must be a regular
  // file with a single link, owned by the effective user, closed to group and others (0600 passes,
  // 0640 does not), and the one read earlier.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      st.st_uid != ::geteuid() || static_cast<std::size_t>(st.st_size) > kMostAntigravitySettingsBytes ||
      (st.st_mode & 077) != 0 || st.st_dev != device || st.st_ino != inode) {
    return fail("Private settings were replaced");
  }
  if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(antigravity_system_error(errno));
  if (auto written = os::write_all(fd.get(), text); !written) {
    return std::unexpected(antigravity_system_error(written.error()));
  }
  return {};
}

}  // namespace zintu::provider_terminals
