#pragma once
// Tells whether any of a set of files and folders may have changed since it
// began watching them, at the cost of one system call per look: an inotify
// instance whose watches report writes, truncations, changes of mode, owner
// or links, and entries made, removed or renamed. Any report, a lost report
// (queue overflow), a watch that could not be set or a system that gives no
// instance counts as a change, so a caller that trusts only a quiet watch
// never misses one that inotify sees. Inotify does not see writes through a
// shared mapping while it lasts; those that close the file they wrote show.
//
// Not thread-safe: its owner serialises its use.

#include <sys/inotify.h>

#include <cstdint>
#include <string>

#include "zintu/os/unique_fd.h"

namespace zintu::os {

class ChangeWatch {
 public:
  //! What a folder's watch reports: its entries made, removed, renamed or
  //! written, and the folder's own change, removal or move.
  static constexpr std::uint32_t kFolderEvents = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                                 IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  //! What a file's watch reports: a write, truncation, a close after opening
  //! it for writing, a change of mode, owner or links, its removal or move.
  static constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

  //! A new instance with no watches; not armed when the system gives none.
  ChangeWatch();
  ChangeWatch(ChangeWatch&&) noexcept = default;
  ChangeWatch& operator=(ChangeWatch&&) noexcept = default;
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  //! Watches `path` for `events` (inotify's mask: with IN_DONT_FOLLOW a link
  //! itself, else what it leads to); false, and the watch disarmed for good,
  //! when it cannot be set. Set a folder's watch
  //! before listing it, and a file's before reading it, so that what changes
  //! meanwhile is reported.
  bool add(const std::string& path, std::uint32_t events);
  //! True while every watch was set and nothing has been reported since; once
  //! false, false for good.
  bool quiet();
  bool armed() const { return armed_; }

 private:
  UniqueFd fd_;
  bool armed_ = false;
};

}  // namespace zintu::os
