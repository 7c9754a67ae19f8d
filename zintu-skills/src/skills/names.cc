/*
 * Holds the naming rules for skills, paths and revisions, using plain ASCII byte tests that do not
 * depend on the locale. Skill names and relative paths both end up in validate_path_component, so
 * the reserved names are kept in one place. The validators only accept or reject; they never
 * repair a name.
 */
#include "zintu/skills/names.h"

#include <fmt/format.h>

namespace zintu::skills {
namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The lowered copy makes the test ignore case. Only the part before the first dot is compared with
// the Windows device names, so "CON.txt" and "com1.tar.gz" are reserved while "com10" is not.
// ".git" must match whole, so ".gitignore" passes.
bool is_reserved(std::string_view component) {
  const std::string lower = ascii_lower(component);
  if (lower == ".git") return true;
  if (lower.size() >= 7 && lower.starts_with(".zintu-")) return true;
  const std::string_view stem = std::string_view(lower).substr(0, lower.find('.'));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' && stem[3] <= '9';
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The length must be exactly n, and uppercase digits are refused.
bool is_lower_hex(std::string_view text, std::size_t n) {
  if (text.size() != n) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<void> validate_skill_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 64 && name.front() >= 'a' && name.front() <= 'z' && name.back() != '-';
  for (std::size_t i = 0; ok && i < name.size(); ++i) {
    const char c = name[i];
    if (c == '-') {
      // Refuses doubled hyphens: "a--b" fails at index 2, while "a-b" passes.
      ok = i == 0 || name[i - 1] != '-';
    } else {
      ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    }
  }
  if (!ok) return std::unexpected(SkillError::invalid(fmt::format("invalid skill name: {}", name)));
  // Names such as "con" or "com1" satisfy the character rules above and are stopped only here.
  return validate_path_component(name);
}

Result<void> validate_path_component(std::string_view c) {
  // Windows drops trailing spaces and dots, so "notes." could land on the same file as "notes".
  bool ok = !c.empty() && c.size() <= 255 && c != "." && c != ".." && c.back() != ' ' && c.back() != '.';
  for (std::size_t i = 0; ok && i < c.size(); ++i) {
    const char b = c[i];
    ok = is_ascii_alnum(b) || b == ' ' || b == '(' || b == ')' || b == '-' || b == '.' || b == '[' || b == ']' || b == '_';
  }
  if (!ok || is_reserved(c)) {
    return std::unexpected(SkillError::unsafe(fmt::format("invalid or reserved path component: {}", c)));
  }
  return {};
}

Result<void> validate_relative_path(std::string_view path, std::uint64_t max_components) {
  const auto excessive = [] { return std::unexpected(SkillError::unsafe("empty or excessive relative path")); };
  if (path.empty() || path.size() > 4096) return excessive();
  // One more piece than there are slashes: "a/b/c" counts 3.
  std::uint64_t pieces = 1;
  for (char c : path) pieces += c == '/';
  if (pieces > max_components) return excessive();
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view piece = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    // Leading, doubled and trailing slashes yield an empty piece, which fails here, so absolute
    // paths are refused too.
    if (auto r = validate_path_component(piece); !r) return r;
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

Result<void> validate_builtin_revision(std::string_view revision) {
  // The first character must be a letter or digit, which rules out a leading dot or hyphen.
  bool ok = !revision.empty() && revision.size() <= 128 && is_ascii_alnum(revision.front());
  for (std::size_t i = 0; ok && i < revision.size(); ++i) {
    const char c = revision[i];
    ok = is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
  }
  if (!ok) return std::unexpected(SkillError::invalid("invalid built-in revision"));
  return {};
}

}  // namespace zintu::skills
