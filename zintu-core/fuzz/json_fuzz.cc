// libFuzzer target of the JSON text reader: any input either reads or fails
// with a positioned message, never crashes, and reads alike with white space
// after it; what reads writes back to text
// that reads to an equal value and writes to the same bytes; skipping agrees
// with reading about where a well-formed value ends; and a typed read of the
// same bytes never crashes either.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/json/codec.h"

namespace fuzz {

enum class Kind : std::uint8_t { A, B, C };

struct Item {
  zintu::Uuid id;
  std::optional<std::string> name;
  std::vector<std::uint16_t> counts;
  std::map<std::string, double> weights;
  std::array<bool, 3> flags{};
  Kind kind = Kind::A;
  zintu::json::Value extra;
};

const zintu::json::Enum& json_description(zintu::json::Tag<Kind>) {
  namespace json = zintu::json;
  static constexpr json::Variant kNames[] = {{"A"}, {"B"}, {"C"}};
  static constexpr json::Enum kEnum = json::unit_enum<Kind>("Kind", kNames);
  return kEnum;
}

const zintu::json::Record& json_description(zintu::json::Tag<Item>) {
  namespace json = zintu::json;
  static constexpr json::Field kFields[] = {
      json::field<&Item::id>("id"),
      json::field<&Item::name>("name"),
      json::field<&Item::counts>("counts", json::kDefault),
      json::field<&Item::weights>("weights", json::kDefault),
      json::field<&Item::flags>("flags", json::kDefault),
      json::field<&Item::kind>("kind", json::kDefault),
      json::field<&Item::extra>("extra", json::kDefault),
  };
  static constexpr json::Record kRecord = json::record("Item", kFields);
  return kRecord;
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = zintu::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = json::parse_value(text);
  // Reading takes quicker steps with more text ahead: followed by white
  // space, the same bytes read to the same value, or fail the same way
  // unless the text simply ended too soon.
  auto padded = json::parse_value(std::string(text) + std::string(80, ' '));
  if (value.has_value() != padded.has_value()) std::abort();
  if (value && !(*value == *padded)) std::abort();
  if (!value && !value.error().message().starts_with("EOF") && value.error().message() != padded.error().message()) {
    std::abort();
  }
  json::TextReader skipper(text);
  bool skipped = skipper.skip_value() && skipper.finish();
  if (value) {
    // Whatever reads is well-formed, so skipping reads it too.
    if (!skipped) std::abort();
    std::string once = json::to_text(*value);
    auto again = json::parse_value(once);
    if (!again || !(*again == *value)) std::abort();
    if (json::to_text(*again) != once) std::abort();
    auto buffered = json::from_value<std::vector<fuzz::Item>>(*value);
    if (buffered && json::from_text<std::vector<fuzz::Item>>(json::to_json(*buffered)).has_value() == false) {
      std::abort();
    }
  } else if (value.error().message().find(" at line ") == std::string::npos) {
    std::abort();
  }

  auto typed = json::from_text<std::vector<fuzz::Item>>(text);
  if (typed) {
    std::string once = json::to_json(*typed);
    auto again = json::from_text<std::vector<fuzz::Item>>(once);
    if (!again || json::to_json(*again) != once) std::abort();
  }
  return 0;
}
