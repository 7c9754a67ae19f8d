#pragma once
// The check both sides run on the free JSON of a terminal pane before
// drawing or sending it: a grid of sane size and shape, plain or in its
// compressed wrapper. Only the keys it bounds are read; the rest are
// ignored. Pure; any thread.

#include <optional>
#include <string>

#include "zintu/json/value.h"

namespace zintu::wire {

//! Nothing, or the wrapper codec's text, or "invalid native terminal grid".
std::optional<std::string> validate_terminal_grid(const json::Value& snapshot);

}  // namespace zintu::wire
