#pragma once
// Rules the adapters and the provider updates share: appending an option with
// its value, the Codex npm manifest's launcher entry, and the pieces of the
// OpenCode 1 to 2 upgrade (the "--major" test of its help, the install
// script's launcher, the error of an unverified upgrade). Any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/json/value.h"
#include "zintu/launch/error.h"

namespace zintu::providers {

//! Appends the option, then the value, as two separate arguments.
void push_arg_pair(std::vector<std::string>& args, std::string_view option, std::string_view value);
//! Appends every argument of `more`, in order.
void append_args(std::vector<std::string>& args, std::vector<std::string> more);

//! The launcher named by a package manifest's `bin`: the string itself, or the
//! string member "codex" of an object; else none.
std::optional<std::string> codex_bin_entry(const json::Value& bin);

//! HOME/.opencode/bin/opencode made canonical (links resolved); none when it
//! cannot be (missing, a component not a directory, access refused).
std::optional<std::string> opencode_script_launcher(std::string_view home);

//! Whether a word of either stream (read as UTF-8 with replacement, split at
//! Unicode white space) is exactly "--major".
bool help_offers_major(std::string_view stdout_bytes, std::string_view stderr_bytes);

//! DIR/npm when DIR is absolute and DIR/npm (links followed) is a regular file
//! with an execute bit; none otherwise.
std::optional<std::string> npm_in_directory(std::string_view dir);

//! The InvalidPath error that ends an unverified major upgrade; whatever the
//! underlying failure said is dropped.
LaunchError major_upgrade_unverified();

}  // namespace zintu::providers
