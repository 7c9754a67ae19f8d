#include "zintu/identities/time.h"

#include <time.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "zintu/json/codec.h"
#include "zintu/json/ops.h"
#include "zintu/json/reader.h"
#include "zintu/os/base64.h"
#include "zintu/os/text.h"

namespace zintu::identities {

namespace {

constexpr std::int64_t kNanosPerSec = 1000000000;
constexpr std::int64_t kMostSecondsValue = 9999999999;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

std::optional<std::int64_t> checked_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// A JSON number as a signed 64-bit value: unsigned values saturate, floats
// are truncated toward zero (NaN is 0) and saturate at the ends.
std::optional<std::int64_t> number_value(const json::Value& v) {
  if (const std::uint64_t* u = v.if_u64()) {
    return *u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(*u);
  }
  if (const std::int64_t* i = v.if_i64()) return *i;
  if (const double* f = v.if_f64()) {
    if (std::isnan(*f)) return 0;
    if (*f >= 9223372036854775807.0) return INT64_MAX;
    if (*f <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<std::int64_t>(*f);
  }
  return std::nullopt;
}

// An optional sign then decimal digits, within 64 bits; nothing else.
std::optional<std::int64_t> signed_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, negative ? -(c - '0') : (c - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

// Seconds up to 9999999999, milliseconds above.
std::optional<Time> from_seconds_or_millis(std::int64_t v) {
  if (v <= kMostSecondsValue) {
    const std::optional<std::int64_t> ms = checked_mul(v, 1000);
    if (!ms) return std::nullopt;
    return time_from_unix_millis(*ms);
  }
  return time_from_unix_millis(v);
}

std::optional<Time> from_seconds(std::int64_t v) {
  const std::optional<std::int64_t> ms = checked_mul(v, 1000);
  if (!ms) return std::nullopt;
  return time_from_unix_millis(*ms);
}

bool digits(std::string_view s, std::size_t at, std::size_t n, std::int64_t& out) {
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::optional<Time> rfc3339(std::string_view s) {
  if (s.size() < 20) return std::nullopt;
  std::int64_t year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' || !digits(s, 8, 2, day) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (s[at] == '.') {
    ++at;
    std::size_t n = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      if (n < 9) nanos = nanos * 10 + (s[at] - '0');
      ++n;
      ++at;
    }
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    const bool plus = s[at] == '+';
    std::int64_t oh, om;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om)) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (plus ? 1 : -1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const std::int64_t secs =
      days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  const std::optional<std::int64_t> ms = checked_mul(secs, 1000);
  if (!ms) return std::nullopt;
  return time_from_unix_millis(*ms + nanos / 1000000);
}

}  // namespace


std::int64_t unix_millis(const Time& t) {
  if (t.secs >= 0) {
    const __int128 ms = static_cast<__int128>(t.secs) * 1000 + t.nanos / 1000000;
    return ms > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(ms);
  }
  // The distance before the epoch, as whole seconds and nanoseconds.
  __int128 secs = -static_cast<__int128>(t.secs);
  __int128 nanos = 0;
  if (t.nanos != 0) {
    secs -= 1;
    nanos = kNanosPerSec - t.nanos;
  }
  __int128 ms = secs * 1000 + nanos / 1000000;
  if (ms > INT64_MAX) ms = INT64_MAX;
  return -static_cast<std::int64_t>(ms);
}

Time time_from_unix_millis(std::int64_t ms) {
  const std::int64_t secs = floor_div(ms, 1000);
  const std::int64_t rest = ms - secs * 1000;
  return Time{secs, static_cast<std::uint32_t>(rest * 1000000)};
}

std::optional<Time> add_seconds(const Time& t, std::uint64_t secs) {
  if (secs > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  std::int64_t out;
  if (__builtin_add_overflow(t.secs, static_cast<std::int64_t>(secs), &out)) return std::nullopt;
  return Time{out, t.nanos};
}

std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t shifted = (month + 9) % 12;
  const std::int64_t doy = (153 * shifted + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string format_utc_millis(const Time& t) {
  const std::int64_t ms = unix_millis(t);
  const std::int64_t seconds = floor_div(ms, 1000);
  const std::int64_t millis = ms - seconds * 1000;
  const std::int64_t days = floor_div(seconds, 86400);
  const std::int64_t sod = seconds - days * 86400;

  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = m <= 2 ? y + 1 : y;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, m, d, sod / 3600, (sod % 3600) / 60,
                     sod % 60, millis);
}

std::optional<Time> timestamp_from_json(const json::Value& value) {
  if (const auto* s = value.if_string()) {
    const std::string_view text = os::trim_white_space(*s);
    if (std::optional<Time> t = rfc3339(text)) return t;
    const std::optional<std::int64_t> v = signed_decimal(text);
    if (!v) return std::nullopt;
    return from_seconds_or_millis(*v);
  }
  const std::optional<std::int64_t> v = number_value(value);
  if (!v) return std::nullopt;
  return from_seconds_or_millis(*v);
}

std::optional<Time> jwt_expiry(std::string_view token) {
  const std::size_t dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(dot + 1);
  payload = payload.substr(0, payload.find('.'));
  const std::optional<std::string> decoded = os::decode_base64_lenient(payload);
  if (!decoded) return std::nullopt;
  auto doc = json::parse_value(*decoded);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* exp = doc->as_object().find("exp");
  if (!exp) return std::nullopt;
  if (const auto* s = exp->if_string()) {
    const std::optional<std::int64_t> v = signed_decimal(*s);
    return v ? from_seconds(*v) : std::nullopt;
  }
  const std::optional<std::int64_t> v = number_value(*exp);
  return v ? from_seconds(*v) : std::nullopt;
}

Time access_token_expiry(std::string_view token, std::optional<std::uint64_t> lifetime_secs, const Time& now) {
  const auto usable = [](const std::optional<Time>& t) {
    return t && unix_millis(*t) <= kLatestUsableExpiryMillis ? t : std::nullopt;
  };
  const std::optional<Time> a = usable(lifetime_secs ? add_seconds(now, *lifetime_secs) : std::nullopt);
  const std::optional<Time> b = usable(jwt_expiry(token));
  if (a && b) return *b < *a ? *b : *a;
  if (a) return *a;
  if (b) return *b;
  return add_seconds(now, kDefaultTokenLifetimeSecs).value_or(now);
}

}  // namespace zintu::identities
