#pragma once
// HelperError: the one error value of the helper. Every failure that reaches
// a client is one, in an error reply. A plain value.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/platform_error.h"

namespace zintu::voice::protocol {

struct HelperError {
  std::string code;
  std::string message;
  std::optional<std::string> domain;
  std::optional<std::int64_t> native_code;
  std::optional<std::string> locale;
  std::optional<std::string> status;

  //! Code "invalid_request" with `message`.
  static HelperError invalid(std::string message);
  //! Code "native"; the message is `context`, ": " and the platform error's
  //! description; its domain and code go to `domain` and `native_code`.
  static HelperError native(const platform::PlatformError& error, std::string_view context);

  //! The JSON object; absent fields are left out.
  nlohmann::json json() const;

  bool operator==(const HelperError&) const = default;
};

}  // namespace zintu::voice::protocol
