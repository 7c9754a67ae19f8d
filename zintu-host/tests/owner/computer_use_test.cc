// The owner's hand-overs of a browser window and of the computer, through the
// owner request router to the real browser worker thread over Chromium, and
// the owner's own computer request on the fake driver.
#include "owner/computer_use.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include "../browser/browser_fixture.h"
#include "browser/worker.h"
#include "computer/access.h"
#include "computer/driver_call.h"
#include "computer/driver_state.h"
#include "executor/wiring.h"
#include "owner/router.h"
#include "owner/request.h"
#include "owner/router.h"
#include "zintu/json/writer.h"

namespace zintu::owner::computer_use_test {
namespace {

using namespace std::chrono_literals;
using domain::Principal;

const std::string kFake = std::string(ZINTU_HOST_FAKES) + "/cua-driver";

class OwnerHandOverTest : public browser::testing::BrowserTest {
 protected:
  std::string ask(const std::string& request) {
    auto decoded = decode_owner_request(request);
    if (!decoded) return "undecoded: " + decoded.error().text();
    auto reply = dispatch_owner_request(executor::owner_components(service_), *decoded);
    return reply ? json::to_text(*reply) : "error: " + reply.error().text();
  }
  std::string human_control(const Uuid& window, bool human) {
    return ask(fmt::format(R"({{"operation":"browser_control","window":"{}","human":{}}})", window.to_string(), human));
  }
  std::string computer_control(bool human) {
    return ask(fmt::format(R"({{"operation":"computer_control","human":{}}})", human));
  }
  std::string held_file() { return host::testing::read_file(host_->data_dir / "human-control.json"); }
};

TEST_F(OwnerHandOverTest, WindowsAndTheComputerGoToTheUserAndBack) {
  ::signal(SIGPIPE, SIG_IGN);
  // The process's record outlives every test of this program.
  static host::testing::TempDir* process = new host::testing::TempDir();
  if (!computer::driver_state().configured()) { ASSERT_TRUE(computer::prepare_driver_directory(process->path())); }
  test_support::EnvVar driver("ZINTU_CUA_DRIVER", kFake.c_str());
  const Uuid agent = create_agent("Full", domain::Permission::FullAccess);
  const auto opened = commit_window(create_profile());
  const Uuid note = commit(Principal::user(), commands::Action{commands::Action::OpenWindow{
                                                  .desktop = desktop_,
                                                  .kind = domain::WindowKind::Note,
                                                  .title = "Note",
                                                  .placement = {0, 0, 100, 100}}})
                        .created[0]
                        .id();
  auto started = browser::start_browser_worker(host_, service_.native_panes);
  ASSERT_TRUE(started) << started.error().text();
  service_.browser = std::make_shared<browser::BrowserSender>(*started);
  ASSERT_TRUE(host_->operation_results.open(opened.command, 1));
  ASSERT_TRUE(browser::open_browser_window(*service_.browser, opened.window, Principal::user(), opened.command));
  ASSERT_EQ(result_of(opened.command), R"({"opened":true})");

  EXPECT_EQ(human_control(note, true), "error: Browser is not open");
  EXPECT_EQ(human_control(new_id(), true), "error: Browser is not open");
  EXPECT_FALSE(std::filesystem::exists(host_->data_dir / "human-control.json")) << "nothing changed";

  EXPECT_EQ(human_control(opened.window, true), R"({"human_control":true})");
  EXPECT_EQ(held_file(), fmt::format(R"({{"desktop":false,"windows":["{}"]}})", opened.window.to_string()));
  EXPECT_TRUE(computer::browsers_paused());
  EXPECT_EQ(human_control(opened.window, true), R"({"human_control":true})") << "asked again, answered alike";
  EXPECT_EQ(human_control(opened.window, false), R"({"human_control":false})");
  EXPECT_FALSE(computer::browsers_paused());

  // The computer held by the user: agents wait, the owner still acts, as the owner.
  EXPECT_EQ(computer_control(true), R"({"human_control":true})");
  EXPECT_EQ(held_file(), R"({"desktop":true,"windows":[]})");
  EXPECT_EQ(host::testing::outcome_message(computer::check_computer_access(*host_, Principal::agent(agent))),
            computer::kBrowserHeld);
  const std::string owned = ask(R"({"operation":"computer","request":{"tool":"list_apps","arguments":{"session":"x"}}})");
  EXPECT_NE(owned.find(R"("session":"zintu-owner")"), std::string::npos) << owned;
  EXPECT_EQ(computer_control(false), R"({"human_control":false})");
  EXPECT_EQ(host::testing::outcome_message(computer::check_computer_access(*host_, Principal::agent(agent))), "ok");
  EXPECT_EQ(ask(R"({"operation":"computer","request":{"tool":"export_state"}})"),
            "error: " + std::string(computer::kUnsupportedTool));

  // A stopped worker answers at once.
  ASSERT_TRUE(browser::stop_browser_worker(*service_.browser));
  EXPECT_TRUE(service_.browser->wait_ended(10s));
  EXPECT_EQ(human_control(opened.window, true), "error: Browser is busy");
  EXPECT_EQ(computer_control(true), "error: Browser is busy");
  service_.browser.reset();
  EXPECT_EQ(computer_control(true), "error: Browser is busy");
  computer::stop_computer_driver(computer::driver_state());
}

}  // namespace
}  // namespace zintu::owner::computer_use_test
