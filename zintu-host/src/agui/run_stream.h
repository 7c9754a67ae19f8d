#pragma once
// A provider run as a stream of AG-UI events. The run's thread starts one
// stream per run and converts each of the run's events into zero or more
// AG-UI events: the answer, bounded to 120,000 bytes and shown with every
// secret of the run replaced by "[redacted]" (holding back a trailing piece
// that may be the start of a secret), at most 128 tool calls with cut names,
// arguments and results, notices as CUSTOM events, and the run's end. Every
// list is verified against the stream rules and applied to the run's message
// list before it is handed back; a refusal hands on no event.
//
// A stream belongs to the thread of its run and holds no locks.

#include <array>
#include <cstddef>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agui/events.h"
#include "agui/protocol.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"
#include "zintu/supervisor/run_event.h"

namespace zintu::agui {

inline constexpr std::size_t kAnswerBytes = 120000;
inline constexpr std::size_t kToolCalls = 128;
inline constexpr std::size_t kToolNameBytes = 256;
inline constexpr std::size_t kToolArgumentBytes = 16384;
inline constexpr std::size_t kToolOutputBytes = 16384;
inline constexpr std::size_t kNoticeBytes = 4096;
inline constexpr std::string_view kTruncatedArguments = R"({"truncated":true})";
inline constexpr std::string_view kProviderNotice = "zintu.provider_notice.v1";
inline constexpr std::string_view kRunFailed = "The provider run failed";
inline constexpr std::string_view kRunCancelled = "Cancelled";

//! A stretch [begin, end) of the answer buffer.
struct Stretch {
  std::size_t begin = 0;
  std::size_t end = 0;
};

//! What the secrets' matchers have read of the answer buffer, carried from
//! chunk to chunk so that each byte is read once: the state of each secret's
//! matcher (the length of the longest suffix read that starts the secret)
//! after `scanned` bytes, and the stretches covered by the occurrences found,
//! overlapping or touching ones merged, in order. A replaced answer starts it
//! over.
struct AnswerScan {
  std::size_t scanned = 0;
  std::vector<std::size_t> states;
  std::vector<Stretch> covered;
};

//! What the answer message was last made to show: the buffer's first `upto`
//! bytes in their shown form (the first `stretches` covered stretches
//! replaced, the last of them `last`), `bytes` long. Not `valid` before the
//! first update and after a replaced answer.
struct ShownMark {
  bool valid = false;
  std::size_t upto = 0;
  std::size_t stretches = 0;
  Stretch last;
  std::size_t bytes = 0;
};

struct ProviderRunStream {
  std::string thread_id;
  std::string run_id;
  //! "{run}:answer".
  std::string answer_message_id;
  StreamVerifier verifier;
  MessageList messages;
  //! The raw answer received so far, at most 120,000 bytes.
  std::string answer;
  //! At least 8 bytes each, longest first, no two in a row equal.
  std::vector<std::string> secrets;
  //! One per secret: entry k is the longest proper prefix of the secret's
  //! first k+1 bytes that is also their suffix.
  std::vector<std::vector<std::size_t>> prefix_tables;
  //! Whether a byte is the first of a secret.
  std::array<bool, 256> secret_starts{};
  AnswerScan scan;
  ShownMark shown;
  std::set<std::string> seen_tool_calls;
  std::set<std::string> open_tool_calls;
  //! Set when answer text had to be cut at the bound.
  bool truncated = false;
};

struct StartedRunStream {
  ProviderRunStream stream;
  //! RUN_STARTED and TEXT_MESSAGE_START, verified and applied.
  std::vector<Event> events;
};

[[nodiscard]] std::expected<StartedRunStream, AppError> start_run_stream(const Uuid& agent, const Uuid& run,
                                                           const std::vector<std::string>& secrets);

//! The verified events of one run event (possibly none).
[[nodiscard]] std::expected<std::vector<Event>, AppError> convert_run_event(ProviderRunStream& stream,
                                                              const providers::RunEvent& event);

//! The answer as shown, secrets replaced; empty when there is no answer
//! message. Valid until the stream changes.
std::string_view current_answer_text(const ProviderRunStream& stream);

std::vector<std::size_t> secret_prefix_table(std::string_view secret);

//! The answer as the stream shows it once `final` (the run has ended) or
//! not, found by one scan of the whole buffer afresh: what the carried
//! matchers give. The reference of the benchmarks and the tests.
std::string scan_shown_answer(const ProviderRunStream& stream, bool final);

//! Strings and object keys with the secrets replaced; numbers, booleans and
//! null as they are. Keys that become equal keep the first one's place and
//! the later value.
json::Value redact_json_value(const json::Value& value, const std::vector<std::string>& secrets);

}  // namespace zintu::agui
