/*
 * Describes run outcomes and runtime events for JSON. RunOutcome is a bare list of names, while
 * each RuntimeEvent alternative has a field record that the table at the end joins to its name and
 * index.
 */
#include "zintu/commands/runtime_event.h"

#include "describe.h"

namespace zintu::commands {

const json::Enum& json_description(json::Tag<RunOutcome>) {
  // No enumerators are passed along, so position alone ties a name to its value, and the order
  // must follow the declaration of RunOutcome. Swapping two names would still compile but would
  // change what they mean.
  static constexpr json::Variant kNames[] = {{"Completed"}, {"Failed"}, {"Cancelled"}};
  static constexpr json::Enum kEnum = json::unit_enum<RunOutcome>("RunOutcome", kNames);
  return kEnum;
}

// installed_major has json::kOmitEmpty, so it is left out of the written form when empty, and
// readers of that form must be ready for the key to be absent.
ZINTU_STRUCT_VARIANT(RuntimeEvent, ProviderUpdateFinished, FIELD(provider), FIELD(request), FIELD(succeeded),
                     FIELD(message), FIELD(installed_major, json::kOmitEmpty))
ZINTU_STRUCT_VARIANT(RuntimeEvent, AgentFilesDeleted, FIELD(agent))
ZINTU_STRUCT_VARIANT(RuntimeEvent, DesktopFilesDeleted, FIELD(desktop))
ZINTU_STRUCT_VARIANT(RuntimeEvent, AgentContextPrepared, FIELD(agent), FIELD(run), FIELD(resumed), FIELD(prompt_bytes))
ZINTU_STRUCT_VARIANT(RuntimeEvent, AgentIdentityBound, FIELD(agent), FIELD(run), FIELD(scope))
ZINTU_STRUCT_VARIANT(RuntimeEvent, AgentStarted, FIELD(agent), FIELD(run), FIELD(thread), FIELD(provider_session))
ZINTU_STRUCT_VARIANT(RuntimeEvent, AgentMessage, FIELD(agent), FIELD(run), FIELD(body))
ZINTU_STRUCT_VARIANT(RuntimeEvent, AgentFinished, FIELD(agent), FIELD(run), FIELD(outcome), FIELD(result))
ZINTU_STRUCT_VARIANT(RuntimeEvent, TaskWorkspaceAllocated, FIELD(task), FIELD(workspace))
ZINTU_STRUCT_VARIANT(RuntimeEvent, WorkDelivered, FIELD(task), FIELD(run))
ZINTU_STRUCT_VARIANT(RuntimeEvent, WorkDeliveryBlocked, FIELD(task), FIELD(run), FIELD(reason))
ZINTU_STRUCT_VARIANT(RuntimeEvent, BrowserNavigated, FIELD(window), FIELD(url))
ZINTU_STRUCT_VARIANT(RuntimeEvent, EffectsAcknowledged, FIELD(command))

const json::Enum& json_description(json::Tag<RuntimeEvent>) {
  using R = RuntimeEvent;
  // The indices must follow the order of alternatives in RuntimeEvent::v. A new event needs both a
  // field record above and an entry here under its own index.
  static constexpr json::Variant kVariants[] = {
      json::struct_variant<&R::v, 0>("ProviderUpdateFinished"),
      json::struct_variant<&R::v, 1>("AgentFilesDeleted"),
      json::struct_variant<&R::v, 2>("DesktopFilesDeleted"),
      json::struct_variant<&R::v, 3>("AgentContextPrepared"),
      json::struct_variant<&R::v, 4>("AgentIdentityBound"),
      json::struct_variant<&R::v, 5>("AgentStarted"),
      json::struct_variant<&R::v, 6>("AgentMessage"),
      json::struct_variant<&R::v, 7>("AgentFinished"),
      json::struct_variant<&R::v, 8>("TaskWorkspaceAllocated"),
      json::struct_variant<&R::v, 9>("WorkDelivered"),
      json::struct_variant<&R::v, 10>("WorkDeliveryBlocked"),
      json::struct_variant<&R::v, 11>("BrowserNavigated"),
      json::struct_variant<&R::v, 12>("EffectsAcknowledged"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&R::v>("RuntimeEvent", kVariants);
  return kEnum;
}

}  // namespace zintu::commands
