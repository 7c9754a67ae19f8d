#pragma once
// The broker's clock held at one instant, and a refresh transport that no
// test of these files expects to be called.

#include "zintu/identities/token_endpoint.h"

namespace zintu::identities::testing {

inline constexpr Time kNow{1700000000, 0};

class FixedClock final : public Clock {
 public:
  Time now() const override { return kNow; }
};

class NoTransport final : public RefreshTransport {
 public:
  RefreshResult refresh_token_request(const RefreshRequest&) const override {
    return std::unexpected(RefreshFailure{RefreshFailureKind::Transient, "unused"});
  }
};

}  // namespace zintu::identities::testing
