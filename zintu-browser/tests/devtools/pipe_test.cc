// The DevTools pipe against a fake Chrome: the other end of a real socket
// pair, driven by the test (or a thread of it for what does not fit the
// socket's buffer), speaking the same NUL-framed JSON.
#include "zintu/devtools/pipe.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zintu/json/writer.h"
#include "zintu/os/io.h"

namespace zintu::devtools::pipe_test {
namespace {

struct Wire {
  DevToolsConnection connection;
  UniqueFd chrome;
};

Wire wire() {
  auto ends = make_pipe();
  EXPECT_TRUE(ends);
  EXPECT_GE(ends->chrome.get(), 10);
  auto connection = DevToolsConnection::open(std::move(ends->host));
  EXPECT_TRUE(connection);
  return {std::move(*connection), std::move(ends->chrome)};
}

// What Chrome says: each text followed by its NUL.
void say(int fd, std::initializer_list<std::string_view> messages) {
  std::string bytes;
  for (std::string_view m : messages) {
    bytes.append(m);
    bytes.push_back('\0');
  }
  ASSERT_TRUE(os::send_all(fd, bytes));
}

// The next request Chrome receives, without its NUL; empty when none is waiting.
std::string heard(int fd, bool wait = true) {
  std::string text;
  char chunk[4096];
  for (;;) {
    // Up to the NUL, never beyond it: what follows belongs to the next request.
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_PEEK | (wait ? 0 : MSG_DONTWAIT));
    if (n <= 0) return text;
    const void* nul = std::memchr(chunk, '\0', static_cast<std::size_t>(n));
    const std::size_t take = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - chunk) + 1 : n;
    EXPECT_EQ(::recv(fd, chunk, take, 0), static_cast<ssize_t>(take));
    text.append(chunk, nul ? take - 1 : take);
    if (nul) return text;
  }
}

std::string outcome(const std::expected<json::Value, AppError>& result) {
  return result ? json::to_text(*result) : "error: " + result.error().text();
}

TEST(DevToolsPipe, RequestsAreNumberedAndFramedInOrder) {
  Wire w = wire();
  say(w.chrome.get(), {R"({"id":1,"error":{"code":-32601,"message":"'Nope' wasn't found"}})", R"({"id":2,"result":{}})"});
  json::Object params;
  params.push_back("url", "about:blank");
  params.push_back("newWindow", true);
  EXPECT_EQ(outcome(devtools_request(w.connection, std::nullopt, "Target.createTarget", json::Value(params))),
            "error: Chrome could not complete the operation");
  EXPECT_EQ(heard(w.chrome.get()), R"({"id":1,"method":"Target.createTarget","params":{"url":"about:blank","newWindow":true}})");
  EXPECT_EQ(outcome(devtools_request(w.connection, "S-1", "Page.enable", json::Value(json::Object{}))), "{}");
  EXPECT_EQ(heard(w.chrome.get()), R"({"id":2,"method":"Page.enable","params":{},"sessionId":"S-1"})");
  EXPECT_EQ(w.connection.next_id(), 2u);
}

TEST(DevToolsPipe, OnlyTheReplyToThisRequestCounts) {
  struct Case {
    std::string_view reply;
    std::string_view expected;
  };
  const Case cases[] = {
      {R"({"id":3,"result":{}})", "{}"},
      {R"({"id":3})", "null"},
      {R"({"id":3,"result":{"a":1},"error":null})", "error: Chrome could not complete the operation"},
  };
  for (const Case& c : cases) {
    Wire w = wire();
    say(w.chrome.get(), {R"({"id":1,"result":1})", R"({"id":2,"result":2})"});
    ASSERT_TRUE(devtools_request(w.connection, std::nullopt, "A", json::Value(json::Object{})));
    ASSERT_TRUE(devtools_request(w.connection, std::nullopt, "B", json::Value(json::Object{})));
    // Events, a late reply to request 2, ids that are not 3 as an unsigned
    // integer and messages that are not objects all pass by unseen.
    say(w.chrome.get(), {R"({"method":"Page.loadEventFired","params":{"timestamp":1}})", R"({"id":2,"result":"late"})",
                         R"({"id":3.0,"result":"fraction"})", R"({"id":-3,"result":"negative"})",
                         R"({"id":"3","result":"text"})", "[3]", "3", c.reply});
    EXPECT_EQ(outcome(devtools_request(w.connection, std::nullopt, "C", json::Value(json::Object{}))), c.expected)
        << c.reply;
  }
}

TEST(DevToolsPipe, ARequestAboveTheLimitIsNeverWritten) {
  Wire w = wire();
  const std::string frame = R"({"id":1,"method":"M","params":{"s":""}})";
  const std::string fill(kRequestLimit - frame.size(), 'x');
  json::Object params;
  params.push_back("s", fill);
  say(w.chrome.get(), {R"({"id":1,"result":true})"});
  // More than the socket holds: Chrome reads while the host writes.
  std::string request;
  std::thread chrome([&] { request = heard(w.chrome.get()); });
  EXPECT_EQ(outcome(devtools_request(w.connection, std::nullopt, "M", json::Value(params))), "true");
  chrome.join();
  EXPECT_EQ(request.size(), kRequestLimit);

  params.insert_or_assign("s", fill + "x");
  EXPECT_EQ(outcome(devtools_request(w.connection, std::nullopt, "M", json::Value(params))),
            "error: Browser request exceeds limits");
  EXPECT_EQ(heard(w.chrome.get(), false), "") << "nothing was written";
  // The refused request used up its id.
  say(w.chrome.get(), {R"({"id":3,"result":"third"})"});
  EXPECT_EQ(outcome(devtools_request(w.connection, std::nullopt, "N", json::Value(json::Object{}))), "\"third\"");
}

TEST(DevToolsPipe, MessagesAreBoundedAndEndOfStreamIsInvalid) {
  Wire w = wire();
  // 2,097,151 bytes of JSON with its NUL fills the bound less one: read.
  const std::string head = R"({"id":1,"result":")";
  const std::string tail = R"("})";
  std::string fits = head + std::string(kMessageLimit - 1 - head.size() - tail.size(), 'a') + tail;
  std::string over = R"({"id":2,"result":")" + std::string(kMessageLimit - head.size() - tail.size(), 'b') + tail;
  ASSERT_EQ(fits.size() + 1, kMessageLimit);
  ASSERT_EQ(over.size() + 1, kMessageLimit + 1);
  std::thread chrome([&] { say(w.chrome.get(), {fits, over}); });
  auto first = devtools_request(w.connection, std::nullopt, "A", json::Value(json::Object{}));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->as_string().size(), fits.size() - head.size() - tail.size());
  EXPECT_EQ(outcome(devtools_request(w.connection, std::nullopt, "B", json::Value(json::Object{}))),
            "error: Invalid Chrome response");
  chrome.join();

  // Chrome gone while a request waits.
  Wire gone = wire();
  std::thread ends([&] {
    heard(gone.chrome.get());
    gone.chrome.reset();
  });
  EXPECT_EQ(outcome(devtools_request(gone.connection, std::nullopt, "D", json::Value(json::Object{}))),
            "error: Invalid Chrome response");
  ends.join();
}

TEST(DevToolsPipe, WhatNoRequestWaitsForGoesToTheSink) {
  Wire w = wire();
  std::vector<std::string> sunk;
  w.connection.set_sink([&](json::Object&& m) { sunk.push_back(json::to_text(json::Value(std::move(m)))); });
  auto sent = devtools_send(w.connection, std::string("S"), "Page.captureScreenshot", json::Value(json::Object{}));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 1u);
  EXPECT_EQ(heard(w.chrome.get()), R"({"id":1,"method":"Page.captureScreenshot","params":{},"sessionId":"S"})");
  EXPECT_TRUE(devtools_drain(w.connection)) << "nothing has come: nothing to wait for";
  EXPECT_TRUE(sunk.empty());
  // The unawaited reply and an event reach the sink, during a request or a
  // drain; the awaited reply does not, and a value that is no object is dropped.
  say(w.chrome.get(), {R"({"method":"Page.javascriptDialogOpening","params":{}})", R"({"id":1,"result":{}})",
                       R"([1])", R"({"id":2,"result":{"ok":true}})", R"({"method":"Page.frameNavigated"})"});
  EXPECT_EQ(outcome(devtools_request(w.connection, std::nullopt, "B", json::Value(json::Object{}))), R"({"ok":true})");
  EXPECT_EQ(sunk, (std::vector<std::string>{R"({"method":"Page.javascriptDialogOpening","params":{}})",
                                            R"({"id":1,"result":{}})"}));
  EXPECT_TRUE(devtools_drain(w.connection));
  EXPECT_EQ(sunk.back(), R"({"method":"Page.frameNavigated"})");
  // Chrome gone (having read all it was sent): the drain says so.
  EXPECT_EQ(heard(w.chrome.get()), R"({"id":2,"method":"B","params":{}})");
  w.chrome.reset();
  EXPECT_EQ(devtools_drain(w.connection).error().text(), "Invalid Chrome response");
}

TEST(DevToolsPipe, ChattyAndSilentChromesRunOutOfTime) {
  Wire chatty = wire();
  std::atomic<bool> stop{false};
  std::thread events([&] {
    while (!stop) {
      say(chatty.chrome.get(), {R"({"method":"Network.dataReceived","params":{}})"});
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the pace of the events, not a wait for a state
    }
  });
  EXPECT_EQ(outcome(devtools_request(chatty.connection, std::nullopt, "Page.reload", json::Value(json::Object{}))),
            "error: Chrome operation timed out; it was not retried");
  stop = true;
  events.join();

  Wire silent = wire();
  EXPECT_EQ(outcome(devtools_request(silent.connection, std::nullopt, "Page.reload", json::Value(json::Object{}))),
            "error: " + os_failure(EAGAIN).text);
}

}  // namespace
}  // namespace zintu::devtools::pipe_test
