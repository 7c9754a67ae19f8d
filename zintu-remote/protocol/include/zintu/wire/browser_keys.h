#pragma once
// What a browser pane takes from a viewer: which inputs at all, how far a
// wheel may scroll in one step, and which keys and key combinations may
// reach the page; and, by key code ("KeyA", "Digit1", "Enter"), the key's
// name and, for a key that types, the character it types with shift
// applied. Codes are matched exactly. Pure; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "zintu/wire/surface.h"

namespace zintu::wire {

struct BrowserKey {
  //! Lower case: "enter", "up", "a", "space".
  std::string name;
  //! The character the key types, none for a named key.
  std::optional<std::string> text;
  friend bool operator==(const BrowserKey&, const BrowserKey&) = default;
};

//! The key of `code`, none for a code outside the table.
std::optional<BrowserKey> map_browser_key(std::string_view code, bool shift);

//! Whether `input` may be given to a browser pane: pointers and wheels at
//! finite positions within 0 to 1, wheel steps of at most 1000 either way,
//! text of 1 to 4096 bytes without control characters, keys of the table
//! with the modifiers each key allows; never a resize; focus and keyframe
//! requests always.
bool validate_browser_input(const SurfaceInput& input);

}  // namespace zintu::wire
