#pragma once
// The helper's output form: compact JSON (no spaces or line breaks), the keys
// of every object at every depth in ascending byte order, strings in UTF-8
// with the forward slash written "\/". Pure; callable from any thread.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zintu::voice::protocol {

//! The text of `message`, a JSON object; nothing when it cannot be written:
//! it is not an object, holds a non-finite number or a binary value, or nests
//! deeper than kMaxJsonDepth. Ill-formed UTF-8 in a string is written as
//! U+FFFD.
std::optional<std::string> write_json(const nlohmann::json& message);

//! True when arrays and objects in `text` nest deeper than `limit`; strings
//! are skipped. For refusing input before it is parsed.
bool nests_deeper_than(std::string_view text, std::size_t limit);

}  // namespace zintu::voice::protocol
