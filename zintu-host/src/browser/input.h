#pragma once
// Viewers' input into a browser pane: pointer, wheel, keys, text and resizes
// become DevTools Input and Emulation calls on the window's page, and the
// viewer may hand the window to its user or give it back. An input is applied
// only while it is still current: wanted, younger than half a second, and
// still allowed by the remote service's re-check of the same right it was
// queued under. A viewer's first press, key or text on a page that agents
// use hands the window to the user before it reaches the page.
//
// The browser worker's thread only; the reply goes back to the viewer's
// request on its own channel once Chrome has answered, so that a page that
// never answers holds up no other page's input.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "browser/pages.h"
#include "browser/reply_channel.h"
#include "zintu/error/app_error.h"
#include "zintu/json/value.h"
#include "zintu/wire/native.h"

namespace zintu::browser {

inline constexpr std::chrono::milliseconds kInputFreshness{500};
inline constexpr std::string_view kAccessChanged = "Browser access changed";
inline constexpr std::string_view kInvalidInput = "Invalid browser input";
inline constexpr std::string_view kInvalidSize = "Invalid browser size";

//! What a viewer's request hears back: success, or the failure's text.
using PaneReply = std::expected<void, std::string>;

//! One viewer input for a browser pane, as the remote service queues it.
struct PaneInput {
  ReplySender<PaneReply> reply;
  //! The remote service's re-check of the requester's right to give this
  //! input to the pane: the generation of that right, or why it is refused.
  std::function<std::expected<std::uint64_t, AppError>(const wire::NativePaneInput&)> check;
  wire::NativePaneInput input;
  Uuid window;
  std::chrono::steady_clock::time_point queued_at;
  //! Cleared by the remote service when the viewer no longer waits.
  std::shared_ptr<std::atomic<bool>> still_wanted;
  //! The generation of the right when the input was queued.
  std::uint64_t input_generation = 0;
};

//! Re-checks the input, applies it and answers the viewer: "Browser access
//! changed" for an input no longer current, "Invalid browser input" for
//! terminal input, else the outcome of the input or of the hand-over.
void apply_pane_input(BrowserWorkerState& worker, PaneInput message);

//! Hears how an input went, once, on the worker's thread.
using InputDone = std::function<void(BrowserWorkerState&, std::expected<void, AppError>)>;

//! One browser input on the window's page (see the header comment), sent
//! without waiting; `then` hears Chrome's answer or ask_page's failure, or
//! at once a check's.
void dispatch_browser_input(BrowserWorkerState& worker, const Uuid& window, const wire::SurfaceInput& input,
                            InputDone then);

//! The DevTools parameters of a key event, "Input.dispatchKeyEvent".
json::Value key_event_params(const wire::SurfaceInput::Key& key);

//! Answers the viewer (one that has gone away is ignored).
void reply_pane_input(PaneInput& message, PaneReply outcome);

}  // namespace zintu::browser
