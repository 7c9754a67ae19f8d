/*
 * Pins the JSON forms of an agent's memory, of the message excerpts inside it, and of the notes
 * shared for an agent on a desktop. Accepted text goes through expect_round_trip, which also reads
 * it by way of a parsed value. Refused text goes through expect_text_failures, which compares the
 * whole message, column included.
 */
#include "zintu/domain/memory.h"

#include <gtest/gtest.h>

#include "domain/json_cases.h"

namespace zintu::domain::memory_test {
namespace {

using domain::testing::Case;

#define ID_M "00000000-0000-4000-8000-0000000000a1"
#define ID_A "00000000-0000-4000-8000-00000000000a"
#define ID_D "00000000-0000-4000-8000-00000000000d"
// Expands to a complete object, so it can stand as latest_request or as a list element.
#define EXCERPT R"({"message":")" ID_M R"(","author":"User","revision":4,"text":"do it","truncated":false})"

// The exact text of a default-constructed AgentMemory; a new member or another default changes it.
constexpr std::string_view kNewMemory =
    R"({"observed_revision":0,"latest_request":null,"previous_requests":[],"recent":[],"notes":"",)"
    R"("notes_revision":0,"last_prepared_run":null,"session_turns":0,"session_prompt_bytes":0})";

TEST(AgentMemory, Forms) {
  EXPECT_EQ(json::to_json(AgentMemory{}), kNewMemory);
  domain::testing::expect_round_trip<AgentMemory>(kNewMemory);
  // Uses the same excerpt twice in previous_requests, and both must survive. 65535 is the largest
  // turn count a u16 holds, and the ellipsis must come back as itself, not as an escape.
  const AgentMemory full = domain::testing::expect_round_trip<AgentMemory>(
      R"({"observed_revision":9,"latest_request":)" EXCERPT R"(,"previous_requests":[)" EXCERPT "," EXCERPT
      R"(],"recent":[{"message":")" ID_M R"(","author":{"Agent":")" ID_A
      R"("},"revision":5,"text":"…","truncated":true}],"notes":"n","notes_revision":8,"last_prepared_run":")" ID_M
      R"(","session_turns":65535,"session_prompt_bytes":123})");
  EXPECT_EQ(full.session_turns, 65535);
  EXPECT_EQ(full.previous_requests.size(), 2u);

  // Only latest_request and last_prepared_run are absent; they read as null, which gives the
  // default value again.
  auto lean = json::from_text<AgentMemory>(
      R"({"observed_revision":0,"previous_requests":[],"recent":[],"notes":"","notes_revision":0,)"
      R"("session_turns":0,"session_prompt_bytes":0})");
  ASSERT_TRUE(lean) << lean.error().message();
  EXPECT_EQ(*lean, AgentMemory{});

  // In array form nothing may be left out, so eight elements of nine fail. 65536 is one past the
  // u16 range and is refused, not wrapped to 0. A list cannot be null, and a repeated key fails at
  // its second name, column 20, so neither value wins.
  const Case text[] = {
      {R"([0,null,[],[],"",0,null,0])", "invalid length 8, expected struct AgentMemory with 9 elements at line 1 column 26"},
      {R"([0,null,[],[],"",0])", "invalid length 6, expected struct AgentMemory with 9 elements at line 1 column 19"},
      {R"({"session_turns":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 22"},
      {R"({"session_turns":1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 20"},
      {R"({"previous_requests":null})", "invalid type: null, expected a sequence at line 1 column 25"},
      {R"({"recent":[{"message":")" ID_M R"("}]})", "missing field `author` at line 1 column 61"},
      {R"({"notes":"a","notes":"b"})", "duplicate field `notes` at line 1 column 20"},
  };
  domain::testing::expect_text_failures<AgentMemory>(text);
}

TEST(MemoryExcerpt, Refusals) {
  // With several members missing from `{}`, message is the one reported. An Agent author needs an
  // id, so the bare name is refused.
  const Case text[] = {
      {"{}", "missing field `message` at line 1 column 2"},
      {R"({"author":"Agent"})", "invalid type: unit variant, expected newtype variant at line 1 column 18"},
      {R"({"extra":1})",
       "unknown field `extra`, expected one of `message`, `author`, `revision`, `text`, `truncated` at line 1 column 8"},
      {R"([")" ID_M R"(","User",1,"t"])",
       "invalid length 4, expected struct MemoryExcerpt with 5 elements at line 1 column 53"},
  };
  domain::testing::expect_text_failures<MemoryExcerpt>(text);
}

TEST(SharedMemory, Forms) {
  // Covers the Remote author, which the memory texts above do not use.
  const SharedMemory s = domain::testing::expect_round_trip<SharedMemory>(
      R"({"agent":")" ID_A R"(","desktop":")" ID_D R"(","author":{"Remote":")" ID_M R"("},"revision":3,"notes":"n"})");
  EXPECT_TRUE(std::holds_alternative<domain::MessageAuthor::Remote>(s.author.v));
  // The first case shows that author has no default here: the error comes at the closing brace,
  // column 122.
  const Case text[] = {
      {R"({"agent":")" ID_A R"(","desktop":")" ID_D R"(","revision":3,"notes":"n"})",
       "missing field `author` at line 1 column 122"},
      {R"({"id":1})", "unknown field `id`, expected one of `agent`, `desktop`, `author`, `revision`, `notes` at line 1 column 5"},
  };
  domain::testing::expect_text_failures<SharedMemory>(text);
}

}  // namespace
}  // namespace zintu::domain::memory_test
