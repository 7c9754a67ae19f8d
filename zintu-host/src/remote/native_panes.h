#pragma once
// The terminals the host shares with remote viewers as native panes, one per
// window and at most 64, and the texts shown in place of a pane that has no
// terminal (a launch that failed, a saved terminal that stays stopped).
//
// The registry only refers to sessions: the host loop owns them, and
// dropping one there kills its program whether or not it is registered.
// Any thread may call; one mutex guards both tables.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zintu/json/uuid.h"
#include "zintu/terminal/session.h"

namespace zintu::remote {

inline constexpr std::size_t kMaxNativeTerminals = 64;
inline constexpr std::size_t kPaneTextLimit = 256;

class NativePanes {
 public:
  //! Registers the window's terminal (replacing an earlier one of the same
  //! window) and clears its pane text; false, registering nothing, when 64
  //! other windows hold one.
  bool attach_native_terminal(const Uuid& window, std::weak_ptr<terminal::TerminalSession> session,
                              std::optional<std::string> label);
  //! Nothing happens when the window has none.
  void remove_native_terminal(const Uuid& window);
  //! Shows `message` in place of the window's pane. A message that is empty,
  //! longer than 256 bytes or holds a control character is ignored.
  void set_pane_unavailable(const Uuid& window, std::string_view message);

  //! The text shown in place of the window's pane, if any.
  std::optional<std::string> pane_text(const Uuid& window) const;
  //! The window's registered session while it lives.
  std::shared_ptr<terminal::TerminalSession> native_terminal(const Uuid& window) const;

 private:
  struct Shared {
    std::weak_ptr<terminal::TerminalSession> session;
    std::optional<std::string> label;
  };
  mutable std::mutex mu_;
  std::map<Uuid, Shared> terminals_;         // guarded by mu_
  std::map<Uuid, std::string> unavailable_;  // guarded by mu_
};

}  // namespace zintu::remote
