/*
 * Checks a parsed reply against the questions that were asked and hands its answers on only when
 * they fit. validate_answers walks the questions, finds the answer under the same key, compares
 * the types and then checks the values that type calls for. Members are read through
 * answer_member, which turns a missing one into null, so an absent value fails the same test as
 * one of the wrong kind. The first mismatch ends the walk, so the order of the checks decides
 * which error the caller sees.
 */
#include "intelligence/answers.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zintu::intelligence {

namespace {

constexpr EvaluationError kBadRequest{kInvalidRequest};
constexpr EvaluationError kBadResponse{kInvalidResponse};


// A finite number as a double; none for anything else.
std::optional<double> finite_number(const json::Value& value) {
  // Infinity and NaN are dropped here because range tests alone would not stop a NaN: both `< 0`
  // and `> top` are false for it.
  const std::optional<double> d = answer_number(value);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

bool unit_interval(const json::Value& value) {
  const std::optional<double> d = finite_number(value);
  return d && *d >= 0 && *d <= 1;
}

// `keys` is sorted.
bool contains(const std::vector<std::string>& keys, std::string_view key) {
  return std::binary_search(keys.begin(), keys.end(), key, std::less<>());
}

// The probability keys a score or choice question expects.
[[nodiscard]] std::expected<std::vector<std::string>, EvaluationError> expected_keys(const json::Value& question,
                                                                       const json::Value& type) {
  const json::Value& criteria = answer_member(question, "criteria");
  std::vector<std::string> keys;
  if (type == json::Value("score") && criteria.is_array()) {
    // The indices are sorted as text, not as numbers, because contains() searches by string order:
    // eleven criteria give "0", "1", "10", "2" and so on.
    for (std::size_t i = 0; i < criteria.as_array().size(); ++i) keys.push_back(std::to_string(i));
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  if (type == json::Value("choice") && criteria.is_object()) {
    for (const json::Member& option : criteria.as_object()) keys.push_back(option.key);
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  // Reached for a type other than score or choice, or criteria of the wrong kind. The question is
  // at fault here, not the answer, hence the request error.
  return std::unexpected(kBadRequest);
}

bool probabilities_match(const json::Value& probabilities, const std::vector<std::string>& keys) {
  const json::Object* object = probabilities.if_object();
  // With equal sizes and a known key for each entry, no expected key can be left out unless one
  // repeats.
  if (object == nullptr || object->size() != keys.size()) return false;
  double sum = 0;
  for (const json::Member& entry : *object) {
    if (!contains(keys, entry.key) || !unit_interval(entry.value)) return false;
    sum += *finite_number(entry.value);
  }
  // Three options at 0.33 sum to 0.99 and pass; 0.5 and 0.47 miss 1 by 0.03 and fail. Without
  // criteria the sum stays 0, so an empty question is refused here.
  return std::fabs(sum - 1) <= kProbabilityTolerance;
}

}  // namespace

const json::Value& answer_member(const json::Value& value, std::string_view key) {
  // One static null serves the missing cases, so a reference can be returned without a copy. A
  // found member lives inside `value`, which must outlast the reference.
  static const json::Value kNull;
  const json::Object* object = value.if_object();
  const json::Value* found = object == nullptr ? nullptr : object->find(key);
  return found == nullptr ? kNull : *found;
}

std::optional<double> answer_number(const json::Value& value) {
  if (const auto* u = value.if_u64()) return static_cast<double>(*u);
  if (const auto* i = value.if_i64()) return static_cast<double>(*i);
  if (const auto* f = value.if_f64()) return *f;
  return std::nullopt;
}

[[nodiscard]] std::expected<json::Value, EvaluationError> validate_answers(const json::Value& questions, const json::Value& reply) {
  const json::Object* asked = questions.if_object();
  if (asked == nullptr) return std::unexpected(kBadRequest);
  const json::Value& answers = answer_member(reply, "answers");
  // Equal counts, together with the lookup of each asked key below, rule out surplus answers
  // without a second loop.
  if (!answers.is_object() || answers.as_object().size() != asked->size()) return std::unexpected(kBadResponse);
  for (const json::Member& entry : *asked) {
    const json::Value& question = entry.value;
    const json::Value* answer = answers.as_object().find(entry.key);
    if (answer == nullptr) return std::unexpected(kBadResponse);
    const json::Value& type = answer_member(question, "type");
    if (!(answer_member(*answer, "type") == type)) return std::unexpected(kBadResponse);
    if (type == json::Value("noul")) {
      if (!unit_interval(answer_member(*answer, "noul"))) return std::unexpected(kBadResponse);
      continue;
    }
    if (!unit_interval(answer_member(*answer, "confidence"))) return std::unexpected(kBadResponse);
    auto keys = expected_keys(question, type);
    if (!keys) return std::unexpected(keys.error());
    if (!probabilities_match(answer_member(*answer, "probabilities"), *keys)) return std::unexpected(kBadResponse);
    if (type == json::Value("score")) {
      const std::optional<double> score = finite_number(answer_member(*answer, "score"));
      // The scale of n criteria is 0 to n-1.
      const double top = keys->empty() ? 0 : static_cast<double>(keys->size() - 1);
      // With three criteria `top` is 2, so 1.5 is accepted and 2.1 refused. The test for empty
      // keys keeps size() - 1 from wrapping around to a huge number.
      if (!score || *score < 0 || *score > top) return std::unexpected(kBadResponse);
    } else {
      // Only a choice gets here, since expected_keys has already refused types other than score
      // and choice.
      const auto* choice = answer_member(*answer, "choice").if_string();
      if (choice == nullptr || !contains(*keys, *choice)) return std::unexpected(kBadResponse);
    }
  }
  return answers;
}

}  // namespace zintu::intelligence
