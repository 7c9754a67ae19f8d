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

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zintu/json/writer.h"
#include "zintu/os/io.h"
#include "zintu/test_support/eventually.h"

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

TEST(DevToolsPipe, AMessageOverTheBoundFailsOnlyTheRequestItAnswers) {
  Wire w = wire();
  // 2,097,151 bytes of JSON with its NUL fills the bound less one: read.
  const std::string head = R"({"id":1,"result":")";
  const std::string tail = R"("})";
  const auto reply = [&](int id, std::size_t size, char fill) {
    const std::string opening = R"({"id":)" + std::to_string(id) + R"(,"result":")";
    return opening + std::string(size - opening.size() - tail.size(), fill) + tail;
  };
  const std::string fits = reply(1, kMessageLimit - 1, 'a');
  // One byte over, and far over: each is skipped to its NUL and fails its
  // own request alone; the next request reads from the boundary after it.
  const std::string over = reply(2, kMessageLimit, 'b');
  const std::string far_over = reply(4, 3 * kMessageLimit, 'c');
  // An event and a late reply over the bound pass by unseen.
  const std::string event = R"({"method":"Console.messageAdded","params":{"text":")" +
                            std::string(kMessageLimit, 'e') + R"("}})";
  const std::string late = reply(1, kMessageLimit + 10, 'l');
  ASSERT_EQ(fits.size() + 1, kMessageLimit);
  ASSERT_EQ(over.size() + 1, kMessageLimit + 1);
  std::thread chrome([&] {
    say(w.chrome.get(), {fits, over, R"({"id":3,"result":"after"})", far_over, event, late,
                         R"({"id":5,"result":"next"})"});
  });
  auto first = devtools_request(w.connection, std::nullopt, "A", json::Value(json::Object{}));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->as_string().size(), fits.size() - head.size() - tail.size());
  for (const std::string_view expected :
       {"error: Browser result exceeds 2 MiB", "\"after\"", "error: Browser result exceeds 2 MiB", "\"next\""}) {
    EXPECT_EQ(outcome(devtools_request(w.connection, std::nullopt, "B", json::Value(json::Object{}))), expected);
  }
  chrome.join();
}

// What Chrome writes whole but the reader cannot take fails only the request
// it answers, with why; a lone surrogate escape (a JavaScript string cut
// inside an emoji) is read as U+FFFD.
TEST(DevToolsPipe, AReplyTheReaderCannotTakeFailsOnlyItsRequest) {
  Wire w = wire();
  const std::string deep = std::string(131, '[') + std::string(131, ']');
  say(w.chrome.get(), {R"({"id":1,"result":{"value":"ab\ud83d"}})", R"({"id":2,"result":)" + deep + "}",
                       R"({"id":3,"result":{"text":"\ude00 \ud83d\ude00"}})",
                       R"({"id":4,"result":"\q"})", R"({"id":5,"result":"after"})"});
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string unreadable = "error: " + std::string(kResultUnreadable) + ": ";
  for (const std::string& expected :
       {R"({"value":"ab)" + fffd + R"("})", unreadable + "nested deeper than 127 levels",
        R"({"text":")" + fffd + " \xF0\x9F\x98\x80\"}", unreadable + "invalid escape at line 1 column 20",
        std::string(R"("after")")}) {
    EXPECT_EQ(outcome(devtools_request(w.connection, std::nullopt, "Runtime.evaluate", json::Value(json::Object{}))),
              expected);
  }
}

TEST(DevToolsPipe, EndOfStreamIsInvalidAndABrokenReadLeavesTheRestOfItsMessage) {
  // Chrome gone while a request waits, and gone in the middle of a message.
  for (const bool midway : {false, true}) {
    Wire gone = wire();
    std::thread ends([&] {
      heard(gone.chrome.get());
      if (midway) {
        EXPECT_TRUE(os::send_all(gone.chrome.get(), R"({"id":1,"res)"));
      }
      gone.chrome.reset();
    });
    EXPECT_EQ(outcome(devtools_request(gone.connection, std::nullopt, "D", json::Value(json::Object{}))),
              "error: Invalid Chrome response");
    ends.join();
  }

  // A read that times out inside a message: the request fails with it, and
  // the next one starts after that message's end rather than in its middle.
  auto ends = make_pipe({.reply = std::chrono::milliseconds(5000), .socket = std::chrono::milliseconds(100)});
  ASSERT_TRUE(ends);
  auto connection = DevToolsConnection::open(std::move(ends->host), {.reply = std::chrono::milliseconds(5000),
                                                                      .socket = std::chrono::milliseconds(100)});
  ASSERT_TRUE(connection);
  ASSERT_TRUE(os::send_all(ends->chrome.get(), R"({"id":1,"result":"cut)"));
  EXPECT_EQ(outcome(devtools_request(*connection, std::nullopt, "A", json::Value(json::Object{}))),
            "error: " + os_failure(EAGAIN).text);
  say(ends->chrome.get(), {R"( short"})", R"({"id":2,"result":"whole"})"});
  EXPECT_EQ(outcome(devtools_request(*connection, std::nullopt, "B", json::Value(json::Object{}))), "\"whole\"");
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
  // Replies that no request waits for and that could not be taken (over the
  // bound, nested past the reader's) reach the failed-reply sink with their
  // ids and failures, an unreadable event nobody, and what follows them the
  // sink.
  std::vector<std::string> failed;
  w.connection.set_sink([&](json::Object&& m) { sunk.push_back(json::to_text(json::Value(std::move(m)))); },
                        [&](std::uint64_t id, const AppError& why) {
                          failed.push_back(fmt::format("{} {}", id, why.text()));
                        });
  std::thread big([&] {
    say(w.chrome.get(), {R"({"id":7,"result":{"value":")" + std::string(kMessageLimit, 'v') + R"("}})",
                         R"({"id":8,"result":)" + std::string(200, '[') + std::string(200, ']') + "}",
                         R"({"method":"Runtime.consoleAPICalled","params":{"args":[)" + std::string(200, '[') +
                             std::string(200, ']') + "]}}",
                         R"({"method":"Page.loadEventFired"})"});
  });
  EXPECT_TRUE(test_support::eventually([&] {
    EXPECT_TRUE(devtools_drain(w.connection));
    return sunk.back() == R"({"method":"Page.loadEventFired"})";
  }));
  big.join();
  EXPECT_EQ(failed, (std::vector<std::string>{"7 " + std::string(kResultTooLarge),
                                              "8 Browser result could not be read: nested deeper than 127 levels"}));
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
