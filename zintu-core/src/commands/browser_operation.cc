/*
 * Describes browser operations for JSON, with field records for those that carry data and one
 * table of names for all ten, which the lookup by name shares.
 */
#include "zintu/commands/browser_operation.h"

#include "describe.h"

namespace zintu::commands {

ZINTU_STRUCT_VARIANT(BrowserOperation, Navigate, FIELD(url))
ZINTU_STRUCT_VARIANT(BrowserOperation, Click, FIELD(selector))
ZINTU_STRUCT_VARIANT(BrowserOperation, Type, FIELD(selector), FIELD(text))
ZINTU_STRUCT_VARIANT(BrowserOperation, Scroll, FIELD(x), FIELD(y))
ZINTU_STRUCT_VARIANT(BrowserOperation, Evaluate, FIELD(script))

const json::Enum& json_description(json::Tag<BrowserOperation>) {
  using B = BrowserOperation;
  // Each number is the alternative's index in BrowserOperation::v, so inserting an alternative
  // means renumbering those after it. Entries 1 to 5 carry no data and use unit_variant, which is
  // why they have no field record above.
  static constexpr json::Variant kVariants[] = {
      json::struct_variant<&B::v, 0>("Navigate"), json::unit_variant<&B::v, 1>("Back"),
      json::unit_variant<&B::v, 2>("Forward"),    json::unit_variant<&B::v, 3>("Reload"),
      json::unit_variant<&B::v, 4>("Stop"),       json::unit_variant<&B::v, 5>("Snapshot"),
      json::struct_variant<&B::v, 6>("Click"),    json::struct_variant<&B::v, 7>("Type"),
      json::struct_variant<&B::v, 8>("Scroll"),   json::struct_variant<&B::v, 9>("Evaluate"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&B::v>("BrowserOperation", kVariants);
  return kEnum;
}

[[nodiscard]] std::expected<std::size_t, AppError> browser_operation_variant_from_str(std::string_view name) {
  return json::match_variant(json_description(json::Tag<BrowserOperation>{}), name);
}

}  // namespace zintu::commands
