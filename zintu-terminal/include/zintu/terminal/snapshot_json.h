#pragma once
// The JSON form of a terminal snapshot and its parts, as viewing devices
// receive it: keys in declaration order, `colors` left out when there are
// none, `mouse_encoding` and `exit` written as null when absent; unknown keys
// are skipped on reading. Colours are externally tagged: "Default",
// {"Indexed":4}, {"Rgb":[255,128,0]}.
//
// Pure functions; any thread.

#include <expected>
#include <string>
#include <string_view>

#include "zintu/error/app_error.h"
#include "zintu/json/codec.h"
#include "zintu/terminal/snapshot.h"

namespace zintu::vt100 {
const json::Enum& json_description(json::Tag<Color>);
}  // namespace zintu::vt100

namespace zintu::terminal {

const json::Record& json_description(json::Tag<TerminalColors>);
const json::Record& json_description(json::Tag<Style>);
const json::Record& json_description(json::Tag<Cell>);
const json::Record& json_description(json::Tag<Line>);
const json::Record& json_description(json::Tag<Cursor>);
const json::Enum& json_description(json::Tag<MouseEncoding>);
const json::Record& json_description(json::Tag<TerminalSnapshot>);

//! The snapshot as an in-memory JSON value whose objects keep the key order.
[[nodiscard]] std::expected<json::Value, AppError> terminal_snapshot_to_value(const TerminalSnapshot& snapshot);
//! The snapshot's compact JSON text.
std::string terminal_snapshot_to_json(const TerminalSnapshot& snapshot);
//! Reads a snapshot from a JSON value; the JSON engine's error on refusal.
[[nodiscard]] std::expected<TerminalSnapshot, AppError> terminal_snapshot_from_value(json::Value value);
//! Reads a snapshot from its JSON text, without building the value first.
[[nodiscard]] std::expected<TerminalSnapshot, AppError> terminal_snapshot_from_json(std::string_view text);
[[nodiscard]] std::expected<Color, AppError> color_from_value(json::Value value);
[[nodiscard]] std::expected<MouseEncoding, AppError> mouse_encoding_from_value(json::Value value);

}  // namespace zintu::terminal
