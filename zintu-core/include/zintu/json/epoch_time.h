#pragma once
// A point in time on the system clock, and its JSON form
// {"secs_since_epoch": N, "nanos_since_epoch": M}: both members required, no
// other member, the array form of the two accepted, nanoseconds of a second
// or more carried into the seconds ("overflow deserializing SystemTime" when
// the seconds no longer fit). A time before the epoch has no such form: its
// writing fails with "SystemTime must be later than UNIX_EPOCH" where the
// writer checks (epoch_time_writable). Plain values; any thread.

#include <compare>
#include <cstdint>
#include <string>

#include "zintu/json/codec.h"

namespace zintu {

//! Whole seconds since 1970-01-01T00:00:00Z (negative before it) and
//! nanoseconds within the second (0 to 999999999).
struct EpochTime {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;

  //! The system clock's current time.
  static EpochTime now();

  friend bool operator==(const EpochTime&, const EpochTime&) = default;
  friend std::strong_ordering operator<=>(const EpochTime&, const EpochTime&) = default;
};

inline constexpr std::string_view kTimeBeforeEpoch = "SystemTime must be later than UNIX_EPOCH";

//! Whether `t` has the JSON form (it is not before the epoch).
bool epoch_time_writable(const EpochTime& t);

}  // namespace zintu

namespace zintu::json {

bool read_epoch_time_text(TextReader& r, void* out);
bool read_epoch_time_value(ValueReader& r, Value& in, void* out);
//! Writes the form; a time before the epoch is written as the epoch (callers
//! check epoch_time_writable first).
void write_epoch_time(std::string& out, const void* in);
constexpr TypeOps json_description(Tag<EpochTime>) {
  return TypeOps{Shape::Custom, &read_epoch_time_text, &read_epoch_time_value, &write_epoch_time};
}

}  // namespace zintu::json
