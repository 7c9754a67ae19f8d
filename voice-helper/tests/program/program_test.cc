// "hello" and "shutdown", and the system version's text.

#include <gtest/gtest.h>

#include "platform/process.h"
#include "program/program.h"
#include "support/fake_platform.h"

namespace zintu::voice::program::program_test {
namespace {

using testing::ServerFixture;

// Checks the replies to hello and shutdown, and how a system release string becomes a three-part
// version. The ops are registered on the fixture's server and read its fake process, which can be
// changed between requests. Shutdown requests are queued and take effect once run() is called; the
// version text is checked without a server.
TEST(VoiceProgramTest, Hello) {
  ServerFixture f;
  f.process.version = {15, 0, 0};
  register_ops(*f.server, f.platform());
  f.handle(R"({"id":1,"op":"hello","params":[1]})");
  // The version stays 15.0.0, so speech_analyzer must follow this answer from the process and not
  // the version numbers.
  f.process.macos_26 = true;
  f.process.identifier = "";
  f.handle(R"({"id":2,"op":"hello"})");
  EXPECT_EQ(f.output.output_lines(),
            (std::vector<std::string>{
                R"({"id":1,"ok":true,"result":{"bundle_id":"dev.zintu.voice-helper","os_version":"15.0.0","pid":4242,"protocol":1,"speech_analyzer":false,"version":"0.1.0"}})",
                R"({"id":2,"ok":true,"result":{"bundle_id":"","os_version":"15.0.0","pid":4242,"protocol":1,"speech_analyzer":true,"version":"0.1.0"}})",
            }));
}

TEST(VoiceProgramTest, ShutdownRepliesThenRunsTheHooksAndExits) {
  ServerFixture f;
  register_ops(*f.server, f.platform());
  // The hook writes an event, so its place in the output shows that hooks run after the reply.
  f.server->on_shutdown().push_back([&] { f.server->event("hook"); });
  f.server->handle(R"({"id":9,"op":"shutdown"})");
  f.server->handle(R"({"id":10,"op":"shutdown"})");
  f.run();
  // The second request's reply is queued behind the first shutdown: never written.
  EXPECT_EQ(f.output_at_exit, (std::vector<std::string>{
                                  R"({"id":9,"ok":true,"result":{}})",
                                  R"({"event":"hook"})",
                              }));
  // One entry means that the process was asked to exit once, with status 0.
  EXPECT_EQ(f.process.exits, std::vector<int>{0});
}

TEST(VoiceProgramTest, SystemVersionText) {
  struct Case {
    std::string_view release;
    std::string_view want;
  };
  // At most three dotted numbers are read and missing ones become 0. A fourth is dropped, and in
  // "6.1-rc7" reading ends at the dash, so the 7 never becomes the patch number.
  const Case cases[] = {
      {"6.1.0-18-amd64", "6.1.0"}, {"5.15.153.1-microsoft-standard-WSL2", "5.15.153"},
      {"6.8", "6.8.0"},            {"6", "6.0.0"},
      {"14.6.1", "14.6.1"},        {"", "0.0.0"},
      {"6.1-rc7", "6.1.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(os_version_string(platform::parse_release(c.release)), c.want) << c.release;
  platform::LinuxProcess process;
  EXPECT_FALSE(process.macos_26_or_later());
  EXPECT_EQ(process.bundle_identifier(), "dev.zintu.voice-helper");
}

}  // namespace
}  // namespace zintu::voice::program::program_test
