/*
 * Carries a computer operation from request to checked result. Access and arguments are checked
 * before the lock is taken; under the lock access is checked again, the driver server is started
 * if needed, the state generation is advanced, the call is made and the outcome is verified. The
 * generation obtained just before the call ties these steps together, since a change to it makes
 * the operation fail. Observing a window is such an operation with fixed arguments, whose answer
 * is then shaped for the agent. The functions at the end differ in the principal and the
 * authorization they supply.
 */
#include "computer/operation_sequence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "computer_generations/computer_generations.h"
#include "host/state.h"
#include "zintu/os/io.h"
#include "zintu/os/spawn.h"
#include "zintu/os/utf8.h"

extern char** environ;

namespace zintu::computer {
namespace {

// Pause between two looks for the server's socket during start-up.
constexpr std::chrono::milliseconds kReadyPause{20};

// The host's environment with telemetry off and the host's display (":0"
// when it has none).
std::vector<std::string> server_environment() {
  constexpr std::string_view kTelemetry = "CUA_DRIVER_RS_TELEMETRY_ENABLED=";
  constexpr std::string_view kDisplay = "DISPLAY=";
  std::vector<std::string> env;
  std::string display = ":0";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with(kDisplay)) {
      // For "DISPLAY=:1" the text after the first 8 characters, ":1", is taken. A value that is
      // not valid UTF-8 is passed over, which leaves the default or an earlier valid one.
      if (os::is_valid_utf8(text.substr(kDisplay.size()))) display = std::string(text.substr(kDisplay.size()));
      continue;
    }
    if (text.starts_with(kTelemetry)) continue;
    env.emplace_back(text);
  }
  env.emplace_back(std::string(kTelemetry) + "false");
  env.emplace_back(std::string(kDisplay) + display);
  return env;
}

// Tells only that something exists at the path, so a socket left by an earlier server has to be
// removed before a start.
bool socket_exists(const DriverState::Record& record) {
  struct stat meta {};
  return ::stat(record.socket_path().c_str(), &meta) == 0;
}

// Whether the recorded server has exited (and is then reaped).
[[nodiscard]] std::expected<bool, AppError> server_exited(DriverServer& server) {
  int status = 0;
  pid_t done = -1;
  do {
    done = ::waitpid(server.pid, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done < 0) return std::unexpected(sys_error("waitpid", "driver server", errno));
  // 0 means still running. After true the process is reaped and its pid no longer belongs to it,
  // so callers must replace or clear the record and not signal that pid.
  return done != 0;
}

[[nodiscard]] std::expected<void, AppError> start_server(DriverState::Record& record) {
  auto in = os::make_pipe();
  if (!in) return std::unexpected(AppError::wrap(os_failure(in.error()), std::string(kDriverMissing)));
  UniqueFd read_end = std::move(in->read);
  // The host keeps this end open for as long as the server is recorded; the server's standard
  // input does not end before then.
  UniqueFd write_end = std::move(in->write);
  const std::string program = driver_program();
  os::SpawnRequest request;
  request.program = program;
  request.argv = {program,    "serve",        "--permission-mode", "standard",    "--socket",
                  record.socket_path().native(), "--pid-file", record.pid_path().native(), "--no-overlay"};
  request.envp = server_environment();
  // Only the descriptor's number is passed, so read_end has to stay open until spawn returns. The
  // host's copy closes when this function ends.
  request.stdio[0] = os::Descriptor{read_end.get()};
  auto pid = os::spawn(request);
  if (!pid) return std::unexpected(AppError::wrap(os::as_app_error(pid.error()), std::string(kDriverMissing)));
  // An exited server still recorded was reaped already: only its input goes.
  record.server = DriverServer{.pid = *pid, .input = std::move(write_end)};
  return {};
}

}  // namespace

// Each agent gets a session of its own by id, and every other kind of principal shares one.
std::string driver_session(const domain::Principal& principal) {
  if (principal.kind == domain::Principal::Kind::Agent) return "zintu-agent-" + principal.id.to_string();
  return "zintu-owner";
}

[[nodiscard]] std::expected<void, AppError> ensure_driver_running(DriverState::Record& record, const Recheck& recheck) {
  const std::uint64_t access = computer_generations::access_generation();
  // A server belongs to the access generation it was started under. If the record says 3 and the
  // counter is at 4, the server is stopped, 4 is noted and a new one is started below.
  if (access != record.started_access_generation) {
    stop_driver(record);
    record.started_access_generation = access;
  }
  if (record.server) {
    auto exited = server_exited(*record.server);
    if (!exited) return std::unexpected(std::move(exited.error()));
    // A live server is used without waiting for its socket: it was found ready when started,
    // because the caller stops any server whose start-up failed.
    if (!*exited) return {};
  }
  std::error_code ignored;
  // An old socket file would make the new server look ready at once. The error is ignored, since
  // usually there is nothing to remove.
  std::filesystem::remove(record.socket_path(), ignored);
  if (auto started = start_server(record); !started) {
    // What may still be recorded is the exited server that was reaped above. Clearing it keeps the
    // caller's stop_driver from signalling that old pid.
    record.server.reset();
    return started;
  }
  const auto deadline = std::chrono::steady_clock::now() + kServerReadyLimit;
  while (!socket_exists(record) && std::chrono::steady_clock::now() < deadline) {
    // Access lost during start-up ends the wait early, and the caller then stops the half-started
    // server.
    if (auto ok = recheck(); !ok) return ok;
    auto exited = server_exited(*record.server);
    if (!exited) return std::unexpected(std::move(exited.error()));
    if (*exited) {
      // Already reaped by server_exited, so it is forgotten here and not killed.
      record.server.reset();
      return fail(kServerCouldNotStart);
    }
    std::this_thread::sleep_for(kReadyPause);
  }
  // Looked at again because the loop may have ended on time, and the socket can appear during the
  // last pause.
  if (!socket_exists(record)) return fail(kServerNotReady);
  // Access may have changed since the last pass, and the loop body may not have run at all.
  return recheck();
}

[[nodiscard]] std::expected<json::Value, AppError> run_computer_sequence(DriverState& state, AccessRecheck recheck,
                                                           std::string_view tool, json::Object arguments) {
  auto outcome = run_computer_sequence_at(state, std::move(recheck), tool, std::move(arguments));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(outcome->result);
}

[[nodiscard]] std::expected<ComputerOutcome, AppError> run_computer_sequence_at(DriverState& state, AccessRecheck recheck,
                                                                  std::string_view tool, json::Object arguments) {
  // Taken before the access check, so the snapshot is never newer than the state that check looked
  // at.
  recheck.access_snapshot = computer_generations::access_generation();
  // Only an agent is judged against the host's state; for any other principal an empty state is
  // passed and the host is not used here.
  if (auto ok = recheck.principal.kind == domain::Principal::Kind::Agent
                    ? check_computer_access(*recheck.host, recheck.principal)
                    : check_computer_access(domain::AppState{}, recheck.principal);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Done before the lock, so a refused request neither waits for a running operation nor starts a
  // server.
  if (auto ok = check_computer_arguments(tool, arguments); !ok) return std::unexpected(std::move(ok.error()));
  // Replaces any session the request brought along, so a caller cannot choose another principal's.
  // It is added after the size check and does not count towards that limit.
  arguments.insert_or_assign("session", driver_session(recheck.principal));
  // Held until this function returns, so the check after the call still belongs to the same
  // operation.
  auto held = state.lock();
  if (!held) return std::unexpected(std::move(held.error()));
  DriverState::Record& record = held->record();
  const Recheck check = [&recheck] { return recheck(); };
  // The wait for the lock may have been long, so access is asked for again before the driver is
  // touched.
  if (auto ok = check(); !ok) {
    stop_driver(record);
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = ensure_driver_running(record, check); !ok) {
    stop_driver(record);
    return std::unexpected(std::move(ok.error()));
  }
  // Advanced under the lock and after the server is ready, so the number stands for this call
  // alone. Any later advance, such as the one in stop_computer_driver, makes the comparison with
  // it fail.
  const std::uint64_t expected = computer_generations::advance_state_generation();
  auto result = call_computer_driver(record, tool, std::move(arguments), check, expected);
  // No stop_driver is needed here: call_computer_driver has already stopped the server for the
  // failures that call for it.
  if (!result) return std::unexpected(std::move(result.error()));
  if (record.after_call) record.after_call();
  // The tool has already run at this point. A failure withholds its result but does not undo what
  // it did, and the server stays up.
  if (auto ok = verify_computer_operation(recheck, expected); !ok) return std::unexpected(std::move(ok.error()));
  return ComputerOutcome{.result = std::move(*result), .expected_generation = expected};
}

[[nodiscard]] std::expected<ComputerObservation, AppError> observe_window_on(DriverState& state, AccessRecheck recheck,
                                                               std::uint32_t pid, std::uint64_t window_id) {
  // Zero stands for "not chosen" and is refused before the lock is taken or a server started.
  if (pid == 0 || window_id == 0) return fail(kSelectExactWindow);
  json::Object arguments;
  arguments.push_back("pid", pid);
  arguments.push_back("window_id", window_id);
  arguments.push_back("include_screenshot", false);
  arguments.push_back("include_accessibility_tree", true);
  // Matches kElementsLooked, the number of elements the shaping looks at; raising one without the
  // other gains nothing.
  arguments.push_back("max_elements", 128);
  arguments.push_back("max_depth", 12);
  auto outcome = run_computer_sequence_at(state, std::move(recheck), "get_window_state", std::move(arguments));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // Made after the lock is released: the shaping needs nothing of the driver.
  return normalize_computer_observation(std::move(outcome->result), pid, window_id, outcome->expected_generation);
}

[[nodiscard]] std::expected<ComputerObservation, AppError> observe_guidance_window(
    host::Host& host, const domain::Principal& principal, std::uint32_t pid, std::uint64_t window_id,
    std::function<std::expected<void, AppError>()> authorize) {
  return observe_window_on(driver_state(),
                           AccessRecheck{.host = &host, .principal = principal, .authorize = std::move(authorize)},
                           pid, window_id);
}

[[nodiscard]] std::expected<ComputerObservation, AppError> observe_guidance_window_in_run(host::Host& host,
                                                                            const domain::Principal& principal,
                                                                            std::uint32_t pid, std::uint64_t window_id,
                                                                            std::optional<Uuid> run) {
  // Stays empty for a principal that is not an agent, so no run is checked for it. For an agent
  // the id and the run are copied into the function while the host is held by reference, so the
  // host must outlive the operation.
  std::function<std::expected<void, AppError>()> current;
  if (principal.kind == domain::Principal::Kind::Agent) {
    current = [&host, agent = principal.id, run = std::move(run)] {
      return host::ensure_agent_run_current(host, agent, run);
    };
  }
  return observe_window_on(driver_state(),
                           AccessRecheck{.host = &host, .principal = principal, .authorize = std::move(current)}, pid,
                           window_id);
}

[[nodiscard]] std::expected<json::Value, AppError> run_computer_operation(host::Host& host, const domain::Principal& principal,
                                                            std::string_view tool, json::Object arguments,
                                                            std::function<std::expected<void, AppError>()> authorize) {
  return run_computer_sequence(
      driver_state(), AccessRecheck{.host = &host, .principal = principal, .authorize = std::move(authorize)}, tool,
      std::move(arguments));
}

// Supplies no authorization function; the user principal alone stands for the owner.
[[nodiscard]] std::expected<json::Value, AppError> run_owner_computer_operation(host::Host& host, std::string_view tool,
                                                                  json::Object arguments) {
  return run_computer_sequence(driver_state(),
                               AccessRecheck{.host = &host, .principal = domain::Principal::user()}, tool,
                               std::move(arguments));
}

}  // namespace zintu::computer
