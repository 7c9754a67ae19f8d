#pragma once
// The one call through which intelligence reaches the service: an evaluation
// is admitted against its desktop's budget (host/evaluation_rates.h), posted
// as one JSON document to the account service's evaluation endpoint with the
// intelligence credential, and its answers are taken only when each matches
// its question (intelligence/answers.h). Everything is bounded: 64 KiB of
// evaluation, 8 seconds of exchange, 64 KiB of reply.
//
// Blocking; any thread may call it, holding no host lock. The table's mutex
// is held only around the admission, never across the exchange.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

#include "host/evaluation_rates.h"
#include "intelligence/answers.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"

namespace zintu::intelligence {

//! The compact JSON of the evaluation object may be this long.
inline constexpr std::size_t kEvaluationSizeLimit = 65536;
//! The reply body may be this long.
inline constexpr std::size_t kReplyLimit = 65536;
inline constexpr std::chrono::milliseconds kEvaluationTimeout{8000};

//! Evaluates `questions` about `state` for the desktop `key`, at most
//! `limit` a minute: the validated `answers` object, or the kind of what
//! went wrong. Nothing is sent when the evaluation is over its size
//! ("input_limit", the table untouched) or not admitted ("unavailable",
//! "busy", "rate_limited"). The service's 401 and 403 are
//! "sign_in_required", its 429 "rate_limited", any other status but 200 and
//! every transport failure or time-out "service_unavailable"; a reply over
//! its size or not JSON is "invalid_response". `timeout` is shortened by
//! tests only.
[[nodiscard]] std::expected<json::Value, EvaluationError> evaluate_intelligence(
    host::EvaluationRateTable& table, std::string_view url, const Uuid& key, std::uint16_t limit,
    std::string_view credential, const json::Value& state, const json::Value& questions,
    std::chrono::milliseconds timeout = kEvaluationTimeout);

}  // namespace zintu::intelligence
