#pragma once
// Fixtures of the identities tests: a temporary folder removed with its
// content, whole-file writes and reads, permission bits.

#include <filesystem>
#include <fstream>
#include <string_view>

#include "zintu/test_support/files.h"
#include "zintu/test_support/temp_dir.h"

namespace zintu::identities::testing {

using test_support::mode_of;
using test_support::TempDir;

//! Writes `content` into an existing folder, the file's mode left to the umask.
inline void put_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string file_text(const std::filesystem::path& path) { return test_support::read_file(path); }

}  // namespace zintu::identities::testing
