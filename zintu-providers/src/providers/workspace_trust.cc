#include "zintu/providers/workspace_trust.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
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

LaunchError bounded_file() { return LaunchError::protocol(std::string(kTrustNeedsBoundedFile)); }

LaunchResult<std::string> account_home(const Env& env, const char* variable) {
  const auto home = env.find(variable);
  if (home == env.end()) return std::unexpected(LaunchError::protocol(std::string(kTrustNeedsHome)));
  return require_directory(home->second, "private account home");
}

// The folder's key: its canonical path as text.
LaunchResult<std::string> folder_key(std::string_view cwd) {
  char resolved[PATH_MAX];
  if (::realpath(std::string(cwd).c_str(), resolved) == nullptr) return std::unexpected(LaunchError::io(errno));
  return os_str_to_utf8(resolved);
}

}  // namespace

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
  return std::unexpected(LaunchError::io(read.error));
}

LaunchResult<void> write_private_preferences(const std::string& path, std::string_view contents) {
  if (contents.size() > kMaxPreferencesBytes) return std::unexpected(bounded_file());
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

  if (!doc->set_string(std::vector<std::string>{"sandbox_mode"}, sandbox_mode) ||
      !doc->set_string(std::vector<std::string>{"approval_policy"}, approval_policy) ||
      !doc->holds_table_or_nothing(std::vector<std::string>{"projects"})) {
    return std::unexpected(bounded_file());
  }
  LaunchResult<std::string> folder = folder_key(cwd);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (!doc->set_string(std::vector<std::string>{"projects", *folder, "trust_level"}, "trusted")) {
    return std::unexpected(bounded_file());
  }
  return write_private_preferences(path, doc->text());
}

LaunchResult<void> claude_trust_workspace(const Env& env, std::string_view cwd) {
  LaunchResult<std::string> home = account_home(env, "CLAUDE_CONFIG_DIR");
  if (!home) return std::unexpected(std::move(home.error()));
  std::string path = os::join_path(*home, ".config.json");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(LaunchError::io(errno));
    path = os::join_path(*home, ".claude.json");
  }
  LaunchResult<std::optional<std::string>> bytes = read_private_preferences(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));

  json::Value doc = json::Object();
  if (*bytes) {
    auto parsed = json::parse_value(**bytes);
    if (!parsed) return std::unexpected(bounded_file());
    doc = std::move(*parsed);
  }
  json::Object* top = doc.if_object();
  if (top == nullptr) return std::unexpected(bounded_file());
  json::Value* projects = top->find("projects");
  if (projects == nullptr) projects = &top->push_back("projects", json::Object());
  if (!projects->is_object()) return std::unexpected(bounded_file());

  LaunchResult<std::string> folder = folder_key(cwd);
  if (!folder) return std::unexpected(std::move(folder.error()));
  json::Object& folders = *projects->if_object();
  json::Value* entry = folders.find(*folder);
  if (entry == nullptr) entry = &folders.push_back(*folder, json::Object());
  if (!entry->is_object()) return std::unexpected(bounded_file());
  entry->if_object()->insert_or_assign("hasTrustDialogAccepted", true);
  return write_private_preferences(path, json::to_pretty_text(doc));
}

}  // namespace zintu::providers
