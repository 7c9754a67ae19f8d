// The device registry: its file's JSON form, and the open registry on real
// files in a temporary folder.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "zintu/host/registry.h"
#include "zintu/json/message.h"
#include "zintu/test_support/files.h"
#include "zintu/test_support/temp_dir.h"

namespace zintu::remote::registry_test {
namespace {

// The same fill gives the same key in every run, which the golden file depends on, and different
// fills stand for different devices.
identity::NodeKey key_of_seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return identity::NodeKey::of(p2p::SecretKey::from_seed(seed).value().public_key());
}

// Reads in binary mode so that the comparison is byte for byte. A file that cannot be opened gives
// an empty string, which then shows up as a failed comparison in the caller.
std::string golden(std::string_view name) {
  std::ifstream in(std::string(ZINTU_REMOTE_PROTOCOL_TEST_DATA) + "/" + std::string(name), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Registry, AnEmptyRegistryWritesAnEmptyList) {
  const RegistryFile empty{1, {}};
  auto text = registry_text(empty);
  ASSERT_TRUE(text);
  // The expected text pins two details of the layout: an empty list stays on one line, and no
  // newline follows the last brace.
  EXPECT_EQ(*text, "{\n  \"version\": 1,\n  \"devices\": []\n}");
  EXPECT_EQ(json::from_message<RegistryFile>(*text).value(), empty);
}

TEST(Registry, TheIndentedLayoutMatchesTheGoldenFile) {
  RegistryFile registry{1,
                        {{key_of_seed(1), *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"), "phone",
                          EpochTime{1700000000, 5}, std::nullopt},
                         {key_of_seed(2), *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c9"), "tablet",
                          EpochTime{1700000001, 0}, EpochTime{1700000100, 999999999}}}};
  // Public keys do not sort in the order of the seeds they come from, so the devices are put in
  // key order here before they are compared with the golden file.
  std::sort(registry.devices.begin(), registry.devices.end(),
            [](const RegisteredDevice& a, const RegisteredDevice& b) { return a.key < b.key; });
  auto text = registry_text(registry);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, golden("registry.json"));
  EXPECT_EQ(json::from_message<RegistryFile>(*text).value(), registry);

  // A device without `revoked_at` reads as not revoked; a time before the
  // epoch has no form and nothing is written.
  std::string without = json::to_json(registry);
  // Matches the compact form that to_json writes, without spaces. Taking the leading comma along
  // keeps the JSON valid, and as just the phone has a null `revoked_at`, the search finds the
  // right member wherever sorting has put the phone.
  const std::string null_member = ",\"revoked_at\":null";
  without.erase(without.find(null_member), null_member.size());
  EXPECT_EQ(json::from_message<RegistryFile>(without).value(), registry);
  registry.devices[0].enrolled_at = EpochTime{-1, 0};
  EXPECT_EQ(registry_text(registry).error(), "SystemTime must be later than UNIX_EPOCH");
}

namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

const Uuid kPhone = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
const Uuid kTablet = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c9");

std::string opened(const fs::path& path) {
  auto registry = open_registry(path);
  return registry ? std::string("opened") : registry.error().text();
}

// Tells a replaced file from an untouched one: a new file moved over the old name has another
// inode, even with the same content. lstat looks at the path itself and does not follow a symlink.
ino_t inode_of(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

TEST(DeviceRegistry, OpeningWithoutAFileCreatesAnEmptyOne) {
  TempDir dir;
  const fs::path path = dir.path() / "remote" / "devices.json";
  // With the umask cleared, the modes checked below are the ones the registry asks for itself; a
  // usual umask could hide a mode that is too wide. The umask belongs to the whole process, so it
  // is put back before the first ASSERT can leave the test.
  const mode_t before = ::umask(0);
  auto registry = open_registry(path);
  ::umask(before);
  ASSERT_TRUE(registry) << registry.error().text();
  EXPECT_EQ(read_file(path), "{\n  \"version\": 1,\n  \"devices\": []\n}");
  EXPECT_EQ(mode_of(path), 0600u);
  // The folder `remote` did not exist either, so opening has to create it, and with a private
  // mode.
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_TRUE((*registry)->snapshot_devices().empty());
}

TEST(DeviceRegistry, RefusesFilesThatAreNotPrivateRegistries) {
  TempDir dir;
  const fs::path path = dir.path() / "devices.json";
  const std::string key = identity::key_text(key_of_seed(1).bytes);
  std::string upper = key;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // Doubled braces are literal ones for fmt. `extra` lands directly after the last member, so it
  // has to bring its own comma.
  auto device_text = [](std::string_view key, std::string_view name, std::string_view extra = "") {
    return fmt::format(R"({{"key":"{}","device":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"{}",)"
                       R"("enrolled_at":{{"secs_since_epoch":1,"nanos_since_epoch":0}},"revoked_at":null{}}})",
                       key, name, extra);
  };
  auto file_text = [](std::string_view version, std::string_view devices) {
    return fmt::format(R"({{"version":{},"devices":[{}]}})", version, devices);
  };
  const std::string shown = path.string();
  struct Case {
    std::string name;
    std::string text;
    mode_t mode;
    std::string want;
  };
  // The texts are chosen so that the rule under test is what refuses them. The group-readable file
  // holds a valid empty registry, and the oversized one has 4194305 bytes, one more than allowed,
  // and is refused for its size although its spaces are no JSON either. An upper-case key and an
  // extra member are both reported as an invalid registry, without further detail.
  const Case cases[] = {
      {"group-readable", file_text("1", ""), 0640,
       "registry: identity: " + shown + " has mode 0640; it must not be readable by group or others (expected 0600)"},
      {"one byte past the bound", std::string(kRegistryFileLimit + 1, ' '), 0600,
       "registry: identity: " + shown + " is larger than 4194304 bytes"},
      {"version 2", file_text("2", ""), 0600, "registry: " + shown + " has unsupported registry version 2"},
      {"blank name", file_text("1", device_text(key, "   ")), 0600, "registry: name is blank"},
      {"key twice", file_text("1", device_text(key, "a") + "," + device_text(key, "b")), 0600,
       "registry: " + shown + " lists a device key twice"},
      {"upper-case key", file_text("1", device_text(upper, "a")), 0600,
       "registry: " + shown + " is not a valid device registry"},
      {"extra member", file_text("1", device_text(key, "a", R"(,"note":1)")), 0600,
       "registry: " + shown + " is not a valid device registry"},
      {"not JSON", "{", 0600, "registry: " + shown + " is not a valid device registry"},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same path, so the file's text and mode have to be set anew every
    // time.
    write_file(path, c.text, c.mode);
    EXPECT_EQ(opened(path), c.want) << c.name;
    EXPECT_EQ(read_file(path), c.text) << c.name << ": a refused file is left as it is";
  }

  // Exactly at the bound is read (white space after a valid registry).
  std::string at_bound = file_text("1", device_text(key, "a"));
  // The text is far shorter than the bound, so resize pads it with spaces to exactly 4194304
  // bytes, which JSON allows after the value.
  at_bound.resize(kRegistryFileLimit, ' ');
  write_file(path, at_bound, 0600);
  auto registry = open_registry(path);
  ASSERT_TRUE(registry) << registry.error().text();
  EXPECT_EQ((*registry)->snapshot_devices().size(), 1u);

  const fs::path link = dir.path() / "link.json";
  fs::create_symlink(path, link);
  // The link leads to the registry that has just opened without trouble, so being a symlink is
  // what gets it refused.
  EXPECT_EQ(opened(link), "registry: identity: " + link.string() + " is a symlink; refusing to read it");

  // A path that cannot be looked at is not taken for a missing file.
  const fs::path under_file = path / "devices.json";
  // `path` is a regular file, so looking below it fails with ENOTDIR, 20 on Linux, and not with
  // the ENOENT of a missing file. Were the two treated alike, the registry would go on to create a
  // new file here.
  EXPECT_EQ(opened(under_file), "inspecting " + under_file.string() + ": Not a directory (os error 20)");
}

TEST(DeviceRegistry, EnrollsRevokesAndReopensTheSameState) {
  TempDir dir;
  const fs::path path = dir.path() / "remote" / "devices.json";
  auto registry = open_registry(path).value();
  // The phone gets two keys and the tablet one, so that revoking a device can be seen to reach all
  // of its keys and no others.
  const identity::NodeKey phone_key = key_of_seed(1), phone_second = key_of_seed(2), tablet_key = key_of_seed(3);

  auto first = registry->enroll_device(phone_key, kPhone, "phone").value();
  EXPECT_EQ(first.name, "phone");
  EXPECT_FALSE(first.revoked_at);
  EXPECT_EQ(registry->find_active_device(phone_key), first);

  // The same key and device again: a new name and time, still active.
  auto again = registry->enroll_device(phone_key, kPhone, "my phone").value();
  EXPECT_EQ(again.name, "my phone");
  EXPECT_GE(again.enrolled_at, first.enrolled_at);
  EXPECT_EQ(registry->find_device(phone_key), again);
  // A key stays with the device it was first enrolled for. The refusal must not touch the stored
  // entry either, which still has the name "my phone".
  auto other = registry->enroll_device(phone_key, kTablet, "tablet");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, EnrollRefusal::Kind::OtherDevice);
  EXPECT_EQ(registry->find_device(phone_key), again);

  ASSERT_TRUE(registry->enroll_device(phone_second, kPhone, "phone"));
  ASSERT_TRUE(registry->enroll_device(tablet_key, kTablet, "tablet"));

  auto revoked = registry->revoke_device(kPhone).value();
  std::vector<identity::NodeKey> both{phone_key, phone_second};
  // revoke_device returns the keys in key order, so the expected list is sorted in the same way.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(revoked, both);
  // find_device still returns a revoked entry, and find_active_device does not. Both keys carry
  // one and the same revocation time, as they were revoked by a single call.
  const auto first_revoked = registry->find_device(phone_key).value().revoked_at;
  ASSERT_TRUE(first_revoked);
  EXPECT_EQ(registry->find_device(phone_second).value().revoked_at, first_revoked);
  EXPECT_FALSE(registry->find_active_device(phone_key));
  EXPECT_TRUE(registry->find_active_device(tablet_key));

  // A revoked key stays revoked, even for its own device.
  auto refused = registry->enroll_device(phone_key, kPhone, "phone");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, EnrollRefusal::Kind::KeyRevoked);

  // Nothing left to revoke: nothing is written.
  const ino_t written = inode_of(path);
  EXPECT_EQ(registry->revoke_device(kPhone).value(), std::vector<identity::NodeKey>{});
  // A device that was never enrolled is no error: the answer is an empty list, as for one already
  // revoked.
  EXPECT_EQ(registry->revoke_device(new_id()).value(), std::vector<identity::NodeKey>{});
  EXPECT_EQ(inode_of(path), written);

  const DeviceMap before = registry->snapshot_devices();
  ASSERT_EQ(before.size(), 3u);
  EXPECT_TRUE(std::is_sorted(before.begin(), before.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));
  // The first registry is let go before the file is opened again, so what the second one knows
  // must come from the file. `before` is a snapshot and stays usable.
  registry.reset();
  auto reopened = open_registry(path);
  ASSERT_TRUE(reopened) << reopened.error().text();
  EXPECT_EQ((*reopened)->snapshot_devices(), before);
  // devices.json is the one entry in the folder, so no temporary file has been left behind by the
  // writes.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

// Runs `work` where `dir` cannot be written: on a thread of its own in a
// private mount namespace where `dir` is mounted read-only (root passes mode
// bits by), or where that is not allowed, under mode bits alone.
template <class Work>
void with_read_only(const fs::path& dir, Work work) {
  // On Linux unshare moves just the calling thread into the new mount namespace, so the rest of
  // the process keeps a writable view of `dir`. `work` must make its registry calls on this same
  // thread to meet the read-only mount.
  std::thread([&] {
    // The order matters. Making `/` private stops the later mounts from spreading to the parent
    // namespace, binding `dir` to itself turns it into a mount point, and the remount then makes
    // that one mount read-only. If a step fails, the chain stops and the mode bits are used
    // instead.
    const bool mounted = ::unshare(CLONE_NEWNS) == 0 &&
                         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                         ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    if (!mounted) ::chmod(dir.c_str(), 0500);
    work();
    // The mount needs no undoing, as it goes away with the thread's namespace. The mode is seen by
    // the whole process and has to be restored, or the later changes in the test and the removal
    // of the folder would fail.
    if (!mounted) ::chmod(dir.c_str(), 0700);
  }).join();
}

TEST(DeviceRegistry, AChangeThatCannotBeWrittenLeavesThePreviousState) {
  TempDir dir;
  const fs::path path = dir.path() / "remote" / "devices.json";
  auto registry = open_registry(path).value();
  const identity::NodeKey phone_key = key_of_seed(1), tablet_key = key_of_seed(2);
  const auto phone = registry->enroll_device(phone_key, kPhone, "phone").value();
  const std::string file = read_file(path);
  // A change is written to a new file beside the registry, named `.devices.json.` and a varying
  // ending, so the message is compared up to that point.
  const std::string refusal = "registry: creating " + (path.parent_path() / ".devices.json.").string();

  // An ASSERT that fails in here leaves the lambda and not the test, so with_read_only still
  // restores the mode and the checks after it still run.
  with_read_only(path.parent_path(), [&] {
    auto renamed = registry->enroll_device(phone_key, kPhone, "renamed");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().kind, EnrollRefusal::Kind::Failed);
    EXPECT_TRUE(renamed.error().error.text().starts_with(refusal)) << renamed.error().error.text();
    // The new name was not kept in memory either: a change counts once it is in the file, and
    // until then lookups give the old entry.
    EXPECT_EQ(registry->find_device(phone_key), phone);

    auto added = registry->enroll_device(tablet_key, kTablet, "tablet");
    ASSERT_FALSE(added);
    EXPECT_FALSE(registry->find_device(tablet_key));

    auto revoked = registry->revoke_device(kPhone);
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().kind, wire::RemoteError::Kind::Registry);
    EXPECT_EQ(registry->find_active_device(phone_key), phone);
  });
  EXPECT_EQ(read_file(path), file);
  EXPECT_EQ(registry->snapshot_devices().size(), 1u);
  // The same revocation goes through once the folder can be written, so the failed attempts have
  // not left the registry unusable.
  EXPECT_TRUE(registry->revoke_device(kPhone));
}

}  // namespace
}  // namespace zintu::remote::registry_test
