#pragma once
// Keeping an agent's live run status current while its supervised run lasts:
// one call per step of the run or per provider event. Each call changes the
// record only while it still describes the calling run, so a late event of
// an older run never touches a newer run's record; only a call that found its
// run advances the runtime's generation.
//
// Called on the agent's run thread; each call holds the live status lock for
// its own lookup and change only. None reports an error: an unusable lock, a
// missing record and a record of another run are silent no-ops.

#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/agent_runtime.h"
#include "zintu/error/app_error.h"
#include "zintu/supervisor/run_event.h"

namespace zintu::agents {

inline constexpr std::size_t kStatusTextBytes = 4096;

//! "Starting provider", once, as the provider is being prepared.
void mark_provider_starting(host::AgentRuntime& runtime, const Uuid& agent, const Uuid& run);
//! One provider event: "Working" once, a phrase per tool call, the message
//! as the notice, context usage, compactions, the closing line at the end.
void apply_run_event(host::AgentRuntime& runtime, const Uuid& agent, const Uuid& run, const providers::RunEvent& event,
                     const std::optional<std::string>& working_directory,
                     const std::vector<std::string>& secret_values);
//! The events that arrived together, in order, as apply_run_event does each,
//! under one hold of the lock; then, when given, the run's current text as
//! set_live_activity sets it.
void apply_run_events(host::AgentRuntime& runtime, const Uuid& agent, const Uuid& run,
                      std::span<const providers::RunEvent> events, const std::optional<std::string>& working_directory,
                      const std::vector<std::string>& secret_values,
                      std::optional<std::string_view> activity = std::nullopt);
//! The run's current text, secrets already removed; the revision advances
//! only when the text changed.
void set_live_activity(host::AgentRuntime& runtime, const Uuid& agent, const Uuid& run, std::string_view text);
//! The failure text of a failed run that sent no message.
void set_failure_text(host::AgentRuntime& runtime, const Uuid& agent, const Uuid& run, std::string text);
void end_live_activity(host::AgentRuntime& runtime, const Uuid& agent, const Uuid& run);
//! A run stopped by an error: the activity ends, the error's own message
//! with the run's secret values redacted (cut to 4096 bytes) becomes the
//! notice and the log is closed as failed.
void record_run_failure(host::AgentRuntime& runtime, const Uuid& agent, const Uuid& run, const AppError& error,
                        const std::vector<std::string>& secret_values);
//! The oldest entry for `call` that is still running, or nullptr.
host::ToolActivity* find_open_tool_activity(std::deque<host::ToolActivity>& activities, std::string_view call);

}  // namespace zintu::agents
