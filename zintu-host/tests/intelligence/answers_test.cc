// Which answers of the intelligence service are taken: each must match its
// question's type, scale or options exactly.
#include "intelligence/answers.h"

#include <gtest/gtest.h>

#include "zintu/json/reader.h"
#include "zintu/json/writer.h"

namespace zintu::intelligence::answers_test {
namespace {

// A text that does not parse fails the test through EXPECT_TRUE but still returns a default value,
// because a fatal ASSERT cannot be used in a function that returns something. The cases after it
// therefore still run.
json::Value parse(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

// One question of each type. The three criteria of "fit" make a scale of 0 to 2, and "pick" may be
// answered only with "a" or "b". "present" has no criteria.
constexpr std::string_view kQuestions =
    R"({"fit":{"type":"score","criteria":["no","some","yes"]},)"
    R"("pick":{"type":"choice","criteria":{"a":"first","b":"second"}},)"
    R"("present":{"type":"noul"}})";

// The score sits at the top of the scale, 2 for three criteria, with one probability for each
// index from 0 to 2.
constexpr std::string_view kFit =
    R"("fit":{"type":"score","confidence":0.9,"score":2,"probabilities":{"0":0.1,"1":0.2,"2":0.7}})";
// A choice has its probabilities keyed by option name, not by index as a score has.
constexpr std::string_view kPick =
    R"("pick":{"type":"choice","confidence":1,"choice":"b","probabilities":{"a":0,"b":1}})";
// A noul is accepted without a confidence, which a score must have.
constexpr std::string_view kPresent = R"("present":{"type":"noul","noul":0.5})";

// Puts the members inside the "answers" object. An empty `pick` or `present` leaves that answer
// out, while `fit` must hold text, as the members after it bring their own leading comma. The last
// argument may hold more than one member, which is how a surplus answer is added.
std::string reply(std::string_view fit, std::string_view pick = kPick, std::string_view present = kPresent) {
  std::string text = R"({"answers":{)";
  text += fit;
  // The comma operator keeps both appends under the one `if`, so a left-out answer leaves no stray
  // comma.
  if (!pick.empty()) text += ",", text += pick;
  if (!present.empty()) text += ",", text += present;
  return text + "}}";
}

// Reduces a validation to one word, "ok" or the kind of its error, so that a table of cases can
// state what it wants as text.
std::string outcome(std::string_view questions, const std::string& answers) {
  auto result = validate_answers(parse(questions), parse(answers));
  return result ? "ok" : std::string(result.error().kind);
}

TEST(EvaluationAnswers, EachAnswerMatchesItsQuestion) {
  // `reply` owns its text because the helper of that name returns a temporary; a view of it would
  // dangle once the array is built. `want` can be a view, since it points at a literal.
  struct Case {
    std::string name;
    std::string reply;
    std::string_view want;
  };
  // Most bad cases break one rule and keep the others, so that no other check can refuse them. The
  // probabilities -0.5, 1.5 and 0 sum to 1, so only their range is wrong; 0.3 and 0.7 also sum to
  // 1, but key "2" is missing. The sum may be off by 0.02 (0.1 + 0.2 + 0.68 = 0.98) but not by
  // 0.03. The score has no such slack: -0.0001 is refused. Three answers with one under another
  // name show that a matching count is not enough.
  const Case cases[] = {
      {"well formed", reply(kFit), "ok"},
      {"a fractional score within the scale",
       reply(R"("fit":{"type":"score","confidence":0.9,"score":1.5,"probabilities":{"0":0.1,"1":0.2,"2":0.7}})"), "ok"},
      {"a score above n-1",
       reply(R"("fit":{"type":"score","confidence":0.9,"score":2.5,"probabilities":{"0":0.1,"1":0.2,"2":0.7}})"),
       "invalid_response"},
      {"a negative score",
       reply(R"("fit":{"type":"score","confidence":0.9,"score":-0.0001,"probabilities":{"0":0.1,"1":0.2,"2":0.7}})"),
       "invalid_response"},
      {"probabilities summing to 0.98",
       reply(R"("fit":{"type":"score","confidence":0.9,"score":2,"probabilities":{"0":0.1,"1":0.2,"2":0.68}})"), "ok"},
      {"probabilities summing to 0.97",
       reply(R"("fit":{"type":"score","confidence":0.9,"score":2,"probabilities":{"0":0.1,"1":0.2,"2":0.67}})"),
       "invalid_response"},
      {"probabilities keyed 1 to 3",
       reply(R"("fit":{"type":"score","confidence":0.9,"score":2,"probabilities":{"1":0.1,"2":0.2,"3":0.7}})"),
       "invalid_response"},
      {"a probability key missing",
       reply(R"("fit":{"type":"score","confidence":0.9,"score":1,"probabilities":{"0":0.3,"1":0.7}})"),
       "invalid_response"},
      {"a probability above 1",
       reply(R"("fit":{"type":"score","confidence":0.9,"score":1,"probabilities":{"0":-0.5,"1":1.5,"2":0}})"),
       "invalid_response"},
      {"a confidence of 1.01",
       reply(R"("fit":{"type":"score","confidence":1.01,"score":2,"probabilities":{"0":0.1,"1":0.2,"2":0.7}})"),
       "invalid_response"},
      {"no confidence", reply(R"("fit":{"type":"score","score":2,"probabilities":{"0":0.1,"1":0.2,"2":0.7}})"),
       "invalid_response"},
      {"a score as text",
       reply(R"("fit":{"type":"score","confidence":0.9,"score":"2","probabilities":{"0":0.1,"1":0.2,"2":0.7}})"),
       "invalid_response"},
      {"a choice outside the options",
       reply(kFit, R"("pick":{"type":"choice","confidence":1,"choice":"c","probabilities":{"a":0,"b":1}})"),
       "invalid_response"},
      {"a choice probability for another option",
       reply(kFit, R"("pick":{"type":"choice","confidence":1,"choice":"a","probabilities":{"a":0,"c":1}})"),
       "invalid_response"},
      {"a noul of 1.01", reply(kFit, kPick, R"("present":{"type":"noul","noul":1.01})"), "invalid_response"},
      {"a noul of 1 as an integer", reply(kFit, kPick, R"("present":{"type":"noul","noul":1})"), "ok"},
      {"a type other than the question's", reply(kFit, kPick, R"("present":{"type":"score","noul":0.5})"),
       "invalid_response"},
      {"no type", reply(kFit, kPick, R"("present":{"noul":0.5})"), "invalid_response"},
      {"an answer that is not an object", reply(kFit, kPick, R"("present":0.5)"), "invalid_response"},
      {"one answer too few", reply(kFit, kPick, ""), "invalid_response"},
      {"one answer too many", reply(kFit, kPick, std::string(kPresent) + R"(,"extra":{"type":"noul","noul":0})"),
       "invalid_response"},
      {"every question answered under another name", reply(kFit, kPick, R"("absent":{"type":"noul","noul":0.5})"),
       "invalid_response"},
      {"no answers member", R"({"answer":{}})", "invalid_response"},
      {"a reply that is not an object", "[]", "invalid_response"},
  };
  // The cases share no state, and EXPECT_EQ lets the rest run after a failure; the name tells
  // which one failed.
  for (const Case& c : cases) EXPECT_EQ(outcome(kQuestions, c.reply), c.want) << c.name;
}

// The error kind tells whose fault it is: "invalid_request" for questions that are malformed,
// "invalid_response" for answers that do not fit good questions.
TEST(EvaluationAnswers, QuestionsTheServiceCannotBeAskedAreInvalidRequests) {
  struct Case {
    std::string_view questions;
    std::string_view reply;
    std::string_view want;
  };
  // Questions must be an object, a score needs its criteria as an array and a choice needs them as
  // an object. The answers to the malformed questions repeat the question's type and carry a
  // confidence, so a missing type or confidence is not what decides the result. No questions with
  // no answers is valid.
  const Case cases[] = {
      {R"([])", R"({"answers":{}})", "invalid_request"},
      {R"({"q":{"type":"rank","criteria":[]}})", R"({"answers":{"q":{"type":"rank","confidence":1}}})",
       "invalid_request"},
      {R"({"q":{"type":"score","criteria":{"a":1}}})", R"({"answers":{"q":{"type":"score","confidence":1}}})",
       "invalid_request"},
      {R"({"q":{"type":"choice","criteria":["a"]}})", R"({"answers":{"q":{"type":"choice","confidence":1}}})",
       "invalid_request"},
      // The answers are checked in the order of the questions: a bad answer
      // to an earlier question wins over a later bad question.
      {R"({"p":{"type":"noul"},"q":{"type":"rank"}})",
       R"({"answers":{"p":{"type":"noul","noul":2},"q":{"type":"rank","confidence":1}}})", "invalid_response"},
      {R"({})", R"({"answers":{}})", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.questions, std::string(c.reply)), c.want) << c.questions;
}

TEST(EvaluationAnswers, TheAcceptedAnswersAreTheReplysOwn) {
  const std::string text = reply(kFit);
  auto answers = validate_answers(parse(kQuestions), parse(text));
  ASSERT_TRUE(answers);
  // The result is the value of the "answers" member, without the object around it. The pointer
  // that `find` returns leads into the temporary from `parse`, which lasts just long enough for
  // this comparison.
  EXPECT_EQ(*answers, *parse(text).as_object().find("answers"));
  // Keys the questions do not name are kept as the service sent them.
  const std::string extra = reply(
      R"("fit":{"type":"score","confidence":0.9,"score":2,"probabilities":{"0":0.1,"1":0.2,"2":0.7},"why":"x"})");
  auto kept = validate_answers(parse(kQuestions), parse(extra));
  ASSERT_TRUE(kept);
  // The wanted text has quotes because `to_text` writes the value back as JSON.
  EXPECT_EQ(json::to_text(*kept->as_object().find("fit")->as_object().find("why")), R"("x")");
}

}  // namespace
}  // namespace zintu::intelligence::answers_test
