// Private remote files, identity files and node key text, on real files in
// a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "zintu/identity/identity_file.h"
#include "zintu/identity/node_key.h"
#include "zintu/identity/private_file.h"
#include "zintu/test_support/temp_dir.h"

namespace zintu::identity::identity_test {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// The stream is a temporary that closes at the end of its statement, so the bytes are on the file
// before its mode is set. The chmod gives the exact mode whatever the umask is, and a second call
// on the same path replaces the text and sets the mode again.
void put(const fs::path& path, std::string_view text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// Only the nine permission bits are kept, so a result compares directly with an octal literal such
// as 0600.
mode_t mode_of(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Turns both outcomes into one string, so a single comparison covers acceptance and refusal. A
// success shows the size only: 100 bytes give "read 100".
std::string refusal_of(const std::expected<std::string, wire::RemoteError>& read) {
  return read ? std::string("read ") + std::to_string(read->size()) : read.error().text();
}

TEST(PrivateFiles, ReadsOnlyPrivateRegularFilesWithinTheLimit) {
  TempDir dir;
  const fs::path file = dir.path() / "devices.json";
  put(file, std::string(100, 'x'));
  // The limit is inclusive: the same 100 bytes pass at 100 and are refused at 99.
  EXPECT_EQ(refusal_of(read_private_file(file, 100)), "read 100");
  EXPECT_EQ(refusal_of(read_private_file(file, 99)), "identity: " + file.string() + " is larger than 99 bytes");

  // The target was read just above, so only the link itself can cause this refusal. The message
  // names the link, not the file behind it.
  const fs::path link = dir.path() / "link";
  fs::create_symlink(file, link);
  EXPECT_EQ(refusal_of(read_private_file(link, 100)),
            "identity: " + link.string() + " is a symlink; refusing to read it");

  // Two bytes of text keep the size well inside the limit, leaving the group read bit as the one
  // reason to refuse.
  put(file, "{}", 0640);
  EXPECT_EQ(refusal_of(read_private_file(file, 100)),
            "identity: " + file.string() +
                " has mode 0640; it must not be readable by group or others (expected 0600)");
  EXPECT_EQ(refusal_of(read_private_file(dir.path(), 100)), "identity: " + dir.path().string() + " is not a regular file");
  // Only the start of this text is compared, since the rest is the reason for the failed read.
  auto missing = read_private_file(dir.path() / "none", 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, wire::RemoteError::Kind::Io);
  EXPECT_TRUE(missing.error().text().starts_with("reading " + (dir.path() / "none").string() + ": ")) << missing.error().text();
}

TEST(PrivateFiles, WritesThroughAPrivateTemporaryFile) {
  TempDir dir;
  const fs::path file = dir.path() / "a" / "b" / "host.key";
  // With a umask of 0 nothing is masked off, so 0600 and 0700 below must come from the writer
  // itself. The umask belongs to the whole process and is put back before the first ASSERT, which
  // could leave the test early.
  const mode_t before = ::umask(0);
  auto wrote = write_private_file(file, "secret");
  ::umask(before);
  ASSERT_TRUE(wrote) << wrote.error().text();
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);
  EXPECT_EQ(read_private_file(file, 100).value(), "secret");
  // The second write meets an existing file and must replace its content.
  ASSERT_TRUE(write_private_file(file, "again"));
  EXPECT_EQ(read_private_file(file, 100).value(), "again");
  // One entry means that host.key is alone in its folder: neither write left its temporary file
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  // A folder nobody may create files in, root included: the temporary file is named.
  auto refused = write_private_file("/proc/host.key", "secret");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, wire::RemoteError::Kind::Io);
  // The part of the temporary name between ".host.key." and ".tmp" is not compared, so just the
  // two ends are checked.
  EXPECT_TRUE(refused.error().message.starts_with("creating /proc/.host.key.")) << refused.error().message;
  EXPECT_TRUE(refused.error().message.ends_with(".tmp")) << refused.error().message;
  EXPECT_FALSE(fs::exists("/proc/host.key"));
}

TEST(IdentityFiles, TheFirstLoadCreatesTheKeyAndLaterOnesReadIt) {
  TempDir dir;
  const fs::path file = dir.path() / "remote" / "host.key";
  auto created = load_or_create_identity(file, IdentityRole::Host);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(mode_of(file), 0600u);
  // The file is read directly, not through the identity code, to pin its exact bytes: member
  // order, no spaces and no newline at the end.
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, R"({"version":1,"role":"host","secret":")" +
                      key_text([&] {
                        // The seed is copied into a plain 32-byte array, the form handed to
                        // key_text, inside a lambda that is called on the spot.
                        std::array<std::uint8_t, 32> seed{};
                        std::copy(created->secret.seed().begin(), created->secret.seed().end(), seed.begin());
                        return seed;
                      }()) +
                      "\"}");
  // Equal public keys show that the stored key was loaded, because a newly generated one would
  // differ.
  auto again = load_or_create_identity(file, IdentityRole::Host);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key(), created->public_key());

  // A link, even to this valid file, is refused and no key is made.
  const fs::path link = dir.path() / "device.key";
  fs::create_symlink(file, link);
  auto linked = load_or_create_identity(link, IdentityRole::Host);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "identity: " + link.string() + " is a symlink; refusing to read it");
  // The link is still a link, so the refused load did not put a new key file in its place.
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST(IdentityFiles, RefusesWhatIsNotAnIdentityOfTheRole) {
  TempDir dir;
  const fs::path file = dir.path() / "host.key";
  const std::string secret(64, 'a');
  struct Case {
    std::string text;
    std::string refusal;  // after the path
  };
  // Each row is tried as a Host identity. "device" is a known role and gets the role mismatch,
  // while "Host" with a capital is no role at all and makes the file invalid. Secrets of 63 digits
  // or with uppercase digits share one text. The 4097 spaces are refused for size, not as bad
  // JSON.
  const Case cases[] = {
      {R"({"version":1,"role":"device","secret":")" + secret + "\"}", " holds a Device identity, expected Host"},
      {R"({"version":2,"role":"host","secret":")" + secret + "\"}", " has unsupported identity version 2"},
      {R"({"version":1,"role":"host","secret":")" + secret + R"(","x":1})", " is not a valid identity file"},
      {R"({"version":1,"role":"host"})", " is not a valid identity file"},
      {R"({"version":1,"role":"Host","secret":")" + secret + "\"}", " is not a valid identity file"},
      {R"({"version":1,"role":"host","secret":")" + secret.substr(1) + "\"}", " holds a malformed secret"},
      {R"({"version":1,"role":"host","secret":")" + std::string(64, 'A') + "\"}", " holds a malformed secret"},
      {std::string(4097, ' '), " is larger than 4096 bytes"},
  };
  for (const Case& c : cases) {
    put(file, c.text);
    auto read = read_identity_file(file, IdentityRole::Host);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().text(), "identity: " + file.string() + c.refusal);
  }
  // The array form of the three values is read.
  put(file, R"([1,"host",")" + secret + "\"]");
  EXPECT_TRUE(read_identity_file(file, IdentityRole::Host));
  // Unlike load_or_create_identity, this call leaves a missing file missing.
  auto missing = read_identity_file(dir.path() / "none.key", IdentityRole::Host);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(fs::exists(dir.path() / "none.key"));
}

TEST(NodeKeys, TextRoundTripsAndRefusals) {
  for (int i = 0; i < 16; ++i) {
    const p2p::PublicKey key = p2p::SecretKey::generate().public_key();
    const std::string text = fmt_public_key(key);
    // 32 key bytes at two hex digits each make 64 characters.
    ASSERT_EQ(text.size(), 64u);
    EXPECT_EQ(parse_public_key(text).value(), key);
  }
  const std::string good = fmt_public_key(p2p::SecretKey::generate().public_key());
  struct Case {
    std::string text;
    std::string_view refusal;
  };
  // The first three rows have 65, 63 and 0 characters. The last two keep 64, so they get past the
  // length check and fail on the digit: "G" is not hex and "A" is hex in the wrong case.
  const Case cases[] = {
      {good + "0", "identity: expected 64 hex characters"},
      {good.substr(1), "identity: expected 64 hex characters"},
      {"", "identity: expected 64 hex characters"},
      {"G" + good.substr(1), "identity: expected lowercase hex"},
      {"A" + good.substr(1), "identity: expected lowercase hex"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_public_key(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().text(), c.refusal);
  }
  // 32 bytes that are no point of the curve get the key check's text.
  std::array<std::uint8_t, 32> bytes{};
  // Searches upwards from 2 in the first byte, the other 31 staying zero, until the bytes are no
  // curve point. The loop header does all the work.
  for (bytes[0] = 2; p2p::is_curve_point(bytes); ++bytes[0]) {
  }
  // key_text writes 64 lowercase hex digits, so the length and digit checks pass and the curve
  // check is the one that answers.
  auto off_curve = parse_public_key(key_text(bytes));
  ASSERT_FALSE(off_curve);
  EXPECT_EQ(off_curve.error().text(), "identity: " + std::string(p2p::kNotACurvePoint));
}

}  // namespace
}  // namespace zintu::identity::identity_test
