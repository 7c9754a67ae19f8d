#pragma once
// Short helper commands of the provider runtime (`--version`, `--help`, npm,
// Homebrew, the adapters' one-shot commands): prepared under their grant like
// any provider command, run to completion within a time limit with both
// outputs captured up to a cap, and killed with their whole process group
// when they overrun. Also the text shaping of their failure messages.
//
// Each run_captured_process call uses three threads of its own while the
// caller polls every 20 milliseconds; calls are independent and may run at
// once on any threads.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "zintu/launch/byte_ring.h"
#include "zintu/launch/error.h"
#include "zintu/os/text.h"
#include "zintu/terminal/command.h"

namespace zintu::providers {

struct CapturedOutput {
  //! The first bytes of each stream, at most the cap.
  std::string stdout_bytes;
  std::string stderr_bytes;
  //! The wait status (exit code or signal).
  int status = 0;
};

//! The output cap of run_helper_command, per stream.
inline constexpr std::size_t kHelperOutputCap = 4194304;

//! "exit status: 3" or "signal: 9 (SIGKILL)".
std::string exit_status_text(int status);

//! prepare_command and build_process_command, with confinement that cannot be
//! had as SandboxUnavailable and every other refusal as InvalidPath with the
//! terminal error's text.
LaunchResult<terminal::ProcessCommand> prepare_provider_command(const terminal::CommandSpec& spec);

//! Asked at every poll while a run goes on, with the id of its process
//! group; true ends the run as one that overran its time limit.
using RunWatch = std::function<bool(pid_t group)>;

//! Runs the process on three pipes in a new process group of its own, writes
//! `input` and closes its standard input, keeps at most `cap` bytes of each
//! output (draining the rest), and waits. Io when it cannot start; Timeout,
//! with the whole group killed, when `limit` passes first (also while a
//! grandchild still holds an output open) or `watch` says so. When `stop` is
//! asked for first, the group gets SIGTERM and kStopGrace to end, then
//! SIGKILL; the child is reaped and the result is stopped_error(). Nothing of
//! the group runs on after the call returns. With a `mark`, everything the
//! process starts carries it (os::SpawnRequest::mark), and nothing it
//! started runs on either, in whatever group or session: what it leaves
//! when it ends is ended then (so that an output held open by a child does
//! not keep the run waiting), and at the limit, the watch or the stop
//! everything is ended with it.
LaunchResult<CapturedOutput> run_captured_process(const terminal::ProcessCommand& command, std::string_view input,
                                                  std::chrono::milliseconds limit, std::size_t cap,
                                                  std::stop_token stop = {}, const RunWatch& watch = {},
                                                  std::string_view mark = {});

//! How long a stopped helper's group has between SIGTERM and SIGKILL, so that
//! a tool that undoes half-done work on SIGTERM (npm rolls an install back)
//! gets to do it when it can.
inline constexpr std::chrono::milliseconds kStopGrace{1500};

//! The error of a helper run that was stopped through its stop token.
LaunchError stopped_error();

//! Prepares and runs a command that must succeed; its standard output as text
//! (invalid UTF-8 replaced). Any other end is Protocol "`{command}` exited with
//! {status}: {error output}", the error output withheld when the command's
//! environment carries an API key.
LaunchResult<std::string> run_helper_command(const terminal::CommandSpec& spec, std::string_view input,
                                             std::chrono::milliseconds limit);

//! The program, then each argument through shell_quote, joined by spaces.
std::string render_command_line(const terminal::CommandSpec& spec);
using os::shell_quote;
using os::single_quote;
//! Error output for a failure message: empty when blank, withheld when
//! credential-bearing, else without control characters (tab and line feed
//! kept), trimmed, and its last 1024 bytes.
std::string shape_helper_stderr(std::string_view text, bool credential_bearing);


}  // namespace zintu::providers
