#pragma once
// The OpenCode adapter's output parser: the JSON event lines of "opencode run
// --format json" become run events. A text part's event carries the part's
// whole text so far, so only what grew is pushed; tool parts are started once
// and finished once, when they reach an end status; step_finish parts carry
// the usage and cost.
//
// A parser serves one run; one thread at a time.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/supervisor/pipes.h"

namespace zintu::providers {

class OpenCodeEventParser : public RunEventParser {
 public:
  void parse_line(std::string_view line, std::vector<RunEvent>& events) override;
  //! FinalText with the gathered reply, unless one was sent or it is empty.
  void finish(std::vector<RunEvent>& events) override;
  std::optional<std::string> session_id() const override { return session_id_; }

 private:
  std::string reply_text_;
  std::optional<std::string> session_id_;
  std::map<std::string, std::uint64_t, std::less<>> emitted_;
  std::map<std::string, std::string, std::less<>> tool_names_;
  std::set<std::string, std::less<>> finished_calls_;
  bool finished_ = false;
};

}  // namespace zintu::providers
