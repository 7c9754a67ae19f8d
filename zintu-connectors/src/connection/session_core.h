#pragma once
// What every kind of session shares, whatever carries its messages: the queue
// of messages to send, the requests waiting for their answers, the matching
// of answers to them, and the end of the service loop as requests and the
// service task see it. A transport derives from SessionCore, sends what
// kick() tells it is queued, hands every message it receives to
// handle_message, and at its end calls close_requests() and then
// finish_task().
//
// Private to the library.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "connection/trim.h"
#include "zintu/connection/session.h"
#include "zintu/json/reader.h"
#include "zintu/json/value.h"
#include "zintu/json/writer.h"

namespace zintu::connection::detail {

using connection::kUnreadableAnswer;

inline TrimLimits trim_limits(const SessionLimits& limits) {
  return TrimLimits{.string_limit = limits.string_limit,
                    .content_limit = limits.content_limit,
                    .weight_limit = limits.weight_limit,
                    .item_limit = limits.item_limit,
                    .text_limit = limits.message_limit};
}

// One message as a line of the wire.
inline std::shared_ptr<const std::string> line_of(json::Object message) {
  auto line = std::make_shared<std::string>(json::to_text(json::Value(std::move(message))));
  line->push_back('\n');
  return line;
}

// Where the answer to one request lands. The waiting caller sleeps on `wake`;
// the service loop (answer, end of session) and the cancellation token wake it.
struct ResponseSlot {
  std::mutex mu;
  std::condition_variable wake;
  std::optional<std::expected<json::Value, ServiceError>> answer;  // guarded by mu
  bool dropped = false;                                            // guarded by mu
};

// Whether one queued message was written.
struct SendSlot {
  std::mutex mu;
  std::condition_variable wake;
  bool done = false;  // guarded by mu
};

struct TaskState {
  std::mutex mu;
  std::condition_variable wake;
  bool done = false;                                // guarded by mu
  std::vector<std::function<void()>> when_done;     // guarded by mu
};

struct Outgoing {
  // Shared with the write under way, which may outlive the queue's entry.
  std::shared_ptr<const std::string> line;
  std::shared_ptr<SendSlot> sent;
};

struct SessionCore : std::enable_shared_from_this<SessionCore> {
  explicit SessionCore(const SessionLimits& limits) : limits(limits), task(std::make_shared<TaskState>()) {}
  virtual ~SessionCore() = default;
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;

  //! Something was queued while nothing was being sent (`writing` is set
  //! now); called with `mu` held, so it must only hand work on.
  virtual void kick() = 0;
  //! The stop signal: ends the service loop; any thread.
  virtual void stop() = 0;

  const SessionLimits limits;
  const std::shared_ptr<TaskState> task;
  CancellationToken::Registration stop_registration;  // set once at start

  std::mutex mu;
  std::condition_variable room;  // the queue has room, or the session closed
  bool closed = false;           // guarded by mu
  bool writing = false;          // guarded by mu
  std::deque<Outgoing> queue;    // guarded by mu
  std::int64_t next_id = 1;      // guarded by mu
  std::unordered_map<std::int64_t, std::shared_ptr<ResponseSlot>> waiting;  // guarded by mu

  // Queues a message; the caller holds `lock`.
  void push_locked(std::unique_lock<std::mutex>& lock, Outgoing out) {
    (void)lock;
    queue.push_back(std::move(out));
    if (!writing) {
      writing = true;
      kick();
    }
  }

  void forget(std::int64_t id) {
    std::lock_guard lock(mu);
    waiting.erase(id);
  }

  static void mark_sent(const std::shared_ptr<SendSlot>& sent) {
    if (!sent) return;
    std::lock_guard lock(sent->mu);
    sent->done = true;
    sent->wake.notify_all();
  }

  // Ends the waiting request `id` with `answer`; nothing when none waits.
  void deliver(std::int64_t id, std::expected<json::Value, ServiceError> answer) {
    std::shared_ptr<ResponseSlot> slot;
    {
      std::lock_guard lock(mu);
      auto it = waiting.find(id);
      if (it == waiting.end()) return;
      slot = std::move(it->second);
      waiting.erase(it);
    }
    std::lock_guard lock(slot->mu);
    slot->answer = std::move(answer);
    slot->wake.notify_all();
  }

  // A message refused by its trimmer (past the bound, or nested too deep),
  // read to its end: the request it answers (when its id could be read)
  // fails alone, with why.
  void refuse(Refusal why, std::optional<std::int64_t> id) {
    if (!id) return;
    deliver(*id, std::unexpected(refusal_error(why)));
  }

  ServiceError refusal_error(Refusal why) const {
    if (why == Refusal::TooDeep) {
      return ServiceError{ServiceError::Other{fmt::format("{}nested deeper than {} levels", kUnreadableAnswer, kMostLevels)}};
    }
    return ServiceError{ServiceError::Transport{std::make_shared<TooLargeError>(limits.message_limit)}};
  }

  // One message's text, as the transport received it (trimmed): a lone
  // surrogate escape, which servers write for a string cut inside an emoji,
  // is read as U+FFFD. A text the reader cannot take fails the request it
  // answers at once, when its id could be read, with why; anything else of
  // that kind (a stray log line) is ignored.
  void handle_text(std::string text, std::optional<std::int64_t> id) {
    auto parsed = json::parse_value(text, json::LoneSurrogates::Replace);
    // The text is let go before the message is handed on, so that the two
    // are not held together while its caller works on it.
    text = std::string();
    if (parsed) {
      handle_message(std::move(*parsed));
    } else if (id) {
      deliver(*id, std::unexpected(ServiceError{
                       ServiceError::Other{fmt::format("{}{}", kUnreadableAnswer, parsed.error().text())}}));
    }
  }

  // Whether request `id` still waits for its answer.
  bool awaits(std::int64_t id) {
    std::lock_guard lock(mu);
    return waiting.contains(id);
  }

  // One message from the server: an answer goes to its request; a
  // notification is ignored; a request is refused (-32601) so that the server
  // never waits for an answer. Anything else is ignored.
  void handle_message(json::Value parsed) {
    if (!parsed.is_object()) return;
    json::Object& message = parsed.as_object();
    const json::Value* id = message.find("id");
    if (message.find("method") != nullptr) {
      if (id == nullptr || id->is_null()) return;
      json::Object error;
      error.push_back("code", json::Value(-32601));
      error.push_back("message", json::Value("Method not found"));
      json::Object answer;
      answer.push_back("jsonrpc", json::Value("2.0"));
      answer.push_back("id", *id);
      answer.push_back("error", json::Value(std::move(error)));
      std::unique_lock lock(mu);
      if (!closed) push_locked(lock, Outgoing{line_of(std::move(answer)), nullptr});
      return;
    }
    if (id == nullptr) return;
    std::int64_t key = 0;
    if (const auto* u = id->if_u64()) {
      if (*u > static_cast<std::uint64_t>(INT64_MAX)) return;
      key = static_cast<std::int64_t>(*u);
    } else if (const auto* i = id->if_i64()) {
      key = *i;
    } else {
      return;
    }
    std::expected<json::Value, ServiceError> answer = json::Value();
    if (const json::Value* error = message.find("error")) {
      ServiceError::JsonRpc rpc;
      if (const json::Object* e = error->if_object()) {
        if (const json::Value* code = e->find("code")) {
          if (const auto* u = code->if_u64()) rpc.code = static_cast<std::int32_t>(*u);
          if (const auto* i = code->if_i64()) rpc.code = static_cast<std::int32_t>(*i);
        }
        if (const json::Value* text = e->find("message"); text != nullptr && text->is_string()) {
          rpc.message = text->as_string();
        }
        if (const json::Value* data = e->find("data")) rpc.data = *data;
      }
      answer = std::unexpected(ServiceError{std::move(rpc)});
    } else if (json::Value* result = message.find("result")) {
      // Taken with the message's storage rather than copied out of it.
      answer = json::take_from_document(parsed, *result);
    } else {
      answer = std::unexpected(ServiceError{ServiceError::Other{"answer without result or error"}});
    }
    deliver(key, std::move(answer));
  }

  // The end of the service loop as requests see it: nothing more is sent,
  // waiting requests are dropped (`Closed`), unsent messages count as sent.
  void close_requests() {
    std::unordered_map<std::int64_t, std::shared_ptr<ResponseSlot>> dropped;
    std::deque<Outgoing> unsent;
    {
      std::lock_guard lock(mu);
      closed = true;
      dropped.swap(waiting);
      unsent.swap(queue);
    }
    room.notify_all();
    for (auto& [id, slot] : dropped) {
      std::lock_guard lock(slot->mu);
      slot->dropped = true;
      slot->wake.notify_all();
    }
    for (Outgoing& out : unsent) mark_sent(out.sent);
  }

  // The service task is done: its waiters and callbacks are told.
  void finish_task() {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(task->mu);
      if (task->done) return;
      task->done = true;
      callbacks.swap(task->when_done);
    }
    task->wake.notify_all();
    for (auto& callback : callbacks) callback();
  }
};

// The stop signal ends the loop; it holds the session only weakly, so that a
// token kept elsewhere does not keep a finished session alive.
inline void watch_stop_signal(const std::shared_ptr<SessionCore>& core, const CancellationToken& stop_signal) {
  std::weak_ptr<SessionCore> weak = core;
  core->stop_registration = stop_signal.on_trigger([weak] {
    if (auto core = weak.lock()) core->stop();
  });
}

}  // namespace zintu::connection::detail
