#pragma once
// What a provider tool sees of the machine when the host launches it for an
// account: the whole environment of its process (14 host variables, the
// account's variables, a private temporary folder) and the folders its
// confinement must open (state roots, executable roots). Values only: the
// only thing created is a launch's temporary folder (run_launch_env).
//
// The host environment is an input (the process's own by default); stateless,
// any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/json/value.h"
#include "zintu/launch/account.h"
#include "zintu/launch/error.h"
#include "zintu/launch/profile.h"

namespace zintu::providers {

//! The process's own values of the 14 host variables a launch reads (PATH,
//! HOME, USER, LOGNAME, SHELL, LANG, LC_ALL, LC_CTYPE, TMPDIR, TERM, COLORTERM,
//! TZ, XDG_RUNTIME_DIR, SSH_AUTH_SOCK), as raw bytes; unset ones are absent.
Env host_environment();

//! The 14 host variables that are set and not empty, invalid UTF-8 replaced by
//! U+FFFD; PATH defaults to "/usr/bin:/bin:/usr/sbin:/sbin".
Env base_launch_env(const Env& host = host_environment());

//! Whether a name is the host's or a provider's own (CLAUDE_CONFIG_DIR,
//! NODE_OPTIONS, CLAUDECODE, or a prefix such as "ANTHROPIC_" or "ZINTU_"), so
//! that a user-defined variable may not take it.
bool is_reserved_provider_env_name(std::string_view name);

//! Inserts the variables that point the provider at its private home (CODEX_HOME,
//! GROK_HOME and GROK_AUTH_PATH, HOME, XDG_*_HOME …). InvalidPath for a relative
//! or non-UTF-8 home.
LaunchResult<void> apply_account_home_env(Provider provider, std::string_view home, Env& env);

//! Only the account's variables: Grok's default auth file, a private home's
//! variables, or an API-key account's checked variable, key, endpoint and home.
LaunchResult<Env> account_launch_env(Provider provider, const LaunchAccount& account,
                                     const Env& host = host_environment());

//! The folders the provider may write: the account's home, or the default
//! account's folders under HOME (none without HOME). Not checked for existence.
std::vector<std::string> provider_state_roots(Provider provider, const LaunchAccount& account,
                                              const Env& host = host_environment());

//! The folders a confined provider must read to run `program` (the resolved
//! executable): its folder, and for Codex installed from npm the Codex package
//! and its native platform package. Never fails.
std::vector<std::string> find_codex_native_binary(Provider provider, std::string_view program);

//! The "package.json" of a folder: a regular file (not a link) of at most
//! 65,536 bytes holding JSON; none otherwise.
std::optional<json::Value> read_package_json(std::string_view dir);

//! Whether `dir` ends in "node_modules/@openai/{name}".
bool is_scoped_package_dir(std::string_view dir, std::string_view name);

//! Sets the variables that keep the provider tool's own updater and its
//! background traffic (telemetry, plugin and marketplace installs) off.
void turn_off_own_updater(Provider provider, Env& env);

//! The whole environment of a launch: the base, the account's variables over
//! it, the tool's own updater off, TMPDIR (and for Claude CLAUDE_CODE_TMPDIR)
//! = state_dir/tmp, which is created, and npm's cache in it.
LaunchResult<Env> run_launch_env(Provider provider, const LaunchAccount& account, std::string_view state_dir,
                                 const Env& host = host_environment());

}  // namespace zintu::providers
