#pragma once
// A headless Cursor run: "cursor-agent acp" speaks the Agent Client Protocol,
// and this driver takes it through one prompt turn. It opens a new session or
// loads the one to resume, sets the mode the permission asks for and the
// model, sends the prompt, reports the final reply, then ends the agent:
// standard input closed, SIGTERM to its group when it is still running after
// a grace period, SIGKILL after a second one.
//
// run() executes on the supervisor's output thread; while it waits, another
// thread may cancel the run through the interrupt hook it installs, which
// sends "session/cancel" for the session once the session is known. The two
// share only the session cell and the agent's input, each behind its own lock.
//
// The outcome is the run's RunOutcome: Completed (the turn ended with
// "end_turn"), Failed (a RunError was sent) or Cancelled ("cancelled").

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "zintu/protocol/acp_connection.h"
#include "zintu/providers/adapter.h"
#include "zintu/supervisor/supervisor.h"

namespace zintu::providers {

//! How long an agent is given to exit once its input is closed, and then
//! after SIGTERM; settings that tests shorten.
struct AgentExitGrace {
  std::chrono::milliseconds before_term{3000};
  std::chrono::milliseconds before_kill{2000};
};

class CursorAcpRun : public SessionDriver {
 public:
  struct Inputs {
    std::string prompt;
    std::string cwd;
    std::optional<std::string> resume_session;
    //! The model with its effort, already checked by cursor_run_args.
    std::optional<std::string> model;
    std::optional<McpBridge> bridge;
    bool bash_allowed = false;
    Permission permission = Permission::ReadOnly;
  };
  explicit CursorAcpRun(Inputs inputs, AgentExitGrace grace = {}) : in_(std::move(inputs)), grace_(grace) {}

  RunOutcome run(UniqueFd stdin_fd, UniqueFd stdout_fd, const std::shared_ptr<ProcessControl>& control,
                 const RunEventSender& sender) override;

  //! The session part of run(): from "initialize" to the prompt's answer.
  //! `slot` is the interrupt hook's session cell.
  LaunchResult<RunOutcome> session(AcpConnection& client, const RunEventSender& sender, SessionIdCell& slot);

 private:
  const Inputs in_;
  const AgentExitGrace grace_;
};

//! Cursor's run handler: the session driver of the run.
std::unique_ptr<CursorAcpRun> cursor_acp_run_new(const ValidatedRun& run);

//! Whether the process has ended within `limit`, polled every 50 ms. The end
//! is observed without collecting the child, which stays for the waiter.
bool wait_for_exit(const ProcessControl& control, std::chrono::milliseconds limit);

}  // namespace zintu::providers
