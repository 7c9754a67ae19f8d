// Provider stand-ins of the agent benchmarks, built in place of the Codex
// tool ("exec --json"). Compiled twice:
// - the starting fake (no FAKE_PROVIDER_STREAM) notes the moment its main
//   begins, on the monotonic clock in nanoseconds, in "bench-start" of its
//   working folder, reads the prompt and exits at once without output;
// - the streaming fake (FAKE_PROVIDER_STREAM) reads the prompt, then writes
//   about 1 MB of the tool's output lines as fast as it can (a thread, reasoning,
//   commands it ran with their output, file changes, messages, the turn's
//   usage) and notes how many bytes it wrote in "bench-stream-bytes"; a
//   number of bytes in "bench-stream-size" of its working folder asks for
//   that much output instead of about 1 MB (its messages end once they hold
//   about 60,000 bytes).
// Started under the name "bwrap", either one instead notes its arguments and
// environment in "bwrap-call" beside itself (NUL-separated, the arguments,
// an empty entry, the environment) and runs /usr/bin/bwrap with them: how a
// benchmark learns the very sandbox command a host starts.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

extern char** environ;

namespace {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool write_file(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = write_all(fd, data);
  return ::close(fd) == 0 && ok;
}

void drain_input() {
  char buffer[4096];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
}

int record_and_run_bwrap(char** argv) {
  std::string call;
  for (char** a = argv; *a != nullptr; ++a) call.append(*a).push_back('\0');
  call.push_back('\0');
  for (char** e = environ; *e != nullptr; ++e) call.append(*e).push_back('\0');
  const std::string_view self = argv[0];
  const std::size_t slash = self.rfind('/');
  const std::string dir = slash == std::string_view::npos ? "." : std::string(self.substr(0, slash));
  if (!write_file(dir + "/bwrap-call", call)) return 127;
  ::execv("/usr/bin/bwrap", argv);
  return 127;
}

#ifdef FAKE_PROVIDER_STREAM
constexpr std::size_t kOutputBytes = 1000000;
constexpr std::size_t kAnswerBytes = 60000;

// The output size asked for in "bench-stream-size", else about 1 MB.
std::size_t output_bytes() {
  const int fd = ::open("bench-stream-size", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kOutputBytes;
  char text[32] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  const unsigned long long bytes = n > 0 ? std::strtoull(text, nullptr, 10) : 0;
  return bytes > 0 ? static_cast<std::size_t>(bytes) : kOutputBytes;
}

// A line of filler text of `bytes` bytes or a little more, made of words a
// tool's output holds, with nothing JSON must escape.
std::string words(std::size_t bytes, std::size_t seed) {
  static constexpr std::string_view kWords[] = {"parser", "token", "reader", "value",  "depth", "budget",
                                                "column", "line",  "string", "escape", "number", "object"};
  std::string text;
  for (std::size_t i = seed; text.size() < bytes; ++i) {
    if (!text.empty()) text.push_back(' ');
    text.append(kWords[(i * 7) % std::size(kWords)]);
  }
  return text;
}

std::string output_lines(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 4096);
  out += R"({"type":"thread.started","thread_id":"th-bench"})" "\n";
  out += R"({"type":"turn.started"})" "\n";
  std::size_t answer_bytes = 0;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    out += R"({"type":"item.completed","item":{"id":"r)" + n + R"(","type":"reasoning","text":"**Reading the )" +
           words(24, i) + "** " + words(160, i + 1) + "\"}}\n";
    const std::string command = "bash -lc 'rg -n \\\"" + words(12, i + 2) + "\\\" src/json'";
    out += R"({"type":"item.started","item":{"id":"c)" + n + R"(","type":"command_execution","command":")" + command +
           R"(","aggregated_output":"","exit_code":null,"status":"in_progress"}})" "\n";
    std::string output;
    for (int k = 0; k < 8; ++k) output += "src/json/reader.cc:" + std::to_string(40 + k * 13) + ": " + words(64, i + k) + "\\n";
    out += R"({"type":"item.completed","item":{"id":"c)" + n + R"(","type":"command_execution","command":")" + command +
           R"(","aggregated_output":")" + output + R"(","exit_code":0,"status":"completed"}})" "\n";
    if (i % 8 == 7) {
      out += R"({"type":"item.completed","item":{"id":"f)" + n +
             R"(","type":"file_change","changes":[{"path":"src/json/reader.cc","kind":"update"}],"status":"completed"}})"
             "\n";
    }
    // The messages stop before the run's answer (all of them joined) would
    // outgrow what a message may hold; about 1 MB of output stays well below.
    if (i % 4 == 3 && answer_bytes < kAnswerBytes) {
      const std::string text = words(200, i + 3);
      answer_bytes += text.size() + 2;
      out += R"({"type":"item.completed","item":{"id":"m)" + n + R"(","type":"agent_message","text":")" + text +
             "\"}}\n";
    }
  }
  out += R"({"type":"item.completed","item":{"id":"m-last","type":"agent_message","text":"All done."}})" "\n";
  out += R"({"type":"turn.completed","usage":{"input_tokens":182340,"cached_input_tokens":160128,"output_tokens":9120}})"
         "\n";
  return out;
}
#endif

}  // namespace

int main(int, char** argv) {
  timespec started{};
  ::clock_gettime(CLOCK_MONOTONIC, &started);
  const std::string_view self = argv[0];
  if (self == "bwrap" || self.ends_with("/bwrap")) return record_and_run_bwrap(argv);
#ifdef FAKE_PROVIDER_STREAM
  drain_input();
  const std::string out = output_lines(output_bytes());
  if (!write_all(1, out)) return 1;
  return write_file("bench-stream-bytes", std::to_string(out.size())) ? 0 : 1;
#else
  const long long ns = static_cast<long long>(started.tv_sec) * 1000000000LL + started.tv_nsec;
  if (!write_file("bench-start", std::to_string(ns))) return 1;
  drain_input();
  return 0;
#endif
}
