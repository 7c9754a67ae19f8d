#include "remote_service/transport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace zintu::remote_service::transport_test {
namespace {

using host::testing::TempDir;
using host::testing::outcome_message;

constexpr std::string_view kDefaultConfigText =
    R"({"enabled":false,"allow_settings_view":false,"enrollment":null,"device_identity":"legacy",)"
    R"("host_name":"My Mac","attachment_folders":{}})";

TEST(RemoteConfigForm, DefaultsAndRefusals) {
  for (std::string_view text : {"{}", "[]", R"({"enrollment":null})"}) {
    auto config = json::from_text<RemoteConfig>(text);
    ASSERT_TRUE(config) << text << ": " << config.error().text();
    EXPECT_EQ(*config, RemoteConfig{}) << text;
    EXPECT_EQ(json::to_json(*config), kDefaultConfigText) << text;
  }
  auto enabled = json::from_text<RemoteConfig>("[true]");
  ASSERT_TRUE(enabled);
  RemoteConfig want;
  want.enabled = true;
  EXPECT_EQ(*enabled, want);

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case kRefused[] = {
      {R"([true,false,null,"legacy","My Mac",{},1])", "trailing characters"},
      {R"({"enabled":true,"port":1})",
       "unknown field `port`, expected one of `enabled`, `allow_settings_view`, `enrollment`, `device_identity`, "
       "`host_name`, `attachment_folders`"},
      {R"({"enabled":true,"enabled":false})", "duplicate field `enabled`"},
      {R"({"device_identity":"Legacy"})", "unknown variant `Legacy`, expected one of `legacy`, `first`, `second`"},
      {R"({"attachment_folders":{"x":[]}})", "UUID parsing failed"},
      {"true", "invalid type: boolean `true`, expected struct Config"},
  };
  for (const Case& c : kRefused) {
    auto config = json::from_text<RemoteConfig>(c.text);
    ASSERT_FALSE(config) << c.text;
    EXPECT_TRUE(config.error().text().starts_with(c.error)) << c.text << ": " << config.error().text();
  }
}

TEST(NetworkConfigForm, DefaultsLookupAndRefusals) {
  for (std::string_view text : {"{}", "[]", R"({"public_address_lookup":null})"}) {
    auto settings = json::from_text<TransportSettings>(text);
    ASSERT_TRUE(settings) << text;
    EXPECT_EQ(*settings, TransportSettings{}) << text;
    EXPECT_EQ(json::to_json(*settings),
              R"({"relay_mode":"public","relay_urls":[],"public_address_lookup":null,"bind_addresses":[]})");
  }
  auto off = json::from_text<TransportSettings>(R"({"public_address_lookup":false})");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->public_address_lookup, std::optional<bool>(false)) << "off is not the same as not set";

  auto bind = json::from_text<TransportSettings>(R"({"bind_addresses":["127.0.0.1:7","[::1]:0"]})");
  ASSERT_TRUE(bind);
  ASSERT_EQ(bind->bind_addresses.size(), 2u);
  EXPECT_TRUE(bind->bind_addresses[1].v6);

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case kRefused[] = {
      {R"({"bind_addresses":["localhost:80"]})", "invalid socket address syntax"},
      {R"({"bind_addresses":[80]})", "invalid type: integer `80`, expected socket address"},
      {R"({"relay_mode":"Public"})", "unknown variant `Public`, expected one of `public`, `direct`, `private`"},
      {R"({"relay_mode":"direct","mtu":1})",
       "unknown field `mtu`, expected one of `relay_mode`, `relay_urls`, `public_address_lookup`, `bind_addresses`"},
  };
  for (const Case& c : kRefused) {
    auto settings = json::from_text<TransportSettings>(c.text);
    ASSERT_FALSE(settings) << c.text;
    EXPECT_TRUE(settings.error().text().starts_with(c.error)) << c.text << ": " << settings.error().text();
  }
}

TEST(SurfaceAccessNoticeForm, MessagePrefixAndBound) {
  const SurfaceAccessNotice notice{new_id(), SurfaceAccess::DesktopView};
  const std::string message = surface_access_message(notice);
  EXPECT_EQ(message, "zintu-surface-access:{\"surface\":\"" + notice.surface.to_string() +
                         "\",\"access\":\"desktop_view\"}");
  EXPECT_EQ(read_surface_access_message(message), notice);
  EXPECT_FALSE(read_surface_access_message(message.substr(kSurfaceAccessPrefix.size()))) << "no prefix";
  const std::string padded = message + std::string(257 - (message.size() - kSurfaceAccessPrefix.size()), ' ');
  EXPECT_FALSE(read_surface_access_message(padded)) << "257 bytes after the prefix";
  EXPECT_EQ(read_surface_access_message(padded.substr(0, padded.size() - 1)), notice) << "256 bytes";

  auto paused = json::from_text<SurfaceAccessNotice>(R"({"surface":")" + notice.surface.to_string() +
                                                     R"(","access":"Paused"})");
  ASSERT_FALSE(paused);
  EXPECT_TRUE(paused.error().text().starts_with(
      "unknown variant `Paused`, expected one of `paused`, `desktop_view`, `desktop_control`, `settings_view`, "
      "`settings_control`"))
      << paused.error().text();
  auto missing = json::from_text<SurfaceAccessNotice>(R"({"access":"paused"})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("missing field `surface`")) << missing.error().text();
}

TEST(RemoteConfigFile, PrivacySizeAndWrites) {
  TempDir tmp;
  const std::filesystem::path path = tmp.path() / "remote" / "config.json";
  EXPECT_EQ(read_remote_config(path).value(), std::nullopt) << "a missing file is no configuration";

  RemoteConfig config;
  config.enabled = true;
  config.host_name = "Studio";
  ASSERT_EQ(outcome_message(write_remote_config(path, config)), "ok");
  EXPECT_EQ(host::testing::mode_of(path.parent_path().native()), 0700u);
  EXPECT_EQ(host::testing::mode_of(path.native()), 0600u);
  EXPECT_EQ(read_remote_config(path).value(), config);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1) << "no temporary left";

  // A path no JSON text can hold refuses the whole record; the file stays.
  RemoteConfig bad = config;
  bad.attachment_folders[new_id()].push_back(wire::SharedAttachmentFolder{new_id(), "/srv/\xff", 1, 2});
  EXPECT_EQ(outcome_message(write_remote_config(path, bad)), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_remote_config(path).value(), config);

  // A rename that fails names the temporary file and leaves nothing behind.
  const std::filesystem::path occupied = tmp.path() / "remote" / "taken";
  std::filesystem::create_directories(occupied / "inside");
  auto refused = write_remote_config(occupied, config);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("/remote/.config-"), std::string::npos) << refused.error().text();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 2);
  EXPECT_EQ(outcome_message(write_remote_config("config.json", config)), "Missing configuration directory");

  ::chmod(path.c_str(), 0640);
  EXPECT_EQ(outcome_message(read_remote_config(path)), "Remote configuration must be a private regular file");
  ::chmod(path.c_str(), 0600);
  const std::filesystem::path link = tmp.path() / "remote" / "link.json";
  std::filesystem::create_symlink(path, link);
  EXPECT_EQ(outcome_message(read_remote_config(link)), "Remote configuration must be a private regular file");

  host::testing::write_file(path, "{}" + std::string(kConfigLimit - 2, ' '));
  EXPECT_EQ(read_remote_config(path).value(), RemoteConfig{}) << "exactly 65,536 bytes";
  host::testing::write_file(path, "{}" + std::string(kConfigLimit - 1, ' '));
  EXPECT_EQ(outcome_message(read_remote_config(path)), "Remote configuration is too large");
}

TEST(TransportFile, LoadSizeAndDefaults) {
  TempDir tmp;
  auto defaults = load_transport_settings(tmp.path());
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->relay_mode, RelayMode::Private);
  EXPECT_EQ(defaults->relay_urls, std::vector<std::string>{"https://relay.zintu.invalid/"});
  EXPECT_EQ(defaults->public_address_lookup, std::optional<bool>(false));
  EXPECT_TRUE(validate_transport_config(*defaults)) << "the defaults are valid";

  const std::string path = tmp.path() / "remote" / "transport.json";
  const std::string direct = R"({"relay_mode":"direct"})";
  host::testing::write_file(path, direct + std::string(kTransportLimit - direct.size(), ' '), 0644);
  auto exact = load_transport_settings(tmp.path());
  ASSERT_TRUE(exact) << exact.error().report();
  EXPECT_EQ(exact->relay_mode, RelayMode::Direct);
  EXPECT_EQ(exact->public_address_lookup, std::nullopt) << "as read, not as validated";
  host::testing::write_file(path, direct + std::string(kTransportLimit - direct.size() + 1, ' '));
  EXPECT_EQ(outcome_message(load_transport_settings(tmp.path())), path + " exceeds 16 KiB");

  for (std::string_view bad : {R"({"relay_mode":"Public"})", R"({"relay_mode":"public","relay_urls":["x"]})"}) {
    host::testing::write_file(path, bad);
    auto refused = load_transport_settings(tmp.path());
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text(), "Invalid remote transport configuration at " + path) << bad;
    EXPECT_EQ(refused.error().causes().size(), 1u) << "the cause is attached";
  }

  TransportSettings written;
  written.relay_mode = RelayMode::Direct;
  ASSERT_EQ(outcome_message(write_transport_settings(written, tmp.path() / "remote")), "ok");
  EXPECT_EQ(load_transport_settings(tmp.path()).value(), written);
  EXPECT_EQ(host::testing::mode_of(path), 0600u);
  written.relay_urls = {"https://a.example/"};
  EXPECT_EQ(outcome_message(write_transport_settings(written, tmp.path() / "remote")),
            "relay_urls requires relay_mode private");
  EXPECT_EQ(load_transport_settings(tmp.path())->relay_urls.size(), 0u) << "a refused write leaves the file";
}

TransportSettings private_relays(std::vector<std::string> urls) {
  TransportSettings s;
  s.relay_mode = RelayMode::Private;
  s.relay_urls = std::move(urls);
  return s;
}

os::SocketAddress address(std::string_view text) { return os::SocketAddress::parse(text).value(); }

TEST(TransportValidation, RulesInOrder) {
  std::vector<std::string> nine;
  for (int i = 0; i < 9; ++i) nine.push_back("https://r" + std::to_string(i) + ".example/");
  TransportSettings public_with_url;
  public_with_url.relay_urls = {"https://r.example/"};
  TransportSettings two_v4;
  two_v4.bind_addresses = {address("0.0.0.0:1"), address("127.0.0.1:2")};
  TransportSettings three;
  three.bind_addresses = {address("0.0.0.0:1"), address("[::]:2"), address("[::1]:3")};
  TransportSettings multicast;
  multicast.bind_addresses = {address("224.0.0.1:9")};
  TransportSettings multicast_v6;
  multicast_v6.bind_addresses = {address("[ff02::1]:9")};
  TransportSettings huge = private_relays({"https://r.example/"});
  huge.relay_urls.push_back(std::string(kTransportLimit, 'x'));

  struct Case {
    std::string_view name;
    TransportSettings settings;
    std::string_view error;
  };
  const Case kRefused[] = {
      {"none", private_relays({}), "private mode requires 1 to 8 relay_urls"},
      {"nine", private_relays(nine), "private mode requires 1 to 8 relay_urls"},
      {"twice", private_relays({"https://r.example/", "https://r.example/"}), "duplicate relay URL"},
      {"path", private_relays({"https://r.example/relay"}),
       "relay URL must be an HTTPS origin without credentials, query or fragment"},
      {"http", private_relays({"http://r.example/"}),
       "relay URL must be an HTTPS origin without credentials, query or fragment"},
      {"user", private_relays({"https://me@r.example/"}),
       "relay URL must be an HTTPS origin without credentials, query or fragment"},
      {"query", private_relays({"https://r.example/?a"}),
       "relay URL must be an HTTPS origin without credentials, query or fragment"},
      {"malformed", private_relays({"not a url"}), "relay URL is malformed"},
      {"public with a URL", public_with_url, "relay_urls requires relay_mode private"},
      {"two IPv4", two_v4, "bind addresses must use different address families"},
      {"three", three, "at most one IPv4 and one IPv6 bind address are supported"},
      {"multicast", multicast, "cannot bind a multicast address"},
      {"multicast v6", multicast_v6, "cannot bind a multicast address"},
      {"over 16 KiB", huge, "Remote network configuration exceeds 16 KiB"},
  };
  for (const Case& c : kRefused) {
    EXPECT_EQ(outcome_message(validate_transport_config(c.settings)), c.error) << c.name;
  }

  TransportSettings both;
  both.relay_mode = RelayMode::Direct;
  both.bind_addresses = {address("0.0.0.0:0"), address("[::]:0")};
  auto valid = validate_transport_config(both);
  ASSERT_TRUE(valid) << valid.error().text();
  EXPECT_EQ(valid->bind_policy, p2p::BindPolicy::Addresses);
  EXPECT_EQ(valid->addresses, both.bind_addresses);
  EXPECT_EQ(valid->relay_policy, p2p::RelayPolicy::Disabled);

  auto listed = validate_transport_config(private_relays({"https://a.example", "https://b.example:8443/"}));
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(listed->relay_policy, p2p::RelayPolicy::Custom);
  EXPECT_EQ(listed->relays.size(), 2u);
  EXPECT_EQ(listed->bind_policy, p2p::BindPolicy::Default);

  for (auto [mode, lookup] : {std::pair{RelayMode::Public, true}, {RelayMode::Direct, false}, {RelayMode::Private, false}}) {
    TransportSettings s = mode == RelayMode::Private ? private_relays({"https://a.example/"}) : TransportSettings{};
    s.relay_mode = mode;
    EXPECT_EQ(validate_transport_config(s)->public_address_lookup, lookup) << static_cast<int>(mode);
    s.public_address_lookup = !lookup;
    EXPECT_EQ(validate_transport_config(s)->public_address_lookup, !lookup) << "given, it holds";
  }
}

TEST(MachineAddressCheck, RelaysBesideIpEntries) {
  using remote::PeerAddress;
  const PeerAddress relay{PeerAddress::Relay{"https://r.example/"}};
  const PeerAddress ip{PeerAddress::Ip{address("192.0.2.1:4000")}};
  const PeerAddress custom{PeerAddress::Custom{remote::CustomLocator{7, {1}}}};
  const PeerAddress bad_relay{PeerAddress::Relay{"https://r.example/path"}};
  struct Case {
    std::string_view name;
    std::vector<PeerAddress> entries;
    std::string_view want;
  };
  const Case kCases[] = {
      {"relay and IP", {ip, relay}, "ok"},
      {"IP alone", {ip}, "Unsupported remote machine address"},
      {"empty", {}, "ok"},
      {"custom only", {custom}, "ok"},
      {"bad relay", {bad_relay, ip}, "relay URL must be an HTTPS origin without credentials, query or fragment"},
      {"relay twice", {relay, relay}, "duplicate relay URL"},
  };
  for (const Case& c : kCases) EXPECT_EQ(outcome_message(check_remote_machine_address(c.entries)), c.want) << c.name;
}

TEST(TransportSettingsReach, OnlyPlaceholderRelaysReachNobody) {
  struct Case {
    RelayMode mode;
    std::vector<std::string> relays;
    bool placeholders_only;
  };
  const Case kCases[] = {
      {RelayMode::Private, {"https://relay.zintu.invalid/"}, true},
      {RelayMode::Private, {"https://other.invalid:8443/", "https://invalid/"}, true},
      {RelayMode::Private, {"https://relay.zintu.invalid/", "https://relay.example/"}, false},
      {RelayMode::Private, {"https://127.0.0.1:4443/"}, false},
      {RelayMode::Private, {"https://invalid.example/"}, false},
      {RelayMode::Public, {}, true},
      {RelayMode::Direct, {}, false},
  };
  EXPECT_TRUE(relays_only_placeholders(default_transport_settings())) << "a host without transport.json";
  for (const Case& c : kCases) {
    TransportSettings settings;
    settings.relay_mode = c.mode;
    settings.relay_urls = c.relays;
    EXPECT_EQ(relays_only_placeholders(settings), c.placeholders_only) << json::to_json(settings);
  }
}

}  // namespace
}  // namespace zintu::remote_service::transport_test
