#pragma once
// The AG-UI events of each agent's current provider run, kept in memory so
// that the recent history of a running agent can be read without touching
// the event store. Bounded per agent (2048 events, 512 KiB of compact JSON)
// and in agents (128). Nothing of it is persisted. Once a run has ended its
// log is kept compressed (a finished run's history stays until the agent's
// next run, read seldom): a host with many agents would otherwise hold up
// to half a megabyte of text for each.
//
// Thread contract: any thread may call any member. One append holds the
// table's lock for its whole batch, so a batch stays together and in order.
// When the lock has failed, begin() and append() do nothing and read()
// reports "Presentation stream unavailable".

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/poison_mutex.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"

namespace zintu::host {

inline constexpr std::size_t kLiveLogAgents = 128;
inline constexpr std::size_t kLiveLogEvents = 2048;
inline constexpr std::uint64_t kLiveLogBytes = 524288;

struct LiveEventLog {
  //! Each kept event's compact JSON text, as a reader of the log is given it.
  std::deque<std::string> events;
  //! The sizes of the kept events' texts, summed.
  std::uint64_t bytes = 0;
  //! Whether an event of this run was dropped or refused.
  bool truncated = false;
};

class LiveEventLogs {
 public:
  //! Gives `agent` a new empty log, replacing its old one. When 128 other
  //! agents hold logs, one of theirs is discarded first.
  void begin(const Uuid& agent);

  //! Appends `events` in order to the agent's log; nothing when it has none.
  //! Old events are pushed out to keep the bounds; a single event over 512 KiB
  //! is refused.
  void append(const Uuid& agent, std::vector<std::string> events);

  //! A copy of the agent's log; none when it has none.
  [[nodiscard]] std::expected<std::optional<LiveEventLog>, AppError> read(const Uuid& agent);

  //! Drops the agent's log: it reads as an agent's that never ran.
  void forget(const Uuid& agent);

  //! Compresses the agent's log, whose run has ended; it reads as before.
  //! An append unpacks it again first. Nothing when it has no log.
  void seal(const Uuid& agent);

 private:
  //! A log, or a sealed one: its events' texts one after another,
  //! compressed, with each text's size.
  struct Kept {
    LiveEventLog log;
    std::optional<std::string> packed;
    std::vector<std::uint32_t> sizes;
  };
  //! The log with its events in place again; false when the packed text is
  //! damaged (its events are then lost, and `truncated` is set).
  static bool unseal(Kept& kept);

  PoisonMutex mu_;
  std::map<Uuid, Kept> logs_;  // guarded by mu_
};

}  // namespace zintu::host
