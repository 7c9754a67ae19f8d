#include "zintu/launch/paths.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>

namespace zintu::providers {

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view c = path.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) {
  return a.starts_with('/') == b.starts_with('/') && path_components(a) == path_components(b);
}

bool path_within(std::string_view path, std::string_view dir) {
  const auto a = path_components(path), b = path_components(dir);
  return path.starts_with('/') == dir.starts_with('/') && b.size() <= a.size() &&
         std::equal(b.begin(), b.end(), a.begin());
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

std::string parent_path(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return std::string(path);
  return std::string(slash == 0 ? std::string_view("/") : path.substr(0, slash));
}

std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> canonical_path(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

}  // namespace zintu::providers
