/*
 * Reads the YAML front matter of a skill into SkillMetadata. Composer first turns libyaml's events
 * into a tree of shared nodes, refusing merge keys, repeated keys, a second document, and trees
 * that are too deep or too large. read_front_matter then walks the root mapping: name, description
 * and license are taken as text by text_value, and other keys are turned into JSON values by
 * any_value. Scalars keep their written text and tag in the tree, so the same characters can be
 * read either way. Inner steps return a Failure with a position, which becomes plain text only at
 * the end.
 */
#include "zintu/skills/frontmatter.h"

#include <fmt/format.h>
#include <yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "zintu/os/utf8.h"
#include "zintu/skills/names.h"

namespace zintu::skills {
namespace {

using json::Value;

// The texts of the reader's failures that the rules name by role.
constexpr std::string_view kNullIntoText = "invalid type: unit value, expected a string";
constexpr std::string_view kTaggedScalar = "cannot deserialize tagged scalar into string";
constexpr std::string_view kNotScalar = "expected string scalar";
constexpr std::string_view kBadBase64 = "invalid !!binary base64";
constexpr std::string_view kBinaryNotUtf8 = "!!binary value contains invalid UTF-8";
constexpr std::string_view kNonFinite = "non-finite numbers are not allowed";
constexpr std::string_view kMerge = "YAML merge keys are not allowed by configured policy";
constexpr std::string_view kTwoDocuments = "deserializing from YAML containing more than one document is not supported";
constexpr std::string_view kTooDeep = "recursion limit exceeded";
constexpr std::string_view kTooMany = "repetition limit exceeded";

struct Failure {
  std::string message;
  std::optional<std::pair<std::size_t, std::size_t>> at;  // line and column from 1

  std::string text() const {
    return at ? fmt::format("{} at line {} column {}", message, at->first, at->second) : message;
  }
};

template <class T>
using Step = std::expected<T, Failure>;

Failure fail_at(std::string_view message, const yaml_mark_t& mark) {
  // libyaml counts lines and columns from 0, while messages count from 1.
  return Failure{std::string(message), std::make_pair(mark.line + 1, mark.column + 1)};
}

enum class Kind : std::uint8_t { Scalar, Sequence, Mapping };

// The known tags by name; anything else counts as untagged.
enum class Tag : std::uint8_t { None, Int, Float, Bool, Null, Seq, Map, Str, Timestamp, Binary, Degrees, Radians, Merge };

// The long and the short form give the same result: "tag:yaml.org,2002:int" and "!int" both end as
// "int". A lone "!" becomes empty and so counts as None; callers that care about it look at
// raw_tag.
Tag tag_of(std::string_view raw) {
  constexpr std::string_view kCore = "tag:yaml.org,2002:";
  if (raw.starts_with(kCore)) raw.remove_prefix(kCore.size());
  if (raw.starts_with('!')) raw.remove_prefix(1);
  static const std::map<std::string_view, Tag> kNames = {
      {"int", Tag::Int},         {"float", Tag::Float},   {"bool", Tag::Bool},     {"null", Tag::Null},
      {"seq", Tag::Seq},         {"map", Tag::Map},       {"str", Tag::Str},       {"timestamp", Tag::Timestamp},
      {"time", Tag::Timestamp},  {"binary", Tag::Binary}, {"degrees", Tag::Degrees}, {"radians", Tag::Radians},
      {"merge", Tag::Merge},
  };
  auto it = kNames.find(raw);
  return it == kNames.end() ? Tag::None : it->second;
}

// Tags that ask for something other than text. Str, Null and Binary are left out because the
// callers treat them separately.
bool is_type_tag(Tag t) {
  return t == Tag::Int || t == Tag::Float || t == Tag::Bool || t == Tag::Seq || t == Tag::Map ||
         t == Tag::Timestamp || t == Tag::Degrees || t == Tag::Radians;
}

// A node is not changed once it is in the tree, which lets an alias share the anchored node
// instead of copying it.
struct Node {
  Kind kind = Kind::Scalar;
  std::string raw_tag;  // as the parser resolved it ("" when none)
  Tag tag = Tag::None;
  bool plain = false;   // a plain scalar (not quoted, not a block scalar)
  std::string text;
  //! Sequence: its items; Mapping: key, value, key, value, …
  std::vector<std::shared_ptr<const Node>> items;
  yaml_mark_t mark{};
  std::size_t size = 1;    // nodes, counting every copy an alias makes
  std::size_t height = 1;  // nesting levels of sequences and mappings (1 for a scalar)
};
using NodePtr = std::shared_ptr<const Node>;

// The empty case covers a key with nothing after its colon. Callers check for a plain scalar
// first, so a quoted "" or "null" stays text.
bool null_like(std::string_view s) {
  return s.empty() || s == "~" || ascii_lower(s) == "null";
}

// A plain untagged scalar that reads as null.
bool is_plain_null(const Node& n) {
  return n.kind == Kind::Scalar && ((n.plain && n.tag == Tag::None && null_like(n.text)) || n.tag == Tag::Null);
}

// The key's identity for the repeated-key check: its text and its tag.
std::string key_identity(const Node& key) {
  const bool non_specific = key.raw_tag.empty() || key.raw_tag == "!" || key.raw_tag == "tag:yaml.org,2002:";
  return fmt::format("{}\n{}", non_specific ? "" : key.raw_tag, key.text);
}

// Builds the node tree of one document from the parser's events.
class Composer {
 public:
  // The parser keeps a pointer to the text and does not copy it, so the text must outlive the
  // Composer. Setting the encoding turns off libyaml's own detection.
  explicit Composer(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  }
  ~Composer() {
    if (have_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  // The parser and the event own memory that the destructor frees; a copy would free it twice.
  Composer(const Composer&) = delete;
  Composer& operator=(const Composer&) = delete;

  //! The one document's root node, or nothing when the stream holds none.
  Step<NodePtr> document() {
    if (auto e = next(); !e) return std::unexpected(e.error());
    if (event_.type != YAML_STREAM_START_EVENT) return std::unexpected(Failure{"unexpected event", std::nullopt});
    if (auto e = next(); !e) return std::unexpected(e.error());
    // Empty input, or input with only comments, ends the stream without a document. The null
    // pointer tells this apart from a failure.
    if (event_.type == YAML_STREAM_END_EVENT) return NodePtr();
    if (auto e = next(); !e) return std::unexpected(e.error());
    auto root = node(1);
    if (!root) return root;
    if (auto e = next(); !e) return std::unexpected(e.error());  // the document's end
    // After the document's end only the stream's end may follow; anything else begins another
    // document.
    if (auto e = next(); !e) return std::unexpected(e.error());
    if (event_.type != YAML_STREAM_END_EVENT) return std::unexpected(fail_at(kTwoDocuments, event_.start_mark));
    return root;
  }

 private:
  // Frees the current event before parsing the next, so pointers taken from event_ are invalid
  // after this call. On failure have_event_ stays false, and the destructor then has no event to
  // delete.
  Step<void> next() {
    if (have_event_) yaml_event_delete(&event_);
    have_event_ = false;
    if (!yaml_parser_parse(&parser_, &event_)) {
      const std::string problem = parser_.problem ? parser_.problem : "invalid YAML";
      std::string message = parser_.context ? fmt::format("{} {}", parser_.context, problem) : problem;
      return std::unexpected(fail_at(message, parser_.problem_mark));
    }
    have_event_ = true;
    return {};
  }

  // A tag or anchor that is absent comes as a null pointer and becomes the empty string.
  static std::string text_of(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : ""; }
  // Takes the length because a double-quoted scalar may hold a zero byte through an escape.
  static std::string text_of(const yaml_char_t* s, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(s), n);
  }

  // An alias adds the full size of its target: five aliases to a node of size 10 add 50. The tree
  // shares that memory, but any_value later walks each use, so this total is what bounds the work
  // and the output.
  Step<void> count(const Node& n) {
    expanded_ += n.size;
    if (expanded_ > kYamlMaxNodes) return std::unexpected(fail_at(kTooMany, n.mark));
    return {};
  }

  // The node that starts at the current event, at nesting level `depth`.
  Step<NodePtr> node(std::size_t depth) {
    // Copied, since the event is replaced while the children of a collection are read.
    const yaml_mark_t mark = event_.start_mark;
    switch (event_.type) {
      case YAML_ALIAS_EVENT: {
        auto it = anchors_.find(text_of(event_.data.alias.anchor));
        if (it == anchors_.end()) return std::unexpected(fail_at("unknown anchor", mark));
        // The alias puts the whole target at this level: a node of height 3 used at level 5
        // reaches down to level 7.
        if (depth + it->second->height - 1 > kYamlMaxDepth) return std::unexpected(fail_at(kTooDeep, mark));
        if (auto c = count(*it->second); !c) return std::unexpected(c.error());
        return it->second;
      }
      case YAML_SCALAR_EVENT: {
        auto n = std::make_shared<Node>();
        n->raw_tag = text_of(event_.data.scalar.tag);
        n->tag = tag_of(n->raw_tag);
        n->plain = event_.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        n->text = text_of(event_.data.scalar.value, event_.data.scalar.length);
        n->mark = mark;
        if (auto c = count(*n); !c) return std::unexpected(c.error());
        remember(event_.data.scalar.anchor, n);
        return n;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        return collection(depth, mark);
      default:
        return std::unexpected(fail_at("unexpected event", mark));
    }
  }

  Step<NodePtr> collection(std::size_t depth, const yaml_mark_t& mark) {
    // Checked before any child is read, so deeply nested input cannot exhaust the stack through
    // node and collection calling each other.
    if (depth > kYamlMaxDepth) return std::unexpected(fail_at(kTooDeep, mark));
    auto n = std::make_shared<Node>();
    const bool mapping = event_.type == YAML_MAPPING_START_EVENT;
    n->kind = mapping ? Kind::Mapping : Kind::Sequence;
    n->raw_tag = text_of(mapping ? event_.data.mapping_start.tag : event_.data.sequence_start.tag);
    n->mark = mark;
    // Copied before the loop, because next() frees the event that holds the anchor.
    const std::string anchor = text_of(mapping ? event_.data.mapping_start.anchor : event_.data.sequence_start.anchor);
    const yaml_event_type_t end = mapping ? YAML_MAPPING_END_EVENT : YAML_SEQUENCE_END_EVENT;
    std::map<std::string, bool> keys;
    for (std::size_t i = 0;; ++i) {
      if (auto e = next(); !e) return std::unexpected(e.error());
      if (event_.type == end) break;
      auto item = node(depth + 1);
      if (!item) return item;
      const Node& it = **item;
      // Children alternate between key and value, so even positions are keys. Only scalar keys are
      // compared here; any_value and text_value later refuse keys that are collections.
      if (mapping && i % 2 == 0 && it.kind == Kind::Scalar) {
        // Only a plain << is a merge key. A quoted "<<" is an ordinary key unless it carries the
        // merge tag.
        if ((it.plain && it.tag == Tag::None && it.text == "<<") || it.tag == Tag::Merge) {
          return std::unexpected(fail_at(kMerge, it.mark));
        }
        if (!keys.emplace(key_identity(it), true).second) {
          return std::unexpected(fail_at(fmt::format("duplicate entry with key \"{}\"", it.text), it.mark));
        }
      }
      n->size += it.size;
      n->height = std::max(n->height, it.height + 1);
      n->items.push_back(std::move(*item));
    }
    // The children have already added themselves to the total, so the collection adds just its own
    // node.
    expanded_ += 1;
    if (expanded_ > kYamlMaxNodes) return std::unexpected(fail_at(kTooMany, mark));
    // Registered only after its children are read. An alias inside the collection to its own
    // anchor is therefore unknown, or means an earlier node of that name, and the tree can hold no
    // cycle.
    remember(anchor.empty() ? nullptr : reinterpret_cast<const yaml_char_t*>(anchor.c_str()), n);
    return n;
  }

  void remember(const yaml_char_t* anchor, NodePtr n) {
    // A reused anchor name replaces the earlier one for later aliases; aliases already read keep
    // the node they got.
    if (anchor) anchors_.insert_or_assign(text_of(anchor), std::move(n));
  }

  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool have_event_ = false;
  std::map<std::string, NodePtr> anchors_;
  std::size_t expanded_ = 0;
};

// ----- values -----

Step<std::string> decode_binary(const Node& n) {
  std::string clean;
  // Base64 in a block scalar is usually broken over lines, so white space is dropped before the
  // length is checked.
  for (char c : n.text) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') clean.push_back(c);
  }
  const auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (clean.size() % 4 != 0) return std::unexpected(fail_at(kBadBase64, n.mark));
  std::string out;
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = clean[i + k];
      // Padding is accepted only in the last two places of the last group, and no other character
      // may follow it.
      if (c == '=' && i + 4 == clean.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[k] = sextet(c)) < 0) return std::unexpected(fail_at(kBadBase64, n.mark));
    }
    // Four groups of six bits make three bytes, less one for each "=". "SGk=" gives 18, 6, 36 and
    // 0 with one pad, so two bytes come out: "Hi".
    const std::uint32_t word = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(word >> 16));
    if (pad < 2) out.push_back(static_cast<char>((word >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(word & 0xFF));
  }
  // The result goes into text fields and JSON strings, so bytes that are not UTF-8 are refused.
  if (!os::is_valid_utf8(out)) return std::unexpected(fail_at(kBinaryNotUtf8, n.mark));
  return out;
}

// A value read into a text field (name, description, a key).
Step<std::string> text_value(const Node& n) {
  if (n.kind != Kind::Scalar) return std::unexpected(fail_at(kNotScalar, n.mark));
  if (is_plain_null(n)) return std::unexpected(fail_at(kNullIntoText, n.mark));
  if (is_type_tag(n.tag)) return std::unexpected(fail_at(kTaggedScalar, n.mark));
  if (n.tag == Tag::Binary) return decode_binary(n);
  return n.text;
}

std::string without_underscores(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') continue;
    out.push_back(s[i]);
  }
  return out;
}

bool digit_of_base(char c, int base) {
  if (base == 2) return c == '0' || c == '1';
  if (base == 8) return c >= '0' && c <= '7';
  if (base == 10) return c >= '0' && c <= '9';
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Digits of the base with single underscores between them.
bool digits_with_underscores(std::string_view s, int base) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (i == 0 || i + 1 == s.size() || s[i - 1] == '_') return false;
    } else if (!digit_of_base(s[i], base)) {
      return false;
    }
  }
  return true;
}

// The plain scalar as an integer, when it reads as one and fits.
std::optional<Value> as_integer(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // Needs at least one character after the prefix, so "0x" alone stays base 10 and fails at the x.
  // Setting bit 0x20 makes the prefix letter lower case.
  if (s.size() > 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 10;
    if (base != 10) s.remove_prefix(2);
  }
  if (!digits_with_underscores(s, base)) return std::nullopt;
  // A decimal with a leading zero is not taken as an integer; "0" itself is.
  if (base == 10 && s.size() > 1 && s[0] == '0') return std::nullopt;
  const std::string digits = without_underscores(s);
  // strtoull reports overflow through errno and does not clear it, so an old ERANGE would look
  // like a failure of this call.
  errno = 0;
  char* end = nullptr;
  const unsigned long long magnitude = std::strtoull(digits.c_str(), &end, base);
  if (errno == ERANGE || *end != '\0') return std::nullopt;
  if (!negative) return Value(magnitude);
  if (magnitude > 9223372036854775808ull) return std::nullopt;
  // The lowest value has no positive counterpart in long long, so the negation below would
  // overflow for it.
  if (magnitude == 9223372036854775808ull) return Value(static_cast<long long>(INT64_MIN));
  return Value(-static_cast<long long>(magnitude));
}

// A decimal floating-point form: [sign] (digits [. digits*] | . digits) [e [sign] digits].
bool is_decimal_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || (s[i] == '_' && digits > 0))) digits += s[i++] != '_';
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

// The order decides the type: null, then the boolean words, integer, floating point, and text for
// the rest. Words match in any case, so On is true, but text is returned as it was written.
Step<Value> resolve_plain(const Node& n) {
  const std::string& s = n.text;
  if (null_like(s)) return Value();
  const std::string lower = ascii_lower(s);
  if (lower == "y" || lower == "yes" || lower == "on" || lower == "true") return Value(true);
  if (lower == "n" || lower == "no" || lower == "off" || lower == "false") return Value(false);
  if (auto i = as_integer(s)) return std::move(*i);
  std::string_view unsigned_part = lower;
  if (!unsigned_part.empty() && (unsigned_part.front() == '-' || unsigned_part.front() == '+')) {
    unsigned_part.remove_prefix(1);
  }
  // JSON has no form for infinity or not-a-number, so these are refused instead of being kept as
  // text.
  if (unsigned_part == ".inf" || unsigned_part == ".nan") return std::unexpected(fail_at(kNonFinite, n.mark));
  // Also takes integers too large for 64 bits: 18446744073709551616 becomes a double and may lose
  // digits.
  if (is_decimal_float(s)) {
    const std::string digits = without_underscores(s);
    const double d = std::strtod(digits.c_str(), nullptr);
    // A well-formed number can still overflow, as 1e999 does.
    if (!std::isfinite(d)) return std::unexpected(fail_at(kNonFinite, n.mark));
    return Value(d);
  }
  return Value(s);
}

// Names the offending value in the error for a key that is not a string.
std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "unit value";
    case Value::Kind::Bool:
      return fmt::format("boolean `{}`", v.as_bool());
    case Value::Kind::U64:
      return fmt::format("integer `{}`", v.as_u64());
    case Value::Kind::I64:
      return fmt::format("integer `{}`", v.as_i64());
    case Value::Kind::F64:
      return fmt::format("floating point `{}`", v.as_f64());
    case Value::Kind::String:
      return fmt::format("string \"{}\"", v.as_string());
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return "value";
}

// Any other key's value, as a JSON value.
Step<Value> any_value(const Node& n) {
  if (n.kind == Kind::Sequence) {
    json::Array items;
    items.reserve(n.items.size());
    for (const NodePtr& item : n.items) {
      auto v = any_value(*item);
      if (!v) return v;
      items.push_back(std::move(*v));
    }
    return Value(std::move(items));
  }
  if (n.kind == Kind::Mapping) {
    json::Object object;
    for (std::size_t i = 0; i + 1 < n.items.size(); i += 2) {
      auto key = any_value(*n.items[i]);
      if (!key) return key;
      // Nested keys are resolved like values, so a plain 1 or yes as a key is refused and has to
      // be quoted. At the top level text_value reads the keys, and the same 1 is simply the text
      // "1".
      if (!key->is_string()) {
        return std::unexpected(
            fail_at(fmt::format("invalid type: {}, expected a string key", describe(*key)), n.items[i]->mark));
      }
      auto v = any_value(*n.items[i + 1]);
      if (!v) return v;
      // Keys that differ only by tag, such as a and !!str a, pass Composer's check but give the
      // same string here; the later value wins.
      object.insert_or_assign(std::move(key->as_string()), std::move(*v));
    }
    return Value(std::move(object));
  }
  if (n.tag == Tag::Null) return Value();
  if (n.tag == Tag::Binary) {
    auto text = decode_binary(n);
    if (!text) return std::unexpected(text.error());
    return Value(std::move(*text));
  }
  if (is_type_tag(n.tag)) return std::unexpected(fail_at(kTaggedScalar, n.mark));
  // The non-specific tag "!" asks for no resolution, so ! 5 is the text "5", just as !!str 5 is.
  const bool forced_text = n.tag == Tag::Str || n.raw_tag == "!" || n.raw_tag == "tag:yaml.org,2002:";
  if (!n.plain || forced_text) return Value(n.text);
  return resolve_plain(n);
}

}  // namespace

[[nodiscard]] std::expected<SkillMetadata, std::string> read_front_matter(std::string_view text) {
  Composer composer(text);
  auto root = composer.document();
  if (!root) return std::unexpected(root.error().text());
  // A null root means that the text held no document at all, which is not the same as a document
  // whose value is null.
  if (!*root) return std::unexpected(std::string("unexpected end of input"));
  const Node& doc = **root;
  SkillMetadata out;
  // Indexed by field: 0 is name, 1 is description, 2 is license. Kept apart from the values
  // because an empty name, or a license given as null, still counts as present.
  bool have[3] = {false, false, false};
  if (doc.kind != Kind::Mapping) {
    // A null document passes as a mapping without keys, so the error reported for it is the
    // missing name.
    if (!is_plain_null(doc)) return std::unexpected(fail_at("expected mapping start", doc.mark).text());
  }
  std::vector<std::pair<std::string, Value>> kept;
  for (std::size_t i = 0; i + 1 < doc.items.size(); i += 2) {
    auto key = text_value(*doc.items[i]);
    if (!key) return std::unexpected(key.error().text());
    const Node& value = *doc.items[i + 1];
    const int field = *key == "name" ? 0 : *key == "description" ? 1 : *key == "license" ? 2 : -1;
    if (field >= 0) {
      // Catches what Composer's check lets through: name and !!str name have different identities
      // there but are the same field here.
      if (have[field]) {
        return std::unexpected(fail_at(fmt::format("duplicate field `{}`", *key), doc.items[i]->mark).text());
      }
      have[field] = true;
      // A null license means none, and out.license stays unset. It has been marked as seen, so a
      // second license is still a duplicate. Null for name or description is refused by
      // text_value.
      if (field == 2 && (is_plain_null(value) && value.kind == Kind::Scalar)) continue;
      auto t = text_value(value);
      if (!t) return std::unexpected(t.error().text());
      (field == 0 ? out.name : field == 1 ? out.description : out.license.emplace()) = std::move(*t);
      continue;
    }
    auto v = any_value(value);
    if (!v) return std::unexpected(v.error().text());
    kept.emplace_back(std::move(*key), std::move(*v));
  }
  // Checked after the loop, so a bad value anywhere in the mapping is reported before a missing
  // field. Only presence is tested: an empty description passes here.
  if (!have[0]) return std::unexpected(std::string("missing field `name`"));
  if (!have[1]) return std::unexpected(std::string("missing field `description`"));
  // Entries are applied in the order they were written, so where two keys read as the same text
  // the later one wins.
  for (auto& [key, value] : kept) out.extra.insert_or_assign(std::move(key), std::move(value));
  return out;
}

}  // namespace zintu::skills
