#pragma once
// Glob matching with the semantics of gitignore patterns: "*", "?", bracket
// classes with ranges, negation and [:name:] classes, backslash escapes, and
// "**" across directories when matching whole paths.

#include <string_view>

namespace zintu::projects {

enum class WildResult { Match, NoMatch, AbortAll, AbortToStarStar };

struct WildFlags {
  bool pathname = false;   // "*", "?" and classes never match "/"; "**" spans directories
  bool casefold = false;   // ASCII letters compare without case
};

bool wildmatch(std::string_view pattern, std::string_view text, WildFlags flags);

//! Checks a pattern's bracket classes. Returns false for a malformed
//! [:class:] name. Rewrites every "[" that has no closing "]" as the escaped
//! literal "\[" in `out`.
bool normalise_brackets(std::string_view pattern, std::string& out);

}  // namespace zintu::projects
