/*
 * Wraps calls to the saved-variable store into JSON replies: each answer function makes its store
 * calls, passes the first error back unchanged, and otherwise lists the resulting names. The
 * change path goes straight to the store call, while the listing path checks access first.
 */
#include "environment/replies.h"

#include "environment/desktop_environments.h"
#include "host/handle.h"

namespace zintu::environment {
namespace {

// Takes the vector by value so each string can be moved into the array; order is kept, and no
// names give an empty array, not null.
json::Value names_value(std::vector<std::string> names) {
  json::Array list;
  list.reserve(names.size());
  for (std::string& name : names) list.emplace_back(std::move(name));
  return json::Value(std::move(list));
}

}  // namespace

[[nodiscard]] std::expected<json::Value, AppError> answer_environment_change(host::Host& host, const Uuid& desktop,
                                                               std::string_view name,
                                                               std::optional<std::string_view> value) {
  auto names = set_desktop_environment_variable(host, false, desktop, name, value);
  if (!names) return std::unexpected(std::move(names.error()));
  json::Object reply;
  reply.push_back("names", names_value(std::move(*names)));
  // Running processes keep what they were started with.
  reply.push_back("applies", json::Value("next_launch"));
  return json::Value(std::move(reply));
}

[[nodiscard]] std::expected<json::Value, AppError> answer_environment_names(host::Host& host, const Uuid& desktop) {
  // The listing call below receives only the data directory and the desktop, so access has to be
  // settled before it.
  if (auto allowed = check_environment_settings_access(host, false, desktop); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  auto names = list_desktop_environment_names(host::data_dir_of(host), desktop);
  if (!names) return std::unexpected(std::move(names.error()));
  json::Object reply;
  reply.push_back("names", names_value(std::move(*names)));
  return json::Value(std::move(reply));
}

}  // namespace zintu::environment
