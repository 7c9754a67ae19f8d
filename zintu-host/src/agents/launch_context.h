#pragma once
// The launch context of a supervised provider run: before the provider
// process starts, the run is checked to still be the agent's current one, the
// agent's folder, run directory, skills and attachments are settled, the
// provider account and the private identity are prepared, the provider's own
// session is resumed or a fresh one chosen, the confinement and the tool
// server entry with a fresh control grant are built and the instructions
// composed; the identity binding, the prepared context and, for a task
// without a folder, its workspace are reported as runtime events.
//
// Runs on the supervised-run thread of one agent while it holds the agent's
// run slot; works on one loaded state and holds no lock across its steps.
// Nothing done is undone on failure.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/launch_services.h"
#include "host/agent_runtime.h"
#include "zintu/commands/runtime_event.h"
#include "zintu/error/app_error.h"
#include "zintu/identities/running_identity.h"
#include "zintu/provider_start/request.h"

namespace zintu::agents {

inline constexpr std::string_view kRunSuperseded = "The run has been superseded";
inline constexpr std::string_view kNoReasoningEffort =
    "This provider does not expose a no-reasoning setting; select Default or a supported effort";
inline constexpr std::string_view kExecutableHasNoDirectory = "App executable has no directory";
inline constexpr std::string_view kManagedCopyNeedsPrivate = "Folder work requires private workspace permission";

//! The time limit of every supervised run.
inline constexpr std::chrono::seconds kRunTimeLimit{3600};

//! The tools of the command bridge, in order; FullAccess adds "zintu_computer".
inline constexpr std::string_view kBridgeTools[] = {
    "zintu_context", "zintu_team", "zintu_shared_memory", "zintu_recall",
    "zintu_command", "zintu_present", "zintu_workflow", "zintu_intelligence",
};

struct LaunchContext {
  std::chrono::seconds time_limit = kRunTimeLimit;
  std::string prompt;
  std::string working_directory;
  std::string run_directory;
  std::optional<std::string> model;
  //! None when the run uses the provider tool's own sign-in.
  std::optional<identities::PreparedIdentity> identity;
  //! What the identity was prepared from; the run renews it with this.
  std::optional<identities::IdentityRequest> identity_request;
  domain::Permission permission = domain::Permission::ReadOnly;
  std::optional<providers::EffortLevel> effort;
  std::optional<std::string> resume_session;
  providers::McpBridge tool_server;
  //! None for a FullAccess agent.
  std::optional<terminal::ConfinementGrant> confinement;
  providers::ExecutableOverrides provider_executables;
  domain::Provider provider = domain::Provider::Codex;
  environment::DesktopProfile desktop_profile;
  //! The saved values that are not empty, in name order, then the run's
  //! control token, then an API-key account's key and endpoint header
  //! values, then the tokens and keys of a signed-in login copied into the
  //! identity home: kept out of every text the run reports.
  std::vector<std::string> secret_values;
  //! The resolved account the identity was prepared for.
  providers::LaunchAccount account;
};

//! What a run reports in the same commit as its prepared context, asked
//! once the context is complete: its events follow the context's, each
//! still its own journal row. An error ends the launch, the context's own
//! events stored first.
using ReportedWithContext =
    std::function<std::expected<std::vector<commands::RuntimeEvent>, AppError>(const LaunchContext& context)>;

//! Prepares the launch context of `run` of `agent` for `request`; its
//! private identity comes from the provider identities `broker`.
[[nodiscard]] std::expected<LaunchContext, AppError> prepare_launch_context(host::AgentRuntime& runtime, host::Host& host,
                                                              identities::IdentityBroker& broker,
                                                              const LaunchServices& services, const Uuid& agent,
                                                              const Uuid& run, std::string_view request,
                                                              const ReportedWithContext& reported_with = {});

//! The provider session to resume: the agent's own when it was started under
//! `scope` and has had 1 to 7 turns and less than 64 KiB of host prompts.
std::optional<std::string> choose_resume_session(const domain::Agent& agent, const domain::AgentMemory* memory,
                                                 std::string_view scope);

//! The path of the host program's own executable.
[[nodiscard]] std::expected<std::filesystem::path, AppError> own_executable();

//! The bridge-only program beside the host program, `kBridgeProgram`: it
//! serves `mcp` as the host program does, without loading the libraries only
//! the other subcommands need (a third of the memory, a third of the start).
inline constexpr std::string_view kBridgeProgram = "zintu-host-mcp";

//! The program a launch's tool server runs (with `mcp`): the bridge-only
//! program beside `executable` when it is there, else `executable` itself.
std::filesystem::path tool_server_program(const std::filesystem::path& executable);

//! Appends each of `values` that is long enough to be redacted and not yet
//! one of `secret_values`.
void add_secret_values(std::vector<std::string>& secret_values, const std::vector<std::string>& values);

//! The account of a launch: the agent's space's account for its provider
//! (the configured one, else the space's default), else its own setting.
std::optional<Uuid> launch_account_id(const domain::AppState& state, const domain::Agent& agent);

//! The identity request of `agent` on the resolved launch account.
identities::IdentityRequest identity_request(const domain::Agent& agent, const std::optional<Uuid>& account_id,
                                             const providers::LaunchAccount& account);

//! The context as the provider runtime's run request.
providers::RunRequest run_request(const LaunchContext& context);

}  // namespace zintu::agents
