#include "zintu/providers/toml_document.h"

#include <toml++/toml.h>

#include <cstdint>
#include <vector>

#include "zintu/launch/text.h"
#include "zintu/os/utf8.h"

namespace zintu::providers {
namespace {

using Path = std::vector<std::string>;

bool extends(const Path& longer, std::span<const std::string> prefix) {
  if (longer.size() <= prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (longer[i] != prefix[i]) return false;
  }
  return true;
}

bool equals(const Path& a, std::span<const std::string> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// One `key = value`, written on a line of its own or inside an inline table.
struct TomlEntry {
  Path path;  // from the document's root
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
  // After the line ending of the statement's last line (statements only).
  std::size_t line_end = 0;
  // The section of a statement; none for a member of an inline table.
  std::optional<std::size_t> section;
  // Keys of `path` that come before the entry's own key: its section's or its
  // inline table's.
  std::size_t base = 0;
  char kind = 's';  // '{' inline table, '[' array, 's' anything else
  // For an inline table: where its closing brace stands.
  std::size_t close_brace = 0;
  bool empty_table = false;
};

// The root (index 0) or a [table] / [[array]] header with the lines below it.
struct Section {
  Path path;
  bool array = false;
  std::size_t header_end = 0;  // after the header line's ending
};

// Reads the layout of a document that a TOML reader has accepted: where each
// header, statement and value stands. It trusts that the text is valid TOML
// but never reads outside it; anything unexpected makes it give up.
class Layout {
 public:
  static std::optional<Layout> of(std::string_view text) {
    Layout layout(text);
    if (!layout.scan()) return std::nullopt;
    return layout;
  }

  std::vector<TomlEntry> entries;
  std::vector<Section> sections;

 private:
  explicit Layout(std::string_view text) : t_(text) {}

  static constexpr int kMaxDepth = 256;

  bool end() const { return i_ >= t_.size(); }
  char peek(std::size_t ahead = 0) const { return i_ + ahead < t_.size() ? t_[i_ + ahead] : '\0'; }
  bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }

  void skip_blanks() {
    while (peek() == ' ' || peek() == '\t') ++i_;
  }
  void skip_comment() {
    if (peek() != '#') return;
    while (!end() && !at_newline()) ++i_;
  }
  // Past the rest of the line: blanks, a comment and the line ending.
  bool finish_line() {
    skip_blanks();
    skip_comment();
    if (end()) return true;
    if (!at_newline()) return false;
    i_ += peek() == '\r' ? 2 : 1;
    return true;
  }
  void skip_blanks_comments_newlines() {
    for (;;) {
      skip_blanks();
      skip_comment();
      if (!at_newline()) return;
      i_ += peek() == '\r' ? 2 : 1;
    }
  }

  static bool bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // A basic string on one line, decoded; `i_` on its opening quote.
  bool basic_string(std::string& out) {
    ++i_;
    while (!end()) {
      const char c = t_[i_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (end()) return false;
      const char e = t_[i_++];
      std::size_t digits = 0;
      switch (e) {
        case 'b': out += '\b'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case 'e': out += '\x1b'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'x': digits = 2; break;
        case 'u': digits = 4; break;
        case 'U': digits = 8; break;
        default: return false;
      }
      if (digits == 0) continue;
      std::uint32_t cp = 0;
      for (std::size_t k = 0; k < digits; ++k) {
        const int d = hex_digit(peek());
        if (d < 0) return false;
        cp = cp * 16 + static_cast<std::uint32_t>(d);
        ++i_;
      }
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      os::append_utf8(out, static_cast<char32_t>(cp));
    }
    return false;
  }

  bool simple_key(std::string& out) {
    if (peek() == '"') return basic_string(out);
    if (peek() == '\'') {
      const std::size_t close = t_.find('\'', i_ + 1);
      if (close == std::string_view::npos) return false;
      out.assign(t_.substr(i_ + 1, close - i_ - 1));
      i_ = close + 1;
      return true;
    }
    const std::size_t start = i_;
    while (bare_key_char(peek())) ++i_;
    out.assign(t_.substr(start, i_ - start));
    return i_ > start;
  }

  bool key(Path& keys) {
    for (;;) {
      skip_blanks();
      std::string part;
      if (!simple_key(part)) return false;
      keys.push_back(std::move(part));
      skip_blanks();
      if (peek() != '.') return true;
      ++i_;
    }
  }

  // Past a multi-line string whose three opening quotes `q` `i_` stands on.
  // Up to two more quotes right before the closing three belong to the text.
  bool multiline_string(char q) {
    i_ += 3;
    while (!end()) {
      const char c = t_[i_];
      if (q == '"' && c == '\\') {
        i_ += 2;
        continue;
      }
      if (c != q) {
        ++i_;
        continue;
      }
      std::size_t run = 0;
      while (peek(run) == q) ++run;
      i_ += run;
      if (run >= 3) return true;
    }
    return false;
  }

  // Past one value; `entry` is the entry of this value. The members of its
  // inline tables are recorded as entries under `path` unless the value sits
  // in an array, where no key path reaches them.
  bool value(const Path& path, TomlEntry& entry, int depth, bool record = true) {
    if (depth > kMaxDepth) return false;
    entry.value_begin = i_;
    const char c = peek();
    if (c == '"' || c == '\'') {
      if (peek(1) == c && peek(2) == c) {
        if (!multiline_string(c)) return false;
      } else if (c == '"') {
        std::string ignored;
        if (!basic_string(ignored)) return false;
      } else {
        const std::size_t close = t_.find('\'', i_ + 1);
        if (close == std::string_view::npos) return false;
        i_ = close + 1;
      }
    } else if (c == '[') {
      entry.kind = '[';
      ++i_;
      for (;;) {
        skip_blanks_comments_newlines();
        if (peek() == ']') break;
        TomlEntry element;
        if (end() || !value(path, element, depth + 1, false)) return false;
        skip_blanks_comments_newlines();
        if (peek() == ',') ++i_;
        else if (peek() != ']') return false;
      }
      ++i_;
    } else if (c == '{') {
      entry.kind = '{';
      ++i_;
      skip_blanks_comments_newlines();
      entry.empty_table = peek() == '}';
      while (peek() != '}') {
        TomlEntry member;
        member.path = path;
        member.base = path.size();
        if (!key(member.path)) return false;
        skip_blanks();
        if (peek() != '=') return false;
        ++i_;
        skip_blanks();
        const Path member_path = member.path;
        if (!value(member_path, member, depth + 1, record)) return false;
        if (record) entries.push_back(std::move(member));
        skip_blanks_comments_newlines();
        if (peek() == ',') {
          ++i_;
          skip_blanks_comments_newlines();
        } else if (peek() != '}') {
          return false;
        }
      }
      entry.close_brace = i_;
      ++i_;
    } else {
      // Numbers, booleans and dates (a date may hold one space) run to what
      // may follow a value.
      while (!end() && std::string_view(",]}#\r\n").find(peek()) == std::string_view::npos) ++i_;
      while (i_ > entry.value_begin && (t_[i_ - 1] == ' ' || t_[i_ - 1] == '\t')) --i_;
      if (i_ == entry.value_begin) return false;
    }
    entry.value_end = i_;
    return true;
  }

  bool scan() {
    sections.push_back(Section{});
    if (t_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    sections.back().header_end = i_;
    while (!end()) {
      skip_blanks();
      if (peek() == '#' || at_newline() || end()) {
        if (!finish_line()) return false;
        continue;
      }
      if (peek() == '[') {
        Section section;
        section.array = peek(1) == '[';
        i_ += section.array ? 2 : 1;
        if (!key(section.path)) return false;
        if (peek() != ']' || (section.array && peek(1) != ']')) return false;
        i_ += section.array ? 2 : 1;
        if (!finish_line()) return false;
        section.header_end = i_;
        sections.push_back(std::move(section));
        continue;
      }
      TomlEntry entry;
      entry.section = sections.size() - 1;
      entry.path = sections.back().path;
      entry.base = entry.path.size();
      if (!key(entry.path)) return false;
      skip_blanks();
      if (peek() != '=') return false;
      ++i_;
      skip_blanks();
      const Path path = entry.path;
      if (!value(path, entry, 0)) return false;
      if (!finish_line()) return false;
      entry.line_end = i_;
      entries.push_back(std::move(entry));
    }
    return true;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

// What a key path names in a document.
enum class Kind : std::uint8_t {
  Missing,
  Value,          // a string, number, date or boolean
  Array,          // an array value
  InlineTable,    // { ... }
  HeaderTable,    // [path]
  ArrayOfTables,  // [[path]]
  DottedTable,    // defined by dotted keys of statements
  ImplicitTable,  // only a super-table of other headers
};

struct Found {
  Kind kind = Kind::Missing;
  const TomlEntry* entry = nullptr;      // Value, Array, InlineTable
  const Section* section = nullptr;  // HeaderTable
};

Found find(const Layout& layout, std::span<const std::string> path) {
  for (const TomlEntry& e : layout.entries) {
    if (!equals(e.path, path)) continue;
    const Kind kind = e.kind == '{' ? Kind::InlineTable : e.kind == '[' ? Kind::Array : Kind::Value;
    return Found{kind, &e, nullptr};
  }
  for (const Section& s : layout.sections) {
    if (&s != &layout.sections.front() && equals(s.path, path)) {
      return Found{s.array ? Kind::ArrayOfTables : Kind::HeaderTable, nullptr, &s};
    }
  }
  for (const TomlEntry& e : layout.entries) {
    if (e.base < path.size() && extends(e.path, path)) return Found{Kind::DottedTable, &e, nullptr};
  }
  for (const Section& s : layout.sections) {
    if (extends(s.path, path)) return Found{Kind::ImplicitTable, nullptr, nullptr};
  }
  return Found{};
}

bool is_table(Kind kind) {
  return kind == Kind::InlineTable || kind == Kind::HeaderTable || kind == Kind::DottedTable ||
         kind == Kind::ImplicitTable;
}

std::string dotted(std::span<const std::string> keys) {
  std::string out;
  for (const std::string& k : keys) {
    if (!out.empty()) out += '.';
    out += toml_key(k);
  }
  return out;
}

// `rest[0] = value` inside an inline table, deeper keys as nested tables.
std::string inline_member(std::span<const std::string> rest, const std::string& value) {
  std::string out = toml_key(rest.front()) + " = ";
  if (rest.size() == 1) return out + value;
  return out + "{ " + inline_member(rest.subspan(1), value) + " }";
}

// Inserts a statement line at `pos`, the start of a line or the end of text.
void insert_line(std::string& text, std::size_t pos, const std::string& line) {
  std::string piece = line + "\n";
  if (pos == text.size() && !text.empty() && !text.ends_with('\n')) piece.insert(0, "\n");
  text.insert(pos, piece);
}

void append_table(std::string& text, std::span<const std::string> table, const std::string& line) {
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  if (!text.empty()) text += '\n';
  text += "[" + dotted(table) + "]\n" + line + "\n";
}

// The edit itself, on a layout of `text`; false when the path cannot take a
// string without changing what some other key holds.
bool edit(std::string& text, const Layout& layout, std::span<const std::string> path, const std::string& value) {
  // The deepest table on the way that exists.
  std::size_t depth = 0;
  Found parent;
  for (std::size_t k = 1; k < path.size(); ++k) {
    const Found f = find(layout, path.first(k));
    if (f.kind == Kind::Missing) break;
    if (!is_table(f.kind)) return false;
    // A table made of dotted keys inside an inline table: out of reach.
    if (f.kind == Kind::DottedTable && !f.entry->section) return false;
    depth = k;
    parent = f;
  }
  const Found target = depth + 1 == path.size() ? find(layout, path) : Found{};
  if (target.kind == Kind::Value || target.kind == Kind::Array) {
    text.replace(target.entry->value_begin, target.entry->value_end - target.entry->value_begin, value);
    return true;
  }
  if (target.kind != Kind::Missing) return false;
  const std::span<const std::string> rest = path.subspan(depth);
  const std::string line = toml_key(path.back()) + " = " + value;

  if (depth > 0 && parent.kind == Kind::InlineTable) {
    const TomlEntry& table = *parent.entry;
    const std::string member = inline_member(rest, value);
    if (table.empty_table) {
      text.replace(table.value_begin + 1, table.close_brace - table.value_begin - 1, " " + member + " ");
    } else {
      std::size_t last = table.close_brace;
      while (last > table.value_begin && std::string_view(" \t\r\n").find(text[last - 1]) != std::string_view::npos) {
        --last;
      }
      text.insert(last, ", " + member);
    }
    return true;
  }
  if (rest.size() > 1) {
    append_table(text, path.first(path.size() - 1), line);
    return true;
  }
  if (depth == 0 || parent.kind == Kind::HeaderTable) {
    const std::size_t index = depth == 0 ? 0 : static_cast<std::size_t>(parent.section - layout.sections.data());
    std::size_t at = layout.sections[index].header_end;
    for (const TomlEntry& e : layout.entries) {
      if (e.section == index) at = e.line_end;
    }
    insert_line(text, at, line);
    return true;
  }
  if (parent.kind == Kind::DottedTable) {
    // Beside the last statement that builds this table, in its section.
    const TomlEntry* last = nullptr;
    for (const TomlEntry& e : layout.entries) {
      if (e.section && e.base < depth && extends(e.path, path.first(depth))) last = &e;
    }
    const std::size_t prefix = layout.sections[*last->section].path.size();
    insert_line(text, last->line_end, dotted(path.subspan(prefix)) + " = " + value);
    return true;
  }
  // A table that only exists above other headers may get its own header.
  append_table(text, path.first(depth), line);
  return true;
}

std::optional<toml::table> read_toml(std::string_view text) {
  if (!os::is_valid_utf8(text)) return std::nullopt;
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<TomlDocument> TomlDocument::parse(std::string text) {
  if (!read_toml(text)) return std::nullopt;
  if (!Layout::of(text)) return std::nullopt;
  return TomlDocument(std::move(text));
}

bool TomlDocument::set_string(std::span<const std::string> path, std::string_view value) {
  if (path.empty()) return false;
  const std::optional<Layout> layout = Layout::of(text_);
  if (!layout) return false;
  std::string edited = text_;
  if (!edit(edited, *layout, path, toml_quote_string(value))) return false;
  // Kept only when a reader agrees: it parses and holds the value.
  if (toml_string_at(edited, path) != value || !Layout::of(edited)) return false;
  text_ = std::move(edited);
  return true;
}

bool TomlDocument::set_bool(std::span<const std::string> path, bool value) {
  if (path.empty()) return false;
  const std::optional<Layout> layout = Layout::of(text_);
  if (!layout) return false;
  std::string edited = text_;
  if (!edit(edited, *layout, path, value ? "true" : "false")) return false;
  // Kept only when a reader agrees: it parses and holds the value.
  std::optional<toml::table> doc = read_toml(edited);
  const toml::node* node = doc ? &*doc : nullptr;
  for (const std::string& key : path) {
    const toml::table* table = node != nullptr ? node->as_table() : nullptr;
    node = table != nullptr ? table->get(key) : nullptr;
  }
  const toml::value<bool>* held = node != nullptr ? node->as_boolean() : nullptr;
  if (held == nullptr || held->get() != value || !Layout::of(edited)) return false;
  text_ = std::move(edited);
  return true;
}

bool TomlDocument::holds_table_or_nothing(std::span<const std::string> path) const {
  const std::optional<Layout> layout = Layout::of(text_);
  if (!layout) return false;
  for (std::size_t k = 1; k <= path.size(); ++k) {
    const Kind kind = find(*layout, path.first(k)).kind;
    if (kind == Kind::Missing) return true;
    if (!is_table(kind)) return false;
  }
  return true;
}

std::optional<std::string> toml_string_at(std::string_view text, std::span<const std::string> path) {
  std::optional<toml::table> doc = read_toml(text);
  if (!doc || path.empty()) return std::nullopt;
  const toml::node* node = &*doc;
  for (const std::string& key : path) {
    const toml::table* table = node->as_table();
    if (table == nullptr) return std::nullopt;
    node = table->get(key);
    if (node == nullptr) return std::nullopt;
  }
  if (const toml::value<std::string>* s = node->as_string()) return s->get();
  return std::nullopt;
}

}  // namespace zintu::providers
