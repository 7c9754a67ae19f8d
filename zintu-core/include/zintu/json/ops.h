#pragma once
// Readers and writers of member types that only some records use; a field
// takes one with `.with(ops)`:
//   json::field<&Companion::version>("version", json::kDefault).with(json::kU8)
//
// Constant tables; any thread may use them.

#include "zintu/json/codec.h"

namespace zintu::json {

//! A file-system path held in a std::string member: a JSON string, taken byte
//! for byte; other values are refused as expecting "path string". A path
//! that is not UTF-8 has no JSON form: to_json_checked refuses the record
//! holding it with "path contains invalid UTF-8 characters".
extern const TypeOps kPathString;

//! An unsigned 8-bit integer held in a std::uint16_t member: 0 to 255, others
//! refused as expecting "u8".
extern const TypeOps kU8;

//! An unsigned 32-bit integer held in a std::uint64_t member: 0 to
//! 4294967295, others refused as expecting "u32"; its schema is the
//! integer of format "uint32".
extern const TypeOps kU32;

}  // namespace zintu::json
