#include "terminal_inbox/codex.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <utility>

#include "zintu/json/reader.h"
#include "zintu/json/uuid.h"
#include "zintu/json/writer.h"

namespace zintu::terminal_inbox {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

struct CodexInboxConnection::Socket {
  net::io_context context{1};
  websocket::stream<tcp::socket, false> stream{context};
  beast::flat_buffer buffer;
  int control_frames = 0;  // pings and pongs seen while reading
};

CodexInboxConnection::CodexInboxConnection(std::unique_ptr<Socket> socket, CodexTimeouts timeouts)
    : socket(std::move(socket)), timeouts(timeouts) {}
CodexInboxConnection::CodexInboxConnection(CodexInboxConnection&&) noexcept = default;
CodexInboxConnection& CodexInboxConnection::operator=(CodexInboxConnection&&) noexcept = default;
CodexInboxConnection::~CodexInboxConnection() = default;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kSocketBufferBytes = 131072;

AppError library_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return AppError::from_failure(os_failure(ec.value()));
  return AppError::from_failure(LibraryFailure{ec.message(), {}});
}

// Runs one asynchronous operation of the socket to its end within `limit`;
// past it the socket is closed, which ends the operation, and the failure is
// the system's time-out of a blocking socket.
boost::system::error_code finish_within(CodexInboxConnection::Socket& s, const bool& done,
                                        const boost::system::error_code& result, std::chrono::milliseconds limit) {
  s.context.restart();
  s.context.run_for(limit);
  if (done) return result;
  boost::system::error_code ignored;
  beast::get_lowest_layer(s.stream).close(ignored);
  s.context.restart();
  s.context.run();
  return boost::system::error_code(EAGAIN, boost::system::system_category());
}

[[nodiscard]] std::expected<void, AppError> send_text(CodexInboxConnection& c, const std::string& text) {
  bool done = false;
  boost::system::error_code result;
  c.socket->stream.text(true);
  c.socket->stream.async_write(net::buffer(text), [&](boost::system::error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  if (auto ec = finish_within(*c.socket, done, result, c.timeouts.io)) return std::unexpected(library_error(ec));
  return {};
}

bool is_hex_token(std::string_view token) {
  return token.size() == 64 && std::ranges::all_of(token, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

bool codex_connection_is_valid(const control::ConnectionInfo& info) {
  const os::SocketAddress& a = info.address;
  return !a.v6 && a.ip[0] == 127 && a.ip[1] == 0 && a.ip[2] == 0 && a.ip[3] == 1 && a.port != 0 &&
         is_hex_token(info.token);
}

[[nodiscard]] std::expected<json::Value, AppError> codex_request(CodexInboxConnection& c, std::string_view method,
                                                   json::Object params) {
  const std::uint64_t id = ++c.counter;
  json::Object request;
  request.push_back("id", id);
  request.push_back("method", method);
  request.push_back("params", std::move(params));
  if (auto sent = send_text(c, json::to_text(json::Value(std::move(request)))); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  const auto start = Clock::now();
  CodexInboxConnection::Socket& s = *c.socket;
  for (int seen = 0; seen < kMostCodexMessagesPerWait;) {
    if (Clock::now() - start > c.timeouts.wait) return fail("Native inbox response timed out");
    bool done = false;
    boost::system::error_code result;
    s.control_frames = 0;
    s.buffer.clear();
    s.stream.async_read(s.buffer, [&](boost::system::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    const auto ec = finish_within(s, done, result, c.timeouts.io);
    seen += s.control_frames;  // pings and pongs count as messages too
    if (ec == websocket::error::closed) return fail("Native inbox closed");
    if (ec) return std::unexpected(library_error(ec));
    ++seen;
    if (!s.stream.got_text()) continue;
    auto message = json::parse_value(beast::buffers_to_string(s.buffer.data()));
    if (!message) return std::unexpected(std::move(message.error()));
    const json::Value* answer_id = member(*message, "id");
    if (!answer_id || !answer_id->if_u64() || *answer_id->if_u64() != id) continue;
    if (member(*message, "error")) return fail("Codex rejected the native inbox request");
    const json::Value* answer = member(*message, "result");
    if (!answer) return fail("Native inbox response has no result");
    return *answer;
  }
  return fail("Native inbox response limit reached");
}

[[nodiscard]] std::expected<void, AppError> codex_notify(CodexInboxConnection& connection, const json::Object& message) {
  return send_text(connection, json::to_text(json::Value(message)));
}

[[nodiscard]] std::expected<std::optional<CodexInboxConnection>, AppError> connect_codex_inbox(const control::ConnectionInfo& info,
                                                                                 const CodexTimeouts& timeouts) {
  if (!codex_connection_is_valid(info)) return fail("Invalid private Codex listener");
  CodexInboxConnection c(std::make_unique<CodexInboxConnection::Socket>(), timeouts);
  CodexInboxConnection::Socket& s = *c.socket;
  const std::string address = info.address.to_string();
  {
    bool done = false;
    boost::system::error_code result;
    const tcp::endpoint endpoint(net::ip::address_v4::loopback(), info.address.port);
    s.stream.next_layer().async_connect(endpoint, [&](boost::system::error_code ec) {
      result = ec;
      done = true;
    });
    if (auto ec = finish_within(s, done, result, timeouts.io)) {
      const int err = ec.category() == boost::system::system_category() ? ec.value() : ETIMEDOUT;
      return std::unexpected(AppError::wrap(os_failure(err), "Codex inbox is unavailable"));
    }
  }
  s.stream.read_message_max(kMostCodexMessageBytes);
  s.stream.write_buffer_bytes(kSocketBufferBytes);
  s.stream.auto_fragment(false);
  s.stream.set_option(websocket::stream_base::decorator([token = info.token](websocket::request_type& request) {
    request.set(beast::http::field::authorization, "Bearer " + token);
  }));
  s.stream.control_callback([&s](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) ++s.control_frames;
  });
  {
    bool done = false;
    boost::system::error_code result;
    s.stream.async_handshake(address, "/", [&](boost::system::error_code ec) {
      result = ec;
      done = true;
    });
    if (auto ec = finish_within(s, done, result, timeouts.io)) return std::unexpected(library_error(ec));
  }

  json::Object client_info;
  client_info.push_back("name", "zintu_terminal_inbox");
  client_info.push_back("version", "1");
  json::Object capabilities;
  capabilities.push_back("experimentalApi", true);
  json::Object init;
  init.push_back("clientInfo", std::move(client_info));
  init.push_back("capabilities", std::move(capabilities));
  if (auto r = codex_request(c, "initialize", std::move(init)); !r) return std::unexpected(std::move(r.error()));
  json::Object initialized;
  initialized.push_back("method", "initialized");
  if (auto r = codex_notify(c, initialized); !r) return std::unexpected(std::move(r.error()));

  json::Object list_params;
  list_params.push_back("limit", 16);
  auto listed = codex_request(c, "thread/loaded/list", std::move(list_params));
  if (!listed) return std::unexpected(std::move(listed.error()));
  const json::Value* data = member(*listed, "data");
  if (!data || !data->if_array()) return fail("Invalid loaded thread list");
  const json::Value* cursor = member(*listed, "nextCursor");
  if ((cursor && !cursor->is_null()) || data->if_array()->size() > 16 || data->if_array()->empty()) {
    return std::nullopt;
  }
  std::optional<std::string> chosen;
  for (const json::Value& entry : *data->if_array()) {
    if (!entry.if_string()) return fail("Invalid loaded thread id");
    json::Object read_params;
    read_params.push_back("threadId", entry);
    read_params.push_back("includeTurns", false);
    auto read = codex_request(c, "thread/read", std::move(read_params));
    if (!read) return std::unexpected(std::move(read.error()));
    const json::Value* thread = member(*read, "thread");
    const json::Value* source = thread ? member(*thread, "source") : nullptr;
    const auto* text = source ? source->if_string() : nullptr;
    if (!text || (*text != "vscode" && *text != "cli")) continue;
    if (chosen) return std::nullopt;  // two terminal threads: ambiguous
    if (!uuid_refusal(*entry.if_string(), nullptr).empty()) return fail("Invalid native thread id");
    chosen = *entry.if_string();
  }
  if (!chosen) return std::nullopt;
  c.thread_id = std::move(*chosen);
  return std::optional<CodexInboxConnection>(std::move(c));
}

[[nodiscard]] std::expected<void, AppError> queue_codex_message(CodexInboxConnection& connection, const InboxDelivery& delivery) {
  json::Object text;
  text.push_back("type", "text");
  text.push_back("text", delivery.text);
  text.push_back("text_elements", json::Array{});
  json::Object params;
  params.push_back("threadId", connection.thread_id);
  params.push_back("clientUserMessageId", delivery.id);
  params.push_back("input", json::Array{json::Value(std::move(text))});
  auto queued = codex_request(connection, "thread/queue/add", std::move(params));
  if (!queued) return std::unexpected(std::move(queued.error()));
  return {};
}

}  // namespace zintu::terminal_inbox
