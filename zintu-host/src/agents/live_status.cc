/*
 * Turns provider events and steps of a run into changes of the agent's live run status. The
 * functions open to callers hand a small change to the runtime's update_run_status, and the
 * helpers above them work on the status they are given there. Events pass through
 * apply_run_events, which prepares the tool phrases first, then through apply_to_status, which
 * picks the change by event type. A tool's end is matched to its start by call id among the
 * status's tool activities.
 */
#include "agents/live_status.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "activity/activity.h"

namespace zintu::agents {
namespace {

using Phase = host::LiveRunStatus::Phase;
using providers::RunEvent;

// Whether an activity's call id is `id`. A run's call ids mostly differ in
// their last bytes ("c101", "c102", …): those are compared first.
bool same_call(std::string_view call, std::string_view id) {
  // The emptiness test must come before back(), which is undefined on an empty view; two empty ids
  // count as the same call.
  return call.size() == id.size() && (id.empty() || call.back() == id.back()) && call == id;
}

// Does nothing in other phases, so it can run on each event and still log "Working" once per
// change of phase.
void working_step(host::LiveRunStatus& status) {
  if (status.phase == Phase::Fresh || status.phase == Phase::ProviderStarting) {
    status.phase = Phase::Working;
    status.append_log("Working");
  }
}

// A tool call's phrase as the status shows it.
std::string tool_phrase(const RunEvent::ToolCall& call, const std::optional<std::string>& working_directory,
                        const std::vector<std::string>& secrets) {
  std::string phrase = activity::activity_phrase(call.title, call.input, working_directory);
  // A phrase that holds no secret is kept as it is, not copied.
  const auto holds = [&](const std::string& secret) {
    // This test has to find whatever redact_saved_values would replace: a secret it missed would
    // reach the status unredacted.
    return secret.size() >= activity::kRedactMinBytes && phrase.find(secret) != std::string::npos;
  };
  if (std::ranges::any_of(secrets, holds)) phrase = activity::redact_saved_values(phrase, secrets);
  return phrase;
}

void tool_started(host::LiveRunStatus& status, const RunEvent::ToolCall& call, std::string phrase) {
  working_step(status);
  // An id already listed, running or finished, adds neither an entry nor a log line, so a call
  // reported twice shows once.
  for (const host::ToolActivity& activity : status.tool_activities) {
    if (same_call(activity.call, call.id)) return;
  }
  // Room is made before the push, so the list stays within kToolActivities. The end of a call
  // dropped here finds no entry later and is ignored.
  if (status.tool_activities.size() >= host::LiveRunStatus::kToolActivities) status.tool_activities.pop_front();
  status.tool_activities.push_back(host::ToolActivity{call.id, phrase, host::ToolActivity::State::Running});
  status.append_log(std::move(phrase));
}

void tool_finished(host::LiveRunStatus& status, const RunEvent::ToolFinished& finished) {
  working_step(status);
  host::ToolActivity* activity = find_open_tool_activity(status.tool_activities, finished.id);
  // Null when the call was not listed, was dropped from the list or has already ended; the phase
  // has moved to Working all the same.
  if (!activity) return;
  switch (finished.status) {
    // Success adds no log line, as the phrase was logged at the start; the other two outcomes do.
    case commands::RunOutcome::Completed:
      activity->state = host::ToolActivity::State::Completed;
      break;
    case commands::RunOutcome::Failed:
      activity->state = host::ToolActivity::State::Failed;
      status.append_log(fmt::format("{} failed", activity->phrase));
      break;
    case commands::RunOutcome::Cancelled:
      activity->state = host::ToolActivity::State::Stopped;
      status.append_log(fmt::format("{} stopped", activity->phrase));
      break;
  }
}

// `phrase`: the tool call's phrase, for a tool call.
void apply_to_status(host::LiveRunStatus& status, const RunEvent& event, std::string* phrase,
                     const std::vector<std::string>& secret_values) {
  // Checked for each event, so one that closes the status in mid batch also stops the events after
  // it.
  if (status.phase == Phase::Closed) return;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, RunEvent::ToolCall>) {
          // Dereferenced without a check: the caller must pass a phrase for a ToolCall, and it is
          // moved from here.
          tool_started(status, e, std::move(*phrase));
        } else if constexpr (std::is_same_v<E, RunEvent::ToolFinished>) {
          tool_finished(status, e);
        } else if constexpr (std::is_same_v<E, RunEvent::ContextWindow>) {
          status.context_usage = host::ContextUsage{e.used, e.size};
          working_step(status);
        } else if constexpr (std::is_same_v<E, RunEvent::Compaction>) {
          // The usage known so far was measured before the compaction, so none is shown until the
          // next ContextWindow event.
          status.context_usage.reset();
          // Stops at 4294967295 instead of wrapping to 0.
          if (status.compactions < std::numeric_limits<std::uint32_t>::max()) ++status.compactions;
          status.append_log("Provider compacted its context");
        } else if constexpr (std::is_same_v<E, RunEvent::Retrying>) {
          // Said in the log and as the notice, so that a run waiting on a
          // failing model service shows why it has not answered yet.
          working_step(status);
          // Redacted before it is cut: a cut through the middle of a secret would leave a part
          // that no longer matches.
          std::string line = activity::truncate_text(
              activity::redact_saved_values(fmt::format("Retrying: {}", e.message), secret_values),
              kStatusTextBytes);
          status.notice = line;
          // Only a repeat of the last line is dropped: retries A, A, B, A are logged as A, B, A.
          if (status.log.empty() || status.log.back() != line) status.append_log(std::move(line));
        } else if constexpr (std::is_same_v<E, RunEvent::Error>) {
          working_step(status);
          // An error replaces the notice and adds no log line.
          status.notice =
              activity::truncate_text(activity::redact_saved_values(e.message, secret_values), kStatusTextBytes);
        } else if constexpr (std::is_same_v<E, RunEvent::Exit>) {
          host::finish_run_log(status, e.outcome);
        } else {
          working_step(status);
        }
      },
      event.v);
}

// A streaming answer mostly grows at its end: then only what it gained is
// copied.
void set_activity_text(host::LiveRunStatus& status, std::string_view text) {
  std::string& shown = status.live_activity;
  // With "Hel" shown and "Hello" given, only "lo" is appended. A text that is shorter or differs
  // earlier on replaces the whole.
  if (text.size() > shown.size() && text.starts_with(shown)) {
    shown.append(text.substr(shown.size()));
  } else if (shown == text) {
    // Leaves before the revision is advanced, so equal text does not count as a change.
    return;
  } else {
    shown = text;
  }
  ++status.live_activity_revision;
}

}  // namespace

host::ToolActivity* find_open_tool_activity(std::deque<host::ToolActivity>& activities, std::string_view call) {
  for (host::ToolActivity& activity : activities) {
    // Entries that have ended are passed over, so a second end for the same call cannot change its
    // state or log again.
    if (activity.state == host::ToolActivity::State::Running && same_call(activity.call, call)) return &activity;
  }
  return nullptr;
}

void mark_provider_starting(host::AgentRuntime& runtime, const Uuid& agent, const Uuid& run) {
  runtime.update_run_status(agent, run, [](host::LiveRunStatus& status) {
    // Working may go back to ProviderStarting, after which the next event logs "Working" again. A
    // second call in a row changes nothing.
    if (status.phase == Phase::Fresh || status.phase == Phase::Working) {
      status.phase = Phase::ProviderStarting;
      status.append_log("Starting provider");
    }
  });
}

void apply_run_event(host::AgentRuntime& runtime, const Uuid& agent, const Uuid& run, const RunEvent& event,
                     const std::optional<std::string>& working_directory,
                     const std::vector<std::string>& secret_values) {
  // The span covers the caller's own event without a copy, and no activity is given, so the shown
  // text stays as it is.
  apply_run_events(runtime, agent, run, std::span(&event, 1), working_directory, secret_values);
}

void apply_run_events(host::AgentRuntime& runtime, const Uuid& agent, const Uuid& run, std::span<const RunEvent> events,
                      const std::optional<std::string>& working_directory,
                      const std::vector<std::string>& secret_values, std::optional<std::string_view> activity) {
  // The tool calls' phrases are made before the lock is taken: every run's
  // status shares it, and a phrase takes longer than the change it makes.
  std::vector<std::string> phrases;
  // Holds one phrase per tool call in event order: for Text, ToolCall, ToolCall there are two,
  // which the loop below takes as 0 and 1. Both loops must pick events by the same test, or
  // phrases would go to the wrong calls.
  for (const RunEvent& event : events) {
    if (const auto* call = std::get_if<RunEvent::ToolCall>(&event.v)) {
      phrases.push_back(tool_phrase(*call, working_directory, secret_values));
    }
  }
  runtime.update_run_status(agent, run, [&](host::LiveRunStatus& status) {
    std::size_t next_phrase = 0;
    for (const RunEvent& event : events) {
      std::string* phrase =
          std::holds_alternative<RunEvent::ToolCall>(event.v) ? &phrases[next_phrase++] : nullptr;
      apply_to_status(status, event, phrase, secret_values);
    }
    // Set after the events. No value leaves the shown text alone, while an empty one clears it.
    if (activity) set_activity_text(status, *activity);
  });
}

void set_live_activity(host::AgentRuntime& runtime, const Uuid& agent, const Uuid& run, std::string_view text) {
  runtime.update_run_status(agent, run, [&](host::LiveRunStatus& status) { set_activity_text(status, text); });
}

void set_failure_text(host::AgentRuntime& runtime, const Uuid& agent, const Uuid& run, std::string text) {
  // The text is stored as given, so the caller redacts and cuts it first, as
  // run_supervised_provider does.
  runtime.update_run_status(agent, run, [&](host::LiveRunStatus& status) { status.notice = std::move(text); });
}

void end_live_activity(host::AgentRuntime& runtime, const Uuid& agent, const Uuid& run) {
  runtime.update_run_status(agent, run, [](host::LiveRunStatus& status) { status.live_activity.clear(); });
}

void record_run_failure(host::AgentRuntime& runtime, const Uuid& agent, const Uuid& run, const AppError& error,
                        const std::vector<std::string>& secret_values) {
  runtime.update_run_status(agent, run, [&](host::LiveRunStatus& status) {
    status.live_activity.clear();
    // Redaction comes before the cut here too, for the same reason as with a retry's message.
    status.notice =
        activity::truncate_text(activity::redact_saved_values(error.message(), secret_values), kStatusTextBytes);
    host::finish_run_log(status, commands::RunOutcome::Failed);
  });
}

}  // namespace zintu::agents
