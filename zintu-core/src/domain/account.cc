/*
 * Describes provider accounts and the records around them to the JSON codec, and tests whether a
 * ProviderAccountState holds anything. Each json_description overload is chosen by the type in its
 * json::Tag argument and returns a reference to a constexpr table with static storage, so a call
 * builds nothing and the reference stays valid after it returns. The strings are the names used in
 * the JSON, and the member pointers tie them to the C++ fields, so renaming a C++ member leaves
 * the stored key as it was.
 */
#include "zintu/domain/account.h"

#include "zintu/json/codec.h"

namespace zintu::domain {

// True only when each of the seven containers is empty; these are the same seven that the record
// for this type lists below. A container added to the state has to be added here too, or a state
// holding nothing but that data would count as empty.
bool ProviderAccountState::empty() const {
  return devices.empty() && accounts.empty() && agents.empty() && disconnected.empty() && space_memberships.empty() &&
         space_bases.empty() && directory_grants.empty();
}

// ----- JSON descriptions -----

const json::Enum& json_description(json::Tag<AccountAccess>) {
  // The entries carry no enumerator, so a name is tied to its AccountAccess value by position
  // alone and the order must follow the enum.
  static constexpr json::Variant kNames[] = {{"Native"}, {"Api"}, {"Managed"}};
  static constexpr json::Enum kEnum = json::unit_enum<AccountAccess>("AccountAccess", kNames);
  return kEnum;
}

const json::Record& json_description(json::Tag<Account>) {
  static constexpr json::Field kFields[] = {
      json::field<&Account::id>("id"),
      json::field<&Account::provider>("provider"),
      json::field<&Account::label>("label"),
      json::field<&Account::access>("access"),
      json::field<&Account::secret_ref>("secret_ref"),
  };
  static constexpr json::Record kRecord = json::record("Account", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<AccountHostBinding>) {
  // Both device lists carry kDefault, but only browser_devices adds kOmitEmpty: an empty
  // browser_devices leaves its key out, while devices is written even when empty.
  static constexpr json::Field kFields[] = {
      json::field<&AccountHostBinding::id>("id"),
      json::field<&AccountHostBinding::user_id>("user_id"),
      json::field<&AccountHostBinding::service>("service"),
      json::field<&AccountHostBinding::host_id>("host_id"),
      json::field<&AccountHostBinding::revision>("revision", json::kDefault),
      json::field<&AccountHostBinding::devices>("devices", json::kDefault),
      json::field<&AccountHostBinding::browser_devices>("browser_devices", json::kDefault | json::kOmitEmpty),
  };
  static constexpr json::Record kRecord =
      json::record("AccountHostBinding", kFields)
          .describe(
              "Locally approved directory authority. It cannot confer Settings, permission\n"
              "approval, filesystem access or credential export.");
  return kRecord;
}

const json::Record& json_description(json::Tag<DirectoryProviderAccess>) {
  static constexpr json::Field kFields[] = {
      json::field<&DirectoryProviderAccess::user_id>("user_id"),
      json::field<&DirectoryProviderAccess::person_name>("person_name", json::kDefault | json::kOmitEmpty),
      json::field<&DirectoryProviderAccess::space_only>("space_only", json::kDefault | json::kOmitEmpty),
      json::field<&DirectoryProviderAccess::legacy_roles>("legacy_roles", json::kDefault | json::kOmitEmpty),
      json::field<&DirectoryProviderAccess::owner_accounts>("owner_accounts"),
      json::field<&DirectoryProviderAccess::shared_only>("shared_only", json::kDefault | json::kOmitEmpty),
  };
  static constexpr json::Record kRecord = json::record("DirectoryProviderAccess", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<ProviderAccountOwner>) {
  static constexpr json::Field kFields[] = {
      json::field<&ProviderAccountOwner::binding>("binding"),
      json::field<&ProviderAccountOwner::user_id>("user_id"),
  };
  static constexpr json::Record kRecord = json::record("ProviderAccountOwner", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<ProviderAccountState>) {
  // The first three keys carry no flags and are written even when their containers are empty. The
  // other four can be left out, and kDefault goes with kOmitEmpty so that a key dropped on writing
  // is not demanded on reading.
  static constexpr json::Field kFields[] = {
      json::field<&ProviderAccountState::devices>("devices"),
      json::field<&ProviderAccountState::accounts>("accounts"),
      json::field<&ProviderAccountState::agents>("agents"),
      json::field<&ProviderAccountState::disconnected>("disconnected", json::kDefault | json::kOmitEmpty),
      json::field<&ProviderAccountState::space_memberships>("space_memberships", json::kDefault | json::kOmitEmpty),
      json::field<&ProviderAccountState::space_bases>("space_bases", json::kDefault | json::kOmitEmpty),
      json::field<&ProviderAccountState::directory_grants>("directory_grants", json::kDefault | json::kOmitEmpty),
  };
  static constexpr json::Record kRecord = json::record("ProviderAccountState", kFields);
  return kRecord;
}

}  // namespace zintu::domain
