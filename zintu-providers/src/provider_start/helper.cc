#include "zintu/provider_start/helper.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "zintu/launch/profile.h"
#include "zintu/launch/text.h"
#include "zintu/os/io.h"
#include "zintu/os/process_io.h"
#include "zintu/os/spawn.h"
#include "zintu/os/text.h"
#include "zintu/os/utf8.h"
#include "zintu/supervisor/pipes.h"

namespace zintu::providers {
namespace {

constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kStderrTail = 1024;
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// Keeps the first `cap` bytes and drains the rest, so the child never blocks
// on a full pipe. A read error ends like end of file.
std::string read_capped(UniqueFd fd, std::size_t cap) {
  std::string kept;
  char buf[kReadChunk];
  for (;;) {
    const ssize_t n = os::retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n <= 0) break;
    if (kept.size() < cap) kept.append(buf, std::min(static_cast<std::size_t>(n), cap - kept.size()));
  }
  return kept;
}

}  // namespace

std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* abbrev = ::sigabbrev_np(sig);
    std::string text = abbrev != nullptr ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognised wait status: {}", status);
}

LaunchResult<terminal::ProcessCommand> prepare_provider_command(const terminal::CommandSpec& spec) {
  auto prepared = terminal::prepare_command(spec);
  if (!prepared) {
    if (prepared.error().kind() == terminal::TerminalError::Kind::ConfinementUnavailable) {
      return std::unexpected(LaunchError::sandbox_unavailable());
    }
    return std::unexpected(LaunchError::invalid_path(prepared.error().message()));
  }
  return terminal::build_process_command(*prepared);
}

LaunchError stopped_error() { return LaunchError::io(ECANCELED); }

LaunchResult<CapturedOutput> run_captured_process(const terminal::ProcessCommand& command, std::string_view input,
                                                  std::chrono::milliseconds limit, std::size_t cap,
                                                  std::stop_token stop, const RunWatch& watch,
                                                  std::string_view mark) {
  const bool marked = !mark.empty();
  LaunchResult<PipedChild> child = spawn_piped(command, false, marked, mark);
  if (!child) return std::unexpected(std::move(child.error()));
  const pid_t* pid = &child->pid;

  // Each thread raises its flag as it ends, so the caller can poll.
  std::atomic<int> finished = 0;
  std::string stdout_bytes, stderr_bytes;
  std::jthread writer([&finished, fd = std::move(child->stdin_fd), text = std::string(input)]() mutable {
    write_stdin_payload(std::move(fd), std::move(text));
    ++finished;
  });
  std::jthread out_reader([&finished, &stdout_bytes, cap, fd = std::move(child->stdout_fd)]() mutable {
    stdout_bytes = read_capped(std::move(fd), cap);
    ++finished;
  });
  std::jthread err_reader([&finished, &stderr_bytes, cap, fd = std::move(child->stderr_fd)]() mutable {
    stderr_bytes = read_capped(std::move(fd), cap);
    ++finished;
  });
  const auto start = std::chrono::steady_clock::now();

  // The child's end is looked at without collecting it, so that its group id
  // stays reserved until the group has been killed or the child reaped.
  bool ended = false;
  bool swept = false;
  const auto child_ended = [&]() -> LaunchResult<bool> {
    siginfo_t info{};
    const int r = os::retry_eintr(
        [&] { return ::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOHANG | WNOWAIT); });
    if (r < 0) return std::unexpected(LaunchError::io(errno));
    return info.si_pid == *pid;
  };
  // Kills what is left of the group, reaps the child and lets the readers
  // end with the pipes.
  constexpr auto kMarkedBound = std::chrono::seconds(2);
  const auto end_group = [&] {
    if (marked) {
      // Whatever the command started, in another session too, before its
      // guard is reaped: the outputs are free once they are gone.
      os::end_guarded(*pid);
      (void)os::end_marked_processes(mark, kMarkedBound);
    }
    (void)os::kill_group_and_reap(*pid);
    writer.join();
    out_reader.join();
    err_reader.join();
  };
  for (;;) {
    if (!ended) {
      LaunchResult<bool> now = child_ended();
      if (!now) return std::unexpected(std::move(now.error()));
      ended = *now;
    }
    if (ended && finished.load() == 3) break;
    if (ended && marked && !swept) {
      // The command has ended and something it started still holds an
      // output: it goes as the command's leftovers go.
      swept = true;
      (void)os::end_marked_processes(mark, kMarkedBound);
      continue;
    }
    if (stop.stop_requested()) {
      // The unreaped child keeps the group's number, so SIGTERM reaches
      // the whole group; SIGKILL follows for whatever is left.
      ::kill(-*pid, SIGTERM);
      const auto grace_end = std::chrono::steady_clock::now() + kStopGrace;
      while (!ended && std::chrono::steady_clock::now() < grace_end) {
        std::this_thread::sleep_for(kPollInterval);
        LaunchResult<bool> now = child_ended();
        ended = !now || *now;
      }
      end_group();
      return std::unexpected(stopped_error());
    }
    // The watch is asked as long as anything holds an output: a command
    // that ended may have left a child in its group that does.
    if (std::chrono::steady_clock::now() - start >= limit || (watch && watch(*pid))) {
      end_group();
      return std::unexpected(LaunchError::timeout());
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  int status = 0;
  if (os::retry_eintr([&] { return ::waitpid(*pid, &status, 0); }) < 0) {
    return std::unexpected(LaunchError::io(errno));
  }
  writer.join();
  out_reader.join();
  err_reader.join();
  return CapturedOutput{std::move(stdout_bytes), std::move(stderr_bytes), status};
}

LaunchResult<std::string> run_helper_command(const terminal::CommandSpec& spec, std::string_view input,
                                             std::chrono::milliseconds limit) {
  auto command = prepare_provider_command(spec);
  if (!command) return std::unexpected(std::move(command.error()));
  auto output = run_captured_process(*command, input, limit, kHelperOutputCap);
  if (!output) return std::unexpected(std::move(output.error()));
  if (WIFEXITED(output->status) && WEXITSTATUS(output->status) == 0) return os::utf8_lossy(output->stdout_bytes);
  return std::unexpected(LaunchError::protocol(fmt::format(
      "`{}` exited with {}: {}", render_command_line(spec), exit_status_text(output->status),
      shape_helper_stderr(os::utf8_lossy(output->stderr_bytes), has_provider_api_key_env(spec.env)))));
}

std::string render_command_line(const terminal::CommandSpec& spec) {
  std::string line = os::utf8_lossy(spec.program);
  for (const std::string& arg : spec.args) {
    line += ' ';
    line += shell_quote(arg);
  }
  return line;
}

std::string shape_helper_stderr(std::string_view text, bool credential_bearing) {
  if (os::trim_white_space(text).empty()) return {};
  if (credential_bearing) return "[stderr withheld for a credential-bearing helper]";
  std::string kept;
  kept.reserve(text.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (is_control_character(static_cast<char32_t>(c)) && c != '\t' && c != '\n') continue;
    kept.append(text.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)));
  }
  ByteRing ring(kStderrTail);
  ring.push(os::trim_white_space(kept));
  return ring_to_text(ring);
}

}  // namespace zintu::providers
