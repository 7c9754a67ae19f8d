/*
 * Looks up a key, checks the JSON type of its value and returns a typed copy, or nothing. The
 * lookup is shared by all the readers, and json_int() holds the integer rules for param_int() and
 * for callers that already have a value.
 */
#include "protocol/params.h"

#include <cmath>
#include <limits>

namespace zintu::voice::protocol {
namespace {

// The pointer refers into `params` and is valid only while that object lives unchanged. Params
// that are not an object count as a missing key.
const nlohmann::json* find(const nlohmann::json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  const auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::int64_t> json_int(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
      return value.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // The parser stores non-negative integers as unsigned, so ordinary values such as 5 come
      // through here too. 9223372036854775807 passes, and one more gives nothing instead of
      // turning negative.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    case nlohmann::json::value_t::number_float: {
      const double d = std::trunc(value.get<double>());
      // 2^63 is exact in a double; the range is [-2^63, 2^63).
      constexpr double kLimit = 9223372036854775808.0;
      // Checked before the cast, which is undefined for a value that does not fit. 3.9 gives 3 and
      // -3.9 gives -3; infinities and NaN give nothing.
      if (!std::isfinite(d) || d >= kLimit || d <= -kLimit) return std::nullopt;
      return static_cast<std::int64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::string> param_string(const nlohmann::json& params, std::string_view key) {
  const auto* v = find(params, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::int64_t> param_int(const nlohmann::json& params, std::string_view key) {
  const auto* v = find(params, key);
  if (v == nullptr) return std::nullopt;
  return json_int(*v);
}

std::optional<double> param_double(const nlohmann::json& params, std::string_view key) {
  const auto* v = find(params, key);
  // Integers are accepted as well; beyond 2^53 they may be rounded to the nearest double.
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<bool> param_bool(const nlohmann::json& params, std::string_view key) {
  const auto* v = find(params, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::vector<std::string>> param_string_array(const nlohmann::json& params, std::string_view key) {
  const auto* v = find(params, key);
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v->size());
  // An empty array gives an empty vector, which callers can tell from nothing.
  for (const auto& element : *v) {
    if (!element.is_string()) return std::nullopt;
    out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace zintu::voice::protocol
