#include "owner/reply.h"

#include <utility>

#include "zintu/json/reader.h"
#include "zintu/os/utf8.h"

namespace zintu::owner {
namespace {

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}  // namespace

std::string clean_error_text(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kErrorTextLimit * 4));
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < kErrorTextLimit;) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = os::utf8_sequence_at(text, i).length;
    const bool control = lead < 0x20 || lead == 0x7F ||
                         (lead == 0xC2 && length == 2 && static_cast<unsigned char>(text[i + 1]) < 0xA0);
    if (!control) {
      out.append(text.substr(i, length));
      ++kept;
    }
    i += length;
  }
  return out;
}

json::Value owner_reply_json(std::expected<json::Value, AppError> result) {
  if (result) return std::move(*result);
  json::Object reply;
  reply.push_back("error", json::Value(clean_error_text(result.error().message())));
  return json::Value(std::move(reply));
}

std::expected<json::Value, AppError> read_owner_response(std::string_view bytes, std::size_t bound) {
  if (bytes.size() > bound) return fail(kResponseTooLarge);
  auto value = json::parse_value(bytes);
  if (!value || !value->is_object()) return fail(kInvalidResponse);
  const json::Object& object = value->as_object();
  if (object.size() == 1 && object.begin()->key == "error") {
    const std::string* text = object.begin()->value.if_string();
    if (!text) return fail(kInvalidResponse);
    std::string cleaned = clean_error_text(*text);
    if (is_blank(cleaned)) return fail(kBlankFailure);
    return std::unexpected(AppError::from_text(std::move(cleaned)));
  }
  return std::move(*value);
}

}  // namespace zintu::owner
