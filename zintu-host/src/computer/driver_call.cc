/*
 * Runs one driver tool as a short child process and returns the JSON value it prints. The
 * arguments become compact text for the child's standard input, and a polling loop gathers the
 * output while it watches the deadline, the caller's re-check and the state generation. However
 * that loop ends, the child's process group is killed before the result is handed on. A failure up
 * to that point also stops the driver server in the record, while output that does not parse
 * leaves the server running. The argument check is a separate step that the call does not repeat,
 * so it has to come first.
 */
#include "computer/driver_call.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>
#include <vector>

#include "computer/access.h"
#include "computer_generations/computer_generations.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/os/io.h"
#include "zintu/os/spawn.h"
#include "zintu/os/unique_fd.h"

extern char** environ;

namespace zintu::computer {
namespace {

// Names are compared whole and with case, so "Click" is not found. observe_window_on depends on
// "get_window_state" staying in this list.
constexpr std::array<std::string_view, 14> kTools = {
    "click",      "double_click", "right_click", "move_cursor",   "scroll",           "hotkey",     "press_key",
    "type_text",  "launch_app",   "list_apps",   "list_windows", "get_window_state", "screenshot", "verify_state"};
constexpr std::array<std::string_view, 5> kExportMembers = {"output_path", "output_file", "save_path",
                                                             "screenshot_out_file", "debug_image_out"};

constexpr std::chrono::milliseconds kPassPause{5};
// With a pause of 5 ms per pass this comes due on about every fourth pass.
constexpr std::chrono::milliseconds kRecheckInterval{20};
constexpr std::size_t kReadChunk = 16384;

using Clock = std::chrono::steady_clock;

// The host's environment with telemetry switched off.
std::vector<std::string> call_environment() {
  constexpr std::string_view kTelemetry = "CUA_DRIVER_RS_TELEMETRY_ENABLED=";
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // An inherited setting is dropped, not kept beside the one appended below, so the child does
    // not find two values for one name.
    if (text.starts_with(kTelemetry)) continue;
    env.emplace_back(text);
  }
  env.emplace_back(std::string(kTelemetry) + "false");
  return env;
}

// The caller's check goes first, so its error is the one reported when the generation has changed
// as well.
[[nodiscard]] std::expected<void, AppError> full_recheck(const Recheck& recheck, std::uint64_t expected_generation) {
  if (auto ok = recheck(); !ok) return ok;
  if (computer_generations::state_generation() != expected_generation) return fail(kStateChanged);
  return {};
}

// F_SETFL replaces the status flags, so the present ones are read and kept. The two ends of a pipe
// have separate flags, so the child's ends stay blocking.
bool add_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The running call process: its pipes, and what the wait loop saw of it.
struct CallProcess {
  pid_t pid = -1;
  UniqueFd input;   // write end of its standard input
  UniqueFd output;  // read end of its standard output
  bool reaped = false;
};

// Drives both pipes until the process exited with its output ended; returns
// the collected output or the failure.
[[nodiscard]] std::expected<std::string, AppError> wait_for_call(CallProcess& call, std::string_view input, const Recheck& recheck,
                                                   std::uint64_t expected_generation) {
  // One limit covers writing, reading and waiting for the exit together.
  const Clock::time_point deadline = Clock::now() + kCallLimit;
  std::string output;
  std::size_t written = 0;
  bool output_ended = false;
  Clock::time_point last_recheck = Clock::now();
  std::array<char, kReadChunk> chunk{};
  for (;;) {
    // Until the first byte is written every pass re-checks, so the arguments do not start to flow
    // on an old answer. After that the interval decides.
    if (written == 0 || Clock::now() - last_recheck >= kRecheckInterval) {
      if (auto ok = full_recheck(recheck, expected_generation); !ok) return std::unexpected(std::move(ok.error()));
      last_recheck = Clock::now();
    }
    if (Clock::now() >= deadline) return fail(kCallTimedOut);

    if (call.input.valid()) {
      // A pipe takes only what fits: if 50 of 70 bytes go in, the next pass offers the remaining
      // 20. A full pipe gives EAGAIN and the pass moves on to reading, so a child blocked on its
      // own output cannot deadlock with the host.
      const ssize_t n = ::write(call.input.get(), input.data() + written, input.size() - written);
      if (n >= 0) {
        written += static_cast<std::size_t>(n);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return std::unexpected(sys_error("write", "driver input", errno));
      }
      // Closing the pipe is what tells the child that its input has ended; one that reads to the
      // end would otherwise wait until the deadline.
      if (written == input.size()) call.input.reset();
    }

    while (!output_ended) {
      const ssize_t n = ::read(call.output.get(), chunk.data(), chunk.size());
      if (n > 0) {
        output.append(chunk.data(), static_cast<std::size_t>(n));
        // Exactly 2,097,152 bytes pass and one more fails. The bound also ends this inner loop,
        // which does not look at the deadline.
        if (output.size() > kResultLimit) return fail(kResultTooLarge);
        continue;
      }
      if (n == 0) {
        output_ended = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return std::unexpected(sys_error("read", "driver output", errno));
    }

    if (!call.reaped) {
      int status = 0;
      // A result of 0 means the process is still running. An interrupted wait is treated the same
      // way and tried again on the next pass.
      const pid_t done = ::waitpid(call.pid, &status, WNOHANG);
      if (done < 0 && errno != EINTR) return std::unexpected(sys_error("waitpid", "driver call", errno));
      if (done <= 0) {
        std::this_thread::sleep_for(kPassPause);
        continue;
      }
      // Set before the status is judged, so that run_call does not wait for the same process a
      // second time when the driver refused.
      call.reaped = true;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(kDriverRefused);
    }
    // The process is gone but the pipe has not ended, as when something it started still holds the
    // write end. The loop goes on until the end of output or the deadline.
    if (!output_ended) {
      std::this_thread::sleep_for(kPassPause);
      continue;
    }
    // Checked once more after the exit, so that output gathered while access was being withdrawn
    // is not returned.
    if (auto ok = full_recheck(recheck, expected_generation); !ok) return std::unexpected(std::move(ok.error()));
    // Still open here if the call exited with success before it had taken all of its input.
    call.input.reset();
    return output;
  }
}

// Starts the call process and collects its output; the process group is
// always killed and the process reaped before this returns.
[[nodiscard]] std::expected<std::string, AppError> run_call(const DriverState::Record& record, std::string_view tool,
                                              std::string_view input, const Recheck& recheck,
                                              std::uint64_t expected_generation) {
  const std::string program = driver_program();
  os::SpawnRequest request;
  request.program = program;
  request.argv = {program, "call", std::string(tool), "--socket", record.socket_path().native()};
  request.envp = call_environment();
  request.new_process_group = true;

  if (auto ok = full_recheck(recheck, expected_generation); !ok) return std::unexpected(std::move(ok.error()));

  auto in = os::make_pipe();
  if (!in) return std::unexpected(AppError::wrap(os_failure(in.error()), std::string(kNoDriverInput)));
  UniqueFd in_read = std::move(in->read);
  CallProcess call;
  call.input = std::move(in->write);
  auto out = os::make_pipe();
  if (!out) return std::unexpected(AppError::wrap(os_failure(out.error()), std::string(kNoDriverOutput)));
  call.output = std::move(out->read);
  UniqueFd out_write = std::move(out->write);
  request.stdio = {os::ChildStream{os::Descriptor{in_read.get()}}, os::ChildStream{os::Descriptor{out_write.get()}},
                   os::ChildStream{os::OpenPath{"/dev/null", O_WRONLY}}};

  auto started = os::spawn(request);
  if (!started) return std::unexpected(AppError::wrap(os::as_app_error(started.error()), std::string(kCannotInvoke)));
  call.pid = *started;
  // The host must give up its copies of the child's ends. With out_write open the read would never
  // report the end of output, and with in_read open a write would not fail once the child had
  // gone.
  in_read.reset();
  out_write.reset();

  // Wrapped in a lambda so that each early return inside still reaches the kill below; returning
  // straight from run_call would leave the child running.
  std::expected<std::string, AppError> result = [&]() -> std::expected<std::string, AppError> {
    if (!add_nonblocking(call.input.get()) || !add_nonblocking(call.output.get())) return fail(kCannotBoundPipes);
    return wait_for_call(call, input, recheck, expected_generation);
  }();

  // Nothing the call started may outlive it: its group goes, and the call
  // is reaped unless it was already.
  if (call.reaped) {
    ::kill(-call.pid, SIGKILL);
  } else {
    (void)os::kill_group_and_reap(call.pid);
  }
  return result;
}

}  // namespace

// Members pid 7 and window_id 9 become {"pid":7,"window_id":9}. No members give {}, so the child's
// input is never empty.
[[nodiscard]] std::expected<std::string, AppError> encode_computer_arguments(const json::Object& arguments) {
  std::string text;
  text.reserve(128);
  text.push_back('{');
  bool first = true;
  for (const json::Member& member : arguments) {
    if (!first) text.push_back(',');
    first = false;
    json::write_string(text, member.key);
    text.push_back(':');
    json::write_value(text, member.value);
  }
  text.push_back('}');
  return text;
}

[[nodiscard]] std::expected<void, AppError> check_computer_arguments(std::string_view tool, const json::Object& arguments) {
  if (std::ranges::find(kTools, tool) == kTools.end()) return fail(kUnsupportedTool);
  auto encoded = encode_computer_arguments(arguments);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  // The encoded text is measured, not the member count: 65,536 bytes pass and 65,537 do not.
  if (encoded->size() > kArgumentsLimit) return fail(kArgumentsTooLarge);
  for (std::string_view member : kExportMembers) {
    if (arguments.find(member) != nullptr) return fail(kExportsRefused);
  }
  return {};
}

[[nodiscard]] std::expected<json::Value, AppError> call_computer_driver(DriverState::Record& record, std::string_view tool,
                                                          json::Object arguments, const Recheck& recheck,
                                                          std::uint64_t expected_generation) {
  auto input = encode_computer_arguments(arguments);
  if (!input) return std::unexpected(std::move(input.error()));
  auto output = run_call(record, tool, *input, recheck, expected_generation);
  if (!output) {
    // The server may hold half of what failed; the next operation starts a
    // fresh one.
    stop_driver(record);
    return std::unexpected(std::move(output.error()));
  }
  auto value = json::parse_value(*output);
  if (!value) return std::unexpected(AppError::wrap(std::move(value.error()), std::string(kInvalidResponse)));
  return std::move(*value);
}

}  // namespace zintu::computer
