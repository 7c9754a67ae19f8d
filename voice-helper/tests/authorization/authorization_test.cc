// Consent states and requests, on the fake consent seam.

#include <thread>

#include <gtest/gtest.h>

#include "authorization/authorization.h"
#include "support/fake_platform.h"

namespace zintu::voice::authorization::authorization_test {
namespace {

using platform::ConsentKind;
using testing::ServerFixture;

// The base is constructed first, so the server and the fake consent exist by the time the
// operations are registered on them.
struct Fixture : ServerFixture {
  Fixture() { register_authorization_ops(*server, consent); }
};

TEST(VoiceAuthorizationTest, PlatformStatesByMeaning) {
  struct Case {
    std::int64_t platform_state;
    std::string_view microphone;
    std::string_view speech;
  };
  // The numbers 1 and 2 swap their meaning between the two kinds: 1 is restricted for the
  // microphone but denied for speech. Values outside 0 to 3, here 4 and -1, have to read as denied
  // for both.
  const Case cases[] = {
      {0, "not_determined", "not_determined"}, {1, "restricted", "denied"}, {2, "denied", "restricted"},
      {3, "authorized", "authorized"},         {4, "denied", "denied"},     {-1, "denied", "denied"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(state_name(ConsentKind::Microphone, c.platform_state), c.microphone) << c.platform_state;
    EXPECT_EQ(state_name(ConsentKind::Speech, c.platform_state), c.speech) << c.platform_state;
  }
  Fixture f;
  // Different numbers, 1 and 2, that both have to come out as restricted, so a status that used
  // one table for both kinds would fail.
  f.consent.set(ConsentKind::Microphone, 1);
  f.consent.set(ConsentKind::Speech, 2);
  // The kind "x" would be refused by a request, but a status ignores it and reports both kinds.
  f.handle(R"({"id":1,"op":"authorization.status","params":{"kind":"x"}})");
  EXPECT_EQ(f.output.output(), "{\"id\":1,\"ok\":true,\"result\":{\"microphone\":\"restricted\",\"speech\":\"restricted\"}}\n");
  // Asking for the status must not prompt the user for either kind.
  EXPECT_EQ(f.consent.prompts(ConsentKind::Microphone) + f.consent.prompts(ConsentKind::Speech), 0);
}

TEST(VoiceAuthorizationTest, AnUndecidedRequestWaitsForThePrompt) {
  Fixture f;
  f.consent.set(ConsentKind::Speech, 2);
  f.handle(R"({"id":1,"op":"authorization.request","params":{"kind":"microphone"}})");
  f.handle(R"({"id":2,"op":"authorization.request","params":{"kind":"speech"}})");  // decided: at once
  // Sent while request 1 is still open, to show that a waiting prompt holds up neither another
  // request nor a status. The lines below have no reply to id 1 yet.
  f.handle(R"({"id":3,"op":"authorization.status"})");
  EXPECT_EQ(f.consent.prompts(ConsentKind::Microphone), 1);
  EXPECT_EQ(f.consent.prompts(ConsentKind::Speech), 0);
  EXPECT_EQ(f.output.output_lines(),
            (std::vector<std::string>{
                R"({"id":2,"ok":true,"result":{"status":"restricted"}})",
                R"({"id":3,"ok":true,"result":{"microphone":"not_determined","speech":"restricted"}})",
            }));
  // The user answers on a thread of the platform's; the state is read afterwards, on the main queue.
  std::thread([&f] { f.consent.answer(ConsentKind::Microphone, 3); }).join();
  // The answer was 3, authorized, but the state becomes 2 before the queue runs. The reply says
  // denied, so it comes from a fresh read of the state and not from the value the prompt
  // delivered.
  f.consent.set(ConsentKind::Microphone, 2);
  f.run();
  EXPECT_EQ(f.output.output_lines().back(), R"({"id":1,"ok":true,"result":{"status":"denied"}})");
  // The microphone is decided by now, so this is answered without running the queue, and the
  // prompt count stays at 1.
  f.handle(R"({"id":4,"op":"authorization.request","params":{"kind":"microphone"}})");
  EXPECT_EQ(f.output.output_lines().back(), R"({"id":4,"ok":true,"result":{"status":"denied"}})");
  EXPECT_EQ(f.consent.prompts(ConsentKind::Microphone), 1);
}

TEST(VoiceAuthorizationTest, KindMustBeOneOfTheTwo) {
  // A missing kind, a number, wrong case, an empty string and null all get the same error: the
  // match is exact and a wrong type is not reported differently.
  for (const std::string_view params : {R"({})", R"({"kind":1})", R"({"kind":"Microphone"})", R"({"kind":""})",
                                        R"({"kind":null})"}) {
    Fixture f;
    f.handle(std::string(R"({"id":5,"op":"authorization.request","params":)") + std::string(params) + "}");
    EXPECT_EQ(f.output.output(),
              "{\"error\":{\"code\":\"invalid_request\",\"message\":\"kind must be microphone or speech\"},\"id\":5,"
              "\"ok\":false}\n")
        << params;
  }
  // Here params itself is absent. Only the error code is checked, not the message.
  Fixture f;
  f.handle(R"({"id":5,"op":"authorization.request"})");
  EXPECT_TRUE(f.output.output().starts_with(R"({"error":{"code":"invalid_request")"));
}

}  // namespace
}  // namespace zintu::voice::authorization::authorization_test
