#pragma once
// The seven reasoning-effort levels a provider tool takes, with their names,
// and the OpenCode model selector that carries one.
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zintu/domain/config.h"

namespace zintu::providers {

enum class EffortLevel : std::uint8_t { Minimal = 0, Low = 1, Medium = 2, High = 3, XHigh = 4, Max = 5, Ultra = 6 };

inline constexpr EffortLevel kAllEffortLevels[] = {EffortLevel::Minimal, EffortLevel::Low,  EffortLevel::Medium,
                                                   EffortLevel::High,    EffortLevel::XHigh, EffortLevel::Max,
                                                   EffortLevel::Ultra};

//! The level's name as shown in messages and written into arguments ("xhigh").
std::string_view effort_name(EffortLevel level);

//! The level named by `text` after trimming Unicode white space and lower-casing
//! ASCII letters; none for anything else ("none", "default", "x-high", "").
std::optional<EffortLevel> parse_effort(std::string_view text);

//! The host's Effort of a level: the level plus 2 (Default and None come first).
domain::Effort to_effort(EffortLevel level);
//! The level of a host Effort; none for Default and None.
std::optional<EffortLevel> effort_level(domain::Effort effort);

//! The model id unchanged without an effort; with one, the id up to its first
//! '#', then '#' and the effort's name.
std::string opencode_model_selector(std::string_view model, std::optional<EffortLevel> effort);

}  // namespace zintu::providers
