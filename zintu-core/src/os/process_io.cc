#include "zintu/os/process_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "zintu/os/io.h"
#include "zintu/os/unique_fd.h"

namespace zintu::os {
namespace {

// The first bytes of a small /proc file, or empty.
std::string read_proc_file(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  char text[1024];
  const ssize_t n = retry_eintr([&] { return ::read(fd.get(), text, sizeof text); });
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

// The process group of a /proc/PID/stat text: the fifth field, counted
// after the name in parentheses, which may hold spaces and parentheses.
std::optional<pid_t> stat_group(std::string_view stat) {
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(name_end + 1);
  // ") S PPID PGRP …": skip the state and the parent.
  for (int field = 0; field < 2; ++field) {
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    rest.remove_prefix(std::min(rest.find(' '), rest.size()));
  }
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  pid_t group = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), group);
  if (ec != std::errc{} || end == rest.data()) return std::nullopt;
  return group;
}

// The value of the line "`key`: N" of a /proc/PID/io text.
std::optional<std::uint64_t> io_field(std::string_view io, std::string_view key) {
  for (std::size_t at = 0; at < io.size();) {
    const std::size_t end = std::min(io.find('\n', at), io.size());
    std::string_view line = io.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(key) || line.substr(key.size()).find(':') != 0) continue;
    line.remove_prefix(key.size() + 1);
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    std::uint64_t value = 0;
    const auto [stop, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec != std::errc{} || stop == line.data()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> group_io_bytes(pid_t group) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<std::uint64_t> total;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name(entry->d_name);
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const std::string base = "/proc/" + std::string(name);
    if (stat_group(read_proc_file(base + "/stat")) != group) continue;
    const std::string io = read_proc_file(base + "/io");
    const std::optional<std::uint64_t> read = io_field(io, "rchar");
    const std::optional<std::uint64_t> written = io_field(io, "wchar");
    if (!read || !written) continue;
    total = total.value_or(0) + *read + *written;
  }
  ::closedir(proc);
  return total;
}

}  // namespace zintu::os
