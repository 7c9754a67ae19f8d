#pragma once
// The one record of the Cua Driver server and its private directory, and how
// a running server is stopped. The record is configured once, when serve
// starts, and never replaced; before that every computer operation is
// refused. One poisoned-lock mutex guards it: a computer operation holds it
// from its re-check to its after-call check, so operations run one at a
// time. A holder that left by an exception poisons it for good, and from then
// on nothing touches the server again.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "host/poison_mutex.h"
#include "zintu/error/app_error.h"
#include "zintu/os/unique_fd.h"

namespace zintu::computer {

inline constexpr std::string_view kDriverUnavailable = "Computer driver unavailable";
inline constexpr std::string_view kInvalidDriverDirectory = "Invalid driver directory";
inline constexpr std::string_view kDriverAlreadyInitialized = "Driver already initialized";

//! A running driver server: its process and the write end of its standard
//! input, which is never written and is closed when the server is stopped.
struct DriverServer {
  pid_t pid = -1;
  UniqueFd input;
};

class DriverState {
 public:
  struct Record {
    std::filesystem::path directory;
    std::uint64_t started_access_generation = 0;
    std::optional<DriverServer> server;
    //! Runs between a call and its after-call check, under the lock; tests
    //! change the computer's state there.
    std::function<void()> after_call;

    std::filesystem::path socket_path() const { return directory / "driver.sock"; }
    std::filesystem::path pid_path() const { return directory / "driver.pid"; }
  };

  //! The record under its lock.
  class Lock {
   public:
    Record& record() { return *record_; }
    Record* operator->() { return record_; }

   private:
    friend class DriverState;
    Lock(host::PoisonMutex::Guard guard, Record& record) : guard_(std::move(guard)), record_(&record) {}
    host::PoisonMutex::Guard guard_;
    Record* record_;
  };

  DriverState() = default;
  DriverState(const DriverState&) = delete;
  DriverState& operator=(const DriverState&) = delete;

  //! Sets the directory, the present access generation and no server;
  //! "Driver already initialized" (the first record kept) the second time.
  [[nodiscard]] std::expected<void, AppError> configure(std::filesystem::path directory);
  bool configured() const { return configured_.load(); }

  //! Waits for the lock; "Computer driver unavailable" when the record is not
  //! configured or an earlier holder poisoned the lock.
  [[nodiscard]] std::expected<Lock, AppError> lock();

 private:
  host::PoisonMutex mutex_;
  std::atomic<bool> configured_{false};
  Record record_;
};

//! The process's record.
DriverState& driver_state();

//! Creates `computer-driver` in the data directory (a real directory, mode
//! 0700) and configures `state` with it; the operating system's text,
//! "Invalid driver directory" or "Driver already initialized".
[[nodiscard]] std::expected<void, AppError> prepare_driver_directory(DriverState& state, const std::filesystem::path& data_dir);
//! The same for the process's record, as serve does at start-up.
[[nodiscard]] std::expected<void, AppError> prepare_driver_directory(const std::filesystem::path& data_dir);

//! Ends the recorded server, if any: SIGKILL, reaped, its input closed; the
//! record stays configured with no server. Called with the lock held.
void stop_driver(DriverState::Record& record);

//! The shutdown step: advances both generations, so that a waiting or
//! running operation fails at its next check, then takes the lock and stops
//! the server (a poisoned lock leaves it alone).
void stop_computer_driver(DriverState& state);
void stop_computer_driver();

//! The driver program: `ZINTU_CUA_DRIVER` as given, else `cua-driver` on `PATH`
//! (the bare name when it is not found, so that starting it fails).
std::string driver_program();

}  // namespace zintu::computer
