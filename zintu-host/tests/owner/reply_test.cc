// The reply a host sends for a result, and how a client reads it.
#include "owner/reply.h"

#include <gtest/gtest.h>

#include "zintu/json/writer.h"

namespace zintu::owner::reply_test {
namespace {

// Checks both ends of a reply: owner_reply_json turns a result or an error into JSON, and
// read_owner_response turns the text back into a value or an error. Each end strips control
// characters from an error message and cuts it to 8,192 characters, so neither relies on the other
// having done so.
TEST(OwnerReply, FailuresShowTheirOutermostMessageCleaned) {
  EXPECT_EQ(json::to_text(owner_reply_json(json::Value(json::Object()))), "{}");
  auto wrapped = AppError::wrap(AppError::from_text("inner cause"), "Invalid owner request");
  // The inner cause is not sent; the client sees the outer message alone.
  EXPECT_EQ(json::to_text(owner_reply_json(std::unexpected(wrapped))), R"({"error":"Invalid owner request"})");
  std::string long_text;
  for (int i = 0; i < 100; ++i) long_text += "ab\n\tc\x7f\xc2\x85\xc3\xa9";  // 4 kept characters per round
  long_text += std::string(8000, 'z');
  const json::Value reply = owner_reply_json(std::unexpected(AppError::from_text(long_text)));
  std::string want;
  for (int i = 0; i < 100; ++i) want += "abc\xc3\xa9";
  // 100 rounds keep 400 characters and 7,792 more reach 8,192. The limit counts characters, not
  // bytes, as the two-byte é counts once.
  want += std::string(7792, 'z');
  EXPECT_EQ(reply.as_object().find("error")->as_string(), want);
}

TEST(OwnerReply, ClientReadsRepliesAndRefusesMalformedOnes) {
  struct Case {
    std::string reply;
    std::string_view success;  // the value read, or empty for a failure
    std::string_view failure = {};
  };
  std::string six_hundred;
  for (int i = 0; i < 150; ++i) six_hundred += "ab\n\t";  // 300 kept characters
  six_hundred += std::string(8000, 'x');
  // An object is a failure only when "error" is its sole member: with "more" beside it, it is read
  // as a value. A message with nothing left after cleaning gets a fixed text.
  const Case kCases[] = {
      {R"({"ok":true})", R"({"ok":true})"},
      {R"({"error":"  "})", "", kBlankFailure},
      {R"({"error":"\u0001"})", "", kBlankFailure},
      {R"({"error":"Desktop no longer exists"})", "", "Desktop no longer exists"},
      {R"({"error":7})", "", kInvalidResponse},
      {R"({"error":"x","more":1})", R"({"error":"x","more":1})"},
      {"[]", "", kInvalidResponse},
      {"not json", "", kInvalidResponse},
      {"", "", kHostEnded},  // the connection closed with no reply: the host ended first
      {" ", "", kInvalidResponse},
      {std::string(kResponseLimit + 1, ' '), "", kResponseTooLarge},
  };
  for (const Case& c : kCases) {
    auto read = read_owner_response(c.reply, kResponseLimit);
    if (!c.success.empty()) {
      ASSERT_TRUE(read) << c.reply << ": " << read.error().report();
      EXPECT_EQ(json::to_text(*read), c.success);
      continue;
    }
    ASSERT_FALSE(read) << c.reply.substr(0, 40);
    if (!c.failure.empty()) {
      EXPECT_EQ(read.error().report(), c.failure) << c.reply.substr(0, 40);
    }
  }
  // 8,600 characters with line feeds and tabs arrive as 8,192 clean ones.
  std::string escaped = R"({"error":)";
  // Escapes the line feeds and tabs, which JSON does not allow raw inside a string.
  json::write_string(escaped, six_hundred);
  escaped.push_back('}');
  auto long_reply = read_owner_response(escaped, kResponseLimit);
  ASSERT_FALSE(long_reply);
  std::string want;
  for (int i = 0; i < 150; ++i) want += "ab";
  // The 300 kept letters leave room for 7,892 of the 8,000 x's.
  want += std::string(7892, 'x');
  EXPECT_EQ(long_reply.error().report(), want);
  EXPECT_EQ(want.size(), 8192u);
}

}  // namespace
}  // namespace zintu::owner::reply_test
