/*
 * Describes to the JSON codec the three bodies that the account operations turn into text for
 * their journal rows. The tag type picks the overload, and each returns a reference to a constexpr
 * static table, which stays valid after the call. The quoted strings name the fields in the JSON,
 * so changing one changes the form of rows written from then on.
 */
#include "zintu/store/account_events.h"

#include "zintu/json/codec.h"

namespace zintu::store {

const json::Record& json_description(json::Tag<AccountSyncEvent>) {
  static constexpr json::Field kFields[] = {
      json::field<&AccountSyncEvent::binding>("binding"),
      json::field<&AccountSyncEvent::user_id>("user_id"),
      json::field<&AccountSyncEvent::revision>("revision"),
  };
  static constexpr json::Record kRecord = json::record("AccountSyncEvent", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Installed>) {
  static constexpr json::Field kFields[] = {
      json::field<&Installed::device>("device"),
      json::field<&Installed::desktop>("desktop"),
  };
  static constexpr json::Record kRecord = json::record("Installed", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Disconnected>) {
  static constexpr json::Field kFields[] = {
      json::field<&Disconnected::device>("device"),
      json::field<&Disconnected::account>("account"),
  };
  static constexpr json::Record kRecord = json::record("Disconnected", kFields);
  return kRecord;
}

}  // namespace zintu::store
