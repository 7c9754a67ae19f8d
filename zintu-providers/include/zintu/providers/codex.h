#pragma once
// The Codex adapter's output parser: the JSON lines of "codex exec --json"
// (thread, turn and item events) become run events. The reply is every agent
// message of the run joined by a blank line; the thread id is the session id;
// each tool call is started and finished once, a completion whose start was
// missed starting it first.
//
// A line is read member by member: only the members the parser looks at are
// kept, and a value only for what a tool call quotes; a line is taken when a
// whole JSON read would take it, a repeated member with its last value.
//
// A parser serves one run; one thread at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zintu/json/value.h"
#include "zintu/supervisor/pipes.h"

namespace zintu::providers {

struct CodexItem;
struct CodexLineReader;

class CodexJsonParser : public RunEventParser {
 public:
  CodexJsonParser();
  ~CodexJsonParser() override;
  void parse_line(std::string_view line, std::vector<RunEvent>& events) override;
  //! FinalText with the gathered reply, unless one was sent or it is empty.
  void finish(std::vector<RunEvent>& events) override;
  std::optional<std::string> session_id() const override { return session_id_; }
  //! Keeps a few spent tool records, whose strings the next ones fill.
  void reuse(std::vector<RunEvent>& spent) override;

 private:
  void item_started(const CodexItem& item, std::vector<RunEvent>& events);
  void item_completed(const CodexItem& item, std::vector<RunEvent>& events);
  //! The place of `name` in names_, added when new.
  std::uint32_t name_index(std::string_view name);

  std::unique_ptr<CodexLineReader> reading_;
  std::string reply_text_;
  std::optional<std::string> session_id_;
  // Looked up with the ids as the lines hold them: no key string is made
  // for a lookup, and a long run's thousands of ids cost no more per line.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
  };
  //! A tool call whose start was sent: its name's place in names_, and
  //! whether its end was sent too.
  struct Tool {
    std::uint32_t name = 0;
    bool finished = false;
  };
  //! The tool calls by id, open-addressed with the ids held in the table:
  //! a run's thousands of calls cost no allocation each (an id short enough
  //! for the string's own room, as the tool's are), and a lookup reads one
  //! slot, not a node elsewhere.
  class ToolTable {
   public:
    Tool* find(std::string_view id);
    //! `id` must be absent.
    void insert(std::string_view id, Tool tool);

   private:
    struct Slot {
      std::string id;
      Tool tool;
      bool used = false;
    };
    std::size_t home(std::string_view id) const { return IdHash{}(id) & (slots_.size() - 1); }
    std::vector<Slot> slots_;
    std::size_t count_ = 0;
  };
  ToolTable tools_;
  //! Each tool name once: a run's thousands of calls share a few names.
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::uint32_t, IdHash, std::equal_to<>> name_indexes_;
  //! Spent tool records, their strings' room kept: a run's thousands of
  //! calls are made in a few records' storage instead of allocated anew.
  std::vector<RunEvent::ToolCall> spare_calls_;
  //! Spent calls of commands whose input ({"command": a string}) is kept.
  std::vector<RunEvent::ToolCall> spare_commands_;
  std::vector<RunEvent::ToolFinished> spare_ends_;
  bool final_sent_ = false;
};

//! The switch of Codex's log (on standard error) that a run sets: its own
//! errors, as without it, and one record of every HTTP answer Codex gets.
inline constexpr std::string_view kCodexRunLog = "error,codex_http_client::client=debug";

//! A reader of a Codex run's error output. Codex's records of its HTTP
//! requests stay out of the error tail; an answer with an error status (400
//! or above) goes to the tail as "the model service answered {status}" when
//! it differs from the last one noted: Codex's own message for a server
//! error does not tell the status. Every other line is kept. A reader per run.
StderrLineReader codex_stderr_lines();

}  // namespace zintu::providers
