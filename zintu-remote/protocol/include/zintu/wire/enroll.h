#pragma once
// The two messages of enrollment (application protocol "zintu/enroll/1"):
// the device's EnrollRequest and the host's EnrollResponse. The request's
// secret is an array of exactly 32 byte values, and every copy of a request
// overwrites its secret with zeros when it is released. Pure; any thread.

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "zintu/json/codec.h"
#include "zintu/json/uuid.h"
#include "zintu/wire/errors.h"

namespace zintu::wire {

struct EnrollRequest {
  std::uint32_t protocol = 0;
  Uuid invitation;
  std::array<std::uint8_t, 32> secret{};
  std::string device_name;

  EnrollRequest() = default;
  EnrollRequest(const EnrollRequest&) = default;
  EnrollRequest(EnrollRequest&&) = default;
  EnrollRequest& operator=(const EnrollRequest&) = default;
  EnrollRequest& operator=(EnrollRequest&&) = default;
  ~EnrollRequest();

  friend bool operator==(const EnrollRequest&, const EnrollRequest&) = default;
};
const json::Record& json_description(json::Tag<EnrollRequest>);

struct EnrollResponse {
  struct Accepted {
    Uuid device;
    std::string host_name;
    friend bool operator==(const Accepted&, const Accepted&) = default;
  };
  struct Rejected {
    ErrorCode code = ErrorCode::Failed;
    std::string message;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  std::variant<Accepted, Rejected> v;
  friend bool operator==(const EnrollResponse&, const EnrollResponse&) = default;
};
const json::Record& json_description(json::Tag<EnrollResponse::Accepted>);
const json::Record& json_description(json::Tag<EnrollResponse::Rejected>);
const json::Enum& json_description(json::Tag<EnrollResponse>);

}  // namespace zintu::wire
