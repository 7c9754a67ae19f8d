/*
 * Describes the enrollment request and its two possible answers to the JSON layer, and wipes the
 * request's secret when the request is destroyed.
 */
#include "zintu/wire/enroll.h"

#include <string.h>

#include "zintu/json/bytes.h"
#include "zintu/json/numbers.h"

namespace zintu::wire {

// explicit_bzero rather than memset: a compiler may drop a plain clear of memory that is about to
// die. It covers only the bytes the member holds at destruction.
EnrollRequest::~EnrollRequest() { ::explicit_bzero(secret.data(), secret.size()); }

const json::Record& json_description(json::Tag<EnrollRequest>) {
  static constexpr json::Field kFields[] = {
      json::field<&EnrollRequest::protocol>("protocol"),
      json::field<&EnrollRequest::invitation>("invitation"),
      json::field<&EnrollRequest::secret>("secret"),
      json::field<&EnrollRequest::device_name>("device_name"),
  };
  // Both tables are static, so the returned reference and the record's view of kFields stay valid
  // after the function returns.
  static constexpr json::Record kRecord = json::record("EnrollRequest", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<EnrollResponse::Accepted>) {
  static constexpr json::Field kFields[] = {
      json::field<&EnrollResponse::Accepted::device>("device"),
      json::field<&EnrollResponse::Accepted::host_name>("host_name"),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("EnrollResponse::Accepted", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<EnrollResponse::Rejected>) {
  static constexpr json::Field kFields[] = {
      json::field<&EnrollResponse::Rejected::code>("code"),
      json::field<&EnrollResponse::Rejected::message>("message"),
  };
  static constexpr json::Record kRecord = json::struct_variant_record("EnrollResponse::Rejected", kFields);
  return kRecord;
}

// The numbers are positions of the alternatives in `v`. Reordering the variant without changing
// them would pair a name with the wrong alternative.
const json::Enum& json_description(json::Tag<EnrollResponse>) {
  static constexpr json::Variant kVariants[] = {
      json::struct_variant<&EnrollResponse::v, 0>("Accepted"),
      json::struct_variant<&EnrollResponse::v, 1>("Rejected"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&EnrollResponse::v>("EnrollResponse", kVariants);
  return kEnum;
}

}  // namespace zintu::wire
