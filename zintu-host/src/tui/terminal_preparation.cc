/*
 * Turns an agent into a running provider terminal in two stages. Preparation claims the agent,
 * settles its folder, account, identity, control grant and instructions, and then builds one
 * launch command that the later steps keep amending, so their order matters. Everything gathered
 * on the way is owned by one PreparedTerminal, and an early return drops it all together. Opening
 * wraps that object in shared ownership, builds a plan of callbacks that point into it, and hands
 * the plan to the monitor, which starts the terminal. Failures are either a bare error or an error
 * tagged with the stage that failed.
 */
#include "tui/terminal_preparation.h"

#include "agents/follow_ups.h"
#include "agents/launch_context.h"
#include "control/host_binding.h"
#include "environment/private_home.h"
#include "environment/profile.h"
#include "host/device_guard.h"
#include "host/host.h"
#include "host/state.h"
#include "owner/api_accounts.h"
#include "projects/launch.h"
#include "projects/lookups.h"
#include "tui/antigravity_inbox.h"
#include "tui/companion.h"
#include "tui/native_skills.h"
#include "tui/opencode_inbox.h"
#include "tui/standing_context.h"
#include "tui/terminal_identity.h"
#include "zintu/access/provider_access.h"
#include "zintu/providers/launch.h"
#include "zintu/os/utf8.h"
#include "zintu/terminal/sandbox.h"

namespace zintu::tui {

namespace {

namespace fs = std::filesystem;

using Failed = std::unexpected<TerminalPreparationError>;

Failed plain(AppError error) { return Failed(TerminalPreparationError(std::move(error))); }
Failed plain(std::string_view text) { return plain(AppError::from_text(std::string(text))); }
// Unlike `plain`, keeps the failed stage beside the error, so a caller can tell an account problem
// from, say, a skills problem. `preparation_detail` reads the error back out of either form.
Failed staged(TerminalFailureKind kind, AppError error) {
  return Failed(TerminalPreparationError(ProviderTerminalFailure{kind, std::move(error)}));
}

// The working folder and whether it is a private copy, or the failure of
// resolving it.
struct ResolvedWorkFolder {
  fs::path path;
  bool private_copy = false;
};

// Used both while preparing and by the later re-check, so both apply the same rules to find the
// folder. The result is a direct project folder, a private copy, or the agent's own folder under
// the data directory.
std::expected<ResolvedWorkFolder, TerminalPreparationError> resolve_work_folder(host::Host& host, const Uuid& agent) {
  if (!host.projects) return plain(host_projects::kFolderServiceUnavailable);
  auto resolved = host_projects::resolve_direct_folder(*host.projects, host, agent);
  if (!resolved) {
    // The error is moved into the classification, so `resolved` must not be read for it
    // afterwards.
    ProviderTerminalFailure failure =
        classify_work_folder_failure(private_copy_check(*host.projects), agent, std::move(resolved.error()));
    return Failed(TerminalPreparationError(std::move(failure)));
  }
  if (const auto* direct = std::get_if<host_projects::FolderRecord>(&resolved->v)) {
    return ResolvedWorkFolder{direct->path, false};
  }
  if (const auto* copy = std::get_if<host_projects::WorkFolder>(&resolved->v)) {
    return ResolvedWorkFolder{copy->cwd, true};
  }
  // Reached when the agent has neither a project folder nor a copy. The three levels are checked
  // from the outside in, so a bad parent is reported before anything below it is looked at.
  const fs::path agents = host.data_dir / "agents";
  for (const fs::path& dir : {agents, agents / agent.to_string(), agents / agent.to_string() / "work"}) {
    if (auto checked = validate_tui_directory(dir); !checked) {
      return staged(TerminalFailureKind::WorkFolder, std::move(checked.error()));
    }
  }
  return ResolvedWorkFolder{agents / agent.to_string() / "work", false};
}

// The re-check's view of the running host.
class HostTerminalRecheck final : public TerminalRecheckServices {
 public:
  // Keeps references only, so the host and the request must outlive this object. The re-check
  // callback ensures this by holding a locked host and by using the request stored in the prepared
  // terminal.
  HostTerminalRecheck(host::Host& host, const identities::IdentityRequest& request)
      : host_(host), request_(request) {}
  std::expected<domain::AppState, AppError> load_state() override { return host::load_app_state(host_); }
  std::optional<std::string> checkpoint_fingerprint(const domain::AppState& state, const Uuid& agent,
                                                    const Uuid& desktop) override {
    HostCheckpoints checkpoints(host_);
    return checkpoints.latest_checkpoint_fingerprint(state, agent, desktop);
  }
  std::expected<std::string, AppError> working_folder(const Uuid& agent) override {
    auto folder = resolve_work_folder(host_, agent);
    // The stage tag is dropped here, because the re-check interface carries plain errors only.
    if (!folder) return std::unexpected(preparation_detail(folder.error()));
    return folder->path.native();
  }
  std::expected<void, AppError> check_identity_home(const ProviderTerminalLaunch&) override {
    if (!host_.identities) return fail("Provider identities are unavailable");
    // Only success or failure counts; the home that is returned is not compared with the launch.
    // The request names the companion identity rather than the agent, as preparation set it.
    auto home = identities::require_running_identity(*host_.identities, request_);
    if (!home) return std::unexpected(home.error().to_app_error());
    return {};
  }

 private:
  host::Host& host_;
  const identities::IdentityRequest& request_;
};

// The terminal's session server started from its preparation, which it
// consumes; empty when the terminal has none.
std::function<std::expected<StartedSessionServer, AppError>(terminal::CommandSpec&)> session_server_start(
    PreparedTerminal* held) {
  // The returned function holds `held` as a bare pointer, so it may run only while the prepared
  // terminal is alive. The plan's `launch` member provides that ownership.
  if (held->codex_server) {
    return [held](terminal::CommandSpec& command) -> std::expected<StartedSessionServer, AppError> {
      // The preparation is moved out and the optional emptied before the start is tried, so it is
      // used up even when the start fails. The function must therefore be called at most once.
      CodexAppServer prepared = std::move(*held->codex_server);
      held->codex_server.reset();
      auto started = start_codex_session_server(std::move(prepared), command);
      if (!started) return std::unexpected(std::move(started.error()));
      std::shared_ptr<CodexSessionServer> server(std::move(*started));
      // Taken before `server` is moved into the result. The polling function does not own the
      // server, so it may be called only while the shared pointer returned beside it is held.
      CodexSessionServer* polled = server.get();
      return StartedSessionServer{[polled] { return polled->app_server_has_exited(); }, std::move(server)};
    };
  }
  if (held->grok_leader) {
    return [held](terminal::CommandSpec& command) -> std::expected<StartedSessionServer, AppError> {
      GrokLeaderLaunch prepared = std::move(*held->grok_leader);
      held->grok_leader.reset();
      auto started = start_grok_session_server(std::move(prepared), command);
      if (!started) return std::unexpected(std::move(started.error()));
      // The started server is moved into shared ownership first, so that the address the polling
      // function keeps is its final one.
      auto server = std::make_shared<GrokSessionServer>(std::move(*started));
      GrokSessionServer* polled = server.get();
      return StartedSessionServer{[polled] { return polled->child_has_exited(); }, std::move(server)};
    };
  }
  // An empty function tells the monitor plan that there is no session server to start; calling it
  // would throw.
  return {};
}

}  // namespace

ProviderTerminalStartup::ProviderTerminalStartup(MonitoredTerminal started, std::string label,
                                                 std::vector<std::string> notices)
    : terminal(std::move(started)), label(std::move(label)), notices(std::move(notices)) {}

ProviderTerminalStartup::~ProviderTerminalStartup() {
  // Dropping a startup ends its terminal. A caller that wants the terminal to live on must take
  // the session out, leaving this member empty.
  if (terminal.session) terminal.session->kill();
}

// The reference points into `error`, so it is valid only as long as that object is.
const AppError& preparation_detail(const TerminalPreparationError& error) {
  if (const auto* failure = std::get_if<ProviderTerminalFailure>(&error)) return failure->error;
  return std::get<AppError>(error);
}

// Refusals that need no resources come first, then the claims, then the steps that create files
// and grants. Each claim is stored in `out` as soon as it succeeds, so any later return gives it
// up without separate cleanup.
std::expected<PreparedTerminal, TerminalPreparationError> prepare_provider_terminal(host::Host& host,
                                                                                   const domain::Principal& principal,
                                                                                   const Uuid& agent_id) {
  // Tested before any state is loaded: agents may not open a terminal, whatever their access.
  if (principal.kind == domain::Principal::Kind::Agent) return plain(kTerminalNeedsPerson);
  auto state = host::load_app_state(host);
  if (!state) return plain(std::move(state.error()));
  if (auto access = access::check_agent_account_access(*state, principal, agent_id); !access) {
    return plain(std::move(access.error()));
  }
  const domain::Agent* agent = state->agent(agent_id);
  if (!agent) return plain("Agent no longer exists");
  // Devices need a second permission check, made against state loaded anew. It is told whether the
  // agent runs with FullAccess, so the answer can depend on that.
  if (principal.kind == domain::Principal::Kind::Device) {
    auto fresh = host::load_app_state(host);
    if (!fresh) return plain(std::move(fresh.error()));
    if (auto allowed = host::check_device_permission(*fresh, principal, agent->desktop,
                                                     agent->config.permission == domain::Permission::FullAccess);
        !allowed) {
      return plain(std::move(allowed.error()));
    }
  }

  PreparedTerminal out;
  auto guard = agents::claim_provider_tui(*host.agents, agent_id);
  if (!guard) return plain(std::move(guard.error()));
  out.run_guard.emplace(std::move(*guard));

  // The state is loaded again because the agent may have been changed, archived or removed before
  // the claim was held. The assignment also replaces the state that `agent` pointed into, so the
  // agent must be looked up again before it is used.
  state = host::load_app_state(host);
  if (!state) return plain(std::move(state.error()));
  if (state->archived_agent_ids.contains(agent_id)) return plain(kRestoreBeforeTerminal);
  agent = state->agent(agent_id);
  if (!agent) return plain("Agent no longer exists");
  if (!host.projects) return plain(host_projects::kFolderServiceUnavailable);
  auto reservation = host_projects::reserve_terminal_launch(*host.projects, agent_id);
  if (!reservation) return plain(std::move(reservation.error()));
  out.launch_reservation.emplace(std::move(*reservation));
  // A run that is still being cancelled blocks the terminal just as a running one does.
  if (agent->status == domain::AgentStatus::Running || agent->status == domain::AgentStatus::Cancelling) {
    return plain(kStopSupervisedAgent);
  }

  ProviderTerminalLaunch& launch = out.launch;
  // These are copies because `agent` points into the local `state`, which is gone once this
  // function returns, while the launch is still read by the re-check.
  launch.config = agent->config;
  launch.agent = agent_id;
  launch.desktop = agent->desktop;
  launch.principal = principal;
  auto level = terminal_reasoning_level(agent->config.effort);
  if (!level) return plain(std::move(level.error()));
  launch.level = *level;

  auto folder = resolve_work_folder(host, agent_id);
  // The error is passed on as it is, so a stage tag set while resolving the folder survives.
  if (!folder) return Failed(std::move(folder.error()));
  launch.working_folder = folder->path.native();
  launch.private_copy = folder->private_copy;

  const fs::path tui = host.data_dir / "tui";
  launch.tui_directory = tui / agent_id.to_string();
  // The parent is checked before the agent's own directory, and both before the companion record
  // is read from there.
  for (const fs::path& dir : {tui, launch.tui_directory}) {
    if (auto checked = validate_tui_directory(dir); !checked) return plain(std::move(checked.error()));
  }
  auto record = load_companion_record(launch.tui_directory, agent_id);
  if (!record) return plain(std::move(record.error()));
  // The companion's identity takes the place of the agent id in the identity request below, so it
  // must not be the id of a real agent.
  if (state->agent(record->identity)) return plain(kCompanionConflicts);
  const fs::path runs = launch.tui_directory / "runs";
  // A new id per launch gives each terminal its own run directory, so the files of two launches do
  // not mix.
  out.run_directory = runs / new_id().to_string();
  for (const fs::path& dir : {runs, out.run_directory}) {
    if (auto checked = validate_tui_directory(dir); !checked) return plain(std::move(checked.error()));
  }

  // The account to launch with is worked out separately and put into a copy of the configuration.
  // `launch.config` keeps the agent's own account setting.
  const std::optional<Uuid> account_id = agents::launch_account_id(*state, *agent);
  domain::AgentConfig account_config = agent->config;
  account_config.account = account_id;
  auto account = owner::resolve_provider_account(*state, account_config, host.data_dir);
  if (!account) return staged(TerminalFailureKind::Account, std::move(account.error()));
  if (account_id) launch.account_record = find_account(state->accounts, *account_id);

  if (!host.identities) {
    return staged(TerminalFailureKind::Identity, AppError::from_text("Provider identities are unavailable"));
  }
  auto homes = broker_identity_homes(host.identities, agents::identity_request(*agent, account_id, *account));
  // `record` is moved in and comes back as `bound->record`, so only the latter may be used from
  // here on. The binding also decides whether an earlier conversation is resumed.
  auto bound = bind_terminal_identity(launch.tui_directory, std::move(*record), *homes, launch.working_folder,
                                      launch.notices);
  if (!bound) {
    // Only failures that the binding marks as preparation carry the Identity stage; the others are
    // reported as bare errors.
    if (bound.error().preparation) return staged(TerminalFailureKind::Identity, std::move(bound.error().error));
    return plain(std::move(bound.error().error));
  }
  // Built like the request given to the homes above, but then pointed at the companion identity.
  // This version is kept, since the re-check, the monitor's host services and the expired-login
  // retry all use it after this function has returned.
  out.identity_request = agents::identity_request(*agent, account_id, *account);
  out.identity_request.agent = bound->record.identity;
  launch.identity = bound->record.identity;
  launch.companion = std::move(bound->record);
  launch.resume = bound->resume;
  out.identity = std::move(bound->identity);

  // The team tools: a grant of the control endpoint for this terminal.
  out.control_host = std::make_shared<control::HostControl>(host.shared_from_this());
  // The grant is issued for this agent and principal, so the tool server acts for the one who
  // opened the terminal.
  auto grant = control::issue_terminal_grant(out.control_host, *agent, principal);
  if (!grant) return staged(TerminalFailureKind::ControlGrant, std::move(grant.error()));
  auto executable = agents::own_executable();
  if (!executable) return plain(std::move(executable.error()));
  // The tool server is this same program started with the argument "mcp". It learns the control
  // address and token from its environment, not from its arguments.
  out.mcp_server.name = "zintu";
  out.mcp_server.program = executable->native();
  out.mcp_server.args = {"mcp"};
  out.mcp_server.env = {{"ZINTU_CONTROL_ADDR", grant->address.to_string()},
                        {"ZINTU_CONTROL_TOKEN", grant->token},
                        {"ZINTU_TUI_PROVIDER", std::string(providers::provider_id(agent->config.provider))}};
  out.mcp_server.tools.assign(std::begin(kTerminalTools), std::end(kTerminalTools));
  // The computer tool is offered to FullAccess agents only; the tools in the list above go to
  // everyone.
  if (agent->config.permission == domain::Permission::FullAccess) out.mcp_server.tools.emplace_back("zintu_computer");
  // Moved only after the address and token have been copied into the environment above; earlier,
  // those reads would find a moved-from grant.
  out.control_grant.emplace(std::move(*grant));

  auto profile = environment::open_desktop_profile(host.data_dir, agent->desktop);
  if (!profile) return staged(TerminalFailureKind::DesktopProfile, std::move(profile.error()));
  std::string environment;
  // Only names reach the instructions, never values. Two names A and B give " Available desktop
  // environment variable names: A, B." with a leading space to follow other text; with no names
  // the text stays empty.
  if (const std::vector<std::string> names = environment::desktop_environment_names(*profile); !names.empty()) {
    environment = " Available desktop environment variable names: ";
    for (std::size_t i = 0; i < names.size(); ++i) environment += (i == 0 ? "" : ", ") + names[i];
    environment += ".";
  }
  out.instructions = standing_context_opening(agent->name, agent_id, agent->desktop, launch.working_folder,
                                              environment, launch.private_copy);
  out.instructions += kTeamToolsSentence;

  // The instructions are moved into an optional because fitting the checkpoint may rewrite them.
  // They are put back below, and an empty optional becomes an empty text.
  std::optional<std::string> context = std::move(out.instructions);
  HostCheckpoints checkpoints(host);
  fit_checkpoint_into_context(context, launch.companion, launch.config, launch.resume, launch.notices, checkpoints,
                              agent_id, agent->desktop);
  out.instructions = context.value_or(std::string());
  const ProjectSkills project = host.skills ? host_terminal_skills(host) : no_terminal_skills();
  // Must follow the assignment above, which would otherwise overwrite what is attached to
  // `out.instructions` here. The returned root is needed again when the skills are projected into
  // the provider's home.
  auto skill_root = attach_selected_skills(project, out.run_directory.native(), out.instructions);
  if (!skill_root) return staged(TerminalFailureKind::Skills, std::move(skill_root.error()));

  // The provider command. Its folder grant is a run's: none for FullAccess,
  // else the host program's folder read-only (it runs the tool server) and
  // the network; the launch adds the account, state, working-folder and
  // executable roots.
  providers::TuiRequest request;
  request.cwd = launch.working_folder;
  request.state_dir = out.run_directory.native();
  request.model = launch.config.model;
  // The credentials and home come from the bound identity, not from the account resolved earlier.
  // That account only supplies the label of an API key, which is empty if it turns out to be of
  // another form.
  const identities::LaunchAccount& identity_account = out.identity.launch_account;
  if (identity_account.api_key) {
    const auto* resolved = std::get_if<providers::LaunchAccount::ApiKey>(&account->v);
    request.account = providers::LaunchAccount{providers::LaunchAccount::ApiKey{
        resolved ? resolved->label : std::string(), identity_account.api_key->env_var, identity_account.api_key->key,
        identity_account.home, identity_account.endpoint}};
  } else {
    request.account = providers::LaunchAccount{providers::LaunchAccount::Home{identity_account.label,
                                                                              identity_account.home}};
  }
  request.access = launch.config.permission;
  // Without a level the request keeps its default effort.
  if (launch.level) request.effort = static_cast<providers::EffortLevel>(*launch.level);
  // Copied only now, when the checkpoint and the skills are already in the text; later changes to
  // `out.instructions` would not reach the command.
  request.instructions = out.instructions;
  request.mcp_bridge = out.mcp_server;
  if (launch.config.permission != domain::Permission::FullAccess) {
    terminal::ConfinementGrant grant;
    grant.read_roots.push_back(executable->parent_path().native());
    grant.allow_network = true;
    request.grant = std::move(grant);
  }
  request.executables = host.agents->hooks().provider_executables;
  // Continues the latest conversation only if the identity binding found that it should be
  // resumed.
  request.continue_latest = launch.resume;
  request.provider = launch.config.provider;
  auto command = providers::prepare_tui_launch(request);
  if (!command) {
    return staged(TerminalFailureKind::ProviderCommand, AppError::from_text(command.error().message()));
  }
  launch.command = std::move(*command);
  // Both inboxes amend the finished command, so they can be set up only after it has been built.
  // Other providers get none here.
  if (launch.config.provider == domain::Provider::Antigravity) {
    if (auto inbox = prepare_antigravity_inbox_files(launch.command, out.run_directory.native(), out.identity.home,
                                                     out.mcp_server.program, out.mcp_server.args, kVersionProbeLimit);
        !inbox) {
      return staged(TerminalFailureKind::ProviderCommand, std::move(inbox.error()));
    }
  } else if (launch.config.provider == domain::Provider::OpenCode) {
    // The tool server's control variables are handed over again, as the OpenCode inbox needs its
    // own copy of them.
    const terminal::Env control(out.mcp_server.env.begin(), out.mcp_server.env.end());
    if (auto inbox = install_opencode_inbox(launch.command.env, out.run_directory.native(), control); !inbox) {
      return staged(TerminalFailureKind::ProviderCommand, std::move(inbox.error()));
    }
  }

  // May change the command's arguments and add notices, so it has to run before the command is
  // copied into the monitor plan.
  if (auto projected = project_native_skills(launch.config.provider, out.identity.home, out.run_directory,
                                             *skill_root, launch.command.args, launch.notices);
      !projected) {
    return staged(TerminalFailureKind::Skills, std::move(projected.error()));
  }
  if (!os::is_valid_utf8(out.identity.home)) return plain("Private provider HOME is not UTF-8");
  // Points the tool at the home of the bound identity, so that it does not look for its files in
  // the home of the user running the host.
  launch.command.env["HOME"] = out.identity.home;
  // The desktop profile is applied before the runtime directory and the certificates are set, so
  // their assignments below win over values of the same name from the profile.
  if (auto prepared = environment::prepare_desktop_command(*profile, launch.command); !prepared) {
    return staged(TerminalFailureKind::DesktopProfile, std::move(prepared.error()));
  }

  std::string runtime_path;
  // Claude gets a temporary directory outside the run directory, so a confined command needs an
  // extra write root for it. The directory object is kept in `out` and thus lives as long as the
  // prepared terminal. Other providers use a directory derived from the run directory.
  if (launch.config.provider == domain::Provider::Claude) {
    auto runtime = PrivateTempDir::create("zintu-claude-");
    if (!runtime) return plain(std::move(runtime.error()));
    runtime_path = runtime->path();
    if (launch.command.grant) launch.command.grant->write_roots.push_back(runtime_path);
    out.runtime_directory.emplace(std::move(*runtime));
  } else {
    auto runtime = terminal_runtime_dir(std::nullopt, out.run_directory);
    if (!runtime) return plain(std::move(runtime.error()));
    runtime_path = runtime->native();
  }
  launch.command.env["XDG_RUNTIME_DIR"] = runtime_path;

  auto certificates = environment::write_trusted_certificates(out.run_directory);
  if (!certificates) return staged(TerminalFailureKind::Certificates, std::move(certificates.error()));
  // Each of the certificate variables names the same file, replacing a value set earlier.
  for (std::string_view name : environment::kCertificateVariables) {
    launch.command.env[std::string(name)] = certificates->native();
  }

  // These work from the launch command itself, so they come after the last change to its
  // environment, grant and arguments. At most one is prepared, which is what
  // `session_server_start` later looks for.
  if (launch.config.provider == domain::Provider::Codex) {
    auto server = prepare_codex_app_server(launch.command);
    if (!server) return staged(TerminalFailureKind::ProviderCommand, std::move(server.error()));
    out.codex_server = std::move(*server);
  } else if (launch.config.provider == domain::Provider::Grok) {
    auto leader = prepare_grok_leader_proxy(launch.command);
    if (!leader) return staged(TerminalFailureKind::ProviderCommand, std::move(leader.error()));
    out.grok_leader = std::move(*leader);
  }

  // Preparation can take a while, so shutdown is tested once more at the end; returning here drops
  // the claims, the grant and the rest.
  if (host.agents->closing()) return plain("Zintu is shutting down");
  return out;
}

std::expected<ProviderTerminalStartup, TerminalPreparationError> open_provider_terminal(
    host::Host& host, const domain::Principal& principal, const Uuid& agent, std::uint16_t rows, std::uint16_t cols,
    const terminal::TerminalColors& colours, const TerminalLaunchSnapshot& intent,
    const StartTerminalMonitor& start_monitor) {
  if (rows == 0 || cols == 0) return plain(kTerminalDimensions);
  {
    auto state = host::load_app_state(host);
    if (!state) return plain(std::move(state.error()));
    // The caller's snapshot is compared with the current state before anything is claimed, so an
    // outdated request is turned away without side effects.
    if (auto unchanged = check_terminal_launch_unchanged(intent, *state, agent); !unchanged) {
      return plain(std::move(unchanged.error()));
    }
  }
  auto prepared = prepare_provider_terminal(host, principal, agent);
  if (!prepared) return Failed(std::move(prepared.error()));
  // Shared ownership gives the prepared terminal a fixed address, which the callbacks below rely
  // on, and lets the plan carry it to the monitor.
  auto held = std::make_shared<PreparedTerminal>(std::move(*prepared));
  ProviderTerminalLaunch& launch = held->launch;
  launch.colours = colours;
  launch.intent = intent;
  // Only a command with a grant is confined, so a FullAccess launch works even where confinement
  // is unavailable.
  if (launch.command.grant) {
    if (auto probe = terminal::probe_confinement(); !probe) {
      return staged(TerminalFailureKind::Confinement, AppError::from_text(probe.error().message()));
    }
  }

  // The plan holds the host weakly so that a terminal left open does not keep the host alive. The
  // re-check locks it for each call and reports a shutdown once it is gone.
  const std::weak_ptr<host::Host> weak_host = host.shared_from_this();
  // Bare on purpose: the callbacks borrow the launch, and `plan.launch` owns it. They must not be
  // called after that owner is released.
  PreparedTerminal* launch_of = held.get();
  MonitorPlan plan;
  plan.agent = agent;
  plan.command = launch.command;
  plan.rows = rows;
  plan.cols = cols;
  plan.colors = colours;
  // The companion record is not saved during preparation; the monitor decides when, through this
  // callback.
  plan.save_record = [launch_of] {
    return write_companion_record(launch_of->launch.tui_directory, launch_of->launch.companion);
  };
  plan.recheck = [launch_of, weak_host]() -> std::expected<void, AppError> {
    auto running = weak_host.lock();
    if (!running) return fail("Zintu is shutting down");
    HostTerminalRecheck services(*running, launch_of->identity_request);
    return recheck_provider_terminal(services, launch_of->launch);
  };
  plan.start_session_server = session_server_start(launch_of);
  plan.host = host_monitor(weak_host, launch_of->identity_request);
  plan.retries_expired_login = retries_expired_login(launch_of->identity_request);
  // The label and the notices are copied before the plan is handed over, because `launch` refers
  // into the prepared terminal, which may already be gone when the monitor returns.
  std::string label(providers::provider_id(launch.config.provider));
  std::vector<std::string> notices = launch.notices;
  // From here the monitor alone holds the launch.
  plan.launch = std::move(held);
  auto started = start_monitor(std::move(plan));
  if (!started) return plain(std::move(started.error()));
  return ProviderTerminalStartup(std::move(*started), std::move(label), std::move(notices));
}

}  // namespace zintu::tui
