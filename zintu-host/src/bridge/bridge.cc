#include "bridge/bridge.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <algorithm>
#include <cerrno>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "bridge/session.h"
#include "bridge/tools.h"
#include "control/wire.h"
#include "host/async_runtime.h"
#include "provider_terminals/status_hook.h"
#include "terminal_inbox/terminal_inbox.h"
#include "zintu/os/io.h"
#include "zintu/os/worker_thread.h"
#include "zintu/os/utf8.h"

namespace zintu::bridge {

using host::run_multi_thread;
using host::TaskResult;

namespace {

constexpr std::string_view kMcpUsage = R"(Usage: zintu-host mcp [antigravity-state]

The agents' tool bridge: an MCP server on standard input and output that
forwards each tool call to the host at $ZINTU_CONTROL_ADDR with the control
token in $ZINTU_CONTROL_TOKEN. The host configures every provider tool it
runs to start it; it is not started by hand.

  mcp antigravity-state  run the Antigravity tool's status-line hook
  mcp --help             print this help and exit
)";

constexpr std::size_t kRuntimeWorkers = 2;
// Blocking work: each tool call's wait for the host, and the passes of a
// provider terminal's live inbox delivery.
constexpr std::size_t kBlockingThreads = 8;

// Writes whole messages to standard output, one per line, from any thread.
// Once a write fails the peer is gone and later messages are dropped.
class LineWriter {
 public:
  void write(std::string message) {
    message.push_back('\n');
    std::lock_guard lock(mu_);
    if (failed_) return;
    if (!os::write_all(STDOUT_FILENO, message)) failed_ = true;
  }

 private:
  std::mutex mu_;
  bool failed_ = false;  // guarded by mu_
};

// Serves the session: lines are read on `reader`, a thread of their own,
// and handed, in order, to the session on a strand of the runtime. The end
// of the input ends the task once every line before it has been handled and
// the blocking pool has finished its work (tool calls, inbox passes), since
// that work may still post to the runtime.
// The session whose waiting tool calls an ending signal answers, once it is open.
struct Terminating {
  std::mutex mu;
  std::shared_ptr<Session> session;  // guarded by mu
};

// The signals that end the bridge when its agent's run is stopped: a
// cancelled run's process group gets SIGINT (and SIGKILL a while later), and
// SIGTERM is what ends a program by hand. (A stopping host cuts the calls it
// has in hand, which their waits answer as it stopped, before it kills the
// groups of its runs.)
sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Waits for SIGTERM or SIGINT (blocked in every thread of the bridge) until
// asked to stop. Either answers every tool call still waiting for the host
// as a lost connection to the host does, then ends the bridge as that signal
// does: the bridge that ends answers no later call, and the host may not.
void await_termination(const std::stop_token& stop, const std::shared_ptr<Terminating>& terminating) {
  const sigset_t ending = ending_signals();
  const timespec tick{0, 200'000'000};
  while (!stop.stop_requested()) {
    const int received = ::sigtimedwait(&ending, nullptr, &tick);
    if (received != SIGTERM && received != SIGINT) continue;
    {
      std::lock_guard lock(terminating->mu);
      if (terminating->session) {
        terminating->session->answer_waiting_calls(error_result(std::string(control::kStoppedBeforeAnswer)));
      }
    }
    ::signal(received, SIG_DFL);
    ::pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
    ::raise(received);
  }
}

void serve_bridge(BridgeSettings settings, const EnvRead& env, boost::asio::io_context& context,
                  boost::asio::thread_pool& blocking, os::WorkerThread& reader,
                  const std::shared_ptr<Terminating>& terminating, std::function<void(TaskResult)> complete) {
  auto shared = std::make_shared<const BridgeSettings>(std::move(settings));
  auto tools = build_tool_router(
      [shared](control::Operation operation) { return control::control_call(*shared, std::move(operation)); },
      blocking);
  if (!tools) return complete(std::unexpected(std::move(tools.error())));
  auto writer = std::make_shared<LineWriter>();
  auto strand = boost::asio::make_strand(context);
  auto session = std::make_shared<Session>(std::move(*tools),
                                           [writer](std::string message) { writer->write(std::move(message)); });
  {
    std::lock_guard lock(terminating->mu);
    terminating->session = session;
  }
  // The live delivery of a provider terminal's notes: started once the
  // session is open, aborted when its input ends. Used on the strand only.
  struct Inbox {
    bool started = false;
    std::optional<terminal_inbox::LiveDelivery> delivery;
  };
  auto inbox = std::make_shared<Inbox>();
  auto receive = [session, inbox, shared, env, context = &context, blocking = &blocking](const std::string& line) {
    session->receive(line);
    if (inbox->started || session->opening() == Opening::NotYet) return;
    inbox->started = true;
    inbox->delivery = terminal_inbox::from_env(*context, *blocking, *shared, env);
  };

  // The reader holds the strand only while it reads: the runtime ends once
  // `complete` is called, and a strand must not outlive it.
  auto read_lines = [strand = std::optional(strand), session, inbox, receive, &blocking,
                     complete]() mutable {
    std::string pending;
    int read_error = 0;
    char buf[65536];
    for (;;) {
      const ssize_t n = os::retry_eintr([&] { return ::read(STDIN_FILENO, buf, sizeof buf); });
      if (n < 0) read_error = errno;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        boost::asio::post(*strand, [receive, line = pending.substr(start, end - start)] { receive(line); });
      }
      pending.erase(0, start);
    }
    if (!pending.empty()) boost::asio::post(*strand, [receive, line = std::move(pending)] { receive(line); });
    // Runs after every line above: the session has ended.
    auto finished = std::make_shared<std::promise<TaskResult>>();
    std::future<TaskResult> outcome = finished->get_future();
    boost::asio::post(*strand, [session, inbox, read_error, finished] {
      if (inbox->delivery) inbox->delivery->abort();
      inbox->delivery.reset();
      if (session->opening() != Opening::NotYet) return finished->set_value({});
      if (read_error != 0) {
        return finished->set_value(
            std::unexpected(AppError::wrap(os_failure(read_error), "Could not read the tool session's input")));
      }
      finished->set_value(std::unexpected(AppError::from_text(std::string(kInputEndedEarly))));
    });
    strand.reset();
    TaskResult result = outcome.get();
    blocking.join();
    complete(std::move(result));
  };
  auto started = os::WorkerThread::start("zintu-mcp-read", os::Overdue::Wait, std::move(read_lines));
  if (!started) {
    complete(std::unexpected(AppError::wrap(std::move(started.error()), "Could not start the tool session's reader")));
    return;
  }
  reader = std::move(*started);
}

std::optional<std::string> unicode_var(const EnvRead& env, std::string_view name) {
  auto value = env(name);
  if (value && !os::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

[[nodiscard]] std::expected<BridgeSettings, AppError> settings_from_env(const EnvRead& env) {
  auto address = unicode_var(env, "ZINTU_CONTROL_ADDR");
  if (!address) return fail(kAddressMissing);
  auto parsed = os::SocketAddress::parse(*address);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto token = unicode_var(env, "ZINTU_CONTROL_TOKEN");
  if (!token) return fail(kCredentialMissing);
  return BridgeSettings{*parsed, std::move(*token)};
}

[[nodiscard]] std::expected<void, AppError> run_bridge(std::span<const std::string> args, const EnvRead& env) {
  // A closed standard output (or formatter input) is an ordinary write failure.
  ::signal(SIGPIPE, SIG_IGN);
  if (args.size() > 1 && args[1] == "antigravity-state") return provider_terminals::run_status_hook();
  auto settings = settings_from_env(env);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // The ending signals are blocked before any thread starts, so that only
  // their waiter takes them.
  const sigset_t ending = ending_signals();
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &ending, &before);
  auto terminating = std::make_shared<Terminating>();
  auto waiter = os::WorkerThread::start("zintu-mcp-term", os::Overdue::Reap, [terminating](std::stop_token stop) {
    await_termination(stop, terminating);
  });
  if (!waiter) {
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return std::unexpected(std::move(waiter.error()));
  }
  boost::asio::thread_pool blocking(kBlockingThreads);
  // Reads until the input ends: the session has ended then.
  os::WorkerThread reader;
  TaskResult result = run_multi_thread(kRuntimeWorkers, [&](boost::asio::io_context& context, std::function<void(TaskResult)> complete) {
    serve_bridge(std::move(*settings), env, context, blocking, reader, terminating, std::move(complete));
  });
  (void)reader.join(os::kDropWait, "reading the tool session's input");
  blocking.join();
  (void)waiter->stop(os::kDropWait, "waiting for the signals that end the bridge");
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return result;
}

int run_mcp_program(std::span<const std::string> args, const EnvRead& env, std::ostream& out, std::ostream& err) {
  const auto help_word = [](std::string_view word) { return word == "--help" || word == "-h"; };
  if (!args.empty() && std::ranges::any_of(args.subspan(1), help_word)) {
    out << kMcpUsage;
    return 0;
  }
  auto result = run_bridge(args, env);
  if (result) return 0;
  err << "Error: " << result.error().report() << '\n';
  return 1;
}

}  // namespace zintu::bridge
