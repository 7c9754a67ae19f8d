// The evaluation client against the loopback stand-in of the account
// service: the document it posts, its budget, and how each reply of the
// service ends.
#include "intelligence/evaluation.h"

#include <gtest/gtest.h>

#include <future>

#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/test_support/eventually.h"
#include "zintu/test_support/https_fake.h"

namespace zintu::intelligence::evaluation_test {
namespace {

using test_support::eventually;
using test_support::HttpsFake;

constexpr std::string_view kPath = "/v1/intelligence/evaluate";
constexpr std::string_view kCredential = "zi_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kQuestions = R"({"present":{"type":"noul"}})";
constexpr std::string_view kAnswers = R"({"answers":{"present":{"type":"noul","noul":0.25}}})";

json::Value parse(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

// Looks up a member without failing: a value that is not an object, or lacks the key, gives null,
// so a comparison reports the mismatch. The result refers into `value`, so with a temporary
// argument it may be used only within the same statement.
const json::Value& member_of(const json::Value& value, std::string_view key) {
  // Static, because the function returns a reference to it.
  static const json::Value kNull;
  const json::Value* found = value.is_object() ? value.as_object().find(key) : nullptr;
  return found == nullptr ? kNull : *found;
}

class EvaluationClient : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running against a server that is not there.
  void SetUp() override { ASSERT_TRUE(fake_.ok()) << "the loopback server did not start"; }

  // Calls the client with the fixture's rate table and a budget of 30 evaluations a minute. `key`
  // names the desktop whose budget is used.
  std::expected<json::Value, EvaluationError> evaluate(const json::Value& state, const Uuid& key,
                                                       std::chrono::milliseconds timeout = kEvaluationTimeout) {
    return evaluate_intelligence(table_, fake_.http_url(std::string(kPath)), key, 30, kCredential, state,
                                 parse(kQuestions), timeout);
  }
  // Uses the same desktop each time, so repeated calls in a test share one budget and one busy
  // state.
  std::string outcome(const json::Value& state = json::Value("s")) {
    auto result = evaluate(state, desktop_);
    return result ? "ok" : std::string(result.error().kind);
  }

  HttpsFake fake_;
  // The clock of the rate table. It stands still until a test moves it, and it is declared before
  // the table because members are initialised in that order and the table's clock reads it.
  std::chrono::steady_clock::time_point now_{};
  host::EvaluationRateTable table_{[this] { return now_; }};
  const Uuid desktop_ = new_id();
};

TEST_F(EvaluationClient, PostsOneDocumentWithTheCredentialAndTakesTheAnswers) {
  fake_.answer(std::string(kPath), 200, kAnswers);
  auto answers = evaluate(parse(R"({"goal":"tidy up"})"), desktop_);
  ASSERT_TRUE(answers) << answers.error().kind;
  EXPECT_EQ(*answers, member_of(parse(kAnswers), "answers"));

  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(member_of(requests[0], "method"), json::Value("POST"));
  EXPECT_EQ(member_of(requests[0], "path"), json::Value(kPath));
  // Ours, in order: the credential, what we accept, what we send.
  std::vector<std::string> ours;
  // Each header is recorded as a pair of name and value. Headers other than these three are
  // ignored, so what the transport adds does not matter.
  for (const json::Value& h : member_of(requests[0], "headers").as_array()) {
    const auto& name = h.as_array()[0].as_string();
    if (name == "authorization" || name == "accept" || name == "content-type") {
      ours.push_back(name + ": " + h.as_array()[1].as_string());
    }
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"authorization: Bearer " + std::string(kCredential),
                                            "accept: application/json",
                                            "content-type: application/json; charset=utf-8"}));

  // The reference leads into `requests`, which therefore has to stay alive for the rest of the
  // test.
  const auto& body = member_of(requests[0], "body").as_string();
  const json::Value document = parse(body);
  ASSERT_TRUE(document.is_object());
  ASSERT_EQ(document.as_object().size(), 2u);
  // Members are read by position here, because the order in the document is checked as well as the
  // names.
  EXPECT_EQ(document.as_object().members()[0].key, "id");
  const auto& id = member_of(document, "id").as_string();
  auto parsed_id = Uuid::parse(id);
  ASSERT_TRUE(parsed_id) << id;
  // Parsing and writing the identifier again gives the same text, so it was sent in the canonical
  // form.
  EXPECT_EQ(parsed_id->to_string(), id);
  // Offset 14 comes after eight digits, a dash, four digits and a dash: it is the version digit of
  // the UUID.
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(document.as_object().members()[1].key, "evaluation");
  const json::Value& evaluation = member_of(document, "evaluation");
  // The body is sent indented by two spaces; these are its first 11 bytes, up to the start of the
  // identifier.
  EXPECT_EQ(body.substr(0, 11), "{\n  \"id\": \"");
  std::vector<std::string> keys;
  for (const json::Member& m : evaluation.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "state", "questions"}));
  EXPECT_EQ(member_of(evaluation, "model"), json::Value("kiv-1.13.0"));
  EXPECT_EQ(member_of(evaluation, "state"), parse(R"({"goal":"tidy up"})"));
  EXPECT_EQ(member_of(evaluation, "questions"), parse(kQuestions));

  // Each evaluation has an identifier of its own.
  ASSERT_TRUE(evaluate(json::Value("again"), desktop_));
  EXPECT_NE(member_of(parse(member_of(fake_.requests()[1], "body").as_string()), "id"), json::Value(id));
}

TEST_F(EvaluationClient, AnEvaluationOfSixtyFourKibibytesIsSentOneByteMoreIsNot) {
  fake_.answer(std::string(kPath), 200, kAnswers);
  // {"model":"kiv-1.13.0","state":"…","questions":{"present":{"type":"noul"}}}
  const std::size_t overhead = std::string_view(R"({"model":"kiv-1.13.0","state":"","questions":)").size() +
                               kQuestions.size() + 1;
  EXPECT_EQ(outcome(json::Value(std::string(65536 - overhead, 'x'))), "ok");
  EXPECT_EQ(fake_.request_count(), 1u);
  // A table of its own, since the desktop already has an entry in the fixture's table. That it
  // stays empty shows that an evaluation refused for its size uses none of the budget.
  host::EvaluationRateTable fresh;
  auto refused = evaluate_intelligence(fresh, fake_.http_url(std::string(kPath)), desktop_, 30, kCredential,
                                       json::Value(std::string(65537 - overhead, 'x')), parse(kQuestions));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "input_limit");
  EXPECT_EQ(fresh.size(), 0u);
  EXPECT_EQ(fake_.request_count(), 1u);
}

TEST_F(EvaluationClient, EachReplyOfTheServiceHasItsKind) {
  struct Case {
    std::string reply;
    std::string_view want;
  };
  // The stand-in's reply file: a status, a body and further settings.
  auto reply = [](int status, std::string_view body, std::string_view more = "") {
    return "{\"status\":" + std::to_string(status) + ",\"body\":" + json::to_text(json::Value(body)) +
           std::string(more) + "}";
  };
  // A reply of exactly 65,536 bytes of JSON.
  std::string full(kAnswers.substr(0, kAnswers.size() - 1));
  // Reopens the answers object and pads it. The closing brace taken off gives back 1 byte, and the
  // pad's key, quotes and new brace cost 10, so 9 bytes are subtracted from the length of the
  // filling.
  full += R"(,"pad":")" + std::string(65536 - kAnswers.size() - 9, 'p') + R"("})";
  ASSERT_EQ(full.size(), 65536u);
  // `full` with a space after it is still valid JSON, so only its size, 65,537 bytes, can be what
  // refuses it. The nine cases share one desktop and a clock that stands still, and stay below its
  // budget of 30.
  const Case cases[] = {
      {reply(429, "{}"), "rate_limited"},
      {reply(302, "{}", R"(,"location":"/elsewhere")"), "service_unavailable"},
      {reply(500, "{}"), "service_unavailable"},
      {reply(401, "{}"), "sign_in_required"},
      {reply(403, "{}"), "sign_in_required"},
      {reply(200, full), "ok"},
      {reply(200, full + " "), "invalid_response"},
      {reply(200, "not json"), "invalid_response"},
      {reply(200, R"({"answers":{}})"), "invalid_response"},
  };
  for (const Case& c : cases) {
    fake_.reply(std::string(kPath), c.reply);
    // A failed exchange leaves the desktop free for the next evaluation.
    EXPECT_EQ(outcome(), c.want) << c.reply;
  }
  // Nothing listens: the transport fails.
  auto unreachable = evaluate_intelligence(table_, "http://127.0.0.1:1/v1/intelligence/evaluate", new_id(), 30,
                                           kCredential, json::Value("s"), parse(kQuestions));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, "service_unavailable");
}

TEST_F(EvaluationClient, ThirtyEvaluationsOfADesktopAMinute) {
  fake_.answer(std::string(kPath), 200, kAnswers);
  // The clock does not move, so all thirty fall within the same minute.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(outcome(), "ok") << i;
  EXPECT_EQ(outcome(), "rate_limited");
  // The thirty-first was refused before it was sent.
  EXPECT_EQ(fake_.request_count(), 30u);
  // A full minute later the budget is free again.
  now_ += std::chrono::seconds(60);
  EXPECT_EQ(outcome(), "ok");
}

TEST_F(EvaluationClient, ASecondEvaluationOfTheDesktopIsBusyUntilTheFirstReturns) {
  fake_.reply(std::string(kPath), R"({"status":500,"body":"{}","delay":1})");
  // std::launch::async forces a thread of its own; a deferred call would not start until `get`,
  // and nothing would be in flight.
  auto first = std::async(std::launch::async, [&] { return outcome(); });
  ASSERT_TRUE(eventually([&] { return fake_.request_count() == 1; }));
  EXPECT_EQ(outcome(), "busy");
  // `get` waits for the delayed reply. Only then is the desktop free, even though that evaluation
  // failed.
  EXPECT_EQ(first.get(), "service_unavailable");
  fake_.answer(std::string(kPath), 200, kAnswers);
  EXPECT_EQ(outcome(), "ok");
  // The first and the last evaluation were sent; the busy one was not.
  EXPECT_EQ(fake_.request_count(), 2u);
}

TEST_F(EvaluationClient, AReplyThatNeverComesEndsAfterEightSeconds) {
  fake_.reply(std::string(kPath), R"({"status":200,"body":"{}","delay":30})");
  const auto start = std::chrono::steady_clock::now();
  // No timeout is passed, so the client's default applies.
  EXPECT_EQ(outcome(), "service_unavailable");
  // The exchange's own limit, not the stand-in's delay, ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
}

}  // namespace
}  // namespace zintu::intelligence::evaluation_test
