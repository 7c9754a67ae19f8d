// Throughput of the screen model on typical terminal output, beside a plain
// copy of the same bytes. The output is fed in the 16 KiB chunks the session's
// reader uses, into a 200x50 screen with the sessions' 2000 lines of scrollback.

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "zintu/terminal/replies.h"
#include "zintu/vt100/parser.h"

namespace {

constexpr std::size_t kChunk = 16384;
// 4 MiB, or 256 full chunks. The generators test the size only between whole entries, so their
// output runs somewhat past it.
constexpr std::size_t kTarget = 4 << 20;

// A coloured `ls -lR` of a source tree.
std::string ls_capture() {
  // The fixed seed gives repeated runs of one build the same bytes, so their timings can be
  // compared.
  std::mt19937 rng(7);
  const char* names[] = {"main", "parser", "screen", "session", "sandbox", "grant", "README", "Makefile", "build"};
  const char* exts[] = {".cc", ".h", ".md", ".txt", ".py", ".json", "", ".sh"};
  std::string out;
  int dir = 0;
  while (out.size() < kTarget) {
    out += fmt::format("./src/module{}/sub{}:\r\ntotal {}\r\n", dir, dir % 7, rng() % 900);
    const int entries = 5 + static_cast<int>(rng() % 40);
    for (int i = 0; i < entries; ++i) {
      // The two draws are independent, so both can be true; the directory test comes first for
      // colour and mode alike, and wins.
      const bool is_dir = rng() % 6 == 0, is_exec = rng() % 9 == 0;
      const std::string name = fmt::format("{}_{}{}", names[rng() % 9], i, is_dir ? "" : exts[rng() % 8]);
      const char* colour = is_dir ? "01;34" : is_exec ? "01;32" : (rng() % 5 == 0 ? "00;36" : "0");
      // Even a plain file gets a colour code, "0", so each entry costs the parser two escape
      // sequences.
      out += fmt::format("{} {:2} user group {:8} Dec {:2} {:02}:{:02} \x1b[{}m{}\x1b[0m\r\n",
                         is_dir ? "drwxr-xr-x" : is_exec ? "-rwxr-xr-x" : "-rw-r--r--", 1 + rng() % 4,
                         rng() % 200000, 1 + rng() % 28, rng() % 24, rng() % 60, colour, name);
    }
    out += "\r\n";
    ++dir;
  }
  return out;
}

// A colourful build log: progress lines rewritten in place, compiler
// diagnostics with bold and coloured parts, and test results.
std::string build_log() {
  std::mt19937 rng(11);
  std::string out;
  int step = 0;
  while (out.size() < kTarget) {
    ++step;
    // The carriage return and the erase-to-end-of-line sequence overwrite the previous progress
    // line without scrolling. The 4096 is only text: output size ends the loop, not the step
    // count.
    out += fmt::format("\r\x1b[K[{}/4096] Building CXX object zintu-core/CMakeFiles/zintu-core.dir/src/store/file_{}.cc.o",
                       step, step);
    if (rng() % 4 == 0) {
      // The curly quotes are three UTF-8 bytes each, so a chunk boundary can fall inside one, as
      // it can inside an escape sequence.
      out += fmt::format(
          "\r\n\x1b[1m/work/src/store/file_{0}.cc:{1}:{2}:\x1b[m \x1b[1;35mwarning: \x1b[m\x1b[1munused variable "
          "\xe2\x80\x98\x1b[01m\x1b[Kvalue_{0}\x1b[m\x1b[K\xe2\x80\x99 [\x1b[01;35m\x1b[K-Wunused-variable\x1b[m\x1b[K]"
          "\x1b[m\r\n  {1} |   int value_{0} = compute(input, {2});\r\n      |       \x1b[01;35m\x1b[K^~~~~~~\x1b[m\x1b[K\r\n",
          step, 10 + rng() % 900, 1 + rng() % 80);
    }
    if (rng() % 9 == 0) {
      // Covers three ways to set a colour: a basic code (32), a palette index (38;5;208) and
      // direct RGB (38;2;120;200;255).
      out += fmt::format("\r\n\x1b[0;32m[       OK ]\x1b[m StoreTest.Case{} ({} ms)\r\n\x1b[38;5;208mnote:\x1b[0m "
                         "\x1b[38;2;120;200;255mcached\x1b[0m {} objects\r\n",
                         step, rng() % 50, rng() % 1000);
    }
  }
  return out + "\r\n";
}

// The first call builds both captures, whichever is asked for. The benchmarks call it before their
// timed loops, so generation is not measured.
const std::string& input(int which) {
  static const std::string ls = ls_capture();
  static const std::string build = build_log();
  return which == 0 ? ls : build;
}

void BM_ScreenModel(benchmark::State& state) {
  const std::string& data = input(static_cast<int>(state.range(0)));
  zintu::terminal::TerminalReplies replies(zintu::terminal::kDefaultColors);
  // The parser is kept across iterations, so later passes start with the screen and scrollback
  // left by the one before.
  zintu::vt100::Parser parser(50, 200, 2000, replies);
  for (auto _ : state) {
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
      // substr shortens the last chunk to what is left.
      parser.process_output(std::string_view(data).substr(at, kChunk));
    }
    // Uses a result of the parsing so that the compiler cannot treat it as unused.
    benchmark::DoNotOptimize(parser.screen().cursor());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.SetLabel(state.range(0) == 0 ? "coloured ls -lR" : "colourful build log");
}

// Copies the same input in the same chunk size, so its bytes per second can be set directly
// against BM_ScreenModel. The sink holds one chunk and is overwritten each time.
void BM_PlainCopy(benchmark::State& state) {
  const std::string& data = input(static_cast<int>(state.range(0)));
  std::vector<char> sink(kChunk);
  for (auto _ : state) {
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
      // memcpy does not clamp, so the last chunk's length is worked out here.
      const std::size_t n = std::min(kChunk, data.size() - at);
      std::memcpy(sink.data(), data.data() + at, n);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.SetLabel(state.range(0) == 0 ? "coloured ls -lR" : "colourful build log");
}

// Argument 0 selects the listing and 1 the build log.
BENCHMARK(BM_ScreenModel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainCopy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
