#pragma once
// The reader of a peer's documents: the engine's strict reading of one whole
// document (white space around it, nothing else after it, 127 levels of
// nesting), whose refusals end with " at line {} column {}" — except the
// refusal of a bare variant name where a struct or newtype variant is
// expected, which a peer receives without a position. Pure; any thread.

#include <expected>
#include <string_view>

#include "zintu/error/app_error.h"
#include "zintu/json/codec.h"

namespace zintu::json {

//! The refusal that reading stopped at, positioned as a peer receives it.
AppError message_error(TextReader& r);

//! Reads one whole document of type T from a peer's bytes.
template <class T>
[[nodiscard]] std::expected<T, AppError> from_message(std::string_view text) {
  T out{};
  TextReader r(text);
  if (!read_document(r, &out, kOps<T>)) return std::unexpected(message_error(r));
  return out;
}

}  // namespace zintu::json
