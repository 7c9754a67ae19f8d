#pragma once
// The keys a browser pane takes from a viewer, by key code ("KeyA",
// "Digit1", "Enter"): the key's name and, for a key that types, the
// character it types with shift applied. Codes are matched exactly. Pure;
// any thread.

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace zintu::wire
