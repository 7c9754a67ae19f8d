// Recognition of long files by the built zintu-voice-helper, each beside
// pocketsphinx's own command-line tool on the same file in the same run:
// - files of about 25 s, 50 s, 2 min and 4 min joined from the test
//   recordings, as a file capture with and without `realtime`: the words of
//   the helper's final text, the tool's words, how many of the tool's words
//   the helper's text holds in order (the longest common subsequence), and
//   the time each took per second of audio;
// - the 4-minute file with its pauses removed (209 s of speech that the
//   tool takes as one utterance, the helper in utterances of at most 90 s),
//   measured the same way;
// - the helper's peak resident memory while it recognises a 20-minute
//   44.1 kHz stereo file, beside the size of that audio as the float samples
//   a file source reads.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kRecordings = "/usr/share/pocketsphinx/test/data/librivox";
constexpr const char* kModel = "/usr/share/pocketsphinx/model/en-us";

// A child with pipes to its standard input and from its standard output.
struct Child {
  pid_t pid = -1;
  int in = -1;
  FILE* out = nullptr;
};

Child spawn(const std::vector<std::string>& argv) {
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child child;
  if (posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), environ) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  close(from_child[1]);
  child.in = to_child[1];
  child.out = fdopen(from_child[0], "r");
  return child;
}

// Waits for the child; its peak resident size in KiB.
long reap(Child& child) {
  if (child.in >= 0) close(child.in);
  if (child.out != nullptr) fclose(child.out);
  int status = 0;
  rusage usage{};
  wait4(child.pid, &status, 0, &usage);
  return usage.ru_maxrss;
}

bool read_line(FILE* f, std::string& line) {
  line.clear();
  for (int c; (c = fgetc(f)) != EOF;) {
    if (c == '\n') return true;
    line.push_back(static_cast<char>(c));
  }
  return !line.empty();
}

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// How many words of `reference` `text` holds in the same order.
std::size_t common_words(const std::vector<std::string>& text, const std::vector<std::string>& reference) {
  std::vector<std::size_t> row(reference.size() + 1, 0), next(reference.size() + 1, 0);
  for (const auto& w : text) {
    for (std::size_t j = 0; j < reference.size(); ++j) {
      next[j + 1] = w == reference[j] ? row[j] + 1 : std::max(next[j], row[j + 1]);
    }
    std::swap(row, next);
  }
  return row.back();
}

// The recordings joined `times` times over, at `rate` Hz with `channels`.
std::string joined(int times, int rate, int channels) {
  const fs::path dir = fs::temp_directory_path() / "zintu-recognition-bench";
  fs::create_directories(dir);
  const fs::path path = dir / ("librivox-" + std::to_string(times) + "-" + std::to_string(rate) + "-" +
                               std::to_string(channels) + ".wav");
  if (fs::exists(path)) return path;
  std::vector<std::string> parts;
  for (const auto& e : fs::directory_iterator(kRecordings)) {
    if (e.path().extension() == ".wav") parts.push_back(e.path());
  }
  std::sort(parts.begin(), parts.end());
  std::string command = "sox";
  for (int i = 0; i < times; ++i) {
    for (const auto& p : parts) command += " " + p;
  }
  command += " -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " " + path.string();
  if (std::system(command.c_str()) != 0) return "";
  return path;
}

// `path` with every pause longer than 50 ms removed.
std::string without_pauses(const std::string& path) {
  const std::string out = fs::path(path).replace_extension("").string() + "-without-pauses.wav";
  if (fs::exists(out)) return out;
  const std::string command = "sox " + path + " " + out + " silence 1 0.05 1% -1 0.05 1%";
  if (std::system(command.c_str()) != 0) return "";
  return out;
}

double audio_seconds(const std::string& path) {
  const std::string command = "soxi -D " + path;
  FILE* p = popen(command.c_str(), "r");
  double seconds = 0;
  if (p != nullptr && fscanf(p, "%lf", &seconds) != 1) seconds = 0;
  if (p != nullptr) pclose(p);
  return seconds;
}

struct HelperRun {
  std::string text;
  double seconds = 0;
  long peak_kib = 0;
  bool ok = false;
};

HelperRun run_helper(const std::string& path, bool realtime) {
  HelperRun run;
  const auto start = Clock::now();
  Child child = spawn({ZINTU_VOICE_HELPER_PROGRAM});
  if (child.pid < 0) return run;
  const nlohmann::json request{{"id", 1}, {"op", "capture.start"},
                               {"params", {{"capture", 1}, {"source", {{"kind", "file"}, {"path", path}, {"realtime", realtime}}}}}};
  const std::string line = request.dump() + "\n";
  if (write(child.in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return run;
  for (std::string out; read_line(child.out, out);) {
    const auto message = nlohmann::json::parse(out, nullptr, false);
    if (message.contains("ok") && !message["ok"].get<bool>()) break;
    const std::string event = message.value("event", "");
    if (event == "capture.final") {
      run.text = message.value("text", "");
      run.ok = true;
    }
    if (event == "capture.stopped" || event == "capture.failed") break;
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.peak_kib = reap(child);
  return run;
}

std::pair<std::string, double> run_tool(const std::string& path) {
  const auto start = Clock::now();
  Child child = spawn({"pocketsphinx_continuous", "-infile", path, "-hmm", std::string(kModel) + "/en-us", "-lm",
                       std::string(kModel) + "/en-us.lm.bin", "-dict", std::string(kModel) + "/cmudict-en-us.dict",
                       "-logfn", "/dev/null"});
  std::string text;
  for (std::string out; read_line(child.out, out);) text += out + " ";
  reap(child);
  return {text, std::chrono::duration<double>(Clock::now() - start).count()};
}

// The helper beside the tool on `path`, with the counters both runs give.
void compare_with_tool(benchmark::State& state, const std::string& path, bool realtime) {
  const double audio = audio_seconds(path);
  HelperRun helper;
  std::pair<std::string, double> tool;
  for (auto _ : state) {
    helper = run_helper(path, realtime);
    tool = run_tool(path);
  }
  if (!helper.ok) return state.SkipWithError("the helper gave no final text");
  const auto helper_words = words_of(helper.text);
  const auto tool_words = words_of(tool.first);
  state.counters["audio_s"] = audio;
  state.counters["helper_words"] = static_cast<double>(helper_words.size());
  state.counters["tool_words"] = static_cast<double>(tool_words.size());
  state.counters["of_tool_words"] =
      tool_words.empty() ? 0 : static_cast<double>(common_words(helper_words, tool_words)) / tool_words.size();
  state.counters["helper_x_audio"] = helper.seconds / audio;
  state.counters["tool_x_audio"] = tool.second / audio;
}

void BM_LongFile(benchmark::State& state) {
  const std::string path = joined(static_cast<int>(state.range(0)), 16000, 1);
  if (path.empty()) return state.SkipWithError("sox could not join the recordings");
  compare_with_tool(state, path, state.range(1) != 0);
}
BENCHMARK(BM_LongFile)
    ->ArgNames({"joined", "realtime"})
    ->ArgsProduct({{1, 2, 5, 10}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_WithoutPauses(benchmark::State& state) {
  const std::string joined_path = joined(10, 16000, 1);
  const std::string path = joined_path.empty() ? "" : without_pauses(joined_path);
  if (path.empty()) return state.SkipWithError("sox could not make the file without pauses");
  compare_with_tool(state, path, false);
}
BENCHMARK(BM_WithoutPauses)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_TwentyMinutesPeakMemory(benchmark::State& state) {
  const std::string path = joined(49, 44100, 2);
  if (path.empty()) return state.SkipWithError("sox could not join the recordings");
  const double audio = audio_seconds(path);
  HelperRun helper;
  for (auto _ : state) helper = run_helper(path, false);
  if (!helper.ok) return state.SkipWithError("the helper gave no final text");
  state.counters["audio_s"] = audio;
  state.counters["peak_MB"] = static_cast<double>(helper.peak_kib) * 1024 / 1e6;
  state.counters["float_audio_MB"] = audio * 44100 * 2 * sizeof(float) / 1e6;
  state.counters["helper_words"] = static_cast<double>(words_of(helper.text).size());
  state.counters["helper_x_audio"] = helper.seconds / audio;
}
BENCHMARK(BM_TwentyMinutesPeakMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
