#pragma once
// Typed reads of a request's params object. Each gives nothing when the key
// is missing or holds another JSON type (null included); nothing is converted
// between types: a boolean is no number and a number no boolean.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zintu::voice::protocol {

//! A JSON string.
std::optional<std::string> param_string(const nlohmann::json& params, std::string_view key);
//! A JSON number: an integer in the signed 64-bit range as it is, any other
//! number truncated toward zero; nothing for a magnitude of 2^63 or more.
std::optional<std::int64_t> param_int(const nlohmann::json& params, std::string_view key);
//! A JSON number as a double.
std::optional<double> param_double(const nlohmann::json& params, std::string_view key);
//! A JSON boolean.
std::optional<bool> param_bool(const nlohmann::json& params, std::string_view key);
//! A JSON array of strings only; an array holding anything else gives nothing.
std::optional<std::vector<std::string>> param_string_array(const nlohmann::json& params, std::string_view key);

//! Whether a path holds a NUL character: the system would take it only up to
//! there, so such a path names another file than the one asked for.
inline bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

//! The `int` reading of one value, as param_int.
std::optional<std::int64_t> json_int(const nlohmann::json& value);

}  // namespace zintu::voice::protocol
