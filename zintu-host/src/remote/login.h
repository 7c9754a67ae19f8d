#pragma once
// What a viewer or the owner types into a provider sign-in that runs in a
// terminal on the host.
//
// Plain values; every function here is pure and may be called from any thread.

#include <string>
#include <variant>

#include "zintu/json/fwd.h"

namespace zintu::remote {

//! One input for a sign-in in progress: a text, or one of six keys.
struct LoginKey {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Enter {
    friend bool operator==(const Enter&, const Enter&) = default;
  };
  struct Up {
    friend bool operator==(const Up&, const Up&) = default;
  };
  struct Down {
    friend bool operator==(const Down&, const Down&) = default;
  };
  struct Escape {
    friend bool operator==(const Escape&, const Escape&) = default;
  };
  struct Tab {
    friend bool operator==(const Tab&, const Tab&) = default;
  };
  struct Backspace {
    friend bool operator==(const Backspace&, const Backspace&) = default;
  };
  std::variant<Text, Enter, Up, Down, Escape, Tab, Backspace> v;

  friend bool operator==(const LoginKey&, const LoginKey&) = default;
};

//! `{"Text":"abc"}` for a text, the bare name ("Enter") for a key.
const json::Enum& json_description(json::Tag<LoginKey>);

}  // namespace zintu::remote
