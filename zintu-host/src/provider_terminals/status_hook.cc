/*
 * Records the status found on standard input in a private state file, then passes the same bytes
 * to an optional shell command. The record is written before the command starts, so a slow command
 * cannot delay it. The command writes straight to the hook's own standard output. One start time
 * limits both feeding the command and waiting for it, and a child still running after that is
 * killed and reaped.
 */
#include "provider_terminals/status_hook.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "provider_terminals/session_process.h"
#include "zintu/json/codec.h"
#include "zintu/json/reader.h"
#include "zintu/json/uuid.h"
#include "zintu/os/atomic_file.h"
#include "zintu/os/io.h"
#include "zintu/os/paths.h"
#include "zintu/os/spawn.h"
#include "zintu/os/unique_fd.h"

namespace zintu::provider_terminals {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kFormatterBudget = std::chrono::milliseconds(1500);
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// Feeds `input` to the formatter without ever blocking on it: the writes stop
// when the budget is spent, when the pipe takes nothing, or on any failure.
void feed(int fd, std::string_view input, Clock::time_point started) {
  // Counts the bytes the pipe has taken, since a write may be partial: if 4096 of 5000 bytes go
  // through, the next write offers the remaining 904.
  std::size_t done = 0;
  while (done < input.size() && Clock::now() - started < kFormatterBudget) {
    const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      // A full pipe is expected while the child is busy; the pause gives it time to read and
      // avoids spinning until the budget ends.
      std::this_thread::sleep_for(kPollInterval);
    } else {
      break;
    }
  }
}

// The wait has no time limit of its own; it relies on SIGKILL being impossible to catch or ignore.
// Without it the child would stay a zombie.
void kill_and_reap(pid_t child) {
  ::kill(child, SIGKILL);
  os::retry_eintr([&] { return ::waitpid(child, nullptr, 0); });
}

// Runs `/bin/sh -c command` with the status on its input and the hook's own
// output as its output, for at most the budget; the child is always reaped.
[[nodiscard]] std::expected<void, AppError> run_formatter(const std::string& command, std::string_view input) {
  auto pipe = os::make_pipe();
  if (!pipe) return std::unexpected(AppError::from_failure(os_failure(pipe.error())));
  UniqueFd read_end = std::move(pipe->read);
  UniqueFd write_end = std::move(pipe->write);
  os::SpawnRequest request{.program = "/bin/sh", .argv = {"sh", "-c", command}, .envp = process_environment()};
  // The entries are standard input, output and error in that order. Error output is discarded, so
  // it does not mix with the status line.
  request.stdio = {os::Descriptor{read_end.get()}, os::Descriptor{STDOUT_FILENO},
                   os::OpenPath{"/dev/null", O_WRONLY}};
  auto child = os::spawn(request);
  if (!child) return std::unexpected(AppError::from_failure(os_failure(child.error().code)));
  const Clock::time_point started = Clock::now();
  // The parent must not keep a reading end: with one open, writes after the child's exit would
  // fill the pipe instead of failing.
  read_end.reset();

  // Only the parent's writing end becomes non-blocking, so the child still reads normally. A
  // blocking write to a full pipe would keep feed from checking the budget.
  const int flags = ::fcntl(write_end.get(), F_GETFL);
  if (flags == -1 || ::fcntl(write_end.get(), F_SETFL, flags | O_NONBLOCK) == -1) {
    kill_and_reap(*child);
    return fail("Could not prepare native formatter input");
  }
  feed(write_end.get(), input, started);
  // Closing the pipe gives the child its end of input; a command that reads everything first would
  // otherwise wait until it is killed.
  write_end.reset();

  int look_error = 0;
  while (Clock::now() - started < kFormatterBudget) {
    const pid_t seen = os::retry_eintr([&] { return ::waitpid(*child, nullptr, WNOHANG); });
    // The exit status is not examined, so a command that ends with an error code still counts as
    // success.
    if (seen == *child) return {};
    if (seen == -1) {
      look_error = errno;
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  kill_and_reap(*child);
  // Running out of time is not an error; only a failed waitpid is reported, with the errno saved
  // before the cleanup could change it.
  if (look_error != 0) return std::unexpected(AppError::from_failure(os_failure(look_error)));
  return {};
}

}  // namespace

std::optional<VisibleState> native_status_from_input(std::string_view input) {
  if (input.size() > kMostStatusBytes) return std::nullopt;
  auto value = json::parse_value(input);
  const json::Object* status = value ? value->if_object() : nullptr;
  if (status == nullptr) return std::nullopt;
  auto text = [&](std::string_view key) -> const json::String* {
    const json::Value* v = status->find(key);
    return v == nullptr ? nullptr : v->if_string();
  };
  const json::String* conversation = text("conversation_id");
  const json::String* cwd = text("cwd");
  const json::String* state = text("agent_state");
  if (conversation == nullptr || !Uuid::parse(*conversation) || cwd == nullptr || state == nullptr) return std::nullopt;
  // A missing flag means no pending approval, but a flag of another type, null included, makes the
  // whole status invalid.
  bool approval = false;
  if (const json::Value* pending = status->find("tool_confirmation_pending"); pending != nullptr) {
    if (!pending->is_bool()) return std::nullopt;
    approval = pending->as_bool();
  }
  // The conversation is kept as Antigravity wrote it, not reformatted.
  return VisibleState{*conversation, *cwd, *state, approval};
}

[[nodiscard]] std::expected<void, AppError> run_status_hook() {
  auto config = antigravity_inbox_from_env();
  if (!config) return std::unexpected(std::move(config.error()));
  auto input = os::read_bounded(STDIN_FILENO, kMostStatusBytes);
  if (!input) return std::unexpected(AppError::from_failure(os_failure(input.error())));
  const bool too_large = input->size() > kMostStatusBytes;

  // Oversized input gives no status, so null replaces the earlier record before the size error is
  // returned below.
  const std::optional<VisibleState> status = native_status_from_input(*input);
  if (!os::parent_path(config->visible)) return fail("Missing native state directory");
  // Private, so that the host's delivery accepts the file it reads.
  const std::string recorded = status ? json::to_json(*status) : std::string("null");
  auto written = os::write_file_atomically(config->visible, recorded, os::AtomicWrite{os::dot_tmp_name, 0600});
  if (!written) return std::unexpected(os::as_app_error(written.error()));

  if (too_large) return fail("Native status is too large");
  // Input within the limit that is not a valid status is recorded as null but still reaches the
  // command unchanged.
  if (!config->status_command) return {};
  return run_formatter(*config->status_command, *input);
}

}  // namespace zintu::provider_terminals
