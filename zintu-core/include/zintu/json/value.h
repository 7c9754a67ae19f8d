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
// Storage. Every node is 24 bytes. A value built by hand keeps its strings and
// lists on the heap, each node owning its own. A document read from text keeps
// all of its nodes, strings and lists in one arena owned by the document's
// outermost value, and frees them together. The rules that keep this safe:
// - copying a value always gives an independent one (a copied document gets an
//   arena of its own);
// - moving a value out of a document (`Value x = std::move(doc["a"])`) copies
//   it, so that it outlives the document; moving a whole document or a value
//   built by hand takes its storage as it stands; take_from_document takes
//   one value out of a document with the document's whole storage;
// - whatever is stored into a document (an element pushed, a member set, a
//   string assigned) is copied into the document's arena; the document's own
//   nodes only ever point into its arena.
// A reference or view into a document (`const std::string_view s = ...`)
// lasts as long as the document and the node it points into.
//
// A Value is a plain value: distinct values may be used on distinct threads.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zintu::json {

class Value;
struct Member;
class String;
class Array;
class Object;

namespace internal {

class Arena;

//! The one layout of every node. Which union member holds the payload and
//! what `size_` counts follow from `kind_`.
struct Rep {
  union {
    void* ptr_;  // string bytes, array elements or object members
    std::uint64_t u_;
    std::int64_t i_;
    double d_;
    bool b_;
    char small_[8];  // a string of at most 7 bytes and its terminating NUL
  };
  std::uint32_t size_;
  std::uint8_t kind_;
  std::uint8_t flags_;
  std::uint16_t spare_;
  Arena* arena_;  // where the node's storage lives; null: the heap
};

enum : std::uint8_t {
  kOwnsArena = 1,  // the outermost value of a document: frees the arena
  kCapacity = 2,   // the storage is preceded by its capacity
  kInline = 4,     // a short string held in small_
};

constexpr std::uint8_t kStringKind = 5;
constexpr std::uint8_t kArrayKind = 6;
constexpr std::uint8_t kObjectKind = 7;

// Ownership of a node's storage (see the rules above). `dst` of the
// constructing forms is raw memory.
void node_copy(Rep& dst, const Rep& src);
void node_move(Rep& dst, Rep& src) noexcept;
void node_assign(Rep& dst, const Rep& src);
void node_assign_move(Rep& dst, Rep& src) noexcept;
void node_free(Rep& r) noexcept;
inline void node_destroy(Rep& r) noexcept {
  if (r.kind_ < kStringKind) return;
  if (r.arena_ != nullptr && !(r.flags_ & kOwnsArena)) return;  // the document frees it
  node_free(r);
}
inline void node_empty(Rep& r, std::uint8_t kind) noexcept {
  r.ptr_ = nullptr;
  r.size_ = 0;
  r.kind_ = kind;
  r.flags_ = kind == kStringKind ? kInline : 0;
  r.spare_ = 0;
  r.arena_ = nullptr;
}

struct Scalar : Rep {};
class Access;

}  // namespace internal

//! A string: the bytes (NUL-terminated) and their length. Reads like a
//! std::string_view, converts to std::string and std::string_view, and
//! compares with both.
class String : private internal::Rep {
 public:
  using value_type = char;
  using size_type = std::size_t;
  using const_iterator = const char*;
  using iterator = const char*;
  static constexpr std::size_t npos = std::string_view::npos;

  String() noexcept { internal::node_empty(*this, internal::kStringKind); small_[0] = 0; }
  String(std::string_view s);
  String(const char* s) : String(std::string_view(s)) {}
  String(const std::string& s) : String(std::string_view(s)) {}
  String(const String& o) { internal::node_copy(*this, o); }
  String(String&& o) noexcept { internal::node_move(*this, o); }
  String& operator=(const String& o) {
    internal::node_assign(*this, o);
    return *this;
  }
  String& operator=(String&& o) noexcept {
    internal::node_assign_move(*this, o);
    return *this;
  }
  String& operator=(std::string_view s) { return assign(s); }
  String& operator=(const std::string& s) { return assign(s); }
  String& operator=(const char* s) { return assign(s); }
  ~String() { internal::node_destroy(*this); }

  const char* data() const { return (flags_ & internal::kInline) ? small_ : static_cast<const char*>(ptr_); }
  const char* c_str() const { return data(); }
  std::size_t size() const { return size_; }
  std::size_t length() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data(), size_}; }
  operator std::string_view() const { return view(); }
  operator std::string() const { return std::string(view()); }
  std::string str() const { return std::string(view()); }

  const char* begin() const { return data(); }
  const char* end() const { return data() + size_; }
  char operator[](std::size_t i) const { return data()[i]; }
  char front() const { return data()[0]; }
  char back() const { return data()[size_ - 1]; }

  std::string substr(std::size_t pos = 0, std::size_t n = npos) const { return std::string(view().substr(pos, n)); }
  bool starts_with(std::string_view s) const { return view().starts_with(s); }
  bool starts_with(char c) const { return view().starts_with(c); }
  bool ends_with(std::string_view s) const { return view().ends_with(s); }
  bool ends_with(char c) const { return view().ends_with(c); }
  bool contains(std::string_view s) const { return view().find(s) != npos; }
  bool contains(char c) const { return view().find(c) != npos; }
  std::size_t find(std::string_view s, std::size_t pos = 0) const { return view().find(s, pos); }
  std::size_t find(char c, std::size_t pos = 0) const { return view().find(c, pos); }
  std::size_t rfind(std::string_view s, std::size_t pos = npos) const { return view().rfind(s, pos); }
  std::size_t rfind(char c, std::size_t pos = npos) const { return view().rfind(c, pos); }
  std::size_t find_first_of(std::string_view s, std::size_t pos = 0) const { return view().find_first_of(s, pos); }
  std::size_t find_first_not_of(std::string_view s, std::size_t pos = 0) const {
    return view().find_first_not_of(s, pos);
  }
  int compare(std::string_view s) const { return view().compare(s); }

  // Changes; the bytes stay where the string lives (its document or the heap).
  String& assign(std::string_view s);
  String& append(std::string_view s);
  String& operator+=(std::string_view s) { return append(s); }
  String& operator+=(char c) { return append(std::string_view(&c, 1)); }
  void push_back(char c) { append(std::string_view(&c, 1)); }
  void clear() { assign(std::string_view()); }

  friend bool operator==(const String& a, const String& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const String& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const String& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const String& a, const char* b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const String& a, const String& b) noexcept { return a.view() <=> b.view(); }
  friend std::strong_ordering operator<=>(const String& a, std::string_view b) noexcept { return a.view() <=> b; }
  friend std::strong_ordering operator<=>(const String& a, const std::string& b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const String& a, const char* b) noexcept {
    return a.view() <=> std::string_view(b);
  }

 private:
  friend class Value;
  friend class internal::Access;
};

std::string operator+(const String& a, std::string_view b);
std::string operator+(std::string_view a, const String& b);
std::string operator+(const String& a, const char* b);
std::string operator+(const char* a, const String& b);
std::string operator+(const String& a, const std::string& b);
std::string operator+(const std::string& a, const String& b);
std::ostream& operator<<(std::ostream& os, const String& s);

//! A list of values with the members of a vector that callers use.
class Array : private internal::Rep {
 public:
  using value_type = Value;
  using size_type = std::size_t;
  using iterator = Value*;
  using const_iterator = const Value*;
  using reference = Value&;
  using const_reference = const Value&;
  using reverse_iterator = std::reverse_iterator<Value*>;
  using const_reverse_iterator = std::reverse_iterator<const Value*>;

  Array() noexcept { internal::node_empty(*this, internal::kArrayKind); }
  Array(std::initializer_list<Value> items);
  Array(std::size_t n, const Value& v);
  template <class It>
    requires(!std::is_integral_v<It>)
  Array(It first, It last);
  Array(const Array& o) { internal::node_copy(*this, o); }
  Array(Array&& o) noexcept { internal::node_move(*this, o); }
  Array& operator=(const Array& o) {
    internal::node_assign(*this, o);
    return *this;
  }
  Array& operator=(Array&& o) noexcept {
    internal::node_assign_move(*this, o);
    return *this;
  }
  ~Array() { internal::node_destroy(*this); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const;
  Value* data() { return static_cast<Value*>(ptr_); }
  const Value* data() const { return static_cast<const Value*>(ptr_); }
  Value* begin() { return data(); }
  inline Value* end();
  const Value* begin() const { return data(); }
  inline const Value* end() const;
  inline reverse_iterator rbegin();
  inline reverse_iterator rend();
  inline const_reverse_iterator rbegin() const;
  inline const_reverse_iterator rend() const;
  inline Value& operator[](std::size_t i);
  inline const Value& operator[](std::size_t i) const;
  inline Value& front();
  inline const Value& front() const;
  inline Value& back();
  inline const Value& back() const;

  void push_back(const Value& v);
  void push_back(Value&& v);
  template <class... A>
  Value& emplace_back(A&&... a);
  void pop_back();
  void reserve(std::size_t n);
  void resize(std::size_t n);
  void clear();
  Value* erase(const Value* pos);
  Value* erase(const Value* first, const Value* last);
  Value* insert(const Value* pos, Value v);
  //! Removes the elements for which `pred` holds; how many went.
  template <class Pred>
  std::size_t erase_if(Pred pred);

  friend bool operator==(const Array& a, const Array& b);

 private:
  friend class Value;
  friend class internal::Access;
};

//! An object: members in first-occurrence order, each key once. `members()`
//! is the object itself, seen as its list of members.
class Object : private internal::Rep {
 public:
  using value_type = Member;
  using size_type = std::size_t;
  using iterator = Member*;
  using const_iterator = const Member*;
  using reverse_iterator = std::reverse_iterator<Member*>;
  using const_reverse_iterator = std::reverse_iterator<const Member*>;

  Object() noexcept { internal::node_empty(*this, internal::kObjectKind); }
  Object(const Object& o) { internal::node_copy(*this, o); }
  Object(Object&& o) noexcept { internal::node_move(*this, o); }
  Object& operator=(const Object& o) {
    internal::node_assign(*this, o);
    return *this;
  }
  Object& operator=(Object&& o) noexcept {
    internal::node_assign_move(*this, o);
    return *this;
  }
  ~Object() { internal::node_destroy(*this); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  //! The value under `key`, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  //! A new key goes last; a present key keeps its place and takes `value`.
  Value& insert_or_assign(std::string_view key, Value value);
  //! Appends without looking for `key`: the caller knows it is absent.
  Value& push_back(std::string_view key, Value value);
  void push_back(Member m);
  void reserve(std::size_t n);

  Object& members() { return *this; }
  const Object& members() const { return *this; }
  Member* data() { return static_cast<Member*>(ptr_); }
  const Member* data() const { return static_cast<const Member*>(ptr_); }
  Member* begin() { return data(); }
  inline Member* end();
  const Member* begin() const { return data(); }
  inline const Member* end() const;
  inline reverse_iterator rbegin();
  inline reverse_iterator rend();
  inline const_reverse_iterator rbegin() const;
  inline const_reverse_iterator rend() const;
  inline Member& operator[](std::size_t i);
  inline const Member& operator[](std::size_t i) const;
  inline Member& front();
  inline const Member& front() const;
  inline Member& back();
  inline const Member& back() const;
  void pop_back();
  void clear();
  Member* erase(const Member* pos);
  Member* erase(const Member* first, const Member* last);
  //! Removes the members for which `pred` holds; how many went.
  template <class Pred>
  std::size_t erase_if(Pred pred);

 private:
  friend class Value;
  friend class internal::Access;
};

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

  Value() noexcept { scalar(0); }
  Value(std::nullptr_t) noexcept { scalar(0); }
  Value(bool b) noexcept {
    scalar(1);
    c_.b_ = b;
  }
  // Integers: non-negative ones are held as U64, negative ones as I64.
  Value(int n) noexcept : Value(static_cast<long long>(n)) {}
  Value(long n) noexcept : Value(static_cast<long long>(n)) {}
  Value(long long n) noexcept {
    if (n < 0) {
      scalar(3);
      c_.i_ = n;
    } else {
      scalar(2);
      c_.u_ = static_cast<std::uint64_t>(n);
    }
  }
  Value(unsigned n) noexcept : Value(static_cast<unsigned long long>(n)) {}
  Value(unsigned long n) noexcept : Value(static_cast<unsigned long long>(n)) {}
  Value(unsigned long long n) noexcept {
    scalar(2);
    c_.u_ = n;
  }
  Value(double d) noexcept {
    scalar(4);
    c_.d_ = d;
  }
  Value(const std::string& s) : Value(String(s)) {}
  Value(std::string_view s) : Value(String(s)) {}
  Value(const char* s) : Value(String(s)) {}
  Value(const String& s) { internal::node_copy(rep(), s); }
  Value(String&& s) noexcept { internal::node_move(rep(), s); }
  Value(const Array& a) { internal::node_copy(rep(), a); }
  Value(Array&& a) noexcept { internal::node_move(rep(), a); }
  Value(const Object& o) { internal::node_copy(rep(), o); }
  Value(Object&& o) noexcept { internal::node_move(rep(), o); }

  Value(const Value& o) { internal::node_copy(rep(), o.rep()); }
  Value(Value&& o) noexcept { internal::node_move(rep(), o.rep()); }
  Value& operator=(const Value& o) {
    internal::node_assign(rep(), o.rep());
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    internal::node_assign_move(rep(), o.rep());
    return *this;
  }
  // Deeply nested containers are taken apart without recursion (copying does
  // recurse; values read from text are at most 127 levels deep).
  ~Value() { internal::node_destroy(rep()); }

  Kind kind() const { return static_cast<Kind>(c_.kind_); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::U64 || kind() == Kind::I64 || kind() == Kind::F64; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Checked access: nullptr when the value is of another kind.
  const bool* if_bool() const { return is_bool() ? &c_.b_ : nullptr; }
  const std::uint64_t* if_u64() const { return kind() == Kind::U64 ? &c_.u_ : nullptr; }
  const std::int64_t* if_i64() const { return kind() == Kind::I64 ? &c_.i_ : nullptr; }
  const double* if_f64() const { return kind() == Kind::F64 ? &c_.d_ : nullptr; }
  const String* if_string() const { return is_string() ? &s_ : nullptr; }
  String* if_string() { return is_string() ? &s_ : nullptr; }
  const Array* if_array() const { return is_array() ? &a_ : nullptr; }
  Array* if_array() { return is_array() ? &a_ : nullptr; }
  const Object* if_object() const { return is_object() ? &o_ : nullptr; }
  Object* if_object() { return is_object() ? &o_ : nullptr; }

  // Unchecked access: the value must be of that kind.
  bool as_bool() const { return c_.b_; }
  std::uint64_t as_u64() const { return c_.u_; }
  std::int64_t as_i64() const { return c_.i_; }
  double as_f64() const { return c_.d_; }
  const String& as_string() const { return s_; }
  String& as_string() { return s_; }
  const Array& as_array() const { return a_; }
  Array& as_array() { return a_; }
  const Object& as_object() const { return o_; }
  Object& as_object() { return o_; }

  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class internal::Access;
  void scalar(std::uint8_t kind) noexcept {
    c_.u_ = 0;
    c_.size_ = 0;
    c_.kind_ = kind;
    c_.flags_ = 0;
    c_.spare_ = 0;
    c_.arena_ = nullptr;
  }
  internal::Rep& rep() { return c_; }
  const internal::Rep& rep() const { return c_; }

  union {
    internal::Scalar c_;
    String s_;
    Array a_;
    Object o_;
  };
};

static_assert(sizeof(Value) == 24);

struct Member {
  String key;
  Value value;
};

//! `part`, a value inside `document` (a member's value, an element, or one
//! nested deeper), taken out without a copy: it takes over the document's
//! storage, the rest of the document staying in it, unreachable, until the
//! result goes, and `document` is left null. An answer of a megabyte is thus
//! held once, not twice, while it is taken out of its message. For a
//! document built by hand, or a part that is a scalar or a short string, it
//! is a plain move of `part`, and `document` is left as it is.
[[nodiscard]] Value take_from_document(Value& document, Value& part);

//! How many arrays and objects nest at the deepest point of `value`: 0 for a
//! scalar, 1 for `[]` or `{"a":1}`, 2 for `[[]]`. Walks without recursion.
std::size_t nesting_depth(const Value& value);

//! The member `key` of `value` when `value` is an object that has one;
//! nullptr otherwise (another kind of value, or no such member).
inline const Value* member(const Value& value, std::string_view key) {
  const Object* object = value.if_object();
  return object == nullptr ? nullptr : object->find(key);
}

inline Value* Array::end() { return data() + size_; }
inline const Value* Array::end() const { return data() + size_; }
inline Array::reverse_iterator Array::rbegin() { return reverse_iterator(end()); }
inline Array::reverse_iterator Array::rend() { return reverse_iterator(begin()); }
inline Array::const_reverse_iterator Array::rbegin() const { return const_reverse_iterator(end()); }
inline Array::const_reverse_iterator Array::rend() const { return const_reverse_iterator(begin()); }
inline Member* Object::end() { return data() + size_; }
inline const Member* Object::end() const { return data() + size_; }
inline Object::reverse_iterator Object::rbegin() { return reverse_iterator(end()); }
inline Object::reverse_iterator Object::rend() { return reverse_iterator(begin()); }
inline Object::const_reverse_iterator Object::rbegin() const { return const_reverse_iterator(end()); }
inline Object::const_reverse_iterator Object::rend() const { return const_reverse_iterator(begin()); }
inline Member& Object::operator[](std::size_t i) { return data()[i]; }
inline const Member& Object::operator[](std::size_t i) const { return data()[i]; }
inline Member& Object::front() { return data()[0]; }
inline const Member& Object::front() const { return data()[0]; }
inline Member& Object::back() { return data()[size_ - 1]; }
inline const Member& Object::back() const { return data()[size_ - 1]; }
inline Value& Array::operator[](std::size_t i) { return data()[i]; }
inline const Value& Array::operator[](std::size_t i) const { return data()[i]; }
inline Value& Array::front() { return data()[0]; }
inline const Value& Array::front() const { return data()[0]; }
inline Value& Array::back() { return data()[size_ - 1]; }
inline const Value& Array::back() const { return data()[size_ - 1]; }

template <class... A>
Value& Array::emplace_back(A&&... a) {
  push_back(Value(std::forward<A>(a)...));
  return back();
}

template <class It>
  requires(!std::is_integral_v<It>)
Array::Array(It first, It last) {
  internal::node_empty(*this, internal::kArrayKind);
  for (; first != last; ++first) push_back(Value(*first));
}

template <class Pred>
std::size_t Array::erase_if(Pred pred) {
  Value* out = begin();
  for (Value* in = begin(); in != end(); ++in) {
    if (pred(static_cast<const Value&>(*in))) continue;
    if (out != in) *out = std::move(*in);
    ++out;
  }
  const std::size_t gone = static_cast<std::size_t>(end() - out);
  erase(out, end());
  return gone;
}

template <class Pred>
std::size_t Object::erase_if(Pred pred) {
  Member* out = begin();
  for (Member* in = begin(); in != end(); ++in) {
    if (pred(static_cast<const Member&>(*in))) continue;
    if (out != in) *out = std::move(*in);
    ++out;
  }
  const std::size_t gone = static_cast<std::size_t>(end() - out);
  erase(out, end());
  return gone;
}

}  // namespace zintu::json

template <>
struct std::hash<zintu::json::String> {
  std::size_t operator()(const zintu::json::String& s) const noexcept { return std::hash<std::string_view>()(s); }
};
