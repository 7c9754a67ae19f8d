// The browser worker: its saved hand-over state, its queue and its thread,
// with real Chromium behind the pages.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "browser/hand_over.h"
#include "browser/worker.h"
#include "browser_fixture.h"
#include "computer/access.h"
#include "computer_generations/computer_generations.h"
#include "zintu/json/message.h"

namespace zintu::browser::worker_test {
namespace {

namespace fs = std::filesystem;
using browser::testing::BrowserTest;
using commands::Action;
using domain::Principal;
using namespace std::chrono_literals;

// Builds the exact text the save is compared with: `desktop` first, then `windows`, with no
// spaces, so no ids and no hold give {"desktop":false,"windows":[]}. The ids go out in the order
// given, so a caller with several has to pass them in ascending order to match what is written
// from a std::set.
std::string saved(const std::vector<Uuid>& windows, bool desktop = false) {
  std::string text = std::string("{\"desktop\":") + (desktop ? "true" : "false") + ",\"windows\":[";
  for (std::size_t i = 0; i < windows.size(); ++i) text += (i ? ",\"" : "\"") + windows[i].to_string() + "\"";
  return text + "]}";
}

// Takes its argument by value, so the caller's vector keeps its order. The ascending result is the
// order in which the std::set in HumanControl is walked.
std::vector<Uuid> sorted(std::vector<Uuid> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Every case measures from the same `now`, so the expected waits are exact and don't depend on how
// fast the test runs. A last frame 93 ms old with 7 ms left to wait puts the next picture 100 ms
// after the last one. A page already past that point gets kWorkerWait.
TEST(BrowserWorkerWait, ShortWhileSomethingIsAwaitedOrAPictureFallsDue) {
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    std::string_view name;
    std::function<void(BrowserWorkerState&)> make;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {"no page", [](BrowserWorkerState&) {}, kIdleWorkerWait},
      {"a page pictured long ago", [&](BrowserWorkerState& w) { w.pages[new_id()].last_frame_at = now - 1s; }, kWorkerWait},
      {"a picture due in 7 ms", [&](BrowserWorkerState& w) { w.pages[new_id()].last_frame_at = now - 93ms; }, 7ms},
      {"a picture awaited",
       [&](BrowserWorkerState& w) {
         w.pages[new_id()].last_frame_at = now - 1s;
         // new_id() makes a second page here: one page is overdue and another has a picture on its
         // way. The awaited picture decides the wait, although the first page alone would give
         // kWorkerWait.
         w.pages[new_id()].capture_id = 4;
       },
       kReplyWorkerWait},
      {"a reply awaited",
       [&](BrowserWorkerState& w) {
         w.pages[new_id()].last_frame_at = now - 1s;
         // An empty entry is enough, as the wait depends on something being awaited and not on
         // what it is.
         w.awaited.push_back({});
       },
       kReplyWorkerWait},
  };
  for (const Case& c : cases) {
    // The wait is worked out from the pages and the awaited replies alone, so null pointers do for
    // the rest. A new state per case keeps one case's pages out of the next.
    BrowserWorkerState worker(nullptr, nullptr);
    c.make(worker);
    // Bare counts are compared, so the result has to be in milliseconds for the 7 to match.
    EXPECT_EQ(worker_wait(worker, now).count(), c.want.count()) << c.name;
  }
}

// The ids are read as b, a, b and end as the set {a, b}: a duplicate is dropped without an error
// and the order read doesn't matter. Writing puts `desktop` first even though it was read last, so
// equal values give equal text.
TEST(HumanControlForm, ReadsBothKeysAsARecordAndWritesThemInOrder) {
  const Uuid a = Uuid::parse("00000000-0000-4000-8000-000000000001").value();
  const Uuid b = Uuid::parse("00000000-0000-4000-8000-000000000002").value();
  auto read = json::from_message<HumanControl>(
      R"({"windows":[")" + b.to_string() + R"(",")" + a.to_string() + R"(",")" + b.to_string() + R"("],"desktop":true})");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->windows, (std::set<Uuid>{a, b}));
  EXPECT_EQ(json::to_json(*read), saved({a, b}, true));
  // The same value may come as an array, by position: `desktop`, then `windows`.
  auto array = json::from_message<HumanControl>(R"([false,[]])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(*array, HumanControl{});
  // Both members are required and nothing may be added, in either form: a missing key, an unknown
  // key, and an array of one or three elements are refused. One malformed id refuses the whole
  // message; the rest of it is not kept.
  for (std::string_view refused :
       {R"({"desktop":true})", R"({"windows":[]})", R"([true])", R"({"desktop":true,"windows":[],"paused":1})",
        R"({"desktop":true,"windows":["nope"]})", R"("desktop")", R"([true,[],1])"}) {
    EXPECT_FALSE(json::from_message<HumanControl>(refused)) << refused;
  }
}

// Tests here work in two ways: some call functions directly on the fixture's `worker_`, on the
// test's own thread, and others start a worker thread and reach it through its sender.
class HumanControlTest : public BrowserTest {
 protected:
  fs::path file() const { return host_->data_dir / "human-control.json"; }
  // Every file of the data directory whose name starts with ".human-control-".
  std::vector<std::string> temporaries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(host_->data_dir)) {
      if (entry.path().filename().native().starts_with(".human-control-")) names.push_back(entry.path().filename());
    }
    return names;
  }
  // The page is opened in the fixture's `worker_`, which set_window_paused needs: for a window
  // without a page it answers "Browser is not open".
  Uuid opened_window() {
    const auto w = commit_window(create_profile());
    EXPECT_EQ(open(w.window), R"({"opened":true})");
    return w.window;
  }
};

TEST_F(HumanControlTest, WithoutAFileNothingIsHeld) {
  // Both flags are set first, so the false read below can come from the start alone. They belong
  // to the process and not to a worker, and would otherwise keep what an earlier test left.
  computer::set_browser_user_hold(true);
  computer::set_browsers_paused(true);
  auto sender = start_browser_worker(host_, service_.native_panes);
  ASSERT_TRUE(sender) << sender.error().text();
  EXPECT_FALSE(computer::browser_user_hold());
  EXPECT_FALSE(computer::browsers_paused());
  EXPECT_FALSE(fs::exists(file()));
  ASSERT_TRUE(stop_browser_worker(*sender));
  EXPECT_TRUE(sender->wait_ended(10s));
}

// Whatever is wrong with the file, the answer is the cautious one: the desktop is held and no
// window is listed. Each case differs from a readable file in one respect. The 16385 bytes are
// valid JSON padded with spaces, the link leads to a good file, and the 129 ids are well formed
// and in order.
TEST_F(HumanControlTest, AFileThatCannotBeTrustedHoldsTheDesktopAndStaysUntouched) {
  const Uuid window = commit_window(create_profile()).window;
  std::vector<Uuid> many;
  for (int i = 0; i < 129; ++i) many.push_back(new_id());
  const std::string good = saved({window});
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"16385 bytes", [&] { host::testing::write_file(file(), good + std::string(16385 - good.size(), ' ')); }},
      {"a directory", [&] { fs::create_directory(file()); }},
      {"a symbolic link", [&] {
         host::testing::write_file(host_->data_dir / "elsewhere.json", good);
         fs::create_symlink(host_->data_dir / "elsewhere.json", file());
       }},
      {"invalid JSON", [&] { host::testing::write_file(file(), "{\"desktop\":false,"); }},
      {"129 windows", [&] { host::testing::write_file(file(), saved(sorted(many))); }},
  };
  for (const Case& c : cases) {
    // remove_all takes away a file, a directory or the link itself, and does not follow the link
    // to its target.
    fs::remove_all(file());
    c.make();
    // symlink_status looks at the link and not at its target, so for the link and the directory
    // `before` stays empty and the comparison of contents is skipped.
    const std::string before = fs::is_regular_file(fs::symlink_status(file())) ? host::testing::read_file(file()) : "";
    const HumanControl control = starting_human_control(*host_);
    EXPECT_TRUE(control.desktop) << c.name;
    EXPECT_TRUE(control.windows.empty()) << c.name;
    if (!before.empty()) { EXPECT_EQ(host::testing::read_file(file()), before) << c.name; }
    EXPECT_TRUE(temporaries().empty()) << c.name;
  }
  fs::remove_all(file());
  // At the bound the file is read.
  host::testing::write_file(file(), good + std::string(16384 - good.size(), ' '));
  EXPECT_EQ(starting_human_control(*host_), (HumanControl{.windows = {window}, .desktop = false}));
}

TEST_F(HumanControlTest, WindowsThatAreNoLongerBrowsersAreDroppedAtStart) {
  const Uuid browser = commit_window(create_profile()).window;
  // This window exists in the state but is of another kind, while `gone` is in no state at all.
  // Both have to be dropped, so looking an id up is not enough.
  const Uuid note = commit(Principal::user(), Action{Action::OpenWindow{.desktop = desktop_,
                                                                        .kind = domain::WindowKind::Note,
                                                                        .title = "Notes",
                                                                        .placement = {0, 0, 300, 300}}})
                        .created[0]
                        .id();
  const Uuid gone = new_id();
  host::testing::write_file(file(), saved(sorted({browser, note, gone}), true));
  auto sender = start_browser_worker(host_, service_.native_panes);
  ASSERT_TRUE(sender);
  // The start writes the shortened list back to the file and keeps the desktop hold as it was. The
  // two flags then follow from the two parts: the user hold from `desktop`, the pause from the one
  // window left.
  EXPECT_EQ(host::testing::read_file(file()), saved({browser}, true));
  EXPECT_EQ(host::testing::mode_of(file()), 0600u);
  EXPECT_TRUE(computer::browser_user_hold());
  EXPECT_TRUE(computer::browsers_paused());
  ASSERT_TRUE(stop_browser_worker(*sender));
  EXPECT_TRUE(sender->wait_ended(10s));
}

TEST_F(HumanControlTest, PausingIsSavedFirstAndAFailedSaveChangesNothing) {
  const Uuid window = opened_window();
  EXPECT_EQ(set_window_paused(*worker_, new_id(), true).error().text(), "Browser is not open");

  // Cleared so that the true expected below comes from this pause.
  computer::set_browsers_paused(false);
  ASSERT_TRUE(set_window_paused(*worker_, window, true));
  EXPECT_EQ(host::testing::read_file(file()), saved({window}));
  EXPECT_EQ(host::testing::mode_of(file()), 0600u);
  EXPECT_TRUE(worker_->pages.at(window).paused);
  EXPECT_TRUE(computer::browsers_paused());
  EXPECT_TRUE(temporaries().empty());

  // The save cannot replace a directory: neither the state nor the flags move.
  fs::remove(file());
  // The directory is given contents so that it can't be taken away as an empty one could.
  fs::create_directories(file() / "inside");
  // Taken before the refused calls, to show that a change that was not saved does not move the
  // access generation either.
  const auto generations = computer_generations::access_generation();
  auto refused = set_window_paused(*worker_, window, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(worker_->pages.at(window).paused);
  EXPECT_EQ(worker_->human_control.windows, std::set<Uuid>{window});
  EXPECT_TRUE(computer::browsers_paused());
  EXPECT_EQ(computer_generations::access_generation(), generations);
  EXPECT_FALSE(set_desktop_hold(*worker_, true));
  EXPECT_FALSE(worker_->human_control.desktop);
  EXPECT_TRUE(temporaries().empty()) << "the temporary file is removed";
  fs::remove_all(file());

  // A close takes the window out of the file, the page goes either way.
  close_window(*worker_, window);
  EXPECT_EQ(host::testing::read_file(file()), saved({}));
  EXPECT_FALSE(computer::browsers_paused());
  EXPECT_FALSE(worker_->pages.contains(window));
}

TEST_F(HumanControlTest, A129thPausedWindowIsRefused) {
  const Uuid window = opened_window();
  // The ids go straight into the set and need no pages, since the bound counts entries. With 128
  // there, the real window would be the 129th, and the refusal comes before anything is written.
  for (int i = 0; i < 128; ++i) worker_->human_control.windows.insert(new_id());
  const HumanControl before = worker_->human_control;
  EXPECT_EQ(set_window_paused(*worker_, window, true).error().text(), "Too many paused browsers");
  EXPECT_EQ(worker_->human_control, before);
  EXPECT_FALSE(worker_->pages.at(window).paused);
  EXPECT_FALSE(fs::exists(file()));
  // Still the agents': their operations go on.
  EXPECT_EQ(operate(window, commands::BrowserOperation{commands::BrowserOperation::Evaluate{"1+1"}},
                    Principal::agent(main_)),
            "2");
}

// No worker runs here, so the queue's own behaviour shows. The 65th message is refused at once,
// and the owner's requests and the stop share that bound: a full queue answers "Browser is busy"
// without using up the wait for a reply.
TEST(BrowserQueueTest, SixtyFourMessagesAtMostAndOwnersWaitForAnAnswer) {
  auto queue = std::make_shared<BrowserQueue>();
  const BrowserSender sender(queue, {.window_control = 50ms, .desktop_control = 80ms});
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(sender.send({BrowserMessage::CloseWindow{new_id()}})) << i;
  EXPECT_EQ(sender.send({BrowserMessage::CloseWindow{new_id()}}).error().text(), "Browser is busy");
  EXPECT_EQ(set_window_human_control(sender, new_id(), true).error().text(), "Browser is busy");
  EXPECT_EQ(stop_browser_worker(sender).error().text(), "Browser is busy");

  // Nobody handles the queue: the owner's requests time out.
  auto idle = std::make_shared<BrowserQueue>();
  const BrowserSender waiting(idle, {.window_control = 50ms, .desktop_control = 80ms});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(set_window_human_control(waiting, new_id(), true).error().text(), "Browser did not answer");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(set_desktop_human_control(waiting, true).error().text(), "Browser did not pause");
  // Measured from the same start as the first wait: 50 ms for the window and then 80 ms for the
  // desktop make 130 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 130ms);
}

TEST_F(HumanControlTest, StopLeavesWhatIsQueuedUnhandled) {
  const Uuid window = opened_window();
  ASSERT_TRUE(set_window_paused(*worker_, window, true));
  auto queue = std::make_shared<BrowserQueue>();
  const BrowserSender sender(queue, {});
  auto [slot, reply] = reply_channel<ControlReply>();
  // The stop is queued first, so the close and the desktop request behind it are accepted but not
  // handled. The worker then runs on this thread, and the call returns when it takes the stop.
  ASSERT_TRUE(stop_browser_worker(sender));
  ASSERT_TRUE(sender.send({BrowserMessage::CloseWindow{window}}));
  ASSERT_TRUE(sender.send({BrowserMessage::DesktopControl{std::move(reply), true}}));
  run_browser_worker(*worker_, *queue);
  // Dropping the message destroys its end of the reply channel, which ends the wait with no
  // answer; the 10 s are just an upper limit.
  EXPECT_FALSE(slot->wait(10s)) << "the dropped request is abandoned at once";
  // Had the close been handled, the window would be gone from the file. A stop keeps the hand-over
  // state for the next start.
  EXPECT_EQ(host::testing::read_file(file()), saved({window}));
  EXPECT_FALSE(worker_->human_control.desktop);
  auto pane = native_panes::browser_pane(*service_.native_panes, window);
  ASSERT_TRUE(pane);
  EXPECT_EQ(pane->placeholder(), "The host browser closed.");
  // An ended queue refuses with the same text as a full one, so a sender can't tell the two apart
  // by the message.
  EXPECT_EQ(sender.send({BrowserMessage::CloseWindow{window}}).error().text(), "Browser is busy");
}

// Linux keeps one directory per thread here, with its name in `comm`, cut to 15 characters;
// "zintu-chrome" has 12 and fits. A thread that ends between the listing and the read gives an
// empty name, which matches nothing.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

// Once the worker runs on its own thread, the test reaches it through the sender and checks what
// it publishes: the file, the flags, the panes and the operation's result.
TEST_F(HumanControlTest, TheWorkerThreadServesTheOwnersHandOvers) {
  const auto w = commit_window(create_profile());
  auto started = start_browser_worker(host_, service_.native_panes);
  ASSERT_TRUE(started);
  const BrowserSender& sender = *started;
  EXPECT_TRUE(host::testing::eventually([] {
    const auto names = thread_names();
    return std::find(names.begin(), names.end(), "zintu-chrome") != names.end();
  }));
  ASSERT_TRUE(host_->operation_results.open(w.command, 1));
  ASSERT_TRUE(open_browser_window(sender, w.window, Principal::user(), w.command));
  EXPECT_EQ(result_of(w.command), R"({"opened":true})");

  ASSERT_TRUE(set_desktop_human_control(sender, true));
  // Saved and published before the answer.
  EXPECT_EQ(host::testing::read_file(file()), saved({}, true));
  EXPECT_TRUE(computer::browser_user_hold());
  ASSERT_TRUE(set_window_human_control(sender, w.window, true));
  EXPECT_EQ(host::testing::read_file(file()), saved({w.window}, true));
  EXPECT_TRUE(computer::browsers_paused());
  // The refusal is made on the worker's thread and comes back through the reply, with the same
  // text as the direct call gives.
  EXPECT_EQ(set_window_human_control(sender, new_id(), true).error().text(), "Browser is not open");
  ASSERT_TRUE(set_desktop_human_control(sender, false));
  EXPECT_FALSE(computer::browser_user_hold());

  // Frames flow while the worker waits and a viewer looks.
  EXPECT_TRUE(host::testing::eventually([&] {
    // Repeated in each round, because pictures are taken for pages that somebody is watching. The
    // picture has to carry the window's own pause, which outlasts the release of the desktop
    // above.
    watch(w.window);
    auto pane = native_panes::browser_pane(*service_.native_panes, w.window);
    return pane && pane->picture() && pane->picture()->human_control == std::optional<bool>(true);
  }));

  ASSERT_TRUE(stop_browser_worker(sender));
  EXPECT_TRUE(sender.wait_ended(10s));
  EXPECT_EQ(native_panes::browser_pane(*service_.native_panes, w.window)->placeholder(), "The host browser closed.");
  EXPECT_EQ(set_desktop_human_control(sender, true).error().text(), "Browser is busy");
}

}  // namespace
}  // namespace zintu::browser::worker_test
