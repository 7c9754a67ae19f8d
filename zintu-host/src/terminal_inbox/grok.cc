/*
 * Pushes notes into a Grok terminal's session over its leader's Unix stream socket, in
 * length-prefixed JSON frames. grok_inbox_from_env turns the bridge's environment into a
 * GrokInbox; open_grok_session checks the socket file, connects, registers and tests the roster;
 * deliver_grok_note then sends prompts over the connection that came back. Requests travel as
 * JSON-RPC text inside an "acp" envelope. A session that cannot take a note now gives an empty
 * optional, while a failure gives an error, and run_delivery_pass treats the two differently.
 */
#include "terminal_inbox/grok.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "zintu/json/reader.h"
#include "zintu/json/uuid.h"
#include "zintu/json/writer.h"
#include "zintu/launch/provider_facts.h"
#include "zintu/os/io.h"
#include "zintu/os/paths.h"
#include "zintu/os/utf8.h"

namespace zintu::terminal_inbox {

namespace {

using Clock = std::chrono::steady_clock;

// id_is matches answers to requests by these ids, so a roster answer, which carries 1, cannot pass
// for the prompt's answer, which carries 2.
constexpr std::uint64_t kRosterId = 1;
constexpr std::uint64_t kPromptId = 2;

AppError system_error(int err) { return AppError::from_failure(os_failure(err)); }

// Loops because a stream socket may hand over fewer bytes than asked: a 10-byte body can arrive as
// 4 and then 6. With n = 0 it succeeds without touching the socket.
[[nodiscard]] std::expected<void, AppError> read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = os::retry_eintr([&] { return ::recv(fd, out, n, 0); });
    if (got < 0) return std::unexpected(system_error(errno));
    // recv gives 0 once the peer has closed its side; without this exit the loop would spin, as n
    // would no longer shrink.
    if (got == 0) return fail("failed to fill whole buffer");
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

// Splits the limit into whole seconds and a rest in microseconds, since tv_usec must stay below
// one million: 1500 ms gives tv_sec 1 and tv_usec 500000. The limit bounds one blocking socket
// call, not a whole frame, and 0 would mean no limit.
[[nodiscard]] std::expected<void, AppError> set_timeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(system_error(errno));
  }
  return {};
}

bool member_is_text(const json::Value& value, std::string_view key, std::string_view text) {
  const json::Value* m = member(value, key);
  return m && m->if_string() && *m->if_string() == text;
}

// A missing member fails the test whatever `expected` is, so a roster entry without isWorktree is
// not taken as one with false.
bool member_is_bool(const json::Value& value, std::string_view key, bool expected) {
  const json::Value* m = member(value, key);
  return m && m->if_bool() && *m->if_bool() == expected;
}

bool id_is(const json::Value& message, std::uint64_t id) {
  const json::Value* m = member(message, "id");
  return m && m->if_u64() && *m->if_u64() == id;
}

// The request is turned into text first and that text becomes the string `payload`, so its quotes
// are escaped twice: one quote in a note takes 4 bytes in the frame. write_grok_frame measures
// this final size.
[[nodiscard]] std::expected<void, AppError> send_grok_request(int fd, std::uint64_t id, std::string_view method,
                                                json::Object params) {
  json::Object request;
  request.push_back("jsonrpc", "2.0");
  request.push_back("id", id);
  request.push_back("method", method);
  request.push_back("params", std::move(params));
  json::Object envelope;
  envelope.push_back("type", "acp");
  envelope.push_back("payload", json::to_text(json::Value(std::move(request))));
  return write_grok_frame(fd, json::Value(std::move(envelope)));
}

// The next "acp" answer; frames of other types give nothing.
[[nodiscard]] std::expected<std::optional<json::Value>, AppError> read_acp_answer(int fd) {
  auto frame = read_grok_frame(fd);
  if (!frame) return std::unexpected(std::move(frame.error()));
  // Both wait loops read on after an empty result, whereas an error ends them.
  if (!member_is_text(*frame, "type", "acp")) return std::nullopt;
  const json::Value* payload = member(*frame, "payload");
  if (!payload || !payload->if_string()) return fail("Invalid Grok response");
  auto message = json::parse_value(*payload->if_string());
  if (!message) return std::unexpected(std::move(message.error()));
  return std::move(*message);
}

// Whether the roster shows the terminal's session alone, local, in this
// folder and ready.
bool roster_admits(const json::Array& sessions, const GrokInbox& inbox) {
  const json::Value* resident = nullptr;
  for (const json::Value& session : sessions) {
    // Entries that are not resident do not count. A second resident refuses the roster even if one
    // of the two is this terminal's session.
    if (!member_is_bool(session, "resident", true)) continue;
    if (resident) return false;
    resident = &session;
  }
  if (!resident) return false;
  const json::Value* origin = member(*resident, "origin");
  const json::Value* cwd = member(*resident, "cwd");
  // Each condition needs its member present with the right type, so an entry that lacks one is
  // refused.
  return member_is_text(*resident, "sessionId", inbox.session_id) && origin && origin->is_object() &&
         member_is_text(*origin, "kind", "local") && member_is_bool(*resident, "isWorktree", false) && cwd &&
         cwd->if_string() && os::same_path(*cwd->if_string(), inbox.cwd) &&
         (member_is_text(*resident, "activity", "working") || member_is_text(*resident, "activity", "idle"));
}

// Whether a queue-changed notification lists `text` for the session.
bool queue_lists(const json::Value& message, const std::string& session_id, const std::string& text) {
  // No request id is looked at here: the session and the exact text identify the note, so an entry
  // with altered text does not count.
  if (!member_is_text(message, "method", kGrokQueueChangedNotification)) return false;
  const json::Value* params = member(message, "params");
  if (!params || !member_is_text(*params, "sessionId", session_id)) return false;
  const json::Value* entries = member(*params, "entries");
  if (!entries || !entries->if_array()) return false;
  for (const json::Value& entry : *entries->if_array()) {
    if (entry.is_object() && member_is_text(entry, "text", text)) return true;
  }
  return false;
}

}  // namespace

// The name is copied because getenv needs a closing zero, which a string_view does not promise. A
// variable set to nothing gives an empty string, not an absent value.
std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

[[nodiscard]] std::expected<void, AppError> write_grok_frame(int fd, const json::Value& value) {
  const std::string text = json::to_text(value);
  // Tested before the header goes out, since a refusal after it would leave the leader waiting for
  // a body. It also keeps the size within the 32 bits of the cast below.
  if (text.size() > kMostGrokRequestBytes) return fail("Grok inbox request is too large");
  const auto n = static_cast<std::uint32_t>(text.size());
  // A body of 300 bytes is 0x12C, so the header is 00 00 01 2C.
  const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  if (auto sent = os::send_all(fd, std::string_view(header, 4)); !sent) {
    return std::unexpected(system_error(sent.error()));
  }
  if (auto sent = os::send_all(fd, text); !sent) return std::unexpected(system_error(sent.error()));
  return {};
}

[[nodiscard]] std::expected<json::Value, AppError> read_grok_frame(int fd) {
  // Unsigned, so that a byte of 0x80 or more is not sign-extended when widened. The header 00 00
  // 01 2C gives 256 + 44 = 300.
  unsigned char header[4];
  if (auto read = read_exact(fd, reinterpret_cast<char*>(header), 4); !read) {
    return std::unexpected(std::move(read.error()));
  }
  const std::size_t n = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                        (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  // Tested before the allocation, as four header bytes can announce almost 4 GiB. The body stays
  // unread, so the stream no longer stands at a frame boundary and must not be read again.
  if (n > kMostGrokResponseBytes) return fail("Grok inbox response is too large");
  std::string body(n, '\0');
  if (auto read = read_exact(fd, body.data(), n); !read) return std::unexpected(std::move(read.error()));
  return json::parse_value(body);
}

std::optional<GrokInbox> grok_inbox_from_env(const EnvLookup& env) {
  const std::optional<std::string> provider = env("ZINTU_TUI_PROVIDER");
  // An unset variable compares unequal to the id and returns here too.
  if (provider != providers::provider_facts(domain::Provider::Grok).id) return std::nullopt;
  std::optional<std::string> socket = env("GROK_LEADER_SOCKET");
  std::optional<std::string> session = env("GROK_SESSION_ID");
  if (!socket || !session || !os::is_valid_utf8(*session) || !uuid_refusal(*session, nullptr).empty()) {
    return std::nullopt;
  }
  std::string cwd(4096, '\0');
  // getcwd reports ERANGE when the buffer is too small, so it grows from 4096 to 8192 and onward;
  // other errors, such as a removed folder, leave the terminal without this inbox.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return std::nullopt;
    cwd.resize(cwd.size() * 2);
  }
  // Cuts off the zero bytes behind the path, which would otherwise count as part of the string.
  cwd.resize(std::strlen(cwd.c_str()));
  return GrokInbox{std::move(*socket), std::move(*session), std::move(cwd)};
}

[[nodiscard]] std::expected<std::optional<GrokConnection>, AppError> open_grok_session(const GrokInbox& inbox,
                                                                         const GrokTimeouts& timeouts) {
  if (!os::is_absolute_path(inbox.leader_socket)) return fail("Invalid Grok inbox path");
  const std::optional<std::string> parent = os::parent_path(inbox.leader_socket);
  if (!parent) return fail("Missing inbox directory");
  struct stat dir {};
  struct stat sock {};
  // lstat does not follow a link at the end of the path, so a link in place of the socket or its
  // folder fails the type tests below.
  if (::lstat(parent->c_str(), &dir) != 0) return std::unexpected(system_error(errno));
  if (::lstat(inbox.leader_socket.c_str(), &sock) != 0) return std::unexpected(system_error(errno));
  // The mask tests the rights of group and others on the folder: mode 0700 passes, while 0750
  // leaves 050 and is refused.
  if (!S_ISDIR(dir.st_mode) || (dir.st_mode & 077) != 0 || !S_ISSOCK(sock.st_mode) || sock.st_uid != dir.st_uid ||
      dir.st_uid != ::geteuid()) {
    return fail("Invalid Grok inbox ownership");
  }

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The test with >= keeps room for the closing zero, which the zeroed address supplies: where
  // sun_path has 108 bytes, the longest path is 107.
  if (inbox.leader_socket.size() >= sizeof address.sun_path) return std::unexpected(system_error(ENAMETOOLONG));
  std::memcpy(address.sun_path, inbox.leader_socket.data(), inbox.leader_socket.size());
  // The connection owns the descriptor from here on, so the early returns below close it; `fd` is
  // a plain copy for the calls.
  GrokConnection connection{inbox.session_id, UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  const int fd = connection.stream.get();
  if (fd < 0) return std::unexpected(system_error(errno));
  if (os::retry_eintr([&] { return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address); }) != 0) {
    return std::unexpected(system_error(errno));
  }
  if (auto set = set_timeouts(fd, timeouts.io); !set) return std::unexpected(std::move(set.error()));

  json::Object registration;
  registration.push_back("type", "register");
  registration.push_back("client_type", "zintu-inbox");
  registration.push_back("mode", "stdio");
  registration.push_back("capabilities", json::Object());
  if (auto sent = write_grok_frame(fd, json::Value(std::move(registration))); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  // The answer to the registration must be the very next frame; the wait for the roster below, by
  // contrast, skips frames it does not want.
  auto registered = read_grok_frame(fd);
  if (!registered) return std::unexpected(std::move(registered.error()));
  if (!member_is_text(*registered, "type", "registered")) return fail("Grok inbox registration failed");
  // Not ready is no failure: the pass goes on with its other routes and a later pass tries again,
  // whereas an error would stop the delivery loop.
  if (!member_is_bool(*registered, "ready", true)) return std::nullopt;

  if (auto sent = send_grok_request(fd, kRosterId, kGrokRosterMethod, {}); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  const auto start = Clock::now();
  json::Value roster;
  for (;;) {
    // Checked between frames, so it ends a wait in which the leader keeps sending other things. If
    // the leader falls silent, the socket time-out makes read_acp_answer fail with a system error
    // instead.
    if (Clock::now() - start >= timeouts.wait) return fail("Grok session roster timed out");
    auto answer = read_acp_answer(fd);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (*answer && id_is(**answer, kRosterId)) {
      roster = std::move(**answer);
      break;
    }
  }
  // The list sits two levels deep, at result.result.sessions; an answer without that path ends as
  // an error, not as a session that is not ready.
  const json::Value* outer = member(roster, "result");
  const json::Value* inner = outer ? member(*outer, "result") : nullptr;
  const json::Value* sessions = inner ? member(*inner, "sessions") : nullptr;
  if (!sessions || !sessions->if_array()) return fail("Grok session roster unavailable");
  if (!roster_admits(*sessions->if_array(), inbox)) return std::nullopt;
  return connection;
}

[[nodiscard]] std::expected<void, AppError> deliver_grok_note(GrokConnection& connection, const InboxDelivery& note,
                                                const GrokTimeouts& timeouts) {
  const int fd = connection.stream.get();
  json::Object part;
  part.push_back("type", "text");
  part.push_back("text", note.text);
  json::Object meta;
  meta.push_back("verbatim", true);
  meta.push_back("sendNow", false);
  json::Object params;
  params.push_back("sessionId", connection.session_id);
  params.push_back("prompt", json::Array{json::Value(std::move(part))});
  params.push_back("_meta", std::move(meta));
  if (auto sent = send_grok_request(fd, kPromptId, "session/prompt", std::move(params)); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  const auto start = Clock::now();
  for (;;) {
    // The prompt has already been sent, so running out of time does not show whether the leader
    // took the note.
    if (Clock::now() - start >= timeouts.wait) return fail("Grok inbox acceptance is uncertain");
    auto answer = read_acp_answer(fd);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!*answer) continue;
    if (id_is(**answer, kPromptId)) {
      if (member(**answer, "error")) return fail("Grok rejected the peer notice");
      return {};
    }
    // The queue notice is proof enough, so the wait can end before the prompt's own answer has
    // come.
    if (queue_lists(**answer, connection.session_id, note.text)) return {};
  }
}

}  // namespace zintu::terminal_inbox
