#pragma once
// Runs one provider tool as a child on three pipes in a process group of its
// own (led by its guard, which ends whatever the tool left running once it
// ends) and turns its life into one ordered stream of RunEvent records: the
// optional resumed session id first, the output thread's records (and a
// time-limit notice), RunEvent::Exit last. Offers interrupt (the provider's own
// protocol or SIGINT, SIGKILL five seconds later), kill and has_exited to any
// thread.
//
// The process group is never signalled once its leader has been reaped: the
// waiter observes the end without collecting it, marks the process exited
// under the lock that every signal takes, and only then reaps it.
//
// Nothing of a run outlives its guard: the waiter watches the guard itself,
// not only the output, and when the guard did not end the run itself (it was
// killed on its own, or the system gave none) the waiter ends what is left,
// the group and every process that carries the run's mark
// (os::SpawnRequest::mark), before it waits for the output to end.
//
// Threads per process: stderr reader, output thread (stdout line reader with
// its stdin writer, or a session driver), an optional time-limit watchdog, the
// waiter, which joins the others once the process has ended, and, from the
// first interrupt on, an escalation watchdog.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "zintu/launch/error.h"
#include "zintu/supervisor/pipes.h"
#include "zintu/supervisor/run_event.h"
#include "zintu/terminal/command.h"

namespace zintu::providers {

//! Asks the provider to stop its current work through its own protocol. Runs
//! under the hook cell's lock: it must not call interrupt_process.
using InterruptHook = std::function<LaunchResult<void>()>;

//! The record the supervision threads, the drivers and the host share.
class ProcessControl {
 public:
  ProcessControl(pid_t pid, std::optional<std::string> resume_session_id, std::string mark = {});

  //! The latest provider session id known to the run.
  SessionIdCell session;

  pid_t pid() const { return pid_; }
  //! The mark every process of the run carries in its environment.
  const std::string& mark() const { return mark_; }
  bool has_exited() const { return exited_.load(); }
  bool cancel_requested() const { return cancel_requested_.load(); }
  bool timed_out() const { return timed_out_.load(); }

  void set_interrupt_hook(InterruptHook hook);
  void clear_interrupt_hook();

  //! Sends `signal` to the process group unless the process has exited;
  //! SIGKILL ends the process and everything it started, in the group or
  //! not (os::end_guarded).
  void signal_group(int signal);

  //! The wait status once the child has ended, without blocking and without
  //! collecting it (the waiter does); none while it runs.
  std::optional<int> poll_exit() const;

 private:
  friend struct SupervisorAccess;

  const pid_t pid_;
  const std::string mark_;
  std::mutex hook_mu_;
  InterruptHook hook_;  // guarded by hook_mu_
  std::mutex outcome_mu_;
  std::optional<RunOutcome> stored_outcome_;  // guarded by outcome_mu_
  // Taken by every signal of the group and by the waiter as it sets exited_.
  std::mutex signal_mu_;
  std::atomic<bool> exited_ = false;
  std::atomic<bool> cancel_requested_ = false;
  std::atomic<bool> timed_out_ = false;
  // When the first interrupt asks for SIGKILL; read by the escalation watchdog.
  std::atomic<std::int64_t> kill_at_ns_ = 0;
  // Started by the first interrupt while the process runs, joined by the
  // waiter once exited_ is set; it refers to this record without owning it.
  std::mutex escalation_mu_;
  std::jthread escalation_;  // guarded by escalation_mu_
};

//! Drives a provider that converses over its pipes (the Agent Client
//! Protocol). Runs on the output thread; owns and closes both pipe ends.
class SessionDriver {
 public:
  virtual ~SessionDriver() = default;
  virtual RunOutcome run(UniqueFd stdin_fd, UniqueFd stdout_fd, const std::shared_ptr<ProcessControl>& control,
                         const RunEventSender& sender) = 0;
};

struct RunDriver {
  //! The payload is written once to standard input, which is then closed;
  //! standard output goes line by line to the parser.
  struct Lines {
    std::optional<std::string> stdin_payload;
    std::unique_ptr<RunEventParser> parser;
  };
  struct Session {
    std::unique_ptr<SessionDriver> driver;
  };
  std::variant<Lines, Session> v;
  //! Reads the tool's error output line by line, for a tool that logs what
  //! it does there; none keeps the error output as it comes.
  StderrLineReader stderr_lines = nullptr;
};

//! The handle of a started process. Dropping it before into_parts kills the
//! process group (unless the process has exited).
class SupervisedProcess {
 public:
  SupervisedProcess(SupervisedProcess&&) noexcept = default;
  SupervisedProcess& operator=(SupervisedProcess&&) = delete;
  ~SupervisedProcess();

  struct Parts {
    RunEventReceiver events;
    std::shared_ptr<ProcessControl> control;
  };
  //! Takes the handle apart; the process runs on.
  Parts into_parts() &&;

 private:
  friend LaunchResult<SupervisedProcess> start_supervised_process(const terminal::ProcessCommand&, RunDriver,
                                                                  std::optional<std::string>,
                                                                  std::optional<std::chrono::nanoseconds>);
  SupervisedProcess(RunEventReceiver events, std::shared_ptr<ProcessControl> control)
      : events_(std::move(events)), control_(std::move(control)) {}

  std::optional<RunEventReceiver> events_;
  std::shared_ptr<ProcessControl> control_;
  bool consumed_ = false;
};

//! Starts the process (its own streams become pipes, it leads a new process
//! group) and its supervision threads. Io when it cannot start.
LaunchResult<SupervisedProcess> start_supervised_process(const terminal::ProcessCommand& command, RunDriver driver,
                                                         std::optional<std::string> resume_session_id,
                                                         std::optional<std::chrono::nanoseconds> limit);

//! Asks the provider to stop: the hook, else SIGINT; SIGKILL to the group five
//! seconds later if it is still running. Nothing once it has exited.
void interrupt_process(ProcessControl& control);
//! SIGKILL to the whole group at once. Nothing once it has exited.
void kill_process_group(ProcessControl& control);
//! Whether the waiter has seen the process end.
inline bool has_exited(const ProcessControl& control) { return control.has_exited(); }

//! The escalation delay of interrupt_process; a setting tests may shorten.
inline constexpr std::chrono::seconds kInterruptKillDelay{5};

}  // namespace zintu::providers
