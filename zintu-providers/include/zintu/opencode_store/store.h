#pragma once
// OpenCode 2's own database, opencode.db in OpenCode's data folder, as the
// launches of OpenCode 2 need it: the latest top-level session of a folder,
// whether a saved session exists, whether OpenCode 2 has finished migrating
// OpenCode 1 sessions (asked of OpenCode itself), and the credential table,
// replaced from the identity's credential document before a launch and read
// back for the provider identities. The file belongs to OpenCode: nothing here
// creates it or changes its schema; only the credential injection writes, in
// one transaction.
//
// Every call opens and closes its own connection on the caller's thread; a
// running OpenCode is waited for up to 2 seconds. Every failure is InvalidPath
// with one of the fixed messages below, unless stated otherwise.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/launch/account.h"
#include "zintu/launch/error.h"
#include "zintu/launch/profile.h"
#include "zintu/store/sql.h"
#include "zintu/terminal/command.h"

namespace zintu::providers {

inline constexpr std::string_view kOpenCodeVerifyStore =
    "Could not verify the OpenCode credential store. Check the selected account before retrying.";
inline constexpr std::string_view kOpenCodeSessionUnavailable =
    "This saved session is not available in OpenCode 2. Start a new conversation or import the old session in "
    "OpenCode before resuming.";
inline constexpr std::string_view kOpenCodeMigrationPending =
    "OpenCode 2 has not finished migrating this account's older sessions. OpenCode history is preserved; retry after "
    "completing its migration before resuming.";

//! The configuration OpenCode's own one-shot commands run with: no updates and
//! no plugins.
inline constexpr std::string_view kOpenCodeQuietConfig = R"({"update":"disable","plugins":["-*"]})";

//! How long OpenCode's one-shot commands may take in all; tests shorten it.
inline constexpr std::chrono::milliseconds kOpenCodeCommandDeadline{30000};

//! A one-shot command of the OpenCode launcher, confined like OpenCode itself:
//! the executable paths readable, the granted folders writable, the network
//! open.
struct OpenCodeCommand {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;
  std::vector<std::string> executable_paths;
  std::vector<std::string> granted;
  Env env;
};
LaunchResult<terminal::ProcessCommand> prepare_opencode_command(const OpenCodeCommand& command);

//! A copy of the launch environment for OpenCode's own commands: without
//! OPENCODE_CONFIG, with `content` as OPENCODE_CONFIG_CONTENT.
Env opencode_command_env(const Env& env, std::string content);

//! XDG_DATA_HOME/opencode, else HOME/.local/share/opencode, of the launch
//! environment (never the host's own).
LaunchResult<std::string> opencode_data_dir(const Env& env);

//! The database when it exists (none when it does not), refused unless it and
//! each existing -wal, -shm and -journal file is a regular file with one link.
LaunchResult<std::optional<store::Connection>> open_opencode_db(const std::string& path, bool writable);

LaunchResult<bool> opencode_table_exists(store::Connection& db, std::string_view table);

//! The most recently updated top-level session of the folder that is neither
//! archived nor in a workspace (the greater id on a tie); none without one.
LaunchResult<std::optional<std::string>> latest_opencode_session(const Env& env, std::string_view folder);

//! Succeeds when OpenCode 2 has a session with this id.
LaunchResult<void> require_opencode2_session(const Env& env, std::string_view id);

//! With OpenCode 1 sessions in a private home's database, asks OpenCode 2 for
//! its migration status until it reports "completed": at most ten times within
//! `deadline`.
LaunchResult<void> ensure_opencode2_migration(const std::string& program, const LaunchAccount& account,
                                              const Env& env, std::string_view state_dir,
                                              std::chrono::milliseconds deadline = kOpenCodeCommandDeadline);

//! Replaces OpenCode 2's credential table with the identity home's credential
//! document (data/opencode/zintu-credentials.json), in one transaction, and
//! records the well-known integrations; a missing database is first created by
//! OpenCode's own "auth import". Nothing to do outside an identity home or
//! without a document.
LaunchResult<void> inject_opencode_credentials(const std::string& program, const LaunchAccount& account,
                                               const Env& env, std::string_view state_dir,
                                               std::chrono::milliseconds limit = kOpenCodeCommandDeadline);

//! The credentials of a database as the compact JSON text of a credential
//! document; none when there is no database or no credential table. Refuses a
//! store over its bounds (128 credentials, 1 MiB values, 1024-byte ids).
LaunchResult<std::optional<std::string>> read_opencode_credentials(const std::string& db_path);

}  // namespace zintu::providers
