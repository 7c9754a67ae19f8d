// The name check of devices and hosts at its edges.
#include <gtest/gtest.h>

#include "zintu/host/peer_name.h"

namespace zintu::remote::peer_name_test {
namespace {

std::string verdict(std::string_view name) {
  auto checked = validate_peer_name(name);
  return checked ? std::string("ok") : checked.error();
}

TEST(PeerName, BlankLongAndControlCharactersAreRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"Laptop", "ok"},
      {" Laptop", "ok"},
      {std::string(256, 'n'), "ok"},
      {std::string(257, 'n'), "name exceeds 256 bytes"},
      {" " + std::string(256, 'n'), "name exceeds 256 bytes"},  // white space counts toward the length
      {"", "name is blank"},
      {" \t\u3000\n", "name is blank"},                       // blank before anything else
      {"Lap\ttop", "name contains control characters"},
      {"Lap\u0085top", "name contains control characters"},
      {"Lap\u007Ftop", "name contains control characters"},
      {"Lap\u009Ftop", "name contains control characters"},
      {"Lap\u00A0top \u00E9", "ok"},                          // past the controls
      {std::string("a\0b", 3), "name contains control characters"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(verdict(name), want) << name;
}

}  // namespace
}  // namespace zintu::remote::peer_name_test
