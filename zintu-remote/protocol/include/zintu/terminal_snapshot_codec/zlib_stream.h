#pragma once
// One zlib stream in memory, the way the compressed wire forms use it: made
// at level 1 through a 32 KiB buffer, and expanded within a bound, stopping
// one byte past it so that a stream that would expand far is never held
// whole. Pure; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zintu::terminal_snapshot_codec {

//! The zlib stream of `bytes` at level 1; none when zlib fails.
std::optional<std::string> deflate_fast(std::string_view bytes);

enum class Inflated { Ok, Damaged, TooLarge, Trailing };

//! Expands the one stream `in` into `out` (at most `limit` + 1 bytes). Ok
//! when the stream ends exactly at the end of `in` within `limit`; Damaged
//! for a corrupt or cut stream; TooLarge past `limit`; Trailing when bytes
//! follow the stream.
Inflated inflate_bounded(std::string_view in, std::size_t limit, std::string& out);

}  // namespace zintu::terminal_snapshot_codec
