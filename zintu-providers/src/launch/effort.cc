/*
 * Converts effort levels to and from their names and domain::Effort codes, and puts them into
 * model selectors. parse_effort compares against effort_name, so the names are spelled in one
 * place.
 */
#include "zintu/launch/effort.h"

#include <string>

#include "zintu/os/text.h"

namespace zintu::providers {

std::string_view effort_name(EffortLevel level) {
  switch (level) {
    case EffortLevel::Minimal: return "minimal";
    case EffortLevel::Low: return "low";
    case EffortLevel::Medium: return "medium";
    case EffortLevel::High: return "high";
    case EffortLevel::XHigh: return "xhigh";
    case EffortLevel::Max: return "max";
    case EffortLevel::Ultra: return "ultra";
  }
  return "minimal";
}

std::optional<EffortLevel> parse_effort(std::string_view text) {
  const std::string_view trimmed = os::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  std::string lower(trimmed);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (EffortLevel level : kAllEffortLevels) {
    if (effort_name(level) == lower) return level;
  }
  return std::nullopt;
}

// Domain codes sit 2 above the level's value: level value 0 becomes code 2, and effort_level gives
// nullopt for codes below 2. Both enums must keep the same order.
domain::Effort to_effort(EffortLevel level) { return static_cast<domain::Effort>(static_cast<int>(level) + 2); }

std::optional<EffortLevel> effort_level(domain::Effort effort) {
  const int code = static_cast<int>(effort);
  if (code < 2) return std::nullopt;
  return static_cast<EffortLevel>(code - 2);
}

std::string opencode_model_selector(std::string_view model, std::optional<EffortLevel> effort) {
  if (!effort) return std::string(model);
  // Cuts an existing suffix first, so "m#low" with High gives "m#high"; without a '#', find
  // returns npos and substr keeps the whole model.
  std::string out(model.substr(0, model.find('#')));
  out += '#';
  out += effort_name(*effort);
  return out;
}

}  // namespace zintu::providers
