#pragma once
// What every provider update shares: a controlled environment, commands run
// directly (no shell) with exactly that environment, each step under the
// update's one deadline with its output capped, the private update folder
// and its removal, the installed-version check, the refusal that names the
// channel to use instead, and the update's result.
//
// Every refusal and failure with a text is InvalidPath with that text;
// besides it an update yields Timeout, Io and Unsupported, and passes on the
// executable lookup's and the process runner's errors unchanged.
//
// Stateless; any thread.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zintu/launch/error.h"
#include "zintu/provider_start/helper.h"
#include "zintu/launch/profile.h"
#include "zintu/os/unique_fd.h"
#include "zintu/runtime_files/environment.h"

namespace zintu::providers {

//! What a successful update reports.
struct UpdateOutcome {
  //! The installed major version; OpenCode only.
  std::optional<std::uint64_t> installed_major;
  std::string message;
  friend bool operator==(const UpdateOutcome&, const UpdateOutcome&) = default;
};

//! The outcome with the major version of `version` for OpenCode.
UpdateOutcome update_outcome(Provider provider, std::string_view version, std::string message);

//! The process's own variables an update reads: those of host_environment,
//! the network variables (is_update_network_variable), the one naming the
//! user's npm configuration (npm_config_userconfig, in any case) and npm's
//! per-registry keys ("npm_config_//host/:_authToken" and its kin), which
//! only npm runs are given (NpmNetwork).
Env update_host_environment();

//! Where the update's commands run, and with what.
struct UpdateEnvironment {
  Env env;
  std::string cwd;
};

//! The launch base without SSH_AUTH_SOCK, with CI=1, NO_COLOR=1 and
//! TERM=dumb, and the host's network settings that are set: the certificate
//! variables of Node and OpenSSL, the proxy variables, and npm's own
//! certificate, proxy and registry variables (npm_config_*). The working
//! folder is HOME when absolute, else "/".
UpdateEnvironment update_environment(const Env& host = update_host_environment());

//! Whether `name` is one of the network variables update_environment keeps.
bool is_update_network_variable(std::string_view name);

//! The user's npm configuration file: npm_config_userconfig of the host (in
//! any case; a leading "~/" is HOME's, as npm reads it), else HOME/.npmrc;
//! none without an absolute HOME.
std::optional<std::string> user_npmrc_path(const Env& host = update_host_environment());

//! A variable an npm configuration names as ${NAME}, or as ${NAME?}, which
//! npm reads as empty when it is unset.
struct NpmrcReference {
  std::string name;
  bool optional = false;
  friend bool operator==(const NpmrcReference&, const NpmrcReference&) = default;
};

//! The variables an npm configuration text names, each once, in order;
//! comment lines and escaped references (\${NAME}) left out.
std::vector<NpmrcReference> npmrc_references(std::string_view text);

//! The lines of the user's npm configuration (npm_config_userconfig of the
//! host, else HOME/.npmrc; at most 16 MiB) that set its certificate, proxy
//! or registry keys, as written; empty when there is none or it cannot be
//! read. Lines after a section header are left out.
std::string user_npm_network_config(const Env& host = update_host_environment());

//! The lines of the npm configuration file at `path` (at most 16 MiB) that
//! set its certificate, proxy or registry keys, as written; empty when there
//! is none or it cannot be read. Lines after a section header are left out.
std::string npm_network_lines(const std::string& path);

//! The registry the user's settings name: npm_config_registry of the update
//! environment, else the `registry` line of `npmrc` (its ${NAME} references
//! filled from `env`); none when neither names one.
std::optional<std::string> user_npm_registry(const Env& env, std::string_view npmrc);

//! `text` with the credentials of every URL in it left out
//! ("https://user:pass@host/" becomes "https://host/").
std::string without_url_credentials(std::string_view text);

//! Puts `dirs` in front of PATH; relative and empty entries (given or already
//! there) are dropped. A kept entry holding ":" fails with "The updater search
//! path is invalid." and leaves the map as it was.
LaunchResult<void> prepend_update_path(Env& env, const std::vector<std::string>& dirs);

//! `program` started directly, its environment exactly `env` and PWD = `cwd`,
//! in `cwd`. The caller appends the arguments to argv.
terminal::ProcessCommand update_command(std::string_view program, const Env& env, std::string_view cwd);

//! The point on the monotonic clock by which an update must be done, and the
//! stop of the thread it runs on: a step asked to stop ends its process group
//! (run_captured_process) and fails with stopped_error(), and no later step
//! starts.
struct UpdateDeadline {
  UpdateDeadline(std::chrono::steady_clock::time_point at, std::stop_token stop = {},
                 std::chrono::milliseconds bound = {})
      : at(at), stop(std::move(stop)), bound(bound) {}
  //! The same stop with the earlier of `at` and now plus `limit`.
  UpdateDeadline within(std::chrono::steady_clock::duration limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    if (until < at) return {until, stop, std::chrono::ceil<std::chrono::milliseconds>(limit)};
    return {at, stop, bound};
  }
  std::chrono::steady_clock::time_point at;
  std::stop_token stop;
  //! The time `at` stands for, as a text names it (the update's budget, or
  //! a step's own limit); zero when unknown.
  std::chrono::milliseconds bound;
};

//! One step with the time left before `deadline`: Timeout without starting
//! anything once it has passed, stopped_error() once the stop was asked for;
//! a step ended at a deadline whose bound is known "The {provider} update
//! stopped: `{step}` was still running after {n} s; Zintu ended it. …"; the
//! runner's other failures unchanged; a non-zero exit "The {provider}
//! updater failed (exit {code or signal}). …".
LaunchResult<CapturedOutput> run_update_command(const terminal::ProcessCommand& command, Provider provider,
                                                UpdateDeadline deadline, std::size_t cap);
//! The same step, its exit status left to the caller; `watch` may end it
//! early as one that ran out of time.
LaunchResult<CapturedOutput> run_update_process(const terminal::ProcessCommand& command, UpdateDeadline deadline,
                                                std::size_t cap, const RunWatch& watch = {});
//! A step's failure: one ended at a deadline whose bound is known "The
//! {provider} update stopped: `{program} {first argument}` was still
//! running after {n} s; Zintu ended it. …", any other unchanged.
LaunchError update_step_failure(Provider provider, const terminal::ProcessCommand& command,
                                const UpdateDeadline& deadline, LaunchError error);
//! "The {provider} updater failed (exit {code or signal}). Check the
//! installation's permissions or update it with its package manager, then
//! retry."
LaunchError updater_failed(Provider provider, int status);

class ScratchDirGuard;
//! "zintu-provider-update-{uuid}" made 0700 in the host's TMPDIR (else /tmp)
//! and held until the guard is dropped; Io when it cannot be made. The
//! folders no running update holds go first (remove_stale_update_dirs).
LaunchResult<std::unique_ptr<ScratchDirGuard>> make_update_dir();
//! The folder at `path` made 0700 and held like make_update_dir's.
LaunchResult<std::unique_ptr<ScratchDirGuard>> make_scratch_dir(const std::string& path);

inline constexpr std::string_view kUpdateDirPrefix = "zintu-provider-update-";

//! Removes this user's folders in `base` named beginning with `prefix` that
//! no running update holds (ScratchDirGuard locks its folder), whatever
//! their age; every failure is ignored. `before`, when given, is called with
//! each such folder's path while it is still there and held.
void remove_stale_update_dirs(const std::string& base, std::string_view prefix = kUpdateDirPrefix,
                              const std::function<void(const std::string&)>& before = {});

//! The launcher's `--version` line (at most 10 s, 1024 bytes): its first
//! line with more than white space, control characters removed, at most 160
//! characters.
LaunchResult<std::string> check_installed_version(std::string_view program, const Env& env, std::string_view cwd,
                                                  UpdateDeadline deadline);

//! InvalidPath "Update this {provider} installation with {method}, then retry.
//! Zintu did not run a native updater or change the installation method."
LaunchError update_refusal(Provider provider, std::string_view method);

//! Whether some line's first word is exactly "update".
bool lists_update_command(std::string_view help);

//! The text when it is 1 to 96 bytes of ASCII letters, digits, "+", "-" and
//! "." beginning with a digit; else none.
std::optional<std::string> valid_release_version(std::optional<std::string> text);

//! Whether the path itself (a link not followed) is a regular file, or does
//! not exist; false for anything else and any other failure.
bool regular_file_or_missing(const std::string& path);

//! Removes the tree at its path when dropped (a link at the path is removed,
//! not followed); every failure is ignored. While it lives it holds a lock
//! on the folder, so that remove_stale_update_dirs leaves it alone.
class ScratchDirGuard {
 public:
  explicit ScratchDirGuard(std::string path);
  ScratchDirGuard(const ScratchDirGuard&) = delete;
  ScratchDirGuard& operator=(const ScratchDirGuard&) = delete;
  ~ScratchDirGuard();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  UniqueFd lock_;
};

//! How long the tool's own updater or a Homebrew step may go silent.
inline constexpr std::chrono::milliseconds kUpdaterSilenceLimit{15000};

//! The whole time an update may take.
inline constexpr std::chrono::seconds kUpdateBudget{300};

//! The registry npm asks when its settings name none, as the update's texts
//! name it then.
inline constexpr std::string_view kNpmDefaultRegistry = "https://registry.npmjs.org/";

struct UpdateSettings {
  //! A registry the npm runs are told when the user's npm settings name
  //! none. None by default: npm's own reading of its settings decides, and
  //! no registry they do not name is put over it.
  std::optional<std::string> npm_registry;
  //! The whole time an update may take (kUpdateBudget).
  std::chrono::milliseconds budget = kUpdateBudget;
  //! How long the npm step that asks for the latest release may wait on
  //! the registry with nothing arriving before the host gives up on a
  //! registry that does not answer: npm's own time-outs start only once a
  //! connection stands, so a registry whose packets are dropped would hold
  //! the update for its whole budget. An answer that keeps arriving is not
  //! cut, however long it takes.
  std::chrono::milliseconds npm_answer_limit{25000};
  //! How long an npm install (or an upgrade that runs npm) may wait on the
  //! network with nothing arriving: a download that stopped, or a
  //! connection to a tarball's host whose packets are dropped. A large
  //! download that keeps moving is not cut, however long it takes.
  std::chrono::milliseconds npm_stall_limit{15000};
  //! How long the tool's own updater and each Homebrew step may go with
  //! nothing arriving from the network and nothing written.
  std::chrono::milliseconds updater_silence_limit = kUpdaterSilenceLimit;
};

//! npm's wait for a registry's answer (and on a connection gone quiet) and
//! its retries of a fetch: a silent registry fails npm's fetch in about 18 s.
inline constexpr std::string_view kNpmFetchTimeout = "8000";
inline constexpr std::string_view kNpmFetchRetries = "1";

//! How long npm waits before its first and its last retry of a failed fetch
//! (milliseconds): a registry that fails is reported within seconds, not
//! after npm's minute of retries.
inline constexpr std::string_view kNpmRetryMinTimeout = "2000";
inline constexpr std::string_view kNpmRetryMaxTimeout = "8000";

//! What an npm run of an update is given of the npm configuration, made by
//! prepare_npm_network: the user's and the installation's configuration
//! files by their paths, so that npm reads them (credentials included) as
//! the user's own npm does and nothing of them is copied; the host's
//! variables they name; the registry to name; and a certificate file in the
//! update folder that joins a configured `cafile` with NODE_EXTRA_CA_CERTS.
struct NpmNetwork {
  std::string user_config;    //! for npm_config_userconfig
  //! for npm_config_globalconfig; when npm names none, a path in the
  //! update folder that is never made
  std::string global_config;
  //! The registry the package comes from, as texts name it: its address
  //! without credentials.
  std::string registry;
  std::optional<std::string> cafile;
  //! The host's variables that the files name as ${NAME} and the update
  //! environment lacks, and npm's per-registry keys given in the host's
  //! environment ("npm_config_//host/:_authToken" and its kin, in either
  //! case), which npm reads only from its environment.
  Env variables;
  //! The registry npm is to be told: the setting's, when there is one and
  //! the user's settings name none. One they name is read by npm itself.
  std::optional<std::string> registry_flag;
  //! Where npm's credentials for the registry come from ("~/.npmrc", "the
  //! global npm settings in PATH", "the environment", "the registry address
  //! in ~/.npmrc"); empty when nothing gives any.
  std::string credentials_from;
  //! Puts the variables and the two files into an npm run's environment.
  void apply(Env& env) const;
  //! npm's settings for the run other than the registry, key and value:
  //! the joined certificate file, then its time-outs and retries.
  std::vector<std::pair<std::string, std::string>> settings() const;
};

//! Prepares an npm run of an update in `dir`: asks the npm at `npm` (in
//! `env`, within 10 s, for `prefix` when given: the global installation's,
//! whose etc/npmrc is then npm's global file) which global configuration
//! file and certificate file its configuration gives, and reads what npm
//! itself reads, as npm reads it (a byte-order mark and white space off,
//! lines ended by LF, CR or CRLF, a key alone set to true, quotes and
//! comments as npm takes them, ${NAME} filled), in npm's order: its
//! variables over the user's file over the installation's global one over
//! npm's built-in one. The registry is the one of the package's scope
//! ("@scope:registry") that these name, else their `registry`, else the
//! setting's, else npm's own default, which npm is then left to find. A
//! ${NAME} set nowhere in the host's environment fails, naming it, the file
//! and the line, only where npm would fail on it: the registry npm asks, the
//! proxy and inline certificate settings, and the credentials npm takes for
//! that registry (the first "//host/path/:" key, from its whole path up,
//! with a token, else `_auth`, else a username and password); npm leaves any
//! other as written, strict-ssl, noproxy and cafile included. A file over 16
//! MiB fails naming it and its size. Fails as an npm step fails; Io when a
//! file cannot be written.
LaunchResult<NpmNetwork> prepare_npm_network(const std::string& npm, const std::string& dir, const Env& env,
                                             const UpdateSettings& settings, Provider provider, UpdateDeadline deadline,
                                             const Env& host = update_host_environment(),
                                             const std::optional<std::string>& prefix = std::nullopt);

//! What a StallWatch counts as a run moving.
enum class Progress {
  //! Bytes that arrive from the network. Time in which none of the group's
  //! connections waits on its peer (its own work, such as unpacking what
  //! arrived, or a pause between retries) is not counted as silence either.
  Network,
  //! Bytes that arrive from the network or that the group writes: an
  //! updater of its own that installs what it downloaded, or prints.
  NetworkOrWrites,
};

//! A watch (RunWatch) that ends a run that has been silent for `limit`:
//! a download that stopped, a connection to a host whose packets are
//! dropped, an updater that waits on nothing it says. Looked at twice a
//! second; one made for each run. Where the kernel's socket table cannot
//! be read, any byte the group reads or writes counts as moving.
class StallWatch {
 public:
  explicit StallWatch(std::chrono::milliseconds limit, Progress progress = Progress::Network)
      : limit_(limit), progress_(progress) {}
  bool operator()(pid_t group);
  //! Whether it ended the run.
  bool stalled() const { return stalled_; }
  //! The hosts its connections were waiting on when it ended the run.
  const std::vector<std::string>& waiting_on() const { return waiting_on_; }

 private:
  std::chrono::milliseconds limit_;
  Progress progress_;
  std::chrono::steady_clock::time_point looked_{};
  std::chrono::steady_clock::duration silent_{};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> received_;  // inode, bytes
  std::optional<std::uint64_t> bytes_;
  bool stalled_ = false;
  std::vector<std::string> waiting_on_;
};

//! The failure of a step of the tool's own updater or of Homebrew that a
//! StallWatch ended: "The {provider} update stopped: `{step}` moved nothing
//! for {n} s …", with the hosts it was waiting on when known.
LaunchError updater_silent(Provider provider, std::string_view step, std::chrono::milliseconds limit,
                           const std::vector<std::string>& waiting_on);

//! The updater's step that may go silent for at most `limit`, ended then
//! with updater_silent; otherwise as run_update_command.
LaunchResult<CapturedOutput> run_watched_update_command(const terminal::ProcessCommand& command, Provider provider,
                                                        UpdateDeadline deadline, std::size_t cap,
                                                        std::chrono::milliseconds limit);

//! The failure of an npm step that the host ended: "The {provider} update
//! could not reach the npm registry at {registry} (no answer within {n} s)"
//! for a step that asks it, "(its download stopped: nothing arrived for {n}
//! s)" for an install, "(its download from {host} stopped: …)" when the
//! host it waited on is another, then where to look.
LaunchError npm_registry_unanswered(Provider provider, std::string_view registry, std::chrono::milliseconds limit,
                                    bool download, const std::vector<std::string>& waiting_on = {});

//! The failure of an npm step that exited non-zero, from what npm printed
//! (its error code and reason, in its error lines or its JSON error object):
//! an answer of the registry ("E500") and a failure to reach it (refused,
//! unresolved, timed out, a certificate not trusted) each say so with npm's
//! reason (at most 200 characters); any other failure is the updater-failed
//! text with its permissions hint, npm's code and reason after it.
//! A 401 or 403 with `net` given names the registry that refused, where its
//! credentials come from, and what to do. URL credentials never show.
LaunchError npm_step_failure(Provider provider, const CapturedOutput& output, const NpmNetwork* net = nullptr);

//! The npm_step_failure text when what a run printed holds npm's 401 or 403
//! (as a tool that runs npm itself passes it on); none for any other
//! failure.
std::optional<LaunchError> npm_credentials_failure(Provider provider, const CapturedOutput& output,
                                                  const NpmNetwork& net);

//! The first absolute entry of the map's PATH that holds an executable "npm".
std::optional<std::string> find_npm_on_path(const Env& env);

}  // namespace zintu::providers
