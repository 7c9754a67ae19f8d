/*
 * Works out what a member of a space may do, and describes people, spaces and account sharing to
 * the JSON codec. A member's capabilities start from a table row for the role, take the member's
 * overrides, and then lose those that depend on controlling agents. The JSON side stores the role
 * and the overrides, not the computed result, so a changed default reaches existing members when
 * their capabilities are next computed.
 */
#include "zintu/domain/people.h"

#include "describe.h"
#include "zintu/json/codec.h"

namespace zintu::domain {

namespace {

using C = SpaceCapability;

// Role defaults, rows in SpaceRole order, columns in SpaceCapability order.
constexpr std::array<std::array<bool, kSpaceCapabilityCount>, 4> kRoleDefaults = {{
    {true, true, true, true, true, true},        // Owner
    {true, true, false, false, true, false},     // Editor
    {true, false, false, false, true, false},    // Operator
    {false, false, false, false, false, false},  // Viewer
}};

}  // namespace

// Builds the set anew on each call and leaves the member unchanged. An Editor with an override
// turning ControlAgents off starts with ControlAgents, ConfigureAgents and UseSubscriptions, loses
// the first through the override and the other two through the dependency rule, and ends with
// nothing.
Capabilities SpaceMember::capabilities() const {
  // The role is the row index, so a new SpaceRole needs a row at the matching place in the table.
  Capabilities c{kRoleDefaults[static_cast<std::size_t>(role)]};
  for (const auto& [capability, on] : overrides) c.flags[static_cast<std::size_t>(capability)] = on;
  // This must come after the overrides, or an override could switch a dependent capability back
  // on. A Viewer with only UseSubscriptions turned on still ends without it. ManageSharing is not
  // in the list, so a Viewer given it by override keeps it.
  if (!c.has(C::ControlAgents)) {
    for (C dependent : {C::ConfigureAgents, C::ApprovePermissions, C::UseSubscriptions, C::LocalComputer}) {
      c.flags[static_cast<std::size_t>(dependent)] = false;
    }
  }
  return c;
}

// ----- JSON descriptions -----

const json::Enum& json_description(json::Tag<DesktopRole>) {
  static constexpr json::Variant kNames[] = {{"Admin"}, {"Member"}};
  static constexpr json::Enum kEnum = json::unit_enum<DesktopRole>("DesktopRole", kNames);
  return kEnum;
}

const json::Enum& json_description(json::Tag<SpaceRole>) {
  // The same order as the rows of kRoleDefaults; the two lists have to change together when a role
  // is added or moved.
  static constexpr json::Variant kNames[] = {{"Owner"}, {"Editor"}, {"Operator"}, {"Viewer"}};
  static constexpr json::Enum kEnum = json::unit_enum<SpaceRole>("SpaceRole", kNames);
  return kEnum;
}

const json::Enum& json_description(json::Tag<SpaceCapability>) {
  // The same order as the columns of kRoleDefaults, since the enumerator's value indexes both the
  // table row and the flags.
  static constexpr json::Variant kNames[] = {{"ControlAgents"},    {"ConfigureAgents"},  {"ApprovePermissions"},
                                             {"ManageSharing"},    {"UseSubscriptions"}, {"LocalComputer"}};
  static constexpr json::Enum kEnum = json::unit_enum<SpaceCapability>("SpaceCapability", kNames);
  return kEnum;
}

const json::Enum& json_description(json::Tag<AccountScope>) {
  // OnlyMe carries no data, while Spaces and People are each written through their ids member. The
  // indexes follow the alternatives of v.
  static constexpr json::Variant kVariants[] = {
      json::unit_variant<&AccountScope::v, 0>("OnlyMe"),
      json::newtype_variant<&AccountScope::v, 1, &AccountScope::Spaces::ids>("Spaces"),
      json::newtype_variant<&AccountScope::v, 2, &AccountScope::People::ids>("People"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&AccountScope::v>("AccountScope", kVariants);
  return kEnum;
}

const json::Record& json_description(json::Tag<DesktopMembership>) {
  // A field that may be left out on writing also carries kDefault, here and in the records below.
  // The two belong together, because JSON that omits the field has to be readable again.
  static constexpr json::Field kFields[] = {
      json::field<&DesktopMembership::role>("role"),
      json::field<&DesktopMembership::create_spaces>("create_spaces", json::kDefault).omit_if(&omit_false),
  };
  static constexpr json::Record kRecord = json::record("DesktopMembership", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<SpaceMember>) {
  static constexpr json::Field kFields[] = {
      json::field<&SpaceMember::role>("role"),
      json::field<&SpaceMember::overrides>("overrides", json::kDefault | json::kOmitEmpty),
  };
  static constexpr json::Record kRecord = json::record("SpaceMember", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Person>) {
  static constexpr json::Field kFields[] = {
      json::field<&Person::id>("id"),
      json::field<&Person::name>("name"),
      json::field<&Person::color>("color", json::kDefault),
      json::field<&Person::host>("host", json::kDefault).omit_if(&omit_false),
      json::field<&Person::account_user>("account_user", json::kDefault | json::kOmitEmpty),
      json::field<&Person::devices>("devices", json::kDefault | json::kOmitEmpty),
      json::field<&Person::desktops>("desktops", json::kDefault | json::kOmitEmpty),
  };
  static constexpr json::Record kRecord = json::record("Person", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Space>) {
  // The member is called default_ because default is a C++ keyword; the JSON key has no
  // underscore. The agent, layout and members are not marked for omission, unlike the personal and
  // default_accounts fields.
  static constexpr json::Field kFields[] = {
      json::field<&Space::id>("id"),
      json::field<&Space::desktop>("desktop"),
      json::field<&Space::name>("name"),
      json::field<&Space::color>("color", json::kDefault),
      json::field<&Space::default_>("default", json::kDefault).omit_if(&omit_false),
      json::field<&Space::personal>("personal", json::kDefault | json::kOmitEmpty),
      json::field<&Space::main_agent>("main_agent"),
      json::field<&Space::layout>("layout"),
      json::field<&Space::members>("members"),
      json::field<&Space::default_accounts>("default_accounts", json::kDefault | json::kOmitEmpty),
  };
  static constexpr json::Record kRecord = json::record("Space", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<AccountSharing>) {
  static constexpr json::Field kFields[] = {
      json::field<&AccountSharing::owner>("owner"),
      json::field<&AccountSharing::scope>("scope"),
  };
  static constexpr json::Record kRecord = json::record("AccountSharing", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<AccountUsage>) {
  static constexpr json::Field kFields[] = {
      json::field<&AccountUsage::account>("account"),
      json::field<&AccountUsage::person>("person"),
      json::field<&AccountUsage::turns>("turns"),
      json::field<&AccountUsage::last_revision>("last_revision"),
  };
  static constexpr json::Record kRecord = json::record("AccountUsage", kFields);
  return kRecord;
}

}  // namespace zintu::domain
