/*
 * Describes desktops, their windows and profiles to the JSON codec, and decides when a desktop's
 * intelligence policy is worth writing. IntelligencePolicy::any feeds policy_all_off, which
 * Desktop uses to drop the whole policy from its JSON when every switch is off. The omit_if
 * predicates receive an untyped pointer to the member, so each may be attached only to a field of
 * the type it casts to.
 */
#include "zintu/domain/desktop.h"

#include "describe.h"
#include "zintu/json/codec.h"

namespace zintu::domain {

// Must cover every switch of the policy. One missing here could be on by itself, and the desktop
// would then be written without its policy and the setting lost.
bool IntelligencePolicy::any() const {
  return workflow_suggestions || automatic_worker_routing || semantic_recall || context_selection ||
         computer_guidance;
}

namespace {

// Leaving the policy out keeps its meaning only while a default IntelligencePolicy has all
// switches off, since that default stands in for the missing key.
bool policy_all_off(const void* member) { return !static_cast<const IntelligencePolicy*>(member)->any(); }

}  // namespace

const json::Record& json_description(json::Tag<IntelligencePolicy>) {
  // Only automatic_worker_routing vanishes while false; the other four are written either way.
  // With just semantic_recall on, any() is true, so the desktop writes a policy of four keys,
  // three of them false.
  static constexpr json::Field kFields[] = {
      json::field<&IntelligencePolicy::workflow_suggestions>("workflow_suggestions", json::kDefault),
      json::field<&IntelligencePolicy::automatic_worker_routing>("automatic_worker_routing", json::kDefault)
          .omit_if(&omit_false),
      json::field<&IntelligencePolicy::semantic_recall>("semantic_recall", json::kDefault),
      json::field<&IntelligencePolicy::context_selection>("context_selection", json::kDefault),
      json::field<&IntelligencePolicy::computer_guidance>("computer_guidance", json::kDefault),
  };
  static constexpr json::Record kRecord = json::record("IntelligencePolicy", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Desktop>) {
  // The color and appearance keys have a default for reading but are still written each time.
  // Intelligence and local_computer_access are the two that can be absent from the output.
  static constexpr json::Field kFields[] = {
      json::field<&Desktop::id>("id"),
      json::field<&Desktop::name>("name"),
      json::field<&Desktop::color>("color", json::kDefault),
      json::field<&Desktop::appearance>("appearance", json::kDefault),
      json::field<&Desktop::intelligence>("intelligence", json::kDefault).omit_if(&policy_all_off),
      json::field<&Desktop::local_computer_access>("local_computer_access", json::kDefault).omit_if(&omit_false),
      json::field<&Desktop::main_agent>("main_agent"),
      json::field<&Desktop::layout>("layout"),
      json::field<&Desktop::wallpaper>("wallpaper"),
  };
  static constexpr json::Record kRecord = json::record("Desktop", kFields);
  return kRecord;
}

const json::Enum& json_description(json::Tag<WindowKind>) {
  // Eleven names in enumerator order. Terminal and ProviderTerminal are separate kinds at
  // positions 5 and 6, so a kind inserted before them shifts both.
  static constexpr json::Variant kNames[] = {{"Chat"},     {"Tasks"},   {"Files"}, {"Document"},
                                             {"Remote"},   {"Terminal"}, {"ProviderTerminal"},
                                             {"Browser"},  {"Agent"},   {"Channel"}, {"Note"}};
  static constexpr json::Enum kEnum = json::unit_enum<WindowKind>("WindowKind", kNames);
  return kEnum;
}

const json::Record& json_description(json::Tag<Placement>) {
  static constexpr json::Field kFields[] = {
      json::field<&Placement::x>("x"),
      json::field<&Placement::y>("y"),
      json::field<&Placement::width>("width"),
      json::field<&Placement::height>("height"),
  };
  static constexpr json::Record kRecord = json::record("Placement", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<DocumentReference>) {
  static constexpr json::Field kFields[] = {
      json::field<&DocumentReference::binding>("binding"),
      json::field<&DocumentReference::path>("path"),
  };
  static constexpr json::Record kRecord = json::record("DocumentReference", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Window>) {
  // An empty document drops its key, whereas note keeps its key even when it has no value. The
  // profile and url keys have no flags.
  static constexpr json::Field kFields[] = {
      json::field<&Window::id>("id"),
      json::field<&Window::desktop>("desktop"),
      json::field<&Window::owner>("owner"),
      json::field<&Window::kind>("kind"),
      json::field<&Window::title>("title"),
      json::field<&Window::placement>("placement"),
      json::field<&Window::profile>("profile"),
      json::field<&Window::url>("url"),
      json::field<&Window::note>("note", json::kDefault),
      json::field<&Window::document>("document", json::kDefault | json::kOmitEmpty),
  };
  static constexpr json::Record kRecord = json::record("Window", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Profile>) {
  static constexpr json::Field kFields[] = {
      json::field<&Profile::id>("id"),
      json::field<&Profile::desktop>("desktop"),
      json::field<&Profile::owner>("owner"),
      json::field<&Profile::name>("name"),
  };
  static constexpr json::Record kRecord = json::record("Profile", kFields);
  return kRecord;
}

}  // namespace zintu::domain
