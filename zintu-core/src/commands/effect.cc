/*
 * Describes effects for JSON, with one field record per effect and a table that joins each record
 * to its name and its index in Effect::v. Effects are gathered in a Receipt, whose own description
 * has an effects field; remove_agents, for one, adds a CloseWindow there for each window it takes
 * away.
 */
#include "zintu/commands/effect.h"

#include "describe.h"

namespace zintu::commands {

ZINTU_STRUCT_VARIANT(Effect, UpdateProvider, FIELD(provider))
ZINTU_STRUCT_VARIANT(Effect, UpgradeProviderMajor, FIELD(provider))
ZINTU_STRUCT_VARIANT(Effect, CallConnector, FIELD(agent), FIELD(connector), FIELD(tool), FIELD(arguments))
ZINTU_STRUCT_VARIANT(Effect, StartAgent, FIELD(agent), FIELD(task), FIELD(run), FIELD(prompt))
ZINTU_STRUCT_VARIANT(Effect, SendPrompt, FIELD(agent), FIELD(run), FIELD(message), FIELD(prompt))
ZINTU_STRUCT_VARIANT(Effect, CancelAgent, FIELD(agent), FIELD(run))
ZINTU_STRUCT_VARIANT(Effect, OpenTerminal, FIELD(window), FIELD(agent))
ZINTU_STRUCT_VARIANT(Effect, OpenBrowser, FIELD(window), FIELD(profile))
ZINTU_STRUCT_VARIANT(Effect, SwitchBrowserProfile, FIELD(window), FIELD(profile))
ZINTU_STRUCT_VARIANT(Effect, CloseWindow, FIELD(window))
ZINTU_STRUCT_VARIANT(Effect, BrowserOperation, FIELD(window), FIELD(operation))
ZINTU_STRUCT_VARIANT(Effect, FormAnswered, FIELD(form), FIELD(agent), FIELD(answer))
ZINTU_STRUCT_VARIANT(Effect, PermissionResolved, FIELD(agent), FIELD(permission), FIELD(approved))

const json::Enum& json_description(json::Tag<Effect>) {
  using E = Effect;
  // Index and name are written by hand and must mean the same alternative, as 9 and CloseWindow
  // do. If an alternative moves within the variant, its number here has to follow, while its name
  // can stay as it is.
  static constexpr json::Variant kVariants[] = {
      json::struct_variant<&E::v, 0>("UpdateProvider"),
      json::struct_variant<&E::v, 1>("UpgradeProviderMajor"),
      json::struct_variant<&E::v, 2>("CallConnector"),
      json::struct_variant<&E::v, 3>("StartAgent"),
      json::struct_variant<&E::v, 4>("SendPrompt"),
      json::struct_variant<&E::v, 5>("CancelAgent"),
      json::struct_variant<&E::v, 6>("OpenTerminal"),
      json::struct_variant<&E::v, 7>("OpenBrowser"),
      json::struct_variant<&E::v, 8>("SwitchBrowserProfile"),
      json::struct_variant<&E::v, 9>("CloseWindow"),
      json::struct_variant<&E::v, 10>("BrowserOperation"),
      json::struct_variant<&E::v, 11>("FormAnswered"),
      json::struct_variant<&E::v, 12>("PermissionResolved"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&E::v>("Effect", kVariants);
  return kEnum;
}

// Searches the table above, so an effect can be looked up by name only once it has an entry there.
[[nodiscard]] std::expected<std::size_t, AppError> effect_variant_from_str(std::string_view name) {
  return json::match_variant(json_description(json::Tag<Effect>{}), name);
}

}  // namespace zintu::commands
