#pragma once
// The URL parser of the skills library (libcurl's URL interface), which the
// host also checks its account service origin with, and the
// percent-encoding of single path segments.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zintu::skills::url {

struct Url {
  std::string scheme;
  //! The host, ASCII letters lowered.
  std::string host;
  std::optional<std::string> port;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

//! Parses a URL of any scheme; a failure carries the parser's own message.
[[nodiscard]] std::expected<Url, std::string> parse(std::string_view text);

//! Whether a URL's host and port name the authority "host" or "host:port"
//! (an authority without a port stands for the scheme's default, 443).
bool same_authority(const Url& u, std::string_view authority);

//! The segment with every byte outside the unreserved set percent-encoded.
std::string encode_segment(std::string_view segment);

}  // namespace zintu::skills::url
