#pragma once
// The host's one shared object. open_host() builds it on the main thread
// from the data directory; `serve` then shares it by reference with every
// thread that needs it. Its members are reached only through their own lock
// or atomic operation. While a Host exists, its process holds the exclusive
// lock on the data directory's `instance.lock`.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "host/operation_results.h"
#include "zintu/error/app_error.h"
#include "zintu/os/unique_fd.h"

namespace zintu::host {

inline constexpr std::string_view kInstanceLockBusy = "Another Zintu instance is already using this data directory";

class Host {
 public:
  Host(std::filesystem::path data_dir, UniqueFd instance_lock)
      : instance_lock_(std::move(instance_lock)), data_dir(std::move(data_dir)) {}
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

 private:
  // Declared first so that it is closed last: the lock is released only after
  // everything else of the host is gone.
  UniqueFd instance_lock_;

 public:
  //! The data directory: absolute, canonical, mode 0700. Every file the host
  //! owns lives below it.
  const std::filesystem::path data_dir;
  //! Incremented whenever the stored state changes; the host loop compares it
  //! with the value it last saw.
  std::atomic<std::uint64_t> change_counter{0};
  //! The live results of committed commands that yield effects.
  OperationResults operation_results;
};

//! Creates the data directory with its parents when missing, resolves it to
//! its canonical path, sets its mode to 0700 and takes the exclusive lock on
//! its `instance.lock`. A lock held elsewhere gives "Another Zintu instance is
//! already using this data directory"; any other failure, the system error.
//! Called once per process, by `serve`.
std::expected<std::shared_ptr<Host>, AppError> open_host(const std::filesystem::path& data_dir);

}  // namespace zintu::host
