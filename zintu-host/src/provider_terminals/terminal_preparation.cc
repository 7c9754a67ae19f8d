#include "provider_terminals/terminal_preparation.h"

#include "agents/follow_ups.h"
#include "agents/process_groups.h"
#include "agents/launch_context.h"
#include "control/host_binding.h"
#include "environment/private_home.h"
#include "environment/profile.h"
#include "host/device_guard.h"
#include "host/agent_runtime.h"
#include "host/handle.h"
#include "host/provider_table.h"
#include "host/state.h"
#include "host_projects/launch.h"
#include "host_projects/lookups.h"
#include "owner/api_accounts.h"
#include "process/logging.h"
#include "provider_terminals/antigravity_inbox.h"
#include "provider_terminals/companion.h"
#include "provider_terminals/native_skills.h"
#include "provider_terminals/opencode_inbox.h"
#include "provider_terminals/standing_context.h"
#include "provider_terminals/terminal_identity.h"
#include "zintu/access/provider_access.h"
#include "zintu/domain/rules.h"
#include "zintu/providers/claude.h"
#include "zintu/providers/launch.h"
#include "zintu/os/random.h"
#include "zintu/os/utf8.h"
#include "zintu/terminal/sandbox.h"

namespace zintu::provider_terminals {

namespace {

namespace fs = std::filesystem;

using Failed = std::unexpected<TerminalPreparationError>;

Failed plain(AppError error) { return Failed(TerminalPreparationError(std::move(error))); }
Failed plain(std::string_view text) { return plain(AppError::from_text(std::string(text))); }
Failed staged(TerminalFailureKind kind, AppError error) {
  return Failed(TerminalPreparationError(ProviderTerminalFailure{kind, std::move(error)}));
}

// The terminal of a window closed just before holds the agent until its tool
// has ended, moments after the close: a terminal opened right after waits for
// it rather than be refused for a terminal the user no longer has. Without
// another terminal window of the agent, any terminal holding it is one of a
// closed window. Nothing is waited for otherwise; the claim decides.
void wait_for_closed_terminal(host::Host& host, const domain::AppState& state, const Uuid& agent,
                              const Uuid& window) {
  host::AgentRunTable& runs = host::agent_runtime_of(host)->runs();
  const std::optional<host::RunSlot> held = runs.slot(agent);
  if (!held || held->kind != host::RunSlotKind::ProviderTui) return;
  if (domain::owns_provider_terminal(state, agent, window)) return;
  (void)runs.wait_while_held(agent, *held, host::kClosedTerminalWait);
}

// The working folder and whether it is a private copy, or the failure of
// resolving it.
struct ResolvedWorkFolder {
  fs::path path;
  bool private_copy = false;
};

[[nodiscard]] std::expected<ResolvedWorkFolder, TerminalPreparationError> resolve_work_folder(
    host::Host& host, host_projects::ProjectStore* projects, const Uuid& agent) {
  if (projects == nullptr) return plain(host_projects::kFolderServiceUnavailable);
  auto resolved = host_projects::resolve_direct_folder(*projects, host, agent);
  if (!resolved) {
    ProviderTerminalFailure failure =
        classify_work_folder_failure(private_copy_check(*projects), agent, std::move(resolved.error()));
    return Failed(TerminalPreparationError(std::move(failure)));
  }
  if (const auto* direct = std::get_if<host_projects::FolderRecord>(&resolved->v)) {
    return ResolvedWorkFolder{direct->path, false};
  }
  if (const auto* copy = std::get_if<host_projects::WorkFolder>(&resolved->v)) {
    return ResolvedWorkFolder{copy->cwd, true};
  }
  const fs::path agents = host::data_dir_of(host) / "agents";
  for (const fs::path& dir : {agents, agents / agent.to_string(), agents / agent.to_string() / "work"}) {
    if (auto checked = validate_tui_directory(dir); !checked) {
      return staged(TerminalFailureKind::WorkFolder, std::move(checked.error()));
    }
  }
  return ResolvedWorkFolder{agents / agent.to_string() / "work", false};
}

// What intelligence reaches of the terminal's components.
intelligence::Components intelligence_components(const TerminalComponents& components) {
  return intelligence::Components{components.account.get(), components.skills.get()};
}

// The re-check's view of the running host.
class HostTerminalRecheck final : public TerminalRecheckServices {
 public:
  HostTerminalRecheck(host::Host& host, const TerminalComponents& components,
                      const identities::IdentityRequest& request)
      : host_(host), components_(components), request_(request) {}
  std::expected<domain::AppState, AppError> load_state() override { return host::load_app_state(host_); }
  std::optional<std::string> checkpoint_fingerprint(const domain::AppState& state, const Uuid& agent,
                                                    const Uuid& desktop) override {
    HostCheckpoints checkpoints(host_, intelligence_components(components_));
    return checkpoints.latest_checkpoint_fingerprint(state, agent, desktop);
  }
  std::expected<std::string, AppError> working_folder(const Uuid& agent) override {
    auto folder = resolve_work_folder(host_, components_.projects.get(), agent);
    if (!folder) return std::unexpected(preparation_detail(folder.error()));
    return folder->path.native();
  }
  std::expected<void, AppError> check_identity_home(const ProviderTerminalLaunch&) override {
    if (!components_.identities) return fail("Provider identities are unavailable");
    auto home = identities::require_running_identity(*components_.identities, request_);
    if (!home) return std::unexpected(home.error().to_app_error());
    return {};
  }

 private:
  host::Host& host_;
  const TerminalComponents& components_;
  const identities::IdentityRequest& request_;
};

// The terminal's session server started from its preparation, which it
// consumes; empty when the terminal has none.
std::function<std::expected<StartedSessionServer, AppError>(terminal::CommandSpec&)> session_server_start(
    PreparedTerminal* held) {
  if (held->codex_server) {
    return [held](terminal::CommandSpec& command) -> std::expected<StartedSessionServer, AppError> {
      CodexAppServer prepared = std::move(*held->codex_server);
      held->codex_server.reset();
      auto started = start_codex_session_server(std::move(prepared), command);
      if (!started) return std::unexpected(std::move(started.error()));
      std::shared_ptr<CodexSessionServer> server(std::move(*started));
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
      auto server = std::make_shared<GrokSessionServer>(std::move(*started));
      GrokSessionServer* polled = server.get();
      return StartedSessionServer{[polled] { return polled->child_has_exited(); }, std::move(server)};
    };
  }
  return {};
}

// ----- the stages of a provider terminal's preparation -----

// One terminal's preparation as its stages fill it in, in order.
struct TerminalPreparation {
  TerminalPreparation(host::Host& host, const TerminalComponents& components, const domain::Principal& principal,
                      const Uuid& agent_id)
      : host(host), components(components), principal(principal), agent_id(agent_id) {}

  host::Host& host;
  const TerminalComponents& components;
  const domain::Principal& principal;
  const Uuid& agent_id;
  PreparedTerminal out;
  domain::AppState state;
  const domain::Agent* agent = nullptr;
  std::optional<Companion> companion;
  std::optional<providers::LaunchAccount> account;
  fs::path executable;
  std::optional<environment::DesktopProfile> profile;
  std::optional<std::string> skill_root;
};

using Stage = std::expected<void, TerminalPreparationError>;

// Only a person opens a terminal: with access to the agent's account and,
// from a device, that device's permission on the agent's desktop.
[[nodiscard]] Stage check_caller(TerminalPreparation& p) {
  if (p.principal.kind == domain::Principal::Kind::Agent) return plain(kTerminalNeedsPerson);
  auto state = host::load_app_state(p.host);
  if (!state) return plain(std::move(state.error()));
  if (auto access = access::check_agent_account_access(*state, p.principal, p.agent_id); !access) {
    return plain(std::move(access.error()));
  }
  const domain::Agent* agent = state->agent(p.agent_id);
  if (!agent) return plain(domain::kAgentGone);
  if (p.principal.kind == domain::Principal::Kind::Device) {
    auto fresh = host::load_app_state(p.host);
    if (!fresh) return plain(std::move(fresh.error()));
    if (auto allowed = host::check_device_permission(*fresh, p.principal, agent->desktop,
                                                     agent->config.permission == domain::Permission::FullAccess);
        !allowed) {
      return plain(std::move(allowed.error()));
    }
  }
  return {};
}

// The agent's terminal claimed and its launch reserved, then checked on a
// fresh state: not archived, the folder service up, no supervised run.
[[nodiscard]] Stage claim_terminal(TerminalPreparation& p) {
  auto guard = agents::claim_provider_tui(*host::agent_runtime_of(p.host), p.agent_id);
  if (!guard) {
    // Its other terminal or its chat run holds the agent, or sixteen agents
    // are at work: the window says so.
    if (guard.error().message() == host::kAgentAlreadyActive) {
      return staged(TerminalFailureKind::Busy, std::move(guard.error()));
    }
    if (guard.error().message() == host::kTooManyAgents) {
      return staged(TerminalFailureKind::TooManyAgents, std::move(guard.error()));
    }
    return plain(std::move(guard.error()));
  }
  p.out.run_guard.emplace(std::move(*guard));

  auto state = host::load_app_state(p.host);
  if (!state) return plain(std::move(state.error()));
  p.state = std::move(*state);
  if (p.state.archived_agent_ids.contains(p.agent_id)) return plain(kRestoreBeforeTerminal);
  p.agent = p.state.agent(p.agent_id);
  if (!p.agent) return plain(domain::kAgentGone);
  if (!p.components.projects) return plain(host_projects::kFolderServiceUnavailable);
  auto reservation = host_projects::reserve_terminal_launch(*p.components.projects, p.agent_id);
  if (!reservation) return plain(std::move(reservation.error()));
  p.out.launch_reservation.emplace(std::move(*reservation));
  if (p.agent->status == domain::AgentStatus::Running || p.agent->status == domain::AgentStatus::Cancelling) {
    return staged(TerminalFailureKind::Busy, AppError::from_text(std::string(kStopSupervisedAgent)));
  }
  return {};
}

// The launch's configuration, reasoning level and working folder.
[[nodiscard]] Stage describe_launch(TerminalPreparation& p) {
  ProviderTerminalLaunch& launch = p.out.launch;
  launch.config = p.agent->config;
  launch.agent = p.agent_id;
  launch.desktop = p.agent->desktop;
  launch.principal = p.principal;
  auto level = terminal_reasoning_level(p.agent->config.effort);
  if (!level) return plain(std::move(level.error()));
  launch.level = *level;

  auto folder = resolve_work_folder(p.host, p.components.projects.get(), p.agent_id);
  if (!folder) return Failed(std::move(folder.error()));
  launch.working_folder = folder->path.native();
  launch.private_copy = folder->private_copy;
  return {};
}

// The agent's TUI folder with its companion record, and this run's folder.
[[nodiscard]] Stage prepare_folders(TerminalPreparation& p) {
  ProviderTerminalLaunch& launch = p.out.launch;
  const fs::path tui = host::data_dir_of(p.host) / kProviderTerminalsFolder;
  launch.tui_directory = tui / p.agent_id.to_string();
  for (const fs::path& dir : {tui, launch.tui_directory}) {
    if (auto checked = validate_tui_directory(dir); !checked) return plain(std::move(checked.error()));
  }
  auto record = load_companion_record(launch.tui_directory, p.agent_id);
  if (!record) return plain(std::move(record.error()));
  if (p.state.agent(record->identity)) return plain(kCompanionConflicts);
  p.companion.emplace(std::move(*record));
  const fs::path runs = launch.tui_directory / "runs";
  if (auto checked = validate_tui_directory(runs); !checked) return plain(std::move(checked.error()));
  // The agent's slot is held: no launch of it runs, and what its earlier
  // launches unpacked (tens of megabytes for some tools) goes.
  for (const AppError& failure : remove_earlier_runs(runs)) {
    process::log_target("zintu_host::serve")
        ->warn("A provider terminal's earlier run folder could not be removed: {}", failure.report());
  }
  p.out.run_directory = runs / new_id().to_string();
  if (auto checked = validate_tui_directory(p.out.run_directory); !checked) return plain(std::move(checked.error()));
  return {};
}

// The launch account, the provider identity's homes and the companion
// identity bound to them.
[[nodiscard]] Stage bind_identity(TerminalPreparation& p) {
  ProviderTerminalLaunch& launch = p.out.launch;
  const std::optional<Uuid> account_id = agents::launch_account_id(p.state, *p.agent);
  domain::AgentConfig account_config = p.agent->config;
  account_config.account = account_id;
  auto account = owner::resolve_provider_account(p.state, account_config, host::data_dir_of(p.host));
  if (!account) return staged(TerminalFailureKind::Account, std::move(account.error()));
  p.account.emplace(std::move(*account));
  if (account_id) launch.account_record = find_account(p.state.accounts, *account_id);

  if (!p.components.identities) {
    return staged(TerminalFailureKind::Identity, AppError::from_text("Provider identities are unavailable"));
  }
  auto homes =
      broker_identity_homes(p.components.identities, agents::identity_request(*p.agent, account_id, *p.account));
  auto bound = bind_terminal_identity(launch.tui_directory, std::move(*p.companion), *homes, launch.working_folder,
                                      launch.notices);
  if (!bound) {
    if (bound.error().preparation) return staged(TerminalFailureKind::Identity, std::move(bound.error().error));
    return plain(std::move(bound.error().error));
  }
  p.out.identity_request = agents::identity_request(*p.agent, account_id, *p.account);
  p.out.identity_request.agent = bound->record.identity;
  launch.identity = bound->record.identity;
  launch.companion = std::move(bound->record);
  launch.resume = bound->resume;
  p.out.identity = std::move(bound->identity);
  return {};
}

// The team tools: a grant of the control endpoint for this terminal, served
// by this program's tool server.
[[nodiscard]] Stage grant_team_tools(TerminalPreparation& p) {
  p.out.control_host = std::make_shared<control::HostControl>(
      host::shared_host(p.host), control::HostControl::Components{.projects = p.components.projects,
                                                                  .connectors = p.components.connectors,
                                                                  .account = p.components.account,
                                                                  .skills = p.components.skills});
  auto grant = host::issue_terminal_grant(p.out.control_host, *p.agent, p.principal);
  if (!grant) return staged(TerminalFailureKind::ControlGrant, std::move(grant.error()));
  auto executable = agents::own_executable();
  if (!executable) return plain(std::move(executable.error()));
  p.executable = std::move(*executable);
  providers::McpBridge& server = p.out.mcp_server;
  server.name = "zintu";
  server.program = agents::tool_server_program(p.executable).native();
  server.args = {"mcp"};
  server.env = {{"ZINTU_CONTROL_ADDR", grant->address.to_string()},
                {"ZINTU_CONTROL_TOKEN", grant->token},
                {"ZINTU_TUI_PROVIDER", std::string(providers::provider_id(p.agent->config.provider))}};
  server.tools.assign(std::begin(kTerminalTools), std::end(kTerminalTools));
  if (p.agent->config.permission == domain::Permission::FullAccess) server.tools.emplace_back("zintu_computer");
  p.out.control_grant.emplace(std::move(*grant));
  return {};
}

// The standing context: the opening with the desktop's environment names,
// the team tools, the fitted checkpoint and the selected skills.
[[nodiscard]] Stage compose_instructions(TerminalPreparation& p) {
  ProviderTerminalLaunch& launch = p.out.launch;
  auto profile = environment::open_desktop_profile(host::data_dir_of(p.host), p.agent->desktop);
  if (!profile) return staged(TerminalFailureKind::DesktopProfile, std::move(profile.error()));
  p.profile.emplace(std::move(*profile));
  std::string environment;
  if (const std::vector<std::string> names = environment::desktop_environment_names(*p.profile); !names.empty()) {
    environment = " Available desktop environment variable names: ";
    for (std::size_t i = 0; i < names.size(); ++i) environment += (i == 0 ? "" : ", ") + names[i];
    environment += ".";
  }
  std::string& instructions = p.out.instructions;
  instructions = standing_context_opening(p.agent->name, p.agent_id, p.agent->desktop, launch.working_folder,
                                          environment, launch.private_copy);
  instructions += kTeamToolsSentence;

  std::optional<std::string> context = std::move(instructions);
  HostCheckpoints checkpoints(p.host, intelligence_components(p.components));
  fit_checkpoint_into_context(context, launch.companion, launch.config, launch.resume, launch.notices, checkpoints,
                              p.agent_id, p.agent->desktop);
  instructions = context.value_or(std::string());
  const ProjectSkills project =
      p.components.skills ? host_terminal_skills(*p.components.skills, p.host) : no_terminal_skills();
  auto skill_root = attach_selected_skills(project, p.out.run_directory.native(), instructions);
  if (!skill_root) return staged(TerminalFailureKind::Skills, std::move(skill_root.error()));
  p.skill_root = std::move(*skill_root);
  return {};
}

// What a provider adds to its terminal beyond the common stages.
struct ProviderTerminalSteps {
  domain::Provider provider;
  //! Sets up the inbox the host delivers messages through, once the
  //! command is known; none where the provider needs no files for it.
  std::expected<void, AppError> (*inbox)(TerminalPreparation&) = nullptr;
  //! The name prefix of a private runtime folder of its own, used instead
  //! of the run folder; empty for the run folder.
  std::string_view private_runtime_prefix;
  //! Prepares the session server the terminal runs behind; none where the
  //! terminal runs the tool directly.
  std::expected<void, AppError> (*side_process)(TerminalPreparation&) = nullptr;
};

[[nodiscard]] std::expected<void, AppError> antigravity_inbox(TerminalPreparation& p) {
  const providers::McpBridge& server = p.out.mcp_server;
  return prepare_antigravity_inbox_files(p.out.launch.command, p.out.run_directory.native(), p.out.identity.home,
                                         server.program, server.args, kVersionProbeLimit);
}

[[nodiscard]] std::expected<void, AppError> opencode_inbox(TerminalPreparation& p) {
  const terminal::Env control(p.out.mcp_server.env.begin(), p.out.mcp_server.env.end());
  return install_opencode_inbox(p.out.launch.command.env, p.out.run_directory.native(), control,
                                p.out.launch.command.args);
}

// A host killed while the terminal runs cannot remove a session server's
// folder (it holds the server's token): the record lets the next sweep.
[[nodiscard]] std::expected<void, AppError> codex_side_process(TerminalPreparation& p) {
  auto server = prepare_codex_app_server(p.out.launch.command);
  if (!server) return std::unexpected(std::move(server.error()));
  if (*server) {
    if (auto recorded = record_private_runtime(p.out.run_directory, (*server)->directory.path()); !recorded) {
      return recorded;
    }
  }
  p.out.codex_server = std::move(*server);
  return {};
}

[[nodiscard]] std::expected<void, AppError> grok_side_process(TerminalPreparation& p) {
  auto leader = prepare_grok_leader_proxy(p.out.launch.command);
  if (!leader) return std::unexpected(std::move(leader.error()));
  if (*leader) {
    if (auto recorded = record_private_runtime(p.out.run_directory, (*leader)->directory.path()); !recorded) {
      return recorded;
    }
  }
  p.out.grok_leader = std::move(*leader);
  return {};
}

// In the order of the Provider enum.
// The length of a terminal's mark, as of a run's: random enough that no two
// share one.
constexpr std::size_t kTerminalMarkLength = 24;

constexpr std::array<ProviderTerminalSteps, 6> kProviderTerminalSteps{{
    {.provider = domain::Provider::Codex, .side_process = codex_side_process},
    {.provider = domain::Provider::Claude, .private_runtime_prefix = "zintu-claude-"},
    {.provider = domain::Provider::Grok, .side_process = grok_side_process},
    {.provider = domain::Provider::Antigravity, .inbox = antigravity_inbox},
    {.provider = domain::Provider::OpenCode, .inbox = opencode_inbox},
    {.provider = domain::Provider::Cursor},
}};
static_assert(host::rows_in_provider_order(kProviderTerminalSteps));

const ProviderTerminalSteps& provider_terminal_steps(domain::Provider provider) {
  return host::provider_row(kProviderTerminalSteps, provider);
}

// The provider command and the provider's inbox. Its folder grant is a
// run's: none for FullAccess, else the host program's folder read-only (it
// runs the tool server) and the network; the launch adds the account,
// state, working-folder and executable roots.
[[nodiscard]] Stage provider_command(TerminalPreparation& p) {
  ProviderTerminalLaunch& launch = p.out.launch;
  providers::TuiRequest request;
  request.cwd = launch.working_folder;
  request.state_dir = p.out.run_directory.native();
  request.model = launch.config.model;
  const identities::LaunchAccount& identity_account = p.out.identity.launch_account;
  if (identity_account.api_key) {
    const auto* resolved = std::get_if<providers::LaunchAccount::ApiKey>(&p.account->v);
    request.account = providers::LaunchAccount{providers::LaunchAccount::ApiKey{
        resolved ? resolved->label : std::string(), identity_account.api_key->env_var, identity_account.api_key->key,
        identity_account.home, identity_account.endpoint}};
  } else {
    request.account = providers::LaunchAccount{providers::LaunchAccount::Home{identity_account.label,
                                                                              identity_account.home}};
  }
  request.access = launch.config.permission;
  if (launch.level) request.effort = static_cast<providers::EffortLevel>(*launch.level);
  request.instructions = p.out.instructions;
  request.mcp_bridge = p.out.mcp_server;
  if (launch.config.permission != domain::Permission::FullAccess) {
    terminal::ConfinementGrant grant;
    grant.read_roots.push_back(p.executable.parent_path().native());
    grant.allow_network = true;
    request.grant = std::move(grant);
  }
  request.executables = host::agent_runtime_of(p.host)->hooks().provider_executables;
  request.continue_latest = launch.resume;
  // The tools that ask whether a folder is trusted would otherwise open on
  // that question, with the answer that exits preselected.
  request.trust_cwd = true;
  request.provider = launch.config.provider;
  auto command = providers::prepare_tui_launch(request);
  if (!command) {
    return staged(TerminalFailureKind::ProviderCommand, AppError::from_text(command.error().message()));
  }
  launch.command = std::move(*command);
  // An unconfined tool runs under a guard, as a run's does, which ends with
  // the terminal (and with the host) what it started, its shell commands'
  // dev servers too; a confined one ends with its sandbox.
  if (!launch.command.grant) launch.command.guard_mark = os::random_alphanumeric(kTerminalMarkLength);
  if (const auto inbox = provider_terminal_steps(launch.config.provider).inbox) {
    if (auto set = inbox(p); !set) return staged(TerminalFailureKind::ProviderCommand, std::move(set.error()));
  }
  return {};
}

// The command's environment: native skills, the private HOME, the desktop's
// variables, the runtime folder and the trusted certificates.
[[nodiscard]] Stage finish_environment(TerminalPreparation& p) {
  ProviderTerminalLaunch& launch = p.out.launch;
  if (auto projected = project_native_skills(launch.config.provider, p.out.identity.home, p.out.run_directory,
                                             p.skill_root, launch.command.args, launch.notices);
      !projected) {
    return staged(TerminalFailureKind::Skills, std::move(projected.error()));
  }
  if (!os::is_valid_utf8(p.out.identity.home)) return plain("Private provider HOME is not UTF-8");
  launch.command.env["HOME"] = p.out.identity.home;
  if (auto prepared = environment::prepare_desktop_command(*p.profile, launch.command); !prepared) {
    return staged(TerminalFailureKind::DesktopProfile, std::move(prepared.error()));
  }

  std::string runtime_path;
  if (const std::string_view prefix = provider_terminal_steps(launch.config.provider).private_runtime_prefix;
      !prefix.empty()) {
    auto runtime = PrivateTempDir::create(prefix);
    if (!runtime) return plain(std::move(runtime.error()));
    runtime_path = runtime->path();
    // A host killed before the launch ends cannot remove it: the record
    // lets the next sweep do so.
    if (auto recorded = record_private_runtime(p.out.run_directory, runtime_path); !recorded) {
      return plain(std::move(recorded.error()));
    }
    if (launch.command.grant) launch.command.grant->write_roots.push_back(runtime_path);
    p.out.runtime_directory.emplace(std::move(*runtime));
  } else {
    auto runtime = terminal_runtime_dir(std::nullopt, p.out.run_directory);
    if (!runtime) return plain(std::move(runtime.error()));
    runtime_path = runtime->native();
  }
  launch.command.env["XDG_RUNTIME_DIR"] = runtime_path;

  auto certificates = environment::write_trusted_certificates(p.out.run_directory);
  if (!certificates) return staged(TerminalFailureKind::Certificates, std::move(certificates.error()));
  for (std::string_view name : environment::kCertificateVariables) {
    launch.command.env[std::string(name)] = certificates->native();
  }
  return {};
}

// The session server the provider's terminal runs behind, when it has one.
[[nodiscard]] Stage provider_side_process(TerminalPreparation& p) {
  if (const auto side = provider_terminal_steps(p.out.launch.config.provider).side_process) {
    if (auto prepared = side(p); !prepared) {
      return staged(TerminalFailureKind::ProviderCommand, std::move(prepared.error()));
    }
  }
  return {};
}

}  // namespace

ProviderTerminalStartup::ProviderTerminalStartup(MonitoredTerminal started, std::string label,
                                                 std::vector<std::string> notices, std::string working_folder)
    : terminal(std::move(started)),
      label(std::move(label)),
      notices(std::move(notices)),
      working_folder(std::move(working_folder)) {}

ProviderTerminalStartup::~ProviderTerminalStartup() {
  if (terminal.session) terminal.session->kill();
}

const AppError& preparation_detail(const TerminalPreparationError& error) {
  if (const auto* failure = std::get_if<ProviderTerminalFailure>(&error)) return failure->error;
  return std::get<AppError>(error);
}

[[nodiscard]] std::expected<PreparedTerminal, TerminalPreparationError> prepare_provider_terminal(
    host::Host& host, const TerminalComponents& components, const domain::Principal& principal, const Uuid& agent_id) {
  TerminalPreparation p{host, components, principal, agent_id};
  for (Stage (*stage)(TerminalPreparation&) :
       {check_caller, claim_terminal, describe_launch, prepare_folders, bind_identity, grant_team_tools,
        compose_instructions, provider_command, finish_environment, provider_side_process}) {
    if (auto done = stage(p); !done) return std::unexpected(std::move(done.error()));
  }
  if (host::agent_runtime_of(host)->closing()) return plain("Zintu is shutting down");
  return std::move(p.out);
}

[[nodiscard]] std::expected<ProviderTerminalStartup, TerminalPreparationError> open_provider_terminal(
    host::Host& host, const TerminalComponents& components, const domain::Principal& principal, const Uuid& agent,
    std::uint16_t rows, std::uint16_t cols,
    const terminal::TerminalColors& colours, const TerminalLaunchSnapshot& intent,
    const StartTerminalMonitor& start_monitor) {
  if (rows == 0 || cols == 0) return plain(kTerminalDimensions);
  {
    auto state = host::load_app_state(host);
    if (!state) return plain(std::move(state.error()));
    if (auto unchanged = check_terminal_launch_unchanged(intent, *state, agent); !unchanged) {
      return staged(TerminalFailureKind::Changed, std::move(unchanged.error()));
    }
    wait_for_closed_terminal(host, *state, agent, intent.window);
  }
  auto prepared = prepare_provider_terminal(host, components, principal, agent);
  if (!prepared) return Failed(std::move(prepared.error()));
  auto held = std::make_shared<PreparedTerminal>(std::move(*prepared));
  ProviderTerminalLaunch& launch = held->launch;
  launch.colours = colours;
  launch.intent = intent;
  if (launch.command.grant) {
    if (auto probe = terminal::probe_confinement(); !probe) {
      return staged(TerminalFailureKind::Confinement, AppError::from_text(probe.error().message()));
    }
  }

  const std::weak_ptr<host::Host> weak_host = host::shared_host(host);
  PreparedTerminal* launch_of = held.get();
  MonitorPlan plan;
  plan.agent = agent;
  plan.command = launch.command;
  plan.rows = rows;
  plan.cols = cols;
  plan.colors = colours;
  plan.save_record = [launch_of] {
    return write_companion_record(launch_of->launch.tui_directory, launch_of->launch.companion);
  };
  plan.recheck = [launch_of, weak_host, components]() -> std::expected<void, AppError> {
    auto running = weak_host.lock();
    if (!running) return fail("Zintu is shutting down");
    HostTerminalRecheck services(*running, components, launch_of->identity_request);
    return recheck_provider_terminal(services, launch_of->launch);
  };
  plan.start_session_server = session_server_start(launch_of);
  plan.host = host_monitor(weak_host, components.identities, launch_of->identity_request);
  plan.retries_expired_login = retries_expired_login(launch_of->identity_request);
  // Claude Code refuses Full Access to root as it starts: its terminal says
  // the way out, as its run does.
  if (launch.config.provider == domain::Provider::Claude &&
      launch.config.permission == domain::Permission::FullAccess) {
    plan.explain_exit = providers::claude_stderr_lines();
  }
  std::string label(providers::provider_id(launch.config.provider));
  std::vector<std::string> notices = launch.notices;
  std::string working_folder = launch.working_folder;
  const std::filesystem::path run_directory = held->run_directory;
  const std::string mark = launch.command.guard_mark;
  // From here the monitor alone holds the launch.
  plan.launch = std::move(held);
  auto started = start_monitor(std::move(plan));
  if (!started) {
    if (changed_before_launch(started.error())) return staged(TerminalFailureKind::Changed, std::move(started.error()));
    return plain(std::move(started.error()));
  }
  // The guard's group and mark, for the next start's sweep should the host
  // be killed with its guards (the run folder stays until then).
  if (!mark.empty()) {
    if (auto recorded = agents::record_process_group(run_directory, started->session->pid(), mark); !recorded) {
      process::log_target("zintu_host::serve")
          ->warn("A provider terminal's process group could not be recorded: {}", recorded.error().report());
    }
  }
  return ProviderTerminalStartup(std::move(*started), std::move(label), std::move(notices),
                                 std::move(working_folder));
}

}  // namespace zintu::provider_terminals
