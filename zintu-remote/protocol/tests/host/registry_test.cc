// The JSON form of the device registry file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "zintu/host/registry.h"
#include "zintu/json/message.h"

namespace zintu::remote::registry_test {
namespace {

identity::NodeKey key_of_seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return identity::NodeKey::of(p2p::SecretKey::from_seed(seed).value().public_key());
}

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
  EXPECT_EQ(*text, "{\n  \"version\": 1,\n  \"devices\": []\n}");
  EXPECT_EQ(json::from_message<RegistryFile>(*text).value(), empty);
}

TEST(Registry, TheIndentedLayoutMatchesTheGoldenFile) {
  RegistryFile registry{1,
                        {{key_of_seed(1), *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"), "phone",
                          EpochTime{1700000000, 5}, std::nullopt},
                         {key_of_seed(2), *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c9"), "tablet",
                          EpochTime{1700000001, 0}, EpochTime{1700000100, 999999999}}}};
  std::sort(registry.devices.begin(), registry.devices.end(),
            [](const RegisteredDevice& a, const RegisteredDevice& b) { return a.key < b.key; });
  auto text = registry_text(registry);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, golden("registry.json"));
  EXPECT_EQ(json::from_message<RegistryFile>(*text).value(), registry);

  // A device without `revoked_at` reads as not revoked; a time before the
  // epoch has no form and nothing is written.
  std::string without = json::to_json(registry);
  const std::string null_member = ",\"revoked_at\":null";
  without.erase(without.find(null_member), null_member.size());
  EXPECT_EQ(json::from_message<RegistryFile>(without).value(), registry);
  registry.devices[0].enrolled_at = EpochTime{-1, 0};
  EXPECT_EQ(registry_text(registry).error(), "SystemTime must be later than UNIX_EPOCH");
}

}  // namespace
}  // namespace zintu::remote::registry_test
