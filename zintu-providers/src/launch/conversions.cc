/*
 * Reshapes maps, lists and JSON values into name/value arrays, tool labels, header lines and text.
 * The two removers edit their argument in place; the rest return a result.
 */
#include "zintu/launch/conversions.h"

#include <algorithm>
#include <fmt/format.h>

#include "zintu/launch/output.h"

namespace zintu::providers {

// Modes without a string "id" are skipped, so the result can be shorter than the input; order and
// duplicates are kept.
std::vector<std::string> collect_mode_ids(const json::Array& modes) {
  std::vector<std::string> ids;
  for (const json::Value& mode : modes) {
    if (std::optional<std::string_view> id = first_string_field(mode, {"id"})) ids.emplace_back(*id);
  }
  return ids;
}

json::Array env_map_to_name_value_list(const std::map<std::string, std::string>& env) {
  json::Array out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) {
    json::Object entry;
    entry.push_back("name", name);
    entry.push_back("value", value);
    out.emplace_back(std::move(entry));
  }
  return out;
}

std::vector<std::string> mcp_tool_labels(std::string_view server, const std::vector<std::string>& tools) {
  std::vector<std::string> out;
  out.reserve(tools.size());
  for (const std::string& tool : tools) out.push_back(fmt::format("mcp({}/{})", server, tool));
  return out;
}

std::vector<std::string> header_lines(const std::map<std::string, std::string>& headers) {
  std::vector<std::string> out;
  out.reserve(headers.size());
  for (const auto& [name, value] : headers) out.push_back(fmt::format("{}: {}", name, value));
  return out;
}

// A message that is present wins even when it is an empty string; "errors" is read only when
// message is absent.
std::optional<std::string> message_or_errors_text(std::optional<std::string> message, const json::Value& object) {
  if (message) return message;
  if (const json::Object* o = object.if_object()) {
    if (const json::Value* errors = o->find("errors")) return content_to_text(*errors);
  }
  return std::nullopt;
}

void remove_prefixed_strings(json::Array& array, std::string_view prefix) {
  array.erase(std::remove_if(array.begin(), array.end(),
                             [&](const json::Value& v) { return v.is_string() && v.as_string().starts_with(prefix); }),
              array.end());
}

// Fills the gap with the last member instead of shifting, so the order changes: removing a from a,
// b, c leaves c, b. Stops at the first match.
void remove_member_moving_last(json::Object& object, std::string_view key) {
  json::Object& members = object.members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].key != key) continue;
    // A match in the last place is just popped, which avoids moving the member onto itself.
    if (i + 1 != members.size()) members[i] = std::move(members.back());
    members.pop_back();
    return;
  }
}

}  // namespace zintu::providers
