#pragma once
// A parser of absolute URLs after the WHATWG URL Standard's basic URL parser
// (no base URL, no state override). It yields the parts the URL rule looks at:
// scheme, credentials, host, port, path, query and fragment, percent-encoded
// as the standard serialises them; serialize_url() gives the URL's
// serialisation.
//
// Hosts are parsed as the standard says: IPv6 and IPv4 addresses (with the
// octal, hexadecimal and short forms), opaque hosts for other schemes, and
// domains through UTS #46 (ICU). Input that is not valid UTF-8 is refused.
//
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zintu::validation {

struct ParsedUrl {
  //! Lower-case scheme, without the colon.
  std::string scheme;
  //! Percent-encoded as the standard serialises them; empty when absent.
  std::string username;
  std::string password;
  //! The serialised host ("example.com", "10.0.0.1", "[::1]", "" for an empty
  //! host); none when the URL has no host (as in "mailto:x" or "foo:/p").
  std::optional<std::string> host;
  //! None when absent or the scheme's default port.
  std::optional<std::uint16_t> port;
  //! The path's segments, "." and ".." resolved; a special URL has at least one
  //! ("https://a" has the one empty segment). Unused with an opaque path.
  std::vector<std::string> path;
  //! The path of a URL such as "mailto:a@b" ("a@b"), which has no segments.
  std::optional<std::string> opaque_path;
  //! A query or fragment is present even when empty ("https://a/?#").
  bool has_query = false;
  bool has_fragment = false;
  //! Without their "?" and "#".
  std::string query;
  std::string fragment;
};

//! The URL `text` names, or none when the standard's parser fails on it.
std::optional<ParsedUrl> parse_url(std::string_view text);

//! The URL's serialisation ("https://example.com/a%20b?q#f").
std::string serialize_url(const ParsedUrl& url);

}  // namespace zintu::validation
