/*
 * Splits paths at "/" and drops empty pieces, then compares or rebuilds them from those pieces.
 * Both comparisons and the parent lookup share this one split, while joining works on the raw
 * text. The pieces are views into the caller's string, which must outlive them.
 */
#include "projects/paths.h"

#include <algorithm>

namespace zintu::projects {

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

bool path_within(std::string_view inner, std::string_view outer) {
  const auto i = path_components(inner);
  const auto o = path_components(outer);
  // The size test comes first because std::equal reads o.size() elements from i. Whole components
  // are compared, so "/ab" is not within "/a".
  return i.size() >= o.size() && std::equal(o.begin(), o.end(), i.begin());
}

std::optional<std::string> parent_dir(std::string_view path) {
  auto parts = path_components(path);
  if (parts.empty()) return std::nullopt;
  parts.pop_back();
  std::string out;
  for (std::string_view p : parts) {
    out.push_back('/');
    out.append(p);
  }
  return out.empty() ? std::string("/") : out;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.ends_with('/')) out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace zintu::projects
