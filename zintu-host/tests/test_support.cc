/*
 * Scans the numeric entries of /proc and keeps those whose cwd link reads exactly as the given
 * folder; a listing error ends the scan with what was found until then.
 */
#include "test_support.h"

namespace zintu::host::testing {

std::vector<int> processes_working_in(const std::filesystem::path& folder) {
  std::vector<int> found;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Separate from ec, so a process that has exited or whose link is unreadable is passed over
    // without ending the loop.
    std::error_code link_error;
    if (std::filesystem::read_symlink(it->path() / "cwd", link_error) == folder) found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace zintu::host::testing
