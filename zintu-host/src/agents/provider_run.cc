#include "agents/provider_run.h"

#include <malloc.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "activity/activity.h"
#include "agents/follow_ups.h"
#include "agui/run_stream.h"
#include "agents/launch_context.h"
#include "agents/launch_services.h"
#include "agents/live_status.h"
#include "agents/process_groups.h"
#include "agents/run_folders.h"
#include "environment/private_home.h"
#include "host/handle.h"
#include "host/control_authority.h"
#include "host/live_event_log.h"
#include "host/reports.h"
#include "host/state.h"
#include "owner/api_accounts.h"
#include "process/logging.h"
#include "remote_service/provider_setups.h"
#include "zintu/os/text.h"
#include "zintu/providers/launch.h"
#include "zintu/supervisor/supervisor.h"
#include "zintu/validation/validation.h"

namespace zintu::agents {
namespace {

using commands::RunOutcome;
using commands::RuntimeEvent;
using providers::RunEvent;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReportBytes = 4096;
constexpr std::size_t kReportBaseBytes = 2048;
constexpr std::chrono::seconds kDefaultRefresh{300};
constexpr std::chrono::seconds kLongestWait{30};
// The longest wait before a retry that a tool may sit out, beyond the bound
// on its retries, when it says the service asked for it.
constexpr std::chrono::seconds kLongestAskedWait{120};
// How long the previous run's tool, ending after its turn, may hold up the
// next run of its agent: its grace, its end and the end of what it left.
constexpr std::chrono::seconds kPreviousEndBound{15};
// How long an ended tool's last events are waited for before its run thread
// gives up on them (its guard ends everything within a few seconds).
constexpr std::chrono::seconds kTailEndBound{10};

AppError run_error(std::string_view text) { return AppError::from_text(std::string(text)); }

// Below this, a file system counts as full: a tool's own files (OpenCode's
// database, a session's log) no longer fit, and the tool fails with a
// reason of its own that names no disk.
constexpr std::uint64_t kFullBelow = 1024 * 1024;

// What follows the reason of a run that failed on a full file system.
constexpr std::string_view kRunOnFullDisk =
    "No space is left on the file system holding {}, where the provider keeps its files; free space there, then "
    "send a message to try again.";

// The bytes this process may still write on the file system holding `path`
// (root may use the blocks kept for it); none when it cannot be told.
std::optional<std::uint64_t> space_left(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(::geteuid() == 0 ? fs.f_bfree : fs.f_bavail) * fs.f_frsize;
}

// A tool's text as a message shows it: without the colours and other
// terminal controls a tool writes for a terminal, and without secrets.
std::string redacted(std::string_view text, const std::vector<std::string>& secrets, std::size_t limit) {
  return activity::truncate_text(activity::redact_saved_values(os::without_terminal_controls(text), secrets), limit);
}

host::WorkNotice::Outcome work_outcome(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::Completed:
      return host::WorkNotice::Outcome::Completed;
    case RunOutcome::Failed:
      return host::WorkNotice::Outcome::Failed;
    case RunOutcome::Cancelled:
      return host::WorkNotice::Outcome::Cancelled;
  }
  return host::WorkNotice::Outcome::Failed;
}

// Where the host keeps the one certificates file its confined runs share.
constexpr std::string_view kSharedCertificatesFolder = "run-certificates";

// A finished run's folder holds only what its launch wrote for the tool (its
// configuration with the run's expired control token, certificates, skills,
// temporary files); sessions live in the identity home, so nothing reads the
// folder again and it goes, lest months of runs fill the disk.
void remove_run_directory(const host::Host& host, const Uuid& agent, const Uuid& run) {
  (void)remote_service::remove_private_tree(host::data_dir_of(host) / "agents" / agent.to_string() / "runs" /
                                            run.to_string());
}

// Appends a run's verified AG-UI events to the agent's live event history.
[[nodiscard]] std::expected<void, AppError> publish_events(host::Host& host, const Uuid& agent,
                                             const std::vector<agui::Event>& events) {
  std::vector<std::string> texts;
  texts.reserve(events.size());
  for (const agui::Event& event : events) {
    auto text = agui::event_text(event);
    if (!text) return std::unexpected(std::move(text.error()));
    texts.push_back(std::move(*text));
  }
  host::live_event_logs_of(host).append(agent, std::move(texts));
  return {};
}

}  // namespace

identities::IdentityResult<std::chrono::nanoseconds> check_run_identity_renewal(
    identities::IdentityBroker& broker, const identities::IdentityRequest& request,
    const std::weak_ptr<host::Host>& weak, std::vector<std::string>& secret_values) {
  auto host = weak.lock();
  if (!host) return std::unexpected(identities::IdentityError::io_other(std::string(host::kShuttingDown)));
  auto required = identities::require_running_identity(broker, request);
  if (!required) return std::unexpected(std::move(required.error()));
  add_secret_values(secret_values, required->secret_values);
  return broker.identity_renewal_status(request);
}

bool provider_lacks_app_control(domain::Provider provider) {
  return !providers::provider_profile(provider).supports_mcp_bridge;
}

std::string exit_report_text(const RunEvent::Exit& exit, const std::optional<std::string>& last_message,
                             const std::vector<std::string>& secret_values, bool answered) {
  std::string suffix;
  if (exit.exit_code) {
    suffix = fmt::format(" (exit code {})", *exit.exit_code);
  } else if (exit.signal) {
    suffix = fmt::format(" (signal {})", *exit.signal);
  }
  std::string base;
  if (last_message) {
    base = *last_message;
  } else if (answered) {
    base = fmt::format("The provider exited before finishing its response{}", suffix);
  } else {
    base = fmt::format("The provider exited before returning a response{}", suffix);
  }
  std::string report = activity::redact_saved_values(base, secret_values);
  const std::string detail = activity::redact_saved_values(
      os::trim_white_space(os::without_terminal_controls(exit.stderr_tail)), secret_values);
  if (!detail.empty()) {
    report = fmt::format("{}: {}", activity::truncate_text(report, kReportBaseBytes), detail);
  } else if (!last_message) {
    report += ". Send a message to try again.";
  }
  return activity::truncate_text(report, kReportBytes);
}

// Killed by SIGKILL or SIGTERM; in Workspace the sandbox reports its tool's
// signal as its own exit status.
bool killed(const RunEvent::Exit& exit) {
  const auto killing = [](std::int32_t signal) { return signal == SIGKILL || signal == SIGTERM; };
  return (exit.signal && killing(*exit.signal)) || (exit.exit_code && *exit.exit_code > 128 && killing(*exit.exit_code - 128));
}

// Whether the answer ends with the failure's own text.
bool answer_is_failure(std::string_view answer, const std::optional<std::string>& last_message,
                       const std::vector<std::string>& secret_values) {
  if (!last_message) return false;
  const std::string_view failure = os::trim_white_space(*last_message);
  return !failure.empty() &&
         os::trim_white_space(activity::redact_saved_values(os::without_terminal_controls(answer), secret_values))
             .ends_with(failure);
}

[[nodiscard]] std::expected<void, AppError> complete_agent_run(host::AgentRuntime& runtime, const std::weak_ptr<host::Host>& weak,
                                                 const Uuid& agent_id, const Uuid& run, RunOutcome outcome,
                                                 std::optional<std::string> result, host::RunGuard* slot) {
  auto host = weak.lock();
  if (!host) return std::unexpected(run_error(host::kShuttingDown));
  auto shared = host::shared_app_state(*host);
  if (!shared) return std::unexpected(std::move(shared.error()));
  const domain::AppState* state = shared->get();
  const domain::Agent* agent = state->agent(agent_id);
  if (!agent) return {};
  if (!agent->run) {
    if (agent->status == domain::AgentStatus::Interrupted) return std::unexpected(run_error(kInterruptedRun));
    return {};
  }
  if (*agent->run != run) return std::unexpected(run_error(kOlderCompletion));

  const std::optional<Uuid> parent = agent->parent;
  const domain::Task* task = agent->task ? state->task(*agent->task) : nullptr;
  const bool task_work = task && task->work.has_value();

  bool reportable = true;
  bool parent_flag = false;
  {
    auto follow = runtime.lock_follow_ups();
    if (!follow) return std::unexpected(run_error(host::kContinuationQueueUnavailable));
    auto mark = follow->state.run_marks.find(agent_id);
    reportable = mark == follow->state.run_marks.end() || mark->second.run != *agent->run ||
                 !mark->second.coordination_only;
    if (parent) {
      const domain::Agent* parent_agent = state->agent(*parent);
      parent_flag =
          host::AgentRuntime::agent_run_state(follow->state, parent_agent ? parent_agent->run : std::nullopt, *parent);
    }
  }

  runtime.update_run_status(agent_id, run, [&](host::LiveRunStatus& status) { host::finish_run_log(status, outcome); });

  const domain::Provider provider = agent->config.provider;
  // The notice of failed work is read before the end is stored, and the
  // state let go of (`state`, `agent` and `task` are not read after it): a
  // commit of a large state waits for its readers, and copies it when they
  // keep it.
  std::optional<std::string> work_failure;
  if (parent && reportable && task_work && outcome == RunOutcome::Failed && !task_job_is_terminal(*state, agent_id)) {
    work_failure = fmt::format(
        "Work {} ({}) could not finish its provider run. Read its work status and "
        "result, then retry or cancel that work. No files were handed back.",
        task->id.to_string(), task->goal);
  }
  shared->reset();
  std::string reason = outcome == RunOutcome::Failed ? result.value_or("no reason given") : std::string();
  RuntimeEvent::AgentFinished end{agent_id, run, outcome, std::move(result)};
  // The run has ended whatever its end's commit meets: an end the store
  // cannot take (a full disk) is kept and stored once there is room, or the
  // next start interrupts the run; the agent is not left running for good.
  const auto report_end = [&] {
    if (auto reported = host::record_runtime_event(*host, RuntimeEvent{end}); !reported) {
      // Kept before it is told, so that a message sent on the news finds it.
      (void)host::keep_unstored_run_end(*host, std::move(end));
      process::log_target("zintu_host::runtime")
          ->warn("Agent {} ({}) ended its run {}, which could not be stored yet: {}", agent_id.to_string(),
                 providers::provider_id(provider), run.to_string(), reported.error().message());
    }
  };
  if (slot != nullptr && slot->armed()) {
    // Whoever sees the run ended (a client that sends the next message at
    // once, the follow-up pass) must find the agent's slot free: the report
    // and the release happen under the run table's lock together.
    auto table = runtime.runs().lock();
    if (!table) return std::unexpected(std::move(table.error()));
    report_end();
    table->release(*slot);
  } else {
    report_end();
  }
  if (outcome == RunOutcome::Failed) {
    // The result is redacted already; one line, so that a failing account
    // shows outside the host too.
    std::ranges::replace(reason, '\n', ' ');
    process::log_target("zintu_host::runtime")
        ->warn("Agent {} ({}) failed its run {}: {}", agent_id.to_string(), providers::provider_id(provider),
               run.to_string(), activity::truncate_text(reason, kReportBytes));
  }

  if (!parent || !reportable) return {};
  if (task_work) {
    if (work_failure) {
      host::queue_notice(
          runtime, *parent,
          host::FollowUpNotice{std::nullopt, host::bound_notice_text(*work_failure), run, parent_flag, std::nullopt});
    }
  } else if (outcome != RunOutcome::Cancelled) {
    host::queue_notice(runtime, *parent,
                       host::FollowUpNotice{std::nullopt, std::string(), run, parent_flag,
                                            host::WorkNotice{work_outcome(outcome), agent_id, run}});
  }
  return {};
}

[[nodiscard]] std::expected<RunEnd, AppError> run_supervised_provider(const std::shared_ptr<host::AgentRuntime>& runtime,
                                                        const std::weak_ptr<host::Host>& weak,
                                                        const RunComponents& components, const Uuid& agent,
                                                        const std::shared_ptr<host::LiveProcess>& process,
                                                        const std::string& prompt,
                                                        std::vector<std::string>& secret_values) {
  const Uuid run = process->run;
  // The agent's run before this one ended with its turn while its tool ran
  // on: this one starts once that tool has ended, lest two tools work on one
  // session at once.
  if (const std::shared_ptr<host::LiveProcess> previous = process->take_previous()) {
    (void)previous->wait_ended(kPreviousEndBound,
                               [&] { return process->cancel_requested.load() || runtime->closing(); });
  }
  auto host = weak.lock();
  if (!host) return std::unexpected(run_error(host::kShuttingDown));

  // The run's AG-UI stream: its answer as shown is the run's answer, and
  // every verified event list goes to the agent's live event history. It
  // opens once the context is prepared, and the run's start is reported in
  // the context's own commit, after it.
  std::optional<agui::ProviderRunStream> opened;
  const auto open_stream =
      [&](const LaunchContext& prepared) -> std::expected<std::vector<RuntimeEvent>, AppError> {
    secret_values = prepared.secret_values;
    host::live_event_logs_of(*host).begin(agent);
    auto started_stream = agui::start_run_stream(agent, run, prepared.secret_values);
    if (!started_stream) return std::unexpected(std::move(started_stream.error()));
    opened = std::move(started_stream->stream);
    if (auto r = publish_events(*host, agent, started_stream->events); !r) return std::unexpected(std::move(r.error()));
    std::vector<RuntimeEvent> started;
    started.push_back(RuntimeEvent{RuntimeEvent::AgentStarted{agent, run, agent.to_string(), std::nullopt}});
    return started;
  };
  auto context = prepare_launch_context(*runtime, *host, *components.identities, default_launch_services(components),
                                        agent, run, prompt, open_stream);
  if (!context) return std::unexpected(std::move(context.error()));
  const std::vector<std::string>& secrets = secret_values;
  agui::ProviderRunStream stream = std::move(*opened);

  // The identity was sealed just now with the credential the preparation
  // gave: its manifest, read back, would say the same.
  std::chrono::nanoseconds refresh_delay = kDefaultRefresh;
  if (context->identity_request) refresh_delay = components.identities->renewal_delay(context->identity->credential);

  if (process->cancel_requested.load() || runtime->closing()) return RunEnd{RunOutcome::Cancelled, std::nullopt};

  mark_provider_starting(*runtime, agent, run);

  const std::filesystem::path data_dir = host::data_dir_of(*host);
  auto certificates = environment::place_trusted_certificates(
      context->run_directory, data_dir / kSharedCertificatesFolder, context->confinement);
  if (!certificates) return std::unexpected(std::move(certificates.error()));
  const providers::RunRequest request = run_request(*context);
  const environment::ProviderCommandPreparer preparer{certificates->native(), std::nullopt,
                                                      context->desktop_profile};
  host.reset();

  auto started = providers::launch_supervised_run(
      request, [&](const terminal::CommandSpec& spec) { return environment::prepare_provider_environment(preparer, spec); });
  if (!started) return std::unexpected(AppError::from_text(started.error().message()));
  auto parts = std::move(*started).into_parts();
  const std::shared_ptr<providers::ProcessControl> control = parts.control;
  const auto fail_killed = [&](AppError error) -> std::expected<RunEnd, AppError> {
    providers::kill_process_group(*control);
    return std::unexpected(std::move(error));
  };

  {
    auto held = process->mu.lock();
    if (!held) return fail_killed(run_error(host::kControlUnavailable));
    if (process->cancel_requested.load() || runtime->closing()) providers::kill_process_group(*control);
    process->process = control;
  }
  // For the start-up after a host that died: the run's guard takes along
  // everything the run started, and this record lets that start wait for it
  // and end what is left of its group (a guard killed on its own).
  if (auto recorded = record_process_group(context->run_directory, control->pid(), control->mark()); !recorded) {
    process::log_target("zintu_host::runtime")
        ->warn("The process group of a run could not be recorded: {}", recorded.error().report());
  }
  note_unguarded_runs();
  // The start is stored (with the prepared context) and the provider is
  // started: the acknowledgement left to the run goes now, after the spawn.
  host::AgentRuntime::settle_acknowledgement(*process);

  std::optional<std::string> last_message;
  const std::optional<std::string> working_directory = context->working_directory;
  auto timer_start = Clock::now();
  // Since when the tool has only been retrying, and whether it was stopped
  // for it: a tool left to itself retries for minutes, or for ever when the
  // service refuses connections or breaks off every answer. The bound falls
  // due only at a retry: a retry followed by quiet is the tool waiting for
  // its retry or working on the retried answer (Codex tells an answer, and
  // OpenCode an answer and a tool call, only once they are finished), and
  // that is the run going on. Only a finished step (a tool call, its usage)
  // ends the retries: the text of an answer that is cut and asked again does
  // not, so a next retry counts the time the cut answer streamed too. The
  // bound runs from the first retry, or from the end of a wait the tool says
  // it sits out before it asks again (a rate limit's Retry-After), whichever
  // ends later.
  const std::chrono::milliseconds retrying_limit = runtime->hooks().retrying_limit;
  std::optional<Clock::time_point> retrying_since;
  Clock::time_point retrying_until{};
  std::string retry_reason;
  bool stopped_retrying = false;
  const auto stop_if_only_retrying = [&] {
    if (!retrying_since || stopped_retrying || Clock::now() < retrying_until) return;
    last_message = fmt::format("The provider kept retrying for {} seconds without an answer from its model: {}",
                               std::chrono::duration_cast<std::chrono::seconds>(retrying_until - *retrying_since)
                                   .count(),
                               retry_reason);
    stopped_retrying = true;
    providers::kill_process_group(*control);
  };
  // The tool said its turn is over. Ended well: a tool that exits at once
  // ends the run as ever, one that goes on ends it a moment later, and the
  // run thread leaves it the rest of its grace. Ended failed: the run waits
  // for the tool's exit (its failure text) as long as the grace.
  std::optional<Clock::time_point> turn_ended_since;
  bool turn_over = false;
  std::optional<Clock::time_point> failed_turn_since;
  bool ended_after_turn = false;
  std::vector<RunEvent> batch;
  std::vector<agui::Event> shown;
  while (true) {
    // A turn that ended failed: the tool had its grace to exit by itself.
    if (failed_turn_since && !ended_after_turn && Clock::now() - *failed_turn_since >= kTurnEndGrace) {
      ended_after_turn = true;
      providers::kill_process_group(*control);
    }
    if (Clock::now() - timer_start >= refresh_delay) {
      if (context->identity_request) {
        auto renewed =
            check_run_identity_renewal(*components.identities, *context->identity_request, weak, secret_values);
        if (renewed) {
          refresh_delay = *renewed;
        } else if (renewed.error().transient() ||
                   owner::renewal_failure_tolerated(context->provider, context->account, renewed.error())) {
          refresh_delay = runtime->hooks().renewal_retry;
        } else {
          return fail_killed(AppError::wrap(renewed.error().to_app_error(), std::string(owner::kRenewalFailed)));
        }
      }
      timer_start = Clock::now();
    }
    auto left = refresh_delay - (Clock::now() - timer_start);
    if (failed_turn_since && !ended_after_turn) {
      left = std::min(left, *failed_turn_since + kTurnEndGrace - Clock::now());
    }
    if (turn_ended_since && !turn_over) left = std::min(left, *turn_ended_since + kTurnExitWait - Clock::now());
    const auto wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                                 std::chrono::milliseconds(0), std::chrono::milliseconds(kLongestWait));
    parts.events.give_back(batch);
    if (turn_ended_since && !turn_over && Clock::now() >= *turn_ended_since + kTurnExitWait) {
      // The turn ended and the tool goes on: the run ends with its turn, as
      // it would at the tool's exit; what the tool does after it is no part
      // of the run, and the run thread gives it the rest of its grace.
      turn_over = true;
      batch.push_back(RunEvent{RunEvent::Exit{{}, std::nullopt, std::nullopt, RunOutcome::Completed}});
    } else {
      const auto received = parts.events.recv_all_for(wait, batch);
      if (received == providers::RunEventReceiver::Status::Timeout) continue;
      if (received == providers::RunEventReceiver::Status::Closed) return fail_killed(run_error(kEventStreamClosed));
    }
    // What arrived together is shown together: one append to the live log
    // and one live status update for the records up to `upto`, in order.
    std::size_t applied = 0;
    bool answer_changed = false;
    const auto show = [&](std::size_t upto) -> std::expected<void, AppError> {
      if (!shown.empty()) {
        auto publishing = weak.lock();
        if (!publishing) return std::unexpected(run_error(host::kShuttingDown));
        auto published = publish_events(*publishing, agent, shown);
        shown.clear();
        if (!published) return published;
      }
      std::optional<std::string_view> activity;
      if (answer_changed) activity = agui::current_answer_text(stream);
      apply_run_events(*runtime, agent, run, std::span<const RunEvent>(batch).subspan(applied, upto - applied),
                       working_directory, secrets, activity);
      applied = upto;
      answer_changed = false;
      return {};
    };
    for (std::size_t i = 0; i < batch.size(); ++i) {
      RunEvent& event = batch[i];
      // A tool stopped for its retries ends failed, however its process ended.
      if (auto* exit = std::get_if<RunEvent::Exit>(&event.v); exit && (stopped_retrying || ended_after_turn)) {
        exit->outcome = RunOutcome::Failed;
      }
      if (const auto* final_text = std::get_if<RunEvent::FinalText>(&event.v);
          final_text && final_text->turn_end && !turn_ended_since && !failed_turn_since) {
        (*final_text->turn_end == RunOutcome::Failed ? failed_turn_since : turn_ended_since) = Clock::now();
      }

      auto converted = agui::convert_run_event(stream, event);
      if (!converted) {
        // What came before the refused record still shows, as it would have
        // record by record.
        (void)show(i);
        return fail_killed(std::move(converted.error()));
      }
      shown.insert(shown.end(), std::make_move_iterator(converted->begin()), std::make_move_iterator(converted->end()));
      if (const auto* retrying = std::get_if<RunEvent::Retrying>(&event.v)) {
        const Clock::time_point now = Clock::now();
        if (!retrying_since) {
          retrying_since = now;
          retrying_until = now + retrying_limit;
        }
        retry_reason = redacted(retrying->message, secrets, kReportBaseBytes);
        stop_if_only_retrying();
        if (retrying->wait && !stopped_retrying) {
          const auto asked = std::min<std::chrono::milliseconds>(*retrying->wait, kLongestAskedWait);
          retrying_until = std::max(retrying_until, now + asked + retrying_limit);
        }
      } else if (!std::holds_alternative<RunEvent::Text>(event.v) && !std::holds_alternative<RunEvent::Error>(event.v) &&
                 !std::holds_alternative<RunEvent::SessionId>(event.v) &&
                 !std::holds_alternative<RunEvent::FinalText>(event.v)) {
        // not reset(): g++ -O3 then warns of its read
        retrying_since = std::optional<Clock::time_point>();
      }
      if (const auto* session = std::get_if<RunEvent::SessionId>(&event.v)) {
        // Everything before the session's report shows before it.
        if (auto r = show(i + 1); !r) return fail_killed(std::move(r.error()));
        auto reporting = weak.lock();
        if (!reporting) return fail_killed(run_error(host::kShuttingDown));
        if (auto r = host::record_runtime_event(
                *reporting, RuntimeEvent{RuntimeEvent::AgentStarted{agent, run, std::nullopt, session->id}});
            !r) {
          return fail_killed(std::move(r.error()));
        }
      } else if (std::holds_alternative<RunEvent::Text>(event.v) ||
                 std::holds_alternative<RunEvent::FinalText>(event.v)) {
        answer_changed = true;
        // A turn that goes on after an error (a warning Codex gives as it
        // starts) was not ended by it: a later end has a reason of its own.
        // The reason a stopped tool was stopped for stays.
        if (std::holds_alternative<RunEvent::Text>(event.v) && !stopped_retrying) last_message.reset();
      } else if (std::holds_alternative<RunEvent::ToolCall>(event.v)) {
        if (!stopped_retrying) last_message.reset();
      } else if (const auto* message = std::get_if<RunEvent::Error>(&event.v); message && !stopped_retrying) {
        last_message = redacted(message->message, secrets, kReportBytes);
      } else if (const auto* exit = std::get_if<RunEvent::Exit>(&event.v)) {
        if (auto r = show(i + 1); !r) return fail_killed(std::move(r.error()));
        std::string text(agui::current_answer_text(stream));
        const RunOutcome outcome = exit->outcome;
        if (outcome == RunOutcome::Failed) {
          const std::string_view error_text = os::trim_white_space(exit->stderr_tail);
          if (!last_message && !error_text.empty()) {
            set_failure_text(*runtime, agent, run, redacted(error_text, secrets, kReportBytes));
          }
          // A tool killed by a signal the host did not send ended for that,
          // whatever it reported before (a warning it gave as it started).
          const bool host_ended = stopped_retrying || ended_after_turn;
          const std::optional<std::string> reason = !host_ended && killed(*exit) ? std::nullopt : last_message;
          // A partial answer keeps its place, with the reason it stops there;
          // an answer that is the failure's own text (Claude Code streams its
          // error as the answer and reports it as the failure) is said once.
          if (text.empty()) {
            text = exit_report_text(*exit, reason, secrets);
          } else if (!answer_is_failure(text, reason, secrets)) {
            text = fmt::format("{}\n\n{}", text, exit_report_text(*exit, reason, secrets, true));
          }
          // A tool on a full disk fails with a reason of its own that names
          // no disk (OpenCode's database: "Failed to execute statement").
          const auto& measure = runtime->hooks().space_left;
          const auto room = measure ? measure(data_dir.native()) : space_left(data_dir.native());
          if (room && *room < kFullBelow) {
            text = fmt::format("{}\n\n{}", text, fmt::format(fmt::runtime(kRunOnFullDisk), data_dir.native()));
          }
        }
        end_live_activity(*runtime, agent, run);
        // The result becomes a message of the agent and its task's result,
        // both bounded below what the stream keeps of an answer: a longer
        // answer is cut at a character boundary, or the store would refuse
        // the whole completion and a finished run would end as failed.
        if (text.size() > validation::kBodyBound) text = activity::truncate_text(text, validation::kBodyBound);
        std::optional<std::string> result;
        if (!text.empty()) result = std::move(text);
        RunEnd end{outcome, std::move(result), std::nullopt};
        if (turn_over) end.tail = RunTail{std::move(parts.events), control};
        return end;
      }
    }
    if (auto r = show(batch.size()); !r) return fail_killed(std::move(r.error()));
  }
}

namespace {

// The supervised runs going on in this process.
std::atomic<int> supervised_runs{0};

}  // namespace

void end_after_turn(RunTail& tail, const host::AgentRuntime& runtime, std::chrono::milliseconds grace,
                    std::chrono::milliseconds bound) {
  const auto poll = std::chrono::milliseconds(100);
  const auto given_up = Clock::now() + grace;
  std::optional<Clock::time_point> ended;
  std::vector<RunEvent> batch;
  for (;;) {
    const auto now = Clock::now();
    if (!ended && (now >= given_up || runtime.closing())) {
      providers::kill_process_group(*tail.control);
      ended = now;
    }
    if (ended && now - *ended >= bound) return;
    auto wait = poll;
    if (!ended) wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(given_up - now));
    batch.clear();
    const auto received = tail.events.recv_all_for(std::max(wait, std::chrono::milliseconds(0)), batch);
    if (received == providers::RunEventReceiver::Status::Closed) return;
    if (std::ranges::any_of(batch, [](const RunEvent& e) { return std::holds_alternative<RunEvent::Exit>(e.v); })) {
      return;
    }
  }
}

void supervised_run_thread(host::AgentRun work, const RunComponents& components) {
  supervised_runs.fetch_add(1);
  std::vector<std::string> secrets;
  auto ran =
      run_supervised_provider(work.runtime, work.host, components, work.agent, work.process, work.prompt, secrets);
  if (!ran) {
    auto held = work.process->mu.lock();
    if (held && work.process->process) providers::kill_process_group(*work.process->process);
  }
  // A run that ended with its turn while its tool runs on: its end is
  // reported now, and the tool given its grace after it. The next run of
  // the agent may start meanwhile; it waits for this tool's end first.
  std::optional<RunTail> tail;
  if (ran && ran->tail) {
    tail = std::move(ran->tail);
    ran->tail.reset();
    work.process->turn_over.store(true);
  }
  // What the run leaves behind goes before its end is reported: once the
  // end shows, the next run of the agent may start at once.
  if (auto host = work.host.lock()) {
    host::authority_of(*host).revoke_run_grants(work.run);
    if (!tail) remove_run_directory(*host, work.agent, work.run);
    // No more events come for this run: its history is kept compressed.
    host::live_event_logs_of(*host).seal(work.agent);
  }
  if (!tail) work.runtime->remove_live_process(work.agent, work.process.get());
  if (ran) {
    if (auto done = complete_agent_run(*work.runtime, work.host, work.agent, work.run, ran->outcome,
                                       std::move(ran->result), &work.guard);
        !done) {
      ran = std::unexpected(std::move(done.error()));
    }
  }
  if (!ran) {
    record_run_failure(*work.runtime, work.agent, work.run, ran.error(), secrets);
    // The failure's text may quote what the run was given: redacted like
    // every other text the run reports.
    (void)complete_agent_run(*work.runtime, work.host, work.agent, work.run, RunOutcome::Failed,
                             fmt::format(fmt::runtime(kCouldNotFinish),
                                         activity::redact_saved_values(ran.error().message(), secrets)),
                             &work.guard);
  }
  if (tail) {
    end_after_turn(*tail, *work.runtime, kTurnEndGrace - kTurnExitWait, kTailEndBound);
    tail.reset();
    if (auto host = work.host.lock()) remove_run_directory(*host, work.agent, work.run);
    work.runtime->remove_live_process(work.agent, work.process.get());
  }
  work.process->mark_ended();
  // What the runs freed stays resident in the allocator's arenas, between
  // the blocks still in use, until it is given back: the last run to end
  // gives it back once its end is stored, after the commits of every run
  // before it (their state copies and snapshot buffers are the most of it),
  // so that a host left idle holds what it uses and no more.
  if (supervised_runs.fetch_sub(1) == 1) ::malloc_trim(0);
  work.runtime->advance_generation();
  work.guard.release();
}

std::vector<AppError> remove_stale_run_directories(const std::filesystem::path& data_dir,
                                                   const domain::AppState& state) {
  // The data directory itself must be there; its `agents` folder need not.
  std::error_code ignored;
  if (!std::filesystem::is_directory(data_dir, ignored)) {
    return {AppError::from_text(fmt::format("{}: not a directory", data_dir.native()))};
  }
  RunFolderSweep how;
  how.keep = [&state](const Uuid& agent, const Uuid& run) {
    const domain::Agent* live = state.agent(agent);
    return live != nullptr && live->run == run;
  };
  // What an earlier host's runs left running goes before any run starts,
  // found for all of them at once.
  LeftoverGroups leftovers;
  how.before_removal = [&leftovers](int run_folder) { return leftovers.read_at(run_folder); };
  how.before_removing = [&leftovers] { return leftovers.end_all(); };
  return sweep_run_folders(data_dir / "agents", how);
}

host::RuntimeHooks supervised_run_hooks(RunComponents components) {
  host::RuntimeHooks hooks;
  hooks.run_body = [components = std::move(components)](host::AgentRun run) {
    supervised_run_thread(std::move(run), components);
  };
  hooks.complete_run = [](host::AgentRuntime& runtime, const std::weak_ptr<host::Host>& host, const Uuid& agent,
                          const Uuid& run, RunOutcome outcome, std::string result) {
    return complete_agent_run(runtime, host, agent, run, outcome, std::move(result));
  };
  return hooks;
}

}  // namespace zintu::agents
