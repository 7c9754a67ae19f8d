#pragma once
// The broker's clock held at one instant or moved by the test, and a
// refresh transport that no test of these files expects to be called.

#include <memory>

#include "zintu/identities/token_endpoint.h"

namespace zintu::identities::testing {

inline constexpr Time kNow{1700000000, 0};

class FixedClock final : public Clock {
 public:
  Time now() const override { return kNow; }
};

//! A clock the test moves; every copy shares the same time.
class SettableClock final : public Clock {
 public:
  explicit SettableClock(std::shared_ptr<Time> time) : time_(std::move(time)) {}
  Time now() const override { return *time_; }

 private:
  std::shared_ptr<Time> time_;
};

class NoTransport final : public RefreshTransport {
 public:
  [[nodiscard]] RefreshResult refresh_token_request(const RefreshRequest&) const override {
    return std::unexpected(RefreshFailure{RefreshFailureKind::Transient, "unused"});
  }
};

}  // namespace zintu::identities::testing
