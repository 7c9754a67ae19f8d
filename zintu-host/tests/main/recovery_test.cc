#include "main/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_support.h"
#include "zintu/json/writer.h"

namespace zintu::main::recovery_test {
namespace {

using host::testing::mode_of;
using host::testing::read_file;
using host::testing::TempDir;
using host::testing::write_file;

constexpr std::string_view kId = "0b7c3f2e-5a1d-4c8e-9f00-1234567890ab";

// A parent folder holding the data directory path and the installer's
// private recovery directory.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(recovery());
    ::chmod(bootstrap().c_str(), 0700);
    ::chmod(recovery().c_str(), 0700);
  }
  std::filesystem::path data_dir() const { return tmp_.path() / "data"; }
  std::filesystem::path bootstrap() const { return tmp_.path() / "zintu-bootstrap"; }
  std::filesystem::path recovery() const { return bootstrap() / "recovery"; }
  std::filesystem::path journal() const { return recovery() / "state.json"; }

  std::string gate_result(const std::optional<std::string>& activation) const {
    auto outcome = recovery_gate(data_dir(), activation);
    if (!outcome) return "error: " + outcome.error().text();
    return outcome->handshake ? "handshake " + *outcome->handshake : "start";
  }

  TempDir tmp_;
};

std::string journal_text(std::string_view phase, std::string_view rest = R"("kind":"activate","new_revision":40)") {
  return fmt::format(R"({{"id":"{}","version":1,"phase":"{}",{}}})", kId, phase, rest);
}

TEST_F(RecoveryTest, GateDecidesByJournal) {
  const std::string id(kId);
  const std::string other = "11111111-2222-4333-8444-555555555555";
  struct Case {
    std::string journal;
    std::optional<std::string> activation;
    std::string want;
  };
  const Case cases[] = {
      {journal_text("committed"), std::nullopt, "start"},
      {journal_text("committed"), id, "start"},
      {journal_text("committed"), other, "error: Host activation is no longer current"},
      {journal_text("committed", R"("kind":"activate","new_revision":41)"), std::nullopt,
       "error: Host runtime does not match committed recovery"},
      {journal_text("committed", R"("kind":"restore","new_revision":40)"), std::nullopt,
       "error: Host runtime does not match committed recovery"},
      {journal_text("committed", R"("kind":"activate","new_revision":40.0)"), std::nullopt,
       "error: Host runtime does not match committed recovery"},
      {journal_text("committed", R"("kind":"activate","new_revision":"40")"), std::nullopt,
       "error: Host runtime does not match committed recovery"},
      {journal_text("activating"), std::nullopt, "handshake " + id},
      {journal_text("activating"), id, "handshake " + id},
      {journal_text("activating", R"("kind":"activate","new_revision":39)"), std::nullopt,
       "error: Host recovery requires the current candidate"},
      {journal_text("restored", R"("old_exists":true,"old_revision":40,"sanitized":true)"), std::nullopt, "start"},
      {journal_text("restored", R"("old_exists":true,"old_revision":40,"sanitized":true)"), id,
       "error: Host recovery has not completed"},
      {journal_text("restored", R"("old_exists":true,"old_revision":40)"), std::nullopt,
       "error: Host recovery has not completed"},
      {journal_text("restored", R"("old_exists":false,"old_revision":40,"sanitized":true)"), std::nullopt,
       "error: Host recovery has not completed"},
      {journal_text("rolled_back", R"("old_exists":true,"old_revision":40)"), std::nullopt, "start"},
      {journal_text("rolled_back", R"("old_exists":true,"old_revision":40)"), id,
       "error: Host recovery has not completed"},
      {journal_text("rolled_back", R"("old_exists":true,"old_revision":39)"), std::nullopt,
       "error: Host recovery has not completed"},
      {journal_text("installing"), std::nullopt, "error: Host recovery must finish before starting"},
      {fmt::format(R"({{"id":"{}","version":1,"phase":7}})", kId), std::nullopt,
       "error: Host recovery must finish before starting"},
      {R"({"version":1,"phase":"committed"})", std::nullopt, "error: Invalid host recovery identity"},
      {R"({"id":7,"version":1})", std::nullopt, "error: Invalid host recovery identity"},
      {R"({"id":"not-an-id","version":1})", std::nullopt, "error: Invalid host recovery identity"},
      {R"({"id":"0B7C3F2E-5A1D-4C8E-9F00-1234567890AB","version":1})", std::nullopt,
       "error: Invalid host recovery journal"},
      {R"({"id":"0b7c3f2e5a1d4c8e9f001234567890ab","version":1})", std::nullopt, "error: Invalid host recovery journal"},
      {fmt::format(R"({{"id":"{}","version":2,"phase":"committed"}})", kId), std::nullopt,
       "error: Invalid host recovery journal"},
      {"[1,2]", std::nullopt, "error: Invalid host recovery identity"},
  };
  for (const Case& c : cases) {
    write_file(journal(), c.journal);
    EXPECT_EQ(gate_result(c.activation), c.want) << c.journal << " activation " << c.activation.value_or("-");
  }
  EXPECT_FALSE(std::filesystem::exists(data_dir())) << "the gate never creates anything";
}

TEST_F(RecoveryTest, GateWithoutJournal) {
  EXPECT_EQ(gate_result(std::nullopt), "start");
  EXPECT_EQ(gate_result(std::string(kId)), "error: Missing host recovery journal");

  // Without the recovery directory, zintu-bootstrap itself is not examined.
  std::filesystem::remove(recovery());
  ::chmod(bootstrap().c_str(), 0755);
  EXPECT_EQ(gate_result(std::nullopt), "start");
  std::filesystem::remove(bootstrap());
  EXPECT_EQ(gate_result(std::nullopt), "start");
  EXPECT_EQ(gate_result(std::string(kId)), "error: Missing host recovery journal");

  auto root = recovery_gate("/", std::nullopt);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().text(), "Invalid host root");
  EXPECT_EQ(recovery_gate("", std::nullopt).error().text(), "Invalid host root");
}

TEST_F(RecoveryTest, GateRefusesDirectoriesAndFilesThatAreNotPrivate) {
  write_file(journal(), journal_text("committed"));
  ASSERT_EQ(gate_result(std::nullopt), "start");

  ::chmod(recovery().c_str(), 0755);
  EXPECT_EQ(gate_result(std::nullopt), "error: Invalid host recovery directory");
  ::chmod(recovery().c_str(), 0700);
  ::chmod(bootstrap().c_str(), 0710);
  EXPECT_EQ(gate_result(std::nullopt), "error: Invalid host recovery directory");
  ::chmod(bootstrap().c_str(), 0700);

  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(recovery().c_str(), 65534, 65534), 0);
    EXPECT_EQ(gate_result(std::nullopt), "error: Invalid host recovery directory");
    ASSERT_EQ(::chown(recovery().c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(journal().c_str(), 65534, 65534), 0);
    EXPECT_EQ(gate_result(std::nullopt), "error: Invalid host recovery marker");
    ASSERT_EQ(::chown(journal().c_str(), 0, 0), 0);
  }

  ::chmod(journal().c_str(), 0644);
  EXPECT_EQ(gate_result(std::nullopt), "error: Invalid host recovery marker");
  ::chmod(journal().c_str(), 0600);

  // A recovery directory replaced by a link to a private directory.
  const auto real = tmp_.path() / "real";
  std::filesystem::rename(recovery(), real);
  std::filesystem::create_directory_symlink(real, recovery());
  EXPECT_EQ(gate_result(std::nullopt), "error: Invalid host recovery directory");
  std::filesystem::remove(recovery());
  std::filesystem::rename(real, recovery());

  // A journal that is a link is not opened.
  std::filesystem::rename(journal(), recovery() / "elsewhere.json");
  std::filesystem::create_symlink(recovery() / "elsewhere.json", journal());
  auto linked = recovery_gate(data_dir(), std::nullopt);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "open " + journal().string());
  EXPECT_EQ(linked.error().causes(), std::vector<std::string>{"Too many levels of symbolic links (os error 40)"});
}

TEST_F(RecoveryTest, MarkerReaderBoundsAndSyntax) {
  const auto path = recovery() / "marker.json";
  struct Case {
    std::string content;
    std::string want;  // the value's compact text, or the error's report
  };
  const std::string padded = R"({"a":")" + std::string(kMarkerLimit - 8, 'x') + "\"}";
  ASSERT_EQ(padded.size(), kMarkerLimit);
  const Case cases[] = {
      {"{\"a\":[1,true]} \t\r\n", R"({"a":[1,true]})"},
      {padded, padded},
      {padded + " ", "Invalid host recovery marker"},
      {"{} x", "Invalid host recovery marker\n\nCaused by:\n    trailing characters at line 1 column 4"},
      {"", "Invalid host recovery marker\n\nCaused by:\n    EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    write_file(path, c.content);
    auto value = read_recovery_marker(path);
    EXPECT_EQ(value ? json::to_text(*value) : value.error().report(), c.want) << c.content.substr(0, 20);
  }

  // A FIFO in the file's place is refused without waiting for a writer.
  const auto fifo = recovery() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_recovery_marker(fifo).error().text(), "Invalid host recovery marker");
  // A directory is not a marker either.
  EXPECT_EQ(read_recovery_marker(recovery()).error().text(), "Invalid host recovery marker");

  auto missing = read_recovery_marker(recovery() / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
}

TEST_F(RecoveryTest, AtomicJsonWriter) {
  const auto target = recovery() / "ready.json";
  json::Object object;
  object.push_back("version", 1);
  object.push_back("name", "a\"b");
  ASSERT_TRUE(write_json_atomically(target, json::Value(object)));
  EXPECT_EQ(read_file(target), R"({"version":1,"name":"a\"b"})");
  EXPECT_EQ(mode_of(target), 0600u);

  // An existing target is replaced as a whole.
  write_file(target, std::string(100, 'x'), 0644);
  ASSERT_TRUE(write_json_atomically(target, json::Value(true)));
  EXPECT_EQ(read_file(target), "true");
  EXPECT_EQ(mode_of(target), 0600u);

  // A rename that fails (the target is a folder) leaves no temporary file.
  const auto folder = recovery() / "occupied";
  std::filesystem::create_directories(folder / "inside");
  auto refused = write_json_atomically(folder, json::Value(true));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("rename " + recovery().string() + "/.tmp"))
      << refused.error().text();

  auto no_dir = write_json_atomically(recovery() / "missing" / "x.json", json::Value(true));
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(recovery())) {
    names.push_back(entry.path().filename());
  }
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"occupied", "ready.json"}));

  EXPECT_EQ(write_json_atomically("/", json::Value(true)).error().text(), "Missing host recovery directory");
}

TEST(DataDirParentTest, Forms) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/", std::nullopt},       {"", std::nullopt},     {"///", std::nullopt}, {"/a", "/"},
      {"/a/b/", "/a"},           {"/a/b//", "/a"},       {"data", ""},          {"x/data", "x"},
  };
  for (const Case& c : cases) {
    auto parent = data_dir_parent(c.in);
    EXPECT_EQ(parent ? std::optional<std::string>(parent->string()) : std::nullopt, c.want) << c.in;
  }
}

}  // namespace
}  // namespace zintu::main::recovery_test
