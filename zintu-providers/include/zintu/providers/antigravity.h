#pragma once
// The Antigravity adapter's output parser: the stream-json lines of
// "agy --print" (init, step and step_update, result, error events) become run
// events: the session id, reply text, tool calls started and finished, token
// usage, errors and the final reply. Thinking steps are dropped. Lines it
// cannot use are ignored; it never fails.
//
// A parser serves one run; one thread at a time.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/json/value.h"
#include "zintu/supervisor/pipes.h"

namespace zintu::providers {

class AntigravityEventParser : public RunEventParser {
 public:
  void parse_line(std::string_view line, std::vector<RunEvent>& events) override;
  //! FinalText with the gathered reply, unless one was sent or it is empty.
  void finish(std::vector<RunEvent>& events) override;
  std::optional<std::string> session_id() const override { return session_id_; }

 private:
  struct PendingCall {
    std::string id;
    std::string name;
  };

  void observe_session(const json::Value& object, std::vector<RunEvent>& events);
  void on_result(const json::Value& event, std::vector<RunEvent>& events);
  void on_step(const json::Value& event, std::vector<RunEvent>& events);
  void on_tool_step(const json::Value& update, const json::Value& step, std::string_view type,
                    std::vector<RunEvent>& events);

  std::string reply_;
  std::vector<PendingCall> pending_;
  std::optional<std::string> session_id_;
  bool final_sent_ = false;
};

}  // namespace zintu::providers
