#pragma once
// Helpers of the account tests that talk to the loopback stand-in of the
// account service.

#include <string>
#include <string_view>

#include "zintu/json/value.h"

namespace zintu::account::testing {

//! The value of header `name` of one logged request, "(absent)" without it.
inline std::string header(const json::Value& request, std::string_view name) {
  for (const json::Value& h : request.as_object().find("headers")->as_array()) {
    if (h.as_array()[0].as_string() == name) return h.as_array()[1].as_string();
  }
  return "(absent)";
}

}  // namespace zintu::account::testing
