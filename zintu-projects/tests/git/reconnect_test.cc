/*
 * Checks when a private folder may be reconnected to its saved manifest, and the JSON forms of the
 * values involved. The fixture builds a real repository and a manifest that passes; tests then
 * change the manifest or the folder and call check again. Since the manifest is shared, changes
 * have to be undone before the next comparison.
 */
#include "zintu/git/reconnect.h"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "git/git_fixture.h"
#include "test_support.h"
#include "zintu/git/repository.h"

namespace zintu::projects::reconnect_test {
namespace {

using testing::TempDir;
using testing::write_file;

class ReconnectTest : public ::testing::Test {
 protected:
  TempDir ws;
  Manifest manifest;

  void SetUp() override {
    write_file(ws / "sub/file", "x");
    auto prepared = prepare_private_repository(ws.root(), "", "main", std::nullopt, "Agent");
    ASSERT_TRUE(prepared) << prepared.error().display();
    ::chmod(ws.root().c_str(), 0700);
    // These values together satisfy the check: a Ready copy with Copied backing, a cwd inside the
    // workspace and a base commit that the repository really holds. The refusal cases break them
    // one at a time.
    manifest.copy = WorkingCopy{.id = "c", .source = "/src", .workspace = ws.root(), .status = CopyStatus::Ready,
                                .cwd = ws / "sub", .backing = Backing{Backing::Copied{1, 1}},
                                .base = prepared->baseline, .branch = "main"};
    // Must differ from the folder's present identity, or the check would refuse it as already
    // connected.
    manifest.workspace_id = Identity{0, 0};  // the directory recorded before
  }

  // Examines the manifest and the folder as they are at the time of the call, and passes on the
  // second half of the result, the path and its token.
  std::expected<WorkspaceReconnection, StoreError> check() {
    auto r = prepare_workspace_reconnection(manifest);
    if (!r) return std::unexpected(r.error());
    return r->second;
  }
};

TEST_F(ReconnectTest, TokenFollowsTheExaminedState) {
  auto first = check();
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->workspace, ws.root());
  EXPECT_EQ(first->token.size(), 64u);
  EXPECT_EQ(check()->token, first->token);
  manifest.copy.branch = "other";
  EXPECT_NE(check()->token, first->token);
  // Puts the branch back, so the next difference in the token can come from the directory alone.
  manifest.copy.branch = "main";
  // The path sub stays the same but now names another directory, so the token must depend on more
  // than the path. Renaming the old one keeps its inode in use; after a deletion the new directory
  // could receive the same inode number.
  std::filesystem::rename(ws / "sub", ws / "old-sub");
  testing::make_dirs(ws / "sub");
  EXPECT_NE(check()->token, first->token);
  // The workspace root itself is also a valid cwd.
  manifest.copy.cwd = ws.root();
  EXPECT_TRUE(check());
}

TEST_F(ReconnectTest, Refusals) {
  struct Case {
    std::string name;
    std::function<void(Manifest&, const std::string&)> change;
    std::string want;
  };
  // The short base loses the last of its 40 hex digits: an abbreviation is refused even though git
  // could resolve it. The tree base is a full name of an existing object, but that object is a
  // tree and not a commit.
  const Case cases[] = {
      {"status", [](Manifest& m, const std::string&) { m.copy.status = CopyStatus::Applying; },
       "invalid copy state: This copy is not ready for folder reconnection"},
      {"legacy", [](Manifest& m, const std::string&) { m.copy.backing = Backing{}; },
       "invalid copy state: This copy is not ready for folder reconnection"},
      {"version", [](Manifest& m, const std::string&) { m.version = 1; },
       "invalid copy state: This copy is not ready for folder reconnection"},
      {"merging", [](Manifest& m, const std::string&) { m.merging_child = "x"; },
       "invalid copy state: This copy is not ready for folder reconnection"},
      {"mode", [](Manifest&, const std::string& w) { ::chmod(w.c_str(), 0750); },
       "unsafe or unsupported path: owner directory must be owned by the current user with mode 0700"},
      {"no identity", [](Manifest& m, const std::string&) { m.workspace_id.reset(); },
       "invalid copy state: workspace identity missing"},
      {"connected",
       [](Manifest& m, const std::string& w) {
         // Records the identity that the folder has right now, which is the state of a copy that
         // needs no reconnection.
         struct stat st;
         ::stat(w.c_str(), &st);
         m.workspace_id = identity_of(st);
       },
       "invalid copy state: This private folder is already connected"},
      {"cwd outside", [](Manifest& m, const std::string&) { m.copy.cwd = "/tmp"; },
       "unsafe or unsupported path: cwd escaped the private folder"},
      {"short base", [](Manifest& m, const std::string&) { m.copy.base.resize(39); },
       "invalid copy state: The retained repository does not contain this copy's saved baseline"},
      {"tree base",
       [](Manifest& m, const std::string& w) { m.copy.base = testing::git_text(w, {"rev-parse", m.copy.base + "^{tree}"}); },
       "invalid copy state: The retained repository does not contain this copy's saved baseline"},
  };
  for (const Case& c : cases) {
    // Saved before the change and restored after the checks, together with mode 0700, which the
    // mode case alters on disk and the manifest cannot bring back.
    Manifest saved = manifest;
    c.change(manifest, ws.root());
    auto r = check();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.want) << c.name;
    manifest = saved;
    ::chmod(ws.root().c_str(), 0700);
  }
}

TEST(ReconnectJson, Forms) {
  const Receipt receipt{{"/w", std::string(64, 'a')}, std::string(64, 'b')};
  std::string out;
  ASSERT_TRUE(write_receipt_json(receipt, out));
  // Fixes field names, order and nesting: workspace and token sit under "expected", beside
  // "manifest".
  EXPECT_EQ(out, R"({"expected":{"workspace":"/w","token":")" + std::string(64, 'a') + R"("},"manifest":")" +
                     std::string(64, 'b') + R"("})");
  EXPECT_EQ(*decode_receipt(out), receipt);
  // An array in field order is accepted as well as an object. The token "t" passes, so decoding
  // does not insist on 64 characters.
  EXPECT_EQ(*decode_workspace_reconnection(R"(["/w","t"])"), (WorkspaceReconnection{"/w", "t"}));
  // An unknown field is refused, not ignored.
  EXPECT_FALSE(decode_workspace_reconnection(R"({"workspace":"/w","token":"t","x":1})"));
  EXPECT_TRUE(decode_workspace_reconnection(R"({"workspace":"/w"})").error().text().starts_with("missing field `token`"));
  EXPECT_TRUE(decode_receipt(R"([{"workspace":"/w","token":"t"}])")
                  .error()
                  .text()
                  .starts_with("invalid length 1, expected struct Receipt with 2 elements"));
  // The byte \xff is not valid UTF-8, so writing must fail and not produce altered text.
  std::string bad;
  EXPECT_FALSE(write_receipt_json(Receipt{{"/w\xff", "t"}, "m"}, bad));
}

}  // namespace
}  // namespace zintu::projects::reconnect_test
