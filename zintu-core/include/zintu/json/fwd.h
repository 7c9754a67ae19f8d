#pragma once
// Forward declarations for headers that declare a type's json_description
// without pulling in the whole codec (zintu/json/codec.h defines these).

namespace zintu::json {
template <class T>
struct Tag;
struct Record;
struct Enum;
}  // namespace zintu::json
