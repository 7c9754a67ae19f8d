#pragma once
// Computer guidance: for an agent that operates the computer, a fresh text
// observation of one exact window, two questions to the service about it
// (which observed element is a useful next target for the agent's goal, and
// whether the observed text already proves the goal done), and advice built
// from the answers. The operation never acts on the computer. An answer is
// given only while the observation still describes the screen: no other
// observation or change of the computer state, no browser handed to the
// user, access still allowed and under five seconds old, checked before and
// after the evaluation.
//
// The window is observed through a WindowObserver, which also reports what
// the freshness check reads. Runs on the caller's thread and holds no lock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "intelligence/guard.h"
#include "zintu/domain/principal.h"
#include "zintu/error/app_error.h"
#include "zintu/json/value.h"

namespace zintu::intelligence {

inline constexpr std::string_view kStaleObservation = "stale_observation";
inline constexpr std::chrono::seconds kObservationLifetime{5};

//! One text observation of a window.
struct WindowObservation {
  //! Candidate name to candidate object, in the driver's element order.
  json::Object candidates;
  json::Object window;
  std::chrono::steady_clock::time_point observed_at;
  //! Candidate name to the driver's token for that element.
  std::map<std::string, std::string, std::less<>> element_tokens;
  //! The computer-state generation right after this observation advanced it.
  std::uint64_t generation = 0;
  bool elements_complete = false;
  //! Declared degraded by the driver, or no element at all.
  bool degraded = false;
};

//! Where observations come from, and what tells whether one still holds.
class WindowObserver {
 public:
  virtual ~WindowObserver() = default;
  //! Observes window `window_id` of process `pid` for `principal`, who
  //! asked by `road`.
  [[nodiscard]] virtual std::expected<WindowObservation, AppError> observe(const domain::Principal& principal, std::uint32_t pid,
                                                             std::uint64_t window_id, const EvaluationRoad& road) = 0;
  //! Whether `principal` may use the computer now.
  [[nodiscard]] virtual std::expected<void, AppError> check_access(const domain::Principal& principal) = 0;
  //! Whether a browser window is handed to the user.
  virtual bool browsers_paused() = 0;
  //! Whether the user holds the desktop's browsers.
  virtual bool browser_user_hold() = 0;
  //! The present computer-state generation.
  virtual std::uint64_t state_generation() = 0;
  virtual std::chrono::steady_clock::time_point now() = 0;
};

//! The host's observer: each observation is one `get_window_state` of the
//! host's computer driver, made by the guidance entries of the computer
//! operations for the request's road; the freshness inputs are the host's own.
std::shared_ptr<WindowObserver> host_window_observer(host::Host& host);

//! The `computer` operation for the admitted request of `context` (control
//! or run road alike): an observation error is the error; otherwise one of
//! the advisory answers ("needs_visual_reasoning" for an incomplete
//! observation, "stale_observation", the evaluation's kind, "suggested",
//! "reobserve", "no_match", "uncertain").
[[nodiscard]] std::expected<json::Value, AppError> guide_computer(WindowObserver& observer, const domain::Principal& principal,
                                                    std::string_view goal, std::uint32_t pid, std::uint64_t window_id,
                                                    const EvaluationContext& context);

}  // namespace zintu::intelligence
