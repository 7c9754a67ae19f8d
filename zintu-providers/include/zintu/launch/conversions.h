#pragma once
// Small reshapings of JSON and text that the adapters use when they build a
// tool's arguments, settings files and protocol messages. Pure; any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/json/value.h"

namespace zintu::providers {

//! The string "id" of each element, in order; other elements are skipped.
std::vector<std::string> collect_mode_ids(const json::Array& modes);
//! [{"name":k,"value":v}, …] in ascending byte order of the keys.
json::Array env_map_to_name_value_list(const std::map<std::string, std::string>& env);
//! "mcp({server}/{tool})" for each tool, in order.
std::vector<std::string> mcp_tool_labels(std::string_view server, const std::vector<std::string>& tools);
//! "{name}: {value}" for each entry, in key order.
std::vector<std::string> header_lines(const std::map<std::string, std::string>& headers);
//! The message when there is one; else the text of the object's "errors"
//! member when present; else none.
std::optional<std::string> message_or_errors_text(std::optional<std::string> message, const json::Value& object);
//! Removes every string element that begins with `prefix`; the rest keep their order.
void remove_prefixed_strings(json::Array& array, std::string_view prefix);
//! Removes the member `key`, moving the object's last member into its place
//! (the order a tool's own settings writer keeps); nothing when absent.
void remove_member_moving_last(json::Object& object, std::string_view key);
//! Removes every entry whose name equals `name`; the rest keep their order.
template <class Entry, class NameOf>
void remove_named_entries(std::vector<Entry>& entries, std::string_view name, NameOf name_of) {
  std::erase_if(entries, [&](const Entry& e) { return std::string_view(name_of(e)) == name; });
}

}  // namespace zintu::providers
