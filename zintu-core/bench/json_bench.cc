// Reads and writes a few-MB document of records with the engine and, on the
// same bytes in the same run, with nlohmann::json.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <random>
#include <string>

#include "zintu/json/codec.h"

namespace bench {

struct Placement {
  double x = 0, y = 0, width = 0, height = 0;
};

struct Window {
  zintu::Uuid id;
  zintu::Uuid desktop;
  std::string title;
  Placement placement;
  std::optional<std::string> url;
  std::string note;
  std::uint64_t revision = 0;
  bool pinned = false;
  std::vector<std::string> tags;
  std::map<std::string, std::string> labels;
};

const zintu::json::Record& json_description(zintu::json::Tag<Placement>) {
  namespace json = zintu::json;
  static constexpr json::Field kFields[] = {
      json::field<&Placement::x>("x"),
      json::field<&Placement::y>("y"),
      json::field<&Placement::width>("width"),
      json::field<&Placement::height>("height"),
  };
  static constexpr json::Record kRecord = json::record("Placement", kFields);
  return kRecord;
}

const zintu::json::Record& json_description(zintu::json::Tag<Window>) {
  namespace json = zintu::json;
  static constexpr json::Field kFields[] = {
      json::field<&Window::id>("id"),
      json::field<&Window::desktop>("desktop"),
      json::field<&Window::title>("title"),
      json::field<&Window::placement>("placement"),
      json::field<&Window::url>("url"),
      json::field<&Window::note>("note"),
      json::field<&Window::revision>("revision"),
      json::field<&Window::pinned>("pinned"),
      json::field<&Window::tags>("tags"),
      json::field<&Window::labels>("labels"),
  };
  static constexpr json::Record kRecord = json::record("Window", kFields);
  return kRecord;
}

// About 4 MB of windows with strings (some escaped), integers, floats and nested objects.
const std::string& document() {
  static const std::string doc = [] {
    std::mt19937_64 rng(42);
    std::vector<Window> windows;
    const char* words[] = {"alpha", "beta", "gamma", "delta \"quoted\"", "epsilon\tTab", "zeta/é", "eta", "theta"};
    while (true) {
      Window w;
      std::array<std::uint8_t, 16> bytes;
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
      w.id = zintu::uuid_v4(bytes);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
      w.desktop = zintu::uuid_v4(bytes);
      w.title = std::string(words[rng() % 8]) + " window " + std::to_string(rng() % 100000);
      w.placement = {static_cast<double>(rng() % 1920), static_cast<double>(rng() % 1080) + 0.5,
                     800.25 + static_cast<double>(rng() % 100), 600.0 / 7.0};
      if (rng() % 2) w.url = "https://example.com/" + std::to_string(rng());
      w.note = std::string(static_cast<std::size_t>(rng() % 200), 'n');
      w.revision = rng();
      w.pinned = rng() % 2;
      for (int i = 0; i < 3; ++i) w.tags.push_back(words[rng() % 8]);
      for (int i = 0; i < 3; ++i) w.labels.emplace(std::string("k") + std::to_string(i), words[rng() % 8]);
      windows.push_back(std::move(w));
      if (windows.size() % 256 == 0 && zintu::json::to_json(windows).size() > 4'000'000) break;
    }
    return zintu::json::to_json(windows);
  }();
  return doc;
}

void EngineParseValue(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto v = zintu::json::parse_value(doc);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(EngineParseValue)->Unit(benchmark::kMillisecond);

void NlohmannParse(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(NlohmannParse)->Unit(benchmark::kMillisecond);

void EngineWriteValue(benchmark::State& state) {
  const std::string& doc = document();
  zintu::json::Value v = *zintu::json::parse_value(doc);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    zintu::json::write_value(out, v);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(EngineWriteValue)->Unit(benchmark::kMillisecond);

void NlohmannDump(benchmark::State& state) {
  const std::string& doc = document();
  nlohmann::json v = nlohmann::json::parse(doc);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = v.dump();
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(NlohmannDump)->Unit(benchmark::kMillisecond);

void EngineReadRecords(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto v = zintu::json::from_text<std::vector<Window>>(doc);
    if (!v) state.SkipWithError("typed read failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(EngineReadRecords)->Unit(benchmark::kMillisecond);

void EngineWriteRecords(benchmark::State& state) {
  auto windows = *zintu::json::from_text<std::vector<Window>>(document());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    zintu::json::write(out, windows);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(EngineWriteRecords)->Unit(benchmark::kMillisecond);

}  // namespace bench

BENCHMARK_MAIN();
