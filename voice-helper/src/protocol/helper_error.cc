/*
 * Builds error values and turns them into the JSON of an error reply. A native error with context
 * "open" and description "denied" gets the message "open: denied".
 */
#include "protocol/helper_error.h"

namespace zintu::voice::protocol {

HelperError HelperError::invalid(std::string message) {
  return HelperError{.code = "invalid_request", .message = std::move(message)};
}

HelperError HelperError::native(const platform::PlatformError& error, std::string_view context) {
  std::string message(context);
  message += ": ";
  message += error.description;
  return HelperError{.code = "native", .message = std::move(message), .domain = error.domain, .native_code = error.code};
}

nlohmann::json HelperError::json() const {
  nlohmann::json out = nlohmann::json::object();
  out["code"] = code;
  out["message"] = message;
  // Tests whether the field is present, not its value, so a native_code of 0 or an empty domain is
  // still written.
  if (domain) out["domain"] = *domain;
  if (native_code) out["native_code"] = *native_code;
  if (locale) out["locale"] = *locale;
  if (status) out["status"] = *status;
  return out;
}

}  // namespace zintu::voice::protocol
