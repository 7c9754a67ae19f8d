#include "zintu/host/peer_name.h"

#include <fmt/format.h>

#include "zintu/os/text.h"

namespace zintu::remote {
namespace {

// C0 controls and DEL are single bytes; C1 controls (U+0080 to U+009F) are
// 0xC2 followed by 0x80 to 0x9F, a lead byte that begins nothing else.
bool has_control_character(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(name[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

}  // namespace

[[nodiscard]] std::expected<void, std::string> validate_peer_name(std::string_view name) {
  if (os::trim_white_space(name).empty()) return std::unexpected(std::string("name is blank"));
  if (name.size() > kMaxPeerNameBytes)
    return std::unexpected(fmt::format("name exceeds {} bytes", kMaxPeerNameBytes));
  if (has_control_character(name)) return std::unexpected(std::string("name contains control characters"));
  return {};
}

}  // namespace zintu::remote
