#pragma once
// The JSON value: null, boolean, number (held as an unsigned 64-bit integer, a
// negative signed 64-bit integer or a 64-bit float, never converted between
// them), string, array, and object.
//
// An object keeps its members in the order in which their keys first occurred;
// setting a key that is present keeps its place and takes the new value. Two
// values are equal when they are of the same kind and hold equal content: the
// integer 1 and the float 1.0 differ; the order of an object's members does not
// matter. Equality and writing walk nested values without recursion, so no
// depth of nesting can exhaust the stack.
//
// A Value is a plain value with no shared state; distinct values may be used on
// distinct threads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zintu::json {

class Value;
struct Member;
using Array = std::vector<Value>;

//! An object: members in first-occurrence order, each key once.
// Member is incomplete here, so everything that touches the vector is defined
// after it, below.
class Object {
 public:
  Object();
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  std::size_t size() const;
  bool empty() const;

  //! The value under `key`, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  //! A new key goes last; a present key keeps its place and takes `value`.
  Value& insert_or_assign(std::string key, Value value);
  //! Appends without looking for `key`: the caller knows it is absent.
  Value& push_back(std::string key, Value value);
  void reserve(std::size_t n);

  std::vector<Member>& members() { return members_; }
  const std::vector<Member>& members() const { return members_; }
  Member* begin();
  Member* end();
  const Member* begin() const;
  const Member* end() const;

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : v_(b) {}
  // Integers: non-negative ones are held as U64, negative ones as I64.
  Value(int n) noexcept : Value(static_cast<long long>(n)) {}
  Value(long n) noexcept : Value(static_cast<long long>(n)) {}
  Value(long long n) noexcept;
  Value(unsigned n) noexcept : v_(std::uint64_t{n}) {}
  Value(unsigned long n) noexcept : v_(std::uint64_t{n}) {}
  Value(unsigned long long n) noexcept : v_(std::uint64_t{n}) {}
  Value(double d) noexcept : v_(d) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) noexcept : v_(std::move(a)) {}
  Value(Object o) noexcept : v_(std::move(o)) {}

  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Deeply nested containers are taken apart without recursion (copying does
  // recurse; values read from text are at most 127 levels deep).
  ~Value() {
    if (v_.index() >= 6) release();
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::U64 || kind() == Kind::I64 || kind() == Kind::F64; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Checked access: nullptr when the value is of another kind.
  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const std::uint64_t* if_u64() const { return std::get_if<std::uint64_t>(&v_); }
  const std::int64_t* if_i64() const { return std::get_if<std::int64_t>(&v_); }
  const double* if_f64() const { return std::get_if<double>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  std::string* if_string() { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }

  // Unchecked access: the value must be of that kind.
  bool as_bool() const { return *std::get_if<bool>(&v_); }
  std::uint64_t as_u64() const { return *std::get_if<std::uint64_t>(&v_); }
  std::int64_t as_i64() const { return *std::get_if<std::int64_t>(&v_); }
  double as_f64() const { return *std::get_if<double>(&v_); }
  const std::string& as_string() const { return *std::get_if<std::string>(&v_); }
  std::string& as_string() { return *std::get_if<std::string>(&v_); }
  const Array& as_array() const { return *std::get_if<Array>(&v_); }
  Array& as_array() { return *std::get_if<Array>(&v_); }
  const Object& as_object() const { return *std::get_if<Object>(&v_); }
  Object& as_object() { return *std::get_if<Object>(&v_); }

  friend bool operator==(const Value& a, const Value& b);

 private:
  void release() noexcept;
  void release_children() noexcept;

  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
};

inline Object::Object() = default;
inline Object::Object(const Object&) = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object&) = default;
inline Object& Object::operator=(Object&&) noexcept = default;
inline Object::~Object() = default;
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Member* Object::begin() { return members_.data(); }
inline Member* Object::end() { return members_.data() + members_.size(); }
inline const Member* Object::begin() const { return members_.data(); }
inline const Member* Object::end() const { return members_.data() + members_.size(); }

}  // namespace zintu::json
