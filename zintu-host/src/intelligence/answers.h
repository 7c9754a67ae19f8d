#pragma once
// The service's answers to an evaluation's questions, and what goes wrong
// with an evaluation. A question object names its `type` ("noul", "score" or
// "choice") and, for a score, an array of criteria whose length n fixes the
// scale 0 to n-1, for a choice an object whose keys are the options. An answer
// is accepted only when it matches its question in every respect; numbers are
// compared as doubles, whether written as integers or with a fraction.
//
// Stateless; any thread.

#include <expected>
#include <optional>
#include <string_view>

#include "zintu/json/value.h"

namespace zintu::intelligence {

//! Why an evaluation gave no answers: a short kind, shown to the agent
//! unchanged as the reason of the unavailable answer.
struct EvaluationError {
  std::string_view kind;
  friend bool operator==(const EvaluationError&, const EvaluationError&) = default;
};

inline constexpr std::string_view kInvalidRequest = "invalid_request";
inline constexpr std::string_view kInputLimit = "input_limit";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kRateLimited = "rate_limited";
inline constexpr std::string_view kSignInRequired = "sign_in_required";
inline constexpr std::string_view kServiceUnavailable = "service_unavailable";
inline constexpr std::string_view kInvalidResponse = "invalid_response";
inline constexpr std::string_view kStaleGrant = "stale_grant";
inline constexpr std::string_view kStaleRequest = "stale_request";
inline constexpr std::string_view kSensitiveInput = "sensitive_input";

//! Sums of probabilities may miss 1 by this much.
inline constexpr double kProbabilityTolerance = 0.025;

//! A copy of `reply`'s `answers` once every answer matches its question, in
//! the order of `questions`; the first failure wins: "invalid_request" for
//! questions that are not an object, a question of another type or with
//! criteria of the wrong kind; "invalid_response" for anything wrong with
//! the answers, one too many or too few included.
[[nodiscard]] std::expected<json::Value, EvaluationError> validate_answers(const json::Value& questions, const json::Value& reply);

//! The member `key` of `value` when it is an object; null otherwise.
const json::Value& answer_member(const json::Value& value, std::string_view key);
//! A number, whether unsigned, signed or fractional, as a double; none for
//! anything else.
std::optional<double> answer_number(const json::Value& value);

}  // namespace zintu::intelligence
