#pragma once
// Private folders and files of adapters that write into, or read from, a
// provider tool's own home, checked through what was opened (type, link count,
// owner), so that an entry swapped for a link, a second hard link or another
// user's file is refused rather than followed or written.
//
// Stateless; any thread. Nothing here is atomic across calls.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zintu/launch/error.h"

namespace zintu::providers {

//! Creates one directory level with mode 0700 (an existing one is accepted),
//! then requires a real directory owned by the effective user (InvalidPath
//! `replaced` otherwise) and sets its mode to 0700. Other failures are Io.
LaunchResult<void> ensure_private_dir(const std::string& path, std::string_view replaced);

//! Writes a file in place: opened without following a final link (a link is
//! Io), created with mode 0600; unless it is a regular file with one link owned
//! by the effective user it is left untouched and the result is InvalidPath
//! `replaced`; otherwise set to 0600, emptied and written.
LaunchResult<void> write_checked_private_file(const std::string& path, std::string_view bytes,
                                              std::string_view replaced);

//! What reading a file of a tool's home found.
struct CheckedRead {
  enum class Status : std::uint8_t {
    Read,        //!< `bytes` holds the whole file
    Missing,     //!< the path does not exist
    OpenFailed,  //!< another failure to open, a final link included (`error`)
    StatFailed,  //!< the open file's status (`error`)
    Replaced,    //!< not a regular file with one link (owned by the effective
                 //!< user, when asked), or longer than the limit
    ReadFailed,  //!< (`error`)
    Grew,        //!< more than the limit was read
  };
  Status status = Status::Missing;
  std::string bytes;
  int error = 0;
};

//! Opens without following a final link and without blocking on special
//! files, checks the open file, and reads at most `limit` + 1 bytes.
CheckedRead read_checked_file(const std::string& path, std::size_t limit, bool require_owner);

}  // namespace zintu::providers
