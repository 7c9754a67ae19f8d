#pragma once
// The reply side of an owner exchange: the value the host sends for an
// operation's result, and how a client reads the host's reply.
//
// Pure functions; any thread may call them.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "zintu/error/app_error.h"
#include "zintu/json/value.h"

namespace zintu::owner {

//! The most characters of an error text that a reply carries: room for a
//! remedy that names a folder by its whole path, so that it is never cut.
inline constexpr std::size_t kErrorTextLimit = 8192;
//! The largest reply a client accepts.
inline constexpr std::size_t kResponseLimit = 4'194'304;

inline constexpr std::string_view kResponseTooLarge = "Host response exceeds limits";
inline constexpr std::string_view kInvalidResponse = "The VM returned an invalid owner response";
inline constexpr std::string_view kBlankFailure = "The VM could not complete this operation";
inline constexpr std::string_view kHostEnded = "Zintu host ended before it answered";

//! `text` without control characters (code points 0-31 and 127-159), cut
//! after 8192 characters.
std::string clean_error_text(std::string_view text);

//! The value to send for one result: the value itself on success, else
//! {"error": the failure's outermost message, cleaned}.
json::Value owner_reply_json(std::expected<json::Value, AppError> result);

//! Reads a reply of at most `bound` bytes: an object whose only member is a
//! string `error` is that failure (cleaned; blank becomes "The VM could not
//! complete this operation"), any other object is the success value. More
//! bytes than the bound give "Host response exceeds limits"; no reply at all
//! (the host ended before it answered: the connection closed empty) "Zintu
//! host ended before it answered"; a reply that is not an object, or an
//! `error` that is not a string, "The VM returned an invalid owner response".
[[nodiscard]] std::expected<json::Value, AppError> read_owner_response(std::string_view bytes, std::size_t bound);

}  // namespace zintu::owner
