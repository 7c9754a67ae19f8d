#include "zintu/opencode_store/store.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/os/paths.h"
#include "zintu/provider_start/helper.h"
#include "zintu/launch/output.h"
#include "zintu/os/utf8.h"
#include "zintu/launch/home_files.h"
#include "zintu/runtime_files/environment.h"

namespace zintu::providers {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxDocument = 1048576;
constexpr std::size_t kMaxCredentials = 128;
constexpr std::size_t kMaxIntegrationId = 1024;
constexpr std::size_t kCommandOutputCap = 16384;

LaunchError verify() { return LaunchError::invalid_path(std::string(kOpenCodeVerifyStore)); }
LaunchError unavailable() { return LaunchError::invalid_path(std::string(kOpenCodeSessionUnavailable)); }
LaunchError migration_pending() { return LaunchError::invalid_path(std::string(kOpenCodeMigrationPending)); }

// A plain regular file with one link, or absent; anything else, or a status
// that cannot be read, is refused.
LaunchResult<bool> plain_file_present(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(verify());
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return std::unexpected(verify());
  return true;
}

LaunchResult<std::optional<store::Connection>> open_in(const Env& env, bool writable) {
  LaunchResult<std::string> dir = opencode_data_dir(env);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return open_opencode_db(os::join_path(*dir, "opencode.db"), writable);
}

const std::string* private_home(const LaunchAccount& account) {
  if (const auto* home = std::get_if<LaunchAccount::Home>(&account.v)) return &home->home;
  if (const auto* key = std::get_if<LaunchAccount::ApiKey>(&account.v)) return &key->home;
  return nullptr;
}

bool exited_successfully(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string without_trailing_slashes(std::string_view key) {
  while (key.ends_with('/')) key.remove_suffix(1);
  return std::string(key);
}

[[nodiscard]] std::expected<std::int64_t, AppError> integer_at(const store::Row& row) { return row.integer(0); }
[[nodiscard]] std::expected<std::string, AppError> text_at(const store::Row& row) { return row.text(0); }

struct Credential {
  std::string id;
  std::string integration;
  json::Value value;
};

// The rows of a credential document and its well-known integrations.
struct Injection {
  std::vector<Credential> rows;
  std::vector<std::string> well_known;
};

Injection rows_of(const json::Object& document) {
  Injection out;
  for (const json::Member& entry : document) {
    const std::optional<std::string_view> type = first_string_field(entry.value, {"type"});
    const char* secret_member = type == "wellknown" ? "token" : type == "api" ? "key" : nullptr;
    if (secret_member == nullptr) continue;
    const std::optional<std::string_view> secret = first_string_field(entry.value, {secret_member});
    if (!secret || secret->empty()) continue;
    const std::string integration = without_trailing_slashes(entry.key);
    const json::Value* marked = json_member(entry.value, "zintuWellKnown");
    if (type == "wellknown" || (marked != nullptr && marked->is_bool() && marked->as_bool())) {
      out.well_known.push_back(integration);
    }
    std::string uuid = new_uuid_text();
    std::erase(uuid, '-');
    const json::Value* metadata = json_member(entry.value, "metadata");
    json::Object value;
    value.push_back("type", "key");
    value.push_back("key", *secret);
    value.push_back("metadata", metadata != nullptr ? *metadata : json::Value(json::Object()));
    out.rows.push_back(Credential{"cred_zintu_" + uuid, integration, std::move(value)});
  }
  return out;
}

std::string rows_text(const std::vector<Credential>& rows) {
  json::Array list;
  for (const Credential& row : rows) {
    json::Object o;
    o.push_back("id", row.id);
    o.push_back("integrationID", row.integration);
    o.push_back("label", "Zintu account");
    o.push_back("active", true);
    o.push_back("value", row.value);
    list.emplace_back(std::move(o));
  }
  return json::to_text(json::Value(std::move(list)));
}

std::string string_list_text(const std::vector<std::string>& items) {
  json::Array list;
  for (const std::string& item : items) list.emplace_back(item);
  return json::to_text(json::Value(std::move(list)));
}

// The statements of the injection, inside the caller's transaction.
LaunchResult<void> replace_credentials(store::Connection& db, const Injection& injection) {
  if (!store::execute(db, "DELETE FROM credential")) return std::unexpected(verify());
  for (const Credential& row : injection.rows) {
    const std::string value = json::to_text(row.value);
    if (!store::execute(db,
                        "INSERT INTO credential(id,integration_id,label,value,active,time_created,time_updated) "
                        "VALUES(?1,?2,'Zintu account',?3,1,0,0)",
                        {store::Text{row.id}, store::Text{row.integration}, store::Text{value}})) {
      return std::unexpected(verify());
    }
  }
  LaunchResult<bool> kv = opencode_table_exists(db, "kv");
  if (!kv) return std::unexpected(std::move(kv.error()));
  if (*kv) {
    const std::string sources = string_list_text(injection.well_known);
    if (!store::execute(db,
                        "INSERT INTO kv(key,value,time_created,time_updated) VALUES('wellknown:sources',?1,0,0) "
                        "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                        {store::Text{sources}})) {
      return std::unexpected(verify());
    }
  } else if (!injection.well_known.empty()) {
    return std::unexpected(verify());
  }
  return {};
}

// The stored value of one credential as a document entry.
LaunchResult<json::Value> entry_of(std::string_view stored, const std::set<std::string, std::less<>>& well_known,
                                   std::string_view integration) {
  auto value = json::parse_value(stored);
  if (!value) return std::unexpected(verify());
  const std::optional<std::string_view> type = first_string_field(*value, {"type"});
  json::Object entry;
  if (type != "key") {
    entry.push_back("type", type == "oauth" ? "oauth" : "external");
    return json::Value(std::move(entry));
  }
  json::Object& kept = *value->if_object();
  kept.insert_or_assign("type", "api");
  if (well_known.contains(integration)) kept.insert_or_assign("zintuWellKnown", true);
  if (const json::Value* found = kept.find("configuration")) {
    const json::Value configuration = *found;
    json_remove_member(kept, "configuration");
    if (const json::Object* from = configuration.if_object()) {
      json::Value* metadata = kept.find("metadata");
      if (metadata == nullptr) metadata = &kept.push_back("metadata", json::Object());
      if (json::Object* into = metadata->if_object()) {
        for (const json::Member& m : *from) into->insert_or_assign(m.key, m.value);
      }
    }
  }
  return std::move(*value);
}

LaunchResult<std::vector<std::string>> read_well_known(store::Connection& db) {
  LaunchResult<bool> kv = opencode_table_exists(db, "kv");
  if (!kv) return std::unexpected(std::move(kv.error()));
  std::vector<std::string> sources;
  if (!*kv) return sources;
  auto stored = store::query_row(
      db, "SELECT CASE WHEN length(value)<=?1 THEN value ELSE NULL END FROM kv WHERE key='wellknown:sources'",
      {std::int64_t{kMaxDocument}}, text_at);
  if (!stored) return std::unexpected(verify());
  if (!*stored) return sources;
  auto list = json::parse_value(**stored);
  if (!list || !list->is_array() || list->as_array().size() > kMaxCredentials) return std::unexpected(verify());
  for (const json::Value& item : list->as_array()) {
    const auto* text = item.if_string();
    if (text == nullptr || text->size() > kMaxIntegrationId) return std::unexpected(verify());
    sources.push_back(*text);
  }
  return sources;
}

}  // namespace

LaunchResult<terminal::ProcessCommand> prepare_opencode_command(const OpenCodeCommand& command) {
  terminal::CommandSpec spec{command.program, command.args, command.cwd,
                             terminal::ConfinementGrant{command.executable_paths, command.granted, true}, command.env};
  return prepare_provider_command(spec);
}

Env opencode_command_env(const Env& env, std::string content) {
  Env out = env;
  out.erase("OPENCODE_CONFIG");
  out["OPENCODE_CONFIG_CONTENT"] = std::move(content);
  return out;
}

LaunchResult<std::string> opencode_data_dir(const Env& env) {
  // An empty value joins as the current folder, as a path join does.
  const auto join = [](const std::string& dir, std::string_view name) {
    return dir.empty() ? std::string(name) : os::join_path(dir, name);
  };
  if (auto xdg = env.find("XDG_DATA_HOME"); xdg != env.end()) return join(xdg->second, "opencode");
  if (auto home = env.find("HOME"); home != env.end()) return join(home->second, ".local/share/opencode");
  return std::unexpected(verify());
}

LaunchResult<std::optional<store::Connection>> open_opencode_db(const std::string& path, bool writable) {
  LaunchResult<bool> present = plain_file_present(path);
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) return std::optional<store::Connection>();
  for (std::string_view side : {"-wal", "-shm", "-journal"}) {
    if (auto s = plain_file_present(path + std::string(side)); !s) return std::unexpected(std::move(s.error()));
  }
  auto db = store::Connection::open_foreign(path, writable, 2000);
  if (!db) return std::unexpected(verify());
  return std::optional<store::Connection>(std::move(*db));
}

LaunchResult<bool> opencode_table_exists(store::Connection& db, std::string_view table) {
  auto exists = store::query_one_row(db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)",
                                     {store::Text{table}}, integer_at);
  if (!exists) return std::unexpected(verify());
  return *exists != 0;
}

LaunchResult<std::optional<std::string>> latest_opencode_session(const Env& env, std::string_view folder) {
  LaunchResult<std::optional<store::Connection>> db = open_in(env, false);
  if (!db) return std::unexpected(std::move(db.error()));
  if (!*db) return std::optional<std::string>();
  LaunchResult<bool> table = opencode_table_exists(**db, "session_v2");
  if (!table) return std::unexpected(std::move(table.error()));
  if (!*table) return std::optional<std::string>();
  const std::string directory = os::utf8_lossy(folder);
  auto id = store::query_row(**db,
                             "SELECT id FROM session_v2 WHERE directory=?1 AND parent_id IS NULL AND workspace_id IS "
                             "NULL AND time_archived IS NULL ORDER BY time_updated DESC,id DESC LIMIT 1",
                             {store::Text{directory}}, text_at);
  if (!id) return std::unexpected(verify());
  return std::move(*id);
}

LaunchResult<void> require_opencode2_session(const Env& env, std::string_view id) {
  LaunchResult<std::optional<store::Connection>> db = open_in(env, false);
  if (!db) return std::unexpected(std::move(db.error()));
  if (!*db) return std::unexpected(unavailable());
  LaunchResult<bool> table = opencode_table_exists(**db, "session_v2");
  if (!table) return std::unexpected(std::move(table.error()));
  if (!*table) return std::unexpected(unavailable());
  auto exists = store::query_one_row(**db, "SELECT EXISTS(SELECT 1 FROM session_v2 WHERE id=?1)", {store::Text{id}},
                                     integer_at);
  if (!exists || *exists == 0) return std::unexpected(unavailable());
  return {};
}

LaunchResult<void> ensure_opencode2_migration(const std::string& program, const LaunchAccount& account,
                                              const Env& env, std::string_view state_dir,
                                              std::chrono::milliseconds deadline) {
  const std::string* home = private_home(account);
  if (home == nullptr) return {};
  {
    LaunchResult<std::optional<store::Connection>> db = open_in(env, false);
    if (!db) return std::unexpected(std::move(db.error()));
    if (!*db) return {};
    LaunchResult<bool> table = opencode_table_exists(**db, "session");
    if (!table) return std::unexpected(std::move(table.error()));
    if (!*table) return {};
    auto any = store::query_one_row(**db, "SELECT EXISTS(SELECT 1 FROM session)", {}, integer_at);
    if (!any) return std::unexpected(verify());
    if (*any == 0) return {};
  }  // closed before OpenCode is asked

  const OpenCodeCommand command{program,
                                {"api", "GET", "/api/experimental/migration/v1", "--standalone"},
                                std::string(state_dir),
                                find_codex_native_binary(Provider::OpenCode, program),
                                {*home, std::string(state_dir)},
                                opencode_command_env(env, std::string(kOpenCodeQuietConfig))};
  const Clock::time_point end = Clock::now() + deadline;
  for (int attempt = 0; attempt < 10; ++attempt) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    LaunchResult<terminal::ProcessCommand> prepared = prepare_opencode_command(command);
    if (!prepared) break;
    LaunchResult<CapturedOutput> out = run_captured_process(*prepared, "", left, kCommandOutputCap);
    if (!out || !exited_successfully(out->status)) break;
    auto answer = json::parse_value(out->stdout_bytes);
    if (!answer) break;
    const std::optional<std::string_view> status = first_string_field(*answer, {"status"});
    if (status == "completed") return {};
    if (status != "running" && status != "required") break;
  }
  return std::unexpected(migration_pending());
}

LaunchResult<void> inject_opencode_credentials(const std::string& program, const LaunchAccount& account,
                                               const Env& env, std::string_view state_dir,
                                               std::chrono::milliseconds limit) {
  const auto* identity = std::get_if<LaunchAccount::Home>(&account.v);
  if (identity == nullptr) return {};
  using Status = CheckedRead::Status;
  CheckedRead read =
      read_checked_file(os::join_path(identity->home, "data/opencode/zintu-credentials.json"), kMaxDocument, false);
  switch (read.status) {
    case Status::Missing: return {};
    case Status::StatFailed:
    case Status::ReadFailed: return std::unexpected(LaunchError::io(read.error));
    case Status::OpenFailed:
    case Status::Replaced:
    case Status::Grew: return std::unexpected(verify());
    case Status::Read: break;
  }
  auto document = json::parse_value(read.bytes);
  if (!document || !document->is_object()) return std::unexpected(verify());
  const Injection injection = rows_of(*document->if_object());

  bool has_table = false;
  {
    LaunchResult<std::optional<store::Connection>> db = open_in(env, false);
    if (!db) return std::unexpected(std::move(db.error()));
    if (*db) {
      LaunchResult<bool> table = opencode_table_exists(**db, "credential");
      if (!table) return std::unexpected(std::move(table.error()));
      has_table = *table;
    }
  }
  if (!has_table) {
    // OpenCode creates its own database, importing the rows as it does.
    const OpenCodeCommand command{program,
                                  {"auth", "import", "--standalone"},
                                  std::string(state_dir),
                                  find_codex_native_binary(Provider::OpenCode, program),
                                  {identity->home, std::string(state_dir)},
                                  opencode_command_env(env, std::string(kOpenCodeQuietConfig))};
    LaunchResult<terminal::ProcessCommand> prepared = prepare_opencode_command(command);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    LaunchResult<CapturedOutput> out = run_captured_process(*prepared, rows_text(injection.rows), limit,
                                                            kCommandOutputCap);
    if (!out || !exited_successfully(out->status)) return std::unexpected(verify());
  }

  LaunchResult<std::optional<store::Connection>> db = open_in(env, true);
  if (!db) return std::unexpected(std::move(db.error()));
  if (!*db) return std::unexpected(verify());
  store::Connection& conn = **db;
  LaunchResult<bool> table = opencode_table_exists(conn, "credential");
  if (!table) return std::unexpected(std::move(table.error()));
  if (!*table) return std::unexpected(verify());
  if (!store::run_script(conn, "BEGIN DEFERRED")) return std::unexpected(verify());
  if (LaunchResult<void> replaced = replace_credentials(conn, injection); !replaced) {
    store::rollback_quietly(conn);
    return replaced;
  }
  if (!store::commit_or_rollback(conn)) return std::unexpected(verify());
  return {};
}

LaunchResult<std::optional<std::string>> read_opencode_credentials(const std::string& db_path) {
  LaunchResult<std::optional<store::Connection>> db = open_opencode_db(db_path, false);
  if (!db) return std::unexpected(std::move(db.error()));
  if (!*db) return std::optional<std::string>();
  store::Connection& conn = **db;
  LaunchResult<bool> table = opencode_table_exists(conn, "credential");
  if (!table) return std::unexpected(std::move(table.error()));
  if (!*table) return std::optional<std::string>();

  LaunchResult<std::vector<std::string>> sources = read_well_known(conn);
  if (!sources) return std::unexpected(std::move(sources.error()));
  const std::set<std::string, std::less<>> well_known(sources->begin(), sources->end());
  auto count = store::query_one_row(conn, "SELECT count(*) FROM (SELECT 1 FROM credential LIMIT 129)", {}, integer_at);
  if (!count || *count > static_cast<std::int64_t>(kMaxCredentials)) return std::unexpected(verify());
  auto oversized = store::query_one_row(
      conn, "SELECT EXISTS(SELECT 1 FROM credential WHERE length(value)>?1 OR length(integration_id)>1024)",
      {std::int64_t{kMaxDocument}}, integer_at);
  if (!oversized || *oversized != 0) return std::unexpected(verify());

  auto stmt = store::Statement::prepare(conn,
                                        "SELECT integration_id,value FROM credential WHERE integration_id IS NOT NULL "
                                        "ORDER BY active DESC,time_created DESC,id DESC LIMIT 128");
  if (!stmt) return std::unexpected(verify());
  json::Object output;
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(verify());
    if (!*has_row) break;
    auto integration = stmt->row().text(0);
    auto stored = stmt->row().text(1);
    if (!integration || !stored) return std::unexpected(verify());
    if (output.find(*integration) != nullptr) continue;
    LaunchResult<json::Value> entry = entry_of(*stored, well_known, *integration);
    if (!entry) return std::unexpected(std::move(entry.error()));
    output.push_back(*integration, std::move(*entry));
  }
  std::string text = json::to_text(json::Value(std::move(output)));
  if (text.size() > kMaxDocument) return std::unexpected(verify());
  return std::optional<std::string>(std::move(text));
}

}  // namespace zintu::providers
