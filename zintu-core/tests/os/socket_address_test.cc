// Socket addresses: the text form, the system's form, and the JSON form.

#include "zintu/os/socket_address.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "zintu/json/socket_address.h"

namespace zintu::socket_address_test {

struct Endpoint {
  os::SocketAddress address;
  std::string token;
};

// Declared in the namespace of Endpoint, where argument-dependent lookup through Tag<Endpoint> can
// find it. Both tables are static, so the returned reference and the record's view of its fields
// outlive the call.
const json::Record& json_description(json::Tag<Endpoint>) {
  static constexpr json::Field kFields[] = {
      json::field<&Endpoint::address>("address"),
      json::field<&Endpoint::token>("token"),
  };
  static constexpr json::Record kRecord = json::record("Endpoint", kFields);
  return kRecord;
}

namespace {

using os::SocketAddress;

TEST(SocketAddressText, ParsesWritesAndTellsLoopback) {
  struct Case {
    std::string_view text;
    bool loopback;
  };
  const Case cases[] = {{"127.0.0.1:80", true},  {"127.1.2.3:65535", true}, {"[::1]:9", true},
                        {"10.0.0.1:80", false},  {"[::ffff:127.0.0.1]:80", false}, {"0.0.0.0:1", false},
                        {"[fe80::1]:0", false}, {"[fe80::1%3]:443", false}};
  for (const Case& c : cases) {
    auto a = SocketAddress::parse(c.text);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->is_loopback(), c.loopback) << c.text;
    EXPECT_EQ(a->to_string(), c.text) << c.text;
  }
  // A port is digits only, up to 65535, with no sign or space. IPv6 needs its brackets, IPv4 takes
  // neither brackets nor a scope, and host names are not looked up.
  for (std::string_view bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "::1:80", "[::1]80", "localhost:80",
                               "127.0.0.1:+80", "127.0.0.1:-1", "127.0.0.1: 80", "[127.0.0.1]:80", "",
                               "[fe80::1%]:80", "[fe80::1%no-such-interface]:80", "127.0.0.1%1:80"}) {
    auto a = SocketAddress::parse(bad);
    ASSERT_FALSE(a) << bad;
    EXPECT_EQ(a.error().message(), "invalid socket address syntax") << bad;
  }
}

TEST(SocketAddressText, ThroughTheSystemsFormAndBack) {
  for (std::string_view text : {"127.0.0.1:4000", "[::1]:65535", "[2001:db8::7]:1", "[fe80::2%7]:9"}) {
    const SocketAddress a = SocketAddress::parse(text).value();
    // Left uninitialised, so to_sockaddr itself has to set every field that from_sockaddr reads
    // back.
    sockaddr_storage storage;
    // The length returned is that of the family's own structure, not of sockaddr_storage.
    const unsigned len = a.to_sockaddr(storage);
    EXPECT_EQ(len, a.v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) << text;
    EXPECT_EQ(storage.ss_family, a.v6 ? AF_INET6 : AF_INET) << text;
    EXPECT_EQ(SocketAddress::from_sockaddr(storage), a) << text;
  }
  sockaddr_storage storage{};
  auto& in4 = reinterpret_cast<sockaddr_in&>(storage);
  in4.sin_family = AF_INET;
  // Port and address are stored in network byte order, so from_sockaddr must convert them to print
  // 8080.
  in4.sin_port = htons(8080);
  in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(SocketAddress::from_sockaddr(storage).to_string(), "127.0.0.1:8080");
  // The scope is part of the address: the same IP on two links is two addresses.
  EXPECT_NE(SocketAddress::parse("[fe80::2%7]:9").value(), SocketAddress::parse("[fe80::2%8]:9").value());
  // A scope given by name is stored as the interface's index, whereas a number such as %7 is taken
  // without an interface of that index having to exist.
  EXPECT_EQ(SocketAddress::parse("[fe80::2%lo]:9").value().scope_id, ::if_nametoindex("lo"));
}

TEST(SocketAddressJson, ItsTextInAString) {
  const std::string text = R"({"address":"[::1]:9","token":"t"})";
  auto read = json::from_text<Endpoint>(text);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->address, SocketAddress::parse("[::1]:9").value());
  // The output is compared as text, so the fields must be written in the order of kFields.
  EXPECT_EQ(json::to_json(*read), text);
  EXPECT_EQ(json::to_value(*read).value(), json::parse_value(text).value());
  EXPECT_EQ(json::from_value<Endpoint>(json::parse_value(text).value()).value().address, read->address);

  // Column 24 is the closing quote of the address: the string opens at column 12 and its eleven
  // characters end at 23. A wrong type is reported where the value stands, at column 12.
  EXPECT_EQ(json::from_text<Endpoint>(R"({"address":"localhost:9","token":"t"})").error().message(),
            "invalid socket address syntax at line 1 column 24");
  // A value already parsed carries no position, so the same message comes without line and column.
  EXPECT_EQ(json::from_value<Endpoint>(json::parse_value(R"({"address":"::1:9","token":"t"})").value())
                .error()
                .message(),
            "invalid socket address syntax");
  EXPECT_EQ(json::from_text<Endpoint>(R"({"address":9,"token":"t"})").error().message(),
            "invalid type: integer `9`, expected socket address at line 1 column 12");
}

}  // namespace
}  // namespace zintu::socket_address_test
