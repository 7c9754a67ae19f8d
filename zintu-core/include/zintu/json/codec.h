#pragma once
// One description per record or enum, read from JSON text, read from a JSON
// value, written as compact JSON, and walked by whoever needs its shape (the
// JSON Schema generator). Every reader and writer of a described type is this
// engine plus the description; nothing is written per type by hand.
//
// Describing a record. Next to the struct, declare its description, and define
// it in a .cc file (the tables are constexpr; no code runs to build them):
//
//   // desktop.h
//   struct DesktopMembership {
//     DesktopRole role = DesktopRole::Admin;
//     bool create_spaces = false;  // the default when the key is absent
//   };
//   const json::Record& json_description(json::Tag<DesktopMembership>);
//
//   // desktop.cc
//   const json::Record& json_description(json::Tag<DesktopMembership>) {
//     static constexpr json::Field kFields[] = {
//         json::field<&DesktopMembership::role>("role"),
//         json::field<&DesktopMembership::create_spaces>("create_spaces", json::kDefault),
//     };
//     static constexpr json::Record kRecord = json::record("DesktopMembership", kFields);
//     return kRecord;
//   }
//
// The function is found by argument-dependent lookup, so it lives in the
// struct's own namespace. Fields are listed in declaration order, which is the
// key order of the written object and of the array form. A field is
//   - required: neither flag and a non-optional type ("missing field `x`");
//   - optional: a std::optional member without kDefault: absent gives none in
//     the object form, the array form must hold it (null for none);
//   - defaulted (kDefault): absent keeps the value the struct's default member
//     initialiser gives, in both forms (or what `.defaults(fn)` sets).
// kOmitEmpty makes the writer leave the member out when it is empty (a
// std::optional without value, an empty list, set or map); `.omit_if(fn)`
// gives another test. `.with(ops)` reads and writes the member with other
// operations (for example kUsize for a size read with the "usize" texts).
// `json::record(…, json::UnknownKeys::Skip)` skips keys outside the list
// instead of refusing them.
//
// The same tables give the type's JSON Schema (schema.h). The texts that agents
// read there are part of the description: `.describe(text)` on a field, a
// record, an enum or a variant.
//
// Describing an enum without data: an enum class whose enumerators are
// 0, 1, 2, … in declaration order, and its variant names in that order:
//
//   enum class Provider : std::uint8_t { Codex, Claude, Grok };
//   const json::Enum& json_description(json::Tag<Provider>) {
//     static constexpr json::Variant kNames[] = {{"Codex"}, {"Claude"}, {"Grok"}};
//     static constexpr json::Enum kEnum = json::unit_enum<Provider>("Provider", kNames);
//     return kEnum;
//   }
//
// Describing an enum with data: a struct holding a std::variant whose
// alternatives are structs, one per variant in declaration order. A unit
// variant is an empty struct; a newtype variant names its one member; a struct
// variant is an alternative described as a record with json::struct_variant_record
// (its texts read "struct variant WorkPhase::Blocked"):
//
//   struct WorkSource {
//     struct Fresh {};
//     struct Folder { Uuid id; };
//     std::variant<Fresh, Folder> v;
//   };
//   const json::Enum& json_description(json::Tag<WorkSource>) {
//     static constexpr json::Variant kVariants[] = {
//         json::unit_variant<&WorkSource::v, 0>("Fresh"),
//         json::newtype_variant<&WorkSource::v, 1, &WorkSource::Folder::id>("Folder"),
//     };
//     static constexpr json::Enum kEnum = json::data_enum<&WorkSource::v>("WorkSource", kVariants);
//     return kEnum;
//   }
//   // and for a struct variant: json::struct_variant<&WorkPhase::v, 3>("Blocked")
//
// Supported member types: bool, std::uint64_t, std::uint16_t, std::int32_t,
// double, std::string, Uuid, Value (any JSON value), std::optional<T>,
// std::vector<T> (list), std::set<T> (set: repeats collapse, ascending),
// std::map<K, V> (keyed map with std::string, Uuid or unit-enum keys; a repeated
// key keeps the later value), std::array<bool, 3> (flag triple), and every
// described record and enum. A type whose form no description fits may return
// its own `const json::TypeOps&` from json_description instead.
//
// Reading and writing:
//   auto m = json::from_text<DesktopMembership>(text);   // messages with positions
//   auto m = json::from_value<DesktopMembership>(std::move(value));  // buffered forms
//   std::string s = json::to_json(m);  json::write(out, m);     // json::to_text(value) for a Value
//   auto v = json::to_value(m);  // the value that reading the written text would give
//   json::Fingerprint f = json::fingerprint(m);  // changes whenever the written text would (fingerprint.h)
//
// Text reading follows the strict reader of reader.h; reading from a value
// follows the buffered rules (null is "unit value", struct variants take only
// objects, an over-long array gives "invalid length N, expected fewer elements
// in array") and bounds nesting to 127 levels.
//
// to_value builds the value directly, without the text: member order, number
// kinds and null for a non-finite float are those of the written text read
// back, and so are its refusals: a string (or key) that is not UTF-8 fails
// with "invalid unicode code point", nesting deeper than 127 arrays and
// objects with "recursion limit exceeded". A type whose own TypeOps has no
// `make_value` is written and read back inside the engine.
//
// All functions are pure; any thread may use them on its own data.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zintu/error/app_error.h"
#include "zintu/json/fingerprint.h"
#include "zintu/json/reader.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"
#include "zintu/json/writer.h"
#include "zintu/os/utf8.h"

namespace zintu::json {

//! Names a type for argument-dependent lookup of its json_description.
template <class T>
struct Tag {};

struct Record;
struct Enum;
struct Field;
class ValueReader;
class ValueBuilder;
struct CustomSchema;

//! What kind of JSON a type takes; the schema generator walks these.
enum class Shape : std::uint8_t {
  Bool, U64, Usize, U16, I32, F64, String, Uuid, Any,
  Optional, List, Set, Map, FlagTriple, Record, Enum, Custom,
};

//! The operations of one type, erased to function pointers over `void*`.
struct TypeOps {
  Shape shape;
  //! Reads one value into the freshly default-constructed object at `out`.
  bool (*read_text)(TextReader& r, void* out);
  //! Reads from a value; strings, arrays and objects may be moved out of `in`.
  bool (*read_value)(ValueReader& r, Value& in, void* out);
  void (*write)(std::string& out, const void* in);
  //! Whether the object counts as empty for kOmitEmpty (nullptr: never).
  bool (*is_empty)(const void* in) = nullptr;
  //! Optional, List, Set: the element; Map: the value.
  const TypeOps* inner = nullptr;
  //! Map: the key type (String, Uuid or Enum).
  const TypeOps* key = nullptr;
  //! Record and Enum: their descriptions.
  const Record* (*record)() = nullptr;
  const Enum* (*enumeration)() = nullptr;
  //! Key types: read a map key from its text, write it as a JSON string.
  bool (*key_from_text)(TextReader& r, std::string_view key, void* out) = nullptr;
  bool (*key_from_value)(ValueReader& r, std::string& key, void* out) = nullptr;
  void (*write_key)(std::string& out, const void* in) = nullptr;
  //! Custom: the type's own JSON Schema (schema.h); nullptr when it has none.
  const CustomSchema* schema = nullptr;
  //! Builds the value the written text would read back as (see to_value);
  //! nullptr: the engine writes the text and reads it back.
  bool (*make_value)(ValueBuilder& b, const void* in, Value& out) = nullptr;
  //! Adds the parts of the value's fingerprint (fingerprint.h); nullptr:
  //! its written text stands for it (see print()).
  void (*print)(Printer& p, const void* in) = nullptr;
};

// ----- records -----

enum FieldFlags : std::uint8_t {
  kNoFlags = 0,
  kDefault = 1,    //!< absent: keep the default value
  kOmitEmpty = 2,  //!< the writer leaves the member out when it is empty
};
constexpr FieldFlags operator|(FieldFlags a, FieldFlags b) {
  return static_cast<FieldFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

struct Field {
  std::string_view name;
  //! The member inside a record object.
  void* (*locate)(void* record);
  const TypeOps* ops;
  FieldFlags flags = kNoFlags;
  //! Sets the member's default when absent (nullptr: the default-constructed value).
  void (*set_default)(void* member) = nullptr;
  //! Leaves the member out when true (besides kOmitEmpty).
  bool (*skip_write)(const void* member) = nullptr;
  //! Writes the member as a freshly read record holds it when its key is
  //! absent (the JSON Schema's "default"); nullptr when not known.
  void (*write_default)(std::string& out, const Field& f) = nullptr;
  //! The text agents read about this member in JSON Schema ("" for none).
  std::string_view description = {};
  //! Whether the name is written as it stands, without escapes (set by field()).
  bool plain_name = false;

  bool defaulted() const { return flags & kDefault; }
  bool optional() const { return ops->shape == Shape::Optional && !defaulted(); }
  bool required() const { return !defaulted() && ops->shape != Shape::Optional; }

  constexpr Field with(const TypeOps& other) const {
    Field f = *this;
    f.ops = &other;
    return f;
  }
  constexpr Field defaults(void (*fn)(void*)) const {
    Field f = *this;
    f.set_default = fn;
    f.flags = f.flags | kDefault;
    return f;
  }
  constexpr Field omit_if(bool (*fn)(const void*)) const {
    Field f = *this;
    f.skip_write = fn;
    return f;
  }
  constexpr Field describe(std::string_view text) const {
    Field f = *this;
    f.description = text;
    return f;
  }
};

enum class UnknownKeys : std::uint8_t { Refuse, Skip };

struct Record {
  //! "Desktop", or "Action::CreateDesktop" for a struct variant.
  std::string_view name;
  std::span<const Field> fields;
  UnknownKeys unknown = UnknownKeys::Refuse;
  bool is_variant = false;
  //! The text agents read about the record in JSON Schema ("" for none).
  std::string_view description = {};
  //! How an already-read array longer than the record is refused: "expected
  //! fewer elements in array" (the core's records), or with the key count,
  //! "expected 2 elements in sequence" (the host's request members).
  bool counts_sequence = false;

  constexpr Record describe(std::string_view text) const {
    Record r = *this;
    r.description = text;
    return r;
  }
  constexpr Record counting_sequence() const {
    Record r = *this;
    r.counts_sequence = true;
    return r;
  }

  //! "struct Desktop" or "struct variant Action::CreateDesktop".
  std::string expecting() const;
  //! The expecting text, " with ", the key count and " elements" (" element" for one).
  std::string length_text() const;
};

template <std::size_t N>
constexpr Record record(std::string_view name, const Field (&fields)[N], UnknownKeys unknown = UnknownKeys::Refuse) {
  static_assert(N <= 64, "a record holds at most 64 keys");
  return Record{name, std::span<const Field>(fields, N), unknown, false};
}
//! A record without keys.
constexpr Record empty_record(std::string_view name) { return Record{name, {}, UnknownKeys::Refuse, false}; }
//! The record of a struct variant; `name` is "Enum::Variant".
template <std::size_t N>
constexpr Record struct_variant_record(std::string_view name, const Field (&fields)[N],
                                       UnknownKeys unknown = UnknownKeys::Refuse) {
  static_assert(N <= 64, "a record holds at most 64 keys");
  return Record{name, std::span<const Field>(fields, N), unknown, true};
}

// ----- enums -----

enum class VariantKind : std::uint8_t { Unit, Newtype, Struct };

struct Variant {
  std::string_view name;
  VariantKind kind = VariantKind::Unit;
  //! Newtype: the value's type; Struct: the alternative's record.
  const TypeOps* payload = nullptr;
  //! Data enums: makes the object hold this variant; returns where its payload lives.
  void* (*select)(void* object) = nullptr;
  //! Data enums: where the payload of the held variant lives.
  const void* (*payload_of)(const void* object) = nullptr;
  //! The text agents read about this variant in JSON Schema ("" for none).
  std::string_view description = {};

  constexpr Variant describe(std::string_view text) const {
    Variant v = *this;
    v.description = text;
    return v;
  }
};

struct Enum {
  std::string_view name;
  std::span<const Variant> variants;
  //! The index of the variant the object holds.
  int (*index_of)(const void* object);
  //! Enums without data: sets the variant by index (nullptr for data enums).
  void (*set_unit)(void* object, int index) = nullptr;
  //! The text agents read about the enum in JSON Schema ("" for none).
  std::string_view description = {};

  constexpr Enum describe(std::string_view text) const {
    Enum e = *this;
    e.description = text;
    return e;
  }
};

namespace detail {

template <class T>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Class = C;
  using Type = M;
};

template <auto Member>
void* locate_member(void* record) {
  using C = typename MemberOf<decltype(Member)>::Class;
  return &(static_cast<C*>(record)->*Member);
}

template <class E>
int enum_index(const void* object) {
  return static_cast<int>(*static_cast<const E*>(object));
}
template <class E>
void enum_set(void* object, int index) {
  *static_cast<E*>(object) = static_cast<E>(index);
}

template <auto VariantMember>
int variant_index(const void* object) {
  using C = typename MemberOf<decltype(VariantMember)>::Class;
  return static_cast<int>((static_cast<const C*>(object)->*VariantMember).index());
}

template <auto VariantMember, std::size_t I>
void* select_unit(void* object) {
  using C = typename MemberOf<decltype(VariantMember)>::Class;
  (static_cast<C*>(object)->*VariantMember).template emplace<I>();
  return nullptr;
}
template <auto VariantMember, std::size_t I>
void* select_whole(void* object) {
  using C = typename MemberOf<decltype(VariantMember)>::Class;
  return &(static_cast<C*>(object)->*VariantMember).template emplace<I>();
}
template <auto VariantMember, std::size_t I>
const void* payload_whole(const void* object) {
  using C = typename MemberOf<decltype(VariantMember)>::Class;
  return &std::get<I>(static_cast<const C*>(object)->*VariantMember);
}
template <auto VariantMember, std::size_t I, auto PayloadMember>
void* select_member(void* object) {
  using C = typename MemberOf<decltype(VariantMember)>::Class;
  return &((static_cast<C*>(object)->*VariantMember).template emplace<I>().*PayloadMember);
}
template <auto VariantMember, std::size_t I, auto PayloadMember>
const void* payload_member(const void* object) {
  using C = typename MemberOf<decltype(VariantMember)>::Class;
  return &(std::get<I>(static_cast<const C*>(object)->*VariantMember).*PayloadMember);
}

template <auto Member>
void write_member_default(std::string& out, const Field& f) {
  using C = typename MemberOf<decltype(Member)>::Class;
  C record{};
  void* member = &(record.*Member);
  if (f.set_default) f.set_default(member);
  f.ops->write(out, member);
}

template <class T>
constexpr TypeOps make_ops();
template <class T>
constexpr TypeOps make_ops_without_value();

}  // namespace detail

//! The operations of T (see the list of supported types above).
template <class T>
inline constexpr TypeOps kOps = detail::make_ops<T>();

//! Readers and writers of std::uint64_t and std::optional<std::uint64_t> with the "usize" texts.
extern const TypeOps kUsize;
extern const TypeOps kOptionalUsize;

namespace detail {
//! Whether a JSON string holds `name` without escapes.
constexpr bool plain_json_text(std::string_view name) {
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}
}  // namespace detail

template <auto Member>
constexpr Field field(std::string_view name, FieldFlags flags = kNoFlags) {
  using M = typename detail::MemberOf<decltype(Member)>::Type;
  Field f{name, &detail::locate_member<Member>, &kOps<M>, flags, nullptr, nullptr,
          &detail::write_member_default<Member>};
  f.plain_name = detail::plain_json_text(name);
  return f;
}

template <class E>
constexpr Enum unit_enum(std::string_view name, std::span<const Variant> names) {
  static_assert(std::is_enum_v<E>);
  return Enum{name, names, &detail::enum_index<E>, &detail::enum_set<E>};
}

template <auto VariantMember>
constexpr Enum data_enum(std::string_view name, std::span<const Variant> variants) {
  return Enum{name, variants, &detail::variant_index<VariantMember>, nullptr};
}

template <auto VariantMember, std::size_t I>
constexpr Variant unit_variant(std::string_view name) {
  return Variant{name, VariantKind::Unit, nullptr, &detail::select_unit<VariantMember, I>, nullptr};
}

template <auto VariantMember, std::size_t I, auto PayloadMember>
constexpr Variant newtype_variant(std::string_view name) {
  using P = typename detail::MemberOf<decltype(PayloadMember)>::Type;
  return Variant{name, VariantKind::Newtype, &kOps<P>, &detail::select_member<VariantMember, I, PayloadMember>,
                 &detail::payload_member<VariantMember, I, PayloadMember>};
}

template <auto VariantMember, std::size_t I>
constexpr Variant struct_variant(std::string_view name) {
  using V = typename detail::MemberOf<decltype(VariantMember)>::Type;
  using Alt = std::variant_alternative_t<I, V>;
  return Variant{name, VariantKind::Struct, &kOps<Alt>, &detail::select_whole<VariantMember, I>,
                 &detail::payload_whole<VariantMember, I>};
}

// ----- buffered reading -----

//! The state of one read from a value: the first failure, and the nesting
//! budget (127 levels) that bounds the recursion over the value.
class ValueReader {
 public:
  //! Records the failure; returns false.
  bool fail(std::string message);
  //! "invalid type: {found}, expected {expecting}" with the buffered description of `found`.
  bool invalid_type(const Value& found, std::string_view expecting);
  bool invalid_value(const Value& found, std::string_view expecting);
  //! Takes one nesting level ("recursion limit exceeded" at the limit).
  bool enter();
  void leave() { ++depth_; }
  const std::string& error() const { return error_; }
  AppError take_error();

 private:
  std::string error_;
  std::uint8_t depth_ = 128;
};

// ----- building values -----

//! The state of one to_value: the first failure, and the nesting budget
//! (127 levels of arrays and objects) that reading the text back would apply.
class ValueBuilder {
 public:
  //! Records the failure; returns false.
  bool fail(std::string message);
  //! Takes one nesting level ("recursion limit exceeded" at the limit).
  bool enter();
  void leave() { ++depth_; }
  //! Whether `text` may stand in a string or key ("invalid unicode code
  //! point" when it is not UTF-8).
  bool check_utf8(std::string_view text);
  AppError take_error();

 private:
  std::string error_;
  std::uint8_t depth_ = 128;
};

//! Builds the value of the object at `in` with `ops`, falling back to the
//! written text read back when `ops` has no make_value.
bool build_value(ValueBuilder& b, const TypeOps& ops, const void* in, Value& out);
bool build_record_value(ValueBuilder& b, const void* in, const Record& rec, Value& out);
bool build_enum_value(ValueBuilder& b, const void* in, const Enum& e, Value& out);
//! A copy of `in` as its written text would read back.
bool build_any_value(ValueBuilder& b, const Value& in, Value& out);
bool build_string_value(ValueBuilder& b, std::string_view s, Value& out);
//! The float, or null for NaN and the infinities (the writer's null).
Value f64_value(double d);
Value uuid_value(const Uuid& id);

// ----- fingerprints -----

//! Adds the parts of the object at `in` to `p` with `ops`, its written text
//! when `ops` has no print.
void print_written(Printer& p, const TypeOps& ops, const void* in);
inline void print(Printer& p, const TypeOps& ops, const void* in) {
  if (ops.print != nullptr) {
    ops.print(p, in);
  } else {
    print_written(p, ops, in);
  }
}
void print_record(Printer& p, const void* in, const Record& rec);
void print_enum(Printer& p, const void* in, const Enum& e);

//! The fingerprint of `v`.
template <class T>
Fingerprint fingerprint(const T& v);

// ----- generic readers and writers (codec.cc) -----

bool read_record_text(TextReader& r, void* out, const Record& rec);
bool read_record_value(ValueReader& r, Value& in, void* out, const Record& rec);
void write_record(std::string& out, const void* in, const Record& rec);
bool read_enum_text(TextReader& r, void* out, const Enum& e);
bool read_enum_value(ValueReader& r, Value& in, void* out, const Enum& e);
void write_enum(std::string& out, const void* in, const Enum& e);
//! A unit-enum map key: the variant named by `key`.
bool enum_key_from_text(TextReader& r, std::string_view key, void* out, const Enum& e);
bool enum_key_from_value(ValueReader& r, std::string& key, void* out, const Enum& e);

//! Element loops: `read_one` reads one element into the container at `c`.
//! With `reserve`, a list longer than a few elements counts the rest ahead and
//! has `reserve` size the container once for all of them (elements of
//! `element_size` bytes), instead of growing it step by step.
bool read_list_text(TextReader& r, void* c, bool (*read_one)(TextReader&, void*),
                    void (*reserve)(void*, std::size_t) = nullptr, std::size_t element_size = 1);
bool read_list_value(ValueReader& r, Value& in, void* c, bool (*read_one)(ValueReader&, Value&, void*));
//! Entry loops: `read_entry` turns the key and reads the value into the map at `c`.
bool read_map_text(TextReader& r, void* c, bool (*read_entry)(TextReader&, std::string_view, void*));
bool read_map_value(ValueReader& r, Value& in, void* c, bool (*read_entry)(ValueReader&, std::string&, Value&, void*));
bool read_flags_text(TextReader& r, std::array<bool, 3>& out);
bool read_flags_value(ValueReader& r, Value& in, std::array<bool, 3>& out);
bool read_optional_is_null_text(TextReader& r, bool& is_null);

bool read_bool_value(ValueReader& r, Value& in, bool& out);
bool read_unsigned_value(ValueReader& r, Value& in, std::uint64_t& out, std::uint64_t max, std::string_view expecting);
bool read_signed_value(ValueReader& r, Value& in, std::int64_t& out, std::int64_t min, std::int64_t max,
                       std::string_view expecting);
bool read_f64_value(ValueReader& r, Value& in, double& out);
bool read_string_value(ValueReader& r, Value& in, std::string& out);
bool read_uuid_value(ValueReader& r, Value& in, Uuid& out);
bool uuid_key_from_text(TextReader& r, std::string_view key, Uuid& out);
bool uuid_key_from_value(ValueReader& r, std::string& key, Uuid& out);

//! Reads a whole document with `ops`: the value, then only white space.
bool read_document(TextReader& r, void* out, const TypeOps& ops);

// ----- the operations of each supported type -----

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsSet : std::false_type {};
template <class T>
struct IsSet<std::set<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V>
struct IsMap<std::map<K, V>> : std::true_type {};

template <class T>
using DescriptionOf = decltype(json_description(Tag<T>{}));

template <class T>
concept Described = requires { json_description(Tag<T>{}); };

template <class T>
const Record* record_of() {
  return &json_description(Tag<T>{});
}
template <class T>
const Enum* enum_of() {
  return &json_description(Tag<T>{});
}

template <class C>
bool container_empty(const void* in) {
  return static_cast<const C*>(in)->empty();
}

template <class T>
constexpr TypeOps make_ops_without_value() {
  if constexpr (std::is_same_v<T, bool>) {
    return TypeOps{Shape::Bool, [](TextReader& r, void* o) { return r.read_bool(*static_cast<bool*>(o)); },
                   [](ValueReader& r, Value& v, void* o) { return read_bool_value(r, v, *static_cast<bool*>(o)); },
                   [](std::string& out, const void* i) { out.append(*static_cast<const bool*>(i) ? "true" : "false"); }};
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return TypeOps{Shape::U64,
                   [](TextReader& r, void* o) { return r.read_unsigned(*static_cast<std::uint64_t*>(o), UINT64_MAX, "u64"); },
                   [](ValueReader& r, Value& v, void* o) {
                     return read_unsigned_value(r, v, *static_cast<std::uint64_t*>(o), UINT64_MAX, "u64");
                   },
                   [](std::string& out, const void* i) { write_u64(out, *static_cast<const std::uint64_t*>(i)); }};
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return TypeOps{Shape::U16,
                   [](TextReader& r, void* o) {
                     std::uint64_t n;
                     if (!r.read_unsigned(n, 65535, "u16")) return false;
                     *static_cast<std::uint16_t*>(o) = static_cast<std::uint16_t>(n);
                     return true;
                   },
                   [](ValueReader& r, Value& v, void* o) {
                     std::uint64_t n;
                     if (!read_unsigned_value(r, v, n, 65535, "u16")) return false;
                     *static_cast<std::uint16_t*>(o) = static_cast<std::uint16_t>(n);
                     return true;
                   },
                   [](std::string& out, const void* i) { write_u64(out, *static_cast<const std::uint16_t*>(i)); }};
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return TypeOps{Shape::I32,
                   [](TextReader& r, void* o) {
                     std::int64_t n;
                     if (!r.read_signed(n, INT32_MIN, INT32_MAX, "i32")) return false;
                     *static_cast<std::int32_t*>(o) = static_cast<std::int32_t>(n);
                     return true;
                   },
                   [](ValueReader& r, Value& v, void* o) {
                     std::int64_t n = 0;
                     if (!read_signed_value(r, v, n, INT32_MIN, INT32_MAX, "i32")) return false;
                     *static_cast<std::int32_t*>(o) = static_cast<std::int32_t>(n);
                     return true;
                   },
                   [](std::string& out, const void* i) { write_i64(out, *static_cast<const std::int32_t*>(i)); }};
  } else if constexpr (std::is_same_v<T, double>) {
    return TypeOps{Shape::F64, [](TextReader& r, void* o) { return r.read_f64(*static_cast<double*>(o)); },
                   [](ValueReader& r, Value& v, void* o) { return read_f64_value(r, v, *static_cast<double*>(o)); },
                   [](std::string& out, const void* i) { write_f64(out, *static_cast<const double*>(i)); }};
  } else if constexpr (std::is_same_v<T, std::string>) {
    TypeOps ops{Shape::String, [](TextReader& r, void* o) { return r.read_string(*static_cast<std::string*>(o)); },
                [](ValueReader& r, Value& v, void* o) { return read_string_value(r, v, *static_cast<std::string*>(o)); },
                [](std::string& out, const void* i) { write_string(out, *static_cast<const std::string*>(i)); }};
    ops.key_from_text = [](TextReader&, std::string_view key, void* o) {
      static_cast<std::string*>(o)->assign(key);
      return true;
    };
    ops.key_from_value = [](ValueReader&, std::string& key, void* o) {
      *static_cast<std::string*>(o) = std::move(key);
      return true;
    };
    ops.write_key = ops.write;
    return ops;
  } else if constexpr (std::is_same_v<T, Uuid>) {
    TypeOps ops{Shape::Uuid, [](TextReader& r, void* o) { return r.read_uuid(*static_cast<Uuid*>(o)); },
                [](ValueReader& r, Value& v, void* o) { return read_uuid_value(r, v, *static_cast<Uuid*>(o)); },
                [](std::string& out, const void* i) { write_uuid(out, *static_cast<const Uuid*>(i)); }};
    ops.key_from_text = [](TextReader& r, std::string_view key, void* o) {
      return uuid_key_from_text(r, key, *static_cast<Uuid*>(o));
    };
    ops.key_from_value = [](ValueReader& r, std::string& key, void* o) {
      return uuid_key_from_value(r, key, *static_cast<Uuid*>(o));
    };
    ops.write_key = ops.write;
    return ops;
  } else if constexpr (std::is_same_v<T, Value>) {
    return TypeOps{Shape::Any, [](TextReader& r, void* o) { return r.read_value(*static_cast<Value*>(o)); },
                   [](ValueReader&, Value& v, void* o) {
                     *static_cast<Value*>(o) = std::move(v);
                     return true;
                   },
                   [](std::string& out, const void* i) { write_value(out, *static_cast<const Value*>(i)); }};
  } else if constexpr (std::is_same_v<T, std::array<bool, 3>>) {
    return TypeOps{Shape::FlagTriple,
                   [](TextReader& r, void* o) { return read_flags_text(r, *static_cast<std::array<bool, 3>*>(o)); },
                   [](ValueReader& r, Value& v, void* o) {
                     return read_flags_value(r, v, *static_cast<std::array<bool, 3>*>(o));
                   },
                   [](std::string& out, const void* i) {
                     const auto& f = *static_cast<const std::array<bool, 3>*>(i);
                     out.push_back('[');
                     for (int k = 0; k < 3; ++k) {
                       if (k) out.push_back(',');
                       out.append(f[k] ? "true" : "false");
                     }
                     out.push_back(']');
                   }};
  } else if constexpr (IsOptional<T>::value) {
    using E = typename T::value_type;
    TypeOps ops{Shape::Optional,
                [](TextReader& r, void* o) {
                  bool is_null;
                  if (!read_optional_is_null_text(r, is_null)) return false;
                  if (is_null) return true;
                  return kOps<E>.read_text(r, &static_cast<T*>(o)->emplace());
                },
                [](ValueReader& r, Value& v, void* o) {
                  if (v.is_null()) return true;
                  return kOps<E>.read_value(r, v, &static_cast<T*>(o)->emplace());
                },
                [](std::string& out, const void* i) {
                  const T& opt = *static_cast<const T*>(i);
                  if (opt) {
                    kOps<E>.write(out, &*opt);
                  } else {
                    out.append("null");
                  }
                }};
    ops.is_empty = [](const void* i) { return !static_cast<const T*>(i)->has_value(); };
    ops.inner = &kOps<E>;
    return ops;
  } else if constexpr (IsVector<T>::value || IsSet<T>::value) {
    using E = typename T::value_type;
    TypeOps ops{IsVector<T>::value ? Shape::List : Shape::Set,
                [](TextReader& r, void* o) {
                  constexpr auto read_one = [](TextReader& rr, void* c) {
                    if constexpr (IsVector<T>::value) {
                      return kOps<E>.read_text(rr, &static_cast<T*>(c)->emplace_back());
                    } else {
                      E e{};
                      if (!kOps<E>.read_text(rr, &e)) return false;
                      static_cast<T*>(c)->insert(std::move(e));
                      return true;
                    }
                  };
                  if constexpr (IsVector<T>::value) {
                    // The list grows as it is read (counting it ahead would
                    // read its text twice); a long one then gives back the
                    // room its elements do not take.
                    T& list = *static_cast<T*>(o);
                    if (!read_list_text(r, o, read_one)) return false;
                    if (list.size() > 16 && list.capacity() - list.size() > list.size() / 8) list.shrink_to_fit();
                    return true;
                  } else {
                    return read_list_text(r, o, read_one);
                  }
                },
                [](ValueReader& r, Value& v, void* o) {
                  if constexpr (IsVector<T>::value) {
                    if (const Array* a = v.if_array()) {
                      constexpr std::size_t kMost = (std::size_t{1} << 20) / sizeof(E);
                      static_cast<T*>(o)->reserve(a->size() < kMost ? a->size() : kMost);
                    }
                  }
                  return read_list_value(r, v, o, [](ValueReader& rr, Value& item, void* c) {
                    if constexpr (IsVector<T>::value) {
                      return kOps<E>.read_value(rr, item, &static_cast<T*>(c)->emplace_back());
                    } else {
                      E e{};
                      if (!kOps<E>.read_value(rr, item, &e)) return false;
                      static_cast<T*>(c)->insert(std::move(e));
                      return true;
                    }
                  });
                },
                [](std::string& out, const void* i) {
                  out.push_back('[');
                  bool first = true;
                  for (const E& e : *static_cast<const T*>(i)) {
                    if (!first) out.push_back(',');
                    first = false;
                    kOps<E>.write(out, &e);
                  }
                  out.push_back(']');
                }};
    ops.is_empty = &container_empty<T>;
    ops.inner = &kOps<E>;
    return ops;
  } else if constexpr (IsMap<T>::value) {
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    TypeOps ops{Shape::Map,
                [](TextReader& r, void* o) {
                  return read_map_text(r, o, [](TextReader& rr, std::string_view key, void* c) {
                    K k{};
                    if (!kOps<K>.key_from_text(rr, key, &k)) return false;
                    if (!rr.colon()) return false;
                    V val{};
                    if (!kOps<V>.read_text(rr, &val)) return false;
                    static_cast<T*>(c)->insert_or_assign(std::move(k), std::move(val));
                    return true;
                  });
                },
                [](ValueReader& r, Value& v, void* o) {
                  return read_map_value(r, v, o, [](ValueReader& rr, std::string& key, Value& item, void* c) {
                    K k{};
                    if (!kOps<K>.key_from_value(rr, key, &k)) return false;
                    V val{};
                    if (!kOps<V>.read_value(rr, item, &val)) return false;
                    static_cast<T*>(c)->insert_or_assign(std::move(k), std::move(val));
                    return true;
                  });
                },
                [](std::string& out, const void* i) {
                  out.push_back('{');
                  bool first = true;
                  for (const auto& [k, val] : *static_cast<const T*>(i)) {
                    if (!first) out.push_back(',');
                    first = false;
                    kOps<K>.write_key(out, &k);
                    out.push_back(':');
                    kOps<V>.write(out, &val);
                  }
                  out.push_back('}');
                }};
    ops.is_empty = &container_empty<T>;
    ops.inner = &kOps<V>;
    ops.key = &kOps<K>;
    return ops;
  } else if constexpr (Described<T>) {
    using D = std::remove_cvref_t<DescriptionOf<T>>;
    if constexpr (std::is_same_v<D, Record>) {
      TypeOps ops{Shape::Record,
                  [](TextReader& r, void* o) { return read_record_text(r, o, json_description(Tag<T>{})); },
                  [](ValueReader& r, Value& v, void* o) { return read_record_value(r, v, o, json_description(Tag<T>{})); },
                  [](std::string& out, const void* i) { write_record(out, i, json_description(Tag<T>{})); }};
      ops.record = &record_of<T>;
      return ops;
    } else if constexpr (std::is_same_v<D, Enum>) {
      TypeOps ops{Shape::Enum,
                  [](TextReader& r, void* o) { return read_enum_text(r, o, json_description(Tag<T>{})); },
                  [](ValueReader& r, Value& v, void* o) { return read_enum_value(r, v, o, json_description(Tag<T>{})); },
                  [](std::string& out, const void* i) { write_enum(out, i, json_description(Tag<T>{})); }};
      ops.enumeration = &enum_of<T>;
      ops.key_from_text = [](TextReader& r, std::string_view key, void* o) {
        return enum_key_from_text(r, key, o, json_description(Tag<T>{}));
      };
      ops.key_from_value = [](ValueReader& r, std::string& key, void* o) {
        return enum_key_from_value(r, key, o, json_description(Tag<T>{}));
      };
      ops.write_key = ops.write;
      return ops;
    } else {
      static_assert(std::is_same_v<D, TypeOps>, "json_description returns a Record, an Enum or TypeOps");
      return json_description(Tag<T>{});
    }
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type: describe it with json_description");
  }
}

//! Whether T's description is a TypeOps of its own (a Custom type).
template <class T>
constexpr bool has_own_ops() {
  if constexpr (Described<T>) {
    return std::is_same_v<std::remove_cvref_t<DescriptionOf<T>>, TypeOps>;
  } else {
    return false;
  }
}

//! Builds the value of a T for to_value; the cases follow make_ops_without_value.
template <class T>
bool make_value_of(ValueBuilder& b, const void* in, Value& out) {
  const T& v = *static_cast<const T*>(in);
  if constexpr (std::is_same_v<T, bool>) {
    out = Value(v);
  } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint16_t>) {
    out = Value(std::uint64_t{v});
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    out = Value(static_cast<long long>(v));
  } else if constexpr (std::is_same_v<T, double>) {
    out = f64_value(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return build_string_value(b, v, out);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    out = uuid_value(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    return build_any_value(b, v, out);
  } else if constexpr (std::is_same_v<T, std::array<bool, 3>>) {
    if (!b.enter()) return false;
    out = Value(Array{Value(v[0]), Value(v[1]), Value(v[2])});
    b.leave();
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out = Value();
      return true;
    }
    return build_value(b, kOps<typename T::value_type>, &*v, out);
  } else if constexpr (IsVector<T>::value || IsSet<T>::value) {
    if (!b.enter()) return false;
    Array items;
    items.reserve(v.size());
    for (const auto& e : v) {
      if (!build_value(b, kOps<typename T::value_type>, &e, items.emplace_back())) return false;
    }
    out = Value(std::move(items));
    b.leave();
  } else if constexpr (IsMap<T>::value) {
    if (!b.enter()) return false;
    Object members;
    members.reserve(v.size());
    for (const auto& [k, item] : v) {
      Value key;
      if (!build_value(b, kOps<typename T::key_type>, &k, key)) return false;
      Value& slot = members.push_back(std::move(key.as_string()), Value());
      if (!build_value(b, kOps<typename T::mapped_type>, &item, slot)) return false;
    }
    out = Value(std::move(members));
    b.leave();
  } else if constexpr (std::is_same_v<std::remove_cvref_t<DescriptionOf<T>>, Record>) {
    return build_record_value(b, in, json_description(Tag<T>{}), out);
  } else {
    static_assert(std::is_same_v<std::remove_cvref_t<DescriptionOf<T>>, Enum>);
    return build_enum_value(b, in, json_description(Tag<T>{}), out);
  }
  return true;
}

//! Adds the parts of a T to a fingerprint; the cases follow make_ops_without_value.
template <class T>
void print_of(Printer& p, const void* in) {
  const T& v = *static_cast<const T*>(in);
  if constexpr (std::is_same_v<T, bool>) {
    p.add_tag(v ? 1 : 0);
  } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint16_t>) {
    p.add(v);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    p.add(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
  } else if constexpr (std::is_same_v<T, double>) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    p.add(bits);
  } else if constexpr (std::is_same_v<T, std::string>) {
    p.add_text(v);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    p.add_bytes(v.bytes.data(), v.bytes.size());
  } else if constexpr (std::is_same_v<T, Value>) {
    print_written(p, kOps<T>, in);
  } else if constexpr (std::is_same_v<T, std::array<bool, 3>>) {
    p.add_tag((v[0] ? 1 : 0) | (v[1] ? 2 : 0) | (v[2] ? 4 : 0));
  } else if constexpr (IsOptional<T>::value) {
    p.add_tag(v ? 1 : 0);
    if (v) print(p, kOps<typename T::value_type>, &*v);
  } else if constexpr (IsVector<T>::value || IsSet<T>::value) {
    p.add(v.size());
    for (const auto& e : v) print(p, kOps<typename T::value_type>, &e);
  } else if constexpr (IsMap<T>::value) {
    p.add(v.size());
    for (const auto& [k, item] : v) {
      print(p, kOps<typename T::key_type>, &k);
      print(p, kOps<typename T::mapped_type>, &item);
    }
  } else if constexpr (std::is_same_v<std::remove_cvref_t<DescriptionOf<T>>, Record>) {
    print_record(p, in, json_description(Tag<T>{}));
  } else {
    static_assert(std::is_same_v<std::remove_cvref_t<DescriptionOf<T>>, Enum>);
    print_enum(p, in, json_description(Tag<T>{}));
  }
}

template <class T>
constexpr TypeOps make_ops() {
  TypeOps ops = make_ops_without_value<T>();
  if constexpr (!has_own_ops<T>()) {
    ops.make_value = &make_value_of<T>;
    ops.print = &print_of<T>;
  }
  return ops;
}

}  // namespace detail

// ----- documents -----

//! The position of `key` in the record's key list (exact bytes), or
//! "unknown field `{}`, expected {}" listing the keys in declaration order.
[[nodiscard]] std::expected<std::size_t, AppError> match_key(const Record& rec, std::string_view key);
//! The index of the variant named `name`, or "unknown variant `{}`, expected {}".
[[nodiscard]] std::expected<std::size_t, AppError> match_variant(const Enum& e, std::string_view name);

//! Reads a whole document holding a list of strings (a multiple-choice form answer).
[[nodiscard]] std::expected<std::vector<std::string>, AppError> string_list_from_str(std::string_view text);

//! Reads one whole document of type T from text.
template <class T>
[[nodiscard]] std::expected<T, AppError> from_text(std::string_view text) {
  T out{};
  TextReader r(text);
  if (!read_document(r, &out, kOps<T>)) return std::unexpected(r.take_error());
  return out;
}

//! Reads a T from a value (the value's content is moved out).
template <class T>
[[nodiscard]] std::expected<T, AppError> from_value(Value value) {
  T out{};
  ValueReader r;
  if (!kOps<T>.read_value(r, value, &out)) return std::unexpected(r.take_error());
  return out;
}

//! Reads a T at the reader's position (inside a hand-written reader).
template <class T>
bool read(TextReader& r, T& out) {
  return kOps<T>.read_text(r, &out);
}

namespace detail {

//! The length of the last text written of a T through write or to_json: the
//! next one reserves about as much, so that a large document is not copied
//! from buffer to buffer as it grows.
template <class T>
inline std::atomic<std::size_t> last_written{0};

template <class T>
void write_sized(std::string& out, const T& v) {
  const std::size_t start = out.size();
  const std::size_t hint = last_written<T>.load(std::memory_order_relaxed);
  if (hint > out.capacity() - start) out.reserve(start + hint + hint / 16);
  kOps<T>.write(out, &v);
  const std::size_t written = out.size() - start;
  if (written != hint) last_written<T>.store(written, std::memory_order_relaxed);
}

}  // namespace detail

//! Appends the compact JSON of `v`.
template <class T>
void write(std::string& out, const T& v) {
  detail::write_sized(out, v);
}

template <class T>
std::string to_json(const T& v) {
  std::string out;
  detail::write_sized(out, v);
  return out;
}

//! to_json(v), or the failure of a string in `v` that is not UTF-8 (such as
//! a file-system path), which no JSON text can hold: the record fails as a
//! whole rather than being written as text no reader takes back.
template <class T>
[[nodiscard]] std::expected<std::string, AppError> to_json_checked(const T& v);

template <class T>
Fingerprint fingerprint(const T& v) {
  Printer p;
  print(p, kOps<T>, &v);
  return p.finish();
}

//! The value that reading to_json(v) back would give, or the failure that
//! reading it would meet (without a position: there is no text).
template <class T>
[[nodiscard]] std::expected<Value, AppError> to_value(const T& v) {
  ValueBuilder b;
  Value out;
  if (!build_value(b, kOps<T>, &v, out)) return std::unexpected(b.take_error());
  return out;
}

template <class T>
[[nodiscard]] std::expected<std::string, AppError> to_json_checked(const T& v) {
  std::string text = to_json(v);
  if (os::is_valid_utf8(text)) return text;
  // Rare: find which string it was, with the words of its type.
  auto value = to_value(v);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::unexpected(AppError::from_text("invalid unicode code point"));
}

}  // namespace zintu::json
