// The host limits' check: the defaults, each rule at its edge, and the order
// in which the rules are asked.
#include <gtest/gtest.h>

#include <functional>

#include "zintu/host/limits.h"

namespace zintu::remote::limits_test {
namespace {

using namespace std::chrono_literals;

// Runs one case. `change` edits a default-constructed HostLimits, so each limit that a case leaves
// alone keeps its default. The kind is checked with EXPECT, which does not return, so the
// refusal's text still reaches the caller for comparison.
std::string verdict(const std::function<void(HostLimits&)>& change) {
  HostLimits limits;
  change(limits);
  auto checked = validate_host_limits(limits);
  if (checked) return "ok";
  EXPECT_EQ(checked.error().kind, wire::RemoteError::Kind::Limit);
  return checked.error().text();
}

TEST(HostLimits, EachRuleAtItsEdge) {
  // A case that breaks two limits at once pins the order of the rules, since a single refusal
  // comes back: with 2000 requests and a zero request_timeout it names max_concurrent_requests.
  // The byte limits are tried at 4'294'967'295, the largest u32, and at one more. The comma inside
  // a lambda is the comma operator, so both assignments run.
  const std::pair<std::function<void(HostLimits&)>, std::string> cases[] = {
      {[](HostLimits&) {}, "ok"},
      {[](HostLimits& l) { l.max_concurrent_requests = 1024; }, "ok"},
      {[](HostLimits& l) { l.max_concurrent_requests = 1025; }, "limit exceeded: max_concurrent_requests"},
      {[](HostLimits& l) { l.max_request_bytes = 4'294'967'295; }, "ok"},
      {[](HostLimits& l) { l.max_surface_input_bytes = 4'294'967'296; }, "limit exceeded: frame size exceeds u32"},
      {[](HostLimits& l) { l.max_response_bytes = 4'294'967'296; }, "limit exceeded: frame size exceeds u32"},
      // Zero counts come first, before the bounds of any other.
      {[](HostLimits& l) { l.max_sessions = 0, l.max_event_bytes = 4'294'967'296; }, "limit exceeded: max_sessions"},
      {[](HostLimits& l) { l.surface_buffer = 0, l.max_pending_invitations = 0; }, "limit exceeded: surface_buffer"},
      {[](HostLimits& l) { l.max_pending_invitations = 0; }, "limit exceeded: max_pending_invitations"},
      {[](HostLimits& l) { l.max_concurrent_requests = 2000, l.request_timeout = 0s; },
       "limit exceeded: max_concurrent_requests"},
      {[](HostLimits& l) { l.request_timeout = 1ns; }, "ok"},
      {[](HostLimits& l) { l.write_timeout = 0s, l.max_invitation_ttl = 0s; }, "limit exceeded: write_timeout"},
      {[](HostLimits& l) { l.max_invitation_ttl = 0s; }, "limit exceeded: max_invitation_ttl"},
      {[](HostLimits& l) { l.keep_alive_interval = l.idle_timeout; },
       "limit exceeded: keep_alive_interval must be below idle_timeout"},
      {[](HostLimits& l) { l.keep_alive_interval = l.idle_timeout - 1ns; }, "ok"},
  };
  // The index goes into the failure message because the change itself, a std::function, has no
  // readable form.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(verdict(cases[i].first), cases[i].second) << "case " << i;
}

}  // namespace
}  // namespace zintu::remote::limits_test
