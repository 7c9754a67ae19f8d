#pragma once
// The one record in which every provider run reports its progress, and the
// run's event channel: unbounded, first in first out, one receiver, any number
// of senders. A send never blocks; a send whose receiver is gone hands the
// record back, and the producer drops it. The receiver sees the channel closed
// once every sender is gone and the queue is empty.
//
// Senders may be copied to and used from any thread; the receiver belongs to
// one consumer thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zintu/commands/runtime_event.h"
#include "zintu/json/value.h"

namespace zintu::providers {

using commands::RunOutcome;

enum class CompactionTrigger : std::uint8_t { Auto = 0, Manual = 1, Unknown = 2 };

struct RunEvent {
  //! The provider's session id became known or changed.
  struct SessionId {
    std::string id;
    friend bool operator==(const SessionId&, const SessionId&) = default;
  };
  //! One chunk of the answer, in arrival order.
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  //! The whole answer of a turn, once at its end; before it, the answer so
  //! far when the tool dropped what it streamed of a step it does again.
  //! Replaces what the chunks gave; may be empty.
  struct FinalText {
    std::string text;
    //! How the turn ended, when the tool said so itself (a result record)
    //! rather than by ending its output: the run may end here, before the
    //! tool exits (a tool that waits for a command it left running never
    //! does by itself).
    std::optional<RunOutcome> turn_end;
    friend bool operator==(const FinalText&, const FinalText&) = default;
  };
  struct ToolCall {
    std::string id;
    std::string title;
    json::Value input;
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
  };
  struct ToolFinished {
    std::string id;
    std::string title;
    std::optional<std::string> output;
    RunOutcome status = RunOutcome::Completed;
    friend bool operator==(const ToolFinished&, const ToolFinished&) = default;
  };
  //! Absent differs from zero.
  struct Usage {
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> cached_input_tokens;
    std::optional<std::uint64_t> cache_creation_input_tokens;
    std::optional<std::uint64_t> output_tokens;
    std::optional<double> cost_usd;
    friend bool operator==(const Usage&, const Usage&) = default;
  };
  struct ContextWindow {
    std::optional<std::uint64_t> used;
    std::optional<std::uint64_t> size;
    friend bool operator==(const ContextWindow&, const ContextWindow&) = default;
  };
  struct Compaction {
    std::optional<std::uint64_t> pre_tokens;
    CompactionTrigger trigger = CompactionTrigger::Unknown;
    friend bool operator==(const Compaction&, const Compaction&) = default;
  };
  //! The provider failed a request to its model and is trying again; the
  //! message says why, as the provider put it.
  struct Retrying {
    std::string message;
    //! How long the provider waits before it asks again, when it says so
    //! (a wait the service asked for, as a rate limit's Retry-After).
    std::optional<std::chrono::milliseconds> wait;
    friend bool operator==(const Retrying&, const Retrying&) = default;
  };
  //! A readable error or notice line of the run's transcript.
  struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
  };
  //! The process ended; always the last record of a supervised run.
  struct Exit {
    std::string stderr_tail;
    std::optional<std::int32_t> exit_code;
    std::optional<std::int32_t> signal;
    RunOutcome outcome = RunOutcome::Completed;
    friend bool operator==(const Exit&, const Exit&) = default;
  };

  std::variant<SessionId, Text, FinalText, ToolCall, ToolFinished, Usage, ContextWindow, Compaction, Retrying, Error,
               Exit>
      v;

  friend bool operator==(const RunEvent&, const RunEvent&) = default;
};

namespace detail {
struct RunEventQueue;
}

class RunEventSender {
 public:
  RunEventSender(const RunEventSender& other);
  RunEventSender& operator=(const RunEventSender& other);
  RunEventSender(RunEventSender&& other) noexcept;
  RunEventSender& operator=(RunEventSender&& other) noexcept;
  ~RunEventSender();

  //! Queues the record; when the receiver is gone, hands it back.
  std::optional<RunEvent> send(RunEvent event) const;
  //! Queues the records in order, at once, and empties `events`; false (and
  //! nothing queued) when the receiver is gone. The records the receiver
  //! gave back since the last batch are destroyed here, or with `spent`
  //! moved into it (emptied first) for the caller to reuse. On a channel
  //! with a backlog bound, first waits while the receiver has that many
  //! records left to take.
  bool send_all(std::vector<RunEvent>& events, std::vector<RunEvent>* spent = nullptr) const;

 private:
  friend struct RunEventChannel;
  explicit RunEventSender(std::shared_ptr<detail::RunEventQueue> queue);
  void release();
  std::shared_ptr<detail::RunEventQueue> queue_;
};

class RunEventReceiver {
 public:
  RunEventReceiver(RunEventReceiver&&) noexcept = default;
  RunEventReceiver& operator=(RunEventReceiver&&) noexcept;
  RunEventReceiver(const RunEventReceiver&) = delete;
  RunEventReceiver& operator=(const RunEventReceiver&) = delete;
  //! Marks the receiver gone: later sends hand their records back.
  ~RunEventReceiver();

  //! The next record, waiting for it; none once the channel is closed.
  std::optional<RunEvent> recv();

  enum class Status : std::uint8_t { Event, Timeout, Closed };
  struct Received {
    Status status;
    std::optional<RunEvent> event;
  };
  //! The next record if one comes within `limit`.
  Received recv_for(std::chrono::milliseconds limit);
  //! Every record there is, appended to `out` in order, once at least one
  //! comes within `limit`: a reader that takes what arrived together handles
  //! it together. Closed only when nothing is left and every sender is gone.
  Status recv_all_for(std::chrono::milliseconds limit, std::vector<RunEvent>& out);
  //! Empties `spent`, records taken earlier and handled: they are destroyed
  //! by the thread that sends the next batch (send_all()), which made them,
  //! so that their memory goes back where it came from without the two
  //! threads contending for the allocator. With every sender gone they are
  //! destroyed here.
  void give_back(std::vector<RunEvent>& spent);

 private:
  friend struct RunEventChannel;
  explicit RunEventReceiver(std::shared_ptr<detail::RunEventQueue> queue) : queue_(std::move(queue)) {}
  void release();
  //! Whether a record is taken: from the records taken earlier, else every
  //! record queued now is taken at once (one lock and one wake-up for a
  //! burst of output, not one per record).
  std::optional<RunEvent> next_taken();
  //! Takes every queued record into `taken_`; the queue's lock is held.
  void take_queued();
  std::shared_ptr<detail::RunEventQueue> queue_;
  //! Records taken from the queue; those before `taken_at_` are handed out.
  std::vector<RunEvent> taken_;
  std::size_t taken_at_ = 0;
};

struct RunEventChannel {
  RunEventSender sender;
  RunEventReceiver receiver;
  //! `backlog`: how many records may wait for the receiver before a batch
  //! waits to be queued (0: no bound). A reader of a fast tool's output
  //! then keeps pace with its run, instead of piling up its whole output
  //! in memory while the run works through it.
  static RunEventChannel create(std::size_t backlog = 0);
};

//! Sends the record; a record whose receiver is gone is dropped. Returns
//! whether it was queued.
bool send_run_event(const RunEventSender& sender, RunEvent event);

}  // namespace zintu::providers
