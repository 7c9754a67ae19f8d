// Opening and closing browser windows' pages in real Chromium.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "browser/hand_over.h"
#include "browser_fixture.h"
#include "host/state.h"
#include "zintu/devtools/pipe.h"
#include "zintu/json/writer.h"

namespace zintu::browser::pages_test {
namespace {

namespace fs = std::filesystem;
using browser::testing::BrowserTest;
using commands::Action;
using domain::Principal;

constexpr std::string_view kOpened = R"({"opened":true})";

// The page targets Chrome holds for the profile.
std::vector<std::string> page_targets(BrowserWorkerState& worker, const Uuid& profile) {
  // Without a session the request goes to the browser as a whole, not to one page. Its reply lists
  // targets of every type, so the loop below keeps those of type page.
  auto reply = devtools::devtools_request(worker.browsers.at(profile).connection(), std::nullopt, "Target.getTargets",
                                          json::Value(json::Object{}));
  std::vector<std::string> ids;
  // A failed request gives one entry with the error. An empty list would let the checks that wait
  // for no pages pass when Chrome had not answered at all.
  if (!reply) return {"error: " + reply.error().text()};
  for (const json::Value& info : reply->as_object().find("targetInfos")->as_array()) {
    if (info.as_object().find("type")->as_string() == "page") {
      ids.push_back(info.as_object().find("targetId")->as_string());
    }
  }
  return ids;
}

TEST_F(BrowserTest, AWindowOpensInItsProfilesChromeAndReopensUnderANewGeneration) {
  // The test's own environment has no DISPLAY here, so the value found further down must have been
  // supplied for Chrome.
  test_support::EnvVar no_display("DISPLAY", nullptr);
  const Uuid profile = create_profile();
  const auto w = commit_window(profile);
  // The open carries the id of the command that made the window, and its result is stored under
  // that id, where result_of reads it.
  open_browser_page(*worker_, {.window = w.window, .principal = Principal::user(), .command = w.command});
  EXPECT_EQ(result_of(w.command), kOpened);
  EXPECT_EQ(evaluate(w.window, "location.href"), "\"about:blank\"");
  // The line breaks on both sides make this match the whole entry; a variable whose name merely
  // ends in DISPLAY, or a value such as :0.1, does not count.
  EXPECT_NE(chrome_environment().find("\nDISPLAY=:0\n"), std::string::npos) << chrome_environment();
  const fs::path dir = host_->data_dir / "browser-profiles" / profile.to_string();
  // The profile's folder is open to its owner only.
  EXPECT_EQ(host::testing::mode_of(dir), 0700u);

  // This is a copy, not a reference: the reopen below changes the record in the worker, and the
  // old target id is still needed for the comparison.
  const BrowserPage first = worker_->pages.at(w.window);
  EXPECT_EQ(first.generation, 1u);
  EXPECT_EQ(first.width, 1280u);
  EXPECT_EQ(first.height, 720u);
  // The page's own view of its size must agree with the size in the worker's record.
  EXPECT_EQ(evaluate(w.window, "[innerWidth, innerHeight]"), "[1280,720]");
  // The pane is kept apart from the worker's page record, and both must carry the same generation.
  // It is live from the open on and shows its placeholder text until there is a picture.
  auto pane = native_panes::browser_pane(*service_.native_panes, w.window);
  ASSERT_TRUE(pane);
  EXPECT_EQ(pane->generation, 1u);
  EXPECT_TRUE(pane->live);
  EXPECT_EQ(pane->placeholder(), "Waiting for the host browser…");
  const pid_t chrome = worker_->browsers.at(profile).pid();

  // The window's address, once it has one, is what opens.
  report(commands::RuntimeEvent::BrowserNavigated{.window = w.window, .url = site("/b.html")});
  EXPECT_EQ(open(w.window), kOpened);
  const BrowserPage second = worker_->pages.at(w.window);
  // A reopen makes a new target and raises the generation from 1 to 2, so what belongs to the old
  // page can be told from what belongs to the new one.
  EXPECT_EQ(second.generation, 2u);
  EXPECT_NE(second.target_id, first.target_id);
  // Chrome closes a target after it answered.
  EXPECT_TRUE(host::testing::eventually([&] {
    // The whole list is compared, so both an old target left behind and an extra one would fail.
    return page_targets(*worker_, profile) == std::vector<std::string>{second.target_id};
  })) << "the old target closed";
  EXPECT_EQ(worker_->browsers.at(profile).pid(), chrome) << "the running Chrome serves the reopen";
  EXPECT_TRUE(shows(w.window, "/b.html"));

  close_browser_page(*worker_, w.window);
  // The pane outlives its page: it keeps generation 2, is no longer live, and its placeholder now
  // tells that the browser closed.
  pane = native_panes::browser_pane(*service_.native_panes, w.window);
  ASSERT_TRUE(pane);
  EXPECT_EQ(pane->placeholder(), "The host browser closed.");
  EXPECT_FALSE(pane->live);
  EXPECT_EQ(pane->generation, 2u);
  EXPECT_TRUE(host::testing::eventually([&] { return page_targets(*worker_, profile).empty(); }));
  EXPECT_EQ(evaluate(w.window, "1"), "error: Browser is not open");
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(chrome, 0), 0) << "Chrome outlives its last page";
}

TEST_F(BrowserTest, AProfileSwitchMovesThePageIntoTheOtherChrome) {
  const Uuid work = create_profile();
  const Uuid home = create_profile();
  const auto w = commit_window(work);
  ASSERT_EQ(open(w.window), kOpened);
  const pid_t first = worker_->browsers.at(work).pid();

  const commands::Receipt switched =
      commit(Principal::user(), Action{Action::SetBrowserProfile{.window = w.window, .profile = home}});
  // The switch queues exactly one effect. It is taken off the queue here, and the test does the
  // open itself under the id of the switching command.
  ASSERT_EQ(host_->pending_effects.take().size(), 1u);
  open_browser_page(*worker_, {.window = w.window, .principal = Principal::user(), .command = switched.id});
  EXPECT_EQ(result_of(switched.id), kOpened);
  ASSERT_EQ(worker_->browsers.size(), 2u);
  // The window keeps its id while its page now belongs to the other profile. A second Chrome runs
  // for that profile; the first keeps running and only loses the page.
  EXPECT_EQ(worker_->pages.at(w.window).profile, home);
  EXPECT_NE(worker_->browsers.at(home).pid(), first);
  EXPECT_EQ(worker_->browsers.at(work).pid(), first);
  EXPECT_EQ(::kill(first, 0), 0);
  EXPECT_TRUE(host::testing::eventually([&] { return page_targets(*worker_, work).empty(); }));
  EXPECT_EQ(evaluate(w.window, "location.href"), "\"about:blank\"");
}

TEST_F(BrowserTest, SixteenPagesAtMost) {
  // A desktop holds at most 12 browser windows: the pages span two.
  const Uuid other = commit(Principal::user(), Action{Action::CreateDesktop{.name = "Lab"}}).created[0].id();
  const Uuid here = create_profile();
  const Uuid there = create_profile(other);
  std::vector<Uuid> windows;
  for (int i = 0; i < 17; ++i) {
    // Windows 0 to 11 go to the first desktop and 12 to 16 to the other, 17 in all: one more than
    // may have a page, with neither desktop over its own limit.
    windows.push_back(i < 12 ? commit_window(here).window : commit_window(there, other).window);
  }
  for (int i = 0; i < 16; ++i) ASSERT_EQ(open(windows[i]), kOpened) << i;
  EXPECT_EQ(open(windows[16]), "error: Too many browser panes");
  EXPECT_FALSE(worker_->pages.contains(windows[16]));
  // An operation on a window without a page gives the cause of the failed open, not merely that
  // the browser is not open.
  EXPECT_EQ(operate(windows[16], commands::BrowserOperation{commands::BrowserOperation::Snapshot{}}),
            "error: Too many browser panes")
      << "the window answers why it has no page";
  // Reopening a window that has a page is allowed at the bound, because the new page takes the
  // place of the old one and the count stays at 16.
  EXPECT_EQ(open(windows[3]), kOpened);
  EXPECT_EQ(worker_->pages.size(), 16u);
  // Generations are counted across all windows, not for each one. The sixteen opens used 1 to 16
  // and the refused one used none, so this reopen gets 17.
  EXPECT_EQ(worker_->pages.at(windows[3]).generation, 17u);

  // A window that closes leaves its room to the one refused for the bound.
  close_window(*worker_, windows[0]);
  EXPECT_TRUE(worker_->pages.contains(windows[16]));
  EXPECT_FALSE(worker_->failed_opens.contains(windows[16]));
  EXPECT_EQ(worker_->pages.size(), 16u);
  EXPECT_EQ(evaluate(windows[16], "1 + 1"), "2");

  // Room that comes otherwise: the refused window's next operation opens it.
  EXPECT_EQ(open(windows[0]), "error: Too many browser panes");
  // Closing only the page makes room but opens nothing for the waiting window. The operation on
  // the next line does that first and then evaluates, giving 3.
  close_browser_page(*worker_, windows[1]);
  EXPECT_EQ(operate(windows[0], commands::BrowserOperation{commands::BrowserOperation::Evaluate{"1 + 2"}}), "3");
  EXPECT_TRUE(worker_->pages.contains(windows[0]));
}

TEST_F(BrowserTest, WhoMayOpenAndWhatMustBeThere) {
  const Uuid profile = create_profile();
  const auto w = commit_window(profile);
  const Uuid chat = commit(Principal::user(), Action{Action::OpenWindow{.desktop = desktop_,
                                                                        .kind = domain::WindowKind::Note,
                                                                        .title = "Notes",
                                                                        .placement = {0, 0, 300, 300}}})
                        .created[0]
                        .id();
  host_->pending_effects.take();

  // Handed to the user: an agent is refused before anything starts.
  worker_->human_control.windows.insert(w.window);
  EXPECT_EQ(open(w.window, Principal::agent(main_)),
            "error: The user has control of this browser; wait until they choose Resume agent");
  // No Chrome may have been started for a refused open, so the permission check has to come before
  // the launch. The same is checked after the desktop-wide hold and after the refusals below.
  EXPECT_TRUE(worker_->browsers.empty());
  worker_->human_control = {.windows = {}, .desktop = true};
  EXPECT_EQ(open(w.window, Principal::agent(main_)),
            "error: The user has control of this browser; wait until they choose Resume agent");
  EXPECT_TRUE(worker_->browsers.empty());

  // An id the state does not know and a window of another kind get different answers: the first
  // counts as closed, the second as no browser at all.
  EXPECT_EQ(open(new_id()), "error: Browser closed");
  EXPECT_EQ(open(chat), "error: Not a browser pane");
  const Uuid viewer = new_id();
  // This device has a grant for the desktop, but without control. Seeing a desktop is not enough
  // to open a page on it, and an unknown device gets the same answer.
  commit(Principal::user(),
         Action{Action::UpsertDevice{.device = domain::Device{
                                         .id = viewer,
                                         .name = "Tablet",
                                         .grants = {{.desktop = desktop_, .control = false}}}}});
  EXPECT_EQ(open(w.window, Principal::device(viewer)), "error: The device no longer has permission for this action");
  EXPECT_EQ(open(w.window, Principal::device(new_id())), "error: The device no longer has permission for this action");
  EXPECT_TRUE(worker_->browsers.empty());

  // The user's open passes the desktop hold; the page is marked paused.
  worker_->human_control = {.windows = {w.window}, .desktop = true};
  EXPECT_EQ(open(w.window), kOpened);
  EXPECT_TRUE(worker_->pages.at(w.window).paused);
}

TEST_F(BrowserTest, ChromeThatCannotStartStartsNothing) {
  const Uuid profile = create_profile();
  const auto w = commit_window(profile);
  const fs::path dir = host_->data_dir / "browser-profiles" / profile.to_string();
  fs::create_directories(dir.parent_path());
  fs::create_directories(tmp_.path() / "elsewhere");
  // The profile's folder is a link to a place elsewhere. The open must refuse it before Chrome
  // runs, or the profile's data would be written outside the data folder.
  fs::create_directory_symlink(tmp_.path() / "elsewhere", dir);
  EXPECT_EQ(open(w.window), "error: Invalid browser profile");
  EXPECT_TRUE(worker_->browsers.empty());
  EXPECT_FALSE(fs::exists(tmp_.path() / "chrome-env")) << "the wrapper never ran";
  // This removes the link itself and not the folder it points to, so the cases below start with a
  // free path.
  fs::remove(dir);

  // A program that is missing, one that cannot be run, or one that ends at
  // once (Chromium as root without its sandbox switch, or without a
  // display): the open fails with the cause, the window's operations answer
  // the same, and an ended Chrome is reaped at once.
  const fs::path quits = tmp_.path() / "quits";
  // The script writes three lines to standard error and ends with status 3. The expected answer
  // has that status and the three lines in order, joined by " | ".
  host::testing::write_file(quits,
                            "#!/bin/sh\necho starting >&2\necho 'Running as root without --no-sandbox is not "
                            "supported' >&2\necho 'Missing X server or $DISPLAY' >&2\nexit 3\n",
                            0700);
  const fs::path unrunnable = tmp_.path() / "not-a-program";
  // Mode 0600 has no execute bit, so starting this file fails with permission denied, error 13,
  // whereas the missing path gives error 2.
  host::testing::write_file(unrunnable, "", 0600);
  const std::string missing = (tmp_.path() / "no-such-chrome").native();
  const struct {
    std::string program;
    std::string answer;
  } kCases[] = {
      {missing, missing + ": No such file or directory (os error 2)"},
      {unrunnable.native(), unrunnable.native() + ": Permission denied (os error 13)"},
      {"no-such-chrome-on-the-path", "no-such-chrome-on-the-path: not found on the search path (ZINTU_CHROME may name "
                                     "Chrome's program)"},
      {quits.native(), "Chrome exited with status 3; it said: starting | Running as root without --no-sandbox is not "
                       "supported | Missing X server or $DISPLAY"},
  };
  for (const auto& c : kCases) {
    chrome_.emplace("ZINTU_CHROME", c.program);
    const std::string answer = "error: Chrome is unavailable in this VM: " + c.answer;
    EXPECT_EQ(open(w.window), answer) << c.program;
    EXPECT_TRUE(worker_->browsers.empty()) << "dropped, and so reaped: " << c.program;
    EXPECT_EQ(operate(w.window, commands::BrowserOperation{commands::BrowserOperation::Reload{}}), answer)
        << c.program;
  }
  // With a working program again the same window opens: the failures before it do not bar a later
  // try.
  chrome_.emplace("ZINTU_CHROME", wrapper_.native());
  EXPECT_EQ(open(w.window), kOpened);
  EXPECT_FALSE(worker_->failed_opens.contains(w.window)) << "an open that works forgets the failure";
}

TEST_F(BrowserTest, AChromeKilledFromOutsideIsReplacedByTheNextOpen) {
  const Uuid profile = create_profile();
  const auto w = commit_window(profile);
  ASSERT_EQ(open(w.window), kOpened);
  const pid_t first = worker_->browsers.at(profile).pid();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // The page's evaluation may fail in more than one way while Chrome goes down, so only the prefix
  // is awaited. The next line then excludes the one answer that would mean the page's record was
  // dropped.
  EXPECT_TRUE(host::testing::eventually([&] { return evaluate(w.window, "1").starts_with("error: "); }));
  EXPECT_NE(evaluate(w.window, "1"), "error: Browser is not open") << "the page stays recorded";
  // Its pipe closes a moment before it can be reaped; the open polls once,
  // without waiting. Looked at here without reaping it.
  ASSERT_TRUE(host::testing::eventually([&] {
    // The record is zeroed first because waitid with WNOHANG also returns 0 when the child has not
    // ended, leaving the process id at 0. Comparing that id tells the two apart, and WNOWAIT
    // leaves the child to be reaped by the open.
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(first), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == first;
  }));
  EXPECT_EQ(open(w.window), kOpened);
  // The new process id shows that the open noticed the dead Chrome and started another, not that
  // it reused the old record.
  EXPECT_NE(worker_->browsers.at(profile).pid(), first);
  EXPECT_EQ(evaluate(w.window, "1 + 1"), "2");
}

TEST_F(BrowserTest, ChromesThatStopLeaveNothingInTheTemporaryFolder) {
  const fs::path temporary = tmp_.path() / "temporary";
  fs::create_directory(temporary);
  // The variable is set before the first open because a process takes its environment when it
  // starts.
  test_support::EnvVar tmpdir("TMPDIR", temporary.native());
  const auto listing = [&] {
    std::vector<std::string> names;
    // Only the names directly in the folder are listed, which is enough: anything left deeper down
    // would have its top folder here.
    for (const fs::directory_entry& entry : fs::directory_iterator(temporary)) {
      names.push_back(entry.path().filename().native());
    }
    return names;
  };
  // Two profiles, two Chromes, each with a temporary folder of its own.
  const auto a = commit_window(create_profile());
  const auto b = commit_window(create_profile());
  ASSERT_EQ(open(a.window), kOpened);
  ASSERT_EQ(open(b.window), kOpened);
  ASSERT_EQ(worker_->browsers.size(), 2u);
  EXPECT_FALSE(listing().empty()) << "Chrome keeps nothing there: this test shows nothing";

  // Dropping the worker ends both Chromes. The listing is checked at once and not polled, so the
  // folders must already be removed when the reset returns.
  worker_.reset();
  EXPECT_EQ(listing(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zintu::browser::pages_test
