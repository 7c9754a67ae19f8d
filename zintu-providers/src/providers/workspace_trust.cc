/*
 * Changes settings in the TOML and JSON preference files of two command-line tools, under home
 * folders named by environment variables. An edit reads the whole file, changes it in memory and
 * writes it back in one atomic step, so a failure on the way leaves the old file as it was. The
 * Codex path edits text through TomlDocument, while the Claude paths hand a callback to a shared
 * JSON routine. That callback reports an error, a change to save, or no change, which skips the
 * write.
 */
#include "zintu/providers/workspace_trust.h"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <vector>

#include "zintu/json/pretty.h"
#include "zintu/json/reader.h"
#include "zintu/launch/output.h"
#include "zintu/os/atomic_file.h"
#include "zintu/launch/home_files.h"
#include "zintu/os/paths.h"
#include "zintu/providers/toml_document.h"

namespace zintu::providers {
namespace {

// One shared error for a file that is too large, changed while being read, does not parse or has a
// member of the wrong kind. System call failures are reported as io errors with their code
// instead.
LaunchError bounded_file() { return LaunchError::protocol(std::string(kTrustNeedsBoundedFile)); }

// The variable must be present in `env`, not merely in the process environment. Its value then has
// to pass require_directory before a file name is joined to it.
LaunchResult<std::string> account_home(const Env& env, const char* variable) {
  const auto home = env.find(variable);
  if (home == env.end()) return std::unexpected(LaunchError::protocol(std::string(kTrustNeedsHome)));
  return require_directory(home->second, "private account home");
}

// The folder's key: its canonical path as text.
LaunchResult<std::string> folder_key(std::string_view cwd) {
  const std::expected<std::string, int> resolved = os::canonical_path(std::string(cwd));
  if (!resolved) return std::unexpected(LaunchError::io(resolved.error()));
  return os_str_to_utf8(*resolved);
}

}  // namespace

// Has three outcomes: the text, an empty optional when there is no file, or an error. A missing
// file counts as success, so callers can start a new document.
LaunchResult<std::optional<std::string>> read_private_preferences(const std::string& path) {
  using Status = CheckedRead::Status;
  CheckedRead read = read_checked_file(path, kMaxPreferencesBytes, false);
  switch (read.status) {
    case Status::Read: return std::optional<std::string>(std::move(read.bytes));
    case Status::Missing: return std::optional<std::string>();
    case Status::Replaced:
    case Status::Grew: return std::unexpected(bounded_file());
    case Status::OpenFailed:
    case Status::StatFailed:
    case Status::ReadFailed: break;
  }
  // Reached only from the three failed statuses that break out of the switch, where `read.error`
  // holds the cause.
  return std::unexpected(LaunchError::io(read.error));
}

LaunchResult<void> write_private_preferences(const std::string& path, std::string_view contents) {
  // The same limit as for reading, so a file written here is not refused for its size next time.
  // Contents of exactly the limit still pass.
  if (contents.size() > kMaxPreferencesBytes) return std::unexpected(bounded_file());
  // The fresh UUID keeps two writers from picking the same temporary name. Mode 0600 leaves the
  // file to its owner alone.
  const os::AtomicWrite how{[] { return ".zintu-trust-" + new_uuid_text(); }, 0600};
  if (auto written = os::write_file_atomically(path, contents, how); !written) {
    return std::unexpected(LaunchError::io(written.error().code));
  }
  return {};
}

LaunchResult<void> codex_trust_workspace(const Env& env, std::string_view cwd, std::string_view sandbox_mode,
                                         std::string_view approval_policy) {
  LaunchResult<std::string> home = account_home(env, "CODEX_HOME");
  if (!home) return std::unexpected(std::move(home.error()));
  const std::string path = os::join_path(*home, "config.toml");
  LaunchResult<std::optional<std::string>> bytes = read_private_preferences(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::optional<TomlDocument> doc = TomlDocument::parse(bytes->value_or(""));
  if (!doc) return std::unexpected(bounded_file());

  // The edits build on one another inside `doc` and the chain stops at the first refusal. Nothing
  // reaches the disk before the write at the end, so a refused key never leaves a half-edited
  // file.
  if (!doc->set_string(std::vector<std::string>{"sandbox_mode"}, sandbox_mode) ||
      !doc->set_string(std::vector<std::string>{"approval_policy"}, approval_policy) ||
      // The host updates the tool: the terminal never offers an update of its own.
      !doc->set_bool(std::vector<std::string>{"check_for_update_on_startup"}, false) ||
      // Nor does any of its processes (the screen, its session server) send
      // metrics to the vendor's experiment server, its default exporter.
      !doc->holds_table_or_nothing(std::vector<std::string>{"otel"}) ||
      !doc->set_string(std::vector<std::string>{"otel", "metrics_exporter"}, "none") ||
      !doc->holds_table_or_nothing(std::vector<std::string>{"projects"})) {
    return std::unexpected(bounded_file());
  }
  LaunchResult<std::string> folder = folder_key(cwd);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // The folder is one path element, so dots and slashes in it do not split the key. With no
  // `projects` table yet, a `[projects.<folder>]` header is appended with `trust_level =
  // "trusted"` below it; if the folder already has that key, only its value is replaced.
  if (!doc->set_string(std::vector<std::string>{"projects", *folder, "trust_level"}, "trusted")) {
    return std::unexpected(bounded_file());
  }
  return write_private_preferences(path, doc->text());
}

namespace {

// Edits the JSON preferences file at `path`; `edit` changes the parsed
// top-level object and says whether it changed.
template <class Edit>
LaunchResult<void> edit_json_preferences(const std::string& path, Edit edit) {
  LaunchResult<std::optional<std::string>> bytes = read_private_preferences(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));

  json::Value doc = json::Object();
  // A file that exists but is empty still goes to the parser; only a missing one starts from the
  // new object.
  if (*bytes) {
    auto parsed = json::parse_value(**bytes);
    if (!parsed) return std::unexpected(bounded_file());
    doc = std::move(*parsed);
  }
  // `top` points into `doc`, so what the callback changes is what gets printed below. A top level
  // that is an array or a plain value is refused.
  json::Object* top = doc.if_object();
  if (top == nullptr) return std::unexpected(bounded_file());
  LaunchResult<bool> changed = edit(*top);
  if (!changed) return std::unexpected(std::move(changed.error()));
  // Without a change the file is not rewritten, and a missing one is not created.
  if (!*changed) return {};
  return write_private_preferences(path, json::to_pretty_text(doc));
}

// Edits the Claude configuration folder's preferences: .config.json when it
// exists, else .claude.json.
template <class Edit>
LaunchResult<void> edit_claude_preferences(const Env& env, Edit edit) {
  LaunchResult<std::string> home = account_home(env, "CLAUDE_CONFIG_DIR");
  if (!home) return std::unexpected(std::move(home.error()));
  std::string path = os::join_path(*home, ".config.json");
  struct stat st {};
  // lstat does not follow links, so a symbolic link by this name counts as existing even when its
  // target is gone. Errors other than ENOENT stop here, since falling back could edit the wrong
  // one of the two files.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(LaunchError::io(errno));
    path = os::join_path(*home, ".claude.json");
  }
  return edit_json_preferences(path, std::move(edit));
}

// The member `name` of `parent`, appended empty when missing; none when it
// holds something of another kind.
json::Value* member_of_kind(json::Object& parent, std::string_view name, json::Value empty) {
  json::Value* member = parent.find(name);
  if (member == nullptr) return &parent.push_back(name, std::move(empty));
  // A JSON null is also another kind: it is refused, not replaced, so the user's data is not
  // overwritten.
  return member->kind() == empty.kind() ? member : nullptr;
}

}  // namespace

// Reports a change even if the flag was already true, so a successful call rewrites the file.
// Other members of the folder's entry are kept.
LaunchResult<void> claude_trust_workspace(const Env& env, std::string_view cwd) {
  return edit_claude_preferences(env, [&](json::Object& top) -> LaunchResult<bool> {
    json::Value* projects = member_of_kind(top, "projects", json::Object());
    if (projects == nullptr) return std::unexpected(bounded_file());
    LaunchResult<std::string> folder = folder_key(cwd);
    if (!folder) return std::unexpected(std::move(folder.error()));
    json::Value* entry = member_of_kind(*projects->if_object(), *folder, json::Object());
    if (entry == nullptr) return std::unexpected(bounded_file());
    entry->if_object()->insert_or_assign("hasTrustDialogAccepted", true);
    return true;
  });
}

std::string claude_key_mark(std::string_view key) {
  // Takes the last bytes of the key, or the whole key when it is no longer than the limit.
  // Comparing sizes first keeps the unsigned subtraction from wrapping. A key one byte over the
  // limit loses just its first byte.
  return std::string(key.substr(key.size() > kClaudeKeyMarkBytes ? key.size() - kClaudeKeyMarkBytes : 0));
}

LaunchResult<void> claude_approve_api_key(const Env& env) {
  const auto key = env.find("ANTHROPIC_API_KEY");
  // No key means nothing to approve: this succeeds before the configuration folder is even looked
  // up.
  if (key == env.end() || key->second.empty()) return {};
  const std::string mark = claude_key_mark(key->second);
  return edit_claude_preferences(env, [&](json::Object& top) -> LaunchResult<bool> {
    json::Value* responses = member_of_kind(top, "customApiKeyResponses", json::Object());
    if (responses == nullptr) return std::unexpected(bounded_file());
    json::Value* approved = member_of_kind(*responses->if_object(), "approved", json::Array());
    json::Value* rejected = member_of_kind(*responses->if_object(), "rejected", json::Array());
    if (approved == nullptr || rejected == nullptr) return std::unexpected(bounded_file());
    // Elements that are not strings never match, so they stay in the lists.
    const auto is_mark = [&](const json::Value& v) { return v.if_string() && v.if_string()->view() == mark; };
    // The mark must leave `rejected` as well as enter `approved`. With approved [] and rejected
    // [mark], the first call gives [mark] and [] and saves; a second finds nothing to do and
    // returns false. An empty list added just above does not count as a change by itself.
    bool changed = rejected->if_array()->erase_if(is_mark) > 0;
    if (std::ranges::none_of(*approved->if_array(), is_mark)) {
      approved->if_array()->push_back(json::Value(mark));
      changed = true;
    }
    return changed;
  });
}

LaunchResult<void> claude_accept_full_access(const Env& env) {
  LaunchResult<std::string> home = account_home(env, "CLAUDE_CONFIG_DIR");
  if (!home) return std::unexpected(std::move(home.error()));
  return edit_json_preferences(os::join_path(*home, "settings.json"), [](json::Object& top) -> LaunchResult<bool> {
    const json::Value* accepted = top.find(kClaudeFullAccessAccepted);
    // Only a boolean true counts as accepted. False or a value of another kind is overwritten
    // below.
    if (accepted != nullptr && accepted->is_bool() && accepted->as_bool()) return false;
    top.insert_or_assign(kClaudeFullAccessAccepted, true);
    return true;
  });
}

}  // namespace zintu::providers
