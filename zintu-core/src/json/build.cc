// to_value: the value of a described object built directly, as the compact
// text of the object would read back.

#include <cmath>
#include <utility>

#include "zintu/json/codec.h"
#include "zintu/os/utf8.h"

namespace zintu::json {

bool ValueBuilder::fail(std::string message) {
  error_ = std::move(message);
  return false;
}

bool ValueBuilder::enter() {
  if (--depth_ == 0) return fail("recursion limit exceeded");
  return true;
}

bool ValueBuilder::check_utf8(std::string_view text) {
  return os::is_valid_utf8(text) || fail("invalid unicode code point");
}

AppError ValueBuilder::take_error() { return AppError::from_failure({std::move(error_), {}}); }

bool build_value(ValueBuilder& b, const TypeOps& ops, const void* in, Value& out) {
  if (ops.make_value) return ops.make_value(b, in, out);
  // A type of its own without a builder: its text, read back.
  std::string text;
  ops.write(text, in);
  auto read = parse_value(text);
  if (!read) return b.fail(read.error().message());
  // Read back on its own, the value took a fresh nesting budget; the copy
  // counts its levels from where it stands.
  return build_any_value(b, *read, out);
}

bool build_record_value(ValueBuilder& b, const void* in, const Record& rec, Value& out) {
  if (!b.enter()) return false;
  Object members;
  members.reserve(rec.fields.size());
  for (const Field& f : rec.fields) {
    const void* member = f.locate(const_cast<void*>(in));
    if ((f.flags & kOmitEmpty) && f.ops->is_empty && f.ops->is_empty(member)) continue;
    if (f.skip_write && f.skip_write(member)) continue;
    Value& slot = members.push_back(std::string(f.name), Value());
    if (!build_value(b, *f.ops, member, slot)) return false;
  }
  out = Value(std::move(members));
  b.leave();
  return true;
}

bool build_enum_value(ValueBuilder& b, const void* in, const Enum& e, Value& out) {
  const Variant& v = e.variants[static_cast<std::size_t>(e.index_of(in))];
  if (v.kind == VariantKind::Unit) {
    out = Value(std::string(v.name));
    return true;
  }
  if (!b.enter()) return false;
  Object wrapper;
  Value& slot = wrapper.push_back(std::string(v.name), Value());
  if (!build_value(b, *v.payload, v.payload_of(in), slot)) return false;
  out = Value(std::move(wrapper));
  b.leave();
  return true;
}

bool build_any_value(ValueBuilder& b, const Value& in, Value& out) {
  switch (in.kind()) {
    case Value::Kind::Null:
    case Value::Kind::Bool:
    case Value::Kind::U64:
    case Value::Kind::I64:
      out = in;
      return true;
    case Value::Kind::F64:
      out = f64_value(in.as_f64());
      return true;
    case Value::Kind::String:
      return build_string_value(b, in.as_string(), out);
    case Value::Kind::Array: {
      if (!b.enter()) return false;
      Array items;
      items.reserve(in.as_array().size());
      for (const Value& item : in.as_array()) {
        if (!build_any_value(b, item, items.emplace_back())) return false;
      }
      out = Value(std::move(items));
      b.leave();
      return true;
    }
    case Value::Kind::Object: {
      if (!b.enter()) return false;
      Object members;
      members.reserve(in.as_object().size());
      for (const Member& m : in.as_object()) {
        if (!b.check_utf8(m.key)) return false;
        // An object holds each key once, so the copy needs no look-up.
        if (!build_any_value(b, m.value, members.push_back(m.key, Value()))) return false;
      }
      out = Value(std::move(members));
      b.leave();
      return true;
    }
  }
  return true;
}

bool build_string_value(ValueBuilder& b, std::string_view s, Value& out) {
  if (!b.check_utf8(s)) return false;
  // Straight into the value's own string: a text of a megabyte is then
  // copied once, not first into a std::string of its own.
  out = Value(s);
  return true;
}

Value f64_value(double d) { return std::isfinite(d) ? Value(d) : Value(); }

Value uuid_value(const Uuid& id) {
  std::string text(36, '\0');
  id.format_to(text.data());
  return Value(std::move(text));
}

}  // namespace zintu::json
