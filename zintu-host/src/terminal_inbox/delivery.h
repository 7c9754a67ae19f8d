#pragma once
// What every native inbox route of a provider terminal shares: one item to
// deliver and how the bridge reads its environment.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zintu::terminal_inbox {

//! One item for a provider tool's inbox: `id` is the client message
//! identifier where the provider takes one, `text` what the tool receives.
struct InboxDelivery {
  std::string id;
  std::string text;
};

//! Reads an environment variable as raw bytes; absent when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

//! The process environment.
std::optional<std::string> process_env(std::string_view name);

}  // namespace zintu::terminal_inbox
