/*
 * Both ends of an owner reply: the host wraps a failure as an `error` object, and the client turns
 * that object back into a failure. Error text is cleaned on both sides, so the client does not
 * rely on the host for it.
 */
#include "owner/reply.h"

#include <utility>

#include "zintu/json/reader.h"
#include "zintu/os/text.h"

namespace zintu::owner {
namespace {

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}  // namespace

std::string clean_error_text(std::string_view text) { return os::printable_prefix(text, kErrorTextLimit); }

json::Value owner_reply_json(std::expected<json::Value, AppError> result) {
  if (result) return std::move(*result);
  json::Object reply;
  reply.push_back("error", json::Value(clean_error_text(result.error().message())));
  return json::Value(std::move(reply));
}

[[nodiscard]] std::expected<json::Value, AppError> read_owner_response(std::string_view bytes, std::size_t bound) {
  if (bytes.size() > bound) return fail(kResponseTooLarge);
  if (bytes.empty()) return fail(kHostEnded);
  auto value = json::parse_value(bytes);
  if (!value || !value->is_object()) return fail(kInvalidResponse);
  const json::Object& object = value->as_object();
  // The member count matters: {"error":"x","code":1} has two members and is returned as a success
  // value.
  if (object.size() == 1 && object.begin()->key == "error") {
    const auto* text = object.begin()->value.if_string();
    if (!text) return fail(kInvalidResponse);
    std::string cleaned = clean_error_text(*text);
    // Tested after cleaning, since a text of control characters alone becomes empty only then.
    if (is_blank(cleaned)) return fail(kBlankFailure);
    return std::unexpected(AppError::from_text(std::move(cleaned)));
  }
  return std::move(*value);
}

}  // namespace zintu::owner
