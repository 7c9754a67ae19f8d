// The owner credential store on real files, modes and links in temporary
// data directories, and its face towards the connector runtime.
#include "owner/credential_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "process_store.h"
#include "test_support.h"
#include "zintu/os/digest.h"

namespace zintu::owner::credential_store_test {
namespace {

using host::testing::mode_of;
using host::testing::TempDir;
using host::testing::write_file;

std::string store_outcome(const std::expected<void, AppError>& r) { return r ? "ok" : r.error().message(); }
std::string store_outcome(const std::expected<std::string, AppError>& r) { return r ? *r : "error: " + r.error().message(); }

std::string lookup_outcome(const std::expected<std::optional<std::string>, connection::SecretStoreError>& r) {
  if (!r) return "failure: " + r.error().text();
  return r->value_or("absent");
}

std::string change_outcome(const std::expected<void, connection::SecretStoreError>& r) {
  return r ? "ok" : r.error().text();
}

std::vector<std::string> directory_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

class CredentialStoreFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto prepared = CredentialStore::prepare(tmp_.path());
    ASSERT_TRUE(prepared) << prepared.error().report();
    store_.emplace(std::move(*prepared));
  }
  const CredentialStore& store() { return *store_; }
  TempDir tmp_;
  std::optional<CredentialStore> store_;
};

TEST_F(CredentialStoreFiles, ValuesAreKeptByteForByteWithinTheirLimits) {
  EXPECT_EQ(store().directory(), tmp_.path() / "owner-secrets");
  EXPECT_EQ(mode_of(store().directory()), 0700);
  struct Case {
    std::string value;
    std::string want;  // "ok": stored and read back unchanged
  };
  const Case cases[] = {
      {std::string(65'536, 'k'), "ok"},
      {"  sk-padded \n", "ok"},
      {std::string(65'537, 'k'), "Invalid credential"},
      {" \n \r\n\t", "Invalid credential"},
      {"", "Invalid credential"},
  };
  for (const Case& c : cases) {
    const std::string key = "keychain:account-" + std::to_string(c.value.size());
    ASSERT_EQ(store_outcome(store().write(key, c.value)), c.want) << c.value.size();
    if (c.want == "ok") { EXPECT_EQ(store_outcome(store().read(key)), c.value) << c.value.size(); }
  }

  // A file is named by its key's digest and private; rewriting a key keeps one file.
  ASSERT_TRUE(store().write("secret:vm-account-a", "one"));
  ASSERT_TRUE(store().write("secret:vm-account-a", "two"));
  ASSERT_TRUE(store().write("secret:vm-account-b", "one"));
  const std::filesystem::path file = store().directory() / os::sha256_hex("secret:vm-account-a");
  EXPECT_EQ(host::testing::read_file(file), "two");
  EXPECT_EQ(file.filename().native().size(), 64u);
  EXPECT_EQ(mode_of(file), 0600);
  EXPECT_EQ(directory_names(store().directory()).size(), 4u) << "two stored sizes and two keys, no temporary files";
}

TEST_F(CredentialStoreFiles, ReadingRefusesWhatIsNotAStoredValue) {
  const std::filesystem::path dir = store().directory();
  write_file(dir / os::sha256_hex("big"), std::string(65'537, 'x'));
  write_file(dir / "target", "followed");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / os::sha256_hex("link")).c_str()), 0);
  std::filesystem::create_directory(dir / os::sha256_hex("folder"));

  EXPECT_EQ(store_outcome(store().read("big")), "error: Invalid credential file");
  EXPECT_EQ(store_outcome(store().read("folder")), "error: Invalid credential file");
  EXPECT_EQ(store_outcome(store().read("link")), "error: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(store_outcome(store().read("never written")), "error: No such file or directory (os error 2)");
}

TEST_F(CredentialStoreFiles, RemovalAndAFailedReplacement) {
  ASSERT_TRUE(store().write("k", "v"));
  EXPECT_EQ(store_outcome(store().remove("k")), "ok");
  EXPECT_EQ(store_outcome(store().remove("k")), "ok");
  EXPECT_EQ(store_outcome(store().read("k")), "error: No such file or directory (os error 2)");

  // A directory in the way cannot be replaced: the write fails and leaves no temporary file.
  const std::filesystem::path blocked = store().directory() / os::sha256_hex("blocked");
  std::filesystem::create_directories(blocked / "inside");
  EXPECT_EQ(store_outcome(store().write("blocked", "v")), "Could not save credential");
  EXPECT_EQ(directory_names(store().directory()), std::vector<std::string>{blocked.filename()});
}

TEST_F(CredentialStoreFiles, ADirectoryReplacedByALinkStopsEveryOperation) {
  ASSERT_TRUE(store().write("k", "v"));
  const std::filesystem::path moved = tmp_.path() / "moved";
  std::filesystem::rename(store().directory(), moved);
  ASSERT_EQ(::symlink(moved.c_str(), store().directory().c_str()), 0);
  EXPECT_EQ(store_outcome(store().read("k")), "error: Credential directory changed");
  EXPECT_EQ(store_outcome(store().write("k", "w")), "Credential directory changed");
  EXPECT_EQ(store_outcome(store().remove("k")), "Credential directory changed");
  EXPECT_EQ(host::testing::read_file(moved / os::sha256_hex("k")), "v");
}

TEST(CredentialStoreOpening, TheDirectoryMustBeARealOneAndIsMadePrivate) {
  TempDir tmp;
  const std::filesystem::path dir = tmp.path() / "owner-secrets";
  write_file(dir, "not a folder");
  auto refused = CredentialStore::prepare(tmp.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Invalid credential directory");

  std::filesystem::remove(dir);
  std::filesystem::create_directory(tmp.path() / "elsewhere");
  ASSERT_EQ(::symlink((tmp.path() / "elsewhere").c_str(), dir.c_str()), 0);
  refused = CredentialStore::prepare(tmp.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Invalid credential directory");

  std::filesystem::remove(dir);
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_TRUE(CredentialStore::prepare(tmp.path()));
  EXPECT_EQ(mode_of(dir), 0700);

  auto missing_parent = CredentialStore::prepare(tmp.path() / "absent");
  ASSERT_FALSE(missing_parent);
  EXPECT_EQ(missing_parent.error().message(), "No such file or directory (os error 2)");
}

TEST(CredentialStoreOpening, TheProcessStoreIsOpenedOnce) {
  const CredentialStore& first = testing::owner_process_store();
  TempDir other;
  auto again = open_credential_store(other.path());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Credential store already initialized");
  EXPECT_EQ(credential_store().value()->directory(), first.directory());

  ASSERT_TRUE(write_credential("secret:shared", "value"));
  EXPECT_EQ(store_outcome(read_credential("secret:shared")), "value");
  EXPECT_EQ(store_outcome(write_checked_credential("secret:shared", " ")), "Enter a valid credential");
  EXPECT_EQ(store_outcome(write_checked_credential("secret:shared", std::string(65'537, 'v'))),
            "Enter a valid credential");
  EXPECT_EQ(store_outcome(read_credential("secret:shared")), "value");
  EXPECT_TRUE(remove_credential("secret:shared"));
}

TEST(ConnectorSecrets, TheThreeOperationsKeepSecretsUnderTheirConnectorKey) {
  const CredentialStore& store = testing::owner_process_store();
  ConnectorSecretBackend backend;
  const connection::SecretRef reference("keychain:github-token");
  EXPECT_EQ(lookup_outcome(backend.resolve(reference)), "absent");

  ASSERT_TRUE(backend.store(reference, "ghp_1"));
  EXPECT_EQ(host::testing::read_file(store.directory() / os::sha256_hex("connector:" + reference.text())), "ghp_1");
  EXPECT_EQ(lookup_outcome(backend.resolve(reference)), "ghp_1");
  EXPECT_EQ(change_outcome(backend.store(reference, "  ")), "secret store failure: Could not save VM secret");
  EXPECT_TRUE(backend.remove(reference));
  EXPECT_TRUE(backend.remove(reference));
  EXPECT_EQ(lookup_outcome(backend.resolve(reference)), "absent");

  // A file that exists but cannot be read as a value.
  const std::filesystem::path unreadable = store.directory() / os::sha256_hex("connector:env:BIG");
  write_file(unreadable, std::string(65'537, 'x'));
  EXPECT_EQ(lookup_outcome(backend.resolve(connection::SecretRef("env:BIG"))),
            "failure: secret store failure: VM secret unavailable");
  std::filesystem::remove(unreadable);

  // The store's directory replaced by a link.
  const std::filesystem::path moved = store.directory().parent_path() / "owner-secrets-moved";
  std::filesystem::rename(store.directory(), moved);
  ASSERT_EQ(::symlink(moved.c_str(), store.directory().c_str()), 0);
  EXPECT_EQ(lookup_outcome(backend.resolve(reference)), "failure: secret store failure: VM secret store unavailable");
  EXPECT_EQ(change_outcome(backend.store(reference, "v")), "secret store failure: Could not save VM secret");
  EXPECT_EQ(change_outcome(backend.remove(reference)), "secret store failure: Could not remove VM secret");
  std::filesystem::remove(store.directory());
  std::filesystem::rename(moved, store.directory());
}

}  // namespace
}  // namespace zintu::owner::credential_store_test
