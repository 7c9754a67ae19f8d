// Native panes on a real host: a real store with the production rules, its
// desktops, windows, agents and devices committed as commands, real ptys
// running sh registered as terminal panes, and browser panes stored as the
// browser worker stores them. The device calls the operations the host
// handler serves it with.
#include "remote_hosting/native_pane_calls.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "../host_projects/real_host.h"
#include "device_session.h"
#include "executor/effects.h"
#include "executor/terminal_panes.h"
#include "native_panes/pane_registry.h"
#include "remote_hosting/host_handler.h"
#include "zintu/os/text.h"
#include "zintu/terminal/sandbox.h"
#include "zintu/terminal/snapshot_json.h"
#include "zintu/terminal_snapshot_codec/codec.h"
#include "zintu/wire/message.h"
#include "zintu/wire/terminal_grid.h"

namespace zintu::remote_hosting::native_pane_calls_test {

using remote_service::HostHandle;
using remote_service::RemoteState;
namespace {

using commands::Action;
using domain::Principal;
using domain::WindowKind;
using host::testing::eventually;
using NativeInput = wire::NativePaneInput;

// Runs a bare sh in the root folder on a pty of the given size. A failed spawn throws, so the test
// stops there with the spawn's own report instead of going on with no session. The result is
// shared because the tests keep one reference and hand another to the pane registry.
std::shared_ptr<terminal::TerminalSession> shell(std::uint16_t rows = 10, std::uint16_t cols = 40) {
  auto session = terminal::spawn_terminal_session(terminal::CommandSpec{"/bin/sh", {}, "/", {}, {}}, rows, cols,
                                                  terminal::kDefaultColors);
  if (!session) throw std::runtime_error(session.error().report());
  return std::make_shared<terminal::TerminalSession>(std::move(*session));
}

std::string outcome(const HostCallbackError& e) { return e.message; }
// Turns a result into one string, "ok" or the refusal's message, so a test compares the exact
// wording and sees which check refused the call. The overload above supplies the message.
template <class T>
std::string outcome(const NativeResult<T>& r) {
  return r ? "ok" : outcome(r.error());
}

// A pane that shows something gives the fixed text "(content)", so a test can tell a placeholder
// from a shown pane without decoding the picture or the grid.
std::string message_of(const wire::NativePaneFrame& pane) {
  const auto* u = std::get_if<wire::NativePaneContent::Unavailable>(&pane.content.v);
  return u ? u->message : "(content)";
}

wire::NativeInputRequest input_for(const Uuid& desktop, const Uuid& window, std::uint64_t generation,
                                   NativeInput input) {
  return wire::NativeInputRequest{desktop, window, generation, std::move(input)};
}

wire::SurfaceInput key(std::string code, wire::Modifiers m) {
  return wire::SurfaceInput{wire::SurfaceInput::Key{std::move(code), true, m}};
}

// Each test starts with hosting enabled, one paired device that may control desktop_, and an open
// native-pane session for it in caller_. Tests that need a refusal take one of these away or build
// another caller.
class NativePanesTest : public host_projects::testing::RealHostTest {
 protected:
  void SetUp() override {
    RealHostTest::SetUp();
    ASSERT_TRUE(service_.remote);
    RemoteState& s = remote();
    {
      // The host and the setting sit behind different mutexes. The two scopes release each lock
      // before the next is taken, and both are free again before the device is committed below.
      std::lock_guard lock(s.host_mu);
      s.host = HostHandle{host_};
    }
    {
      std::lock_guard lock(s.config_mu);
      s.config.enabled = true;
    }
    // The device is committed before a caller names it, and the session is opened last:
    // native_access answers "Native session closed" for a session id that was not opened, whatever
    // the device may do.
    device_ = pair_device(true);
    caller_ = SessionCaller{"Tablet", device_, {}, new_id()};
    open_native_panes(s, caller_);
  }
  void TearDown() override {
    // The fixture's references to the shells go first, while the host and its pane registry still
    // exist.
    live_.clear();
    RealHostTest::TearDown();
  }
  RemoteState& remote() { return *service_.remote->state; }
  native_panes::NativePanes& panes() { return *service_.native_panes; }

  // Commits a device with a single grant, on desktop_. With control false the device may still
  // read the desktop, but a request for control is refused. Each call makes a new device, though
  // the name is the same.
  Uuid pair_device(bool control) {
    const Uuid id = new_id();
    commit(Principal::user(), Action{Action::UpsertDevice{
                                  .device = domain::Device{.id = id,
                                                           .name = "Tablet",
                                                           .grants = {{.desktop = desktop_, .control = control}}}}});
    return id;
  }
  Uuid open_window(WindowKind kind, std::optional<Uuid> owner = std::nullopt) {
    Action::OpenWindow open{.desktop = desktop_, .kind = kind, .title = "Pane", .placement = {0, 0, 640, 480},
                            .owner = owner.value_or(main_)};
    // A browser window is opened with a profile, so one is committed first and its id read from
    // the receipt. Two browser windows therefore get two profiles, both named "Work".
    if (kind == WindowKind::Browser) {
      const commands::Receipt p =
          commit(Principal::user(), Action{Action::CreateProfile{.desktop = desktop_, .name = "Work"}});
      open.profile = p.created.at(0).id();
    }
    const commands::Receipt r = commit(Principal::user(), Action{std::move(open)});
    // The effects this commit left pending are taken and thrown away, so no later step launches a
    // terminal or browser for the window. It stays without a live pane until a test registers one
    // itself.
    host_->pending_effects.take();
    return r.created.at(0).id();
  }
  // A terminal window with a live sh registered as its pane.
  std::pair<Uuid, std::uint64_t> live_terminal(std::uint16_t rows = 10, std::uint16_t cols = 40) {
    // The generation returned is the number the registry gave this registration. Calls name it
    // beside the window, so a request meant for an earlier terminal of the same window can be told
    // apart and refused.
    const Uuid window = open_window(WindowKind::Terminal);
    live_.push_back(shell(rows, cols));
    return {window, native_panes::register_terminal_pane(panes(), window, live_.back(), std::nullopt)};
  }
  // Builds a frame for caller_. A refusal is recorded as a failure and an empty frame comes back,
  // so a caller reading panes.at(0) gets an exception rather than a read past the end.
  wire::NativeDesktopFrame frame(std::vector<Uuid> windows, bool compact = false, std::vector<Uuid> agents = {}) {
    auto built = build_native_desktop_frame(remote(), caller_,
                                            wire::NativeDesktopRequest{desktop_, std::move(windows), std::move(agents)},
                                            compact);
    EXPECT_TRUE(built) << outcome(built);
    return built ? std::move(*built) : wire::NativeDesktopFrame{};
  }
  // Gives the plain text of a terminal pane. A compact grid has to be decoded before it can be
  // read as a snapshot. Another kind of pane gives a text in brackets instead of a failure, which
  // lets the tests call this again and again while they wait for output.
  std::string terminal_text(const wire::NativePaneFrame& pane, bool compact) {
    const auto* t = std::get_if<wire::NativePaneContent::Terminal>(&pane.content.v);
    if (!t) return "(not a terminal: " + message_of(pane) + ")";
    json::Value grid = t->snapshot;
    if (compact) grid = terminal_snapshot_codec::decode_terminal_snapshot(std::move(grid)).value();
    auto snapshot = terminal::terminal_snapshot_from_value(std::move(grid));
    return snapshot ? snapshot->plain_text : "(bad grid)";
  }
  //! Stores a picture that stays fresh until age_picture: a picture lives
  //! two seconds of real time, which building large frames on a loaded
  //! machine can outlast.
  void store_picture(const Uuid& window, std::uint64_t generation, std::string jpeg = "AAAA") {
    // The pane is brought to the generation first and the picture is then stored under the same
    // number. The assertion stops the helper if the store does not take it.
    native_panes::update_browser_pane(panes(), window, generation);
    ASSERT_TRUE(native_panes::store_browser_frame(panes(), window, generation,
                                                  wire::NativePaneContent::Browser{10, 10, std::move(jpeg), false}));
    auto guard = native_panes::lock_table(panes().browser_mu);
    // A capture time one hour ahead keeps the picture's age below zero for the whole test, however
    // slowly it runs.
    panes().browser_panes.at(window).captured_at = std::chrono::steady_clock::now() + std::chrono::hours(1);
  }
  // Moves the capture time back by exactly one picture life, so the picture has reached its limit
  // by the time the next call looks. The picture and its generation stay as they were, which
  // leaves age as the single reason for a refusal.
  void age_picture(const Uuid& window) {
    auto guard = native_panes::lock_table(panes().browser_mu);
    panes().browser_panes.at(window).captured_at = std::chrono::steady_clock::now() - kBrowserPictureLife;
  }

  Uuid device_;
  SessionCaller caller_;
  // Holds the shells for the length of the test. The newest is at the back, and that is the one
  // the tests type into, resize or kill.
  std::vector<std::shared_ptr<terminal::TerminalSession>> live_;
};

TEST_F(NativePanesTest, AccessNeedsHostingAnOpenSessionAndTheDesktop) {
  // The same device with a session id that was never opened, so the refusal is about the session
  // and not about the device's grants.
  const SessionCaller never{"Tablet", device_, {}, new_id()};
  EXPECT_EQ(outcome(native_access(remote(), never, desktop_, true)), "Native session closed")
      << "even for a device that may control the desktop";
  EXPECT_EQ(outcome(native_access(remote(), caller_, desktop_, true)), "ok");
  EXPECT_EQ(outcome(native_access(remote(), caller_, new_id(), false)), "Native desktop access denied");
  // This session is opened, but its device id was never committed. It passes the session check and
  // fails at the desktop, even for reading.
  const SessionCaller stranger{"Phone", new_id(), {}, new_id()};
  open_native_panes(remote(), stranger);
  EXPECT_EQ(outcome(native_access(remote(), stranger, desktop_, false)), "Native desktop access denied");
  const SessionCaller viewer{"Phone", pair_device(false), {}, new_id()};
  open_native_panes(remote(), viewer);
  EXPECT_EQ(outcome(native_access(remote(), viewer, desktop_, false)), "ok");
  EXPECT_EQ(outcome(native_access(remote(), viewer, desktop_, true)), "Native desktop access denied");
  {
    // The same caller and desktop were accepted above, so the setting alone causes the refusal. It
    // counts for sessions that are already open, too.
    std::lock_guard lock(remote().config_mu);
    remote().config.enabled = false;
  }
  EXPECT_EQ(outcome(native_access(remote(), caller_, desktop_, false)), "Hosting disabled");
}

TEST_F(NativePanesTest, AViewerWithoutControlInASpaceSeesItsAgentsOnlyWhenReading) {
  // The device acts for a person who may only view the desktop's space.
  const commands::Receipt added = commit(Principal::user(), Action{Action::AddPerson{.desktop = desktop_, .name = "Ann"}});
  const Uuid person = added.created.at(0).id();
  commit(Principal::user(), Action{Action::LinkDevice{.device = device_, .person = person}});
  // The state is kept in a local because the space found in it is used through a pointer until the
  // share is committed.
  const domain::AppState s = state();
  const domain::Space* space = s.default_space(desktop_);
  ASSERT_TRUE(space);
  commit(Principal::user(),
         Action{Action::ShareSpace{.space = space->id, .person = person, .role = domain::SpaceRole::Viewer}});
  // Both requests succeed, since the device's own grant allows control. The person's role shows in
  // what is visible: reading includes the main agent, while asking for control leaves out that
  // agent and the windows it owns.
  auto reading = native_access(remote(), caller_, desktop_, false);
  ASSERT_TRUE(reading) << outcome(reading);
  EXPECT_TRUE(reading->visible.agent(main_));
  auto control = native_access(remote(), caller_, desktop_, true);
  ASSERT_TRUE(control) << outcome(control);
  // Ann's own space (made with her) stays hers to control; the shared one does not.
  EXPECT_FALSE(control->visible.agent(main_));
  EXPECT_TRUE(std::none_of(control->visible.windows.begin(), control->visible.windows.end(),
                           [&](const domain::Window& w) { return w.owner == main_; }));
  // The viewer people: found by the next refresh, which moves the status revision.
  const std::uint64_t revision = remote().status_revision.load();
  refresh_native_viewer_people(remote());
  EXPECT_EQ(remote().native_panes->native_viewer_people, std::set<Uuid>{person});
  EXPECT_GT(remote().status_revision.load(), revision);
}

TEST_F(NativePanesTest, EndingASessionDropsOnlyItsOwnScrollsAndInputs) {
  // A second session of the same device. The two callers differ in their session id alone, so a
  // cleanup that went by device would also drop what belongs to this one.
  const SessionCaller other{"Tablet", device_, {}, new_id()};
  open_native_panes(remote(), other);
  const Uuid window = new_id();
  {
    // Both entries name the same window and generation 1. The session is the one part of the key
    // that differs, and so the one thing that can decide which entry goes.
    auto guard = native_panes::lock_table(panes().scroll_mu);
    panes().scroll_offsets[{caller_.session, window, 1}] = 5;
    panes().scroll_offsets[{other.session, window, 1}] = 7;
  }
  // The sending half goes into the queue with the first input, while the test keeps the slot to
  // see whether anything was ever sent.
  auto [slot, reply] = os::reply_channel<native_panes::NativeInputReply>();
  {
    auto guard = native_panes::lock_table(panes().input_mu);
    panes().native_input_queue.push_back({.caller = caller_, .reply = std::move(reply)});
    panes().native_input_queue.push_back({.caller = other});
  }
  const std::uint64_t revision = remote().status_revision.load();
  end_native_session(remote(), caller_);
  EXPECT_GT(remote().status_revision.load(), revision);
  EXPECT_EQ(outcome(native_access(remote(), caller_, desktop_, false)), "Native session closed");
  EXPECT_EQ(outcome(native_access(remote(), other, desktop_, false)), "ok");
  EXPECT_EQ(panes().scroll_offsets.size(), 1u);
  EXPECT_TRUE(panes().scroll_offsets.contains({other.session, window, 1}));
  ASSERT_EQ(panes().native_input_queue.size(), 1u);
  EXPECT_EQ(panes().native_input_queue.front().caller.session, other.session);
  // A wait of zero asks only whether an answer has already arrived. The session has ended by now
  // and its input is gone from the queue.
  EXPECT_FALSE(slot->wait(std::chrono::milliseconds(0))) << "the dropped input is never answered";
}

TEST_F(NativePanesTest, FramesRefuseTargetsOutsideTheDesktopAndShowPlaceholders) {
  // This window is on the granted desktop and is refused all the same. The terminal, browser and
  // note windows opened the same way further down are accepted, so it is the kind that decides.
  const Uuid files = open_window(WindowKind::Files);
  const auto refused = [&](wire::NativeDesktopRequest request) {
    return outcome(build_native_desktop_frame(remote(), caller_, request, false));
  };
  EXPECT_EQ(refused({desktop_, {files}, {}}), "Native targets are outside the granted desktop");
  // A second desktop gives an agent that really exists but lives elsewhere. Its id is refused like
  // an unknown target, with the same message, so the answer does not tell the device that the
  // agent exists.
  const commands::Receipt other = commit(Principal::user(), Action{Action::CreateDesktop{.name = "Other"}});
  const domain::AppState s = state();
  const auto elsewhere = std::find_if(s.desktops.begin(), s.desktops.end(),
                                      [&](const domain::Desktop& d) { return d.id != desktop_; });
  ASSERT_NE(elsewhere, s.desktops.end()) << other.id.to_string();
  EXPECT_EQ(refused({desktop_, {}, {elsewhere->main_agent}}), "Native targets are outside the granted desktop");

  // open_window threw away the launch, and no picture is stored for the browser, so neither window
  // has anything live. Each kind then gets its own waiting text, and a note says that its content
  // travels as desktop data.
  const Uuid starting = open_window(WindowKind::Terminal);
  const Uuid browser = open_window(WindowKind::Browser);
  const Uuid note = open_window(WindowKind::Note);
  const wire::NativeDesktopFrame f = frame({starting, browser, note}, false, {main_});
  ASSERT_EQ(f.panes.size(), 3u);
  EXPECT_EQ(message_of(f.panes[0]), "Starting the host terminal…");
  EXPECT_EQ(message_of(f.panes[1]), "Waiting for the host browser…");
  EXPECT_EQ(message_of(f.panes[2]), "This pane uses native desktop data.");
  // Generation 0 marks a pane with nothing live behind it. A registered terminal has a number
  // other than 0.
  for (const auto& pane : f.panes) EXPECT_EQ(pane.generation, 0u);
  ASSERT_EQ(f.agents.size(), 1u);
  EXPECT_EQ(f.agents[0].status, "Ready when you are");
  // Nothing is committed between building the frame and this line, so both must carry the same
  // revision.
  EXPECT_EQ(f.revision, state().revision);
}

TEST_F(NativePanesTest, NotesStandInForTerminalsNotRunning) {
  const Uuid stopped = open_window(WindowKind::Terminal);
  // The window has no live terminal, so without this note the pane would read "Starting the host
  // terminal…", as in the test above.
  native_panes::set_pane_note(panes(), state(), stopped, "This saved terminal is stopped.");
  EXPECT_EQ(message_of(frame({stopped}).panes.at(0)), "This saved terminal is stopped.");
}

TEST_F(NativePanesTest, ALiveTerminalShowsItsScreenAndLargeGridsOnlyCompact) {
  const auto [window, generation] = live_terminal();
  ASSERT_NE(generation, 0u);
  // The carriage return is the Enter key. The shell prints in its own time, so the screen is
  // polled rather than read once.
  ASSERT_TRUE(live_.back()->write_terminal_input("echo hello-native\r"));
  ASSERT_TRUE(eventually([&] {
    return terminal_text(frame({window}).panes.at(0), false).find("hello-native\n") != std::string::npos;
  }));
  const wire::NativePaneFrame compact = frame({window}, true).panes.at(0);
  EXPECT_EQ(compact.generation, generation);
  EXPECT_NE(terminal_text(compact, true).find("hello-native"), std::string::npos);

  // 200 rows of 200 columns make 40,000 cells. The same live pane is asked for twice: the compact
  // frame carries it under its generation, and the full frame has a placeholder in its place. The
  // form asked for decides, not the state of the terminal.
  const auto [big, big_generation] = live_terminal(200, 200);
  EXPECT_EQ(frame({big}, true).panes.at(0).generation, big_generation) << "40,000 cells fit the compact form";
  EXPECT_EQ(message_of(frame({big}, false).panes.at(0)), "This host terminal exceeds the supported grid size.");
}

TEST_F(NativePanesTest, ACompactGridIsTheFullGridCompressedAndPassesTheReceiversCheck) {
  const auto [window, generation] = live_terminal();
  // Colours, a wide character, and characters JSON escapes.
  ASSERT_TRUE(live_.back()->write_terminal_input("printf '\\033[31mred\\033[0m \\344\\270\\226 \"q\" \\\\ end-mark\\n'\r"));
  ASSERT_TRUE(eventually([&] {
    return terminal_text(frame({window}).panes.at(0), false).find("end-mark\n") != std::string::npos;
  }));
  // The shell is quiet now: both frames show the same screen.
  const wire::NativeDesktopFrame full = frame({window});
  const wire::NativeDesktopFrame compact = frame({window}, true);
  const auto* plain = std::get_if<wire::NativePaneContent::Terminal>(&full.panes.at(0).content.v);
  const auto* wrapped = std::get_if<wire::NativePaneContent::Terminal>(&compact.panes.at(0).content.v);
  ASSERT_TRUE(plain && wrapped);
  ASSERT_NE(json::member(wrapped->snapshot, "zlib_json"), nullptr);
  // The decoded grids are compared, not the compressed bytes, so the way the data is packed may
  // change as long as the content comes back the same.
  EXPECT_EQ(terminal_snapshot_codec::decode_terminal_snapshot(wrapped->snapshot).value(), plain->snapshot);
  // Makes sure the comparison above had something to compare: two grids that had both lost their
  // colours would be equal as well.
  EXPECT_NE(json::to_text(plain->snapshot).find(R"({"Indexed":1})"), std::string::npos) << "the red is in the grid";
  const wire::NativeDesktopRequest request{desktop_, {window}, {}};
  EXPECT_EQ(wire::validate_native_desktop_frame(compact, request), std::nullopt);
  EXPECT_EQ(wire::validate_native_desktop_frame(full, request), std::nullopt);
}

// Puts each snapshot to two judges: compact_grid_fits on the host's snapshot, and the wire check
// on the encoded form. If they disagreed, the host would either send a grid the receiver refuses
// or hold back one it would accept.
TEST(CompactGridFits, AgreesWithTheReceiversCheckAtEachBound) {
  auto session = shell(10, 40);
  ASSERT_TRUE(session->write_terminal_input("echo grid\r"));
  ASSERT_TRUE(eventually([&] { return session->snapshot().plain_text.find("grid\n") != std::string::npos; }));
  const terminal::TerminalSnapshot base = session->snapshot();
  using Change = std::function<void(terminal::TerminalSnapshot&)>;
  // Changes the size, the lines and the cursor together, so the grid stays consistent and a case
  // crosses just the bound it is named for. A leftover cursor or line count could make it fail for
  // another reason.
  const auto resize = [](terminal::TerminalSnapshot& s, std::uint16_t rows, std::uint16_t cols) {
    s.rows = rows;
    s.cols = cols;
    s.lines.assign(rows, terminal::Line{std::vector<terminal::Cell>(cols), false});
    s.cursor = {0, 0, true};
  };
  // Several bounds are tried at their last allowed value and just past it: 400 rows of 200 columns
  // are 80,000 cells and fit, one more column makes 80,400 and does not. Rows and columns differ
  // for the cursor: a row equal to the row count is refused, while a column equal to the column
  // count is allowed and one more is not.
  const std::vector<std::tuple<std::string, Change, bool>> cases = {
      {"as shown", [](auto&) {}, true},
      {"no rows", [&](auto& s) { resize(s, 0, 40); }, false},
      {"512 columns", [&](auto& s) { resize(s, 2, 512); }, true},
      {"513 columns", [&](auto& s) { resize(s, 2, 513); }, false},
      {"80,000 cells", [&](auto& s) { resize(s, 400, 200); }, true},
      {"80,400 cells", [&](auto& s) { resize(s, 400, 201); }, false},
      {"a line missing", [](auto& s) { s.lines.pop_back(); }, false},
      {"a cell missing", [](auto& s) { s.lines[3].cells.pop_back(); }, false},
      {"a cell of 256 bytes", [](auto& s) { s.lines[0].cells[0].text.assign(256, 'x'); }, true},
      {"a cell of 257 bytes", [](auto& s) { s.lines[0].cells[0].text.assign(257, 'x'); }, false},
      {"a cell 3 wide", [](auto& s) { s.lines[0].cells[0].width = 3; }, false},
      {"the cursor below", [](auto& s) { s.cursor.row = s.rows; }, false},
      {"the cursor past the last column", [](auto& s) { s.cursor.col = s.cols; }, true},
      {"the cursor beyond it", [](auto& s) { s.cursor.col = s.cols + 1; }, false},
      {"plain text of 262,144 bytes", [](auto& s) { s.plain_text.assign(262144, 'p'); }, true},
      {"plain text of 262,145 bytes", [](auto& s) { s.plain_text.assign(262145, 'p'); }, false},
      {"scrolled 100,000 lines back", [](auto& s) { s.scroll_offset = 100000; }, true},
      {"scrolled 100,001 lines back", [](auto& s) { s.scroll_offset = 100001; }, false},
  };
  for (const auto& [name, change, fits] : cases) {
    // Each case starts from a fresh copy of the real screen, so the changes do not add up.
    terminal::TerminalSnapshot s = base;
    change(s);
    EXPECT_EQ(compact_grid_fits(s), fits) << name;
    // Encoding must succeed even for a grid that does not fit. Otherwise the receiver's check
    // below would never see it, and the case would prove nothing about that check.
    auto sent = terminal_snapshot_codec::encode_terminal_snapshot(terminal::terminal_snapshot_to_value(s).value());
    ASSERT_TRUE(sent) << name;
    EXPECT_EQ(wire::validate_terminal_grid(*sent) == std::nullopt, fits) << name;
  }
}

TEST_F(NativePanesTest, TheRecheckCatchesATerminalReplacedAndAPictureChanged) {
  const auto [window, generation] = live_terminal();
  const Uuid browser = open_window(WindowKind::Browser);
  store_picture(browser, 3);
  // Panes come back in the order of the request, so the terminal is pane 0 and the browser pane 1.
  const auto built = build_native_desktop_frame(remote(), caller_, {desktop_, {window, browser}, {}}, false);
  ASSERT_TRUE(built) << outcome(built);
  EXPECT_EQ(built->panes.at(1).generation, 3u);
  // The recheck changes the frame it is given, so it works on a copy and the frame as built is
  // kept for comparison.
  wire::NativeDesktopFrame f = *built;
  // The number of the picture each browser pane showed when the frame was built. The recheck
  // compares it with the picture held now: 3 matches at first, and no longer does once picture 4
  // is stored.
  const BrowserFrameSequences seen{{browser, 3}};
  ASSERT_TRUE(recheck_native_frame(remote(), caller_, f, seen));
  EXPECT_EQ(f, *built) << "nothing changed";

  live_.push_back(shell());
  // Registering a second shell for the same window replaces the first and must give a higher
  // generation, which is how the recheck knows that the frame shows an older terminal.
  ASSERT_GT(native_panes::register_terminal_pane(panes(), window, live_.back(), std::nullopt), generation);
  store_picture(browser, 4);
  // A changed pane does not make the recheck fail. The call still succeeds, and each stale pane is
  // replaced by a placeholder with generation 0, so one changed window does not cost the device
  // the rest of its frame.
  ASSERT_TRUE(recheck_native_frame(remote(), caller_, f, seen));
  for (const auto& pane : f.panes) {
    EXPECT_EQ(message_of(pane), "The host pane changed. Waiting for its next frame…");
    EXPECT_EQ(pane.generation, 0u);
  }
  // A picture two seconds old is no longer shown.
  age_picture(browser);
  EXPECT_EQ(message_of(frame({browser}).panes.at(0)), "Waiting for the host browser…");
}

TEST_F(NativePanesTest, PanesBeyondTheBudgetBecomePlaceholdersInRequestOrder) {
  std::vector<Uuid> browsers;
  for (int i = 0; i < 5; ++i) {
    browsers.push_back(open_window(WindowKind::Browser));
    // Each picture is 1,500,000 characters long. Four come to 6,000,000 and still fit; the fifth
    // would bring the frame to 7,500,000. The earlier windows of the request get the room.
    store_picture(browsers.back(), 1, std::string(1'500'000, 'A'));
  }
  const wire::NativeDesktopFrame full = frame(browsers, false);
  const wire::NativeDesktopFrame compact = frame(browsers, true);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(message_of(full.panes.at(i)), "(content)") << i;
    EXPECT_EQ(message_of(compact.panes.at(i)), "(content)") << i;
  }
  // The pane left out is the same in both forms, but the message differs: a device asking for full
  // frames is told to update, while one that takes compact frames is told to wait for the next.
  EXPECT_EQ(message_of(full.panes.at(4)), "Update Zintu on the viewing device to display this pane size.");
  EXPECT_EQ(message_of(compact.panes.at(4)), "Waiting for the next pane frame…");
}

TEST_F(NativePanesTest, AgentStatusLinesFollowWorkFormsAndTheLiveRecord) {
  // Works on copies of the state and the agent and commits nothing. The status functions take both
  // as arguments, so a combination can be set up directly, even one that would be hard to reach
  // through commands.
  domain::AppState s = state();
  domain::Agent agent = *s.agent(main_);
  domain::Task task;
  task.id = new_id();
  task.work = domain::TaskWork{{domain::WorkSource::Fresh{}}, {domain::WorkPhase::Open{}}};
  s.tasks.push_back(task);
  agent.task = task.id;
  agent.status = domain::AgentStatus::Completed;
  // The agent has finished but its task's work is still open. This is the starting point for the
  // two cases below, each of which adds something that outranks it: first a pending form, then a
  // cancel in progress, which also wins over the form.
  EXPECT_EQ(native_agent_status(s, agent, nullptr), "Needs a handoff");
  domain::Form form;
  form.id = new_id();
  form.requester = agent.id;
  form.status = domain::FormStatus::Pending;
  s.forms.push_back(form);
  EXPECT_EQ(native_agent_status(s, agent, nullptr), "Needs your input");
  agent.status = domain::AgentStatus::Cancelling;
  EXPECT_EQ(native_agent_status(s, agent, nullptr), "Stopping");
  s.forms.clear();

  struct Case {
    domain::WorkPhase phase;
    domain::WorkSource source;
    std::string_view want;
  };
  const Case cases[] = {
      {{domain::WorkPhase::Returning{}}, {domain::WorkSource::Fresh{}}, "Handing back changes"},
      {{domain::WorkPhase::Delivered{}}, {domain::WorkSource::Fresh{}}, "Files ready"},
      {{domain::WorkPhase::Delivered{}}, {domain::WorkSource::Folder{}}, "Ready to review"},
      {{domain::WorkPhase::Delivered{}}, {domain::WorkSource::Fork{}}, "Handed back"},
      {{domain::WorkPhase::Blocked{}}, {domain::WorkSource::Fresh{}}, "Couldn't hand back"},
      {{domain::WorkPhase::Cancelled{}}, {domain::WorkSource::Fresh{}}, "Stopped"},
  };
  // The agent is still Cancelling here, so these phases win over that status as well. For
  // delivered work the source picks the wording: Fresh gives "Files ready", Folder "Ready to
  // review" and Fork "Handed back".
  for (const Case& c : cases) {
    s.tasks.edit_back().work = domain::TaskWork{c.source, c.phase};
    EXPECT_EQ(native_agent_status(s, agent, nullptr), c.want);
  }

  // Running without a live record: starting, with no text.
  s.tasks.clear();
  agent.task.reset();
  agent.status = domain::AgentStatus::Running;
  const wire::NativeAgentFrame starting = native_agent_frame(*host_, s, agent);
  EXPECT_EQ(starting.status, "Starting");
  EXPECT_EQ(starting.text, "");
  EXPECT_EQ(starting.output_generation, 0u);
  // A live run record of the host's runtime: its running tool's phrase and its text.
  const Uuid run = new_id();
  agent.run = run;
  // The record is begun and then updated under the same agent and run ids, and the agent's copy
  // carries that run id too, so the frame can match it to the record.
  host_->agents->begin_run_status(agent.id, run);
  host_->agents->update_run_status(agent.id, run, [](host::LiveRunStatus& status) {
    status.phase = host::LiveRunStatus::Phase::Working;
    status.live_activity = "Reading the parser";
    status.live_activity_revision = 7;
    status.tool_activities.push_back({"call-1", "Running tests", host::ToolActivity::State::Completed});
    status.tool_activities.push_back({"call-2", "Editing src/parser.rs", host::ToolActivity::State::Running});
  });
  const wire::NativeAgentFrame working = native_agent_frame(*host_, s, agent);
  // The phrase comes from the tool still running; "Running tests" is completed and is passed over.
  // The text is the live activity, and its revision, 7, becomes the output generation.
  EXPECT_EQ(working.status, "Working · Editing src/parser.rs");
  EXPECT_EQ(working.text, "Reading the parser");
  EXPECT_EQ(working.output_generation, 7u);
  EXPECT_EQ(working.run, std::optional<Uuid>(run));
  // The record itself is left in place, so the empty text shows that the agent's status is looked
  // at before the record is used.
  agent.status = domain::AgentStatus::Idle;
  EXPECT_EQ(native_agent_frame(*host_, s, agent).text, "") << "the record counts only while the agent is busy";
  agent.status = domain::AgentStatus::Running;

  // A record made by hand and passed in directly. With no running tool, "Working" stands alone,
  // without the dot and the phrase.
  host::LiveRunStatus live;
  live.phase = host::LiveRunStatus::Phase::Working;
  EXPECT_EQ(native_agent_status(s, agent, &live), "Working");
  live.phase = host::LiveRunStatus::Phase::Fresh;
  EXPECT_EQ(native_agent_status(s, agent, &live), "Preparing your workspace");
}

TEST_F(NativePanesTest, TypingScrollingAndWhoMayDoWhich) {
  const auto [window, generation] = live_terminal();
  const auto send = [&](const SessionCaller& who, std::uint64_t gen, NativeInput in) {
    return outcome(native_input(remote(), who, input_for(desktop_, window, gen, std::move(in))));
  };
  const auto bytes = [](std::string_view text) {
    return NativeInput{NativeInput::TerminalBytes{std::vector<std::uint8_t>(text.begin(), text.end())}};
  };
  // The shell works out 6*7, so "typed-42" can come only from its output. The echo of the typed
  // line shows the sum unsolved.
  EXPECT_EQ(send(caller_, generation, bytes("echo typed-$((6*7))\r")), "ok");
  ASSERT_TRUE(eventually([&] { return live_.back()->snapshot().plain_text.find("typed-42") != std::string::npos; }));
  // One generation too high stands for a terminal the window no longer has, or does not have yet.
  // The keys are refused rather than given to whichever shell is running.
  EXPECT_EQ(send(caller_, generation + 1, bytes("x")), "Terminal session changed");
  EXPECT_EQ(send(caller_, generation, NativeInput{NativeInput::TerminalResize{12, 50}}), "ok");
  EXPECT_TRUE(eventually([&] { return live_.back()->snapshot().cols == 50; }));
  EXPECT_EQ(outcome(native_input(remote(), caller_, input_for(desktop_, open_window(WindowKind::Note), 0, bytes("x")))),
            "Terminal input denied");

  // Reads the stored offset under the table's lock. The key is session, window and generation
  // together, and a missing entry throws instead of reading as 0.
  const auto offset = [&](const SessionCaller& who, std::uint64_t gen) {
    auto guard = native_panes::lock_table(panes().scroll_mu);
    return panes().scroll_offsets.at({who.session, window, gen});
  };
  // Offsets are kept between 0 and 100,000. From 10 a step of -50 would give -40 and stops at 0;
  // from 99,990 a step of 50 would give 100,040 and stops at 100,000.
  EXPECT_EQ(send(caller_, generation, NativeInput{NativeInput::TerminalScrollTo{10}}), "ok");
  EXPECT_EQ(send(caller_, generation, NativeInput{NativeInput::TerminalScroll{-50}}), "ok");
  EXPECT_EQ(offset(caller_, generation), 0u);
  EXPECT_EQ(send(caller_, generation, NativeInput{NativeInput::TerminalScrollTo{99'990}}), "ok");
  EXPECT_EQ(send(caller_, generation, NativeInput{NativeInput::TerminalScroll{50}}), "ok");
  EXPECT_EQ(offset(caller_, generation), 100'000u);

  // A new terminal of the window: scrolling starts again from the bottom.
  live_.push_back(shell());
  // The old entry still says 100,000, but it belongs to the old generation. The new one has no
  // entry yet, so a step of 3 counts from 0 and gives 3.
  const std::uint64_t again = native_panes::register_terminal_pane(panes(), window, live_.back(), std::nullopt);
  EXPECT_EQ(send(caller_, again, NativeInput{NativeInput::TerminalScroll{3}}), "ok");
  EXPECT_EQ(offset(caller_, again), 3u);

  // A device that may only view scrolls but may not type.
  const SessionCaller viewer{"Phone", pair_device(false), {}, new_id()};
  open_native_panes(remote(), viewer);
  EXPECT_EQ(send(viewer, again, NativeInput{NativeInput::TerminalScroll{2}}), "ok");
  EXPECT_EQ(send(viewer, again, bytes("x")), "Native desktop access denied");
}

TEST_F(NativePanesTest, BrowserInputIsCheckedQueuedAndAnsweredOrDropped) {
  const Uuid browser = open_window(WindowKind::Browser);
  store_picture(browser, 5);
  const auto request = [&](NativeInput in) { return input_for(desktop_, browser, 5, std::move(in)); };
  const auto submit = [&](wire::SurfaceInput in) {
    return outcome(submit_browser_input(remote(), caller_, request(NativeInput{NativeInput::Browser{std::move(in)}})));
  };
  // Which key goes through depends on the modifiers held: copy is allowed under command but not
  // with alt added, cut is allowed under control, and KeyV is refused under both command and
  // control.
  EXPECT_EQ(submit(key("KeyV", {.command = true})), "Browser input denied");
  EXPECT_EQ(submit(key("KeyC", {.command = true})), "ok");
  EXPECT_EQ(submit(key("KeyC", {.alt = true, .command = true})), "Browser input denied");
  EXPECT_EQ(submit(key("KeyX", {.control = true})), "ok") << "an editing shortcut under control";
  EXPECT_EQ(submit(key("KeyV", {.control = true})), "Browser input denied");
  // 2048 is the widest size allowed, and a height of 1 still passes. One more column is refused
  // with a different message, which shows which of the two checks spoke.
  EXPECT_EQ(submit(wire::SurfaceInput{wire::SurfaceInput::Resize{2048, 1}}), "ok");
  EXPECT_EQ(submit(wire::SurfaceInput{wire::SurfaceInput::Resize{2049, 600}}), "browser dimensions exceed limits")
      << "the general input check comes first";
  // Tab and line feed are allowed although they are control characters. The bell is not, and one
  // such character refuses the whole text.
  EXPECT_EQ(submit(wire::SurfaceInput{wire::SurfaceInput::Text{"two\tcolumns\n"}}), "ok");
  EXPECT_EQ(submit(wire::SurfaceInput{wire::SurfaceInput::Text{"bell\a"}}), "Browser input denied");
  // An accepted input returns the number of the picture it was checked against, here 5. value_or
  // turns a refusal into 0, which cannot be mistaken for it.
  const auto sequence = submit_browser_input(remote(), caller_, request(NativeInput{NativeInput::BrowserControl{true}}));
  EXPECT_EQ(sequence.value_or(0), 5u);
  EXPECT_EQ(outcome(submit_browser_input(remote(), caller_,
                                         input_for(desktop_, browser, 4, NativeInput{NativeInput::BrowserControl{}}))),
            "Browser presentation changed");

  // Queued for the host loop: answered, or not applied.
  const NativeInput press{NativeInput::Browser{wire::SurfaceInput{wire::SurfaceInput::PointerButton{{}, true, 0.5f, 0.25f}}}};
  // native_input waits for the host loop's answer, so it runs on a thread of its own while the
  // test plays the loop: it waits for the entry, takes it and replies. Called on this thread it
  // would wait for a reply that nobody is there to send.
  auto answered = std::async(std::launch::async, [&] { return outcome(native_input(remote(), caller_, request(press))); });
  ASSERT_TRUE(eventually([&] { return !panes().native_input_queue.empty(); }));
  std::vector<native_panes::QueuedNativeInput> taken = native_panes::take_native_inputs(panes());
  ASSERT_EQ(taken.size(), 1u);
  // The input carries the picture's number along, so whoever applies it can tell which picture the
  // device was looking at.
  EXPECT_EQ(taken[0].frame_sequence, 5u);
  EXPECT_EQ(taken[0].request, request(press));
  taken[0].reply.send({});
  EXPECT_EQ(answered.get(), "ok");

  auto dropped = std::async(std::launch::async, [&] { return outcome(native_input(remote(), caller_, request(press))); });
  ASSERT_TRUE(eventually([&] { return !panes().native_input_queue.empty(); }));
  // Ending the session removes the queued input together with its reply. The waiting call then
  // returns with "Browser input was not applied" instead of waiting on.
  end_native_session(remote(), caller_);
  EXPECT_EQ(dropped.get(), "Browser input was not applied");
  // The same session is opened again. Otherwise the refusals below would be about the closed
  // session and not about the full queue or the old picture.
  open_native_panes(remote(), caller_);

  {
    auto guard = native_panes::lock_table(panes().input_mu);
    // Fills the queue to its capacity with empty entries. The next input is turned away at once
    // and never waits for a reply, so this call needs no thread.
    panes().native_input_queue.resize(native_panes::kNativeInputCapacity);
  }
  EXPECT_EQ(outcome(native_input(remote(), caller_, request(press))), "Browser input is busy");
  // Empties the queue, so the last refusal cannot come from a full one.
  native_panes::take_native_inputs(panes());

  age_picture(browser);
  EXPECT_EQ(outcome(native_input(remote(), caller_, request(press))), "Browser presentation changed");
}

TEST_F(NativePanesTest, AttachmentRecipients) {
  const domain::AppState s = state();
  const auto chat = std::find_if(s.windows.begin(), s.windows.end(), [&](const domain::Window& w) {
    return w.kind == WindowKind::Chat && w.owner == main_;
  });
  ASSERT_NE(chat, s.windows.end());
  // Asks for one small file to be accepted by the given window, agent and generation. A chat is
  // named without a generation and a terminal with one; a chat named with a generation is refused.
  const auto target = [&](const Uuid& window, const Uuid& agent, std::optional<std::uint64_t> generation) {
    return outcome(native_attachment_target(
        remote(), caller_, wire::NativeUploadRequest{{desktop_, window, agent, generation}, {{"notes.txt", 5}}}));
  };
  EXPECT_EQ(target(chat->id, main_, std::nullopt), "ok");
  EXPECT_EQ(target(chat->id, main_, 1), "Attachment recipient changed or is unavailable");

  // A provider terminal takes files while its registered terminal lives and has a folder.
  const Uuid provider = open_window(WindowKind::ProviderTerminal);
  live_.push_back(shell());
  // The last argument is the folder that goes with the terminal, and it comes back in the target
  // below. The other terminals in these tests are registered without one.
  const std::uint64_t generation = native_panes::register_terminal_pane(panes(), provider, live_.back(), "/tmp");
  EXPECT_EQ(target(provider, main_, generation), "ok");
  EXPECT_EQ(target(provider, main_, generation + 1), "Attachment recipient changed or is unavailable");
  auto found = terminal_attachment_target(remote(), {desktop_, provider, main_, generation});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->folder, std::optional<std::string>("/tmp"));
  live_.back()->kill();
  // A kill takes a moment to show. Asking before the exit status is there could still find a
  // living terminal.
  ASSERT_TRUE(eventually([&] { return live_.back()->terminal_exit_status().has_value(); }));
  EXPECT_FALSE(terminal_attachment_target(remote(), {desktop_, provider, main_, generation})) << "its program ended";

  // An archived agent's window takes nothing.
  const Uuid helper = create_agent("Helper");
  const Uuid helper_chat = open_window(WindowKind::Chat, helper);
  // Accepted before the agent is archived, so the refusal at the end of the test can come only
  // from the archiving.
  EXPECT_EQ(target(helper_chat, helper, std::nullopt), "ok");
  EXPECT_EQ(target(helper_chat, main_, std::nullopt), "Attachment recipient changed or is unavailable")
      << "the window's owner is named";
  commit(Principal::user(), Action{Action::SetAgentArchived{.agent = helper, .archived = true}});
  EXPECT_EQ(target(helper_chat, helper, std::nullopt), "Attachment recipient changed or is unavailable");
}

TEST_F(NativePanesTest, AWatchIsSignalledWhenTheShellPrints) {
  const auto [window, generation] = live_terminal();
  {
    auto watch = watch_native_terminal(remote(), caller_, {desktop_, window, generation});
    ASSERT_TRUE(watch) << outcome(watch);
    EXPECT_EQ(outcome(watch_native_terminal(remote(), caller_, {desktop_, window, generation + 1})),
              "terminal process changed");
    // Marks everything so far as seen, so that output from the shell's start does not count as the
    // change the test waits for.
    watch->changes->borrow_and_mark();
    ASSERT_TRUE(live_.back()->write_terminal_input("echo watched\r"));
    // The poll needs a waker, but the test does not rely on being woken: eventually keeps asking.
    const auto waker = std::make_shared<async::Waker>();
    // The answer has three forms: empty while nothing is new, true after a change, and false once
    // the channel has closed. The waits for a change use value_or(false), so an empty answer just
    // means to ask again.
    const auto changed = [&] {
      auto change = watch->changes->changes();
      return change.poll(waker);
    };
    EXPECT_TRUE(eventually([&] { return changed().value_or(false); }));
    // A scroll of the pane tells the watch too.
    EXPECT_EQ(outcome(native_input(remote(), caller_,
                                   input_for(desktop_, window, generation, NativeInput{NativeInput::TerminalScroll{-1}}))),
              "ok");
    EXPECT_TRUE(eventually([&] { return changed().value_or(false); }));
    // The shell's end is its last change; then the watch's channel closes.
    ASSERT_TRUE(live_.back()->write_terminal_input("exit\r"));
    // Compared with an optional holding false, so an empty answer does not pass for a closed
    // channel. Changes from the shell's last output may still come first as true, and the wait
    // goes past them.
    EXPECT_TRUE(eventually([&] { return changed() == std::optional<bool>(false); }));
  }
}

TEST_F(NativePanesTest, AFramesKeyChangesWithWhatTheFrameShows) {
  const auto [window, generation] = live_terminal();
  const wire::NativeTerminalRequest watched{desktop_, window, generation};
  const auto key_for = [&](const SessionCaller& who, bool compact) {
    return terminal_frame_key(remote(), who, watched, compact);
  };
  const auto frame_key = [&] { return key_for(caller_, true); };
  // Once the shell's prompt is printed the key stays as it is.
  ASSERT_TRUE(eventually([&] { return !os::trim_ascii_space(live_.back()->snapshot().plain_text).empty(); }));
  const std::optional<remote::TerminalFrameKey> settled = frame_key();
  ASSERT_TRUE(settled);
  EXPECT_EQ(frame_key(), settled);
  EXPECT_EQ(settled->pane_generation, generation);
  // The form is part of the key, so a viewer of full frames and one of compact frames do not share
  // a key for the same screen.
  EXPECT_NE(key_for(caller_, false), settled) << "compact and full frames differ";

  struct Change {
    const char* what;
    std::function<void()> make;
  };
  // Each entry changes one thing a frame depends on. The scroll entry writes to the table
  // directly, without going through native_input, and the state entry only renames the desktop,
  // leaving the terminal alone.
  const Change changes[] = {
      {"size", [&] { ASSERT_TRUE(live_.back()->resize(12, 44)); }},
      {"colours", [&] { live_.back()->set_colors(terminal::TerminalColors{}); }},
      {"scroll",
       [&] {
         auto guard = native_panes::lock_table(panes().scroll_mu);
         panes().scroll_offsets[{caller_.session, window, generation}] = 1;
       }},
      {"state", [&] { commit(Principal::user(), Action{Action::RenameDesktop{desktop_, "Renamed"}}); }},
      {"output", [&] { ASSERT_TRUE(live_.back()->write_terminal_input("echo keyed\r")); }},
  };
  for (const Change& c : changes) {
    // Taken again before each change, since the one before has already moved the key. Output
    // arrives later, so the new key is waited for.
    const auto before = frame_key();
    c.make();
    EXPECT_TRUE(eventually([&] { return frame_key() != before; })) << c.what;
  }

  // Where access may have changed, or nothing runs, there is no key.
  const SessionCaller closed{"Tablet", device_, {}, new_id()};
  EXPECT_EQ(key_for(closed, true), std::nullopt) << "a session without native panes";
  // The window is committed without a shell, and generation 1 is a made-up number for it. With no
  // live terminal to describe, there is no key.
  EXPECT_EQ(terminal_frame_key(remote(), caller_, {desktop_, open_window(WindowKind::Terminal), 1}, true),
            std::nullopt)
      << "a window without a live terminal";
  {
    std::lock_guard lock(remote().config_mu);
    remote().config.enabled = false;
  }
  EXPECT_EQ(frame_key(), std::nullopt) << "hosting off";
}

// A viewer on a real session over loopback QUIC, served by the host's own
// handler; the terminal is the one the host loop's launch opens for a
// committed terminal window (a confined zsh in a pty).
class SessionNativePanesTest : public NativePanesTest {
 protected:
  void SetUp() override {
    NativePanesTest::SetUp();
    // The launched terminal runs confined, so a machine that cannot confine programs skips these
    // tests. TearDown still runs after a skip, so it also has to cope with a session that never
    // connected.
    if (auto probe = terminal::probe_confinement(); !probe) GTEST_SKIP() << probe.error().message();
    ASSERT_TRUE(session_.connect(service_.remote->state, device_));
  }
  void TearDown() override {
    // The device's connection closes first, then the terminals are dropped and the channel for
    // launch results is closed, and the host goes last, when nothing here uses it any more.
    session_.close();
    loop_panes_.live_terminals.clear();
    loop_panes_.results->close();
    NativePanesTest::TearDown();
  }

  // A terminal window committed as the user, opened as the host loop opens it.
  Uuid launched_terminal() {
    // The commit's pending effects are left in place, unlike in open_window, because the launch
    // carried out below is one of them.
    const commands::Receipt r = commit(Principal::user(), Action{Action::OpenWindow{.desktop = desktop_,
                                                                                    .kind = WindowKind::Terminal,
                                                                                    .title = "Shell",
                                                                                    .placement = {0, 0, 640, 480},
                                                                                    .owner = main_}});
    const Uuid window = r.created.at(0).id();
    executor::execute_pending_effects(service_, loop_panes_);
    // The launch finishes in its own time. Each try first collects the results that have arrived
    // and then looks for the window among the live terminals; if it never appears, the pane's note
    // is printed as the reason.
    EXPECT_TRUE(eventually([&] {
      executor::receive_launch_results(service_, loop_panes_);
      return loop_panes_.live_terminals.contains(window);
    })) << native_panes::pane_note(panes(), window).value_or("no note");
    return window;
  }

  p2p::BiStream send(const wire::Request& request) { return session_.send(request); }
  std::optional<wire::Response> next(p2p::BiStream& stream) { return session_.next(stream); }
  std::optional<wire::Response> exchange(const wire::Request& request) { return session_.exchange(request); }
  // Asks for the frame over the connection, in its full form, so the grid can be read without
  // decoding. A missing or different answer is recorded as a failure and gives an empty frame.
  wire::NativeDesktopFrame desktop_frame(const Uuid& window) {
    auto answer = exchange(wire::Request{wire::Request::NativeDesktop{{desktop_, {window}, {main_}}}});
    const auto* frame = answer ? std::get_if<wire::Response::NativeDesktop>(&answer->v) : nullptr;
    EXPECT_NE(frame, nullptr);
    return frame ? frame->frame : wire::NativeDesktopFrame{};
  }

  testing::DeviceSession session_;
  executor::TerminalPanes loop_panes_;
};

TEST_F(SessionNativePanesTest, ADeviceReadsTypesIntoAndWatchesAHostTerminal) {
  const Uuid window = launched_terminal();
  const wire::NativeDesktopFrame first = desktop_frame(window);
  ASSERT_EQ(first.panes.size(), 1u);
  // The device learns the generation from its first frame, as a real viewer would, and names it in
  // all that follows.
  const std::uint64_t generation = first.panes[0].generation;
  ASSERT_NE(generation, 0u) << message_of(first.panes[0]);
  ASSERT_EQ(first.agents.size(), 1u);
  EXPECT_EQ(first.agents[0].agent, main_);

  // True only if the host answered and accepted the input; no answer and any other kind of answer
  // both give false.
  const auto typed = [&](std::string text) {
    auto answer = exchange(wire::Request{wire::Request::NativeInput{input_for(
        desktop_, window, generation,
        NativeInput{NativeInput::TerminalBytes{std::vector<std::uint8_t>(text.begin(), text.end())}})}});
    return answer && std::holds_alternative<wire::Response::NativeInputAccepted>(answer->v);
  };
  ASSERT_TRUE(typed("echo session-$((6*7))\r"));
  EXPECT_TRUE(eventually([&] {
    return terminal_text(desktop_frame(window).panes.at(0), false).find("session-42\n") != std::string::npos;
  }));

  // The watch answers at once, then sends a frame once the shell prints.
  p2p::BiStream watch = send(wire::Request{wire::Request::WatchNativeTerminalCompact{{desktop_, window, generation}}});
  auto watching = next(watch);
  ASSERT_TRUE(watching && std::holds_alternative<wire::Response::NativeTerminalWatching>(watching->v));
  ASSERT_TRUE(typed("echo watched-$((7*6))\r"));
  bool seen = false;
  // The echo of the typed line may be sent before the output is there, so up to 200 frames are
  // read. Each one must decode and show the same terminal, even if it does not have the text yet.
  for (int i = 0; i < 200 && !seen; ++i) {
    auto pushed = next(watch);
    ASSERT_TRUE(pushed);
    const auto* compressed = std::get_if<wire::Response::NativeDesktopCompressed>(&pushed->v);
    ASSERT_NE(compressed, nullptr);
    auto frame = wire::decode_compressed_native_frame(compressed->frame);
    ASSERT_TRUE(frame) << frame.error();
    ASSERT_EQ(frame->panes.size(), 1u);
    EXPECT_EQ(frame->panes[0].generation, generation);
    seen = terminal_text(frame->panes[0], true).find("watched-42\n") != std::string::npos;
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace zintu::remote_hosting::native_pane_calls_test
