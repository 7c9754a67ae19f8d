/*
 * Runs the loop that carries pending notes from the host into a provider's terminal. from_env
 * reads the configured routes once and starts the loop if it finds one; schedule_pass waits on a
 * timer, hands run_delivery_pass to the blocking pool and brings the outcome back to the runtime.
 * A pass opens its routes before it asks the host, then writes the items to them. The LiveDelivery
 * handle and the loop share one State, and both can set its stop flag. A failed pass or an abort
 * ends the loop for good.
 */
#include "terminal_inbox/terminal_inbox.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "control/reads.h"
#include "zintu/json/codec.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/launch/provider_facts.h"
#include "zintu/os/io.h"
#include "zintu/os/utf8.h"

namespace zintu::terminal_inbox {

namespace {

// Bounds one blocked send on the Claude socket; no receive limit goes with it, as this route reads
// nothing back.
constexpr std::chrono::seconds kClaudeWriteLimit{2};

AppError inbox_os_error(int err) { return AppError::from_failure(os_failure(err)); }

// Gives null for a value that is not an object as well as for a missing key, so a reply of an
// unexpected shape is handled like one without the member.
const json::Value* member_of(const json::Value& value, std::string_view key) {
  const json::Object* object = value.if_object();
  return object ? object->find(key) : nullptr;
}

std::optional<ClaudeInbox> claude_from_env(const EnvLookup& env) {
  if (env("ZINTU_TUI_PROVIDER") != providers::provider_facts(domain::Provider::Claude).id) return std::nullopt;
  std::optional<std::string> socket = env("CLAUDE_CODE_MESSAGING_SOCKET");
  std::optional<std::string> token = env("CLAUDE_CODE_MESSAGING_TOKEN");
  if (!socket || !socket->starts_with('/')) return std::nullopt;
  // The token goes into a JSON line and so has to be UTF-8, while the socket path reaches the
  // kernel as raw bytes. An empty token counts as missing; one of 1024 bytes still passes.
  if (!token || !os::is_valid_utf8(*token) || token->empty() || token->size() > kMostClaudeTokenBytes) {
    return std::nullopt;
  }
  return ClaudeInbox{std::move(*socket), std::move(*token)};
}

std::optional<control::ConnectionInfo> codex_from_env(const EnvLookup& env) {
  if (env("ZINTU_TUI_PROVIDER") != providers::provider_facts(domain::Provider::Codex).id) return std::nullopt;
  std::optional<std::string> path = env("ZINTU_CODEX_INBOX");
  if (!path || !path->starts_with('/')) return std::nullopt;
  // The file is read while the routes are built and not again by the passes, which keep using the
  // address and token found now.
  return read_codex_connection(*path);
}

std::optional<provider_terminals::AntigravityInboxConfig> antigravity_from_env(const EnvLookup& env) {
  const std::optional<std::string> provider = env("ZINTU_TUI_PROVIDER");
  std::optional<std::string> path = env("ZINTU_ANTIGRAVITY_INBOX");
  // A path that is not UTF-8 is handled as if the variable were unset.
  if (path && !os::is_valid_utf8(*path)) path.reset();
  auto config = provider_terminals::read_antigravity_inbox_config(provider, path);
  if (!config) return std::nullopt;
  return std::move(*config);
}

}  // namespace

std::optional<control::ConnectionInfo> read_codex_connection(const std::string& path) {
  // O_NOFOLLOW makes open fail when the last part of the path is a link. The checks below use
  // fstat on the open descriptor, so they hold for the very file that is read, even if the path is
  // replaced meanwhile.
  UniqueFd fd(os::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  // Mode 0600 passes; 0640 leaves 040 after the mask and is refused.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 ||
      static_cast<std::size_t>(st.st_size) > kMostCodexConnectionBytes || st.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  auto bytes = os::read_bounded(fd.get(), kMostCodexConnectionBytes);
  // The size is tested again because the file can grow between fstat and the read.
  if (!bytes || bytes->size() > kMostCodexConnectionBytes) return std::nullopt;
  auto value = json::parse_value(*bytes);
  if (!value) return std::nullopt;
  const json::Value* address = member_of(*value, "address");
  const json::Value* token = member_of(*value, "token");
  if (!address || !address->if_string() || !token || !token->if_string()) return std::nullopt;
  auto parsed = os::SocketAddress::parse(*address->if_string());
  if (!parsed) return std::nullopt;
  control::ConnectionInfo info{*parsed, *token->if_string()};
  if (!codex_connection_is_valid(info)) return std::nullopt;
  return info;
}

NativeInbox native_inbox_from_env(const EnvLookup& env) {
  NativeInbox inbox;
  inbox.claude = claude_from_env(env);
  inbox.codex = codex_from_env(env);
  inbox.grok = grok_inbox_from_env(env);
  inbox.antigravity = antigravity_from_env(env);
  return inbox;
}

[[nodiscard]] std::expected<InboxDelivery, AppError> format_peer_notice(const domain::Message& message) {
  auto text = control::peer_notice_text(message);
  if (!text) return std::unexpected(std::move(text.error()));
  return InboxDelivery{message.id.to_string(), std::move(*text)};
}

[[nodiscard]] std::expected<UniqueFd, AppError> connect_claude_inbox(const ClaudeInbox& inbox) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A path that leaves no room for the closing zero gets the same error as a failed connect.
  if (!fd.valid() || inbox.socket.size() >= sizeof address.sun_path) return fail("Provider inbox is unavailable");
  std::memcpy(address.sun_path, inbox.socket.data(), inbox.socket.size());
  if (os::retry_eintr([&] {
        return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
      }) != 0) {
    return fail("Provider inbox is unavailable");
  }
  timeval tv{};
  tv.tv_sec = kClaudeWriteLimit.count();
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(inbox_os_error(errno));
  }
  return fd;
}

// Takes the connection by value, so it closes on return and the next item needs a new one. Success
// means that the socket took the bytes; no answer is awaited.
[[nodiscard]] std::expected<void, AppError> send_claude_inbox(const ClaudeInbox& inbox, UniqueFd connection,
                                                const InboxDelivery& delivery) {
  json::Object auth;
  auth.push_back("type", "auth");
  auth.push_back("token", inbox.token);
  json::Object content;
  content.push_back("role", "user");
  content.push_back("content", delivery.text);
  json::Object user;
  user.push_back("type", "user");
  user.push_back("message", std::move(content));
  // Both lines go out in one call, auth first. JSON escapes a line break inside the text, so a
  // note of several lines still makes one line here.
  const std::string lines =
      json::to_text(json::Value(std::move(auth))) + "\n" + json::to_text(json::Value(std::move(user))) + "\n";
  if (auto sent = os::send_all(connection.get(), lines); !sent) return std::unexpected(inbox_os_error(sent.error()));
  return {};
}

[[nodiscard]] std::expected<void, AppError> run_delivery_pass(const NativeInbox& inbox, const HostInboxCall& ask_host) {
  // Open the routes; one that answers nothing sits this pass out.
  std::optional<UniqueFd> claude;
  // This route has no "not now" outcome: the socket connects or the pass fails.
  if (inbox.claude) {
    auto connected = connect_claude_inbox(*inbox.claude);
    if (!connected) return std::unexpected(std::move(connected.error()));
    claude = std::move(*connected);
  }
  std::optional<CodexInboxConnection> codex;
  if (inbox.codex) {
    auto connected = connect_codex_inbox(*inbox.codex);
    if (!connected) return std::unexpected(std::move(connected.error()));
    // The expected holds an optional, so an app-server without a fitting thread leaves `codex`
    // empty and is no error.
    codex = std::move(*connected);
  }
  std::optional<GrokConnection> grok;
  if (inbox.grok) {
    auto opened = open_grok_session(*inbox.grok);
    if (!opened) return std::unexpected(std::move(opened.error()));
    grok = std::move(*opened);
  }
  std::optional<AntigravityRoute> antigravity;
  if (inbox.antigravity) {
    auto prepared = prepare_antigravity_inbox(*inbox.antigravity);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    antigravity = std::move(*prepared);
  }
  // No inbox can take a note now: the host is not asked.
  if (!claude && !codex && !grok && !antigravity) return {};

  // The pending items, the peer notice first.
  auto reply = ask_host();
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Holds at most two items, the message and the job; with neither, the opened connections close
  // with no note written.
  std::vector<InboxDelivery> items;
  if (const json::Value* message = member_of(*reply, "message"); message && !message->is_null()) {
    // Decoded even when the host supplies the wording, since the item's id comes from the message;
    // one that cannot be decoded fails the pass.
    auto decoded = json::from_value<domain::Message>(*message);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // The host words each note (a channel post differs from a teammate's
    // message); a reply without the text gets the peer notice.
    if (const json::Value* text = member_of(*reply, "notice"); text && text->if_string()) {
      items.push_back({decoded->id.to_string(), *text->if_string()});
    } else {
      auto notice = format_peer_notice(*decoded);
      if (!notice) return std::unexpected(std::move(notice.error()));
      items.push_back(std::move(*notice));
    }
  }
  if (const json::Value* job = member_of(*reply, "job")) {
    const json::Value* id = member_of(*job, "id");
    const json::Value* notice = member_of(*job, "notice");
    // A job without a string id and notice is passed over, while a malformed message fails the
    // pass.
    if (id && id->if_string() && notice && notice->if_string()) {
      items.push_back({*id->if_string(), *notice->if_string()});
    }
  }

  // Each item to every open route; the first failure ends the pass.
  for (const InboxDelivery& item : items) {
    // Tests inbox.claude, not `claude`: the local optional is empty after the first item because
    // its connection is spent, and that must lead to a new connection, not to a skipped route.
    // With a message and a job, the message uses the connection opened above and the job a fresh
    // one.
    if (inbox.claude) {
      if (!claude) {
        auto connected = connect_claude_inbox(*inbox.claude);
        if (!connected) return std::unexpected(std::move(connected.error()));
        claude = std::move(*connected);
      }
      auto sent = send_claude_inbox(*inbox.claude, std::move(*claude), item);
      // Moving out of the optional leaves it engaged with a moved-from descriptor; without the
      // reset the next item would be sent on that instead of reconnecting.
      claude.reset();
      if (!sent) return sent;
    }
    // Unlike Claude's, the three routes from here on use what was opened above for both items.
    if (codex) {
      if (auto queued = queue_codex_message(*codex, item); !queued) return queued;
    }
    if (grok) {
      if (auto delivered = deliver_grok_note(*grok, item); !delivered) return delivered;
    }
    if (antigravity) {
      if (auto sent = send_antigravity_message(*antigravity, item); !sent) return sent;
    }
  }
  return {};
}

// ----- the loop -----

struct LiveDelivery::State {
  // The loop and its handlers hold shares of State too, so dropping the LiveDelivery handle does
  // not stop the loop; abort does.
  explicit State(boost::asio::io_context& context) : timer(context) {}
  boost::asio::steady_timer timer;  // used on the runtime's threads only
  // Atomic because abort and stopped may be called on a thread that is not the runtime's.
  std::atomic<bool> stopped{false};
};

// The exchange lets one caller through, so a second abort, or one after a failed pass, does
// nothing.
void LiveDelivery::abort() {
  if (state_->stopped.exchange(true)) return;
  // The cancel is posted because a timer must not be used from two threads at once. The handler
  // holds its own share of State, which thus lives until the cancel has run.
  boost::asio::post(state_->timer.get_executor(), [state = state_] { state->timer.cancel(); });
}

bool LiveDelivery::stopped() const { return state_->stopped.load(); }

namespace {

struct Loop {
  std::shared_ptr<LiveDelivery::State> state;
  // A bare pointer, so the pool must outlive the loop.
  boost::asio::thread_pool* blocking;
  std::shared_ptr<const NativeInbox> inbox;
  HostInboxCall ask_host;
  LoopSettings settings;
};

// One round: timer, blocking pool, back to the runtime, and from there the next round. The timer
// is set again after a pass has ended, so passes cannot overlap: with an interval of 1000 ms, a
// pass of 300 ms puts about 1.3 s between two starts.
void schedule_pass(std::shared_ptr<Loop> loop) {
  loop->state->timer.expires_after(loop->settings.interval);
  loop->state->timer.async_wait([loop](const boost::system::error_code& ec) {
    // A cancelled wait arrives with `ec` set. The flag covers an abort that comes when the timer
    // has already expired and its handler is queued without an error.
    if (ec || loop->state->stopped.load()) return;
    boost::asio::post(*loop->blocking, [loop] {
      bool ok = false;
      // An exception leaving a thread_pool handler would end the process through std::terminate.
      try {
        ok = run_delivery_pass(*loop->inbox, loop->ask_host).has_value();
      } catch (...) {
        ok = false;  // a pass that ends abnormally counts as a failed one
      }
      boost::asio::post(loop->state->timer.get_executor(), [loop, ok] {
        // During a pass no wait is pending, so abort's cancel has nothing to end; this test is
        // what keeps the next round from being scheduled.
        if (loop->state->stopped.load()) return;  // aborted meanwhile: nothing is said
        if (ok) return schedule_pass(loop);
        // Set before the report, so a callback that asks stopped() gets true. The pass's own error
        // is not passed on; the line is the same for every failure.
        loop->state->stopped.store(true);
        loop->settings.report(kDeliveryStopped);
      });
    });
  });
}

}  // namespace

LiveDelivery run_live_terminal_delivery(boost::asio::io_context& context, boost::asio::thread_pool& blocking,
                                        std::shared_ptr<const NativeInbox> inbox, HostInboxCall ask_host,
                                        LoopSettings settings) {
  // Filled in before the settings move into the Loop, because schedule_pass calls `report` without
  // testing it.
  if (!settings.report) {
    settings.report = [](std::string_view line) {
      (void)os::write_all(STDERR_FILENO, std::string(line) + "\n");
    };
  }
  auto state = std::make_shared<LiveDelivery::State>(context);
  auto loop = std::make_shared<Loop>(Loop{state, &blocking, std::move(inbox), std::move(ask_host), std::move(settings)});
  // Posted, so that the timer is first touched on the runtime's threads. The first pass comes one
  // interval later, not at once.
  boost::asio::post(context, [loop] { schedule_pass(loop); });
  return LiveDelivery(state);
}

std::optional<LiveDelivery> from_env(boost::asio::io_context& context, boost::asio::thread_pool& blocking,
                                     const control::ConnectionInfo& control, const EnvLookup& env,
                                     LoopSettings settings) {
  auto inbox = std::make_shared<const NativeInbox>(native_inbox_from_env(env));
  // Without a route nothing is posted and the host is not called.
  if (inbox->empty()) return std::nullopt;
  // Captures the connection info by value, since the calls come long after this function has
  // returned and its reference may be gone.
  HostInboxCall ask_host = [control] {
    return control::control_call(control, control::Operation{control::Operation::TerminalInbox{}});
  };
  return run_live_terminal_delivery(context, blocking, std::move(inbox), std::move(ask_host), std::move(settings));
}

}  // namespace zintu::terminal_inbox
