#include "filesystem/wildmatch.h"

#include <cctype>
#include <string>

namespace zintu::projects {
namespace {

using uchar = unsigned char;

// The pattern and text are copied into NUL-terminated buffers by the caller;
// a NUL inside either never reaches here (paths and ignore lines hold none).
struct Matcher {
  WildFlags flags;

  uchar fold(uchar c) const { return flags.casefold && std::isupper(c) ? static_cast<uchar>(std::tolower(c)) : c; }

  static bool glob_special(uchar c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

  static bool class_matches(const uchar* s, int len, uchar t) {
    const std::string_view name(reinterpret_cast<const char*>(s), static_cast<std::size_t>(len));
    if (name == "alnum") return std::isalnum(t);
    if (name == "alpha") return std::isalpha(t);
    if (name == "blank") return t == ' ' || t == '\t';
    if (name == "cntrl") return std::iscntrl(t);
    if (name == "digit") return std::isdigit(t);
    if (name == "graph") return std::isgraph(t);
    if (name == "lower") return std::islower(t);
    if (name == "print") return std::isprint(t);
    if (name == "punct") return std::ispunct(t);
    if (name == "space") return std::isspace(t);
    if (name == "upper") return std::isupper(t);
    if (name == "xdigit") return std::isxdigit(t);
    return false;
  }

  static bool known_class(std::string_view name) {
    for (std::string_view n : {"alnum", "alpha", "blank", "cntrl", "digit", "graph", "lower", "print", "punct",
                               "space", "upper", "xdigit"}) {
      if (n == name) return true;
    }
    return false;
  }

  WildResult run(const uchar* p, const uchar* text) const {
    const uchar* pattern = p;
    uchar p_ch;
    for (; (p_ch = *p) != '\0'; text++, p++) {
      uchar t_ch = *text;
      if (t_ch == '\0' && p_ch != '*') return WildResult::AbortAll;
      t_ch = fold(t_ch);
      p_ch = fold(p_ch);
      switch (p_ch) {
        case '\\':
          p_ch = fold(*++p);
          if (t_ch != p_ch) return WildResult::NoMatch;
          continue;
        default:
          if (t_ch != p_ch) return WildResult::NoMatch;
          continue;
        case '?':
          if (flags.pathname && t_ch == '/') return WildResult::NoMatch;
          continue;
        case '*': {
          bool match_slash;
          if (*++p == '*') {
            const uchar* prev_p = p - 2;
            while (*++p == '*') {
            }
            if ((prev_p < pattern || *prev_p == '/') &&
                (*p == '\0' || *p == '/' || (p[0] == '\\' && p[1] == '/'))) {
              // "**/" may match no directory at all.
              if (p[0] == '/' && run(p + 1, text) == WildResult::Match) return WildResult::Match;
              match_slash = true;
            } else {
              match_slash = !flags.pathname;
            }
          } else {
            match_slash = !flags.pathname;
          }
          if (*p == '\0') {
            if (!match_slash) {
              for (const uchar* s = text; *s; ++s) {
                if (*s == '/') return WildResult::NoMatch;
              }
            }
            return WildResult::Match;
          }
          if (!match_slash && *p == '/') {
            const uchar* slash = text;
            while (*slash && *slash != '/') ++slash;
            if (*slash == '\0') return WildResult::NoMatch;
            text = slash;
            break;  // the slash is consumed by the loop
          }
          t_ch = *text;
          while (true) {
            if (t_ch == '\0') break;
            if (!glob_special(*p)) {
              p_ch = fold(*p);
              while ((t_ch = *text) != '\0' && (match_slash || t_ch != '/')) {
                if (fold(t_ch) == p_ch) break;
                text++;
              }
              if (fold(t_ch) != p_ch) return WildResult::NoMatch;
            }
            const WildResult matched = run(p, text);
            if (matched != WildResult::NoMatch) {
              if (!match_slash || matched != WildResult::AbortToStarStar) return matched;
            } else if (!match_slash && t_ch == '/') {
              return WildResult::AbortToStarStar;
            }
            t_ch = *++text;
          }
          return WildResult::AbortAll;
        }
        case '[': {
          p_ch = *++p;
          if (p_ch == '^') p_ch = '!';
          const bool negated = p_ch == '!';
          if (negated) p_ch = *++p;
          uchar prev_ch = 0;
          bool matched = false;
          do {
            if (!p_ch) return WildResult::AbortAll;
            if (p_ch == '\\') {
              p_ch = *++p;
              if (!p_ch) return WildResult::AbortAll;
              if (t_ch == fold(p_ch)) matched = true;
            } else if (p_ch == '-' && prev_ch && p[1] && p[1] != ']') {
              p_ch = *++p;
              if (p_ch == '\\') {
                p_ch = *++p;
                if (!p_ch) return WildResult::AbortAll;
              }
              const uchar raw_t = *text;
              if (raw_t <= p_ch && raw_t >= prev_ch) {
                matched = true;
              } else if (flags.casefold) {
                const uchar lo = static_cast<uchar>(std::tolower(raw_t));
                const uchar up = static_cast<uchar>(std::toupper(raw_t));
                if ((lo <= p_ch && lo >= prev_ch) || (up <= p_ch && up >= prev_ch)) matched = true;
              }
              p_ch = 0;
            } else if (p_ch == '[' && p[1] == ':') {
              const uchar* s = p += 2;
              while ((p_ch = *p) && p_ch != ']') p++;
              if (!p_ch) return WildResult::AbortAll;
              const int i = static_cast<int>(p - s - 1);
              if (i < 0 || p[-1] != ':') {
                p = s - 2;
                p_ch = '[';
                if (t_ch == p_ch) matched = true;
                continue;
              }
              const std::string_view name(reinterpret_cast<const char*>(s), static_cast<std::size_t>(i));
              if (!known_class(name)) return WildResult::AbortAll;
              if (class_matches(s, i, *text) || (flags.casefold && (name == "upper" || name == "lower") &&
                                                  std::isalpha(*text))) {
                matched = true;
              }
              p_ch = 0;
            } else if (t_ch == fold(p_ch)) {
              matched = true;
            }
          } while (prev_ch = p_ch, (p_ch = *++p) != ']');
          if (matched == negated || (flags.pathname && t_ch == '/')) return WildResult::NoMatch;
          continue;
        }
      }
    }
    return *text ? WildResult::NoMatch : WildResult::Match;
  }
};

// The index just past the "]" that closes the class opening at `open`, or
// npos when the class never closes; `bad_class` is set for an unknown
// [:name:]. Follows the scanning of Matcher::run.
std::size_t class_end(std::string_view p, std::size_t open, bool* bad_class) {
  std::size_t i = open + 1;
  const auto at = [&](std::size_t k) -> char { return k < p.size() ? p[k] : '\0'; };
  if (at(i) == '!' || at(i) == '^') ++i;
  char c = at(i);
  char prev = 0;
  do {
    if (!c) return std::string_view::npos;
    if (c == '\\') {
      c = at(++i);
      if (!c) return std::string_view::npos;
    } else if (c == '-' && prev && at(i + 1) && at(i + 1) != ']') {
      c = at(++i);
      if (c == '\\') {
        c = at(++i);
        if (!c) return std::string_view::npos;
      }
      c = 0;
    } else if (c == '[' && at(i + 1) == ':') {
      const std::size_t s = i += 2;
      while ((c = at(i)) && c != ']') ++i;
      if (!c) return std::string_view::npos;
      if (i < s + 1 || p[i - 1] != ':') {
        i = s - 2;
        c = '[';
        prev = c;
        c = at(++i);
        if (c == ']') return i + 1;
        continue;
      }
      if (!Matcher::known_class(p.substr(s, i - 1 - s))) *bad_class = true;
      c = 0;
    }
    prev = c;
    c = at(++i);
  } while (c != ']');
  return i + 1;
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text, WildFlags flags) {
  const std::string p(pattern);
  const std::string t(text);
  Matcher m{flags};
  return m.run(reinterpret_cast<const uchar*>(p.c_str()), reinterpret_cast<const uchar*>(t.c_str())) ==
         WildResult::Match;
}

bool normalise_brackets(std::string_view pattern, std::string& out) {
  out.clear();
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '\\') {
      out.push_back(c);
      if (i + 1 < pattern.size()) out.push_back(pattern[i + 1]);
      i += 2;
      continue;
    }
    if (c == '[') {
      bool bad = false;
      const std::size_t end = class_end(pattern, i, &bad);
      if (bad) return false;
      if (end == std::string_view::npos) {
        out += "\\[";
        ++i;
        continue;
      }
      out.append(pattern.substr(i, end - i));
      i = end;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return true;
}

}  // namespace zintu::projects
