#include "zintu/launch/output.h"

#include <fmt/format.h>

#include "zintu/json/uuid.h"
#include "zintu/json/writer.h"
#include "zintu/launch/text.h"
#include "zintu/os/utf8.h"

namespace zintu::providers {
namespace {

// An element of a content array: a string, an object's "text" string, or compact JSON.
std::string content_element_text(const json::Value& element) {
  if (const auto* s = element.if_string()) return *s;
  if (const json::Value* text = member(element, "text"); text != nullptr && text->is_string()) {
    return text->as_string();
  }
  return json::to_text(element);
}

}  // namespace

const json::Value* json_member(const json::Value& value, std::string_view key) {
  const json::Object* o = value.if_object();
  return o == nullptr ? nullptr : o->find(key);
}

const json::String* json_string_member(const json::Value& value, std::string_view key) {
  const json::Value* m = json_member(value, key);
  return m == nullptr ? nullptr : m->if_string();
}

void json_remove_member(json::Object& object, std::string_view key) {
  auto& members = object.members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].key != key) continue;
    if (i + 1 != members.size()) members[i] = std::move(members.back());
    members.pop_back();
    return;
  }
}

std::string content_to_text(const json::Value& value) {
  if (value.is_null()) return {};
  if (const auto* s = value.if_string()) return *s;
  if (const json::Array* array = value.if_array()) {
    std::string out;
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i > 0) out += '\n';
      out += content_element_text((*array)[i]);
    }
    return out;
  }
  if (const json::Value* text = member(value, "text"); text != nullptr && text->is_string()) {
    return text->as_string();
  }
  return json::to_text(value);
}

std::optional<std::string_view> first_string_field(const json::Value& value, Keys keys) {
  for (std::string_view key : keys) {
    const json::Value* v = member(value, key);
    if (v != nullptr && v->is_string()) return std::string_view(v->as_string());
  }
  return std::nullopt;
}

std::optional<std::uint64_t> first_u64_field(const json::Value& value, Keys keys) {
  for (std::string_view key : keys) {
    const json::Value* v = member(value, key);
    if (v != nullptr && v->if_u64() != nullptr) return v->as_u64();
  }
  return std::nullopt;
}

std::optional<double> first_f64_field(const json::Value& value, Keys keys) {
  for (std::string_view key : keys) {
    const json::Value* v = member(value, key);
    if (v == nullptr) continue;
    if (const std::uint64_t* u = v->if_u64()) return static_cast<double>(*u);
    if (const std::int64_t* i = v->if_i64()) return static_cast<double>(*i);
    if (const double* f = v->if_f64()) return *f;
  }
  return std::nullopt;
}

std::string truncate_for_display(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  const std::size_t cut = os::utf8_floor(text, limit);
  return fmt::format("{}… [truncated {} bytes]", text.substr(0, cut), text.size() - cut);
}

std::string new_uuid_text() { return new_id().to_string(); }

}  // namespace zintu::providers
