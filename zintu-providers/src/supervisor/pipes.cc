#include "zintu/supervisor/pipes.h"

#include <string.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "zintu/error/app_error.h"
#include "zintu/os/io.h"
#include "zintu/os/spawn.h"
#include "zintu/os/utf8.h"
#include "zintu/launch/shared_io.h"

namespace zintu::providers {
namespace {

// A pipe holds 64 KiB: a tool writing fast is read in as few calls.
constexpr std::size_t kStdoutBuffer = 65536;
constexpr std::size_t kStderrChunk = 4096;

// The bytes of one output line without every CR and LF at its end.
std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

LaunchResult<PipedChild> spawn_piped(const terminal::ProcessCommand& command, bool long_lived, bool end_with_child,
                                     std::string_view mark) {
  os::Pipe ends[3];  // standard input, output, error
  for (os::Pipe& end : ends) {
    auto made = os::make_pipe();
    if (!made) return std::unexpected(LaunchError::io(made.error()));
    end = std::move(*made);
  }
  os::SpawnRequest request;
  request.program = command.program;
  request.argv = command.argv;
  request.envp = command.envp;
  if (!command.cwd.empty()) request.cwd = command.cwd;
  request.stdio = {os::Descriptor{ends[0].read.get()}, os::Descriptor{ends[1].write.get()},
                   os::Descriptor{ends[2].write.get()}};
  request.new_process_group = true;
  // A host that dies, however it dies, leaves no provider or helper behind,
  // nor anything they started: bubblewrap's own --die-with-parent covers
  // only confined children.
  request.die_with_parent = true;
  request.end_with_child = end_with_child;
  request.mark = std::string(mark);
  auto pid = long_lived ? os::spawn_long_lived(request) : os::spawn(request);
  if (!pid) return std::unexpected(LaunchError::io(pid.error().code));
  return PipedChild{*pid, std::move(ends[0].write), std::move(ends[1].read), std::move(ends[2].read)};
}

void SessionIdCell::set(std::string_view id) {
  std::lock_guard lock(mu_);
  value_ = std::string(id);
}

std::optional<std::string> SessionIdCell::get() const {
  std::lock_guard lock(mu_);
  return value_;
}

void StderrTail::push(std::string_view bytes) {
  std::lock_guard lock(mu_);
  ring_.push(bytes);
}

std::string StderrTail::text() const {
  std::lock_guard lock(mu_);
  return ring_to_text(ring_);
}

void StderrTail::mark_ended() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

bool StderrTail::wait_ended_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return ended_; });
}

void flush_parsed_events(std::vector<RunEvent>& events, RunEventParser& parser, SessionIdCell& session,
                         const RunEventSender& sender, std::vector<RunEvent>& spent) {
  if (std::optional<std::string> id = parser.session_id()) session.set(*id);
  (void)sender.send_all(events, &spent);
  if (!spent.empty()) parser.reuse(spent);
}

bool read_stdout_lines(UniqueFd stdout_fd, RunEventParser& parser, SessionIdCell& session,
                       const RunEventSender& sender) {
  std::vector<RunEvent> events;
  // What the run is done with, on its way back to the parser.
  std::vector<RunEvent> spent;
  std::string line;
  std::string failure;
  std::vector<char> buffer(kStdoutBuffer);
  char* const buf = buffer.data();
  for (bool done = false; !done && failure.empty();) {
    const ssize_t n = os::retry_eintr([&] { return ::read(stdout_fd.get(), buf, buffer.size()); });
    if (n < 0) {
      failure = os_failure(errno).text;
      break;
    }
    if (n == 0) done = true;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    // Each complete line of the chunk; the rest waits for more bytes, or for
    // the end, where a line without newline still counts.
    while (!chunk.empty() || (done && !line.empty())) {
      const std::size_t newline = chunk.find('\n');
      const std::size_t take = newline == std::string_view::npos ? chunk.size() : newline + 1;
      if (line.empty() && newline != std::string_view::npos && os::is_valid_utf8(chunk.substr(0, take))) {
        // A whole line of valid text in the chunk is read where it lies.
        const std::string_view content = without_line_end(chunk.substr(0, take));
        chunk.remove_prefix(take);
        if (!content.empty()) parser.parse_line(content, events);
        continue;
      }
      if (line.size() + take > kMaxStdoutLine) {
        failure = "stdout line exceeds 16 MiB";
        break;
      }
      line.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (newline == std::string_view::npos && !done) break;
      const std::string text = os::utf8_lossy(line);
      line.clear();
      const std::string_view content = without_line_end(text);
      if (content.empty()) continue;
      parser.parse_line(content, events);
    }
    // The lines of one read go to the run together: one wake-up of the run
    // for what arrived at once.
    flush_parsed_events(events, parser, session, sender, spent);
  }
  const bool failed = !failure.empty();
  if (failed) send_run_event(sender, RunEvent{RunEvent::Error{"stdout read failed: " + failure}});
  parser.finish(events);
  flush_parsed_events(events, parser, session, sender, spent);
  return failed || parser.failed();
}

void StderrEventSink::send(RunEvent event) {
  std::lock_guard lock(mu_);
  if (sender_) (void)sender_->send(std::move(event));
}

void StderrEventSink::close() {
  std::optional<RunEventSender> dropped;
  std::lock_guard lock(mu_);
  dropped.swap(sender_);
}

void read_stderr_tail(UniqueFd stderr_fd, StderrTail& tail, const StderrLineReader& reader,
                      const std::shared_ptr<StderrEventSink>& sink) {
  char buf[kStderrChunk];
  std::string line;
  // Whether the line being read grew past the bound: it goes to the tail as
  // it comes, unread.
  bool overlong = false;
  const auto take_line = [&] {
    const std::string text = os::utf8_lossy(line);
    StderrLine read = reader(without_line_end(text));
    if (read.event && sink) sink->send(std::move(*read.event));
    if (read.keep) {
      tail.push(line);
    } else if (read.note) {
      tail.push(*read.note + '\n');
    }
    line.clear();
  };
  for (;;) {
    const ssize_t n = os::retry_eintr([&] { return ::read(stderr_fd.get(), buf, sizeof buf); });
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    if (!reader) {
      tail.push(chunk);
      continue;
    }
    while (!chunk.empty()) {
      const std::size_t newline = chunk.find('\n');
      const std::size_t take = newline == std::string_view::npos ? chunk.size() : newline + 1;
      if (overlong) {
        tail.push(chunk.substr(0, take));
      } else {
        line.append(chunk.substr(0, take));
        if (line.size() > kMaxStderrLine) {
          tail.push(line);
          line.clear();
          overlong = true;
        }
      }
      chunk.remove_prefix(take);
      if (newline == std::string_view::npos) break;
      if (overlong) {
        overlong = false;
      } else {
        take_line();
      }
    }
  }
  if (reader && !line.empty()) take_line();
  tail.mark_ended();
}

void write_stdin_payload(UniqueFd stdin_fd, std::optional<std::string> payload) {
  if (payload) (void)write_pipe_all(stdin_fd.get(), *payload);
  stdin_fd.reset();
}

}  // namespace zintu::providers
