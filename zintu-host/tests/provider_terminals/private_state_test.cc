/*
 * Exercises the path from a file on disk to a usable terminal configuration: ownership, mode, link
 * count and size are checked first, then the JSON shape, then the values inside. The inbox tests
 * write a configuration into a temporary folder and read it back through
 * read_antigravity_inbox_config, so the expected message tells which of these stages refused. The
 * final test works on VisibleState values in memory and decides whether a message may be delivered
 * to the terminal.
 */
#include "provider_terminals/private_state.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.h"
#include "zintu/json/codec.h"

namespace zintu::provider_terminals::private_state_test {
namespace {

namespace fs = std::filesystem;
using host::testing::TempDir;
using host::testing::write_file;

constexpr std::string_view kUnavailable = "Private terminal state is unavailable";
constexpr std::string_view kInvalid = "Invalid native inbox configuration";
const std::string kToken(64, 'a');

// Folds both outcomes into one string so that a single comparison covers them: success becomes
// "read " plus the byte count, failure becomes the error text.
std::string read_error(const fs::path& path, std::size_t limit) {
  auto r = read_private_terminal_state(path, limit);
  return r ? "read " + std::to_string(r->size()) : r.error().message();
}

TEST(ReadPrivateTerminalStateTest, FileRules) {
  TempDir tmp;
  const fs::path f = tmp.path() / "state.json";
  // The limit is inclusive: 16384 bytes are read in full, and one byte more is refused.
  write_file(f, std::string(16384, 'x'));
  EXPECT_EQ(read_error(f, kMostInboxConfigBytes), "read 16384");
  write_file(f, std::string(16385, 'x'));
  EXPECT_EQ(read_error(f, kMostInboxConfigBytes), kUnavailable) << "too large by its size";

  write_file(f, "{}", 0644);
  EXPECT_EQ(read_error(f, 100), kUnavailable) << "mode 0644";
  // Mode 0600 is restored first, so that the second hard link is the one remaining reason for the
  // next refusal.
  write_file(f, "{}", 0600);
  ASSERT_EQ(::link(f.c_str(), (tmp.path() / "second").c_str()), 0);
  EXPECT_EQ(read_error(f, 100), kUnavailable) << "two hard links";
  // Dropping the second name brings the link count back to one, which the successful read further
  // down depends on.
  fs::remove(tmp.path() / "second");
  fs::create_symlink(f, tmp.path() / "link");
  // The link points at a file that would pass, yet opening it fails with the system's own error:
  // the last path component is not followed.
  EXPECT_EQ(read_error(tmp.path() / "link", 100), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_error(tmp.path() / "missing", 100), "No such file or directory (os error 2)");
  EXPECT_EQ(read_error(tmp.path(), 100), kUnavailable) << "a directory";
  // The same file is accepted once its extra name is gone, which shows that the refusals above
  // came from their own conditions and not from leftover state.
  EXPECT_EQ(read_error(f, 100), "read 2");

  // The file grew between the check and the read.
  auto fd = open_private_terminal_state(f, 2);
  ASSERT_TRUE(fd) << fd.error().message();
  // The descriptor was opened while the file held 2 bytes; now it holds 3. This relies on
  // write_file rewriting the same inode, because a replacement by rename would leave the
  // descriptor on the old content.
  write_file(f, "{} ");
  // The limit is applied again while reading, so a size that was fine at open time gives no pass
  // to later growth. The message differs from the one for a file that is too large when opened.
  EXPECT_EQ(read_opened_terminal_state(*fd, 2).error().message(), "Private terminal state is too large");

  // GTEST_SKIP returns from the test, so this part has to stay last; placed earlier it would drop
  // the checks above for ordinary users.
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  // Root can still read the file after this, so the refusal comes from comparing owners and not
  // from a failed open.
  ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
  EXPECT_EQ(read_error(f, 100), kUnavailable) << "another owner";
}

class AntigravityInboxTest : public ::testing::Test {
 protected:
  std::string config_path() const { return (tmp_.path() / "run" / "antigravity-inbox.json").string(); }
  // Builds the JSON by plain concatenation without escaping, so arguments must not contain quotes
  // or backslashes. An empty log or visible stands for the default path beside the configuration
  // file, which means an empty path cannot be tested through this helper. The status_command key
  // is left out on purpose of the text, so readers see it as absent.
  std::string config(std::string_view token = kToken, std::string log = "", std::string visible = "") const {
    const std::string run = (tmp_.path() / "run").string();
    if (log.empty()) log = run + "/native.log";
    if (visible.empty()) visible = run + "/antigravity-visible.json";
    return R"({"program":"/usr/bin/agy","token":")" + std::string(token) + R"(","log":")" + log +
           R"(","visible":")" + visible + R"(","cwd":"/work","settings":"/home/x/settings.json",)"
           R"("status_wrapper":"zintu-host mcp antigravity-state"})";
  }
  // Replaces the configuration file on each call and reads it back with a matching provider,
  // leaving the file in place for later reads in the same test.
  std::string read(std::string_view text) {
    fs::create_directories(tmp_.path() / "run");
    write_file(config_path(), text);
    auto r = read_antigravity_inbox_config("antigravity", config_path());
    return r ? "ok" : r.error().message();
  }

  TempDir tmp_;
};

TEST_F(AntigravityInboxTest, ReadsCheckedConfiguration) {
  EXPECT_EQ(read(config()), "ok");
  // Reads the file that read() has just left on disk, this time to look at the fields.
  auto c = read_antigravity_inbox_config("antigravity", config_path());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->program, "/usr/bin/agy");
  EXPECT_EQ(c->status_wrapper, "zintu-host mcp antigravity-state");
  EXPECT_FALSE(c->status_command);
  // The suffix is 23 characters long. The key was absent from the input but is written out as
  // null.
  EXPECT_EQ(json::to_json(*c).substr(json::to_json(*c).size() - 23), R"(,"status_command":null})");

  struct Case {
    std::string text;
    // Compared as a prefix, so a message may end in a column number that varies with the temporary
    // path.
    std::string_view want;
  };
  const std::string run = (tmp_.path() / "run").string();
  // A token needs exactly 64 hexadecimal digits in either case: 32 + 32 and 22 + 42 pass, while
  // 63, 65 or a final "g" fail. The log and visible files must sit directly in the configuration's
  // folder, compared after normalizing, so "//" and "/./" are accepted but a subfolder is not. A
  // relative program, cwd or settings path is refused.
  const Case cases[] = {
      {config(std::string(32, 'A') + std::string(32, 'f')), "ok"},
      {config("0123456789abcdefABCDEF" + std::string(42, '9')), "ok"},
      {config(std::string(63, 'a')), kInvalid},
      {config(std::string(65, 'a')), kInvalid},
      {config(std::string(63, 'a') + "g"), kInvalid},
      {config(kToken, run + "/x/native.log"), kInvalid},
      {config(kToken, "", "/elsewhere/antigravity-visible.json"), kInvalid},
      {config(kToken, run + "//native.log", run + "/./visible.json"), "ok"},
      {R"({"program":"agy","token":")" + kToken + R"(","log":")" + run + R"(/l","visible":")" + run +
           R"(/v","cwd":"/w","settings":"/s","status_wrapper":"w"})",
       kInvalid},
      {R"({"program":"/agy","token":")" + kToken + R"(","log":")" + run + R"(/l","visible":")" + run +
           R"(/v","cwd":"w","settings":"/s","status_wrapper":"w","status_command":"old"})",
       kInvalid},
      {R"({"program":"/agy","token":")" + kToken + R"(","log":")" + run + R"(/l","visible":")" + run +
           R"(/v","cwd":"/w","settings":"s","status_wrapper":"w"})",
       kInvalid},
      {R"({"program":"/agy","token":")" + kToken + R"(","log":")" + run + R"(/l","visible":")" + run +
           R"(/v","cwd":"/w","settings":"/s","status_wrapper":"w","status_command":"old","more":1})",
       "unknown field `more`, expected one of `program`, `token`, `log`, `visible`, `cwd`, `settings`, "
       "`status_wrapper`, `status_command` at line 1 column "},
      {R"({"program":"/agy"})", "missing field `token` at line 1 column 18"},
      {R"({"program":5})", "invalid type: integer `5`, expected path string at line 1 column 12"},
  };
  // The reader's own messages end with a position that depends on the folder.
  for (const Case& k : cases) EXPECT_TRUE(read(k.text).starts_with(k.want)) << k.text << ": " << read(k.text);
}

TEST(TerminalStateForms, ConfigAndVisible) {
  // The token "t" would fail the reader's 64-digit rule but parses here: value checks belong to
  // read_antigravity_inbox_config, not to the JSON form.
  const std::string head = R"("program":"/p","token":"t","log":"/l","visible":"/v","cwd":"/w","settings":"/s")";
  const std::string arrays = R"("/p","t","/l","/v","/w","/s","w")";
  for (const std::string& text : {"{" + head + R"(,"status_wrapper":"w"})",
                                  "{" + head + R"(,"status_wrapper":"w","status_command":null})",
                                  "[" + arrays + ",null]"}) {
    auto c = json::from_text<AntigravityInboxConfig>(text);
    ASSERT_TRUE(c) << text << ": " << c.error().message();
    EXPECT_FALSE(c->status_command) << text;
    EXPECT_EQ(json::to_json(*c), "{" + head + R"(,"status_wrapper":"w","status_command":null})");
  }
  // An object may omit status_command, but the positional form may not: seven elements are refused
  // at the closing bracket, column 34.
  const std::pair<std::string, std::string> refused[] = {
      {"[" + arrays + "]", "invalid length 7, expected struct Config with 8 elements at line 1 column 34"},
      {"{" + head + "}", "missing field `status_wrapper` at line 1 column 81"},
  };
  for (const auto& [text, want] : refused) {
    auto c = json::from_text<AntigravityInboxConfig>(text);
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error().message(), want) << text;
  }

  // Column 66 is the closing quote of the key "x", so the unknown field is refused before its
  // value is read.
  auto extra = json::from_text<VisibleState>(R"({"conversation":"c","cwd":"/w","state":"idle","approval":false,"x":1})");
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().message(),
            "unknown field `x`, expected one of `conversation`, `cwd`, `state`, `approval` at line 1 column 66");
}

TEST_F(AntigravityInboxTest, Environment) {
  // A valid file is in place first, so the refusals below come from the arguments.
  ASSERT_EQ(read(config()), "ok");
  struct Case {
    std::optional<std::string_view> provider;
    std::optional<std::string_view> inbox;
    std::string_view want;
  };
  // These strings need names because Case holds string views; a view of the temporary returned by
  // config_path() would dangle.
  const std::string path = config_path();
  const std::string missing = path + ".missing";
  const Case cases[] = {
      {"Antigravity", path, "Not an Antigravity terminal"},
      {"codex", path, "Not an Antigravity terminal"},
      {std::nullopt, path, "Not an Antigravity terminal"},
      {"antigravity", std::nullopt, "Missing native inbox"},
      {"antigravity", "run/antigravity-inbox.json", "Invalid native inbox path"},
      {"antigravity", missing, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    auto r = read_antigravity_inbox_config(c.provider, c.inbox);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }

  const test_support::EnvVar provider("ZINTU_TUI_PROVIDER", "antigravity");
  {
    // The block ends this guard before the same variable is set again below.
    const test_support::EnvVar inbox("ZINTU_ANTIGRAVITY_INBOX", path.c_str());
    EXPECT_TRUE(antigravity_inbox_from_env());
  }
  // The byte 0xff never occurs in UTF-8. The path is absolute, so it is the encoding that makes
  // the variable count as missing.
  const test_support::EnvVar inbox("ZINTU_ANTIGRAVITY_INBOX", "/tmp/\xff");
  EXPECT_EQ(antigravity_inbox_from_env().error().message(), "Missing native inbox") << "not UTF-8";
}

TEST(NativeStateAcceptsDeliveryTest, StateApprovalAndFolder) {
  struct Case {
    std::string_view state;
    bool approval;
    std::string_view cwd;
    bool want;
  };
  // Four states accept delivery, matched with exact case, and a pending approval blocks even
  // "tool_use". Folders are normalized before comparing, so "//work/." equals "/work", but a
  // subfolder or a relative "work" does not.
  const Case cases[] = {
      {"thinking", false, "/work", true},  {"tool_use", false, "/work/", true}, {"working", false, "/work", true},
      {"idle", false, "//work/.", true},   {"tool_use", true, "/work", false},  {"done", false, "/work", false},
      {"Idle", false, "/work", false},     {"idle", false, "/work/sub", false}, {"idle", false, "work", false},
  };
  for (const Case& c : cases) {
    const VisibleState v{"conv-1", "/work", std::string(c.state), c.approval};
    EXPECT_EQ(native_state_accepts_delivery(v, c.cwd), c.want) << c.state << " " << c.approval << " " << c.cwd;
  }

  auto v = json::from_text<VisibleState>(R"({"conversation":"c","cwd":"/w","state":"idle","approval":false,"x":1})");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(),
            "unknown field `x`, expected one of `conversation`, `cwd`, `state`, `approval` at line 1 column 66");
}

}  // namespace
}  // namespace zintu::provider_terminals::private_state_test
