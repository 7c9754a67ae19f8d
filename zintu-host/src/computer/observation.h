#pragma once
// What an agent may see of one window the driver observed: a bounded record
// of at most 32 of its elements, in which no password field, protected
// element or disabled element appears and no label repeats the value it
// labels (a field showing its own contents). Values themselves are never
// copied. The element tokens the driver gave stay beside the record, by
// element name, for later operations on those elements.
//
// Pure; any thread may call these.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zintu/error/app_error.h"
#include "zintu/json/value.h"

namespace zintu::computer {

inline constexpr std::string_view kObservationMismatch = "Computer observation did not identify the requested window";
inline constexpr std::size_t kObservedElementsLimit = 32;
inline constexpr std::size_t kElementsLooked = 128;

struct ComputerObservation {
  //! `pid`, `window_id`, `app`, `title`.
  json::Object header;
  //! Element name to element record, in the order kept.
  json::Object elements;
  //! Element name to the driver's token, in the same order.
  std::vector<std::pair<std::string, std::string>> tokens;
  std::chrono::steady_clock::time_point observed_at;
  std::uint64_t sequence = 0;
  bool elements_complete = false;
  bool degraded = false;
};

//! The label an element may show: none for a protected or password element,
//! none when it only repeats the element's value (both trimmed).
std::optional<std::string> element_display_label(const json::Value& element);

//! The first four texts of a driver `actions` array, each cut to 64 bytes.
json::Array collect_element_actions(const json::Array& actions);

//! The observation of the requested window from the driver's answer
//! (its `structuredContent`, `structured_content` or the answer itself);
//! kObservationMismatch when the driver flagged an error or the view names
//! another window.
[[nodiscard]] std::expected<ComputerObservation, AppError> normalize_computer_observation(json::Value result, std::uint32_t pid,
                                                                            std::uint64_t window_id,
                                                                            std::uint64_t sequence);

}  // namespace zintu::computer
