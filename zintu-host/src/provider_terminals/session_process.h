#pragma once
// What the provider terminals' session servers and probes share: a private
// directory in /tmp that lives as long as its owner, and a child process that
// leads its own process group and is killed with the group.
//
// Each object is owned by one thread at a time and may be moved to another.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/error/app_error.h"
#include "zintu/os/spawn.h"
#include "zintu/os/unique_fd.h"
#include "zintu/terminal/command.h"

namespace zintu::provider_terminals {

//! Where the session servers' private folders are made; tests give their own.
inline constexpr std::string_view kPrivateTempRoot = "/tmp";

//! A directory "{root}/{prefix}XXXXXX" made by mkdtemp (created exclusively,
//! mode 0700) and removed with its content when dropped.
class PrivateTempDir {
 public:
  //! The system's error when it cannot be made.
  [[nodiscard]] static std::expected<PrivateTempDir, AppError> create(std::string_view prefix,
                                                        std::string_view root = kPrivateTempRoot);

  PrivateTempDir() = default;
  PrivateTempDir(PrivateTempDir&& other) noexcept;
  PrivateTempDir& operator=(PrivateTempDir&& other) noexcept;
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;
  ~PrivateTempDir();

  //! Empty once moved from.
  const std::string& path() const { return path_; }
  std::string join(std::string_view name) const;

 private:
  explicit PrivateTempDir(std::string path) : path_(std::move(path)) {}
  void remove();

  std::string path_;
};

//! A child that leads its own process group. Dropping it kills the group
//! with SIGKILL (unless the child was reaped already) and reaps the child;
//! a guarded one (`guarded`: the pid is its process guard's) has its guard
//! end everything it started.
class GroupChild {
 public:
  GroupChild() = default;
  explicit GroupChild(pid_t pid, bool guarded = false) : pid_(pid), guarded_(guarded) {}
  GroupChild(GroupChild&& other) noexcept;
  GroupChild& operator=(GroupChild&& other) noexcept;
  GroupChild(const GroupChild&) = delete;
  GroupChild& operator=(const GroupChild&) = delete;
  ~GroupChild() { kill_and_wait(); }

  pid_t pid() const { return pid_; }
  //! Whether the child has exited, without reaping it (the group keeps its
  //! id until the child is reaped, so a later kill cannot hit another
  //! group); true also when the child is absent or the poll fails.
  bool has_exited() const;
  //! SIGKILL to the group unless reaped, then waits for the child; the
  //! child's wait status when it was reaped here.
  std::optional<int> kill_and_wait();

 private:
  pid_t pid_ = -1;
  bool guarded_ = false;
};

//! The standard streams of a child: "/dev/null" or one of the caller's
//! descriptors (3 or above).
using ChildStreams = std::array<os::ChildStream, 3>;
inline ChildStreams discarded_streams() { return os::SpawnRequest{}.stdio; }

//! Prepares `command` under its confinement grant and starts it as the leader
//! of a new process group, from the long-lived spawner thread (a confined
//! child follows the thread that started it); an unconfined one with a
//! `guard_mark` under its process guard, as a terminal session starts it. A preparation failure gives its
//! message; a start failure gives `start_failure` over the system's error.
[[nodiscard]] std::expected<GroupChild, AppError> start_group_child(const terminal::CommandSpec& command,
                                                      const ChildStreams& streams, std::string_view start_failure);

//! Asks the installed provider tool for its version: runs the command's
//! program with the single argument "--version" (environment, working folder
//! and confinement as the command has them), polls every 20 milliseconds for
//! fewer than `limit` whole seconds, kills its group and, when it exited with
//! status 0, hands at most 256 bytes of its output, trimmed, to `accept`.
//! False on any failure or when the output is not UTF-8.
inline constexpr std::chrono::seconds kVersionProbeLimit{3};
bool probe_provider_version(const terminal::CommandSpec& command, bool (*accept)(std::string_view),
                            std::chrono::milliseconds limit = kVersionProbeLimit);

//! 64 lower-case hexadecimal digits: two fresh version 4 identifiers without
//! their hyphens.
std::string fresh_hex_token();

//! Creates `path` new (it must not exist) with mode 0600 and writes
//! `content`; the system's error otherwise.
[[nodiscard]] std::expected<void, AppError> write_new_private_file(const std::string& path, std::string_view content);

//! This process's environment as "NAME=value" entries.
std::vector<std::string> process_environment();

//! Parses a version part: decimal digits, an optional leading "+", fitting
//! in 32 bits.
std::optional<std::uint32_t> version_number(std::string_view part, bool allow_plus);

}  // namespace zintu::provider_terminals
