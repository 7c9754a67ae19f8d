/*
 * Pins down the exact behaviour of the attachment record functions: JSON writing and strict
 * reading, file name cleaning, media type detection and the validity check. A single well-formed
 * record from sample() feeds the serialization and validity tests, which alter a copy so that a
 * result can be traced to the altered field. The other tests run tables of literal inputs and
 * compare whole results, error text included. A change to wording, key order or a length limit
 * therefore shows up here first.
 */
#include "zintu/attachments/records.h"

#include <string>

#include <gtest/gtest.h>

#include "outcome.h"

namespace zintu::attachments::records_test {
namespace {

using namespace std::string_literals;

// The parse result is dereferenced without a check, so pass only literals that are well-formed
// UUIDs.
Uuid id_of(std::string_view text) { return *Uuid::parse(text); }

// The fields agree with one another: the path's last folder is the id, its last part is the name,
// and the size and digest both belong to the three bytes "abc". Keep them in step when editing,
// because the JSON test spells out every value.
Attachment sample() {
  Attachment a;
  a.id = id_of("11111111-2222-4333-8444-555555555555");
  a.name = "notes.txt";
  a.mime = "text/plain";
  a.bytes = 3;
  a.sha256 = sha256_hex("abc");
  a.path = "/data/attachments/d/.zintu-attachments/11111111-2222-4333-8444-555555555555/notes.txt";
  a.uploaded_by = UploadOwner{id_of("aaaaaaaa-0000-4000-8000-000000000001"), id_of("bbbbbbbb-0000-4000-8000-000000000002")};
  return a;
}

TEST(AttachmentJson, OneCompactLineInKeyOrderWithTheOwnerLeftOutWhenAbsent) {
  Attachment a = sample();
  std::string out;
  ASSERT_TRUE(serialize_attachment(a, out));
  EXPECT_EQ(out,
            R"({"id":"11111111-2222-4333-8444-555555555555","name":"notes.txt","mime":"text/plain","bytes":3,)"
            R"("sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",)"
            R"("path":"/data/attachments/d/.zintu-attachments/11111111-2222-4333-8444-555555555555/notes.txt",)"
            R"("uploaded_by":{"device":"aaaaaaaa-0000-4000-8000-000000000001",)"
            R"("agent":"bbbbbbbb-0000-4000-8000-000000000002"}})");
  EXPECT_EQ(*json::from_text<Attachment>(out), a);

  // The same record without an owner must drop the key altogether rather than write null, although
  // the reader accepts null too.
  a.uploaded_by.reset();
  std::string bare;
  ASSERT_TRUE(serialize_attachment(a, bare));
  EXPECT_EQ(bare.find("uploaded_by"), std::string::npos);
  EXPECT_EQ(*json::from_text<Attachment>(bare), a);

  // The list embeds each record exactly as serialize_attachment writes it, so the text made above
  // can be pasted into the expected result.
  auto refs = serialize_attachment_references(References{1, {a}});
  ASSERT_TRUE(refs);
  EXPECT_EQ(*refs, R"({"version":1,"files":[)" + bare + "]}");
}

TEST(AttachmentJson, APathThatIsNotUtf8IsNotWritten) {
  Attachment a = sample();
  a.path = "/data/\xff/notes.txt";
  // The earlier content acts as a marker: a failed call must leave the output string untouched,
  // with no half-written record in it.
  std::string out = "kept";
  auto one = serialize_attachment(a, out);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(out, "kept");
  // The good record comes first, which shows that one bad path refuses the whole list instead of
  // shortening it.
  auto refs = serialize_attachment_references(References{1, {sample(), a}});
  ASSERT_FALSE(refs);
  EXPECT_EQ(refs.error().message(), "path contains invalid UTF-8 characters");
}

TEST(AttachmentJson, ReadsBothFormsAndRefusesUnlistedKeys) {
  const std::string id = R"("11111111-2222-4333-8444-555555555555")";
  // Six values, with the owner missing. Array form needs all seven, so this text is accepted with
  // ",null" appended and refused as "invalid length 6" on its own. Reading checks only structure
  // and types: "h" passes as a digest here, while attachment_is_valid demands proper hexadecimal.
  const std::string values = id + R"(,"n","text/plain",0,"h","/p")";
  // Object form in any key order, null owner; array form with all values.
  auto reordered = json::from_text<Attachment>(R"({"path":"/p","sha256":"h","bytes":0,"mime":"text/plain",)"
                                               R"("name":"n","uploaded_by":null,"id":)" + id + "}");
  ASSERT_TRUE(reordered) << reordered.error().message();
  auto array = json::from_text<Attachment>("[" + values + ",null]");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(*array, *reordered);
  EXPECT_FALSE(reordered->uploaded_by);
  auto owner = json::from_text<UploadOwner>(R"(["aaaaaaaa-0000-4000-8000-000000000001",)"
                                            R"("bbbbbbbb-0000-4000-8000-000000000002"])");
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, *sample().uploaded_by);

  struct Case {
    std::string text;
    std::string want;
  };
  // The column counts bytes from 1 up to where reading stopped. With only an id, the opening
  // brace, key and colon take 6 bytes, the quoted id 38 and the closing brace 1, giving column 45.
  // An unknown key is reported at its closing quote, and 256 at its last digit, since the version
  // must fit in a u8. Changing any literal shifts these numbers.
  const Case refused[] = {
      {"{" + R"("id":)"s + id + R"(,"name":"n","mime":"m","bytes":1,"sha256":"h","path":"/p","size":1})",
       "unknown field `size`, expected one of `id`, `name`, `mime`, `bytes`, `sha256`, `path`, `uploaded_by` "
       "at line 1 column 108"},
      {R"({"id":)" + id + "}", "missing field `name` at line 1 column 45"},
      {R"({"device":"aaaaaaaa-0000-4000-8000-000000000001","agent":"bbbbbbbb-0000-4000-8000-000000000002","x":1})",
       "unknown field `x`, expected `device` or `agent` at line 1 column 99"},
      {"[" + values + "]", "invalid length 6, expected struct Attachment with 7 elements at line 1 column 68"},
      {R"({"version":256,"files":[]})", "invalid value: integer `256`, expected u8 at line 1 column 14"},
      {R"({"version":1,"files":[],"extra":true})",
       "unknown field `extra`, expected `version` or `files` at line 1 column 31"},
  };
  for (const Case& c : refused) {
    // The leading key decides which type reads the text, so a new case for References must start
    // with its version and one for UploadOwner with its device. Everything else, the array form
    // included, is read as an Attachment.
    const bool references = c.text.starts_with(R"({"version")");
    const bool is_owner = c.text.starts_with(R"({"device")");
    const std::string got = references ? message(json::from_text<References>(c.text))
                            : is_owner ? message(json::from_text<UploadOwner>(c.text))
                                       : message(json::from_text<Attachment>(c.text));
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(SafeAttachmentName, Table) {
  // With ".txt" added this makes 200 bytes. The limit is 120, and a short extension survives the
  // cut, so 116 bytes of stem remain in front of the 4 bytes of extension.
  const std::string stem200 = std::string(196, 's');
  // Also 200 bytes, but with 21 characters after the dot. Such an extension is not kept, and the
  // name is simply cut to its first 120 bytes.
  const std::string long_ext = std::string(178, 'n') + "." + std::string(21, 'e');
  // 119 ASCII bytes then a two-byte character across the 120-byte cut.
  const std::string across = std::string(119, 'a') + "\xc3\xa9" + std::string(30, 'b');
  struct Case {
    std::string supplied;
    std::string want;
  };
  // Lengths count bytes, yet replacement works on characters: the two-byte control C2 85 becomes
  // one underscore. That literal is split in two because the "c" of "control" would otherwise be
  // read as another hexadecimal digit. The manifest's name is matched without regard to case and
  // only as a whole, so a further ".txt" leaves it alone.
  const Case cases[] = {
      {"", "attachment"},
      {".", "attachment"},
      {"..", "attachment"},
      {"a/b\\c", "a_b_c"},
      {"tab\there\x7f", "tab_here_"},
      {"c1\xc2\x85" "control", "c1_control"},
      {"caf\xc3\xa9 r\xc3\xa9sum\xc3\xa9.pdf", "caf\xc3\xa9 r\xc3\xa9sum\xc3\xa9.pdf"},
      {".MANIFEST.JSON", "file.MANIFEST.JSON"},
      {".manifest.json", "file.manifest.json"},
      {".Manifest.Json.txt", ".Manifest.Json.txt"},
      {"/", "_"},
      {"\xff.bin", "\xef\xbf\xbd.bin"},
      {stem200 + ".txt", std::string(116, 's') + ".txt"},
      {long_ext, long_ext.substr(0, 120)},
      {across, std::string(119, 'a')},
      {std::string(120, 'x'), std::string(120, 'x')},
      {"." + std::string(130, 'h'), "." + std::string(119, 'h')},
  };
  for (const Case& c : cases) {
    const std::string got = safe_attachment_name(c.supplied);
    EXPECT_EQ(got, c.want) << c.supplied;
    // A stored name is safe: naming it again keeps it.
    EXPECT_EQ(safe_attachment_name(got), got) << c.supplied;
  }
}

TEST(AttachmentMediaType, Table) {
  struct Case {
    std::string content;
    std::string want;
  };
  // The s suffix keeps embedded and trailing zero bytes, which a plain literal would lose on
  // conversion to std::string. Signatures win over the text check, so "BM plain text" is a bitmap.
  // Content without a known signature is text only if it is valid UTF-8 and free of control
  // characters other than tab and line breaks; "%PDF" without its dash therefore ends up as text.
  const Case cases[] = {
      {"\x89PNG\r\n\x1a\n rest"s, "image/png"},
      {"\xff\xd8\xff\xe0"s, "image/jpeg"},
      {"GIF89a..."s, "image/gif"},
      {"GIF87a"s, "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WAVE"s, "application/octet-stream"},
      {"MM\0\x2a"s, "image/tiff"},
      {"II\x2a\0"s, "image/tiff"},
      {"BM plain text"s, "image/bmp"},
      {"\0\0\x01\0"s, "image/vnd.microsoft.icon"},
      {"P6\n1 1\n255\n"s, "image/x-portable-anymap"},
      {"P8 is no anymap"s, "text/plain"},
      {"%PDF-"s, "application/pdf"},
      {"%PDF"s, "text/plain"},
      {""s, "text/plain"},
      {"lines\r\n\twith tabs and \xc3\xa9\n"s, "text/plain"},
      {"bell\a"s, "application/octet-stream"},
      {"del\x7f"s, "application/octet-stream"},
      {"c1 \xc2\x9f"s, "application/octet-stream"},
      {"broken \xc3"s, "application/octet-stream"},
      {"nul\0"s, "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(attachment_media_type(c.content), c.want) << c.content;
}

TEST(AttachmentIsValid, Table) {
  EXPECT_TRUE(attachment_is_valid(sample()));
  struct Case {
    std::string what;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(Attachment&);
    bool valid;
  };
  // Limits are tested in pairs, the last accepted value beside the first refused one: 80 and 81
  // bytes of mime, 4096 and 4097 bytes of path. The refused names are ones safe_attachment_name
  // would alter. An upper-case digest is valid in shape, though verify_attachment still refuses it
  // when the manifest holds lower case.
  const Case cases[] = {
      {"nil id", [](Attachment& a) { a.id = Uuid{}; }, false},
      {"empty name", [](Attachment& a) { a.name.clear(); }, false},
      {"unsafe name", [](Attachment& a) { a.name = "a/b"; }, false},
      {"manifest's name", [](Attachment& a) { a.name = ".manifest.json"; }, false},
      {"empty mime", [](Attachment& a) { a.mime.clear(); }, true},
      {"80-byte mime", [](Attachment& a) { a.mime = std::string(80, 'm'); }, true},
      {"81-byte mime", [](Attachment& a) { a.mime = std::string(81, 'm'); }, false},
      {"mime with a line feed", [](Attachment& a) { a.mime = "text/plain\n"; }, false},
      {"mime with a C1 control", [](Attachment& a) { a.mime = "text/\xc2\x80"; }, false},
      {"20 MiB", [](Attachment& a) { a.bytes = kMaxFileBytes; }, true},
      {"20 MiB and one byte", [](Attachment& a) { a.bytes = kMaxFileBytes + 1; }, false},
      {"relative path", [](Attachment& a) { a.path = "data/x"; }, false},
      {"4096-byte path", [](Attachment& a) { a.path = "/" + std::string(4095, 'p'); }, true},
      {"4097-byte path", [](Attachment& a) { a.path = "/" + std::string(4096, 'p'); }, false},
      {"upper-case digest", [](Attachment& a) { a.sha256 = std::string(64, 'A'); }, true},
      {"63 digits", [](Attachment& a) { a.sha256.pop_back(); }, false},
      {"not hexadecimal", [](Attachment& a) { a.sha256.back() = 'g'; }, false},
      {"no owner", [](Attachment& a) { a.uploaded_by.reset(); }, true},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh sample, so changes never add up.
    Attachment a = sample();
    c.change(a);
    EXPECT_EQ(attachment_is_valid(a), c.valid) << c.what;
  }
}

}  // namespace
}  // namespace zintu::attachments::records_test
