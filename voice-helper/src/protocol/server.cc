/*
 * Turns lines of standard input into handler calls and handler results into lines of standard
 * output. The reader thread splits the input and posts each line to the main queue, where handle()
 * checks it and calls the op's handler with a completion. The completion posts the reply back to
 * the main queue, which serialises it and passes it to the write queue. A backlog counter spans
 * this path and holds the reader back when too much waits. The ways to stop meet in shutdown(),
 * where the first call wins.
 */
#include "protocol/server.h"

#include <array>

#include "protocol/constants.h"
#include "protocol/json_writer.h"
#include "protocol/line_reader.h"
#include "protocol/params.h"

namespace zintu::voice::protocol {
namespace {

// Spells out the value of kMaxLineBytes; the two have to change together.
constexpr std::string_view kTooLong = "request line exceeds 1048576 bytes";
constexpr std::string_view kNotObject = "request is not a JSON object";
constexpr std::string_view kNoId = "request has no integer id";
constexpr std::string_view kNoOp = "request has no op";
constexpr std::string_view kUnknownOp = "unknown op ";
constexpr std::string_view kUnserializable = "dropping unserializable message";

}  // namespace

// write_queue_ builds its label from process_, so process_ must stay declared before it.
Server::Server(ServerPlatform platform)
    : main_queue_(platform.main_queue),
      output_(platform.output),
      process_(platform.process),
      write_queue_(process_.bundle_identifier() + ".write", "helper-write"),
      end_of_input_grace_(platform.end_of_input_grace) {}

std::shared_ptr<Server> Server::create(ServerPlatform platform) {
  // The constructor is private, which std::make_shared cannot reach. Shared ownership is required,
  // because the callbacks rely on weak_from_this().
  return std::shared_ptr<Server>(new Server(platform));
}

void Server::register_op(std::string op, Handler handler) { handlers_[std::move(op)] = std::move(handler); }

void Server::Backlog::change(std::ptrdiff_t messages, std::ptrdiff_t bytes) {
  {
    std::lock_guard lock(mu_);
    messages_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(messages_) + messages);
    bytes_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(bytes_) + bytes);
  }
  // Only a decrease can make room, so an increase wakes nobody.
  if (messages < 0 || bytes < 0) room_.notify_all();
}

void Server::Backlog::wait_for_room() {
  std::unique_lock lock(mu_);
  // Once closed, the wait ends at once whatever the counts are, so shutdown does not leave the
  // reader blocked here.
  room_.wait(lock, [this] { return closed_ || (messages_ < kMaxWaitingMessages && bytes_ < kMaxWaitingBytes); });
}

void Server::Backlog::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  room_.notify_all();
}

void Server::send(const nlohmann::json& message) {
  auto text = write_json(message);
  if (!text) {
    log(std::string(kUnserializable));
    return;
  }
  text->push_back('\n');
  // Counted before the write is queued; otherwise the write could finish first and take the
  // unsigned count below zero.
  backlog_.add_bytes(text->size());
  write_queue_.async([this, bytes = std::move(*text)] {
    output_.write_output(bytes);
    backlog_.take_bytes(bytes.size());
  });
}

void Server::log(std::string text) {
  text.push_back('\n');
  write_queue_.async([this, bytes = std::move(text)] { output_.write_error(bytes); });
}

void Server::event(std::string_view name, nlohmann::json fields) {
  // Anything but an object is replaced by an empty one, as the next line needs a key to assign. An
  // `event` key already in the fields is overwritten.
  if (!fields.is_object()) fields = nlohmann::json::object();
  fields["event"] = name;
  send(fields);
}

void Server::send_reply(std::int64_t id, const Reply& reply) {
  nlohmann::json message = nlohmann::json::object();
  message["id"] = id;
  message["ok"] = reply.has_value();
  if (reply) {
    message["result"] = *reply;
  } else {
    message["error"] = reply.error().json();
  }
  send(message);
}

// Until an id has been read there is nothing to address a reply to, so those failures go out as
// "protocol_error" events. From then on a failure is an error reply with that id.
void Server::handle(std::string_view line) {
  if (line.size() > kMaxLineBytes) {
    event("protocol_error", {{"message", kTooLong}});
    return;
  }
  // Nesting is bounded before parsing, so that no request can exhaust the
  // stack of whatever walks its values later.
  nlohmann::json request = nests_deeper_than(line, kMaxJsonDepth)
                               ? nlohmann::json(nlohmann::json::value_t::discarded)
                               : nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!request.is_object()) {
    event("protocol_error", {{"message", kNotObject}});
    return;
  }
  const auto id = param_int(request, "id");
  if (!id) {
    event("protocol_error", {{"message", kNoId}});
    return;
  }
  const auto op = param_string(request, "op");
  if (!op) {
    send_reply(*id, std::unexpected(HelperError::invalid(std::string(kNoOp))));
    return;
  }
  nlohmann::json params = nlohmann::json::object();
  // Missing params, or params of another type, become an empty object and are not an error.
  if (auto it = request.find("params"); it != request.end() && it->is_object()) params = std::move(*it);
  const auto handler = handlers_.find(*op);
  if (handler == handlers_.end()) {
    send_reply(*id, std::unexpected(HelperError::invalid(std::string(kUnknownOp) + *op)));
    return;
  }
  std::weak_ptr<Server> weak = weak_from_this();
  // Only the first reply counts the request as answered; touched on the main thread.
  auto unanswered = std::make_shared<bool>(true);
  Completion complete = [weak, id = *id, unanswered](Reply reply) {
    const auto server = weak.lock();
    if (!server) return;
    // Counted on the calling thread, before the post, so the reader sees a reply as waiting even
    // while the main thread is busy.
    server->backlog_.add_message();
    server->main_queue_.post([weak, id, unanswered, reply = std::move(reply)] {
      const auto alive = weak.lock();
      if (!alive) return;
      alive->send_reply(id, reply);
      // Released after send_reply() has added the reply's bytes, so the reply stays counted from
      // completion to write.
      alive->backlog_.take_message();
      // With a completion called twice, both replies are written but the count drops once.
      if (std::exchange(*unanswered, false)) alive->answered();
    });
  };
  ++unanswered_;
  handler->second(std::move(params), std::move(complete));
}

// The order matters: closing the backlog frees the reader, the hooks may still send messages, and
// flush() then waits for those writes before the process ends. The flag is set first, so a call
// made from a hook returns at once.
void Server::shutdown(int exit_code) {
  if (shutting_down_) return;
  shutting_down_ = true;
  backlog_.close();
  for (const auto& hook : on_shutdown_) hook();
  flush();
  process_.exit(exit_code);
}

void Server::answered() {
  --unanswered_;
  // If input ends with two requests open, the first reply leaves one and the second one shuts the
  // helper down.
  if (input_ended_ && unanswered_ == 0) shutdown(0);
}

void Server::end_of_input() {
  if (input_ended_) return;
  input_ended_ = true;
  if (unanswered_ == 0) {
    shutdown(0);
    return;
  }
  std::weak_ptr<Server> weak = weak_from_this();
  // Never cancelled: once the shutdown has run, a second call does nothing.
  main_queue_.post_after(end_of_input_grace_, [weak] {
    if (const auto alive = weak.lock()) alive->shutdown(0);
  });
}

void Server::watch_parent() {
  const std::int64_t parent = process_.parent_pid();
  // Process 1 adopts orphans, so an id of 1 or less means the parent had already gone.
  if (parent <= 1) {
    shutdown(0);
    return;
  }
  std::weak_ptr<Server> weak = weak_from_this();
  // Holds no strong reference and moves the shutdown to the main queue, whichever thread the watch
  // calls it on.
  auto on_exit = [weak] {
    const auto server = weak.lock();
    if (!server) return;
    server->main_queue_.post([weak] {
      if (const auto alive = weak.lock()) alive->shutdown(0);
    });
  };
  parent_source_ = process_.watch_exit(parent, on_exit);
  // The parent may have exited between reading its id and starting the
  // watch: the helper has been handed to another process by now.
  if (process_.parent_pid() != parent) on_exit();
}

void Server::watch_stop_signals() {
  std::weak_ptr<Server> weak = weak_from_this();
  // A stop ends the helper as "shutdown" does: the hooks leave no rendering
  // half written.
  stop_source_ = process_.watch_stop_signals([weak] {
    const auto server = weak.lock();
    if (!server) return;
    server->main_queue_.post([weak] {
      if (const auto alive = weak.lock()) alive->shutdown(0);
    });
  });
}

void Server::read_input() {
  std::weak_ptr<Server> weak = weak_from_this();
  // One byte above the limit, so that a cut line still fails the length check in handle().
  LineSplitter splitter(kMaxLineBytes + 1);
  const auto on_line = [this, &weak](std::string line) {
    // Blocks the reader thread, which stops further reads from standard input until the main
    // thread and the writer catch up.
    backlog_.wait_for_room();
    const auto server = weak.lock();
    if (!server) return;
    backlog_.add_message();
    server->main_queue_.post([weak, line = std::move(line)] {
      const auto alive = weak.lock();
      if (!alive) return;
      alive->handle(line);
      // Taken after handle() returns; a reply completed inside the handler has already been
      // counted by then.
      alive->backlog_.take_message();
    });
  };
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    const std::size_t n = platform::read_standard_input(buffer);
    if (n == 0) break;
    splitter.feed(std::string_view(buffer.data(), n), on_line);
  }
  splitter.finish(on_line);
  if (const auto server = weak.lock()) {
    // Posted behind the last line, so each line read has been handled when end_of_input() looks at
    // the unanswered count.
    server->main_queue_.post([weak] {
      if (const auto alive = weak.lock()) alive->end_of_input();
    });
  }
}

void Server::run() {
  // Both watches are set up before any input is read; with the parent already gone, shutdown runs
  // before the reader starts.
  watch_stop_signals();
  watch_parent();
  reader_ = std::jthread([this] {
    platform::name_thread("stdin-reader");
    read_input();
  });
  main_queue_.run();
  shutdown(0);
  // Reached when shutdown() returned early because an earlier call had already set its flag.
  process_.exit(0);
  std::abort();  // exit() of the running process does not return
}

}  // namespace zintu::voice::protocol
