// The two HTTP transports of a session, over libcurl's multi interface on a
// thread of the session's own (so that no worker of the connector runtime
// ever waits on the network):
//   - streamable HTTP: every message is POSTed to the URL; the answer is one
//     JSON message (or a batch) or an event stream of messages; the session
//     identifier of the initialisation answer goes with every later request,
//     and the end of the session is a DELETE. Once the session is
//     initialised, a GET holds the server's own event stream open, opened
//     again whenever it ends (at most once a second): the session ends when
//     that fails to reach the server, or when a server that once served the
//     stream no longer does (it forgot the session, or it is unavailable), so
//     that a server gone away is noticed without waiting for a call. A server
//     that offers no stream is used without one;
//   - server-sent events: a GET opens the event stream, whose first
//     "endpoint" event names where messages are POSTed (only on the stream's
//     own scheme, host and port); answers come back as "message" events.
// Redirects are never followed; bodies and events are trimmed as they
// arrive and bounded as every message is (SessionLimits).
#include "connection/http.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <list>
#include <stop_token>

#include "connection/session_core.h"
#include "connection/trim.h"
#include "zintu/json/reader.h"

namespace zintu::connection {
namespace detail {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// The scheme, host and port of a URL, as curl reads it (a default port filled in).
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// `reference` resolved against `base`, with the origins of both; none when
// either does not read as a URL.
struct Resolved {
  std::string url;
  Origin base;
  Origin target;
};
std::optional<Resolved> resolve_url(const std::string& base, const std::string& reference) {
  CURLU* url = curl_url();
  if (url == nullptr) return std::nullopt;
  std::optional<Resolved> out;
  if (curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK) {
    auto scheme = url_part(url, CURLUPART_SCHEME);
    auto host = url_part(url, CURLUPART_HOST);
    auto port = url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (scheme && host && port && curl_url_set(url, CURLUPART_URL, reference.c_str(), 0) == CURLUE_OK) {
      auto whole = url_part(url, CURLUPART_URL);
      auto t_scheme = url_part(url, CURLUPART_SCHEME);
      auto t_host = url_part(url, CURLUPART_HOST);
      auto t_port = url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
      if (whole && t_scheme && t_host && t_port) {
        out = Resolved{*whole, Origin{lower(*scheme), lower(*host), *port},
                       Origin{lower(*t_scheme), lower(*t_host), *t_port}};
      }
    }
  }
  curl_url_cleanup(url);
  return out;
}

// An event stream read piece by piece: each complete event's name and data,
// never a whole line: the data of an event is trimmed as it arrives (the
// JSON of a message), with its first bytes kept as they came (the URL of an
// "endpoint" event).
class EventStream {
 public:
  explicit EventStream(const TrimLimits& limits) : data_(limits) {}
  // Feeds bytes. `on_event` takes an event's name, the first bytes of its
  // data as they came, and its data trimmed (which it may take), or none
  // when the trimmer refused it (and why), with the id of the message it
  // held, if read.
  template <class OnEvent>
  void feed(std::string_view bytes, OnEvent&& on_event) {
    while (!bytes.empty()) {
      const std::size_t newline = bytes.find('\n');
      std::string_view piece = bytes.substr(0, newline);
      bytes.remove_prefix(newline == std::string_view::npos ? bytes.size() : newline + 1);
      take(piece);
      if (newline != std::string_view::npos) end_line(on_event);
    }
  }

 private:
  static constexpr std::size_t kFieldBytes = 64;
  static constexpr std::size_t kRawBytes = 65536;

  // Part of a line: its field name up to the colon, then its value.
  void take(std::string_view piece) {
    if (!in_value_) {
      const std::size_t colon = piece.find(':');
      const std::string_view name = piece.substr(0, colon);
      if (field_.size() + name.size() <= kFieldBytes) field_.append(name);
      if (colon == std::string_view::npos) return;
      in_value_ = true;
      skip_space_ = true;
      piece.remove_prefix(colon + 1);
    }
    if (skip_space_ && !piece.empty()) {
      if (piece.front() == ' ') piece.remove_prefix(1);
      skip_space_ = false;
    }
    if (field_ == "data") {
      if (!line_started_) {
        line_started_ = true;
        // The data of several lines is joined by a line break.
        if (has_data_) add_data("\n");
        has_data_ = true;
      }
      add_data(piece);
      return;
    }
    if (field_ == "event" && event_.size() + piece.size() <= kFieldBytes) event_.append(piece);
  }

  void add_data(std::string_view piece) {
    if (raw_.size() < kRawBytes) raw_.append(piece.substr(0, kRawBytes - raw_.size()));
    data_.feed(piece);
  }

  template <class OnEvent>
  void end_line(OnEvent& on_event) {
    const bool blank = !in_value_ && (field_.empty() || field_ == "\r");
    if (field_ == "data" && !line_started_) {
      // "data" alone: an empty line of data.
      if (has_data_) add_data("\n");
      has_data_ = true;
    }
    if (!raw_.empty() && raw_.back() == '\r') raw_.pop_back();
    if (!event_.empty() && event_.back() == '\r') event_.pop_back();
    field_.clear();
    in_value_ = false;
    line_started_ = false;
    if (!blank) return;
    if (has_data_) {
      const std::string name = event_.empty() ? std::string("message") : event_;
      const Refusal refusal = data_.refusal();
      const std::optional<std::int64_t> id = data_.id();
      std::optional<std::string> data = data_.take();
      if (refusal != Refusal::None) data.reset();
      on_event(name, raw_, data, id, refusal);
    }
    event_.clear();
    raw_.clear();
    data_.take();
    has_data_ = false;
  }

  MessageTrimmer data_;
  std::string raw_;
  std::string field_;
  std::string event_;
  bool in_value_ = false;
  bool skip_space_ = false;
  bool line_started_ = false;
  bool has_data_ = false;
};

// One HTTP exchange under way.
struct Transfer {
  enum class Kind : std::uint8_t { Post, Stream };
  Kind kind = Kind::Post;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::shared_ptr<const std::string> body;
  std::shared_ptr<SendSlot> sent;
  //! The request the POST carries, if any, and the message's method.
  std::optional<std::int64_t> request;
  std::string method;
  bool initialize = false;
  // What came back.
  long status = 0;
  std::string content_type;
  std::optional<std::string> session_id;
  std::optional<std::string> challenge;
  std::optional<std::string> location;
  //! The answer's body, trimmed as it comes (not an event stream).
  std::optional<MessageTrimmer> body_in;
  bool events = false;
  bool head_seen = false;
  //! Why the answer's body was refused as it came, if it was.
  Refusal refused = Refusal::None;
  bool refused_endpoint = false;
  std::optional<EventStream> stream;
};

class HttpCore final : public SessionCore {
 public:
  HttpCore(const HttpSessionConfig& config, const SessionLimits& limits) : SessionCore(limits), config_(config) {}
  ~HttpCore() override {
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  bool open() {
    multi_ = curl_multi_init();
    return multi_ != nullptr;
  }

  //! Starts the session's thread in `threads`, whose stop ends the session
  //! as the stop signal does; false when no thread could be started.
  bool start(os::WorkerGroup& threads) {
    // The thread holds the session by a reference of its own: it may outlive
    // the runtime's wait for it.
    return threads
        .start("zintu-conn-http", os::Overdue::Reap,
               [self = self()](std::stop_token stop) {
                 std::stop_callback on_stop(stop, [&self] { self->stop(); });
                 self->run();
               })
        .has_value();
  }

  void kick() override {
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
  }
  void stop() override {
    stopping_.store(true);
    kick();
  }

  std::optional<ConnectorError> failure() {
    std::lock_guard lock(failure_mu_);
    return failure_;
  }

 private:
  std::shared_ptr<HttpCore> self() { return std::static_pointer_cast<HttpCore>(shared_from_this()); }

  void fail(ConnectorError error) {
    {
      std::lock_guard lock(failure_mu_);
      if (!failure_) failure_ = std::move(error);
    }
    ending_ = true;
  }

  void fail_request(const Transfer& t, std::shared_ptr<const ErrorCause> cause) {
    if (t.request) deliver(*t.request, std::unexpected(ServiceError{ServiceError::Transport{std::move(cause)}}));
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string name = lower(trimmed(line.substr(0, colon)));
      std::string value = trimmed(line.substr(colon + 1));
      if (name == "content-type") t->content_type = lower(value);
      if (name == "mcp-session-id") t->session_id = std::move(value);
      else if (name == "www-authenticate") t->challenge = std::move(value);
      else if (name == "location") t->location = std::move(value);
    }
    return size * count;
  }

  struct Sink {
    HttpCore* core;
    Transfer* transfer;
  };

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    return sink->core->take_body(*sink->transfer, std::string_view(data, size * count)) ? size * count : 0;
  }

  // False stops the transfer.
  bool take_body(Transfer& t, std::string_view bytes) {
    if (!t.head_seen) {
      t.head_seen = true;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.status);
      t.events = t.content_type.rfind("text/event-stream", 0) == 0;
      if (t.events && t.status >= 200 && t.status < 300) {
        t.stream.emplace(trim_limits(limits));
      } else {
        t.body_in.emplace(trim_limits(limits));
      }
    }
    if (t.stream) {
      t.stream->feed(bytes, [&](const std::string& event, const std::string& raw, std::optional<std::string>& data,
                                std::optional<std::int64_t> id, Refusal refusal) {
        on_event(t, event, raw, data, id, refusal);
      });
      return !t.refused_endpoint;
    }
    if (!t.body_in->feed(bytes)) {
      t.refused = t.body_in->refusal();
      return false;
    }
    return true;
  }

  void on_event(Transfer& t, const std::string& event, const std::string& raw, std::optional<std::string>& data,
                std::optional<std::int64_t> id, Refusal refusal) {
    if (t.kind == Transfer::Kind::Stream && config_.kind == HttpSessionConfig::Kind::Sse && event == "endpoint") {
      auto resolved = resolve_url(config_.url, raw);
      if (!resolved || resolved->target != resolved->base) {
        t.refused_endpoint = true;
        fail(ConnectorError::Connect{"the event stream named a message endpoint outside its own scheme, host and port"});
        return;
      }
      endpoint_ = resolved->url;
      kick();
      return;
    }
    if (event != "message") return;
    // A message refused fails its request alone, the stream going on.
    if (!data) {
      refuse(refusal, id);
      return;
    }
    std::string text = std::move(*data);
    data.reset();
    handle_text(std::move(text), id);
  }

  CURL* make_easy(Transfer& t, const std::string& url, const char* method) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return nullptr;
    t.easy = easy;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpCore::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    t.headers = curl_slist_append(t.headers, "Expect:");
    if (config_.bearer) {
      const std::string authorization = "Authorization: Bearer " + *config_.bearer;
      t.headers = curl_slist_append(t.headers, authorization.c_str());
    }
    if (session_id_) {
      const std::string header = "Mcp-Session-Id: " + *session_id_;
      t.headers = curl_slist_append(t.headers, header.c_str());
    }
    return easy;
  }

  struct Live {
    Transfer transfer;
    Sink sink;
  };

  void add(std::unique_ptr<Live> live) {
    Transfer& t = live->transfer;
    live->sink = Sink{this, &t};
    curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, &HttpCore::on_body);
    curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &live->sink);
    curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.headers);
    curl_easy_setopt(t.easy, CURLOPT_PRIVATE, live.get());
    curl_multi_add_handle(multi_, t.easy);
    live_.push_back(std::move(live));
  }

  void post(Outgoing out) {
    auto live = std::make_unique<Live>();
    Transfer& t = live->transfer;
    t.kind = Transfer::Kind::Post;
    t.body = out.line;
    t.sent = out.sent;
    if (auto parsed = json::parse_value(*out.line); parsed && parsed->is_object()) {
      const json::Object& o = parsed->as_object();
      const json::Value* method = o.find("method");
      const json::Value* id = o.find("id");
      if (method != nullptr && method->is_string()) t.method = method->as_string();
      if (method != nullptr && id != nullptr) {
        if (const auto* i = id->if_i64()) t.request = *i;
        if (const auto* u = id->if_u64()) t.request = static_cast<std::int64_t>(*u);
        t.initialize = *method == json::Value("initialize");
      }
    }
    const std::string& url = config_.kind == HttpSessionConfig::Kind::Sse ? endpoint_ : config_.url;
    if (make_easy(t, url, "POST") == nullptr) {
      mark_sent(t.sent);
      fail_request(t, std::make_shared<HttpClientError>("the HTTP client could not be set up"));
      return;
    }
    t.headers = curl_slist_append(t.headers, "Content-Type: application/json");
    t.headers = curl_slist_append(t.headers, "Accept: application/json, text/event-stream");
    curl_easy_setopt(t.easy, CURLOPT_POSTFIELDS, t.body->data());
    curl_easy_setopt(t.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body->size()));
    add(std::move(live));
  }

  bool open_stream() {
    auto live = std::make_unique<Live>();
    Transfer& t = live->transfer;
    t.kind = Transfer::Kind::Stream;
    if (make_easy(t, config_.url, "GET") == nullptr) return false;
    t.headers = curl_slist_append(t.headers, "Accept: text/event-stream");
    add(std::move(live));
    return true;
  }

  // The end of the server's own stream of a streamable session: opened
  // again, unless what it met says the session is over (or that the server
  // offers no stream).
  void server_stream_ended(const Transfer& t, CURLcode code) {
    if (head_problem(t)) return;
    // A stream that ended before its first byte has its head only.
    const bool served =
        t.status >= 200 && t.status < 300 && t.content_type.rfind("text/event-stream", 0) == 0;
    if (served) {
      stream_served_ = true;
      stream_ = StreamState::Wanted;
      return;
    }
    if (t.status == 0 && code != CURLE_OK) {
      fail(ConnectorError::Connect{fmt::format("{} failed: {}", config_.url, curl_easy_strerror(code))});
      return;
    }
    if (stream_served_) {
      fail(ConnectorError::Connect{t.status == 404 || t.status == 400
                                       ? std::string("the server ended the session")
                                       : fmt::format("the server answered HTTP {} to its event stream", t.status)});
      return;
    }
    stream_ = StreamState::Refused;
  }

  // A finished exchange: what it means for its request and the session.
  void finished(Live& live, CURLcode code) {
    Transfer& t = live.transfer;
    if (!t.head_seen) curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.status);
    mark_sent(t.sent);
    if (t.kind == Transfer::Kind::Stream && config_.kind == HttpSessionConfig::Kind::Http) {
      server_stream_ended(t, code);
      return;
    }
    if (t.kind == Transfer::Kind::Stream) {
      if (!head_problem(t) && !ending_) {
        if (t.status == 0 && code != CURLE_OK) {
          fail(ConnectorError::Connect{fmt::format("{} failed: {}", config_.url, curl_easy_strerror(code))});
        } else {
          fail(ConnectorError::Connect{"the event stream ended"});
        }
      }
      ending_ = true;
      return;
    }
    if (head_problem(t)) {
      fail_request(t, std::make_shared<HttpTransportError>(HttpTransportError::Connector{*failure()}));
      return;
    }
    if (t.refused == Refusal::TooLarge) {
      fail_request(t, std::make_shared<HttpTransportError>(HttpTransportError::TooLarge{TooLargeError(limits.message_limit)}));
      return;
    }
    if (t.refused == Refusal::TooDeep) {
      // The body was left unread from there: the request it answers fails.
      if (t.request) deliver(*t.request, std::unexpected(refusal_error(Refusal::TooDeep)));
      return;
    }
    if (code != CURLE_OK && code != CURLE_WRITE_ERROR) {
      // The session is over: the request answers why, as the calls after it will.
      fail(ConnectorError::Connect{fmt::format("{} failed: {}", config_.url, curl_easy_strerror(code))});
      fail_request(t, std::make_shared<HttpTransportError>(HttpTransportError::Connector{*failure()}));
      return;
    }
    if (t.status >= 400) {
      // A session the server no longer knows is over.
      if (t.status == 404 && session_id_) fail(ConnectorError::Connect{"the server ended the session"});
      fail_request(t, std::make_shared<HttpClientError>(fmt::format("the server answered HTTP {}", t.status)));
      if (t.initialize) fail(ConnectorError::Connect{fmt::format("initialize: the server answered HTTP {}", t.status)});
      return;
    }
    if (t.initialize && t.session_id) session_id_ = t.session_id;
    if (config_.kind == HttpSessionConfig::Kind::Http && t.method == "notifications/initialized" &&
        stream_ == StreamState::None) {
      stream_ = StreamState::Wanted;
    }
    std::string body = t.body_in ? t.body_in->take() : std::string();
    if (!t.events && !body.empty()) {
      auto parsed = json::parse_value(body, json::LoneSurrogates::Replace);
      body = std::string();  // let go before the message is handed on
      if (parsed && parsed->is_array()) {
        for (json::Value& m : parsed->as_array()) handle_message(std::move(m));
      } else if (parsed) {
        handle_message(std::move(*parsed));
      } else if (t.request && config_.kind == HttpSessionConfig::Kind::Http) {
        // The answer the server wrote cannot be read: its request fails now,
        // with why. (Over server-sent events a request's own reply only says
        // it was accepted; its answer comes over the stream.)
        deliver(*t.request, std::unexpected(ServiceError{
                                ServiceError::Other{fmt::format("{}{}", kUnreadableAnswer, parsed.error().text())}}));
        return;
      }
    }
    // The answer's own event stream ended without it: that request fails,
    // the session goes on (a server may end the stream of a request it was
    // told to abandon).
    if (config_.kind == HttpSessionConfig::Kind::Http && t.request && t.events && awaits(*t.request)) {
      fail_request(t, std::make_shared<HttpClientError>("the answer's event stream ended before the answer"));
    }
  }

  // A status that ends the session whatever the exchange: authorization, a
  // redirect. True when it was one (the failure is recorded).
  bool head_problem(const Transfer& t) {
    if (t.status == 401) {
      fail(ConnectorError::AuthorizationRequired{t.challenge});
      return true;
    }
    if (t.status == 403) {
      fail(ConnectorError::Authorization{"the server refused the credential (HTTP 403)"});
      return true;
    }
    if (t.status >= 300 && t.status < 400) {
      fail(ConnectorError::Connect{fmt::format("the server answered with a redirect (HTTP {}), which is not followed",
                                               t.status)});
      return true;
    }
    return false;
  }

  void take_queue() {
    std::deque<Outgoing> batch;
    {
      std::lock_guard lock(mu);
      // Messages wait for the endpoint of an event stream.
      if (config_.kind == HttpSessionConfig::Kind::Sse && endpoint_.empty()) return;
      batch.swap(queue);
      writing = false;
    }
    room.notify_all();
    for (Outgoing& out : batch) post(std::move(out));
  }

  void drain_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Live* live = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &live);
      const CURLcode code = msg->data.result;
      finished(*live, code);
      remove(live);
    }
  }

  void remove(Live* live) {
    curl_multi_remove_handle(multi_, live->transfer.easy);
    curl_easy_cleanup(live->transfer.easy);
    curl_slist_free_all(live->transfer.headers);
    live_.remove_if([&](const std::unique_ptr<Live>& l) { return l.get() == live; });
  }

  // The streamable server is told the session ended; bounded, and only once.
  void end_session() {
    if (config_.kind != HttpSessionConfig::Kind::Http || !session_id_) return;
    Transfer t;
    CURL* easy = make_easy(t, config_.url, "DELETE");
    if (easy == nullptr) return;
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 2000L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t s, std::size_t n, void*) { return s * n; });
    static_cast<void>(curl_easy_perform(easy));
    curl_easy_cleanup(easy);
    curl_slist_free_all(t.headers);
  }

  void run() {
    if (config_.kind == HttpSessionConfig::Kind::Sse && !open_stream()) {
      fail(ConnectorError::Connect{"the HTTP client could not be set up"});
    }
    while (!stopping_.load() && !ending_) {
      take_queue();
      int wait_ms = 1000;
      if (stream_ == StreamState::Wanted) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_stream_at_) {
          stream_ = open_stream() ? StreamState::Open : StreamState::Refused;
          next_stream_at_ = now + kStreamReopen;
        } else {
          wait_ms = static_cast<int>(
              std::chrono::ceil<std::chrono::milliseconds>(next_stream_at_ - now).count());
        }
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      drain_done();
      if (stopping_.load() || ending_) break;
      curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
    close_requests();
    while (!live_.empty()) {
      mark_sent(live_.front()->transfer.sent);
      remove(live_.front().get());
    }
    end_session();
    finish_task();
  }

  const HttpSessionConfig config_;
  CURLM* multi_ = nullptr;
  std::atomic<bool> stopping_{false};
  // The server's own stream of a streamable session: not yet wanted, to be
  // opened, open, or not offered.
  enum class StreamState : std::uint8_t { None, Wanted, Open, Refused };
  static constexpr std::chrono::seconds kStreamReopen{1};

  // On the session's thread only.
  bool ending_ = false;
  StreamState stream_ = StreamState::None;
  //! Whether the server once served its stream.
  bool stream_served_ = false;
  std::chrono::steady_clock::time_point next_stream_at_{};
  std::optional<std::string> session_id_;
  std::string endpoint_;
  std::list<std::unique_ptr<Live>> live_;

  std::mutex failure_mu_;
  std::optional<ConnectorError> failure_;  // guarded by failure_mu_
};

}  // namespace
}  // namespace detail

[[nodiscard]] std::expected<HttpSession, ConnectorError> start_http_session(const HttpSessionConfig& config,
                                                              const SessionLimits& limits, os::WorkerGroup& threads) {
  auto core = std::make_shared<detail::HttpCore>(config, limits);
  if (!core->open()) return std::unexpected(ConnectorError(ConnectorError::Connect{"the HTTP client could not be set up"}));
  Session session{Peer(core), CancellationToken(), ServiceTask(core->task)};
  detail::watch_stop_signal(core, session.stop_signal);
  if (!core->start(threads)) {
    return std::unexpected(ConnectorError(ConnectorError::Connect{"the HTTP session's thread could not be started"}));
  }
  std::weak_ptr<detail::HttpCore> weak = core;
  return HttpSession{std::move(session), [weak]() -> std::optional<ConnectorError> {
                       if (auto c = weak.lock()) return c->failure();
                       return std::nullopt;
                     }};
}

}  // namespace zintu::connection
