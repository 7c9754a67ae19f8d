#pragma once
// One zlib stream in memory, the way the compressed wire forms use it: made
// at level 1 through a 32 KiB buffer, and expanded within a bound, stopping
// one byte past it so that a stream that would expand far is never held
// whole. Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zintu::terminal_snapshot_codec {

//! The zlib stream of `bytes` at level 1; none when zlib fails.
std::optional<std::string> deflate_fast(std::string_view bytes);

//! The zlib stream of the pieces' texts, one after another, at level 1,
//! without joining them first; none when zlib fails.
std::optional<std::string> deflate_fast(std::span<const std::string_view> pieces);

//! One piece of a text compressed on its own: raw deflate blocks that end on
//! a byte boundary, none final, and refer to nothing before the piece. The
//! parts of a text's pieces, joined in order, are a zlib stream of the text,
//! so a writer whose text changes in a few pieces compresses only those.
struct DeflatedPart {
  std::string bytes;
  std::size_t length = 0;   // of the piece's text
  std::uint32_t adler = 1;  // Adler-32 of the piece's text
};

//! The part of `piece`, at level 1; none when zlib fails.
std::optional<DeflatedPart> deflate_part(std::string_view piece);

//! The zlib stream of the parts' texts, one after another.
std::string join_deflated_parts(std::span<const DeflatedPart* const> parts);

enum class Inflated { Ok, Damaged, TooLarge, Trailing };

//! Expands the one stream `in` into `out` (at most `limit` + 1 bytes). Ok
//! when the stream ends exactly at the end of `in` within `limit`; Damaged
//! for a corrupt or cut stream; TooLarge past `limit`; Trailing when bytes
//! follow the stream.
Inflated inflate_bounded(std::string_view in, std::size_t limit, std::string& out);

}  // namespace zintu::terminal_snapshot_codec
