#pragma once
// The Grok adapter's output parser: Grok's streaming JSON lines mix records of
// its own (text pieces, usage, stop records, errors) with Agent Client
// Protocol session updates; its own records become session updates too, so
// reply text, tool calls and usage come out as they do for ACP agents.
//
// A parser serves one run; one thread at a time.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/protocol/acp.h"
#include "zintu/supervisor/pipes.h"

namespace zintu::providers {

class GrokEventParser : public RunEventParser {
 public:
  //! `initial_session_id` is the id the run was started with ("--session-id");
  //! none for a resumed run.
  explicit GrokEventParser(std::optional<std::string> initial_session_id);

  void parse_line(std::string_view line, std::vector<RunEvent>& events) override;
  //! FinalText with the gathered reply, unless one was sent or it is empty.
  void finish(std::vector<RunEvent>& events) override;
  //! The latest session id reported, else the one the run was started with.
  std::optional<std::string> session_id() const override;

 private:
  AcpTurnState state_;
  std::optional<std::string> initial_session_id_;
};

}  // namespace zintu::providers
