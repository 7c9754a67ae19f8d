// Recall over a state built in place: which messages and notes become
// candidates and in what order, what is asked of the service, and how its
// answers become matches.
#include "intelligence/recall.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/memory/upkeep.h"

namespace zintu::intelligence::recall_test {
namespace {

using domain::Message;
using domain::MessageAuthor;
using domain::MessageTarget;

class RecallOperation : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_.id = new_id();
    agent_.desktop = new_id();
    state_.agents.push_back(agent_);
  }
  // A message to the agent (unless `target` names another) from the user,
  // at the next revision; a copy of what the state holds.
  Message message(std::string body, std::optional<MessageTarget> target = std::nullopt,
                  std::optional<Uuid> desktop = std::nullopt,
                  domain::MessagePurpose purpose = domain::MessagePurpose::Conversation) {
    Message m;
    m.id = new_id();
    m.desktop = desktop.value_or(agent_.desktop);
    m.target = target.value_or(MessageTarget{MessageTarget::Agent{agent_.id}});
    m.author = {MessageAuthor::User{}};
    m.purpose = purpose;
    m.body = std::move(body);
    m.revision = ++revision_;
    state_.messages.push_back(m);
    return m;
  }
  void notes(std::string text, std::uint64_t revision) {
    state_.agent_memories[agent_.id].notes = std::move(text);
    state_.agent_memories[agent_.id].notes_revision = revision;
  }
  std::vector<std::string> keys(std::string_view query) {
    std::vector<std::string> keys;
    for (const RecallCandidate& c : recall_candidates(state_, agent_.id, query)) keys.push_back(c.key);
    return keys;
  }
  static std::string key_of(const Message& m) {
    std::string hex = m.id.to_string();
    std::erase(hex, '-');
    return "message_" + hex;
  }

  domain::Agent agent_;
  domain::AppState state_;
  std::uint64_t revision_ = 0;
};

TEST_F(RecallOperation, OnlyTheAgentsOwnConversationAndNotesAreCandidates) {
  const Message kept = message("the user asks");
  message("to a channel", MessageTarget{MessageTarget::Channel{new_id()}});
  message("to another agent", MessageTarget{MessageTarget::Agent{new_id()}});
  message("on another desktop", std::nullopt, new_id());
  message("an instruction", std::nullopt, std::nullopt, domain::MessagePurpose::Instruction);
  const std::string kept_key = key_of(kept);
  EXPECT_EQ(keys("anything"), (std::vector<std::string>{kept_key}));

  notes(" \n\t ", 40);
  EXPECT_EQ(keys("anything"), (std::vector<std::string>{kept_key}));
  notes("saved things", 1);
  EXPECT_EQ(keys("anything"), (std::vector<std::string>{kept_key, "saved_notes"}));
  EXPECT_TRUE(recall_candidates(state_, new_id(), "anything").empty());

  auto candidates = recall_candidates(state_, agent_.id, "anything");
  EXPECT_EQ(candidates[1].author, (MessageAuthor{MessageAuthor::Agent{agent_.id}}));
  EXPECT_FALSE(candidates[1].message);
  EXPECT_EQ(candidates[0].message, kept.id);
}

TEST_F(RecallOperation, SharedTermsThenRevisionThenKey) {
  const Message old_match = message("migration of the database");
  const Message newer = message("lunch plans");
  // At equal terms and revision, a message sorts before the notes.
  notes("nothing relevant", newer.revision);
  const Message newest = message("weather report");
  EXPECT_EQ(keys("database migration"),
            (std::vector<std::string>{key_of(old_match), key_of(newest), key_of(newer), "saved_notes"}));
  // Words of two characters share nothing: revision decides.
  EXPECT_EQ(keys("db on it"),
            (std::vector<std::string>{key_of(newest), key_of(newer), "saved_notes", key_of(old_match)}));
}

TEST_F(RecallOperation, TheNewest512MessagesAndThen16Candidates) {
  for (int i = 0; i < 88; ++i) message("deploy rollback deploy plan");
  for (int i = 0; i < 512; ++i) message("other words " + std::to_string(i));
  auto candidates = recall_candidates(state_, agent_.id, "deploy rollback plan");
  ASSERT_EQ(candidates.size(), 16u);
  // The older 88 share every term and still never count.
  for (const RecallCandidate& c : candidates) EXPECT_GT(c.revision, 88u) << c.text;
  EXPECT_EQ(candidates[0].revision, 600u);

  const Message long_one = message(std::string(1025, 'x'));
  auto latest = recall_candidates(state_, agent_.id, "xxx");
  ASSERT_FALSE(latest.empty());
  EXPECT_EQ(latest[0].message, long_one.id);
  EXPECT_TRUE(latest[0].truncated);
  EXPECT_NE(latest[0].text.find(memory::kExcerptMarker), std::string::npos);
  EXPECT_LE(latest[0].text.size(), 1024u);
}

TEST_F(RecallOperation, TheStateAndQuestionsSentForTheCandidates) {
  const Message m = message("the plan");
  notes("notes", 7);
  auto candidates = recall_candidates(state_, agent_.id, "plan");
  auto [state, questions] = recall_questions("plan", candidates);
  const std::string key = key_of(m);
  EXPECT_EQ(json::to_text(state), R"({"query":"plan","candidates":{")" + key +
                                      R"(":{"text":"the plan","author":"User","revision":1,"truncated":false},)"
                                      R"("saved_notes":{"text":"notes","author":{"Agent":")" +
                                      agent_.id.to_string() + R"("},"revision":7,"truncated":false}}})");
  std::vector<std::string> names;
  for (const json::Member& q : questions.as_object()) names.push_back(q.key);
  EXPECT_EQ(names, (std::vector<std::string>{"present", "score_" + key, "answer_" + key, "score_saved_notes",
                                             "answer_saved_notes"}));
  const json::Value& score = *questions.as_object().find("score_saved_notes");
  EXPECT_EQ(json::to_text(*score.as_object().find("type")), R"("score")");
  EXPECT_EQ(score.as_object().find("criteria")->as_array().size(), 4u);
  EXPECT_NE(score.as_object().find("instructions")->as_string().find("`candidates.saved_notes`"), std::string::npos);
  EXPECT_EQ(json::to_text(*questions.as_object().find("present")->as_object().find("type")), R"("noul")");
}

TEST_F(RecallOperation, MatchesNeedPresenceScoreAndAnswerProbability) {
  for (int i = 0; i < 5; ++i) message("entry " + std::to_string(i));
  const std::vector<RecallCandidate> candidates = recall_candidates(state_, agent_.id, "entry");
  ASSERT_EQ(candidates.size(), 5u);
  // Candidates are newest first: c[0] is revision 5.
  auto answers = [&](double present, std::vector<std::pair<double, double>> per_candidate) {
    json::Object a;
    json::Object p;
    p.push_back("type", "noul");
    p.push_back("noul", present);
    a.push_back("present", std::move(p));
    for (std::size_t i = 0; i < per_candidate.size(); ++i) {
      json::Object s;
      s.push_back("score", per_candidate[i].first);
      a.push_back("score_" + candidates[i].key, std::move(s));
      json::Object n;
      n.push_back("noul", per_candidate[i].second);
      a.push_back("answer_" + candidates[i].key, std::move(n));
    }
    return json::Value(std::move(a));
  };
  auto status = [](const json::Value& answer) { return answer.as_object().find("status")->as_string(); };
  auto revisions = [](const json::Value& answer) {
    std::vector<std::uint64_t> r;
    for (const json::Value& m : answer.as_object().find("matches")->as_array()) {
      r.push_back(m.as_object().find("revision")->as_u64());
    }
    return r;
  };

  EXPECT_EQ(json::to_text(recall_answer(candidates, answers(0.79, {{3, 1}}))),
            R"({"status":"no_match","advisory":true,"matches":[]})");
  EXPECT_EQ(status(recall_answer(candidates, answers(0.8, {{2.4, 1}, {3, 0.79}}))), "uncertain");
  const json::Value found = recall_answer(candidates, answers(0.8, {{2.5, 0.8}}));
  EXPECT_EQ(status(found), "found");
  EXPECT_EQ(json::to_text(found), R"({"status":"found","advisory":true,"matches":[{"source":"message","message":")" +
                                      candidates[0].message->to_string() +
                                      R"(","author":"User","revision":5,"excerpt":"entry 4","truncated":false,)"
                                      R"("score":2.5,"answer_probability":0.8}],"scope":")" +
                                      std::string(kRecallScope) + R"("})");
  // Four matches list three: score, then probability, then key.
  EXPECT_EQ(revisions(recall_answer(candidates, answers(0.9, {{2.5, 0.9}, {3, 0.8}, {2.5, 0.95}, {2.5, 0.9}, {1, 1}}))),
            (std::vector<std::uint64_t>{4, 3, candidates[0].key < candidates[3].key ? 5u : 2u}));
  // A missing answer is no match.
  json::Value partial = answers(0.9, {{3, 0.9}});
  partial.as_object().members().pop_back();
  EXPECT_EQ(status(recall_answer(candidates, partial)), "uncertain");
}

TEST(RecallHits, NotesHaveNoMessageAndScoresThatAreNoNumbersAreNull) {
  const Uuid agent = new_id();
  const RecallCandidate notes{.key = "saved_notes",
                              .text = "n",
                              .revision = 3,
                              .author = {domain::MessageAuthor::Agent{agent}}};
  const RecallHit hits[] = {{&notes, std::numeric_limits<double>::infinity(), std::nan("")}, {&notes, 3, 1}};
  const json::Array objects = recall_hit_objects(hits, 5);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(json::to_text(objects[0]), R"({"source":"saved_notes","message":null,"author":{"Agent":")" +
                                           agent.to_string() +
                                           R"("},"revision":3,"excerpt":"n","truncated":false,"score":null,)"
                                           R"("answer_probability":null})");
  EXPECT_EQ(recall_hit_objects(hits, 1).size(), 1u);
  EXPECT_TRUE(recall_hit_objects(hits, 0).empty());
}

}  // namespace
}  // namespace zintu::intelligence::recall_test
