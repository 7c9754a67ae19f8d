#pragma once
// The table of agents that are starting or running. While an agent has an
// entry no other run of it may begin; command execution reserves the agents a
// command may disturb (an archive, an account change) so that none of them
// starts until the command has committed.
//
// Thread contract: any thread may claim; a reservation may be dropped on any
// thread. The table must outlive its reservations (they hold a shared
// reference to it).

#include <atomic>
#include <expected>
#include <set>
#include <memory>
#include <optional>

#include "host/poison_mutex.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"

namespace zintu::host {

class AgentRunTable;

//! One agent held as starting. Dropping it releases the agent.
class LaunchReservation {
 public:
  LaunchReservation(std::shared_ptr<AgentRunTable> table, Uuid agent);
  LaunchReservation(LaunchReservation&& other) noexcept = default;
  LaunchReservation& operator=(LaunchReservation&& other) noexcept;
  LaunchReservation(const LaunchReservation&) = delete;
  LaunchReservation& operator=(const LaunchReservation&) = delete;
  ~LaunchReservation();

  const Uuid& agent() const { return agent_; }

 private:
  void release();
  std::shared_ptr<AgentRunTable> table_;
  Uuid agent_;
};

class AgentRunTable : public std::enable_shared_from_this<AgentRunTable> {
 public:
  //! Enters `agent` as starting and gives its reservation; none when the
  //! agent already has an entry or the table is closing; "Agent launch
  //! ownership unavailable" when the table's lock failed.
  std::expected<std::optional<LaunchReservation>, AppError> claim(const Uuid& agent);

  //! Whether the agent has an entry; true also when the lock failed, so that
  //! a caller never treats an agent of a broken table as idle.
  bool has_entry(const Uuid& agent);

  //! Refuses every later claim; entries already held stay.
  void close() { closing_.store(true); }

  //! Raised each time an entry is removed.
  std::uint64_t generation() const { return generation_.load(); }

 private:
  friend class LaunchReservation;
  void remove(const Uuid& agent);

  std::atomic<bool> closing_{false};
  std::atomic<std::uint64_t> generation_{0};
  PoisonMutex mu_;
  std::set<Uuid> entries_;  // guarded by mu_
};

}  // namespace zintu::host
