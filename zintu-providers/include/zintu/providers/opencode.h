#pragma once
// The OpenCode adapter's output parser: the JSON event lines of "opencode run
// --format json" become run events. A text part's event carries the part's
// whole text so far, so only what grew is pushed; tool parts are started once
// and finished once, when they reach an end status; step_finish parts carry
// the usage and cost. OpenCode stops without a word when a tool call is
// refused (its directory gate, a denied permission) and still exits 0: a run
// whose output has no reply after a failed tool call fails with that call's
// error text.
//
// A step whose model stream broke off ends with reason "unknown" and no
// tokens counted, and OpenCode asks the model again in a new step (without
// logging it, and for ever when every stream breaks), handing the cut text
// back as the model's own last message: the new step is a retry of the run.
// A model may start its answer again or go on from the cut words. The new
// step's text is held back while it is still the cut words: once it begins
// with them it is their repeat, and only what follows them is added; once
// it differs it goes on from them, and both stay. A step asked again that
// ends with only a part of the cut words is the shorter answer (a FinalText
// with the reply replaces what was shown). A cut step that nothing follows
// keeps its text.
//
// A parser serves one run; one thread at a time.
//
// With OPENCODE_PRINT_LOGS=1 and OPENCODE_LOG_LEVEL=ERROR a run's error output
// is OpenCode's log, one record a line ("timestamp=… level=ERROR … message=…"
// with `key=value` fields, a value with spaces in double quotes). A failed
// model request that OpenCode will try again logs message="stream error";
// opencode_stderr_line makes it a retry of the run.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/supervisor/pipes.h"

namespace zintu::providers {

//! The reason of a retry after a cut step.
inline constexpr std::string_view kOpenCodeCutStream = "the model's answer stream broke off before its end";

class OpenCodeEventParser : public RunEventParser {
 public:
  void parse_line(std::string_view line, std::vector<RunEvent>& events) override;
  //! FinalText with the gathered reply, unless one was sent or it is empty;
  //! without a reply, the error of a tool call that failed last.
  void finish(std::vector<RunEvent>& events) override;
  std::optional<std::string> session_id() const override { return session_id_; }
  bool failed() const override { return failed_; }

 private:
  std::string reply_text_;
  //! Where the current step's text begins in the reply.
  std::size_t step_begin_ = 0;
  //! Whether the last step that ended was cut off.
  bool cut_step_ = false;
  //! The cut step's text, while the step asked again has not yet told
  //! whether it repeats it; that step's text held back meanwhile.
  std::optional<std::string> cut_text_;
  std::string redo_text_;
  //! Ends a step asked again that never told: see the class comment.
  void settle_redo(std::vector<RunEvent>& events);
  std::optional<std::string> session_id_;
  std::map<std::string, std::uint64_t, std::less<>> emitted_;
  std::map<std::string, std::string, std::less<>> tool_names_;
  std::set<std::string, std::less<>> finished_calls_;
  //! The reason of the last tool call, when it failed.
  std::optional<std::string> tool_failure_;
  bool finished_ = false;
  bool failed_ = false;
};

//! One line of an OpenCode run's error output: a log record is left out of
//! the error tail; a "stream error" record of the run's own model request
//! (not of the small model's side requests, such as the session's title)
//! becomes Retrying with the request's error text. Any other line is kept.
StderrLine opencode_stderr_line(std::string_view line);

//! The value of `key` in a log line of `key=value` fields (a quoted value
//! with its escapes undone); none when the line has no such field.
std::optional<std::string> logfmt_field(std::string_view line, std::string_view key);

}  // namespace zintu::providers
