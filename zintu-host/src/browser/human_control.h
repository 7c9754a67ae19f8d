#pragma once
// Which browsers the user holds, and its file `human-control.json` in the
// data directory: the windows handed to the user ("paused" for agents) and
// the hold of the whole desktop. The browser worker alone loads, changes and
// saves it; the functions here are pure or touch only that file.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <set>
#include <string_view>

#include "zintu/error/app_error.h"
#include "zintu/json/codec.h"
#include "zintu/json/uuid.h"

namespace zintu::browser {

inline constexpr std::size_t kMaxPausedWindows = 128;
inline constexpr std::size_t kHumanControlFileLimit = 16384;
inline constexpr std::string_view kHumanControlFile = "human-control.json";
inline constexpr std::string_view kTooManyPaused = "Too many paused browsers";
inline constexpr std::string_view kInvalidSavedControl = "Invalid saved human control";

struct HumanControl {
  //! The windows handed to the user, at most 128.
  std::set<Uuid> windows;
  //! The user holds the whole desktop.
  bool desktop = false;
  friend bool operator==(const HumanControl&, const HumanControl&) = default;
};
//! `desktop` then `windows` (ascending), both required.
const json::Record& json_description(json::Tag<HumanControl>);

//! The saved state: empty when there is no file; "Invalid saved human
//! control" for a file that is not a regular one (a link is not followed),
//! holds more than 16384 bytes or does not read as a HumanControl; "Too many
//! paused browsers" for more than 128 windows; other failures of the file
//! system as they come.
[[nodiscard]] std::expected<HumanControl, AppError> load_human_control(const std::filesystem::path& data_dir);

//! Replaces the file with `control` through ".human-control-{uuid}.tmp"
//! (created new, 0600, flushed, renamed, the directory flushed); "Too many
//! paused browsers" (nothing written) for more than 128 windows. On failure
//! the file is as it was.
[[nodiscard]] std::expected<void, AppError> save_human_control(const std::filesystem::path& data_dir, const HumanControl& control);

}  // namespace zintu::browser
