#pragma once
// How deep the values the host hands agents may nest. Every reader of the
// host's messages takes at most 127 levels of arrays and objects: the host's
// own JSON reader, and the provider tools that read the tool bridge's
// answers. A message one level deeper is not a failure the reader can name;
// it leaves the agent waiting or with a bare parse position. So a value is
// bounded where its reply is built, counting the levels each message on its
// way wraps it in.

#include <cstddef>

namespace zintu::host {

//! The deepest message any reader takes.
inline constexpr std::size_t kMessageLevels = 127;

//! The levels the tool bridge's answer adds above a control reply's value:
//! the message and its result, whose structured content is the value.
inline constexpr std::size_t kBridgeLevels = 2;

//! The deepest a control reply's value may nest, so that the bridge's
//! answer carrying it stays readable (`zintu-host ctl`, which reads the
//! reply itself, has one level to spare).
inline constexpr std::size_t kReplyValueLevels = kMessageLevels - kBridgeLevels;

}  // namespace zintu::host
