#include "remote/native_panes.h"

#include <algorithm>

namespace zintu::remote {
namespace {

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, two bytes in UTF-8).
bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 32 || byte == 127) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

bool NativePanes::attach_native_terminal(const Uuid& window, std::weak_ptr<terminal::TerminalSession> session,
                                         std::optional<std::string> label) {
  std::lock_guard lock(mu_);
  if (!terminals_.contains(window) && terminals_.size() >= kMaxNativeTerminals) return false;
  terminals_.insert_or_assign(window, Shared{std::move(session), std::move(label)});
  unavailable_.erase(window);
  return true;
}

void NativePanes::remove_native_terminal(const Uuid& window) {
  std::lock_guard lock(mu_);
  terminals_.erase(window);
}

void NativePanes::set_pane_unavailable(const Uuid& window, std::string_view message) {
  if (message.empty() || message.size() > kPaneTextLimit || holds_control_character(message)) return;
  std::lock_guard lock(mu_);
  unavailable_.insert_or_assign(window, std::string(message));
}

void NativePanes::update_browser_pane(const Uuid& window, std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (browsers_.size() >= kMaxBrowserPanes && !browsers_.contains(window)) {
    const auto closed = std::find_if(browsers_.begin(), browsers_.end(), [](const auto& e) { return !e.second.live; });
    if (closed != browsers_.end()) browsers_.erase(closed);
  }
  if (const auto it = browsers_.find(window); it != browsers_.end() && it->second.generation > generation) return;
  browsers_.insert_or_assign(window, BrowserPane{.unavailable = std::string(kBrowserPaneWaiting),
                                                 .window = window,
                                                 .generation = generation,
                                                 .captured_at = std::chrono::steady_clock::now(),
                                                 .frame_sequence = 0,
                                                 .live = true});
}

void NativePanes::close_browser_pane(const Uuid& window) {
  std::lock_guard lock(mu_);
  const auto it = browsers_.find(window);
  if (it == browsers_.end()) return;
  it->second.live = false;
  it->second.unavailable = std::string(kBrowserPaneClosed);
  it->second.picture.reset();
}

bool NativePanes::store_browser_frame(const Uuid& window, std::uint64_t generation,
                                      wire::NativePaneContent::Browser picture) {
  std::lock_guard lock(mu_);
  const auto it = browsers_.find(window);
  if (it == browsers_.end() && browsers_.size() >= kMaxBrowserPanes) return false;
  if (it != browsers_.end() &&
      (it->second.generation > generation || (it->second.generation == generation && !it->second.live))) {
    return false;
  }
  browsers_.insert_or_assign(window, BrowserPane{.unavailable = {},
                                                 .picture = std::move(picture),
                                                 .window = window,
                                                 .generation = generation,
                                                 .captured_at = std::chrono::steady_clock::now(),
                                                 .frame_sequence = generation,
                                                 .live = true});
  return true;
}

std::optional<BrowserPane> NativePanes::browser_pane(const Uuid& window) const {
  std::lock_guard lock(mu_);
  const auto it = browsers_.find(window);
  if (it == browsers_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> NativePanes::pane_text(const Uuid& window) const {
  std::lock_guard lock(mu_);
  const auto it = unavailable_.find(window);
  if (it == unavailable_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<terminal::TerminalSession> NativePanes::native_terminal(const Uuid& window) const {
  std::lock_guard lock(mu_);
  const auto it = terminals_.find(window);
  if (it == terminals_.end()) return nullptr;
  return it->second.session.lock();
}

}  // namespace zintu::remote
