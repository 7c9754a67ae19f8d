#pragma once
// What the Chromes say that no request waits for, as the connections' sinks
// collected it: the replies to page requests and pictures sent without
// waiting, a JavaScript dialog opening or closing on a page, and each
// committed navigation of a page's main frame, which the state hears as the
// runtime event BrowserNavigated (so that the window reopens there after a
// restart).
//
// The browser worker's thread only.

#include "browser/pages.h"

namespace zintu::browser {

//! Handles, in order, every message the sinks collected; the inbox is left
//! empty.
void handle_chrome_messages(BrowserWorkerState& worker);

//! Reads what every Chrome has said (noticing each that ended) and handles
//! it, then ends the waits for replies past their bound: what the worker
//! does between messages, and before an operation looks at its page.
void catch_up(BrowserWorkerState& worker);

//! Tells the state the window's page is at `url`, once for each change: an
//! address other than http(s) (an error page, "about:blank") is not kept.
void report_navigation(BrowserWorkerState& worker, const Uuid& window, std::string url);

}  // namespace zintu::browser
