#pragma once
// Recall: finding, in an agent's own messages and saved notes, what answers
// its question. The candidates are the newest 512 messages addressed to the
// agent on its desktop (instructions excluded) and its saved notes, ordered
// by how many query words they share and cut to 16; the service judges
// whether any answers the query and how useful each is; at most three
// matches are answered, each pointing back to its source. Also the two
// question builders every intelligence operation shares.
//
// Pure functions over a loaded state; any thread.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zintu/domain/config.h"
#include "zintu/domain/message.h"
#include "zintu/domain/state.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"

namespace zintu::intelligence {

inline constexpr std::size_t kRecallMessageLimit = 512;
inline constexpr std::size_t kRecallCandidateLimit = 16;
inline constexpr std::size_t kRecallExcerptLimit = 1024;
inline constexpr std::size_t kRecallMatchLimit = 3;
inline constexpr std::size_t kQueryTermLimit = 512;
inline constexpr std::string_view kSavedNotesKey = "saved_notes";
inline constexpr std::string_view kRecallScope =
    "Your own Zintu messages and saved notes. Provider terminal transcripts are not indexed. Recall a source "
    "message for its complete text.";

//! "message_" and the message id as 32 hexadecimal digits: the key of a
//! message's excerpt among an evaluation's candidates.
std::string message_key(const Uuid& id);

//! A question answered with a probability in [0, 1].
json::Value noul_question(std::string_view instructions);
//! A question answered with one of the options of `criteria` (option name to
//! description), which the question takes over.
json::Value choice_question(std::string_view instructions, json::Value criteria);

//! One excerpt of a message or of the saved notes.
struct RecallCandidate {
  //! "message_" and the message id as 32 hexadecimal digits, or "saved_notes".
  std::string key;
  //! At most 1024 bytes of the source.
  std::string text;
  std::uint64_t revision = 0;
  //! None for the saved notes.
  std::optional<Uuid> message;
  bool truncated = false;
  //! For the saved notes, the agent itself.
  domain::MessageAuthor author;
};

//! A candidate with its score and the probability that it answers.
struct RecallHit {
  const RecallCandidate* candidate = nullptr;
  double score = 0;
  double answer_probability = 0;
};

//! The message candidates of `agent`, newest first, at most `limit`.
std::vector<RecallCandidate> message_recall_candidates(const domain::SharedList<domain::Message>& messages,
                                                       const domain::Agent& agent, std::size_t limit);
//! The candidates of the agent in `state` for `query`, at most 16, in the
//! order they are sent; none when the agent is gone.
std::vector<RecallCandidate> recall_candidates(const domain::AppState& state, const Uuid& agent,
                                               std::string_view query);
//! The evaluation's state value and questions value.
std::pair<json::Value, json::Value> recall_questions(std::string_view query,
                                                     std::span<const RecallCandidate> candidates);
//! The candidate as a match when its score is at least 2.5 and the
//! probability that it answers at least 0.8; a missing answer is no match.
std::optional<RecallHit> recall_match(const json::Value& answers, const RecallCandidate& candidate);
//! The answer: "no_match" unless `present` is at least 0.8, else "found" with
//! at most three matches (or "uncertain" with none) and the scope.
json::Value recall_answer(std::span<const RecallCandidate> candidates, const json::Value& answers);
//! {"status":"no_match","advisory":true,"matches":[]}.
json::Value recall_no_match();
//! The JSON objects of the first `count` hits, in order.
json::Array recall_hit_objects(std::span<const RecallHit> hits, std::size_t count);

}  // namespace zintu::intelligence
