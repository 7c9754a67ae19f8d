#pragma once
// Marketplace sources: where a marketplace of installable skills comes from,
// read from the text a user types, checked before any file or network access,
// compared, and stored in their JSON form ({"kind": …, "value": …}).
//
// Pure functions; any thread may call them.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zintu/json/codec.h"
#include "zintu/skills/error.h"

namespace zintu::skills {

struct MarketplaceSource {
  struct BuiltIn {
    friend bool operator==(const BuiltIn&, const BuiltIn&) = default;
  };
  //! A catalogue file; the path's bytes as given (it may not be UTF-8).
  struct LocalFile {
    std::string path;
    friend bool operator==(const LocalFile&, const LocalFile&) = default;
  };
  struct Https {
    std::string url;
    friend bool operator==(const Https&, const Https&) = default;
  };
  std::variant<BuiltIn, LocalFile, Https> v;

  //! Exact equality of the stored form (marketplace_source_eq compares paths by components).
  friend bool operator==(const MarketplaceSource&, const MarketplaceSource&) = default;
};

namespace source_json {
bool read_text(json::TextReader& r, void* out);
bool read_value(json::ValueReader& r, json::Value& in, void* out);
void write(std::string& out, const void* in);
}  // namespace source_json

//! Adjacently tagged by "kind" and "value"; the array [kind, value] is read too.
constexpr json::TypeOps json_description(json::Tag<MarketplaceSource>) {
  return json::TypeOps{json::Shape::Custom, &source_json::read_text, &source_json::read_value, &source_json::write};
}

//! Reads the text a user typed; no file or network access.
Result<MarketplaceSource> parse_marketplace_source(std::string_view text);
Result<void> validate_marketplace_source(const MarketplaceSource& source);
//! An HTTPS source when the text names a GitHub repository link, else nothing.
std::optional<MarketplaceSource> github_marketplace_source(std::string_view text);
//! "{sha256 of the compact JSON form}.json".
Result<std::string> marketplace_cache_file_name(const MarketplaceSource& source);
//! Built-in equals built-in, local paths by components, HTTPS texts byte for byte.
bool marketplace_source_eq(const MarketplaceSource& a, const MarketplaceSource& b);

}  // namespace zintu::skills
