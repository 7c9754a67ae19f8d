/*
 * Describes attachment records to the JSON layer, derives a storable name and a media type from
 * uploaded data, and checks records before they are used. The store fills a record from
 * safe_attachment_name and attachment_media_type and then serializes it as its manifest.
 * attachment_is_valid later runs the same naming function on the record's name, so a change to the
 * naming rules also decides which existing records still pass. The functions keep no state between
 * calls.
 */
#include "zintu/attachments/records.h"

#include "zintu/json/ops.h"
#include "zintu/os/utf8.h"

namespace zintu::attachments {
namespace {

constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";

// The code point of the well-formed sequence of `length` bytes at `s[i]`.
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t length) {
  const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (length) {
    case 1: return byte(0);
    // For C2 9B this gives (2 << 6) | 0x1B = 155, which is_control counts as a control character.
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

// Below 32, or 127 to 159.
bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// Calls `visit(code point, byte offset, byte length)` for each character of
// `s`; false as soon as `s` stops being UTF-8 or `visit` returns false.
template <class Visit>
bool each_character(std::string_view s, Visit&& visit) {
  // The step is the sequence length, so `visit` sees whole characters and the offsets it gets are
  // byte offsets. An empty `s` returns true without a call.
  for (std::size_t i = 0; i < s.size();) {
    const os::Utf8Sequence seq = os::utf8_sequence_at(s, i);
    if (!seq.valid) return false;
    if (!visit(code_point_at(s, i, seq.length), i, seq.length)) return false;
    i += seq.length;
  }
  return true;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z alone, whatever the locale; other bytes must match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

using namespace std::string_view_literals;

}  // namespace

const json::Record& json_description(json::Tag<UploadOwner>) {
  static constexpr json::Field kFields[] = {
      json::field<&UploadOwner::device>("device"),
      json::field<&UploadOwner::agent>("agent"),
  };
  static constexpr json::Record kRecord = json::record("UploadOwner", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Attachment>) {
  // With kOmitEmpty a record without an owner has no uploaded_by key at all; the block tests
  // refuse a body that spells it as null.
  static constexpr json::Field kFields[] = {
      json::field<&Attachment::id>("id"),
      json::field<&Attachment::name>("name"),
      json::field<&Attachment::mime>("mime"),
      json::field<&Attachment::bytes>("bytes"),
      json::field<&Attachment::sha256>("sha256"),
      json::field<&Attachment::path>("path").with(json::kPathString),
      json::field<&Attachment::uploaded_by>("uploaded_by", json::kOmitEmpty),
  };
  static constexpr json::Record kRecord = json::record("Attachment", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<References>) {
  // The order is part of the format: the block tests refuse a body that puts files before version.
  static constexpr json::Field kFields[] = {
      json::field<&References::version>("version").with(json::kU8),
      json::field<&References::files>("files"),
  };
  static constexpr json::Record kRecord = json::record("References", kFields);
  return kRecord;
}

[[nodiscard]] std::expected<void, AppError> serialize_attachment(const Attachment& a, std::string& out) {
  // Checked before writing, so `out` is untouched when this fails. A path may hold arbitrary
  // bytes, which attachment_is_valid does not look for.
  if (!os::is_valid_utf8(a.path)) return fail(kInvalidUtf8Path);
  json::write(out, a);
  return {};
}

[[nodiscard]] std::expected<std::string, AppError> serialize_attachment_references(const References& refs) {
  for (const Attachment& a : refs.files) {
    if (!os::is_valid_utf8(a.path)) return fail(kInvalidUtf8Path);
  }
  return json::to_json(refs);
}

bool has_control_character(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    // Unsigned, because a plain char may be negative from 0x80 up and would then pass for a value
    // below 32.
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 32 || c == 127) return true;
    // 128 to 159 are the two bytes C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) return true;
  }
  return false;
}

std::string safe_attachment_name(std::string_view supplied) {
  const std::string text = os::utf8_lossy(supplied);
  std::string name;
  name.reserve(text.size());
  // The result can be ignored: `text` is already UTF-8 and the visitor returns true, so the walk
  // reaches the end. "../x" becomes ".._x", a single path component.
  each_character(text, [&](char32_t c, std::size_t at, std::size_t length) {
    if (is_control(c) || c == '/' || c == '\\') {
      name.push_back('_');
    } else {
      name.append(text, at, length);
    }
    return true;
  });
  if (name.empty() || name == "." || name == "..") return "attachment";
  // The store writes its manifest under this name beside the copy. Ignoring case also keeps the
  // two apart on a file system that does: ".Manifest.JSON" becomes "file.Manifest.JSON".
  if (equals_ignoring_ascii_case(name, ".manifest.json")) return "file" + name;
  if (name.size() <= kMaxNameBytes) return name;
  // An extension is kept when its dot is not the first byte and 1 to 20 bytes follow it.
  std::string_view stem = name;
  std::string_view extension;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0 && name.size() - dot - 1 >= 1 && name.size() - dot - 1 <= 20) {
    stem = std::string_view(name).substr(0, dot);
    extension = std::string_view(name).substr(dot);
  }
  // The stem gives way, not the extension, and utf8_floor places the cut so that no character is
  // split.
  std::string out(stem.substr(0, os::utf8_floor(stem, kMaxNameBytes - extension.size())));
  out.append(extension);
  return out;
}

std::string attachment_media_type(std::string_view content) {
  const auto starts = [&](std::string_view prefix) { return content.starts_with(prefix); };
  // Signatures come before the text test because several of them, such as "%PDF-" and "GIF89a",
  // are text themselves.
  if (starts("\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts("\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts("GIF89a") || starts("GIF87a")) return "image/gif";
  // The length test must come first: substr(8, 4) throws when fewer than 8 bytes are there.
  if (content.size() >= 12 && starts("RIFF") && content.substr(8, 4) == "WEBP") return "image/webp";
  if (starts("MM\x00\x2a"sv) || starts("II\x2a\x00"sv)) return "image/tiff";
  if (starts("BM")) return "image/bmp";
  // The sv suffix keeps the zero bytes. As a C string this prefix would be empty and match all
  // content.
  if (starts("\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  if (content.size() >= 2 && content[0] == 'P' && content[1] >= '1' && content[1] <= '7') {
    return "image/x-portable-anymap";
  }
  if (starts("%PDF-")) return "application/pdf";
  // Empty content is text/plain; one zero byte or one malformed sequence makes it
  // application/octet-stream.
  const bool text = each_character(content, [](char32_t c, std::size_t, std::size_t) {
    return c == '\t' || c == '\n' || c == '\r' || !is_control(c);
  });
  return text ? "text/plain" : "application/octet-stream";
}

bool attachment_is_valid(const Attachment& a) {
  if (a.id.is_nil()) return false;
  // A name is valid when cleaning leaves it as it is. "a/b" would become "a_b" and is refused.
  if (a.name.empty() || safe_attachment_name(a.name) != a.name) return false;
  if (a.mime.size() > kMaxMimeBytes) return false;
  if (!os::is_valid_utf8(a.mime) || has_control_character(a.mime)) return false;
  if (a.bytes > kMaxFileBytes) return false;
  if (!a.path.starts_with('/') || a.path.size() > kMaxPathBytes) return false;
  // Either letter case passes here, but verify_attachment compares digests as exact text.
  if (a.sha256.size() != 64) return false;
  for (char c : a.sha256) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace zintu::attachments
