// Browser operations of committed commands on the pages of the test site.
#include "browser_fixture.h"
#include "computer/access.h"
#include "host/state.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"

namespace zintu::browser::operations_test {
namespace {

using browser::testing::BrowserTest;
using commands::Action;
using domain::Principal;
using Op = commands::BrowserOperation;

// Agents get this text under both kinds of hold, the mark on one page and the process-wide one. It
// is compared whole, so a change of wording in the worker must be made here too.
constexpr std::string_view kHeld = "error: The user has control of this browser; wait until they choose Resume agent";

class BrowserOperationTest : public BrowserTest {
 protected:
  // A window whose page shows `path` of the site.
  Uuid page_at(const std::string& path) {
    // The address is reported before the open because an open loads the address the window has by
    // then; a window without one shows about:blank. The checks are EXPECT and not ASSERT because
    // the function returns a value, which gtest's fatal checks do not allow.
    const Uuid profile = create_profile();
    const Uuid window = commit_window(profile).window;
    report(commands::RuntimeEvent::BrowserNavigated{.window = window, .url = site(path)});
    EXPECT_EQ(open(window), R"({"opened":true})");
    EXPECT_TRUE(shows(window, path));
    return window;
  }
  // The members of a JSON object text.
  json::Object object_of(const std::string& text) {
    auto parsed = json::parse_value(text);
    EXPECT_TRUE(parsed && parsed->is_object()) << text;
    // Text that is no object is recorded as a failure above and gives an empty object here, in
    // which no member is found.
    return parsed && parsed->is_object() ? parsed->as_object() : json::Object{};
  }
  std::uint64_t requests_made(const Uuid& window) {
    // The connection's next request id serves as a counter: the difference of two readings is the
    // number of requests sent between them. The connection belongs to the profile, so requests for
    // its other pages would count as well.
    return worker_->browsers.at(worker_->pages.at(window).profile).connection().next_id();
  }
};

TEST_F(BrowserOperationTest, ChromesOwnResultsAndTheHistory) {
  const Uuid w = page_at("/a.html");
  // The page was opened directly at /a.html, so there is no entry on either side of it. Back has
  // to ask Chrome for the history to learn that, and must then send nothing more: the counter
  // rises by exactly one.
  const std::uint64_t before = requests_made(w);
  EXPECT_EQ(operate(w, Op{Op::Back{}}), "error: No navigation history");
  EXPECT_EQ(requests_made(w), before + 1) << "one history request";
  EXPECT_EQ(operate(w, Op{Op::Forward{}}), "error: No navigation history");

  // The answer is Chrome's own result for a navigation, passed on as JSON, which names the frame
  // that was navigated.
  const json::Object navigated = object_of(operate(w, Op{Op::Navigate{site("/b.html")}}));
  EXPECT_TRUE(navigated.find("frameId") && navigated.find("frameId")->is_string());
  ASSERT_TRUE(shows(w, "/b.html"));
  // The history is now /a.html, /b.html with the second one current. Back goes to the first,
  // Forward returns to the second, and one more Forward has no entry left to go to.
  EXPECT_EQ(operate(w, Op{Op::Back{}}), "{}");
  EXPECT_TRUE(shows(w, "/a.html"));
  EXPECT_EQ(operate(w, Op{Op::Forward{}}), "{}");
  EXPECT_TRUE(shows(w, "/b.html"));
  EXPECT_EQ(operate(w, Op{Op::Forward{}}), "error: No navigation history");

  EXPECT_EQ(operate(w, Op{Op::Reload{}}), "{}");
  EXPECT_TRUE(shows(w, "/b.html"));
  EXPECT_EQ(operate(w, Op{Op::Stop{}}), "{}");
  // The promise is awaited and its value returned: 6 * 7 comes back as 42, not as a promise
  // object. JSON has no undefined, so the next line expects null for it.
  EXPECT_EQ(operate(w, Op{Op::Evaluate{"Promise.resolve(6 * 7)"}}), "42");
  EXPECT_EQ(operate(w, Op{Op::Evaluate{"undefined"}}), "null");
  // The message of the page's exception must not appear in the answer; the fixed text stands in
  // for it.
  EXPECT_EQ(operate(w, Op{Op::Evaluate{"throw new Error('secret detail')"}}), "error: Browser evaluation failed");
}

TEST_F(BrowserOperationTest, SnapshotsAreOneJsonText) {
  const Uuid w = page_at("/a.html");
  const std::string snapshot = operate(w, Op{Op::Snapshot{}});
  // The answer is a JSON string whose content is again a JSON object, so it is parsed twice: first
  // to get the string, then to get the members.
  auto text = json::parse_value(snapshot);
  ASSERT_TRUE(text && text->is_string()) << snapshot;
  const json::Object page = object_of(text->as_string());
  EXPECT_EQ(page.find("url")->as_string(), site("/a.html"));
  EXPECT_EQ(page.find("title")->as_string(), "Page A");
  EXPECT_EQ(page.find("text")->as_string().substr(0, 10), "First page");

  operate(w, Op{Op::Navigate{site("/long.html")}});
  ASSERT_TRUE(shows(w, "/long.html"));
  const json::Object long_page = object_of(json::parse_value(operate(w, Op{Op::Snapshot{}}))->as_string());
  // The comparison is with exactly 64000 characters, so a text longer or shorter by one fails.
  EXPECT_EQ(long_page.find("text")->as_string(), std::string(64000, 'x'));

  operate(w, Op{Op::Navigate{site("/bodiless.svg")}});
  ASSERT_TRUE(shows(w, "/bodiless.svg"));
  const json::Object bodiless = object_of(json::parse_value(operate(w, Op{Op::Snapshot{}}))->as_string());
  EXPECT_EQ(bodiless.find("url")->as_string(), site("/bodiless.svg"));
  // A document without a body still gives its address, but the text member is absent altogether,
  // neither empty nor null.
  EXPECT_EQ(bodiless.find("text"), nullptr);
}

TEST_F(BrowserOperationTest, ClickTypeAndScrollReachThePage) {
  const Uuid w = page_at("/a.html");
  // The selector holds both kinds of quotes and a backslash, so it finds the button only if it
  // reaches the page unaltered. In the raw string both backslashes are part of the selector, and
  // CSS reads the pair as a single one.
  EXPECT_EQ(operate(w, Op{Op::Click{R"(button[data-name='say "hi" \\ there'])"}}), "true");
  EXPECT_TRUE(host::testing::eventually([&] { return site_log().find("click\n") != std::string::npos; })) << site_log();
  // A selector that matches nothing is an error, not the answer false, and has the same text as a
  // script that throws.
  EXPECT_EQ(operate(w, Op{Op::Click{"#nothing-here"}}), "error: Browser evaluation failed");

  EXPECT_EQ(operate(w, Op{Op::Type{.selector = "#field", .text = "it's \"typed\" \\ here"}}), "true");
  // The value comes back as JSON text, so its quotes and its backslash are escaped here, while the
  // field itself holds the text as it was typed.
  EXPECT_EQ(evaluate(w, "document.getElementById('field').value"), R"("it's \"typed\" \\ here")");
  EXPECT_TRUE(host::testing::eventually([&] { return site_log().find("input:") != std::string::npos; }));

  // The starting point must be certain, because the scroll below is relative: 1000 - 300 gives the
  // 700 checked afterwards. A page too short to reach 1000 would stop the test here.
  ASSERT_EQ(evaluate(w, "scrollTo(0, 1000), scrollY"), "1000");
  // scrollBy returned nothing in older Chromes; newer ones give a promise of
  // the scroll's end, which the evaluation awaits.
  const std::string scrolled = operate(w, Op{Op::Scroll{.x = 0, .y = -300}});
  EXPECT_TRUE(scrolled == "null" || scrolled == R"({"interrupted":false})") << scrolled;
  EXPECT_EQ(evaluate(w, "scrollY"), "700");
  EXPECT_TRUE(host::testing::eventually([&] { return site_log().find("scroll:700\n") != std::string::npos; }))
      << site_log();
  // The page reported exactly one input event, which bubbled, and no keys.
  const std::string log = site_log();
  // The first place of the full line must also be the last place of any input line, so a repeated
  // event or a later one with other text fails. With no input line at all both searches give npos
  // and compare equal, which the next check rules out.
  EXPECT_EQ(log.find("input:it's \"typed\" \\ here:true\n"), log.rfind("input:")) << log;
  EXPECT_NE(log.find("input:"), std::string::npos) << log;
  EXPECT_EQ(log.find("key"), std::string::npos) << log;
}

TEST_F(BrowserOperationTest, WhoMayActAndOnWhat) {
  const Uuid w = page_at("/a.html");
  // The mark is set on the page's record directly, without a hand-over. It stops the agent, while
  // the same operation without a named principal still runs.
  worker_->pages.at(w).paused = true;
  EXPECT_EQ(operate(w, Op{Op::Evaluate{"1"}}, Principal::agent(main_)), kHeld);
  EXPECT_EQ(operate(w, Op{Op::Evaluate{"1"}}), "1");
  worker_->pages.at(w).paused = false;
  EXPECT_EQ(operate(w, Op{Op::Evaluate{"2"}}, Principal::agent(main_)), "2");
  // The desktop-wide hold, as the worker publishes it for the whole process.
  computer::set_browser_user_hold(true);
  EXPECT_EQ(operate(w, Op{Op::Evaluate{"3"}}, Principal::agent(main_)), kHeld);
  EXPECT_EQ(operate(w, Op{Op::Evaluate{"3"}}), "3") << "held only for agents";
  // This hold is not part of the worker, so it does not end with the fixture. Left set, it would
  // refuse the agents' operations of later tests in the same process.
  computer::set_browser_user_hold(false);

  // Only the page is closed; the window stays in the state. The answer therefore speaks of a
  // browser that is not open.
  close_browser_page(*worker_, w);
  EXPECT_EQ(operate(w, Op{Op::Reload{}}), "error: Browser is not open");
  // An effect of another kind is answered with an error, not carried out: the window is not closed
  // by this road.
  EXPECT_EQ(run_effect(commands::Effect{commands::Effect::CloseWindow{w}}, Principal::user()),
            "error: Not a browser operation");

  // A device's operation on a window whose desktop was deleted.
  const Uuid lab = commit(Principal::user(), Action{Action::CreateDesktop{.name = "Lab"}}).created[0].id();
  const Uuid device = new_id();
  // The device may control all desktops, so the refusal at the end cannot come from a missing
  // permission.
  commit(Principal::user(), Action{Action::UpsertDevice{.device = domain::Device{
                                                            .id = device,
                                                            .name = "Phone",
                                                            .access = {.all_desktops = true, .control = true}}}});
  const Uuid profile = create_profile(lab);
  const Uuid there = commit_window(profile, lab).window;
  ASSERT_EQ(open(there), R"({"opened":true})");
  const commands::Effect reload{commands::Effect::BrowserOperation{.window = there, .operation = Op{Op::Reload{}}}};
  // The same effect works before the desktop is deleted, which shows that the deletion alone
  // changes the answer.
  EXPECT_EQ(run_effect(reload, Principal::device(device)), "{}");
  commit(Principal::user(), Action{Action::DeleteDesktop{lab}});
  // The effects queued by the deletion are taken and dropped, not run. The refusal below thus
  // comes from a look at the current state when the operation runs, not from the page having been
  // closed.
  host_->pending_effects.take();
  EXPECT_EQ(run_effect(reload, Principal::device(device)), "error: The action's desktop is no longer available");
}

TEST_F(BrowserOperationTest, NoRoadLeadsChromeToALocalFile) {
  const std::filesystem::path secret = tmp_.path() / "secret.html";
  host::testing::write_file(secret, "<title>local file</title>");
  const std::string file_url = "file://" + secret.native();
  const Uuid w = page_at("/a.html");

  // A navigation that went past the commit checks.
  EXPECT_EQ(run_effect(commands::Effect{commands::Effect::BrowserOperation{.window = w,
                                                                           .operation = Op{Op::Navigate{file_url}}}},
                       Principal::user()),
            "error: expected HTTP(S) URL");
  // The refusal must leave the page where it was. The expected address is written as JSON because
  // evaluate answers in JSON, with the quotes.
  EXPECT_EQ(evaluate(w, "location.href"), json::to_text(json::Value(site("/a.html"))));
  // The same navigation committed is refused at commit.
  EXPECT_EQ(operate(w, Op{Op::Navigate{file_url}}), "refused: expected HTTP(S) URL");

  // A window whose stored address is a file.
  domain::AppState state = this->state();
  // Only this copy of the state gets the file address. It is passed straight to open_page_in, so
  // the check made at opening is tested without help from those made at commit.
  for (std::size_t i = 0; i < state.windows.size(); ++i) {
    if (state.windows[i].id == w) state.windows.edit(i).url = file_url;
  }
  // The window already has a page. A refused open must keep that page's target and not put another
  // in its place.
  const auto pages_before = worker_->pages.at(w).target_id;
  auto opened = open_page_in(*worker_, state, {.window = w, .principal = Principal::user(), .command = std::nullopt});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "expected HTTP(S) URL");
  EXPECT_EQ(worker_->pages.at(w).target_id, pages_before) << "nothing was opened";
  // Chrome itself is asked for its targets, in case one was opened that the worker did not record.
  // The first browser is the only one, as the test made a single profile.
  auto targets = devtools::devtools_request(worker_->browsers.begin()->second.connection(), std::nullopt,
                                            "Target.getTargets", json::Value(json::Object{}));
  ASSERT_TRUE(targets);
  EXPECT_EQ(json::to_text(*targets).find("file:"), std::string::npos);
}

}  // namespace
}  // namespace zintu::browser::operations_test
