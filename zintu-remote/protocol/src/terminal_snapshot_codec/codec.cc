#include "zintu/terminal_snapshot_codec/codec.h"

#include <zlib.h>

#include <array>
#include <climits>
#include <optional>

#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/os/base64.h"

namespace zintu::terminal_snapshot_codec {

namespace {

constexpr std::size_t kChunk = 32 * 1024;
constexpr std::string_view kMember = "zlib_json";

std::optional<std::string> deflate_fast(std::string_view in) {
  z_stream z{};
  if (deflateInit(&z, 1) != Z_OK) return std::nullopt;
  std::string out;
  std::array<unsigned char, kChunk> buffer;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());  // at most 16 MiB
  int rc = Z_OK;
  do {
    z.next_out = buffer.data();
    z.avail_out = buffer.size();
    rc = deflate(&z, Z_FINISH);
    if (rc == Z_STREAM_ERROR) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - z.avail_out);
  } while (rc != Z_STREAM_END);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

enum class Inflated { Ok, Damaged, TooLargeOrTrailing };

// Inflates one stream, keeping at most `limit` + 1 bytes: a stream that
// yields more is refused without expanding it further.
Inflated inflate_bounded(std::string_view in, std::size_t limit, std::string& out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return Inflated::Damaged;
  std::array<unsigned char, kChunk> buffer;
  std::size_t fed = 0;
  int rc = Z_OK;
  Inflated result = Inflated::Damaged;
  while (true) {
    if (z.avail_in == 0 && fed < in.size()) {
      const std::size_t n = std::min(kChunk, in.size() - fed);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
      z.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    const std::size_t room = std::min<std::size_t>(buffer.size(), limit + 1 - out.size());
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(room);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(buffer.data()), room - z.avail_out);
    if (out.size() > limit) {
      result = Inflated::TooLargeOrTrailing;
      break;
    }
    if (rc == Z_STREAM_END) {
      result = (z.avail_in > 0 || fed < in.size()) ? Inflated::TooLargeOrTrailing : Inflated::Ok;
      break;
    }
    if (rc != Z_OK) break;  // damaged data, or nothing left to feed (Z_BUF_ERROR)
  }
  inflateEnd(&z);
  return result;
}

}  // namespace

std::expected<json::Value, std::string> encode_terminal_snapshot(json::Value grid) {
  const std::string text = json::to_text(grid);
  if (text.size() <= kPlainLimit) return grid;
  if (text.size() > kExpandedLimit) return std::unexpected(std::string("Expanded terminal grid exceeds limits"));
  auto compressed = deflate_fast(text);
  if (!compressed) return std::unexpected(std::string("Terminal compression failed"));
  std::string encoded = os::encode_base64(*compressed);
  if (encoded.size() > kEncodedWriteLimit) return std::unexpected(std::string("Encoded terminal grid exceeds limits"));
  json::Object wrapper;
  wrapper.insert_or_assign(std::string(kMember), json::Value(std::move(encoded)));
  return json::Value(std::move(wrapper));
}

std::expected<json::Value, std::string> decode_terminal_snapshot(json::Value received) {
  const json::Object* object = received.if_object();
  const json::Value* member = object ? object->find(kMember) : nullptr;
  if (member == nullptr) return received;
  if (!member->is_string() || member->as_string().size() > kEncodedReadLimit)
    return std::unexpected(std::string("Invalid encoded terminal grid"));
  if (object->size() != 1) return std::unexpected(std::string("Ambiguous terminal grid encoding"));
  auto compressed = os::decode_base64_strict(member->as_string());
  if (!compressed) return std::unexpected(std::string("Invalid terminal encoding"));
  std::string expanded;
  switch (inflate_bounded(*compressed, kExpandedLimit, expanded)) {
    case Inflated::Ok:
      break;
    case Inflated::Damaged:
      return std::unexpected(std::string("Invalid compressed terminal grid"));
    case Inflated::TooLargeOrTrailing:
      return std::unexpected(std::string("Expanded terminal grid exceeds limits or contains trailing data"));
  }
  auto parsed = json::parse_value(expanded);
  if (!parsed) return std::unexpected(std::string("Invalid terminal JSON"));
  if (const auto* inner = parsed->if_object(); inner && inner->find(kMember))
    return std::unexpected(std::string("Nested terminal compression is not supported"));
  return std::move(*parsed);
}

}  // namespace zintu::terminal_snapshot_codec
