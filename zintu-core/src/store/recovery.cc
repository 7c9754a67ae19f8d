/*
 * Describes RecoveryEvent to the JSON codec as a constant table of its fields and their JSON
 * names.
 */
#include "zintu/store/recovery.h"

#include "zintu/json/codec.h"

namespace zintu::store {

const json::Record& json_description(json::Tag<RecoveryEvent>) {
  // Static, as the record returned by reference must outlive the call.
  static constexpr json::Field kFields[] = {
      json::field<&RecoveryEvent::agents>("agents"),
      json::field<&RecoveryEvent::tasks>("tasks"),
      json::field<&RecoveryEvent::effect_count>("effect_count"),
      json::field<&RecoveryEvent::reopened_work>("reopened_work"),
  };
  static constexpr json::Record kRecord = json::record("RecoveryEvent", kFields);
  return kRecord;
}

}  // namespace zintu::store
