#pragma once
// Time values of provider logins: the expiry and refresh times the provider
// tools keep in RFC 3339 text, Unix seconds or milliseconds (numbers or
// numeric text) and in a JSON Web Token's `exp` claim, read into one time
// value and written back in one text form. Pure functions; the current time
// is passed in. An input that cannot be read gives no time.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zintu/json/codec.h"
#include "zintu/json/epoch_time.h"
#include "zintu/json/value.h"

namespace zintu::identities {

//! A point in time: whole seconds since 1970-01-01T00:00:00Z (negative
//! before it) and nanoseconds within the second; its JSON form is the time
//! stamp {"secs_since_epoch": N, "nanos_since_epoch": M} (zintu/json/epoch_time.h).
using Time = EpochTime;

//! The latest expiry a token may have: 9999-12-31T23:59:59Z, in milliseconds.
inline constexpr std::int64_t kLatestUsableExpiryMillis = 253402300799000;
//! The lifetime of a token whose expiry nothing tells.
inline constexpr std::uint64_t kDefaultTokenLifetimeSecs = 3600;

//! Milliseconds since the epoch, truncated toward the epoch, saturating.
std::int64_t unix_millis(const Time& t);
Time time_from_unix_millis(std::int64_t ms);
//! `t` plus `secs` seconds, or none when it cannot be represented.
std::optional<Time> add_seconds(const Time& t, std::uint64_t secs);

//! Days from 1970-01-01 to the proleptic Gregorian date (day not checked
//! against its month).
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

//! "YYYY-MM-DDTHH:MM:SS.mmmZ", always UTC.
std::string format_utc_millis(const Time& t);

//! A number or string of seconds (up to 9999999999) or milliseconds, or an RFC
//! 3339 text with a zone; none for anything else.
std::optional<Time> timestamp_from_json(const json::Value& value);

//! The `exp` claim (seconds) of a JSON Web Token's payload; no signature is checked.
std::optional<Time> jwt_expiry(std::string_view token);

//! The earlier of now plus `lifetime_secs` and the token's own expiry (each
//! only up to kLatestUsableExpiryMillis), else now plus one hour.
Time access_token_expiry(std::string_view token, std::optional<std::uint64_t> lifetime_secs, const Time& now);

//! Whether `t` has a time stamp form; a time before the epoch has none, and
//! its writing fails with "SystemTime must be later than UNIX_EPOCH".
inline bool time_stamp_writable(const Time& t) { return epoch_time_writable(t); }

}  // namespace zintu::identities
