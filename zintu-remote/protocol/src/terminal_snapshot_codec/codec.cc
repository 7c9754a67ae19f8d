#include "zintu/terminal_snapshot_codec/codec.h"

#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/os/base64.h"
#include "zintu/terminal_snapshot_codec/zlib_stream.h"

namespace zintu::terminal_snapshot_codec {

namespace {

constexpr std::string_view kMember = "zlib_json";

// The wrapper of a grid's JSON text of more than kPlainLimit bytes.
[[nodiscard]] std::expected<json::Value, std::string> wrap(std::string_view text) {
  if (text.size() > kExpandedLimit) return std::unexpected(std::string("Expanded terminal grid exceeds limits"));
  auto compressed = deflate_fast(text);
  if (!compressed) return std::unexpected(std::string("Terminal compression failed"));
  return wrap_compressed_snapshot(*compressed);
}

}  // namespace

[[nodiscard]] std::expected<json::Value, std::string> wrap_compressed_snapshot(std::string_view zlib) {
  std::string encoded = os::encode_base64(zlib);
  if (encoded.size() > kEncodedWriteLimit) return std::unexpected(std::string("Encoded terminal grid exceeds limits"));
  json::Object wrapper;
  wrapper.insert_or_assign(std::string(kMember), json::Value(std::move(encoded)));
  return json::Value(std::move(wrapper));
}

[[nodiscard]] std::expected<json::Value, std::string> encode_terminal_snapshot(json::Value grid) {
  const std::string text = json::to_text(grid);
  if (text.size() <= kPlainLimit) return grid;
  return wrap(text);
}

[[nodiscard]] std::expected<json::Value, std::string> encode_terminal_snapshot_text(std::string_view text) {
  if (text.size() > kPlainLimit) return wrap(text);
  auto grid = json::parse_value(text);
  if (!grid) return std::unexpected(std::string("Invalid terminal JSON"));
  return std::move(*grid);
}

namespace {

// The expanded text of the wrapper `object`, whose member is `member`,
// into `expanded` (emptied first, its storage kept).
[[nodiscard]] std::expected<void, std::string> expand(const json::Object& object, const json::Value& member,
                                                      std::string& expanded) {
  expanded.clear();
  if (!member.is_string() || member.as_string().size() > kEncodedReadLimit)
    return std::unexpected(std::string("Invalid encoded terminal grid"));
  if (object.size() != 1) return std::unexpected(std::string("Ambiguous terminal grid encoding"));
  auto compressed = os::decode_base64_strict(member.as_string());
  if (!compressed) return std::unexpected(std::string("Invalid terminal encoding"));
  switch (inflate_bounded(*compressed, kExpandedLimit, expanded)) {
    case Inflated::Ok:
      break;
    case Inflated::Damaged:
      return std::unexpected(std::string("Invalid compressed terminal grid"));
    case Inflated::TooLarge:
    case Inflated::Trailing:
      return std::unexpected(std::string("Expanded terminal grid exceeds limits or contains trailing data"));
  }
  return {};
}

}  // namespace

[[nodiscard]] std::expected<json::Value, std::string> decode_terminal_snapshot(json::Value received) {
  const json::Object* object = received.if_object();
  const json::Value* member = object ? object->find(kMember) : nullptr;
  if (member == nullptr) return received;
  std::string expanded;
  if (auto done = expand(*object, *member, expanded); !done) return std::unexpected(std::move(done.error()));
  auto parsed = json::parse_value(expanded);
  if (!parsed) return std::unexpected(std::string("Invalid terminal JSON"));
  if (const auto* inner = parsed->if_object(); inner && inner->find(kMember))
    return std::unexpected(std::string("Nested terminal compression is not supported"));
  return std::move(*parsed);
}

[[nodiscard]] std::expected<std::string, std::string> decode_terminal_snapshot_text(const json::Value& received) {
  const json::Object* object = received.if_object();
  const json::Value* member = object ? object->find(kMember) : nullptr;
  if (member == nullptr) return json::to_text(received);
  std::string expanded;
  if (auto done = expand(*object, *member, expanded); !done) return std::unexpected(std::move(done.error()));
  return expanded;
}

[[nodiscard]] std::expected<void, std::string> decode_terminal_snapshot_text(const json::Value& received,
                                                                             std::string& text) {
  const json::Object* object = received.if_object();
  const json::Value* member = object ? object->find(kMember) : nullptr;
  if (member != nullptr) return expand(*object, *member, text);
  text.clear();
  json::write_value(text, received);
  return {};
}

}  // namespace zintu::terminal_snapshot_codec
