/*
 * Adds one empty entry under `extensions` to a capabilities value and returns the result; input
 * that is no object starts from an empty one.
 */
#include "bridge/tasks_extension.h"

namespace zintu::bridge {

json::Value enable_tasks_extension(json::Value capabilities) {
  if (!capabilities.is_object()) capabilities = json::Object{};
  json::Object& caps = capabilities.as_object();
  json::Value* extensions = caps.find("extensions");
  // An `extensions` member of another type is replaced, since `as_object` below needs an object.
  if (!extensions || !extensions->is_object()) extensions = &caps.insert_or_assign("extensions", json::Object{});
  extensions->as_object().insert_or_assign(std::string(kTasksExtension), json::Object{});
  return capabilities;
}

}  // namespace zintu::bridge
