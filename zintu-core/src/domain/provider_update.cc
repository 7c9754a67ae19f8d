/*
 * Finds the installed major version of a provider update, and describes updates to the JSON codec.
 * A stored number is used when there is one; otherwise the version is read out of the message of a
 * succeeded OpenCode update. That text passes through prefix matching, word splitting and a strict
 * three-part number check, and a failure at any step gives no version rather than a guess.
 */
#include "zintu/domain/provider_update.h"

#include <array>
#include <charconv>
#include <string_view>

#include "zintu/json/codec.h"

namespace zintu::domain {

namespace {

// The message forms of a succeeded OpenCode update, in the order they are tried.
constexpr std::array<std::string_view, 5> kVersionPrefixes = {
    "Up to date \xC2\xB7 ",
    "Updated \xC2\xB7 ",
    "Update command completed \xC2\xB7 ",
    "Upgraded to OpenCode 2 \xC2\xB7 ",
    "OpenCode 2 is already installed \xC2\xB7 ",
};

// Decodes one UTF-8 code point at `i`; returns its byte length (1 for a byte
// that starts no valid sequence, which then counts as a character of a word).
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  // The leading bits give the length: 0xxxxxxx is one byte, 110xxxxx two, 1110xxxx three and
  // 11110xxx four. Zero marks a byte that cannot lead, such as a continuation byte.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // The length is checked before the following bytes are read, so a sequence cut off at the end of
  // the text is not read past it. Returning 1 keeps the caller's loop moving.
  if (n == 0 || i + n > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  // The mask keeps the payload bits of the lead byte: for three bytes 0xFF >> 4 is 0x0F, leaving
  // four bits. Each following byte then adds six.
  cp = n == 1 ? b : b & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  return n;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The first run of characters that are not white space, or an empty view.
std::string_view first_word(std::string_view s) {
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    char32_t cp;
    std::size_t n = decode(s, i, cp);
    if (is_white_space(cp)) {
      // The word ends before this white space, so the view stops at i; white space before the word
      // is passed over since start is still unset.
      if (start != std::string_view::npos) return s.substr(start, i - start);
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  return start == std::string_view::npos ? std::string_view{} : s.substr(start);
}

// Accepts decimal digits only; an empty part, a sign or a value above 64 bits gives nothing.
std::optional<std::uint64_t> parse_digits(std::string_view part) {
  if (part.empty()) return std::nullopt;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<std::uint64_t> installed_major_of(const ProviderUpdate& update) {
  if (update.installed_major) return update.installed_major;
  if (update.provider != Provider::OpenCode || update.status != ProviderUpdateStatus::Succeeded) return std::nullopt;
  std::string_view rest;
  bool matched = false;
  // None of the prefixes begins another, so at most one can match and the order does not affect
  // the result.
  for (std::string_view prefix : kVersionPrefixes) {
    if (update.message.starts_with(prefix)) {
      rest = std::string_view(update.message).substr(prefix.size());
      matched = true;
      break;
    }
  }
  if (!matched) return std::nullopt;
  // Nine is the length of "opencode " with its space. The name is optional, so both "opencode
  // 2.3.1" and "2.3.1" lead to the same word.
  if (rest.starts_with("opencode ")) rest.remove_prefix(9);
  std::string_view word = first_word(rest);
  if (word.empty()) return std::nullopt;
  while (word.ends_with('.')) word.remove_suffix(1);
  while (word.starts_with('v')) word.remove_prefix(1);
  // Cuts off a pre-release or build suffix after the trailing dots and leading v's are gone:
  // "v2.3.1-beta.4." becomes "2.3.1", which yields 2. Cutting before the split matters, since the
  // dot in "beta.4" would otherwise make a fourth part.
  word = word.substr(0, word.find_first_of("-+"));

  std::array<std::string_view, 3> parts;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    std::size_t dot = word.find('.', start);
    if (count == parts.size()) return std::nullopt;
    parts[count++] = word.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != parts.size()) return std::nullopt;
  std::optional<std::uint64_t> major = parse_digits(parts[0]);
  // The minor and patch parts are parsed only to prove that the word is a version; "2.x.1" gives
  // nothing although its major part is readable.
  if (!major || !parse_digits(parts[1]) || !parse_digits(parts[2])) return std::nullopt;
  return major;
}

// ----- JSON descriptions -----

const json::Enum& json_description(json::Tag<ProviderUpdateStatus>) {
  static constexpr json::Variant kNames[] = {{"Updating"}, {"Succeeded"}, {"Failed"}, {"Interrupted"}};
  static constexpr json::Enum kEnum = json::unit_enum<ProviderUpdateStatus>("ProviderUpdateStatus", kNames);
  return kEnum;
}

const json::Record& json_description(json::Tag<ProviderUpdate>) {
  static constexpr json::Field kFields[] = {
      json::field<&ProviderUpdate::provider>("provider"),
      json::field<&ProviderUpdate::request>("request"),
      json::field<&ProviderUpdate::status>("status"),
      json::field<&ProviderUpdate::message>("message"),
      json::field<&ProviderUpdate::installed_major>("installed_major", json::kDefault | json::kOmitEmpty),
  };
  static constexpr json::Record kRecord = json::record("ProviderUpdate", kFields);
  return kRecord;
}

}  // namespace zintu::domain
