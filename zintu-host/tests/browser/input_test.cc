// Viewers' input into browser panes, on the test site's input page in real
// Chromium, which logs what reaches it.
#include <signal.h>

#include "browser/input.h"
#include "browser/worker.h"
#include "browser_fixture.h"
#include "computer/access.h"
#include "zintu/json/writer.h"

namespace zintu::browser::input_test {
namespace {

namespace fs = std::filesystem;
using browser::testing::BrowserTest;
using wire::SurfaceInput;
using namespace std::chrono_literals;

// Checks the parameters built for Chrome's key events without a browser. The comparison is on the
// exact JSON text, so the order of members counts too.
TEST(BrowserKeyEvents, KeysAsChromeReceivesThem) {
  struct Case {
    std::string code;
    wire::Modifiers modifiers;
    bool pressed;
    std::string_view want;
  };
  // Alt adds 1, control 2 and shift 8 to the modifiers, and command is sent as control, so
  // command-C arrives as control-C. Text comes only with the press of a character key without
  // control or command: shifted KeyA carries A, while its release, control-C and Enter carry none.
  const Case cases[] = {
      {"KeyA", {.shift = true}, true,
       R"({"type":"keyDown","code":"KeyA","key":"A","windowsVirtualKeyCode":65,"modifiers":8,"text":"A","unmodifiedText":"A"})"},
      {"KeyA", {}, false, R"({"type":"keyUp","code":"KeyA","key":"a","windowsVirtualKeyCode":65,"modifiers":0})"},
      {"KeyC", {.control = true}, true, R"({"type":"keyDown","code":"KeyC","key":"c","windowsVirtualKeyCode":67,"modifiers":2})"},
      {"KeyC", {.command = true}, true, R"({"type":"keyDown","code":"KeyC","key":"c","windowsVirtualKeyCode":67,"modifiers":2})"},
      {"Enter", {}, true, R"({"type":"keyDown","code":"Enter","key":"Enter","windowsVirtualKeyCode":13,"modifiers":0})"},
      {"ArrowLeft", {.alt = true}, true,
       R"({"type":"keyDown","code":"ArrowLeft","key":"ArrowLeft","windowsVirtualKeyCode":37,"modifiers":1})"},
      {"Digit7", {}, true,
       R"({"type":"keyDown","code":"Digit7","key":"7","windowsVirtualKeyCode":55,"modifiers":0,"text":"7","unmodifiedText":"7"})"},
      {"Space", {}, true,
       R"({"type":"keyDown","code":"Space","key":" ","windowsVirtualKeyCode":32,"modifiers":0,"text":" ","unmodifiedText":" "})"},
      {"Digit2", {.shift = true}, true,
       R"({"type":"keyDown","code":"Digit2","key":"@","windowsVirtualKeyCode":64,"modifiers":8,"text":"@","unmodifiedText":"@"})"},
      {"F5", {}, true, R"({"type":"keyDown","code":"F5","key":"F5","windowsVirtualKeyCode":0,"modifiers":0})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::to_text(key_event_params({c.code, c.pressed, c.modifiers})), c.want) << c.code;
  }
}

// Feeds inputs straight to the worker as if a viewer had sent them, and judges them by two things:
// the reply, and the lines the input page makes the site log.
class BrowserInputTest : public BrowserTest {
 protected:
  Uuid input_page() {
    const Uuid window = commit_window(create_profile()).window;
    report(commands::RuntimeEvent::BrowserNavigated{.window = window, .url = site("/input.html")});
    EXPECT_EQ(open(window), R"({"opened":true})");
    EXPECT_TRUE(shows(window, "/input.html"));
    return window;
  }
  // An input as the remote service queues it, whose right is still generation 1.
  struct Queued {
    PaneInput input;
    // Stays with the test after the input has been moved into the worker, so the reply can still
    // be read.
    std::shared_ptr<ReplySlot<PaneReply>> slot;
  };
  // By default nothing speaks against the input: it is wanted, freshly queued, and the generation
  // its check returns equals input_generation, both 1. A test spoils one of these to have it
  // refused.
  static Queued queued(const Uuid& window, wire::NativePaneInput input) {
    auto [slot, reply] = reply_channel<PaneReply>();
    PaneInput in{.reply = std::move(reply),
                 .check = [](const wire::NativePaneInput&) -> std::expected<std::uint64_t, AppError> { return 1; },
                 .input = std::move(input),
                 .window = window,
                 .queued_at = std::chrono::steady_clock::now(),
                 .still_wanted = std::make_shared<std::atomic<bool>>(true),
                 .input_generation = 1};
    return {std::move(in), slot};
  }
  static wire::NativePaneInput browser(SurfaceInput input) { return {wire::NativePaneInput::Browser{std::move(input)}}; }
  std::string apply(Queued q) {
    apply_pane_input(*worker_, std::move(q.input));
    std::optional<PaneReply> reply;
    // A reply may need Chrome's answer, so the worker is tended between looks, and the zero wait
    // keeps a look from blocking that.
    if (!host::testing::eventually([&] {
          tend();
          reply = q.slot->wait(0ms);
          return reply.has_value();
        })) {
      return "no reply";
    }
    return *reply ? "ok" : reply->error();
  }
  std::string apply(const Uuid& window, SurfaceInput input) { return apply(queued(window, browser(std::move(input)))); }
  // The page's report reaches the site on its own time, so this polls. The newline keeps wheel:120
  // from matching a longer number such as wheel:1200.
  bool logged(const std::string& line) {
    return host::testing::eventually([&] { return site_log().find(line + "\n") != std::string::npos; });
  }
  bool paused(const Uuid& window) { return worker_->pages.at(window).paused; }
};

TEST_F(BrowserInputTest, InputNoLongerCurrentIsNotApplied) {
  const Uuid window = input_page();
  // A press, like the control request below, would hand the window to the user if it were applied,
  // so an unpaused window shows that neither was.
  const SurfaceInput press{SurfaceInput::PointerButton{{wire::PointerButton::Left{}}, true, 0.5f, 0.25f}};
  struct Case {
    std::string_view name;
    std::function<void(PaneInput&)> change;
  };
  const Case cases[] = {
      {"no longer wanted", [](PaneInput& in) { in.still_wanted->store(false); }},
      {"waited half a second", [](PaneInput& in) { in.queued_at -= 500ms; }},
      {"the right is gone",
       [](PaneInput& in) {
         in.check = [](const wire::NativePaneInput&) -> std::expected<std::uint64_t, AppError> {
           return fail("Browser input denied");
         };
       }},
      {"the right changed", [](PaneInput& in) { in.input_generation = 2; }},
  };
  for (const Case& c : cases) {
    for (wire::NativePaneInput input : {browser(press), wire::NativePaneInput{wire::NativePaneInput::BrowserControl{true}}}) {
      Queued q = queued(window, std::move(input));
      // Changed after the input is built, as things may change while an input waits in the queue.
      c.change(q.input);
      EXPECT_EQ(apply(std::move(q)), "Browser access changed") << c.name;
    }
  }
  EXPECT_FALSE(paused(window));
  EXPECT_FALSE(fs::exists(host_->data_dir / "human-control.json"));
  // A picture stored meanwhile, of the same presentation, changes nothing.
  ASSERT_TRUE(native_panes::store_browser_frame(*service_.native_panes, window, worker_->pages.at(window).generation,
                                                     {.width = 1, .height = 1, .jpeg = "AAAA", .human_control = false}));
  EXPECT_EQ(apply(window, SurfaceInput{SurfaceInput::PointerMove{0.1f, 0.1f}}), "ok");
  EXPECT_EQ(site_log().find("mousedown"), std::string::npos);
}

// Follows one hold from start to end. Moves and wheels do not start it; the first press does,
// setting the page's flag, the file and the process-wide pause flag, and giving the window back
// clears both flags.
TEST_F(BrowserInputTest, TheFirstPressHandsTheWindowToTheUser) {
  const Uuid window = input_page();
  EXPECT_EQ(apply(window, SurfaceInput{SurfaceInput::PointerMove{0.5f, 0.25f}}), "ok");
  EXPECT_EQ(apply(window, SurfaceInput{SurfaceInput::Scroll{0.5f, 0.25f, 0, 120}}), "ok");
  EXPECT_TRUE(logged("wheel:120"));
  EXPECT_FALSE(paused(window)) << "moves and wheels leave the window to the agents";

  EXPECT_EQ(apply(window, SurfaceInput{SurfaceInput::PointerButton{{wire::PointerButton::Left{}}, true, 0.5f, 0.25f}}),
            "ok");
  EXPECT_TRUE(paused(window));
  EXPECT_EQ(host::testing::read_file(host_->data_dir / "human-control.json"),
            R"({"desktop":false,"windows":[")" + window.to_string() + R"("]})");
  EXPECT_TRUE(computer::browsers_paused());
  // Positions are fractions of the 1280 by 720 page: 0.5 of 1280 is 640 and 0.25 of 720 is 180.
  EXPECT_TRUE(logged("mousedown:640,180:0"));
  EXPECT_EQ(apply(window, SurfaceInput{SurfaceInput::PointerButton{{wire::PointerButton::Left{}}, false, 0.5f, 0.25f}}),
            "ok");
  EXPECT_TRUE(logged("mouseup:640,180:0"));

  // Keys and text reach the focused field.
  EXPECT_EQ(apply(window, SurfaceInput{SurfaceInput::Key{"KeyA", true, {.shift = true}}}), "ok");
  EXPECT_TRUE(logged("keydown:A:65:true"));
  EXPECT_EQ(apply(window, SurfaceInput{SurfaceInput::Text{"hi"}}), "ok");
  // The field holds the A typed by the key press and then the text, so both went to the same place
  // in order.
  EXPECT_TRUE(logged("input:Ahi"));

  // The viewer gives the window back.
  EXPECT_EQ(apply(queued(window, {wire::NativePaneInput::BrowserControl{false}})), "ok");
  EXPECT_FALSE(paused(window));
  EXPECT_FALSE(computer::browsers_paused());
}

TEST_F(BrowserInputTest, WhatABrowserPaneRefuses) {
  const Uuid window = input_page();
  // A size out of range in either dimension is refused before the page changes, so the width
  // checked below is still the 1280 it opened with.
  EXPECT_EQ(apply(window, SurfaceInput{SurfaceInput::Resize{2049, 600}}), "Invalid browser size");
  EXPECT_EQ(apply(window, SurfaceInput{SurfaceInput::Resize{800, 0}}), "Invalid browser size");
  EXPECT_EQ(worker_->pages.at(window).width, 1280u);
  // The window is open but the input is meant for a terminal, which gives a different error from
  // an unknown window.
  EXPECT_EQ(apply(queued(window, {wire::NativePaneInput::TerminalPaste{"ls"}})), "Invalid browser input");
  EXPECT_EQ(apply(new_id(), SurfaceInput{SurfaceInput::Text{"x"}}), "Browser is not open");
  EXPECT_EQ(apply(new_id(), SurfaceInput{SurfaceInput::PointerMove{0, 0}}), "Browser is not open");

  // Focus and keyframe requests need nothing of Chrome, even a gone one.
  ::kill(worker_->browsers.begin()->second.pid(), SIGKILL);
  EXPECT_EQ(apply(window, SurfaceInput{SurfaceInput::Focus{true}}), "ok");
  EXPECT_EQ(apply(window, SurfaceInput{SurfaceInput::RequestKeyframe{}}), "ok");
  // Only a failure is required: which error comes depends on when the loss of Chrome is noticed.
  EXPECT_NE(apply(window, SurfaceInput{SurfaceInput::PointerMove{0, 0}}), "ok");
}

TEST(BrowserInputQueue, ARefusedInputIsAnsweredAtOnce) {
  auto queue = std::make_shared<BrowserQueue>();
  const BrowserSender sender(queue, {});
  // Nobody takes from the queue, so 64 messages fill it.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(sender.send({BrowserMessage::CloseWindow{new_id()}}));
  auto [slot, reply] = reply_channel<PaneReply>();
  queue_browser_pane_input(sender, PaneInput{.reply = std::move(reply), .input = {}, .window = new_id()});
  // A zero wait, so the reply must already be there when queueing returns; a viewer is not left
  // waiting on a full queue.
  auto answer = slot->wait(0ms);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error(), "Browser is busy");
}

}  // namespace
}  // namespace zintu::browser::input_test
