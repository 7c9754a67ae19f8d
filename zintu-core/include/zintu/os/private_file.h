#pragma once
// Files and directories that are private from the moment they exist: the
// permission bits go to the call that creates them (0600 for a file, 0700 for
// a directory; the creation mask can only take bits away), never to a chmod
// afterwards, so that neither another user nor a process killed half-way
// ever finds one open to others. Nothing is followed through a final
// symbolic link; descriptors are close-on-exec. Any thread may call.
//
// `dir` is a directory descriptor the caller owns, or AT_FDCWD for a path.
// Failures are errno values (EEXIST when the name is taken).
//
// Kill points. In test builds every creation here (and the temporary file of
// the private atomic write) is a kill point: with ZINTU_KILL_AFTER_CREATION=N
// in its environment, the process writes "kill point N: PATH" to standard
// error and kills itself (SIGKILL) right after its Nth private creation, so
// that a test can stop a start at each of them. Other builds have no such
// code.

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "zintu/os/unique_fd.h"

namespace zintu::os {

//! Creates the file `name` exclusively with mode 0600 and opens it with
//! `flags` (O_WRONLY or O_RDWR, with O_NONBLOCK and the like if wanted).
[[nodiscard]] std::expected<UniqueFd, int> create_private_file_at(int dir, const char* name, int flags);

//! An opened file, and whether this call created it.
struct OpenedFile {
  UniqueFd fd;
  bool created = false;
};

//! Opens `name` with `flags` when it exists (the caller checks what it found),
//! or creates it as create_private_file_at does.
[[nodiscard]] std::expected<OpenedFile, int> open_or_create_private_file_at(int dir, const char* name, int flags);

//! Creates the directory `name` with mode 0700 (its parent must exist).
[[nodiscard]] std::expected<void, int> make_private_directory_at(int dir, const char* name);

//! Creates the directory `path` and each missing ancestor with mode 0700; one
//! that exists is accepted as it is (ENOTDIR when it is no directory).
[[nodiscard]] std::expected<void, int> make_private_directories(const std::filesystem::path& path);

//! The kill point of a private entry created by other means (a socket bound
//! with its mode set beforehand); `name` is relative to `dir`. Nothing in
//! other than test builds.
void created_private_entry(int dir, std::string_view name);

//! What a private entry must be: a regular file with one link, or a directory
//! (a data directory is one, named as such when root finds a user's).
enum class PrivateKind { File, Directory, DataDirectory };

//! Why the entry at `path`, whose status `st` was read without following a
//! link, is not a private file or directory of the user `owner`, with what
//! to do about it (root, which must not take a user's data directory, is told
//! to run as its owner), for refusals to end with: "{path} is open to other users
//! (mode 0644); make it private with: chmod 600 {path}". Empty when it is
//! private (no group or other permission bits).
std::string not_private_because(std::string_view path, const struct stat& st, PrivateKind kind, uid_t owner);

//! The command that gives `path` (with what it holds when `recursive`) to
//! the user `owner`: "chown -R 1000 PATH". Giving away another user's file
//! takes root, so for any owner but root it is run through sudo: "sudo chown
//! -R 1000 PATH".
std::string chown_command(uid_t owner, bool recursive, std::string_view path);

}  // namespace zintu::os
