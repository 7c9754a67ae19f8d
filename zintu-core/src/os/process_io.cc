/*
 * Looks at processes through /proc and the kernel's socket tables, and ends those that carry a
 * given mark. A mark is a word in an environment variable: with_process_mark adds it to the
 * environment for a start, children inherit it, and end_marked_processes finds it again by
 * scanning the listed processes. The group functions start from the same listing, keep the
 * processes whose stat names the group, and then sum their I/O counters or match their socket
 * inodes with the TCP tables. Processes come and go during a scan, so one that cannot be read is
 * skipped, not reported as an error.
 */
#include "zintu/os/process_io.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "zintu/os/io.h"
#include "zintu/os/text.h"
#include "zintu/os/unique_fd.h"

namespace zintu::os {
namespace {

constexpr std::size_t kStatBytes = 4096;
constexpr std::size_t kIoBytes = 1024;
// More than any environment a process is started with holds in practice
// (the kernel's own bound on arguments and environment together is 2 MiB).
constexpr std::size_t kEnvironBytes = 2 * 1024 * 1024;

// The processes but this one whose environment carries `mark`.
std::vector<pid_t> marked_processes(std::string_view mark) {
  std::vector<pid_t> found;
  // This process is left out because end_marked_processes kills whatever is returned here.
  const pid_t self = ::getpid();
  for (const pid_t pid : process_ids()) {
    if (pid != self && process_carries_mark(pid, mark)) found.push_back(pid);
  }
  return found;
}

// The value of the line "`key`: N" of a /proc/PID/io text.
std::optional<std::uint64_t> io_field(std::string_view io, std::string_view key) {
  for (std::size_t at = 0; at < io.size();) {
    const std::size_t end = std::min(io.find('\n', at), io.size());
    std::string_view line = io.substr(at, end - at);
    at = end + 1;
    // The colon must follow the key at once, so that a longer name with the same beginning does
    // not match: "rchar" takes the line "rchar: 120" and gives 120.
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

std::vector<pid_t> process_ids() {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name(entry->d_name);
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec == std::errc() && pid > 0) {
      found.push_back(pid);
    }
  }
  ::closedir(proc);
  return found;
}

std::optional<ProcessStat> process_stat(pid_t pid) {
  const std::optional<std::string> text = read_small_file(fmt::format("/proc/{}/stat", pid).c_str(), kStatBytes);
  if (!text) return std::nullopt;
  // The name in parentheses may hold spaces and parentheses of its own.
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Field N of the stat line is at index N - 3 here, as pid and name are cut off: the group, field
  // 5, is fields[2], and the start time, field 22, is fields[19].
  const std::vector<std::string_view> fields = words_of(std::string_view(*text).substr(close + 1));
  // Fields from the state on: state (3), ppid, pgrp (5) … starttime (22).
  if (fields.size() < 20) return std::nullopt;
  ProcessStat stat;
  const std::string_view group = fields[2];
  if (std::from_chars(group.data(), group.data() + group.size(), stat.group).ec != std::errc()) return std::nullopt;
  // A zombie (Z) keeps its /proc entry until its parent waits for it, so having an entry does not
  // mean that the process still runs.
  stat.running = fields[0] != "Z" && fields[0] != "X";
  stat.start = std::string(fields[19]);
  return stat;
}

// An existing value "a" with the mark "b" becomes "a:b", so a process started from a marked one
// can carry both marks. An empty value gets no colon, and without the variable a new entry is
// added.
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

// /proc/PID/environ shows the environment given at exec, so a mark that a process sets on itself
// later with setenv is not seen.
std::vector<std::string> process_marks(pid_t pid) {
  std::vector<std::string> marks;
  const std::optional<std::string> environ =
      read_small_file(fmt::format("/proc/{}/environ", pid).c_str(), kEnvironBytes);
  if (!environ) return marks;
  const std::string_view all(*environ);
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = std::min(all.find('\0', at), all.size());
    std::string_view entry = all.substr(at, end - at);
    at = end + 1;
    if (!entry.starts_with(kProcessMarkVariable) || entry.substr(kProcessMarkVariable.size()).find('=') != 0) continue;
    const std::string_view value = entry.substr(kProcessMarkVariable.size() + 1);
    // For "a:b" the words start at 0 and 2, and the next start, 4, ends the loop. Empty words, as
    // in "a::b", are dropped.
    for (std::size_t word = 0; word <= value.size();) {
      const std::size_t word_end = std::min(value.find(':', word), value.size());
      if (word_end > word) marks.emplace_back(value.substr(word, word_end - word));
      word = word_end + 1;
    }
  }
  return marks;
}

bool process_carries_mark(pid_t pid, std::string_view mark) {
  if (mark.empty()) return false;
  const std::vector<std::string> marks = process_marks(pid);
  // Whole words are compared: "job1" is not found in a process marked "job12".
  return std::ranges::find(marks, mark) != marks.end();
}

// Scans again after each round of kills, since a process may have started children after the
// listing. Unless the mark is empty, true comes only from a scan that finds nothing. The bound is
// checked after the kills, so a bound of 0 still gives one round of them before false.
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

namespace {

// The ids of the running processes of group `group`.
std::vector<pid_t> group_processes(pid_t group) {
  std::vector<pid_t> found;
  for (const pid_t pid : process_ids()) {
    const std::optional<ProcessStat> stat = process_stat(pid);
    if (stat && stat->group == group) found.push_back(pid);
  }
  return found;
}

// The inodes of the sockets the processes hold open.
std::vector<std::uint64_t> socket_inodes(const std::vector<pid_t>& pids) {
  std::vector<std::uint64_t> inodes;
  for (const pid_t pid : pids) {
    const std::string dir = fmt::format("/proc/{}/fd", pid);
    DIR* fds = ::opendir(dir.c_str());
    if (fds == nullptr) continue;
    while (const dirent* entry = ::readdir(fds)) {
      if (entry->d_name[0] == '.') continue;
      char target[64];
      const ssize_t n = ::readlinkat(::dirfd(fds), entry->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string_view link(target, static_cast<std::size_t>(n));
      constexpr std::string_view kSocket = "socket:[";
      if (!link.starts_with(kSocket) || !link.ends_with(']')) continue;
      std::uint64_t inode = 0;
      const std::string_view digits = link.substr(kSocket.size(), link.size() - kSocket.size() - 1);
      if (std::from_chars(digits.data(), digits.data() + digits.size(), inode).ec == std::errc()) {
        inodes.push_back(inode);
      }
    }
    ::closedir(fds);
  }
  // read_tcp_table looks inodes up with binary_search, which needs them sorted. A socket shared
  // after a fork is listed once per descriptor until unique drops the repeats.
  std::ranges::sort(inodes);
  inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
  return inodes;
}

std::string peer_text(const inet_diag_msg& msg) {
  char address[INET6_ADDRSTRLEN] = {};
  (void)::inet_ntop(msg.idiag_family, msg.id.idiag_dst, address, sizeof address);
  const unsigned port = ntohs(msg.id.idiag_dport);
  return msg.idiag_family == AF_INET6 ? fmt::format("[{}]:{}", address, port) : fmt::format("{}:{}", address, port);
}

// The kernel's TCP states (net/tcp_states.h), which no user header names
// beside linux/tcp.h.
constexpr std::uint8_t kTcpEstablished = 1;
constexpr std::uint8_t kTcpSynSent = 2;

// The TCP sockets of one address family whose inodes are in `inodes`,
// appended to `out`; false when the table cannot be read.
bool read_tcp_table(int family, const std::vector<std::uint64_t>& inodes, std::vector<TcpConnection>& out) {
  const UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = static_cast<std::uint8_t>(family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  // Extensions are numbered from 1, while the first one is asked for with bit 0.
  ask.request.idiag_ext = 1u << (INET_DIAG_INFO - 1);
  if (::send(fd.get(), &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) return false;
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    // The dump may span several datagrams, each with several messages, so the loop goes on until
    // NLMSG_DONE; running out of data before it counts as failure.
    const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The dump lists sockets of other processes as well; the inode picks out those of the group.
      if (!std::ranges::binary_search(inodes, static_cast<std::uint64_t>(msg->idiag_inode))) continue;
      TcpConnection c;
      c.inode = msg->idiag_inode;
      c.peer = peer_text(*msg);
      c.waiting = msg->idiag_state == kTcpSynSent;
      int attrs = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
      for (auto* a = reinterpret_cast<rtattr*>(const_cast<inet_diag_msg*>(msg) + 1); RTA_OK(a, attrs);
           a = RTA_NEXT(a, attrs)) {
        if (a->rta_type != INET_DIAG_INFO) continue;
        tcp_info info{};
        // The kernel's tcp_info can be longer or shorter than the one compiled in: the smaller
        // size is copied, and fields beyond it stay 0.
        std::memcpy(&info, RTA_DATA(a), std::min<std::size_t>(RTA_PAYLOAD(a), sizeof info));
        c.received = info.tcpi_bytes_received;
        // Times are "ago", in the kernel's ticks: data sent no earlier than
        // the last that arrived (on loopback both may fall in one tick).
        if (msg->idiag_state == kTcpEstablished && info.tcpi_last_data_sent <= info.tcpi_last_data_recv) {
          c.waiting = true;
        }
      }
      out.push_back(std::move(c));
    }
  }
}

}  // namespace

// An empty list means that no TCP socket of the group was found, nullopt that a table could not be
// read. Without any sockets the kernel is not asked.
std::optional<std::vector<TcpConnection>> group_tcp_connections(pid_t group) {
  const std::vector<std::uint64_t> inodes = socket_inodes(group_processes(group));
  std::vector<TcpConnection> found;
  if (inodes.empty()) return found;
  for (const int family : {AF_INET, AF_INET6}) {
    if (!read_tcp_table(family, inodes, found)) return std::nullopt;
  }
  return found;
}

// A process whose io text is unreadable or lacks a counter adds nothing. Nullopt means that no
// process could be counted, which keeps that case apart from a total of 0.
std::optional<GroupIo> group_io(pid_t group) {
  std::optional<GroupIo> total;
  for (const pid_t pid : group_processes(group)) {
    const std::string io = read_small_file(fmt::format("/proc/{}/io", pid).c_str(), kIoBytes).value_or("");
    const std::optional<std::uint64_t> read = io_field(io, "rchar");
    const std::optional<std::uint64_t> written = io_field(io, "wchar");
    if (!read || !written) continue;
    if (!total) total = GroupIo{};
    total->read += *read;
    total->written += *written;
  }
  return total;
}

}  // namespace zintu::os
