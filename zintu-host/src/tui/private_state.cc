/*
 * Decides whether a terminal may take a note, and describes two records to the JSON codec by
 * mapping each key to a member. The delivery check reads only an already filled state, and the
 * descriptions live in static storage because callers receive references to them.
 */
#include "tui/private_state.h"


#include <algorithm>

#include "tui/paths.h"
#include "zintu/json/codec.h"
#include "zintu/json/ops.h"

namespace zintu::tui {

bool native_state_accepts_delivery(const VisibleState& visible, std::string_view cwd) {
  constexpr std::string_view kReady[] = {"thinking", "tool_use", "working", "idle"};
  // Folders are compared by components, so a recorded "/a//b/" matches a `cwd` of "/a/b". The
  // state name must match exactly: "idle" with no approval pending is accepted, while an empty or
  // unlisted state is refused.
  return same_path(visible.cwd, cwd) && !visible.approval && std::ranges::find(kReady, visible.state) != std::end(kReady);
}

// ----- JSON descriptions -----

const json::Record& json_description(json::Tag<AntigravityInboxConfig>) {
  using C = AntigravityInboxConfig;
  static constexpr json::Field kFields[] = {
      json::field<&C::program>("program").with(json::kPathString),
      json::field<&C::token>("token"),
      json::field<&C::log>("log").with(json::kPathString),
      json::field<&C::visible>("visible").with(json::kPathString),
      json::field<&C::cwd>("cwd").with(json::kPathString),
      json::field<&C::settings>("settings").with(json::kPathString),
      json::field<&C::status_wrapper>("status_wrapper"),
      json::field<&C::status_command>("status_command"),
  };
  // Keys without a field above are skipped, so a configuration carrying extra keys can still be
  // read.
  static constexpr json::Record kRecord = json::record("Config", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

const json::Record& json_description(json::Tag<VisibleState>) {
  static constexpr json::Field kFields[] = {
      json::field<&VisibleState::conversation>("conversation"),
      json::field<&VisibleState::cwd>("cwd").with(json::kPathString),
      json::field<&VisibleState::state>("state"),
      json::field<&VisibleState::approval>("approval"),
  };
  static constexpr json::Record kRecord = json::record("Visible", kFields);
  return kRecord;
}

}  // namespace zintu::tui
