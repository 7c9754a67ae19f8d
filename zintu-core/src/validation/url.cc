/*
 * Turns the text of an absolute URL into a ParsedUrl, and a ParsedUrl back into text. parse_url
 * checks that the text is UTF-8, strips it, then runs one state machine over the bytes, gathering
 * a piece in a shared buffer until a delimiter ends it. Host text goes through parse_host, which
 * picks the IPv6, opaque, IPv4 or domain route and returns a normalised form. A refused piece ends
 * the parse with nullopt, so callers get no half-filled result. serialize_url joins the stored
 * pieces without encoding them, so it relies on the encoding done while parsing.
 */
#include "zintu/validation/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zintu/os/utf8.h"

// The states and steps below follow the basic URL parser of the WHATWG URL
// Standard for an input without a base URL. Every delimiter the parser looks
// for is ASCII, so it walks UTF-8 bytes: percent-encoding a code point's bytes
// one by one gives the same text as encoding the code point.

namespace zintu::validation {

namespace {

// Lies outside 0 to 255. The readers below widen bytes through unsigned char, so a 0xFF byte comes
// out as 255 and cannot be taken for the end of input.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Needs a character that is_hex accepts. 'F' is lowered to 'f', and 'f' - 'a' + 10 gives 15.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return lower(static_cast<char>(c)) - 'a' + 10;
}

// Expects a lower-case scheme, as the Scheme state leaves it. For these schemes a backslash counts
// as a slash and the host is read as a domain or IP address.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// A '%' that survives percent_decode, for instance from a malformed escape, is refused here, while
// an opaque host may keep it.
bool is_forbidden_domain(unsigned char c) { return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// The userinfo percent-encode set, for bytes of the user name and password.
bool in_userinfo_set(unsigned char c) {
  if (c <= 0x1F || c > 0x7E) return true;
  switch (c) {
    case ' ': case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}': case '/': case ':':
    case ';': case '=': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// The path, query and fragment percent-encode sets; the C0 control set (all
// that an opaque path encodes) lies inside each.
bool in_c0_control_set(unsigned char c) { return c <= 0x1F || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
// The apostrophe depends on the scheme: ?a'b is stored as a%27b under http and as a'b under foo.
bool in_query_set(unsigned char c, bool special) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || (special && c == '\'');
}
bool in_path_set(unsigned char c) {
  return in_query_set(c, false) || c == '?' || c == '`' || c == '{' || c == '}';
}

// None of the encode sets contains '%', so escapes already in the input pass through and are not
// encoded twice.
void percent_encode(unsigned char c, bool encode, std::string& out) {
  if (!encode) {
    out.push_back(static_cast<char>(c));
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// Makes a single pass, so decoded output is not looked at again: %2541 becomes %41, not A. An
// incomplete or non-hex escape is copied as it stands. The result can be arbitrary bytes, which is
// why parse_host checks it as UTF-8 afterwards.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// ----- IPv4 -----

// The standard's IPv4 number parser; values saturate above 2^32, which every
// caller refuses anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  // Only a bare 0x gets here, and it counts as zero. A lone 0 is too short for either prefix
  // branch and is read as decimal.
  if (in.empty()) return 0;
  std::uint64_t value = 0;
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  for (char c : in) {
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Clamping after each digit keeps the next step at or below 2^40 * 16 + 15, so no number of
    // digits can overflow.
    if (value > kCap) value = kCap;
  }
  return value;
}

// Returns at least one part, so callers may use back() at once: an empty string gives one empty
// part, and "a." gives a and an empty part. The parts are views into s and must not outlive its
// storage.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view in) {
  std::vector<std::string_view> parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes that the earlier ones leave, so the limit is 2^24 for two
  // parts and 2^8 for four. In 127.1 the address starts as 1, then 127 << 24 is added, giving
  // 127.0.0.1.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) out.push_back('.');
  }
  return out;
}

// ----- IPv6 -----

std::optional<std::string> parse_ipv6(std::string_view in) {
  // Must start as zeros: the gap left by :: is not written later, and the embedded IPv4 arithmetic
  // multiplies what is already there.
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  // Index of the first piece after the ::, or -1 while none has been seen. Setting it also
  // advances piece_index, so :: stands for at least one zero piece.
  int compress = -1;
  std::size_t p = 0;
  auto c = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  if (c(p) == ':') {
    if (c(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece_index;
  }
  while (c(p) != kEof) {
    // Tested before anything is written, so a ninth piece is refused instead of landing past the
    // end of address.
    if (piece_index == 8) return std::nullopt;
    if (c(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece_index;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && is_hex(c(p))) {
      value = value * 16 + hex_value(c(p));
      ++p;
      ++length;
    }
    if (c(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits were read as hex before the dot showed that an IPv4 tail starts here, so they
      // are given back and read again as decimal.
      p -= static_cast<std::size_t>(length);
      // The tail fills two pieces, so it must start at index 6 or lower.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (c(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(c(p))) return std::nullopt;
        while (is_digit(c(p))) {
          const int number = c(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[static_cast<std::size_t>(piece_index)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece_index)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (c(p) == ':') {
      ++p;
      if (c(p) == kEof) return std::nullopt;
    } else if (c(p) != kEof) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Moves the pieces read after the :: to the end and leaves zeros in between. For 1::2, compress
  // is 2 and piece_index is 3, so a single swap exchanges address[2] with address[7]. Without a ::
  // all eight pieces must be present.
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece_index)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }

  // Serialise, compressing the first longest run of two or more zero pieces.
  int best = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // The piece before has already written its colon, so one more completes the ::. At index 0
      // there is no such piece, and both are written here.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    const std::uint16_t piece = address[static_cast<std::size_t>(i)];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (piece >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ----- hosts -----

std::optional<std::string> parse_opaque_host(std::string_view in) {
  std::string out;
  for (unsigned char c : in) {
    if (is_forbidden_host(c)) return std::nullopt;
    percent_encode(c, c <= 0x1F || c > 0x7E, out);
  }
  return out;
}

// UTS #46 ToASCII with the standard's options: no hyphen checks, Bidi and
// joiner checks, no STD3 rules, non-transitional, no DNS length check.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // Plain ASCII needs only lower-casing and skips ICU. A label starting with xn-- takes the ICU
  // route all the same, because its Punycode has to be validated.
  bool fast = true;
  for (unsigned char c : domain) fast = fast && c < 0x80;
  if (fast) {
    for (std::string_view label : split_dots(domain)) {
      if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-') {
        fast = false;
      }
    }
  }
  std::string result;
  if (fast) {
    result.reserve(domain.size());
    for (char c : domain) result.push_back(lower(c));
  } else {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    if (U_FAILURE(status)) return std::nullopt;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    std::vector<char> out(domain.size() * 4 + 64);
    auto run = [&] {
      // ICU functions return at once when status already holds an error, so without this reset the
      // retry after an overflow would do nothing.
      status = U_ZERO_ERROR;
      info = UIDNA_INFO_INITIALIZER;
      return uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
                                    static_cast<std::int32_t>(out.size()), &info, &status);
    };
    std::int32_t length = run();
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(length) + 1);
      length = run();
    }
    // Closed before the checks below, so a refused name does not leak the handle.
    uidna_close(idna);
    constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                       UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                       UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    result.assign(out.data(), static_cast<std::size_t>(length));
  }
  if (result.empty()) return std::nullopt;
  // Checked on the output because mapping can produce forbidden characters: a full-width slash,
  // U+FF0F, comes out of ICU as '/'.
  for (unsigned char c : result) {
    if (is_forbidden_domain(c)) return std::nullopt;
  }
  return result;
}

std::optional<std::string> parse_host(std::string_view in, bool opaque) {
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return std::nullopt;
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  if (opaque) return parse_opaque_host(in);
  const std::string domain = percent_decode(in);
  // Invalid UTF-8 decodes to U+FFFD, which domain-to-ASCII refuses.
  if (!os::is_valid_utf8(domain)) return std::nullopt;
  std::optional<std::string> ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ----- the state machine -----

enum class State {
  SchemeStart,
  Scheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  // Reached when a non-special scheme has no slash after its colon, as in mailto:a@b. The text
  // stays one string and dot segments are not resolved.
  OpaquePath,
  Query,
  Fragment,
};

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// The escaped forms count too, because path encoding leaves '%' alone and %2e arrives here
// unchanged.
bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  std::string l;
  for (char c : s) l.push_back(lower(c));
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Trims bytes up to 0x20 from both ends, but removes tabs and line breaks everywhere, even inside
// a scheme or host. An inner space stays for the state that meets it.
std::string preprocess(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
  if (!os::is_valid_utf8(text)) return std::nullopt;
  const std::string input = preprocess(text);
  const auto n = static_cast<std::ptrdiff_t>(input.size());
  auto at = [&](std::ptrdiff_t i) -> int {
    return i >= 0 && i < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : kEof;
  };
  auto remaining_starts_with = [&](std::ptrdiff_t i, char ch) { return at(i + 1) == ch; };

  ParsedUrl url;
  std::vector<std::string>& path = url.path;
  // Shared by the states. Each one leaves it empty for the next, except FileHost with a drive
  // letter, which hands its text on to Path.
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  bool special = false;
  State state = State::SchemeStart;

  // p advances after each step, so a state that wants its successor to read the same character
  // does --p first. The end of input is handled like a character: at p == n the current state
  // receives kEof and can finish its piece.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (!is_alpha(c)) return std::nullopt;  // no scheme, and no base to fall back on
        buffer.push_back(lower(static_cast<char>(c)));
        state = State::Scheme;
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          special = is_special(url.scheme);
          if (url.scheme == "file") {
            state = State::File;
          } else if (special) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with(p, '/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path.emplace();
            state = State::OpaquePath;
          }
        } else {
          return std::nullopt;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with(p, '/')) {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            // Only the first colon separates user name and password; later ones are stored as %3A
            // in the password, even after another @.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(b, in_userinfo_set(b), password_token_seen ? url.password : url.username);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // The bytes since the last @ are host and port, so p goes back to read them again. With
          // h:80 in the buffer and p on the slash, it moves back five, and the loop's own step
          // puts it on the h.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Host:
        // Colons inside brackets belong to an IPv6 address, so in [::1]:80 only the last colon
        // ends the host.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Tested after each digit, so a long digit string cannot overflow port. Leading
              // zeros do no harm: 00080 reads as 80.
              if (port > 65535) return std::nullopt;
            }
            if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      // "file:" then up to two slashes (either kind) before the host.
      case State::File:
      case State::FileSlash:
        if (state == State::File) url.host = "";
        if (c == '/' || c == '\\') {
          state = state == State::File ? State::FileSlash : State::FileHost;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The buffer is kept: it becomes the first path piece.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::nullopt;
            url.host = *host == "localhost" ? std::string() : std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.has_query = true;
          state = State::Query;
        } else if (c == '#') {
          url.has_fragment = true;
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          if (is_double_dot(buffer)) {
            const bool keep_drive =
                url.scheme == "file" && path.size() == 1 && path[0].size() == 2 && is_alpha(path[0][0]) &&
                path[0][1] == ':';
            if (!path.empty() && !keep_drive) path.pop_back();
            // A dot segment that ends the path leaves an empty piece to keep the trailing slash:
            // /a/b/.. gives a and an empty piece, written as /a/. If a slash follows, the next
            // piece does this instead.
            if (!slash) path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            if (url.scheme == "file" && path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.has_query = true;
            state = State::Query;
          } else if (c == '#') {
            url.has_fragment = true;
            state = State::Fragment;
          }
        } else {
          percent_encode(static_cast<unsigned char>(c), in_path_set(static_cast<unsigned char>(c)), buffer);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url.has_query = true;
          state = State::Query;
        } else if (c == '#') {
          url.has_fragment = true;
          state = State::Fragment;
        } else if (c != kEof) {
          percent_encode(static_cast<unsigned char>(c), in_c0_control_set(static_cast<unsigned char>(c)),
                         *url.opaque_path);
        }
        break;

      case State::Query:
        if (c == '#') {
          url.has_fragment = true;
          state = State::Fragment;
        } else if (c != kEof) {
          percent_encode(static_cast<unsigned char>(c), in_query_set(static_cast<unsigned char>(c), special),
                         url.query);
        }
        break;

      case State::Fragment:
        if (c != kEof) {
          percent_encode(static_cast<unsigned char>(c), in_fragment_set(static_cast<unsigned char>(c)), url.fragment);
        }
        break;
    }
    // c holds what this step read, while p may have moved back since. A state that stepped back at
    // the end leaves p below n, so the loop goes on and the next state meets kEof too.
    if (c == kEof && p >= n) break;
  }
  return url;
}

std::string serialize_url(const ParsedUrl& url) {
  std::string out = url.scheme;
  out += ':';
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) {
        out += ':';
        out += url.password;
      }
      out += '@';
    }
    out += *url.host;
    if (url.port) {
      out += ':';
      out += std::to_string(*url.port);
    }
  }
  if (url.opaque_path) {
    out += *url.opaque_path;
  } else {
    // Without a host, a path whose first segment is empty would read as "//host".
    if (!url.host && url.path.size() > 1 && url.path[0].empty()) out += "/.";
    for (const std::string& segment : url.path) {
      out += '/';
      out += segment;
    }
  }
  // The flag records the ? itself, so an empty query survives: foo:a? keeps its question mark. The
  // fragment flag does the same for #.
  if (url.has_query) {
    out += '?';
    out += url.query;
  }
  if (url.has_fragment) {
    out += '#';
    out += url.fragment;
  }
  return out;
}

}  // namespace zintu::validation
