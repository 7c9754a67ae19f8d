#pragma once
// The workers on a provider's three pipes: the stdout line reader, which frames
// standard output into lines for the provider's output parser; the stderr
// reader, which keeps the last 4096 bytes of error output (and, for a tool
// that logs there, reports what its log lines tell of); and the stdin
// writer, which hands the provider its one input text and closes its standard
// input. Each runs on a thread of its own and owns the pipe end it is given.

#include <chrono>
#include <condition_variable>
#include <sys/types.h>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/launch/byte_ring.h"
#include "zintu/launch/error.h"
#include "zintu/os/unique_fd.h"
#include "zintu/supervisor/run_event.h"
#include "zintu/terminal/command.h"

namespace zintu::providers {

//! A provider's output parser: owned and driven by the stdout line reader,
//! on its thread. parse_line for each line, then finish once; session_id
//! after every call.
class RunEventParser {
 public:
  virtual ~RunEventParser() = default;
  //! Appends the records one line (without its line end) yields, in order.
  virtual void parse_line(std::string_view line, std::vector<RunEvent>& events) = 0;
  //! Appends the records due at the end of the output.
  virtual void finish(std::vector<RunEvent>& events) = 0;
  //! The provider's session id as far as the parser knows it.
  virtual std::optional<std::string> session_id() const = 0;
  //! After finish: the output, read whole, tells of a run that failed even
  //! though the provider may exit with status 0.
  virtual bool failed() const { return false; }
  //! Records the run is done with, sent by this parser earlier: the parser
  //! may keep their storage for the records it makes next. Empties `spent`.
  virtual void reuse(std::vector<RunEvent>& spent) { spent.clear(); }
};

//! The latest provider session id known to a run; shared by the line reader,
//! the Agent Client Protocol connection and the host. Any thread.
class SessionIdCell {
 public:
  explicit SessionIdCell(std::optional<std::string> initial = std::nullopt) : value_(std::move(initial)) {}
  void set(std::string_view id);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> value_;  // guarded by mu_
};

//! The last 4096 bytes of a provider's error output; shared by the stderr
//! reader and the waiter. Any thread.
class StderrTail {
 public:
  static constexpr std::size_t kCapacity = 4096;
  void push(std::string_view bytes);
  //! The kept bytes, oldest first, with invalid UTF-8 replaced.
  std::string text() const;
  //! Called by the reader when the error output has ended.
  void mark_ended();
  //! Waits up to `limit` for the error output to end; whether it has.
  bool wait_ended_for(std::chrono::milliseconds limit);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  ByteRing ring_{kCapacity};  // guarded by mu_
  bool ended_ = false;        // guarded by mu_
};

//! The longest line of standard output, its newline included.
inline constexpr std::size_t kMaxStdoutLine = 16777216;

//! A child started on three new pipes as the leader of a new process group:
//! its pid and the caller's ends of its standard streams.
struct PipedChild {
  pid_t pid = -1;
  UniqueFd stdin_fd;
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;
};

//! Starts the command with the one spawner, in a process group of its own
//! that is killed when the thread that started it ends (and so when the host
//! dies, however it dies), with whatever the command started in another
//! group or session; `long_lived` starts it from the thread that lives as
//! long as the host, and `end_with_child` ends what the command leaves
//! running once it ends (os::SpawnRequest::end_with_child), and everything
//! it starts carries `mark` (os::SpawnRequest::mark) when one is given. The
//! pid is that of its guard: os::end_guarded ends it all. Io when it cannot
//! start.
LaunchResult<PipedChild> spawn_piped(const terminal::ProcessCommand& command, bool long_lived, bool end_with_child,
                                     std::string_view mark = {});

//! Hands every non-empty line (UTF-8 with replacement, trailing CR and LF
//! removed) to the parser and sends its records; at the end calls finish.
//! Returns true after a read failure or an overlong line, which is reported
//! as RunEvent::Error "stdout read failed: {}", and when the parser found the
//! run failed.
bool read_stdout_lines(UniqueFd stdout_fd, RunEventParser& parser, SessionIdCell& session,
                       const RunEventSender& sender);

//! Publishes the parser's session id, then sends the listed records and
//! empties the list; the records the run is done with go back to the parser.
void flush_parsed_events(std::vector<RunEvent>& events, RunEventParser& parser, SessionIdCell& session,
                         const RunEventSender& sender, std::vector<RunEvent>& spent);

//! What one line of a tool's error output is to its run: an event the line
//! tells of (a retry the tool logs), whether the line belongs in the error
//! tail (a log record of the tool's own does not), and what the line tells
//! that does, in the tail in its place (a line end follows).
struct StderrLine {
  std::optional<RunEvent> event;
  bool keep = true;
  std::optional<std::string> note;
};
//! Reads one line of error output (without its line end, UTF-8 with
//! replacement). Called on the stderr reader's thread.
using StderrLineReader = std::function<StderrLine(std::string_view line)>;

//! Where the stderr reader sends the events of its lines until the waiter
//! closes it, which it does before it reports the exit: no event of a line
//! follows the run's exit. Any thread.
class StderrEventSink {
 public:
  explicit StderrEventSink(RunEventSender sender) : sender_(std::move(sender)) {}
  void send(RunEvent event);
  //! Drops the sender; later events are dropped.
  void close();

 private:
  std::mutex mu_;
  std::optional<RunEventSender> sender_;  // guarded by mu_
};

//! The longest line of error output that a line reader is shown; a longer
//! one goes to the tail whole and unread.
inline constexpr std::size_t kMaxStderrLine = 65536;

//! Reads error output 4096 bytes at a time into the tail until it ends, then
//! marks the tail ended. With a line reader, the output is cut into lines:
//! each goes to the reader, its event to `sink`, and the line (with its line
//! end) to the tail only when the reader keeps it, else its note if any.
void read_stderr_tail(UniqueFd stderr_fd, StderrTail& tail, const StderrLineReader& reader = nullptr,
                      const std::shared_ptr<StderrEventSink>& sink = nullptr);

//! Writes the payload (if any), ignoring a failure, and closes standard input.
void write_stdin_payload(UniqueFd stdin_fd, std::optional<std::string> payload);

}  // namespace zintu::providers
