/*
 * Splits a relative path at its slashes and refuses it whole if a component is empty, too long,
 * "." or "..", so no component names a parent directory.
 */
#include "zintu/filesystem/relative_path.h"

namespace zintu::projects {

[[nodiscard]] std::expected<std::vector<std::string>, StoreError> validate_relative_path(std::string_view path) {
  const auto refuse = [&] { return std::unexpected(StoreError::unsafe_path(std::string(path))); };
  if (path.empty() || path.size() > 4096 || path.find('\0') != std::string_view::npos) return refuse();
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view piece =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Empty pieces come from a leading, trailing or doubled slash, so "/a", "a/" and "a//b" are
    // refused.
    if (piece.empty() || piece.size() > 255 || piece == "." || piece == "..") return refuse();
    parts.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

}  // namespace zintu::projects
