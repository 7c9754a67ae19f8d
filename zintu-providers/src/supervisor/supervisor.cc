#include "zintu/supervisor/supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "zintu/os/io.h"
#include "zintu/os/process_io.h"
#include "zintu/os/random.h"
#include "zintu/os/spawn.h"
#include "zintu/os/worker_thread.h"

namespace zintu::providers {

struct SupervisorAccess {
  static void set_exited(ProcessControl& c) {
    std::lock_guard lock(c.signal_mu_);
    c.exited_ = true;
  }
  static void set_timed_out(ProcessControl& c) { c.timed_out_ = true; }
  static void set_cancel_requested(ProcessControl& c) { c.cancel_requested_ = true; }
  static void store_outcome(ProcessControl& c, RunOutcome outcome) {
    std::lock_guard lock(c.outcome_mu_);
    c.stored_outcome_ = outcome;
  }
  static std::optional<RunOutcome> stored_outcome(ProcessControl& c) {
    std::lock_guard lock(c.outcome_mu_);
    return c.stored_outcome_;
  }
  // Calls the hook, if one is installed; none when there is none.
  static std::optional<LaunchResult<void>> call_hook(ProcessControl& c) {
    std::lock_guard lock(c.hook_mu_);
    if (!c.hook_) return std::nullopt;
    return c.hook_();
  }
  static std::atomic<std::int64_t>& kill_at(ProcessControl& c) { return c.kill_at_ns_; }
  // Starts the escalation watchdog unless it runs or the process has ended.
  static void start_escalation(ProcessControl& c);
  static void join_escalation(ProcessControl& c) {
    std::jthread escalation;
    {
      std::lock_guard lock(c.escalation_mu_);
      escalation = std::move(c.escalation_);
    }
    if (escalation.joinable()) escalation.join();
  }
};

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTimeLimitPoll = std::chrono::milliseconds(100);
constexpr auto kEscalationPoll = std::chrono::milliseconds(50);
constexpr auto kStderrGrace = std::chrono::milliseconds(1000);
// How long the waiter goes on ending what a run left once its guard is gone.
constexpr auto kLeftoverBound = std::chrono::milliseconds(2000);
// The length of a run's mark: random enough that no two runs share one.
constexpr std::size_t kMarkLength = 24;
// How many records of a run's output may wait for the run (a few hundred
// kilobytes of a tool's output): a tool that writes faster than its run
// handles the records waits on its output pipe instead, and the records stay
// few enough to be reused from batch to batch rather than piled up whole (a
// fast tool's whole output in one list of megabytes, mapped and grown anew,
// while the run works through it).
constexpr std::size_t kRunBacklog = 512;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Kills the group once the earliest interrupt's delay has passed; ends within
// one poll after the process has ended.
void watch_escalation(ProcessControl& control, const std::atomic<std::int64_t>& kill_at) {
  while (!control.has_exited()) {
    const std::int64_t due = kill_at.load();
    if (due != 0 && now_ns() >= due) {
      control.signal_group(SIGKILL);
      return;
    }
    std::this_thread::sleep_for(kEscalationPoll);
  }
}

// The waiters ("zintu-prov-wait") outlive the handles that started them:
// the process holds them here, each joined once it has finished (it ends
// when its process has ended), those still running at the process's exit
// left to the keeper. Each holds what it uses.
os::WorkerGroup& waiters() {
  static os::WorkerGroup group;
  return group;
}

// What the output thread reports to the waiter.
struct OutputResult {
  bool failed = false;
};

}  // namespace

ProcessControl::ProcessControl(pid_t pid, std::optional<std::string> resume_session_id, std::string mark)
    : session(std::move(resume_session_id)), pid_(pid), mark_(std::move(mark)) {}

void ProcessControl::set_interrupt_hook(InterruptHook hook) {
  std::lock_guard lock(hook_mu_);
  hook_ = std::move(hook);
}

void ProcessControl::clear_interrupt_hook() {
  std::lock_guard lock(hook_mu_);
  hook_ = nullptr;
}

void ProcessControl::signal_group(int signal) {
  std::lock_guard lock(signal_mu_);
  if (exited_) return;
  // SIGKILL would take the guard before it could end what left the group.
  if (signal == SIGKILL) {
    os::end_guarded(pid_);
  } else {
    ::kill(-pid_, signal);
  }
}

std::optional<int> ProcessControl::poll_exit() const {
  siginfo_t info{};
  const int r =
      os::retry_eintr([&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT); });
  if (r < 0 || info.si_pid != pid_) return std::nullopt;
  if (info.si_code == CLD_EXITED) return W_EXITCODE(info.si_status, 0);
  return info.si_status;  // killed: the signal is the whole status
}

void interrupt_process(ProcessControl& control) {
  if (control.has_exited()) return;
  SupervisorAccess::set_cancel_requested(control);
  const std::optional<LaunchResult<void>> hooked = SupervisorAccess::call_hook(control);
  if (!hooked || !*hooked) control.signal_group(SIGINT);
  // The escalation watchdog kills the group once the earliest request is due.
  const std::int64_t due = now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(kInterruptKillDelay).count();
  std::int64_t expected = 0;
  SupervisorAccess::kill_at(control).compare_exchange_strong(expected, due);
  SupervisorAccess::start_escalation(control);
}

void SupervisorAccess::start_escalation(ProcessControl& c) {
  std::lock_guard lock(c.escalation_mu_);
  // Checked under the lock the waiter takes to join it: a watchdog started
  // here is always joined, by the waiter or by the record's end.
  if (c.escalation_.joinable() || c.has_exited()) return;
  c.escalation_ = std::jthread([&c] { watch_escalation(c, c.kill_at_ns_); });
}

void kill_process_group(ProcessControl& control) {
  if (control.has_exited()) return;
  SupervisorAccess::set_cancel_requested(control);
  control.signal_group(SIGKILL);
}

SupervisedProcess::~SupervisedProcess() {
  if (control_ && !consumed_ && !control_->has_exited()) control_->signal_group(SIGKILL);
}

SupervisedProcess::Parts SupervisedProcess::into_parts() && {
  consumed_ = true;
  return Parts{std::move(*events_), control_};
}

LaunchResult<SupervisedProcess> start_supervised_process(const terminal::ProcessCommand& command, RunDriver driver,
                                                         std::optional<std::string> resume_session_id,
                                                         std::optional<std::chrono::nanoseconds> limit) {
  // Started from a thread that lives as long as the host: a confined child
  // dies with the thread that started it. Whatever the run leaves running
  // ends with it.
  std::string mark = os::random_alphanumeric(kMarkLength);
  LaunchResult<PipedChild> child = spawn_piped(command, true, true, mark);
  if (!child) return std::unexpected(std::move(child.error()));
  const pid_t* pid = &child->pid;

  auto control = std::make_shared<ProcessControl>(*pid, resume_session_id, std::move(mark));
  RunEventChannel channel = RunEventChannel::create(kRunBacklog);
  if (resume_session_id) send_run_event(channel.sender, RunEvent{RunEvent::SessionId{*resume_session_id}});
  auto tail = std::make_shared<StderrTail>();

  std::shared_ptr<StderrEventSink> stderr_sink;
  if (driver.stderr_lines) stderr_sink = std::make_shared<StderrEventSink>(channel.sender);
  std::jthread stderr_reader([fd = std::move(child->stderr_fd), tail, reader = std::move(driver.stderr_lines),
                              stderr_sink]() mutable { read_stderr_tail(std::move(fd), *tail, reader, stderr_sink); });

  auto output_result = std::make_shared<OutputResult>();
  std::jthread output;
  if (auto* lines = std::get_if<RunDriver::Lines>(&driver.v)) {
    output = std::jthread([stdin_fd = std::move(child->stdin_fd), stdout_fd = std::move(child->stdout_fd),
                           payload = std::move(lines->stdin_payload), parser = std::move(lines->parser), control,
                           sender = channel.sender, output_result]() mutable {
      std::jthread writer([fd = std::move(stdin_fd), payload = std::move(payload)]() mutable {
        write_stdin_payload(std::move(fd), std::move(payload));
      });
      output_result->failed = read_stdout_lines(std::move(stdout_fd), *parser, control->session, sender);
      writer.join();
    });
  } else {
    auto& session = std::get<RunDriver::Session>(driver.v);
    output = std::jthread([stdin_fd = std::move(child->stdin_fd), stdout_fd = std::move(child->stdout_fd),
                           driver = std::move(session.driver), control, sender = channel.sender,
                           output_result]() mutable {
      const RunOutcome outcome = driver->run(std::move(stdin_fd), std::move(stdout_fd), control, sender);
      SupervisorAccess::store_outcome(*control, outcome);
      output_result->failed = outcome == RunOutcome::Failed;
      driver.reset();
    });
  }

  std::jthread watchdog;
  if (limit) {
    watchdog = std::jthread([limit = *limit, control, sender = channel.sender]() mutable {
      const auto start = Clock::now();
      for (;;) {
        if (Clock::now() - start >= limit) {
          if (control->has_exited()) return;
          SupervisorAccess::set_timed_out(*control);
          const auto whole = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
          send_run_event(sender, RunEvent{RunEvent::Error{fmt::format("run timed out after {} s", whole)}});
          interrupt_process(*control);
          return;
        }
        if (control->has_exited()) return;
        std::this_thread::sleep_for(kTimeLimitPoll);
      }
    });
  }

  auto waiter = waiters().start("zintu-prov-wait", os::Overdue::Reap, [output = std::move(output), stderr_reader = std::move(stderr_reader),
                 watchdog = std::move(watchdog), control, tail,
                 output_result, stderr_sink, sender = std::move(channel.sender)]() mutable {
    // The end is observed without collecting the child, so the group id stays
    // its own until exited is set under the signal lock. The guard's end is
    // watched before the output's: what it leaves may hold the output open.
    siginfo_t info{};
    const pid_t pid = control->pid();
    const int observed =
        os::retry_eintr([&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT); });
    // A guard ends what the run started before it ends, unless it was killed
    // on its own (SIGKILL, the one signal it cannot take); without a guard
    // nothing did. What is left goes now: the group, whose number the
    // unreaped leader still holds, and whatever carries the run's mark.
    const bool guard_killed = observed == 0 && info.si_code == CLD_KILLED && info.si_status == SIGKILL;
    if (observed == 0 && (guard_killed || os::guard_unavailable())) {
      ::kill(-pid, SIGKILL);
      (void)os::end_marked_processes(control->mark(), kLeftoverBound);
    }
    output.join();
    // The error output normally ends with the process; a descendant that
    // still holds it delays the report by this much at most.
    tail->wait_ended_for(kStderrGrace);
    // What error output a descendant still writes tells of no retry of this run.
    if (stderr_sink) stderr_sink->close();
    const std::string stderr_tail = tail->text();
    SupervisorAccess::set_exited(*control);
    int status = 0;
    const bool reaped = observed == 0 && os::retry_eintr([&] { return ::waitpid(pid, &status, 0); }) == pid;

    RunEvent::Exit exit{stderr_tail, std::nullopt, std::nullopt, RunOutcome::Completed};
    if (reaped && WIFEXITED(status)) exit.exit_code = WEXITSTATUS(status);
    if (reaped && WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
    const std::optional<RunOutcome> stored = SupervisorAccess::stored_outcome(*control);
    if (control->timed_out()) {
      exit.outcome = RunOutcome::Failed;
    } else if (control->cancel_requested()) {
      exit.outcome = RunOutcome::Cancelled;
    } else if (stored) {
      exit.outcome = *stored;
    } else if (exit.exit_code != 0 || output_result->failed) {
      exit.outcome = RunOutcome::Failed;
    }
    send_run_event(sender, RunEvent{std::move(exit)});
    { RunEventSender released = std::move(sender); }
    if (watchdog.joinable()) watchdog.join();
    SupervisorAccess::join_escalation(*control);
    stderr_reader.join();
  });
  if (!waiter) {
    control->signal_group(SIGKILL);
    return std::unexpected(LaunchError::io(EAGAIN));
  }

  return SupervisedProcess(std::move(channel.receiver), std::move(control));
}

}  // namespace zintu::providers
