#include "zintu/json/value.h"

#include <unordered_map>

namespace zintu::json {

Value::Value(long long n) noexcept {
  if (n < 0) {
    v_ = static_cast<std::int64_t>(n);
  } else {
    v_ = static_cast<std::uint64_t>(n);
  }
}

namespace {
// How many containers are being destroyed on this thread, one inside the other.
thread_local int t_release_depth = 0;
// Up to this depth destruction nests as usual; deeper, it goes through a work list.
constexpr int kNestedRelease = 64;
}  // namespace

void Value::release() noexcept {
  if (t_release_depth < kNestedRelease) {
    ++t_release_depth;
    v_.emplace<0>();
    --t_release_depth;
    return;
  }
  release_children();
}

void Value::release_children() noexcept {
  // Children that hold containers of their own are moved to a work list and
  // emptied there, so that destruction never nests.
  std::vector<Value> pending;
  auto take = [&pending](Value& v) {
    if (Array* a = v.if_array()) {
      for (Value& child : *a) {
        if (child.is_array() || child.is_object()) pending.push_back(std::move(child));
      }
      a->clear();
    } else if (Object* o = v.if_object()) {
      for (Member& m : *o) {
        if (m.value.is_array() || m.value.is_object()) pending.push_back(std::move(m.value));
      }
      o->members().clear();
    }
  };
  take(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    take(v);
  }
}

const Value* Object::find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Object::find(std::string_view key) {
  for (Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value& Object::insert_or_assign(std::string key, Value value) {
  if (Value* present = find(key)) {
    *present = std::move(value);
    return *present;
  }
  return push_back(std::move(key), std::move(value));
}

Value& Object::push_back(std::string key, Value value) {
  members_.push_back(Member{std::move(key), std::move(value)});
  return members_.back().value;
}

void Object::reserve(std::size_t n) { members_.reserve(n); }

namespace {

// Compares the scalar content of two values of the same kind, or reports that
// their children must be compared (arrays and objects of equal size).
enum class Shallow { Differ, Equal, Descend };

Shallow compare_shallow(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return Shallow::Differ;
  switch (a.kind()) {
    case Value::Kind::Null:
      return Shallow::Equal;
    case Value::Kind::Bool:
      return a.as_bool() == b.as_bool() ? Shallow::Equal : Shallow::Differ;
    case Value::Kind::U64:
      return a.as_u64() == b.as_u64() ? Shallow::Equal : Shallow::Differ;
    case Value::Kind::I64:
      return a.as_i64() == b.as_i64() ? Shallow::Equal : Shallow::Differ;
    case Value::Kind::F64:
      return a.as_f64() == b.as_f64() ? Shallow::Equal : Shallow::Differ;
    case Value::Kind::String:
      return a.as_string() == b.as_string() ? Shallow::Equal : Shallow::Differ;
    case Value::Kind::Array:
      return a.as_array().size() == b.as_array().size() ? Shallow::Descend : Shallow::Differ;
    case Value::Kind::Object:
      return a.as_object().size() == b.as_object().size() ? Shallow::Descend : Shallow::Differ;
  }
  return Shallow::Differ;
}

// Objects larger than this are matched through a hash index rather than by
// scanning, so that equality stays linear in the size of the input.
constexpr std::size_t kLinearComparison = 16;

}  // namespace

bool operator==(const Value& a, const Value& b) {
  // Pairs still to compare; children are pushed instead of recursed into.
  std::vector<std::pair<const Value*, const Value*>> pending;
  pending.emplace_back(&a, &b);
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    switch (compare_shallow(*x, *y)) {
      case Shallow::Differ:
        return false;
      case Shallow::Equal:
        continue;
      case Shallow::Descend:
        break;
    }
    if (x->is_array()) {
      const Array& xa = x->as_array();
      const Array& ya = y->as_array();
      for (std::size_t i = 0; i < xa.size(); ++i) pending.emplace_back(&xa[i], &ya[i]);
      continue;
    }
    const Object& xo = x->as_object();
    const Object& yo = y->as_object();
    if (xo.size() <= kLinearComparison) {
      for (const Member& m : xo) {
        const Value* other = yo.find(m.key);
        if (!other) return false;
        pending.emplace_back(&m.value, other);
      }
      continue;
    }
    std::unordered_map<std::string_view, const Value*> index;
    index.reserve(yo.size());
    for (const Member& m : yo) index.emplace(m.key, &m.value);
    for (const Member& m : xo) {
      auto it = index.find(m.key);
      if (it == index.end()) return false;
      pending.emplace_back(&m.value, it->second);
    }
  }
  return true;
}

}  // namespace zintu::json
