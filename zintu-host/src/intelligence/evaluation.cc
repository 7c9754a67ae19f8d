/*
 * Sends one evaluation to the service and turns the outcome into validated answers or an error
 * kind. evaluate_intelligence builds the document, measures it, and asks the rate table for
 * admission; only then does exchange post it and check the reply. An InFlight object ties the
 * admission to the scope of the call, so the table hears of the end on success and on failure
 * alike.
 */
#include "intelligence/evaluation.h"

#include <string>

#include "account/api_client.h"
#include "intelligence/status.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"

namespace zintu::intelligence {

namespace {

using Refusal = host::EvaluationRateTable::Refusal;

EvaluationError refusal_kind(Refusal refusal) {
  switch (refusal) {
    case Refusal::Unavailable:
      return {kUnavailable};
    case Refusal::Busy:
      return {kBusy};
    case Refusal::RateLimited:
      return {kRateLimited};
  }
  // Reached only for a value outside the enumerators. Keeping the switch free of a default lets
  // the compiler warn when a new refusal is not handled.
  return {kUnavailable};
}

// Ends the admitted evaluation of a key on every way out.
class InFlight {
 public:
  InFlight(host::EvaluationRateTable& table, const Uuid& key) : table_(table), key_(key) {}
  // Not copyable, because a second object would call finish twice for one admission.
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() { table_.finish(key_); }

 private:
  // Held by reference, so the table must outlive the evaluation; the key is a copy of its own.
  host::EvaluationRateTable& table_;
  const Uuid key_;
};

// The exchange and the reply's answers, once admitted.
[[nodiscard]] std::expected<json::Value, EvaluationError> exchange(std::string_view url, std::string_view credential,
                                                     json::Value evaluation, const json::Value& questions,
                                                     std::chrono::milliseconds timeout) {
  os::HttpsRequest request = account::account_http_request("POST", std::string(url), timeout);
  request.body_limit = kReplyLimit;
  request.headers.emplace_back("authorization", "Bearer " + std::string(credential));
  request.headers.emplace_back("accept", "application/json");
  json::Object document;
  // Each call makes a new id, so evaluating the same state and questions twice posts two different
  // documents.
  document.push_back("id", json::Value(new_id().to_string()));
  document.push_back("evaluation", std::move(evaluation));
  auto reply = account::send_json_body(std::move(request), json::Value(std::move(document)));
  if (!reply) return std::unexpected(EvaluationError{kServiceUnavailable});
  // The status is judged before the body, so a 401 with an unreadable body still asks for a
  // sign-in.
  switch (reply->status) {
    case 200:
      break;
    case 401:
    case 403:
      return std::unexpected(EvaluationError{kSignInRequired});
    case 429:
      // The service's own refusal of the rate: the kind the table gives for
      // an exhausted budget.
      return std::unexpected(EvaluationError{kRateLimited});
    default:
      // Redirects are not followed, so a 3xx lands here as well.
      return std::unexpected(EvaluationError{kServiceUnavailable});
  }
  // A body that is missing or came with a fault is never parsed, even though the status was 200.
  if (reply->fault != os::HttpsBodyFault::None || !reply->body) return std::unexpected(EvaluationError{kInvalidResponse});
  auto parsed = json::parse_value(*reply->body);
  if (!parsed) return std::unexpected(EvaluationError{kInvalidResponse});
  // `questions` is the caller's own value, not the copy in the posted document, which has been
  // moved away by now.
  return validate_answers(questions, *parsed);
}

}  // namespace

[[nodiscard]] std::expected<json::Value, EvaluationError> evaluate_intelligence(host::EvaluationRateTable& table,
                                                                  std::string_view url, const Uuid& key,
                                                                  std::uint16_t limit, std::string_view credential,
                                                                  const json::Value& state,
                                                                  const json::Value& questions,
                                                                  std::chrono::milliseconds timeout) {
  json::Object evaluation;
  evaluation.push_back("model", kEvaluationModel);
  evaluation.push_back("state", state);
  evaluation.push_back("questions", questions);
  json::Value object(std::move(evaluation));
  // Only the evaluation object is measured, without the id and wrapper added later. Exactly 65536
  // bytes still pass; 65537 do not. The check comes before admission, so an oversized evaluation
  // uses up no budget.
  const std::size_t size = json::to_text(object).size();
  if (size > kEvaluationSizeLimit) return std::unexpected(EvaluationError{kInputLimit});

  if (auto admitted = table.admit(key, limit, size); !admitted) return std::unexpected(refusal_kind(admitted.error()));
  // Must follow a successful admission: a refused call has nothing to finish. It needs a name,
  // since an unnamed temporary would be destroyed at the end of this statement, before the
  // exchange.
  const InFlight in_flight(table, key);
  return exchange(url, credential, std::move(object), questions, timeout);
}

}  // namespace zintu::intelligence
