#include "account/records.h"

#include "zintu/json/codec.h"

namespace zintu::account {

const json::Record& json_description(json::Tag<CloudIntelligence>) {
  static constexpr json::Field kFields[] = {
      json::field<&CloudIntelligence::service>("service"),
      json::field<&CloudIntelligence::desktop_id>("desktop_id"),
      json::field<&CloudIntelligence::generation>("generation"),
      json::field<&CloudIntelligence::access_token>("access_token"),
      json::field<&CloudIntelligence::expires_at>("expires_at"),
  };
  static constexpr json::Record kRecord = json::record("CloudIntelligence", kFields);
  return kRecord;
}

}  // namespace zintu::account
