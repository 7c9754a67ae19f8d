/*
 * Reads, writes, checks and compares marketplace sources, and turns text typed by a user into one.
 * JSON comes in by two routes, straight from text or from a parsed value tree, and both accept an
 * object with kind and value or a two-element array. Each route turns the kind into an index,
 * reads the payload that index calls for, and hands both to select, which sets the result. Typed
 * text goes through parse_marketplace_source, which builds an address, validates it and runs it
 * past the GitHub link parser. The cache file name is a hash of a source's JSON text.
 */
#include "zintu/skills/source.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "json_text.h"
#include "zintu/os/text.h"
#include "zintu/skills/url.h"
#include "zintu/json/codec.h"
#include "zintu/os/paths.h"
#include "zintu/skills/github.h"
#include "zintu/skills/names.h"

namespace zintu::skills {
namespace {

using json::TextReader;
using json::Value;
using json::ValueReader;

constexpr std::string_view kExpecting = "adjacently tagged enum MarketplaceSource";

// The numbers are shared by select, both payload readers and, as the variant's own index, write. A
// new kind has to take the same place in all of them. The result -1 means unknown, and the readers
// also start from -1 to mean that no kind has been seen.
int tag_index(std::string_view name) {
  if (name == "built_in") return 0;
  if (name == "local_file") return 1;
  if (name == "https") return 2;
  return -1;
}

std::string unknown_tag(std::string_view name) {
  return fmt::format("unknown variant `{}`, expected one of `built_in`, `local_file`, `https`", name);
}

// Callers must have ruled out -1 first, because any index other than 0 and 1 ends up as Https. The
// payload is ignored for index 0.
void select(MarketplaceSource& out, int index, std::string payload) {
  if (index == 0) {
    out.v = MarketplaceSource::BuiltIn{};
  } else if (index == 1) {
    out.v = MarketplaceSource::LocalFile{std::move(payload)};
  } else {
    out.v = MarketplaceSource::Https{std::move(payload)};
  }
}

// ----- from text -----

bool read_tag_text(TextReader& r, int& index) {
  if (r.peek() != '"') return r.invalid_type("variant identifier");
  std::string_view name;
  if (!r.read_string_token(name)) return false;
  index = tag_index(name);
  if (index < 0) return r.fail_at_cursor(unknown_tag(name));
  return true;
}

// The index must already be known, since it decides which payload is legal: null for built_in, a
// string for the other two.
bool read_payload_text(TextReader& r, int index, std::string& payload) {
  const int c = r.peek();
  if (c < 0) return r.fail_at_peek("EOF while parsing a value");
  if (index == 0) {
    if (c != 'n') return r.invalid_type("unit variant MarketplaceSource::BuiltIn");
    // The peek has already matched the n, so the remaining letters of null are what is left to
    // check.
    return r.read_literal("ull");
  }
  if (c != '"') return r.invalid_type(index == 1 ? "path string" : "a string");
  return r.read_string(payload);
}

// Keys may come in either order. For {"value":"/a.json","kind":"local_file"} the value is skipped
// and its text kept in held; when kind then gives index 1, the held text is read as a path. With
// kind first, the payload is read in place.
bool read_object_text(TextReader& r, MarketplaceSource& out) {
  int index = -1;
  bool have_value = false;
  std::string payload;
  std::string_view held;  // the text of a value met before the kind
  bool first = true;
  bool more;
  for (;;) {
    if (!r.next_key(first, more)) return false;
    if (!more) break;
    std::string_view key;
    if (!r.read_key(key)) return false;
    if (key == "kind") {
      // The index stops being negative once a kind has been read, so it doubles as the marker for
      // a repeated key.
      if (index >= 0) return r.fail_unplaced("duplicate field `kind`");
      if (!r.colon() || !read_tag_text(r, index)) return false;
      // The held text was skipped before its expected type was known, so a payload of the wrong
      // type is reported at this point.
      if (have_value && !read_held(r, held, [&](TextReader& sub) { return read_payload_text(sub, index, payload); })) {
        return false;
      }
    } else if (key == "value") {
      if (have_value) return r.fail_unplaced("duplicate field `value`");
      if (!r.colon()) return false;
      // Set on both paths, so a second value is refused whether the first was read or held.
      have_value = true;
      if (index >= 0) {
        if (!read_payload_text(r, index, payload)) return false;
      } else {
        if (r.peek() < 0) return r.fail_at_peek("EOF while parsing a value");
        const std::size_t start = r.position();
        if (!r.skip_value()) return false;
        // held is a view into the reader's text rather than a copy, so that text has to stay in
        // place until the kind arrives.
        held = r.text().substr(start, r.position() - start);
      }
    } else {
      // Unknown keys are tolerated, but their values must still be stepped over to reach the next
      // key.
      if (!r.colon() || !r.skip_value()) return false;
    }
  }
  if (index < 0) return r.fail_unplaced("missing field `kind`");
  // A built_in source may leave value out; if it gives one, it has to be null.
  if (!have_value && index != 0) return r.fail_unplaced("missing field `value`");
  // Setting out comes last, so a failure inside the object leaves the caller's source as it was.
  select(out, index, std::move(payload));
  return true;
}

// The order is fixed here, kind and then payload, so nothing has to be held back. ["local_file"]
// fails with invalid length 1, and a built_in still needs its second element, as in
// ["built_in",null].
bool read_array_text(TextReader& r, MarketplaceSource& out) {
  bool first = true;
  bool more;
  int index = -1;
  std::string payload;
  if (!r.next_element(first, more)) return false;
  if (!more) return r.fail_unplaced(fmt::format("invalid length 0, expected {}", kExpecting));
  if (!read_tag_text(r, index)) return false;
  if (!r.next_element(first, more)) return false;
  if (!more) return r.fail_unplaced(fmt::format("invalid length 1, expected {}", kExpecting));
  if (!read_payload_text(r, index, payload)) return false;
  select(out, index, std::move(payload));
  return true;
}

}  // namespace

// The pointer must refer to a MarketplaceSource, as the cast is unchecked; the same goes for
// read_value and write.
bool source_json::read_text(TextReader& r, void* o) {
  auto& out = *static_cast<MarketplaceSource*>(o);
  const int c = r.peek();
  if (c == '{') return json::bracketed(r, false, [&] { return read_object_text(r, out); });
  if (c == '[') return json::bracketed(r, true, [&] { return read_array_text(r, out); });
  if (c < 0) return r.fail_at_peek("EOF while parsing a value");
  return r.invalid_type(kExpecting);
}

namespace {

// ----- from a value -----

bool read_tag_value(ValueReader& r, Value& v, int& index) {
  const auto* name = v.if_string();
  if (!name) return r.invalid_type(v, "variant identifier");
  index = tag_index(*name);
  if (index < 0) return r.fail(unknown_tag(*name));
  return true;
}

bool read_payload_value(ValueReader& r, Value& v, int index, std::string& payload) {
  if (index == 0) {
    if (!v.is_null()) return r.invalid_type(v, "unit variant MarketplaceSource::BuiltIn");
    return true;
  }
  auto* s = v.if_string();
  if (!s) return r.invalid_type(v, index == 1 ? "path string" : "a string");
  // The string is moved out of the value tree, so the caller's input is changed by a successful
  // read.
  payload = std::move(*s);
  return true;
}

}  // namespace

bool source_json::read_value(ValueReader& r, Value& in, void* o) {
  auto& out = *static_cast<MarketplaceSource*>(o);
  int index = -1;
  std::string payload;
  if (json::Array* a = in.if_array()) {
    // The whole array is at hand, so its length is checked before the elements are touched, and
    // [0] and [1] exist below.
    if (a->size() < 2) return r.fail(fmt::format("invalid length {}, expected {}", a->size(), kExpecting));
    if (a->size() > 2) return r.fail(fmt::format("invalid length {}, expected fewer elements in array", a->size()));
    if (!read_tag_value(r, (*a)[0], index) || !read_payload_value(r, (*a)[1], index, payload)) return false;
    select(out, index, std::move(payload));
    return true;
  }
  json::Object* obj = in.if_object();
  if (!obj) return r.invalid_type(in, kExpecting);
  // Just a pointer to the value is kept during the loop. The payload is read after it, when the
  // kind is known wherever it stood in the object.
  Value* value = nullptr;
  for (json::Member& m : *obj) {
    if (m.key == "kind") {
      if (index >= 0) return r.fail("duplicate field `kind`");
      if (!read_tag_value(r, m.value, index)) return false;
    } else if (m.key == "value") {
      if (value) return r.fail("duplicate field `value`");
      value = &m.value;
    }
  }
  if (index < 0) return r.fail("missing field `kind`");
  if (value) {
    if (!read_payload_value(r, *value, index, payload)) return false;
  } else if (index != 0) {
    return r.fail("missing field `value`");
  }
  select(out, index, std::move(payload));
  return true;
}

void source_json::write(std::string& out, const void* in) {
  const auto& s = *static_cast<const MarketplaceSource*>(in);
  // Indexed by the variant's position, so the order must follow the order of its alternatives. A
  // local file comes out as {"kind":"local_file","value":"/a.json"}, a built_in as
  // {"kind":"built_in"} with no value key.
  static constexpr std::string_view kTags[] = {"built_in", "local_file", "https"};
  out.append("{\"kind\":");
  json::write_string(out, kTags[s.v.index()]);
  if (const auto* local = std::get_if<MarketplaceSource::LocalFile>(&s.v)) {
    out.append(",\"value\":");
    json::write_string(out, local->path);
  } else if (const auto* https = std::get_if<MarketplaceSource::Https>(&s.v)) {
    out.append(",\"value\":");
    json::write_string(out, https->url);
  }
  out.push_back('}');
}

namespace {

SkillError unrecognised() {
  return SkillError::invalid(
      "enter a GitHub repository such as korvane-ai/skills, an HTTPS manifest URL, or choose a local JSON file");
}

}  // namespace

bool marketplace_source_eq(const MarketplaceSource& a, const MarketplaceSource& b) {
  // With equal indexes established, the std::get calls on b below cannot throw.
  if (a.v.index() != b.v.index()) return false;
  if (const auto* la = std::get_if<MarketplaceSource::LocalFile>(&a.v)) {
    return os::same_path(la->path, std::get<MarketplaceSource::LocalFile>(b.v).path);
  }
  if (const auto* ha = std::get_if<MarketplaceSource::Https>(&a.v)) {
    return ha->url == std::get<MarketplaceSource::Https>(b.v).url;
  }
  return true;
}

// A built-in source has nothing to check and passes. For the others this is the gate on length and
// form; it does not look at whether the file or address exists.
Result<void> validate_marketplace_source(const MarketplaceSource& source) {
  if (const auto* local = std::get_if<MarketplaceSource::LocalFile>(&source.v)) {
    const std::string& p = local->path;
    bool ok = p.size() <= 4096 && p.starts_with('/') && p.find('\0') == std::string::npos;
    // Whole components are compared, so /a/../b is refused while /a/..b is not refused on this
    // ground.
    for (std::string_view c : os::path_components(p)) ok = ok && c != "..";
    if (!ok) return std::unexpected(SkillError::invalid("catalog file must be an absolute path without parent traversal"));
    return {};
  }
  if (const auto* https = std::get_if<MarketplaceSource::Https>(&source.v)) {
    auto u = url::parse(https->url);
    if (!u) return std::unexpected(SkillError::invalid(u.error()));
    // An empty user name is let through, but a password or fragment is refused by its mere
    // presence, even if empty.
    if (https->url.size() > 4096 || u->scheme != "https" || u->host.empty() || (u->user && !u->user->empty()) ||
        u->password || u->fragment) {
      return std::unexpected(SkillError::invalid("catalog URL must be HTTPS without credentials or fragment"));
    }
  }
  return {};
}

// Tries the forms in turn: host without a scheme, full URL, repository shorthand, local path. The
// first three become an https address, while anything else is refused with a hint on what to
// enter.
Result<MarketplaceSource> parse_marketplace_source(std::string_view raw) {
  const std::string_view text = os::trim_white_space(raw);
  const auto too_long = [] { return std::unexpected(SkillError::invalid("catalog source is too long or invalid")); };
  if (text.size() > 4096) return too_long();
  // Blank input is not an error; it gives the default source.
  if (text.empty()) return MarketplaceSource{};
  if (text.find('\0') != std::string_view::npos) return too_long();
  const auto hosts = github_hosts();
  std::string address;
  // Tested ahead of the shorthand, because a host followed by one name also has the shape of
  // owner/repo.
  if (text.size() >= 11 && text.starts_with(hosts->web + "/")) {
    address = fmt::format("https://{}", text);
  } else if (text.find("://") != std::string_view::npos) {
    address = std::string(text);
  } else if (is_github_shorthand(text)) {
    address = fmt::format("https://{}/{}", hosts->web, text);
  } else if (text.starts_with('/') || text.starts_with("./")) {
    // A path is returned as typed, without going through validate_marketplace_source, which asks
    // for a leading slash.
    return MarketplaceSource{MarketplaceSource::LocalFile{std::string(text)}};
  } else {
    return std::unexpected(unrecognised());
  }
  MarketplaceSource source{MarketplaceSource::Https{address}};
  if (auto r = validate_marketplace_source(source); !r) return std::unexpected(std::move(r.error()));
  // Just the error matters here. A link that parses to nothing is accepted, so an address need not
  // be a GitHub one.
  if (auto link = parse_github_marketplace_link(address); !link) return std::unexpected(std::move(link.error()));
  return source;
}

// Narrows the parser above to GitHub sources: errors, built-in sources, local paths and addresses
// with no GitHub link all give nullopt.
std::optional<MarketplaceSource> github_marketplace_source(std::string_view text) {
  auto source = parse_marketplace_source(text);
  if (!source) return std::nullopt;
  const auto* https = std::get_if<MarketplaceSource::Https>(&source->v);
  if (!https) return std::nullopt;
  auto link = parse_github_marketplace_link(https->url);
  if (!link || !*link) return std::nullopt;
  return std::move(*source);
}

Result<std::string> marketplace_cache_file_name(const MarketplaceSource& source) {
  // The name follows the exact JSON text, so a change to tags, key order or spelling gives a
  // source a different cache file.
  auto text = compact_json(source);
  if (!text) return std::unexpected(std::move(text.error()));
  return sha256_hex(*text) + ".json";
}

}  // namespace zintu::skills
