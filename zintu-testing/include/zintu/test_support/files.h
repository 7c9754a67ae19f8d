#pragma once
// Small file helpers of the tests: write a file (its parent folders made
// first), replace one that another process reads, read one whole, and a
// file's permission bits.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace zintu::test_support {

//! Writes `content` to `path` (replacing what was there) and gives the file `mode`.
void write_file(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);
//! write_file for a file a fake reads while the test changes it: the content
//! is written beside it and renamed over it, so that a reader sees the old
//! file or the new one, never an empty or half-written one.
void replace_file(const std::filesystem::path& path, std::string_view content);
//! The whole file, or empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
//! The permission bits of `path` itself (a symbolic link is not followed).
mode_t mode_of(const std::filesystem::path& path);

}  // namespace zintu::test_support
