#include "tui/paths.h"

#include <vector>

namespace zintu::tui {

namespace {

struct Components {
  bool root = false;
  std::vector<std::string_view> parts;
};

// Splits like the usual path iterators: a leading "." of a relative path is
// kept, every other "." and every empty part is dropped.
Components components(std::string_view path) {
  Components c;
  c.root = path.starts_with('/');
  bool first = true;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (!part.empty() && (part != "." || (first && !c.root))) c.parts.push_back(part);
    first = false;
  }
  return c;
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) {
  const Components ca = components(a);
  const Components cb = components(b);
  return ca.root == cb.root && ca.parts == cb.parts;
}

std::optional<std::string> parent_path(std::string_view path) {
  const Components c = components(path);
  if (c.parts.empty()) return std::nullopt;
  std::string out = c.root ? "/" : "";
  for (std::size_t i = 0; i + 1 < c.parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(c.parts[i]);
  }
  return out;
}

}  // namespace zintu::tui
