/*
 * Builds the arguments and environment for starting OpenCode in a terminal, for a single run and
 * for signing in. Each of these first learns the launcher's protocol from its version, remembered
 * per executable file, and terminals and runs then go to a builder for version 1 or 2. A builder
 * copies the caller's environment, writes the configuration into the state directory and adds to
 * the plan step by step; the first step that fails ends it with that step's error. For version 2
 * the order matters: configuration, credentials, migration, then the session, since each step
 * works with the environment the earlier ones filled.
 */
#include "zintu/providers/opencode_adapter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/os/paths.h"
#include "zintu/os/text.h"
#include "zintu/os/unique_fd.h"
#include "zintu/provider_start/helper.h"
#include "zintu/provider_start/grants.h"
#include "zintu/launch/output.h"
#include "zintu/launch/text.h"
#include "zintu/launch/launcher.h"
#include "zintu/providers/opencode.h"
#include "zintu/providers/opencode_config.h"
#include "zintu/runtime_files/environment.h"

namespace zintu::providers {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kApiOutputCap = 65536;

// One error for the ways a session request can go wrong: no time left, a failed command, an
// unreadable answer or an unusable session id.
LaunchError preparation_failed() { return LaunchError::invalid_path(std::string(kOpenCodeTerminalPreparation)); }

// A prompt of white space alone counts as none, so no blank --prompt is passed.
bool has_prompt(const std::optional<std::string>& prompt) {
  return prompt && !os::trim_white_space(*prompt).empty();
}

// A permission other than the two tested falls through to --auto, so a new, narrower Permission
// value needs its own branch before the last line.
std::vector<std::string> agent_args(Permission permission) {
  if (permission == Permission::ReadOnly) return {"--agent", "plan"};
  if (permission == Permission::Workspace) return {"--agent", "build"};
  return {"--agent", "build", "--auto"};
}

// A copy of the launch's configuration for OpenCode's own requests: without
// the bridge and the instructions, and with no plugins.
LaunchResult<std::string> reduced_config(const Env& env) {
  const auto content = env.find("OPENCODE_CONFIG_CONTENT");
  // The variable must have been filled by write_opencode_config_v2 before this. If it is missing,
  // the empty text does not parse and the caller gets a JSON error.
  auto doc = json::parse_value(content == env.end() ? std::string_view() : std::string_view(content->second));
  if (!doc) return std::unexpected(LaunchError::json(doc.error()));
  if (json::Object* o = doc->if_object()) {
    json_remove_member(*o, "mcp");
    json_remove_member(*o, "instructions");
    json::Array plugins;
    plugins.emplace_back("-*");
    o->insert_or_assign("plugins", std::move(plugins));
  }
  return json::to_text(*doc);
}

// One request through the launcher's `api` command, within what is left of
// the deadline; an empty answer is null.
LaunchResult<json::Value> run_opencode_api(OpenCodeCommand command, Clock::time_point deadline, const std::string& path,
                                           const json::Value& body) {
  // The command is taken by value, so the caller can use one prepared command for several
  // requests, each with its own arguments.
  command.args = {"api", "POST", path, "--standalone", "--data", json::to_text(body)};
  // Requests made one after another share the deadline: if the first used 7 of 10 seconds, the
  // second has 3. With nothing left, no process is started.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return std::unexpected(preparation_failed());
  LaunchResult<terminal::ProcessCommand> prepared = prepare_opencode_command(command);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  LaunchResult<CapturedOutput> out = run_captured_process(*prepared, "", left, kApiOutputCap);
  // The exit code has a meaning only for a process that ended by itself, so WIFEXITED is asked
  // first; one ended by a signal counts as failed.
  if (!out || !WIFEXITED(out->status) || WEXITSTATUS(out->status) != 0) return std::unexpected(preparation_failed());
  if (out->stdout_bytes.empty()) return json::Value();
  auto answer = json::parse_value(out->stdout_bytes);
  if (!answer) return std::unexpected(preparation_failed());
  return std::move(*answer);
}

// What a launcher file is, as far as its version can tell: a file replaced,
// rewritten or upgraded in place differs in one of these.
using FileIdentity = std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>;

// The identity of the native executable at `path`; none for anything else
// (a script, a folder, a file that cannot be read).
std::optional<FileIdentity> native_executable_identity(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a named pipe. The checks
  // below use this descriptor, so they all speak of one file even if the path is replaced
  // meanwhile.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char magic[4] = {};
  // An ELF file begins with byte 7F and the letters ELF. The literal is in two parts because E is
  // a hex digit and would otherwise be read into the escape. A script gets no identity, since what
  // it starts can change while the script stays the same.
  if (::pread(fd.get(), magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) ||
      std::string_view(magic, sizeof magic) != "\x7f" "ELF") {
    return std::nullopt;
  }
  // The change time is included because a tool can set the modification time back to an old value,
  // but the change time moves on with each write.
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                      st.st_ctim.tv_nsec};
}

// The protocol holds only while the file at the path still has this identity.
struct RememberedProtocol {
  FileIdentity file;
  OpenCodeProtocol protocol;
};

// A host uses one or two launchers; the bound only keeps odd callers from
// growing the table.
constexpr std::size_t kRememberedLaunchers = 16;

// Held for looking up and storing, not while a probe runs, so a slow launcher does not block the
// others. Two threads may then probe the same file, and the later answer is the one kept.
std::mutex remembered_mu;
std::map<std::string, RememberedProtocol> remembered_protocols;  // guarded by remembered_mu

// The protocol of the launcher these plans run, asked once per launcher file.
LaunchResult<OpenCodeProtocol> launcher_protocol(const std::string& program, const std::string& cwd, const Env& env) {
  // The lambda refers to the caller's arguments, which is enough because the probe is run before
  // this call returns.
  return remembered_opencode_protocol(program, [&] { return probe_opencode_protocol(program, cwd, env); });
}

// OpenCode waits five minutes for a model's answer to begin, and five more
// for each next piece of it, and then asks again, five times. These bound
// only the silences (no answer yet, no next piece yet), never the whole
// answer: a long answer that keeps coming streams on. With no answer at all,
// OpenCode reports each time-out as a retry, and the host stops a tool that
// only retries.
constexpr int kOpenCodeHeaderTimeoutMs = 10000;
constexpr int kOpenCodeChunkTimeoutMs = 20000;

// OpenCode's inline configuration that sets those bounds on the provider of
// the run's model (merged by OpenCode over the account's own settings).
std::string opencode_silence_bounds(std::string_view model) {
  // For a model "p/m" this gives
  // {"provider":{"p":{"options":{"headerTimeout":10000,"chunkTimeout":20000}}}}. The provider is
  // the text before the first slash, so the id must have passed check_opencode_model_id; without a
  // slash the whole id would become the provider's name.
  json::Object options;
  options.push_back("headerTimeout", kOpenCodeHeaderTimeoutMs);
  options.push_back("chunkTimeout", kOpenCodeChunkTimeoutMs);
  json::Object settings;
  settings.push_back("options", std::move(options));
  json::Object provider;
  provider.push_back(std::string(model.substr(0, model.find('/'))), std::move(settings));
  json::Object doc;
  doc.push_back("provider", std::move(provider));
  return json::to_text(json::Value(std::move(doc)));
}

// Version 1 takes its choices from the command line, so session, model and agent all become
// arguments. OpenCode itself finds the latest session for --continue, whereas terminal_v2 looks it
// up beforehand.
LaunchResult<LaunchPlan> terminal_v1(const TerminalLaunch& launch) {
  const TuiRequest& request = *launch.request;
  if (auto checked = check_opencode_model_id(request.model); !checked) return std::unexpected(checked.error());
  LaunchPlan plan;
  plan.env = launch.env;
  if (auto w = write_opencode_config(launch.bash_allowed, launch.edit_allowed, request.mcp_bridge, launch.state_dir,
                                     plan.env, request.instructions);
      !w) {
    return std::unexpected(std::move(w.error()));
  }
  // A named session goes before the wish to continue the latest one.
  if (request.resume_id) {
    push_arg_pair(plan.args, "--session", *request.resume_id);
  } else if (request.continue_latest) {
    plan.args.emplace_back("--continue");
  }
  append_args(plan.args, opencode_model_args(request.model, request.effort));
  append_args(plan.args, agent_args(launch.permission));
  if (has_prompt(request.initial_prompt)) push_arg_pair(plan.args, "--prompt", *request.initial_prompt);
  return plan;
}

// Version 2 gets its model and agent through the configuration and the prepared session, so
// neither is named in the arguments.
LaunchResult<LaunchPlan> terminal_v2(const TerminalLaunch& launch) {
  const TuiRequest& request = *launch.request;
  LaunchPlan plan;
  plan.env = launch.env;
  if (auto w = write_opencode_config_v2(request.model, request.effort, launch.bash_allowed, launch.edit_allowed,
                                        request.mcp_bridge, launch.state_dir, plan.env, request.instructions);
      !w) {
    return std::unexpected(std::move(w.error()));
  }
  // Checked here because the credentials and the migration below both dereference the account.
  if (!request.account) return std::unexpected(LaunchError::account_required());
  if (auto injected = inject_opencode_credentials(launch.program, *request.account, plan.env, launch.state_dir);
      !injected) {
    return std::unexpected(std::move(injected.error()));
  }
  plan.env["OPENCODE_CLI_CONFIG_CONTENT"] = "{}";
  plan.args = {"--standalone"};
  // Migration is needed only when an earlier session is to be opened, and it must come before the
  // session is looked up below.
  if (request.resume_id || request.continue_latest) {
    if (auto migrated = ensure_opencode2_migration(launch.program, *request.account, plan.env, launch.state_dir);
        !migrated) {
      return std::unexpected(std::move(migrated.error()));
    }
  }
  // Takes plan.env, not launch.env, so that its requests run with the configuration and
  // credentials just added. No session comes back when neither a model nor an earlier session was
  // asked for, and OpenCode then starts without --session.
  LaunchResult<std::optional<std::string>> session = prepare_opencode_terminal_session(launch, plan.env);
  if (!session) return std::unexpected(std::move(session.error()));
  if (*session) push_arg_pair(plan.args, "--session", **session);
  if (launch.permission == Permission::FullAccess) plan.args.emplace_back("--auto");
  if (has_prompt(request.initial_prompt)) push_arg_pair(plan.args, "--prompt", *request.initial_prompt);
  return plan;
}

// The same configuration as a version 1 terminal, but with JSON output for OpenCodeEventParser to
// read, and without instructions.
LaunchResult<LaunchPlan> run_v1(const ValidatedRun& run) {
  const RunRequest& request = *run.request;
  if (auto checked = check_opencode_model_id(request.model); !checked) return std::unexpected(checked.error());
  LaunchPlan plan;
  plan.env = run.env;
  if (auto w = write_opencode_config(run.skip_approvals, run.writable, request.mcp_bridge, run.state_dir, plan.env,
                                     std::nullopt);
      !w) {
    return std::unexpected(std::move(w.error()));
  }
  plan.args = {"run", "--format", "json", "--pure"};
  append_args(plan.args, agent_args(run.access));
  append_args(plan.args, opencode_model_args(request.model, request.effort));
  if (request.resume_id) push_arg_pair(plan.args, "--session", *request.resume_id);
  // The double dash ends the options, so a prompt that begins with a dash is still read as a
  // prompt.
  append_args(plan.args, {"--", request.prompt});
  // Needs a model, because the bounds are set under its provider's name. Version 1 keeps its main
  // configuration in the file named by OPENCODE_CONFIG, so nothing is lost here. In run_v2 this
  // variable holds the whole merged configuration, and the same assignment would wipe it out.
  if (request.model) plan.env["OPENCODE_CONFIG_CONTENT"] = opencode_silence_bounds(*request.model);
  return plan;
}

LaunchResult<LaunchPlan> run_v2(const ValidatedRun& run) {
  const RunRequest& request = *run.request;
  LaunchPlan plan;
  plan.env = run.env;
  if (auto w = write_opencode_config_v2(request.model, request.effort, run.skip_approvals, run.writable,
                                        request.mcp_bridge, run.state_dir, plan.env, std::nullopt);
      !w) {
    return std::unexpected(std::move(w.error()));
  }
  if (auto injected = inject_opencode_credentials(run.executable, *run.account, plan.env, run.state_dir); !injected) {
    return std::unexpected(std::move(injected.error()));
  }
  // The agent is build at every permission; what the run may edit or execute is set by the
  // permission entries written to its configuration above.
  plan.args = {"run", "--format", "json", "--standalone", "--agent", "build"};
  if (run.access == Permission::FullAccess) plan.args.emplace_back("--auto");
  if (request.model) push_arg_pair(plan.args, "--model", opencode_model_selector(*request.model, request.effort));
  if (request.resume_id) {
    if (auto migrated = ensure_opencode2_migration(run.executable, *run.account, plan.env, run.state_dir); !migrated) {
      return std::unexpected(std::move(migrated.error()));
    }
    // An unknown session is reported here, before OpenCode is started. The migration above must
    // have run first, so that sessions brought over by it are found.
    if (auto known = require_opencode2_session(plan.env, *request.resume_id); !known) {
      return std::unexpected(std::move(known.error()));
    }
    push_arg_pair(plan.args, "--session", *request.resume_id);
  }
  append_args(plan.args, {"--", request.prompt});
  return plan;
}

// The kit recorded for every launch: the terminal interface fetches it as a run does.
[[nodiscard]] LaunchResult<LaunchPlan> with_plugin_kit(LaunchResult<LaunchPlan> plan) {
  // Passes a failed plan on unchanged, so a builder's result can be handed in directly. It has to
  // follow the builder: the version 2 builder sets OPENCODE_CONFIG_DIR, one of the folders in
  // which the kit is recorded.
  if (!plan) return plan;
  if (auto recorded = record_opencode_plugin_kit(plan->env); !recorded) return std::unexpected(recorded.error());
  return plan;
}

}  // namespace

// Runs the launcher with --version, confined and for at most 10 seconds. A major version of 1
// gives V1, 2 gives V2, and 3 is refused as unsupported.
LaunchResult<OpenCodeProtocol> probe_opencode_protocol(const std::string& program, const std::string& cwd,
                                                       const Env& env) {
  std::vector<std::string> readable = find_codex_native_binary(Provider::OpenCode, program);
  terminal::CommandSpec spec{program, {"--version"}, cwd, terminal::ConfinementGrant{readable, {cwd}, true}, env};
  LaunchResult<std::string> version = run_helper_command(spec, "", 10s);
  if (!version) return std::unexpected(std::move(version.error()));
  const std::optional<std::uint64_t> major = major_version(*version);
  // Output in which no major version is found is taken as version 1, not as an error.
  if (!major || *major < 2) return OpenCodeProtocol::V1;
  if (*major == 2) return OpenCodeProtocol::V2;
  return std::unexpected(LaunchError::unsupported(
      Provider::OpenCode, fmt::format("OpenCode {} protocol; supported versions are 1 and 2", *major)));
}

// Asks the probe only when the table has no answer for this very file. A launcher without a native
// identity, such as a script, is probed on each call.
LaunchResult<OpenCodeProtocol> remembered_opencode_protocol(
    const std::string& program, const std::function<LaunchResult<OpenCodeProtocol>()>& probe) {
  // Links to the same file then share one entry. A path that cannot be resolved is used as it was
  // given.
  const std::string path = os::canonical_path(program).value_or(program);
  // Taken before the probe: a file replaced while it runs is asked again next time.
  const std::optional<FileIdentity> file = native_executable_identity(path);
  if (file) {
    std::lock_guard lock(remembered_mu);
    const auto found = remembered_protocols.find(path);
    // An entry for a file that has since changed is passed over, and the new answer replaces it
    // below.
    if (found != remembered_protocols.end() && found->second.file == *file) return found->second.protocol;
  }
  LaunchResult<OpenCodeProtocol> protocol = probe();
  // A failed probe is not stored, so a passing fault is not remembered and the next launch asks
  // again.
  if (protocol && file) {
    std::lock_guard lock(remembered_mu);
    // A new path that finds 16 entries empties the table and is then its single entry. Renewing a
    // path already there empties nothing, as the table does not grow.
    if (remembered_protocols.size() >= kRememberedLaunchers && !remembered_protocols.contains(path)) {
      remembered_protocols.clear();
    }
    remembered_protocols.insert_or_assign(path, RememberedProtocol{*file, *protocol});
  }
  return protocol;
}

// Without a model or an effort the list is empty and the choice is left to OpenCode's
// configuration.
std::vector<std::string> opencode_model_args(const std::optional<std::string>& model,
                                             std::optional<EffortLevel> effort) {
  std::vector<std::string> args;
  if (model) push_arg_pair(args, "--model", *model);
  if (effort) push_arg_pair(args, "--variant", effort_name(*effort));
  return args;
}

// The id must hold a slash, as check_opencode_model_id requires. For "p/m#high" the slash is at 1
// and the hash at 3, so the provider is "p", the id is the one character "m" and the variant is
// "high". An effort given separately replaces the variant in the id. Slashes after the first stay
// in the id: "p/a/b" gives "a/b".
json::Value opencode_model_object(const std::string& model, std::optional<EffortLevel> effort) {
  const std::size_t slash = model.find('/');
  const std::size_t hash = model.find('#');
  json::Object out;
  out.push_back("providerID", model.substr(0, slash));
  out.push_back("id", model.substr(slash + 1, hash == std::string::npos ? std::string::npos : hash - slash - 1));
  if (effort) {
    out.push_back("variant", effort_name(*effort));
  } else if (hash != std::string::npos) {
    out.push_back("variant", model.substr(hash + 1));
  }
  return out;
}

// Settles which session the terminal opens and gives it the build agent and the wanted model
// before the terminal starts. An existing session is changed in place; otherwise a new one is
// made, if a model was asked for.
LaunchResult<std::optional<std::string>> prepare_opencode_terminal_session(const TerminalLaunch& launch,
                                                                           const Env& env,
                                                                           std::chrono::milliseconds deadline) {
  const TuiRequest& request = *launch.request;
  std::optional<std::string> session;
  if (request.resume_id) {
    if (auto known = require_opencode2_session(env, *request.resume_id); !known) {
      return std::unexpected(std::move(known.error()));
    }
    session = *request.resume_id;
  } else if (request.continue_latest) {
    LaunchResult<std::optional<std::string>> latest = latest_opencode_session(env, request.cwd);
    if (!latest) return std::unexpected(std::move(latest.error()));
    // There may be no latest session; the request is then treated like one for a new session.
    session = std::move(*latest);
  }
  // Returns before the account is asked for and before a command is run, as there is nothing to
  // set up.
  if (!request.model && !session) return std::optional<std::string>();
  std::optional<json::Value> model;
  if (request.model) model = opencode_model_object(*request.model, request.effort);

  LaunchResult<std::string> config = reduced_config(env);
  if (!config) return std::unexpected(std::move(config.error()));
  if (!request.account) return std::unexpected(LaunchError::account_required());
  RootSets grants = account_grant_roots(Provider::OpenCode, *request.account);
  OpenCodeCommand command{launch.program, {}, launch.state_dir, grants.read_roots, grants.write_roots,
                          opencode_command_env(env, std::move(*config))};
  command.executable_paths.push_back(request.cwd);
  // The confinement grants folders: the program's own.
  for (std::string& path : find_codex_native_binary(Provider::OpenCode, launch.program)) {
    command.executable_paths.push_back(std::move(path));
  }
  command.granted.push_back(launch.state_dir);
  // Fixed once for all requests below. The session lookups above are not counted in it.
  const Clock::time_point end = Clock::now() + deadline;

  // With no session, a model must be present, or the function would have returned above; that is
  // why model can be dereferenced here.
  if (!session) {
    LaunchResult<std::string> directory = os_str_to_utf8(request.cwd);
    if (!directory) return std::unexpected(std::move(directory.error()));
    json::Object location;
    location.push_back("directory", std::move(*directory));
    json::Object body;
    body.push_back("agent", "build");
    body.push_back("model", std::move(*model));
    body.push_back("location", std::move(location));
    LaunchResult<json::Value> answer = run_opencode_api(command, end, "/api/session", body);
    if (!answer) return std::unexpected(std::move(answer.error()));
    const json::Value* data = json_member(*answer, "data");
    const std::optional<std::string_view> id = data == nullptr ? std::nullopt : first_string_field(*data, {"id"});
    // The answer should look like {"data":{"id":"..."}}. An empty answer is null and has no id,
    // and an id that fails check_session_id is refused before it can become a --session argument.
    if (!id || !check_session_id(*id)) return std::unexpected(preparation_failed());
    return std::optional<std::string>(std::string(*id));
  }
  // Encoded so that a slash or question mark in the id cannot change the request's path.
  const std::string base = "/api/session/" + form_urlencode(*session);
  json::Object agent;
  agent.push_back("agent", "build");
  // Either request failing ends the launch, although the agent may already have been changed by
  // then. Without a model the session keeps the one it has.
  if (auto r = run_opencode_api(command, end, base + "/agent", agent); !r) return std::unexpected(std::move(r.error()));
  if (model) {
    json::Object body;
    body.push_back("model", std::move(*model));
    if (auto r = run_opencode_api(command, end, base + "/model", body); !r) return std::unexpected(std::move(r.error()));
  }
  return session;
}

// The state directory is the working directory of the probe, and so one of the folders its
// confinement grants.
LaunchResult<LaunchPlan> opencode_terminal_args(const TerminalLaunch& launch) {
  LaunchResult<OpenCodeProtocol> protocol = launcher_protocol(launch.program, launch.state_dir, launch.env);
  if (!protocol) return std::unexpected(std::move(protocol.error()));
  return with_plugin_kit(*protocol == OpenCodeProtocol::V2 ? terminal_v2(launch) : terminal_v1(launch));
}

LaunchResult<LaunchPlan> opencode_run_args(const ValidatedRun& run) {
  LaunchResult<OpenCodeProtocol> protocol = launcher_protocol(run.executable, run.state_dir, run.env);
  if (!protocol) return std::unexpected(std::move(protocol.error()));
  // Everything set after this applies to both protocols and replaces a value of the same name from
  // the caller's environment.
  LaunchResult<LaunchPlan> plan = with_plugin_kit(*protocol == OpenCodeProtocol::V2 ? run_v2(run) : run_v1(run));
  if (!plan) return plan;
  // A confined run has nothing to gain from the network but its model:
  // OpenCode downloads no language servers (a run could wait on them) and
  // shares no session (its own updater is off in every launch).
  plan->env["OPENCODE_DISABLE_LSP_DOWNLOAD"] = "1";
  plan->env["OPENCODE_DISABLE_SHARE"] = "1";
  // Its log, errors only, on standard error: the one place where OpenCode
  // tells that it retries a failed model request (it does for minutes).
  plan->env["OPENCODE_PRINT_LOGS"] = "1";
  plan->env["OPENCODE_LOG_LEVEL"] = "ERROR";
  return plan;
}

// Device-code login is refused before a folder is made. The folders come before the probe, which
// runs in account_home; making "data" also makes account_home itself if it is missing.
LaunchResult<SignInPlan> opencode_sign_in(const SignInLaunch& launch) {
  if (launch.method == LoginMethod::DeviceCode) {
    return std::unexpected(LaunchError::unsupported(Provider::OpenCode, "device-code login"));
  }
  for (std::string_view sub : {"data", "config", "cache", "state"}) {
    if (auto made = make_directories(os::join_path(launch.account_home, sub), 0777); !made) {
      return std::unexpected(made.error());
    }
  }
  LaunchResult<OpenCodeProtocol> protocol = launcher_protocol(launch.program, launch.account_home, launch.env);
  if (!protocol) return std::unexpected(std::move(protocol.error()));
  SignInPlan plan;
  plan.args = {"auth", "login"};
  if (*protocol == OpenCodeProtocol::V2) plan.args.emplace_back("--standalone");
  plan.env = launch.env;
  plan.guidance = "OpenCode asks which provider to log in to and stores the credential under this labeled account's "
                  "data directory.";
  return plan;
}

// Standard output goes to the event parser and standard error to the log reader. The reader
// depends on the OPENCODE_PRINT_LOGS setting from opencode_run_args; without it the retries would
// not be seen.
RunDriver opencode_parser() {
  return RunDriver{RunDriver::Lines{std::nullopt, std::make_unique<OpenCodeEventParser>()}, opencode_stderr_line};
}

}  // namespace zintu::providers
