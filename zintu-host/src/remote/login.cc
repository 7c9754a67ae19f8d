#include "remote/login.h"

#include "zintu/json/codec.h"

namespace zintu::remote {

const json::Enum& json_description(json::Tag<LoginKey>) {
  static constexpr json::Variant kVariants[] = {
      json::newtype_variant<&LoginKey::v, 0, &LoginKey::Text::text>("Text"),
      json::unit_variant<&LoginKey::v, 1>("Enter"),
      json::unit_variant<&LoginKey::v, 2>("Up"),
      json::unit_variant<&LoginKey::v, 3>("Down"),
      json::unit_variant<&LoginKey::v, 4>("Escape"),
      json::unit_variant<&LoginKey::v, 5>("Tab"),
      json::unit_variant<&LoginKey::v, 6>("Backspace"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&LoginKey::v>("LoginKey", kVariants);
  return kEnum;
}

}  // namespace zintu::remote
