// Access-only documents of moved provider sign-ins: what each provider's file
// keeps, what stays behind, and the refusals.
#include "account/transfer.h"

#include <gtest/gtest.h>

namespace zintu::account::transfer_test {
namespace {

// Folds success and failure into one string, so that a table row can check path, document and
// error message in a single comparison. A success reads as the path, a space and the exact bytes
// of the document, so member order and number format count too; a refusal reads as "error: " and
// the message.
std::string transferred(TransferProvider provider, std::string_view content) {
  auto credential = read_transferable_credential(provider, content);
  if (!credential) return std::string("error: ") + std::string(credential.error().message());
  return std::string(credential->relative_path) + " " + std::string(credential->document.view());
}

// The refresh token fares differently by provider: Codex and Claude keep the member but empty it,
// Cursor repeats the access token in it, and Grok and Antigravity drop it.
TEST(TransferableCredential, EachProviderKeepsOnlyItsAccessOnlyMembers) {
  using P = TransferProvider;
  struct Case {
    P provider;
    std::string content;
    std::string want;
  };
  // The two refusals are distinct. This one answers content that does not parse as one object or
  // holds no usable access token or key; the other answers OpenCode files in which no entry can be
  // moved, an empty object included.
  const std::string invalid = "error: credential document is invalid";
  const std::string access_only = "error: this credential cannot be moved as an access-only provider login";
  // Documents are written anew rather than copied: 17e2 comes out as 1700.0, and members follow
  // the writer's order, not the input's. One bad element drops the whole list, as in the scopes
  // ["a",3], while a bad Grok entry is skipped and its neighbours stay. An OpenCode entry of type
  // oauth is dropped even when it has a key.
  const Case cases[] = {
      // Codex: the API key form wins over tokens.
      {P::Codex, R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-1","tokens":{"access_token":"a"},"x":1})",
       R"(auth.json {"auth_mode":"apikey","OPENAI_API_KEY":"sk-1"})"},
      {P::Codex,
       R"({"OPENAI_API_KEY":"","last_refresh":null,"tokens":{"id_token":{"raw":"j"},"refresh_token":"r",)"
       R"("access_token":"a/é","account_id":"acc","expires_at":17e2}})",
       R"(auth.json {"last_refresh":null,"tokens":{"access_token":"a/é","account_id":"acc","expires_at":1700.0,"refresh_token":""}})"},
      {P::Codex, R"({"OPENAI_API_KEY":null,"tokens":"a"})", invalid},
      // Claude: scopes only as strings; the refresh token always empty.
      {P::Claude,
       R"({"claudeAiOauth":{"refreshToken":"r","accessToken":"t","expiresAt":1,"scopes":["a","b"],"extra":{"k":1}},"mcp":{}})",
       R"(.credentials.json {"claudeAiOauth":{"accessToken":"t","expiresAt":1,"scopes":["a","b"],"refreshToken":""}})"},
      {P::Claude, R"({"claudeAiOauth":{"accessToken":"t","scopes":["a",3]}})",
       R"(.credentials.json {"claudeAiOauth":{"accessToken":"t","refreshToken":""}})"},
      {P::Claude, R"({"claudeAiOauth":{"accessToken":""}})", invalid},
      {P::Cursor, R"({"accessToken":"c","refreshToken":"r"})",
       R"(.config/cursor/auth.json {"accessToken":"c","refreshToken":"c"})"},
      {P::Cursor, R"({"refreshToken":"r"})", invalid},
      {P::Grok, R"({"a":{"key":"k1","refresh":"r","auth_mode":"x"},"b":{"key":""},"c":3,"d":{"key":"k2"}})",
       R"(auth.json {"a":{"key":"k1","auth_mode":"x"},"d":{"key":"k2"}})"},
      {P::Grok, "{}", invalid},
      {P::OpenCode, R"({"openai":{"type":"oauth","refresh":"r","access":"a"},"xai":{"type":"api","key":"k","token":"t"}})",
       R"(data/opencode/auth.json {"xai":{"type":"api","key":"k","token":"t"}})"},
      {P::OpenCode, R"({"openai":{"type":"oauth","key":"k"}})", access_only},
      {P::OpenCode, "{}", access_only},
      // Antigravity: the token holder is `token`, else the file itself.
      {P::Antigravity, R"({"access_token":"g","refresh_token":"r","auth_method":null,"region":"eu"})",
       R"(.gemini/antigravity-cli/antigravity-oauth-token {"auth_method":null,"region":"eu","token":{"access_token":"g"}})"},
      {P::Antigravity, R"({"auth_method":"gcp","token":{"access_token":"g","expiry":5,"refresh_token":"r"}})",
       R"(.gemini/antigravity-cli/antigravity-oauth-token {"auth_method":"gcp","token":{"access_token":"g","expiry":5}})"},
      {P::Antigravity, R"({"auth_method":"oauth","access_token":"g"})", invalid},
      // Not one JSON object.
      {P::Cursor, R"(["accessToken"])", invalid},
      {P::Cursor, R"({"accessToken":"c"} {})", invalid},
      {P::Cursor, "not json", invalid},
  };
  for (const Case& c : cases) EXPECT_EQ(transferred(c.provider, c.content), c.want) << c.content;
}

TEST(TransferableCredential, ContentIsParsedUpToOneMebibyte) {
  std::string content = R"({"accessToken":"c"})";
  // Trailing spaces are valid JSON white space, so the padded content means the same as before and
  // its size alone decides. At exactly the limit it is accepted; the one space added below makes
  // it invalid.
  content.resize(kTransferDocumentLimit, ' ');
  EXPECT_EQ(transferred(TransferProvider::Cursor, content),
            R"(.config/cursor/auth.json {"accessToken":"c","refreshToken":"c"})");
  content.push_back(' ');
  EXPECT_EQ(transferred(TransferProvider::Cursor, content), "error: credential document is invalid");
  EXPECT_EQ(transfer_provider(domain::Provider::Antigravity), TransferProvider::Antigravity);
  EXPECT_EQ(transfer_provider(domain::Provider::Cursor), TransferProvider::Cursor);
}

}  // namespace
}  // namespace zintu::account::transfer_test
