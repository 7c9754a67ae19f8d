#pragma once
// The OpenCode adapter: terminal, headless-run and sign-in plans for both
// generations of the OpenCode launcher, chosen per call by asking the launcher
// for its version. Generation 1 takes the agent, model and variant as
// arguments; generation 2 runs standalone with a merged configuration, has its
// credentials injected into its own database before every launch and, for a
// terminal, its session, agent and model prepared through its `api` command.
//
// Runs on the thread that prepares the launch, which it may block for the
// launcher's one-shot commands (each confined like OpenCode itself). Its one
// state is the remembered protocol of each launcher file, safe from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zintu/json/value.h"
#include "zintu/opencode_store/store.h"
#include "zintu/providers/adapter.h"

namespace zintu::providers {

enum class OpenCodeProtocol : std::uint8_t { V1 = 1, V2 = 2 };

LaunchResult<LaunchPlan> opencode_terminal_args(const TerminalLaunch& launch);
LaunchResult<LaunchPlan> opencode_run_args(const ValidatedRun& run);
LaunchResult<SignInPlan> opencode_sign_in(const SignInLaunch& launch);
//! No standard-input text; a new event parser.
RunDriver opencode_parser();

//! Runs `program --version` (confined, in `cwd`, with `env`): protocol 2 for a
//! major version 2, 1 for 0, 1 or no version; Unsupported for 3 and later.
LaunchResult<OpenCodeProtocol> probe_opencode_protocol(const std::string& program, const std::string& cwd,
                                                       const Env& env);

//! The protocol `probe` gives for `program`, remembered while the file the
//! path resolves to stays the same (device, inode, size, modification and
//! change times), so that a launch does not start the launcher twice. Only a
//! native executable (an ELF file) is remembered: its version is its own,
//! while a script's answer may come from files it reads. A failed probe is
//! not remembered. The plans and the sign-in ask through this.
LaunchResult<OpenCodeProtocol> remembered_opencode_protocol(
    const std::string& program, const std::function<LaunchResult<OpenCodeProtocol>()>& probe);

//! Generation 1: "--model" with the id, "--variant" with the effort.
std::vector<std::string> opencode_model_args(const std::optional<std::string>& model,
                                             std::optional<EffortLevel> effort);

//! The session an OpenCode 2 terminal starts in, with the build agent and the
//! selected model set on it: the saved or latest one, or a new one; none when
//! there is neither a session nor a model.
LaunchResult<std::optional<std::string>> prepare_opencode_terminal_session(
    const TerminalLaunch& launch, const Env& env, std::chrono::milliseconds deadline = kOpenCodeCommandDeadline);

//! {"providerID", "id", "variant"} of a provider/model id and the effort.
json::Value opencode_model_object(const std::string& model, std::optional<EffortLevel> effort);

inline constexpr std::string_view kOpenCodeTerminalPreparation =
    "OpenCode 2 could not prepare the selected terminal model. No prompt was submitted; check the selected account "
    "and retry.";

}  // namespace zintu::providers
