/*
 * Keeps the driver server's record behind one lock and ends the server on request. The directory
 * is made ready on disk first and then handed to the record, which is filled once; only after that
 * can the lock be had. Stopping takes the server out of the record before killing and reaping it.
 * The shutdown path changes the generation counters before it waits for the lock.
 */
#include "computer/driver_state.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "computer_generations/computer_generations.h"
#include "zintu/os/private_file.h"
#include "zintu/terminal/command.h"

namespace zintu::computer {

std::expected<void, AppError> DriverState::configure(std::filesystem::path directory) {
  auto guard = mutex_.lock();
  if (!guard) return fail(kDriverUnavailable);
  // Tested under the mutex, so that of two simultaneous calls only one fills the record.
  if (configured_.load()) return fail(kDriverAlreadyInitialized);
  record_.directory = std::move(directory);
  record_.started_access_generation = computer_generations::access_generation();
  record_.server.reset();
  // Set last: lock() reads this flag before it takes the mutex, and true has to mean that the
  // record is filled.
  configured_.store(true);
  return {};
}

std::expected<DriverState::Lock, AppError> DriverState::lock() {
  if (!configured_.load()) return fail(kDriverUnavailable);
  auto guard = mutex_.lock();
  if (!guard) return fail(kDriverUnavailable);
  return Lock(std::move(*guard), record_);
}

DriverState& driver_state() {
  static DriverState state;
  return state;
}

[[nodiscard]] std::expected<void, AppError> prepare_driver_directory(DriverState& state, const std::filesystem::path& data_dir) {
  const std::filesystem::path directory = data_dir / "computer-driver";
  // Something else than a directory in its place (ENOTDIR) is told apart below.
  if (auto made = os::make_private_directories(directory); !made && made.error() != ENOTDIR) {
    return std::unexpected(sys_error("create directory", directory.native(), made.error()));
  }
  struct stat meta {};
  // lstat looks at a symbolic link itself, where stat would report the directory behind it and the
  // next test could not refuse it.
  if (::lstat(directory.c_str(), &meta) != 0) return std::unexpected(sys_error("lstat", directory.native(), errno));
  if (S_ISLNK(meta.st_mode)) return fail(kInvalidDriverDirectory);
  if (!S_ISDIR(meta.st_mode)) return std::unexpected(sys_error("create directory", directory.native(), ENOTDIR));
  // A directory that was there before may have a wider mode, so the mode is set every time.
  if (::chmod(directory.c_str(), 0700) != 0) return std::unexpected(sys_error("chmod", directory.native(), errno));
  return state.configure(directory);
}

[[nodiscard]] std::expected<void, AppError> prepare_driver_directory(const std::filesystem::path& data_dir) {
  return prepare_driver_directory(driver_state(), data_dir);
}

void stop_driver(DriverState::Record& record) {
  // Emptied first, so a second call finds no server and does not signal a process that was already
  // reaped.
  std::optional<DriverServer> server = std::exchange(record.server, std::nullopt);
  if (!server) return;
  ::kill(server->pid, SIGKILL);
  int status = 0;
  // Only an interrupted wait is repeated; any other error ends the loop.
  while (::waitpid(server->pid, &status, 0) < 0 && errno == EINTR) {
  }
  server->input.reset();
}

void stop_computer_driver(DriverState& state) {
  // Comes before the lock because a running operation holds that lock throughout; in the other
  // order shutdown would wait for the operation to finish by itself.
  computer_generations::advance_generations();
  if (!state.configured()) return;
  auto held = state.lock();
  if (!held) return;
  stop_driver(held->record());
}

void stop_computer_driver() { stop_computer_driver(driver_state()); }

std::string driver_program() {
  // A variable that is set but empty still counts as given, and PATH is then not searched.
  if (const char* given = std::getenv("ZINTU_CUA_DRIVER")) return given;
  const char* path = std::getenv("PATH");
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).native();
  auto found = terminal::resolve_program("cua-driver", cwd, path ? path : "");
  return found ? *found : std::string("cua-driver");
}

}  // namespace zintu::computer
