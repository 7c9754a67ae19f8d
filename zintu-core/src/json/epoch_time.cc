/*
 * Takes wall-clock times from the system and moves them between EpochTime and a JSON record of
 * whole seconds and nanoseconds. Both readers fill a Stamp through the same record and then let
 * stamp_time carry and range-check it, so text and Value input share one set of range rules. The
 * writer goes back through that record.
 */
#include "zintu/json/epoch_time.h"

#include <time.h>

#include <optional>

#include "zintu/json/ops.h"

namespace zintu {

EpochTime EpochTime::now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return EpochTime{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

bool epoch_time_writable(const EpochTime& t) { return t.secs >= 0; }

}  // namespace zintu

namespace zintu::json {
namespace {

constexpr std::uint64_t kNanosPerSec = 1000000000;

// The form as read, before its nanoseconds are carried.
struct Stamp {
  std::uint64_t secs_since_epoch = 0;
  // Held in 64 bits because kU32 reads and writes through a std::uint64_t pointer; its readers
  // still cap the number at 4294967295.
  std::uint64_t nanos_since_epoch = 0;
};

const Record& stamp_record() {
  static constexpr Field kFields[] = {
      field<&Stamp::secs_since_epoch>("secs_since_epoch"),
      field<&Stamp::nanos_since_epoch>("nanos_since_epoch").with(kU32),
  };
  static constexpr Record kRecord = record("SystemTime", kFields);
  return kRecord;
}

// The time of a read stamp, or the refusal's text.
std::optional<std::string_view> stamp_time(const Stamp& s, EpochTime& out) {
  std::uint64_t secs;
  // Whole seconds held in the nanoseconds move over: 10 s with 2500000000 ns becomes 12 s and
  // 500000000 ns. `out` is left alone on refusal.
  if (__builtin_add_overflow(s.secs_since_epoch, s.nanos_since_epoch / kNanosPerSec, &secs)) {
    return "overflow deserializing SystemTime epoch offset";
  }
  if (secs > static_cast<std::uint64_t>(INT64_MAX)) return "overflow deserializing SystemTime";
  out = EpochTime{static_cast<std::int64_t>(secs), static_cast<std::uint32_t>(s.nanos_since_epoch % kNanosPerSec)};
  return std::nullopt;
}

}  // namespace

bool read_epoch_time_text(TextReader& r, void* o) {
  Stamp s;
  if (!read_record_text(r, &s, stamp_record())) return false;
  if (std::optional<std::string_view> refusal = stamp_time(s, *static_cast<EpochTime*>(o))) {
    return r.fail_at_cursor(std::string(*refusal));
  }
  return true;
}

bool read_epoch_time_value(ValueReader& r, Value& v, void* o) {
  Stamp s;
  if (!read_record_value(r, v, &s, stamp_record())) return false;
  if (std::optional<std::string_view> refusal = stamp_time(s, *static_cast<EpochTime*>(o))) {
    return r.fail(std::string(*refusal));
  }
  return true;
}

void write_epoch_time(std::string& out, const void* i) {
  const EpochTime& t = *static_cast<const EpochTime*>(i);
  // A time before the epoch has no unsigned form, so both parts become zero; epoch_time_writable
  // tells such times apart beforehand.
  const Stamp s{t.secs < 0 ? 0 : static_cast<std::uint64_t>(t.secs), t.secs < 0 ? 0 : t.nanos};
  write_record(out, &s, stamp_record());
}

}  // namespace zintu::json
