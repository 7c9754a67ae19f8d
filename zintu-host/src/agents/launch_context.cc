#include "agents/launch_context.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "activity/activity.h"
#include "agents/instructions.h"
#include "host/handle.h"
#include "host/control_authority.h"
#include "host/reports.h"
#include "host/state.h"
#include "zintu/access/provider_access.h"
#include "zintu/identities/accounts.h"
#include "zintu/os/paths.h"
#include "zintu/os/sys_error.h"

namespace zintu::agents {

namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t kMostResumedTurns = 7;
constexpr std::uint64_t kMostResumedPromptBytes = 65536;

AppError refusal(std::string_view text) { return AppError::from_text(std::string(text)); }

[[nodiscard]] std::expected<void, AppError> make_launch_directory(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(AppError::from_text(ec.message()));
  return {};
}

// A run's folder is new, and its parent there but at an agent's first run:
// one call, and the walk up the parents only when that one fails.
[[nodiscard]] std::expected<void, AppError> make_run_directory(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  return make_launch_directory(path);
}

[[nodiscard]] std::expected<void, AppError> report(host::Host& host, decltype(commands::RuntimeEvent::v) event) {
  return host::record_runtime_event(host, commands::RuntimeEvent{std::move(event)});
}

}  // namespace

void add_secret_values(std::vector<std::string>& secret_values, const std::vector<std::string>& values) {
  for (const std::string& value : values) {
    if (value.size() >= activity::kRedactMinBytes && std::ranges::find(secret_values, value) == secret_values.end()) {
      secret_values.push_back(value);
    }
  }
}

[[nodiscard]] std::expected<fs::path, AppError> own_executable() {
  auto path = os::own_program_path();
  if (!path) {
    return std::unexpected(AppError::from_text(std::error_code(path.error(), std::generic_category()).message()));
  }
  return fs::path(std::move(*path));
}

std::filesystem::path tool_server_program(const fs::path& executable) {
  fs::path bridge = executable.parent_path() / kBridgeProgram;
  return ::access(bridge.c_str(), X_OK) == 0 ? bridge : executable;
}

// The account of the launch: the agent's space's account for the provider
// (its explicit one, else the space's default), else its own setting.
std::optional<Uuid> launch_account_id(const domain::AppState& state, const domain::Agent& agent) {
  if (const domain::Space* space = state.agent_space(agent.id)) {
    return access::space_account_for_provider(*space, agent.config.provider, agent.config.account).account;
  }
  return agent.config.account;
}

identities::IdentityRequest identity_request(const domain::Agent& agent, const std::optional<Uuid>& account_id,
                                             const providers::LaunchAccount& account) {
  identities::IdentityRequest request;
  request.agent = agent.id;
  request.provider = agent.config.provider;
  request.account = account_id ? identities::AccountRef{identities::AccountRef::Account{*account_id}}
                               : identities::AccountRef{identities::AccountRef::Default{agent.config.provider}};
  if (const auto* home = std::get_if<providers::LaunchAccount::Home>(&account.v)) {
    request.source = identities::AccountSource{identities::AccountSource::Home{home->home, home->label}};
  } else if (const auto* key = std::get_if<providers::LaunchAccount::ApiKey>(&account.v)) {
    request.source = identities::AccountSource{identities::AccountSource::ApiKey{key->variable, key->key}};
    request.endpoint = key->endpoint;
  } else {
    request.source = identities::AccountSource{identities::AccountSource::Native{}};
  }
  return request;
}

std::optional<std::string> choose_resume_session(const domain::Agent& agent, const domain::AgentMemory* memory,
                                                 std::string_view scope) {
  if (!agent.provider_session || !agent.provider_session_scope || *agent.provider_session_scope != scope ||
      memory == nullptr) {
    return std::nullopt;
  }
  if (memory->session_turns < 1 || memory->session_turns > kMostResumedTurns ||
      memory->session_prompt_bytes >= kMostResumedPromptBytes) {
    return std::nullopt;
  }
  return agent.provider_session;
}

[[nodiscard]] std::expected<LaunchContext, AppError> prepare_launch_context(host::AgentRuntime& runtime, host::Host& host,
                                                              identities::IdentityBroker& broker,
                                                              const LaunchServices& services, const Uuid& agent_id,
                                                              const Uuid& run, std::string_view request,
                                                              const ReportedWithContext& reported_with) {
  // The run must still be the agent's current one.
  // Read in place: the launch only reads the state, and a copy of a large one
  // costs more than the rest of the launch.
  const auto current_state = [&]() -> std::expected<std::shared_ptr<const domain::AppState>, AppError> {
    auto shared = host::shared_app_state(host);
    if (!shared) return std::unexpected(std::move(shared.error()));
    const domain::AppState& looked = **shared;
    if (auto access = access::check_agent_account_access(looked, domain::Principal::agent(agent_id), agent_id);
        !access) {
      return std::unexpected(std::move(access.error()));
    }
    const domain::Agent* found = looked.agent(agent_id);
    if (found == nullptr) return std::unexpected(refusal("Agent is unavailable"));
    if (found->run != run) return std::unexpected(refusal(kRunSuperseded));
    return shared;
  };
  Uuid desktop_id;
  {
    auto first = current_state();
    if (!first) return std::unexpected(std::move(first.error()));
    desktop_id = (*first)->agent(agent_id)->desktop;
  }

  // The desktop, the folder, and the directories. The state is not
  // held meanwhile: the folder's lookup may wait for a commit in progress
  // (the command's own), and a commit of a large state waits a moment for
  // its readers to let go before it copies it.
  auto desktop = services.desktop_profile(host, desktop_id);
  if (!desktop) return std::unexpected(std::move(desktop.error()));
  auto binding = services.folder_binding(host, agent_id);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto loaded = current_state();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const domain::AppState& state = **loaded;
  const domain::Agent& agent = *state.agent(agent_id);
  const domain::Permission permission = agent.config.permission;
  if (*binding && !(*binding)->direct_folder && !(*binding)->isolated_copy &&
      permission == domain::Permission::FullAccess) {
    return std::unexpected(refusal(kManagedCopyNeedsPrivate));
  }
  const fs::path agent_dir = host::data_dir_of(host) / "agents" / agent_id.to_string();
  const fs::path working = *binding ? fs::path((*binding)->working_directory) : agent_dir / "work";
  const fs::path run_dir = agent_dir / "runs" / run.to_string();
  if (auto made = make_launch_directory(working); !made) return std::unexpected(std::move(made.error()));
  if (auto made = make_run_directory(run_dir); !made) return std::unexpected(std::move(made.error()));

  // Skills, attachments, the task's workspace. A confined run's skills are
  // a view its sandbox lays over the folder: a fresh copy that costs no
  // copying, whose changes go with the run. An unconfined run could write
  // through a view into what other runs see: it gets copies.
  auto skills = services.project_skills(host, request, run_dir / "skills", permission != domain::Permission::FullAccess);
  if (!skills) return std::unexpected(std::move(skills.error()));
  auto attachments = services.prepare_attachments(host, state, agent_id, request);
  if (!attachments) return std::unexpected(std::move(attachments.error()));
  if (!*binding && agent.task) {
    if (auto r = report(host, commands::RuntimeEvent::TaskWorkspaceAllocated{*agent.task, working.native()}); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }

  // Effort, account, identity.
  if (agent.config.effort == domain::Effort::None) return std::unexpected(refusal(kNoReasoningEffort));
  const std::optional<providers::EffortLevel> effort = providers::effort_level(agent.config.effort);
  domain::AgentConfig config = agent.config;
  config.account = launch_account_id(state, agent);
  auto account = services.resolve_account(state, config, host::data_dir_of(host));
  if (!account) return std::unexpected(std::move(account.error()));

  LaunchContext out;
  const domain::Provider provider = agent.config.provider;
  std::string scope;
  identities::IdentityRequest request_of_identity = identity_request(agent, config.account, *account);
  auto prepared = identities::prepare_running_identity(broker, request_of_identity);
  if (prepared) {
    out.identity_request = std::move(request_of_identity);
    for (const std::string& notice : prepared->notices) runtime.append_run_log_line(agent_id, notice);
    scope = prepared->resume_scope;
    out.identity = std::move(*prepared);
  } else if (prepared.error().kind() == identities::IdentityError::Kind::Unsupported &&
             permission == domain::Permission::FullAccess) {
    // The account cannot carry a private identity: the tool's own sign-in.
    scope = fmt::format("native:{}:{}", providers::provider_id(provider),
                        identities::account_scope_text(provider, config.account));
  } else {
    return std::unexpected(prepared.error().to_app_error());
  }

  // The session, and the identity it is bound to.
  out.resume_session = choose_resume_session(agent, state.agent_memory(agent_id), scope);
  // The binding is stored together with the prepared context, in one
  // commit: every commit writes the whole state once more. A launch that
  // fails in between still stores it on its own.
  commands::RuntimeEvent bound{commands::RuntimeEvent::AgentIdentityBound{agent_id, run, scope}};
  const auto failed_after_binding = [&](AppError error) -> std::expected<LaunchContext, AppError> {
    loaded->reset();
    if (auto r = host::record_runtime_event(host, std::move(bound)); !r) return std::unexpected(std::move(r.error()));
    return std::unexpected(std::move(error));
  };

  // Confinement, secrets, control grant and tool server.
  auto executable = own_executable();
  if (!executable) return failed_after_binding(std::move(executable.error()));
  if (permission != domain::Permission::FullAccess) {
    if (!executable->has_parent_path() || executable->parent_path().empty()) {
      return failed_after_binding(refusal(kExecutableHasNoDirectory));
    }
    terminal::ConfinementGrant grant;
    grant.read_roots.push_back(executable->parent_path().native());
    if (*skills) {
      grant.read_roots.insert(grant.read_roots.end(), (*skills)->roots.begin(), (*skills)->roots.end());
      if ((*skills)->view_source) {
        grant.fresh_views.push_back(terminal::FreshView{*(*skills)->view_source, (run_dir / "skills").native()});
      }
    }
    grant.read_roots.insert(grant.read_roots.end(), attachments->directories.begin(), attachments->directories.end());
    if (*binding) {
      (permission == domain::Permission::ReadOnly ? grant.read_roots : grant.write_roots)
          .push_back((*binding)->root);
    }
    grant.allow_network = true;
    out.confinement = std::move(grant);
  }
  out.secret_values = environment::desktop_environment_values(*desktop);
  auto control = host::authority_of(host).issue_run_grant(agent_id, run);
  if (!control) return failed_after_binding(std::move(control.error()));
  out.secret_values.push_back(control->token);
  // An API-key account's key and its endpoint's header values are secrets
  // too: a model service may echo them in an error the tool reports.
  if (const auto* key = std::get_if<providers::LaunchAccount::ApiKey>(&account->v)) {
    if (!key->key.empty()) out.secret_values.push_back(key->key);
    if (key->endpoint) {
      for (const auto& [name, value] : key->endpoint->headers) out.secret_values.push_back(value);
    }
  }
  // So are a signed-in login's tokens and keys that the identity home holds.
  if (out.identity) add_secret_values(out.secret_values, out.identity->secret_values);
  out.tool_server.name = "zintu";
  out.tool_server.program = tool_server_program(*executable).native();
  out.tool_server.args = {"mcp"};
  out.tool_server.env = {{"ZINTU_CONTROL_ADDR", control->address.to_string()},
                         {"ZINTU_CONTROL_TOKEN", control->token}};
  out.tool_server.tools.assign(std::begin(kBridgeTools), std::end(kBridgeTools));
  if (permission == domain::Permission::FullAccess) out.tool_server.tools.emplace_back("zintu_computer");

  // The instructions, and what was prepared.
  const std::vector<std::string> variable_names = environment::desktop_environment_names(*desktop);
  const std::optional<std::string> skill_reference =
      *skills ? std::optional<std::string>((*skills)->reference_text) : std::nullopt;
  PromptInputs inputs{.agent = &agent,
                      .working_directory = working.native(),
                      .binding = *binding ? &**binding : nullptr,
                      .variable_names = &variable_names,
                      .resumed = out.resume_session.has_value(),
                      .skill_reference = &skill_reference,
                      .attachment_block = attachments->block,
                      .request = request,
                      .run = run};
  auto prompt = compose_run_prompt(host, services, state, inputs);
  if (!prompt) return failed_after_binding(std::move(prompt.error()));
  out.model = agent.config.model;
  out.prompt = std::move(*prompt);
  out.working_directory = working.native();
  out.run_directory = run_dir.native();
  out.permission = permission;
  out.effort = effort;
  out.provider_executables = runtime.hooks().provider_executables;
  out.provider = provider;
  out.desktop_profile = std::move(*desktop);
  out.account = std::move(*account);
  // The state is let go of before the commit (`state` and `agent` are not
  // read after it): a commit of a large state waits a moment for its
  // readers to let go before it copies it, and this run would be one.
  loaded->reset();
  std::vector<commands::RuntimeEvent> prepared_events;
  prepared_events.push_back(std::move(bound));
  prepared_events.push_back(commands::RuntimeEvent{
      commands::RuntimeEvent::AgentContextPrepared{agent_id, run, out.resume_session.has_value(), out.prompt.size()}});
  // What the run reports next shares the commit: every commit writes the
  // whole state once more.
  std::optional<AppError> later_failure;
  if (reported_with) {
    auto later = reported_with(out);
    if (later) {
      for (commands::RuntimeEvent& event : *later) prepared_events.push_back(std::move(event));
    } else {
      later_failure = std::move(later.error());
    }
  }
  if (auto r = host::record_runtime_events(host, std::move(prepared_events)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (later_failure) return std::unexpected(std::move(*later_failure));
  return out;
}

providers::RunRequest run_request(const LaunchContext& context) {
  providers::RunRequest r;
  r.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(context.time_limit);
  r.prompt = context.prompt;
  r.cwd = context.working_directory;
  r.state_dir = context.run_directory;
  r.model = context.model;
  // The provider tool runs in the identity home; without one, on its own sign-in.
  if (const identities::PreparedIdentity* identity = context.identity ? &*context.identity : nullptr) {
    const identities::LaunchAccount& a = identity->launch_account;
    if (a.api_key) {
      const auto* resolved = std::get_if<providers::LaunchAccount::ApiKey>(&context.account.v);
      r.account = providers::LaunchAccount{providers::LaunchAccount::ApiKey{
          resolved ? resolved->label : std::string(), a.api_key->env_var, a.api_key->key, a.home, a.endpoint}};
    } else {
      r.account = providers::LaunchAccount{providers::LaunchAccount::Home{a.label, a.home}};
    }
  } else {
    r.account = providers::LaunchAccount{providers::LaunchAccount::Default{}};
  }
  r.access = context.permission;
  r.effort = context.effort;
  r.resume_id = context.resume_session;
  r.mcp_bridge = context.tool_server;
  r.grant = context.confinement;
  r.executables = context.provider_executables;
  r.provider = context.provider;
  return r;
}

}  // namespace zintu::agents
