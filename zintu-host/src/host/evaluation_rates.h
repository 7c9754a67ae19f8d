#pragma once
// The admission table of intelligence evaluations: one per host, shared by
// every evaluation, keyed by the desktop the evaluation is for. Each key has
// a one-minute window counting its admitted evaluations and their bytes, and
// at most one evaluation in flight; a second caller is refused at once rather
// than queued. Entries idle for two minutes are dropped on the next call, and
// a table of more than 255 entries admits no new key.
//
// Thread contract: any thread may call admit() and finish(); the table's
// mutex is held only inside them, never across the exchange they bracket.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>

#include "host/poison_mutex.h"
#include "zintu/json/uuid.h"

namespace zintu::host {

class EvaluationRateTable {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::seconds kIdleLimit{120};
  static constexpr std::uint16_t kCountCap = 120;
  static constexpr std::uint64_t kByteLimit = 524288;
  //! More entries than this admit no new key.
  static constexpr std::size_t kKeyLimit = 255;

  //! Why an evaluation was not admitted.
  enum class Refusal : std::uint8_t {
    //! A holder of the table's mutex failed: the table is unusable for good.
    Unavailable,
    //! The key has an evaluation in flight, or the table is full and the key new.
    Busy,
    //! The window holds its count, or its bytes would pass kByteLimit.
    RateLimited,
  };

  //! `clock` is the monotonic clock; tests give their own. It is read under
  //! the table's mutex.
  explicit EvaluationRateTable(Clock clock = [] { return std::chrono::steady_clock::now(); })
      : clock_(std::move(clock)) {}

  //! Admits one evaluation of `size` bytes for `key`, with at most `limit`
  //! a window (at most kCountCap; 0 counts as 1), and marks it in flight;
  //! the caller must call finish() for the key on every way out afterwards.
  //! A refusal keeps what the call made of the key's entry.
  [[nodiscard]] std::expected<void, Refusal> admit(const Uuid& key, std::uint16_t limit, std::uint64_t size);
  //! The admitted evaluation of `key` ended. An unusable table keeps the
  //! flag set.
  void finish(const Uuid& key);
  //! The entries held; 0 when the table is unusable.
  std::size_t size();

 private:
  struct EvaluationWindow {
    std::chrono::steady_clock::time_point window_start;
    std::uint16_t window_count = 0;
    std::uint64_t window_bytes = 0;
    bool in_flight = false;
  };

  const Clock clock_;
  PoisonMutex mu_;
  std::map<Uuid, EvaluationWindow> windows_;  // guarded by mu_
};

}  // namespace zintu::host
