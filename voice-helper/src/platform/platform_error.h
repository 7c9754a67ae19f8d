#pragma once
// An error as a platform operation reports it: its localized description,
// its domain and its integer code. A plain value.

#include <cstdint>
#include <string>

namespace zintu::voice::platform {

struct PlatformError {
  std::string description;
  std::string domain;
  std::int64_t code = 0;
};

}  // namespace zintu::voice::platform
