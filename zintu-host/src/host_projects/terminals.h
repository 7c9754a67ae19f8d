#pragma once
// The terminal launch ledger: per agent, the number of its terminal launches
// that are active. Folder work on an agent's files is refused while the agent
// has one. The ledger is shared between the project store and every live
// reservation; its own lock is taken only while the project store lock is
// held (store lock first). Any thread may reserve; a reservation may be
// dropped on any thread.

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <string_view>

#include "host/poison_mutex.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"

namespace zintu::host_projects {

inline constexpr std::string_view kTerminalOwnershipUnavailable = "Terminal ownership is unavailable";
inline constexpr std::string_view kStopTerminals =
    "Stop the associated terminals before preparing, reviewing, or applying folder changes";
inline constexpr std::string_view kTooManyLaunches = "Too many active terminal launches";
//! Active launches over all agents together.
inline constexpr std::size_t kMaxTerminalLaunches = 256;

class TerminalLedger;

//! One active terminal launch; dropping it counts the agent down again.
class TerminalLaunchReservation {
 public:
  TerminalLaunchReservation(std::shared_ptr<TerminalLedger> ledger, Uuid agent)
      : ledger_(std::move(ledger)), agent_(agent) {}
  TerminalLaunchReservation(TerminalLaunchReservation&&) noexcept = default;
  TerminalLaunchReservation& operator=(TerminalLaunchReservation&&) = delete;
  TerminalLaunchReservation(const TerminalLaunchReservation&) = delete;
  TerminalLaunchReservation& operator=(const TerminalLaunchReservation&) = delete;
  ~TerminalLaunchReservation();

  const Uuid& agent() const { return agent_; }

 private:
  std::shared_ptr<TerminalLedger> ledger_;
  Uuid agent_;
};

class TerminalLedger : public std::enable_shared_from_this<TerminalLedger> {
 public:
  //! Counts a launch of `agent` while fewer than 256 are active over all
  //! agents: "Too many active terminal launches" otherwise.
  [[nodiscard]] std::expected<TerminalLaunchReservation, AppError> admit(const Uuid& agent);
  //! "Stop the associated terminals before preparing, reviewing, or applying
  //! folder changes" while the agent has an active launch.
  [[nodiscard]] std::expected<void, AppError> check_none(const Uuid& agent);

 private:
  friend class TerminalLaunchReservation;
  void release(const Uuid& agent);

  host::PoisonMutex mu_;
  std::map<Uuid, std::size_t> active_;  // guarded by mu_; no zero counts
};

}  // namespace zintu::host_projects
