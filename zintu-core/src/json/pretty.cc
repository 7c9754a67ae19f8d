/*
 * Renders a Value as indented JSON, two spaces per level, by walking arrays and objects
 * recursively; other kinds go to write_value. `depth` is the level of the container's own
 * brackets, so its items sit one deeper and the closing bracket returns to it. No newline follows
 * the last character.
 */
#include "zintu/json/pretty.h"

#include "zintu/json/writer.h"

namespace zintu::json {

namespace {

void pretty(std::string& out, const Value& value, std::size_t depth) {
  auto newline = [&out](std::size_t level) {
    out.push_back('\n');
    out.append(level * 2, ' ');
  };
  if (const Array* array = value.if_array()) {
    // Empty containers stay on one line, as [] and {}.
    if (array->empty()) {
      out.append("[]");
      return;
    }
    out.push_back('[');
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i) out.push_back(',');
      newline(depth + 1);
      pretty(out, (*array)[i], depth + 1);
    }
    newline(depth);
    out.push_back(']');
    return;
  }
  if (const Object* object = value.if_object()) {
    if (object->empty()) {
      out.append("{}");
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const Member& m : *object) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      write_string(out, m.key);
      out.append(": ");
      pretty(out, m.value, depth + 1);
    }
    newline(depth);
    out.push_back('}');
    return;
  }
  write_value(out, value);
}

}  // namespace

std::string to_pretty_text(const Value& value) {
  std::string out;
  pretty(out, value, 0);
  return out;
}

}  // namespace zintu::json
