#pragma once
// The JSON-lines server: reads one request per line from standard input,
// routes it to the op handler registered under its name, and writes replies
// and events, one compact JSON object per line, to standard output.
//
// Threads: handlers, line handling, the parent watch's handler and shutdown
// run on the main thread (the main queue's); register_op() and on_shutdown()
// are used only during start, before run(). send(), log() and event() may be
// called from any thread; every write happens on the write queue, in the order
// queued. A completion may be called from any thread, once per reply.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/main_queue.h"
#include "platform/process.h"
#include "platform/serial_queue.h"
#include "platform/streams.h"
#include "protocol/helper_error.h"

namespace zintu::voice::protocol {

//! A handler's result: a success object or an error.
using Reply = std::expected<nlohmann::json, HelperError>;
//! Queues the reply to one request; each call writes one reply.
using Completion = std::function<void(Reply)>;
//! Called on the main thread with the request's params (always an object).
using Handler = std::function<void(nlohmann::json params, Completion complete)>;

//! How long the end of input waits for the replies of the requests already
//! read before the helper shuts down without them.
inline constexpr std::chrono::nanoseconds kEndOfInputGrace = std::chrono::seconds(3);

//! Standard input is read ahead of the requests handled only while fewer
//! than kMaxWaitingMessages lines and replies wait for the main thread and
//! fewer than kMaxWaitingBytes of output wait to be written: a client that
//! sends much and reads slowly makes the helper read slowly too, in bounded
//! memory.
inline constexpr std::size_t kMaxWaitingMessages = 64;
inline constexpr std::size_t kMaxWaitingBytes = 1 << 20;

//! What the server runs on. Every reference must outlive the server.
struct ServerPlatform {
  platform::MainQueue& main_queue;
  platform::OutputSink& output;
  platform::Process& process;
  std::chrono::nanoseconds end_of_input_grace = kEndOfInputGrace;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> create(ServerPlatform platform);

  //! Stores `handler` under `op`, replacing an earlier one of that name.
  void register_op(std::string op, Handler handler);
  //! The shutdown hooks, run in list order on the main thread.
  std::vector<std::function<void()>>& on_shutdown() { return on_shutdown_; }

  //! Serialises `message` on the calling thread and queues its write, with a
  //! line feed; a message that cannot be written is dropped with a log line.
  void send(const nlohmann::json& message);
  //! Queues the write of `text` and a line feed to standard error.
  void log(std::string text);
  //! Sends `fields` with `event` set to `name`.
  void event(std::string_view name, nlohmann::json fields = nlohmann::json::object());

  //! Waits until every write queued before the call has been made.
  void flush() { write_queue_.sync(); }

  //! Checks one request line and calls its handler. Main thread.
  void handle(std::string_view line);
  //! Runs the hooks, writes what is queued and ends the process with
  //! `exit_code`; a second call does nothing. Main thread.
  void shutdown(int exit_code);
  //! Standard input has ended: shuts down with exit code 0 once every
  //! request already handled has its reply queued, or when the grace has
  //! passed, whichever comes first. Main thread.
  void end_of_input();
  //! Ends the helper when its parent is gone or once it exits. Main thread.
  void watch_parent();
  void watch_stop_signals();
  //! Watches the parent, starts the "stdin-reader" thread and runs the main
  //! queue on the calling thread. Never returns; the server must then live
  //! until the process ends.
  [[noreturn]] void run();

  platform::MainQueue& main_queue() { return main_queue_; }
  const std::string& write_queue_label() const { return write_queue_.label(); }

 private:
  explicit Server(ServerPlatform platform);
  void send_reply(std::int64_t id, const Reply& reply);
  //! One request handed to a handler has had its first reply.
  void answered();
  void read_input();

  // What waits between standard input and standard output: lines not yet
  // handled, replies not yet serialised, bytes not yet written. Any thread.
  class Backlog {
   public:
    void add_message() { change(1, 0); }
    void take_message() { change(-1, 0); }
    void add_bytes(std::size_t n) { change(0, static_cast<std::ptrdiff_t>(n)); }
    void take_bytes(std::size_t n) { change(0, -static_cast<std::ptrdiff_t>(n)); }
    //! Waits until there is room to read on, or the backlog is closed.
    void wait_for_room();
    void close();

   private:
    void change(std::ptrdiff_t messages, std::ptrdiff_t bytes);
    std::mutex mu_;
    std::condition_variable room_;
    std::size_t messages_ = 0;
    std::size_t bytes_ = 0;
    bool closed_ = false;
  };

  platform::MainQueue& main_queue_;
  platform::OutputSink& output_;
  platform::Process& process_;
  platform::SerialQueue write_queue_;
  const std::chrono::nanoseconds end_of_input_grace_;
  Backlog backlog_;
  // Main thread only.
  std::map<std::string, Handler, std::less<>> handlers_;
  bool shutting_down_ = false;
  std::size_t unanswered_ = 0;  // requests handed to a handler and not yet answered
  bool input_ended_ = false;
  std::unique_ptr<platform::ExitWatch> parent_source_;
  std::unique_ptr<platform::ExitWatch> stop_source_;
  std::vector<std::function<void()>> on_shutdown_;
  std::jthread reader_;  // last: joined before the state it uses goes
};

}  // namespace zintu::voice::protocol
