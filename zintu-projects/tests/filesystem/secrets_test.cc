#include "zintu/filesystem/secrets.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"
#include "zintu/filesystem/confined.h"

namespace zintu::projects::secrets_test {
namespace {

TEST(SecretNames, NamesPrefixesSuffixesAndCase) {
  for (const char* yes : {".SSH", "Id_Rsa.pub", "prod.ENV", "id_rsa.pub", ".environment", ".env", ".pem",
                          ".keystore", "service-account.json", "x.tfvars.json", "Secrets"}) {
    EXPECT_TRUE(is_secret_name(yes)) << yes;
  }
  for (const char* no : {"env", "key", "a.k", "readme.md", ".ssh2", "secret"}) {
    EXPECT_FALSE(is_secret_name(no)) << no;
  }
}

TEST(SkippedNames, NamesAndApplyPrefix) {
  for (const char* yes : {"Node_Modules", ".DS_Store", ".git", "__pycache__", ".zintu-apply-x"}) {
    EXPECT_TRUE(is_skipped_dir_name(yes)) << yes;
  }
  for (const char* no : {".zintu-apply", ".zintu-apply-", "src", "node_module"}) {
    EXPECT_FALSE(is_skipped_dir_name(no)) << no;
  }
}

TEST(PrivateKey, MarkersAnywhere) {
  EXPECT_FALSE(contains_private_key("-----BEGIN PRIVATE KEY----"));  // 26 bytes
  EXPECT_TRUE(contains_private_key("-----BEGIN PRIVATE KEY-----"));
  EXPECT_TRUE(contains_private_key("junk-----BEGIN PGP PRIVATE KEY BLOCK-----"));
  EXPECT_FALSE(contains_private_key("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_FALSE(contains_private_key("-----begin private key-----"));
}

TEST(PrivateKey, FileCheckFindsMarkersAcrossReadsAndRefusesLinks) {
  testing::TempDir tmp;
  UniqueFd dir(testing::open_dir(tmp.root()));
  const std::string marker = "-----BEGIN RSA PRIVATE KEY-----";
  // The marker straddles the first 64 KiB window.
  testing::write_file(tmp / "split", std::string(65536 - 10, 'a') + marker + "tail");
  testing::write_file(tmp / "end", std::string(300000, 'b') + marker);
  testing::write_file(tmp / "clean", std::string(300000, 'c'));
  EXPECT_TRUE(*file_has_private_key(dir.get(), "split"));
  EXPECT_TRUE(*file_has_private_key(dir.get(), "end"));
  EXPECT_FALSE(*file_has_private_key(dir.get(), "clean"));
  ASSERT_EQ(::link((tmp / "clean").c_str(), (tmp / "hard").c_str()), 0);
  EXPECT_EQ(file_has_private_key(dir.get(), "hard").error().text(), "hard: expected a regular file with one link");
  ASSERT_EQ(::symlink("end", (tmp / "sym").c_str()), 0);
  EXPECT_EQ(file_has_private_key(dir.get(), "sym").error().os_error(), ELOOP);
}

TEST(RelativePath, AcceptsPlainPathsOnly) {
  EXPECT_EQ(*validate_relative_path("a/b"), (std::vector<std::string>{"a", "b"}));
  std::string too_long(4097, 'a');
  for (std::string bad : {std::string(""), std::string("/a"), std::string("a/"), std::string("a//b"),
                          std::string("./a"), std::string("a/.."), too_long, std::string(256, 'x'),
                          std::string("a\0b", 3)}) {
    auto r = validate_relative_path(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), "unsafe or unsupported path: " + bad);
  }
  EXPECT_TRUE(validate_relative_path("src/.env"));
  EXPECT_EQ(validate_copy_path("src/.env").error().text(), "src/.env");
  EXPECT_EQ(validate_copy_path("node_modules/x.js").error().text(), "node_modules/x.js");
  EXPECT_TRUE(validate_copy_path("src/main.cc"));
}

}  // namespace
}  // namespace zintu::projects::secrets_test
