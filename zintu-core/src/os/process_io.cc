#include "zintu/os/process_io.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "zintu/os/io.h"
#include "zintu/os/text.h"

namespace zintu::os {
namespace {

constexpr std::size_t kStatBytes = 4096;
constexpr std::size_t kIoBytes = 1024;
// More than any environment a process is started with holds in practice
// (the kernel's own bound on arguments and environment together is 2 MiB).
constexpr std::size_t kEnvironBytes = 2 * 1024 * 1024;

// Whether `value`, words separated by ':', holds `mark`.
bool holds_mark(std::string_view value, std::string_view mark) {
  for (std::size_t at = 0; at <= value.size();) {
    const std::size_t end = std::min(value.find(':', at), value.size());
    if (value.substr(at, end - at) == mark) return true;
    at = end + 1;
  }
  return false;
}

// The processes but this one whose environment carries `mark`.
std::vector<pid_t> marked_processes(std::string_view mark) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name(entry->d_name);
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() || pid <= 0) continue;
    if (pid != self && process_carries_mark(pid, mark)) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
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

std::optional<ProcessStat> process_stat(pid_t pid) {
  const std::optional<std::string> text = read_small_file(fmt::format("/proc/{}/stat", pid).c_str(), kStatBytes);
  if (!text) return std::nullopt;
  // The name in parentheses may hold spaces and parentheses of its own.
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const std::vector<std::string_view> fields = words_of(std::string_view(*text).substr(close + 1));
  // Fields from the state on: state (3), ppid, pgrp (5) … starttime (22).
  if (fields.size() < 20) return std::nullopt;
  ProcessStat stat;
  const std::string_view group = fields[2];
  if (std::from_chars(group.data(), group.data() + group.size(), stat.group).ec != std::errc()) return std::nullopt;
  stat.running = fields[0] != "Z" && fields[0] != "X";
  stat.start = std::string(fields[19]);
  return stat;
}

std::vector<std::string> with_process_mark(const std::vector<std::string>& envp, std::string_view mark) {
  std::vector<std::string> out = envp;
  const std::string prefix = fmt::format("{}=", kProcessMarkVariable);
  for (std::string& entry : out) {
    if (!entry.starts_with(prefix)) continue;
    if (entry.size() > prefix.size()) entry += ':';
    entry += mark;
    return out;
  }
  out.push_back(prefix + std::string(mark));
  return out;
}

bool process_carries_mark(pid_t pid, std::string_view mark) {
  if (mark.empty()) return false;
  const std::optional<std::string> environ =
      read_small_file(fmt::format("/proc/{}/environ", pid).c_str(), kEnvironBytes);
  if (!environ) return false;
  const std::string_view all(*environ);
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = std::min(all.find('\0', at), all.size());
    std::string_view entry = all.substr(at, end - at);
    at = end + 1;
    if (!entry.starts_with(kProcessMarkVariable) || entry.substr(kProcessMarkVariable.size()).find('=') != 0) continue;
    if (holds_mark(entry.substr(kProcessMarkVariable.size() + 1), mark)) return true;
  }
  return false;
}

bool end_marked_processes(std::string_view mark, std::chrono::milliseconds bound) {
  if (mark.empty()) return true;
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const std::vector<pid_t> found = marked_processes(mark);
    if (found.empty()) return true;
    for (const pid_t pid : found) ::kill(pid, SIGKILL);
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<std::uint64_t> group_io_bytes(pid_t group) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<std::uint64_t> total;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name(entry->d_name);
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() || pid <= 0) continue;
    const std::optional<ProcessStat> stat = process_stat(pid);
    if (!stat || stat->group != group) continue;
    const std::string io = read_small_file(fmt::format("/proc/{}/io", pid).c_str(), kIoBytes).value_or("");
    const std::optional<std::uint64_t> read = io_field(io, "rchar");
    const std::optional<std::uint64_t> written = io_field(io, "wchar");
    if (!read || !written) continue;
    total = total.value_or(0) + *read + *written;
  }
  ::closedir(proc);
  return total;
}

}  // namespace zintu::os
