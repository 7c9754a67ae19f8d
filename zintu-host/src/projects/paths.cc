/*
 * Splits paths into components and answers every comparison on those lists, from the text alone
 * and without touching the file system.
 */
#include "projects/paths.h"

#include <algorithm>

namespace zintu::host_projects {

// The parts are views into `path`, so its bytes must outlive them. "./a/./b" gives ".", "a", "b",
// while an empty path gives no parts.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.push_back("/");
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(at, end - at);
    // A leading "." of a relative path is kept, as it names where the path starts.
    if (!name.empty() && (name != "." || (at == 0 && parts.empty()))) parts.push_back(name);
    at = end + 1;
  }
  return parts;
}

bool same_path(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

bool path_starts_with(std::string_view path, std::string_view prefix) {
  const auto whole = path_components(path);
  const auto head = path_components(prefix);
  // The size test keeps std::equal inside `whole`. "/ab" does not start with "/a", but an empty
  // prefix matches every path.
  return head.size() <= whole.size() && std::equal(head.begin(), head.end(), whole.begin());
}

bool absolute_plain_path(std::string_view path) {
  const auto parts = path_components(path);
  // Testing for empty first keeps front() and begin() + 1 valid; "/" alone passes.
  if (parts.empty() || parts.front() != "/") return false;
  return std::none_of(parts.begin() + 1, parts.end(), [](std::string_view p) { return p == ".."; });
}

}  // namespace zintu::host_projects
