/*
 * Checks how attachment records travel inside message text, where uploads of a conversation are
 * kept, and how paths are quoted for a terminal. The block tests build records in memory, append
 * them to a message and split them off again; no attachment file is needed. They pin down that
 * splitting accepts the writer's exact output and treats anything else as plain message text. The
 * folder test works on a real temporary directory and depends on its modes and links.
 */
#include "zintu/attachments/block.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "outcome.h"
#include "zintu/test_support/files.h"
#include "zintu/test_support/temp_dir.h"

namespace zintu::attachments::block_test {
namespace {

using test_support::mode_of;
using test_support::TempDir;

// `n` must be one digit: it completes the last group of the id, which has eleven digits already.
// Equal `n` gives equal records, so tests can compare whole values. record(1) has the id ending in
// 1, the name file1.txt and 11 bytes; the digest is that of the text "1", not of an 11-byte file.
Attachment record(int n) {
  Attachment a;
  a.id = *Uuid::parse("11111111-2222-4333-8444-55555555555" + std::to_string(n));
  a.name = "file" + std::to_string(n) + ".txt";
  a.mime = "text/plain";
  a.bytes = 10 + n;
  a.sha256 = sha256_hex(std::to_string(n));
  a.path = "/data/attachments/d/.zintu-attachments/" + a.id.to_string() + "/" + a.name;
  a.uploaded_by = UploadOwner{*Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001"),
                              *Uuid::parse("bbbbbbbb-0000-4000-8000-000000000002")};
  return a;
}

// The markers and line feeds are spelled out here, not taken from the code under test, so a change
// to the written format fails the tests.
std::string block_of(std::string_view body) {
  return "\n\n<zintu-file-attachments>\n" + std::string(body) + "\n</zintu-file-attachments>";
}

TEST(AttachmentBlock, SplitGivesBackWhatAppendWrote) {
  const std::vector<Attachment> files{record(1), record(2)};
  auto text = append_attachment_block("Please look at these.", files);
  ASSERT_TRUE(text) << text.error().message();
  auto body = serialize_attachment_references(References{1, files});
  // Compared byte for byte, since the cases further down show that even one added space stops a
  // block from being read.
  EXPECT_EQ(*text, "Please look at these." + block_of(*body));
  SplitMessage split = split_attachment_block(*text);
  EXPECT_EQ(split.text, "Please look at these.");
  EXPECT_EQ(split.files, files);

  // Of two blocks only the last counts; the first stays message text.
  auto twice = append_attachment_block(*text, std::vector<Attachment>{record(3)});
  ASSERT_TRUE(twice);
  // The earlier message, with its own block, must come back as text. Splitting peels off one block
  // and does not go on to the next.
  split = split_attachment_block(*twice);
  EXPECT_EQ(split.text, *text);
  EXPECT_EQ(split.files, std::vector<Attachment>{record(3)});

  // No files: the text as it was, even when it ends with a block.
  EXPECT_EQ(*append_attachment_block(*text, {}), *text);
}

TEST(AttachmentBlock, AppendRefusesInvalidFilesAndOverlongMessages) {
  // Each of the five is valid by itself; their number alone is refused.
  std::vector<Attachment> five{record(1), record(2), record(3), record(4), record(5)};
  EXPECT_EQ(message(append_attachment_block("x", five)), "Invalid file attachments");
  Attachment nil = record(1);
  // A nil id behind a valid record shows that one bad entry refuses the whole list.
  nil.id = Uuid{};
  EXPECT_EQ(message(append_attachment_block("x", std::vector<Attachment>{record(2), nil})), "Invalid file attachments");
  Attachment not_utf8 = record(1);
  // This path starts with a slash and is short, so attachment_is_valid accepts it. The refusal
  // comes from serialization, hence the different message.
  not_utf8.path = "/data/\xff";
  EXPECT_EQ(message(append_attachment_block("x", std::vector<Attachment>{not_utf8})),
            "path contains invalid UTF-8 characters");

  // A block of exactly 1,000 bytes after a text of 39,000 fills the 40,000.
  Attachment a = record(1);
  const std::size_t block = append_attachment_block("", std::vector<Attachment>{a})->size();
  // Each 'p' adds one byte to the path and one to the block, so the padding brings the block to
  // exactly 1000. One more byte of text, 39,001 + 1,000, passes the limit.
  a.path += std::string(1000 - block, 'p');
  ASSERT_EQ(append_attachment_block("", std::vector<Attachment>{a})->size(), 1000u);
  auto full = append_attachment_block(std::string(39000, 't'), std::vector<Attachment>{a});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 40000u);
  EXPECT_EQ(message(append_attachment_block(std::string(39001, 't'), std::vector<Attachment>{a})),
            "Message and attachment details exceed 40,000 bytes");
}

TEST(AttachmentBlock, AnythingButTheWritersOwnFormIsMessageText) {
  const std::string one = *serialize_attachment_references(References{1, {record(1)}});
  const std::string two = *serialize_attachment_references(References{1, {record(1), record(2)}});
  // Changes the first match. If `from` is absent, find returns npos and replace throws, so an edit
  // that no longer applies fails the test instead of testing the unaltered body.
  const auto replace = [](std::string s, std::string_view from, std::string_view to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  std::string same_id = *serialize_attachment_references(References{1, {record(1), record(2)}});
  // The first match is the second record's id field; its path still names the old id.
  // attachment_is_valid does not compare the two, so the repeated id is what gets refused.
  same_id = replace(same_id, record(2).id.to_string(), record(1).id.to_string());
  // The digest of "1" in capitals. attachment_is_valid takes either case, so this shows that
  // splitting is stricter than the record check.
  const std::string upper =
      replace(one, record(1).sha256, "6B86B273FF34FCE19D6B804EFF5A3F5747ADA4EAA22F1D49C01E52DDB7875B4B");
  Attachment no_owner = record(1);
  no_owner.uploaded_by.reset();
  // Without an owner the key is missing from the body, which is the accepted form; the null case
  // below adds the key back.
  const std::string bare = *serialize_attachment_references(References{1, {no_owner}});
  // Cuts `two` at its array, giving {"files":[...]}, and then puts the version behind the array:
  // the same data with the keys swapped.
  std::string reordered = R"({"files":)" + two.substr(two.find('['));
  reordered = replace(reordered, "]}", R"(],"version":1})");
  struct Case {
    std::string what;
    std::string text;
  };
  const Case cases[] = {
      {"a space added", "hi" + block_of(replace(one, R"("version":1)", R"("version": 1)"))},
      {"keys in another order", "hi" + block_of(reordered)},
      {"owner written as null", "hi" + block_of(replace(bare, "}]}", R"(,"uploaded_by":null}]})"))},
      {"version 2", "hi" + block_of(replace(one, R"("version":1)", R"("version":2)"))},
      {"a line feed after the closing marker", "hi" + block_of(one) + "\n"},
      {"five files", "hi" + block_of(*serialize_attachment_references(
                                References{1, {record(1), record(2), record(3), record(4), record(5)}}))},
      {"no files", "hi" + block_of(R"({"version":1,"files":[]})")},
      {"two files with one id", "hi" + block_of(same_id)},
      {"digest in upper case", "hi" + block_of(upper)},
      {"an invalid record", "hi" + block_of(replace(one, R"("name":"file1.txt")", R"("name":"a/b")"))},
      {"no closing marker", "hi\n\n<zintu-file-attachments>\n" + one},
      {"markers only", "hi\n\n<zintu-file-attachments>\n\n</zintu-file-attachments>"},
      {"no line feeds before the opening marker", "hi\n<zintu-file-attachments>\n" + one + "\n</zintu-file-attachments>"},
  };
  for (const Case& c : cases) {
    SplitMessage split = split_attachment_block(c.text);
    // A refused block is not an error. The complete text comes back, markers included, and the
    // file list is empty.
    EXPECT_EQ(split.text, c.text) << c.what;
    EXPECT_TRUE(split.files.empty()) << c.what;
  }
  // Unchanged, the bodies the cases above alter are blocks.
  EXPECT_EQ(split_attachment_block("hi" + block_of(one)).files.size(), 1u);
  EXPECT_EQ(split_attachment_block("hi" + block_of(bare)).files.size(), 1u);
  EXPECT_EQ(split_attachment_block("hi" + block_of(two)).files.size(), 2u);
}

TEST(AttachmentBlock, ABodyOver24576BytesIsNotRead) {
  // Control characters in a path are written as six-byte escapes, so a valid
  // record can make a body of any size up to about six times its path.
  Attachment a = record(1);
  // Captures `a` by reference, so each call measures the record as it is at that moment.
  const auto body_size = [&] { return serialize_attachment_references(References{1, {a}})->size(); };
  a.path = "/";
  // Measured with the path "/", this is what the path still has to add. If 100 bytes were missing,
  // 16 escapes would give 96 and four 'p' the rest.
  const std::size_t missing = kMaxBlockBodyBytes - body_size();
  a.path += std::string(missing / 6, '\x01') + std::string(missing % 6, 'p');
  ASSERT_EQ(body_size(), kMaxBlockBodyBytes);
  // The path must stay below its own limit, or the record would be refused for that and the body
  // limit would not be tested.
  ASSERT_LT(a.path.size(), kMaxPathBytes);
  auto at_limit = append_attachment_block("hi", std::vector<Attachment>{a});
  ASSERT_TRUE(at_limit) << at_limit.error().message();
  EXPECT_EQ(split_attachment_block(*at_limit).files.size(), 1u);

  // One byte more is still appended, because writing is bound by the message limit, but reading
  // gives the whole message back as text.
  a.path.push_back('p');
  auto over = append_attachment_block("hi", std::vector<Attachment>{a});
  ASSERT_TRUE(over) << over.error().message();
  SplitMessage split = split_attachment_block(*over);
  EXPECT_EQ(split.text, *over);
  EXPECT_TRUE(split.files.empty());
}

TEST(ConversationUploadFolder, MakesThePrivateFoldersBelowTheCanonicalDataDirectory) {
  TempDir tmp;
  tmp.dir("data");
  std::filesystem::create_directory_symlink(tmp / "data", tmp / "data-link");
  // Parsed from capitals, while the folder name expected below is in lower case: the id is written
  // in one form however it was given.
  const Uuid desktop = *Uuid::parse("DDDDDDDD-0000-4000-8000-00000000000D");
  // The data directory itself must be a real directory, not a link.
  EXPECT_EQ(message(conversation_upload_folder(tmp / "data-link", desktop)),
            "Attachment destination is not a regular directory");
  // The trailing slash must not show up in the returned path.
  auto folder = conversation_upload_folder(tmp / "data/", desktop);
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(*folder, tmp / "data/attachments/dddddddd-0000-4000-8000-00000000000d");
  EXPECT_EQ(mode_of(tmp / "data/attachments"), 0700u);
  EXPECT_EQ(mode_of(*folder), 0700u);
  // A second call accepts the folders that are there and returns the same path.
  EXPECT_EQ(*conversation_upload_folder(tmp / "data", desktop), *folder);

  ::chmod((tmp / "data/attachments").c_str(), 0755);
  // An existing folder open to others is refused; its mode is not corrected.
  EXPECT_EQ(message(conversation_upload_folder(tmp / "data", desktop)), "Attachment directory must be private");
}

TEST(TerminalPasteText, QuotesEachPathAsOneShellWord) {
  const std::vector<std::string> one{"/home/me/it's here.txt"};
  // A single quote cannot stand inside single quotes, so the word is closed, the quote is added in
  // double quotes and the word is reopened: it's becomes 'it'"'"'s'. The outer spaces keep the
  // words apart from what is already typed.
  EXPECT_EQ(*terminal_paste_text(one), R"( '/home/me/it'"'"'s here.txt' )");
  const std::vector<std::string> two{"/a", "/b c"};
  EXPECT_EQ(*terminal_paste_text(two), " '/a' '/b c' ");

  struct Case {
    std::vector<std::string> paths;
    std::string want;
  };
  // One bad path refuses the whole list, as the second case shows. The last path is valid UTF-8:
  // C2 9B is the single control character 155, so a check of bytes below 32 would miss it.
  const Case refused[] = {
      {{}, "Choose at least one file to attach"},
      {{"/a", "relative/b"}, "The attachment path must be absolute"},
      {{"/a\xff"}, "The attachment path must use valid text"},
      {{"/a\nb"}, "Rename files or folders containing control characters before attaching them"},
      {{"/a\x7f"}, "Rename files or folders containing control characters before attaching them"},
      {{"/a\xc2\x9b"}, "Rename files or folders containing control characters before attaching them"},
  };
  for (const Case& c : refused) {
    // The label needs the test for an empty list, because back() on an empty vector is undefined.
    EXPECT_EQ(message(terminal_paste_text(c.paths)), c.want) << (c.paths.empty() ? "" : c.paths.back());
  }
}

}  // namespace
}  // namespace zintu::attachments::block_test
