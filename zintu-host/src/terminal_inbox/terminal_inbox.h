#pragma once
// Live terminal delivery, inside the tool bridge of a provider terminal.
// `from_env` finds the terminal's native inboxes from the bridge's
// environment (the Claude Code messaging socket, the Codex app-server's
// connection file, the Grok leader socket, the Antigravity inbox file) and,
// when there is one, starts the delivery loop: every second one pass opens the
// inboxes, and only when one can take a note asks the host for pending notes
// (the control operation TerminalInbox) and writes each into every open inbox.
// The first failed pass stops delivery for the bridge's life with one line on
// standard error; the notes stay readable through zintu_team.
//
// The loop runs on the bridge's asynchronous runtime; each pass runs on its
// blocking pool, never two at once.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control/wire.h"
#include "provider_terminals/private_state.h"
#include "terminal_inbox/antigravity.h"
#include "terminal_inbox/codex.h"
#include "terminal_inbox/delivery.h"
#include "terminal_inbox/grok.h"
#include "zintu/domain/message.h"
#include "zintu/error/app_error.h"
#include "zintu/os/unique_fd.h"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace zintu::terminal_inbox {

inline constexpr std::string_view kDeliveryStopped =
    "Zintu live terminal delivery stopped. Coordination notes remain available through zintu_team.";
inline constexpr std::size_t kMostClaudeTokenBytes = 1024;
inline constexpr std::size_t kMostCodexConnectionBytes = 2048;

//! Claude Code's messaging socket, as Claude Code gives it to its tool servers.
struct ClaudeInbox {
  std::string socket;
  std::string token;
};

//! The inbox routes of one provider terminal; normally only its own
//! provider's member is present.
struct NativeInbox {
  std::optional<ClaudeInbox> claude;
  std::optional<control::ConnectionInfo> codex;
  std::optional<GrokInbox> grok;
  std::optional<provider_terminals::AntigravityInboxConfig> antigravity;

  bool empty() const { return !claude && !codex && !grok && !antigravity; }
};

//! The routes the environment configures; a missing or malformed variable or
//! file only leaves its member out.
NativeInbox native_inbox_from_env(const EnvLookup& env);

//! The Codex connection file at `path`: a private regular file of this user
//! (not a link), at most 2048 bytes, naming the loopback listener.
std::optional<control::ConnectionInfo> read_codex_connection(const std::string& path);

//! The peer notice of a coordination message from an agent: "Peer notice has
//! no agent author" or "Invalid peer notice" otherwise.
[[nodiscard]] std::expected<InboxDelivery, AppError> format_peer_notice(const domain::Message& message);

//! The Claude route: connects ("Provider inbox is unavailable"), then writes
//! the auth line and the user message line and closes.
[[nodiscard]] std::expected<UniqueFd, AppError> connect_claude_inbox(const ClaudeInbox& inbox);
[[nodiscard]] std::expected<void, AppError> send_claude_inbox(const ClaudeInbox& inbox, UniqueFd connection,
                                                const InboxDelivery& delivery);

//! One pass; `ask_host` sends TerminalInbox and gives its value.
using HostInboxCall = std::function<std::expected<json::Value, AppError>()>;
[[nodiscard]] std::expected<void, AppError> run_delivery_pass(const NativeInbox& inbox, const HostInboxCall& ask_host);

//! The running delivery loop; `abort` ends it without a word (a pass already
//! running finishes, and its result is dropped).
class LiveDelivery {
 public:
  struct State;
  explicit LiveDelivery(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void abort();
  //! Whether the loop has stopped (after a failed pass, or aborted).
  bool stopped() const;

 private:
  std::shared_ptr<State> state_;
};

struct LoopSettings {
  //! The pause before each pass.
  std::chrono::milliseconds interval{1000};
  //! Where the stop line goes (standard error).
  std::function<void(std::string_view line)> report;
};

//! Starts the loop over `inbox` on `context`, its passes on `blocking`.
LiveDelivery run_live_terminal_delivery(boost::asio::io_context& context, boost::asio::thread_pool& blocking,
                                        std::shared_ptr<const NativeInbox> inbox, HostInboxCall ask_host,
                                        LoopSettings settings = {});

//! The bridge's entry: the loop for the environment's inboxes with the
//! bridge's control client, or nothing when the terminal has no inbox.
std::optional<LiveDelivery> from_env(boost::asio::io_context& context, boost::asio::thread_pool& blocking,
                                     const control::ConnectionInfo& control, const EnvLookup& env,
                                     LoopSettings settings = {});

}  // namespace zintu::terminal_inbox
