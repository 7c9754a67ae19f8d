#pragma once
// The wire forms of one terminal grid: a grid whose compact JSON is at most
// 4 KiB travels as its own value; a larger one as {"zlib_json": text}, the
// text being the padded standard base64 of the JSON compressed as one zlib
// stream at level 1. Both operations work on JSON values, so the wrapper may
// stand wherever a grid would. Failures are plain texts that callers wrap.
// Pure; any thread.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "zintu/json/value.h"

namespace zintu::terminal_snapshot_codec {

//! Grids with compact JSON up to this size are sent plain.
inline constexpr std::size_t kPlainLimit = 4096;
//! The largest grid JSON, before compression and after expansion.
inline constexpr std::size_t kExpandedLimit = 16 * 1024 * 1024;
//! The longest wrapper text produced (32 under what is accepted, so that
//! whatever is written is read).
inline constexpr std::size_t kEncodedWriteLimit = 2 * 1024 * 1024 - 32;
//! The longest wrapper text accepted.
inline constexpr std::size_t kEncodedReadLimit = 2 * 1024 * 1024;

//! The value itself when small, else the compressed wrapper.
[[nodiscard]] std::expected<json::Value, std::string> encode_terminal_snapshot(json::Value grid);

//! The same from the grid's compact JSON text, which is read back only when
//! small: a writer that has the text need not build the value first.
[[nodiscard]] std::expected<json::Value, std::string> encode_terminal_snapshot_text(std::string_view text);

//! The wrapper of a grid whose compact JSON, over kPlainLimit and at most
//! kExpandedLimit bytes, is already compressed as the zlib stream `zlib`.
[[nodiscard]] std::expected<json::Value, std::string> wrap_compressed_snapshot(std::string_view zlib);

//! The grid of a wrapper; any other value unchanged.
[[nodiscard]] std::expected<json::Value, std::string> decode_terminal_snapshot(json::Value received);

//! The compact JSON text of the grid of a wrapper (its refusals are
//! decode_terminal_snapshot's, but for nesting, which is not looked for), or
//! of any other value: a reader that builds its grid from text need not
//! build the value first.
[[nodiscard]] std::expected<std::string, std::string> decode_terminal_snapshot_text(const json::Value& received);

//! The same into `text`, emptied first and its storage kept: a reader of
//! grid after grid reuses one buffer instead of fresh memory for each
//! (whose first touch costs more than the expansion). On a refusal `text`
//! holds nothing of worth.
[[nodiscard]] std::expected<void, std::string> decode_terminal_snapshot_text(const json::Value& received,
                                                                             std::string& text);

}  // namespace zintu::terminal_snapshot_codec
