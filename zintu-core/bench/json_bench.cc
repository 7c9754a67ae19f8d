// Reads and writes a 10 MB document of records with the engine and, on the
// same bytes in the same run, with simdjson (DOM and on-demand), RapidJSON and
// nlohmann::json. The state's benchmarks (state_bench.cc) do the same for the
// application state. Times are the thread's CPU time; after the runs the
// program prints each of the engine's figures as a ratio to its reference
// (the reference's time over the engine's: above 1 the engine is faster).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "zintu/json/codec.h"

namespace bench {

struct Placement {
  double x = 0, y = 0, width = 0, height = 0;
};

// The record mixes the kinds of member a reader has to handle: ids kept as text, an optional, a
// full 64-bit integer, a nested object, an array and a map with free keys.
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

  friend bool operator==(const Window&, const Window&) = default;
};

// The doubles are compared exactly. The height, 600.0 / 7.0, has no short decimal form, so the
// check in OnDemandReadRecords passes only if the number survives writing and reading without
// loss.
bool operator==(const Placement& a, const Placement& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Stands in the namespace of Placement, where argument-dependent lookup on Tag<Placement> finds
// it. The fields and the record are static because a reference to the record is returned.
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

// The keys here are spelled again in the on-demand reader and in write_window. A member added or
// renamed must be changed in all three, and in windows(), or the libraries no longer do the same
// work.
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

// Built once, on the first call, from a fixed seed, and shared by the benchmarks of the run, so
// they work on the same records.
const std::vector<Window>& windows() {
  static const std::vector<Window> list = [] {
    std::mt19937_64 rng(42);
    std::vector<Window> out;
    // The quote and the tab have to be escaped in JSON, and é takes two bytes in UTF-8, so strings
    // can't always be copied in one plain run.
    const char* words[] = {"alpha", "beta", "gamma", "delta \"quoted\"", "epsilon\tTab", "zeta/é", "eta", "theta"};
    std::size_t bytes = 0;
    // Adds up the size of each window's own JSON, plus 1 for the comma after it, and stops once
    // ten million is reached. The last window may go past that.
    while (bytes < 10'000'000) {
      Window w;
      std::array<std::uint8_t, 16> id;
      for (auto& b : id) b = static_cast<std::uint8_t>(rng());
      w.id = zintu::uuid_v4(id);
      for (auto& b : id) b = static_cast<std::uint8_t>(rng());
      w.desktop = zintu::uuid_v4(id);
      w.title = std::string(words[rng() % 8]) + " window " + std::to_string(rng() % 100000);
      w.placement = {static_cast<double>(rng() % 1920), static_cast<double>(rng() % 1080) + 0.5,
                     800.25 + static_cast<double>(rng() % 100), 600.0 / 7.0};
      // About half the windows get a url; the others are written with a null.
      if (rng() % 2) w.url = "https://example.com/" + std::to_string(rng());
      w.note = std::string(static_cast<std::size_t>(rng() % 200), 'n');
      // Uses the whole 64-bit range. Values above 2^53 would lose digits if a reader passed them
      // through a double.
      w.revision = rng();
      w.pinned = rng() % 2;
      for (int i = 0; i < 3; ++i) w.tags.push_back(words[rng() % 8]);
      // The keys k0, k1 and k2 are distinct, so each window has exactly three labels.
      for (int i = 0; i < 3; ++i) w.labels.emplace(std::string("k") + std::to_string(i), words[rng() % 8]);
      bytes += zintu::json::to_json(w).size() + 1;
      out.push_back(std::move(w));
    }
    return out;
  }();
  return list;
}

// About 10 MB of windows with strings (some escaped), integers, floats and nested objects.
const std::string& document() {
  // Kept for the whole run. The benchmarks ask for it before their timed loop, so generating and
  // writing the records is not measured.
  static const std::string doc = zintu::json::to_json(windows());
  return doc;
}

// simdjson reads in blocks past the end of the text and requires spare bytes there, so it gets its
// own padded copy of the same document, made once.
const simdjson::padded_string& padded_document() {
  static const simdjson::padded_string doc(document());
  return doc;
}

// ----- text to a generic value -----

void EngineParseValue(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    // The value lives inside the loop, so freeing its tree is part of the time.
    auto v = zintu::json::parse_value(doc);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(EngineParseValue)->Unit(benchmark::kMillisecond);

void SimdjsonDomRecords(benchmark::State& state) {
  const auto& doc = padded_document();
  // The parser is reused, so its buffers are allocated once. The root only refers to memory the
  // parser owns and is valid until the next parse; there is no tree to free in each iteration.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(doc).get(root)) state.SkipWithError("simdjson failed");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(SimdjsonDomRecords)->Unit(benchmark::kMillisecond);

void NlohmannParse(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(NlohmannParse)->Unit(benchmark::kMillisecond);

// ----- a generic value to text -----

void EngineWriteValue(benchmark::State& state) {
  const std::string& doc = document();
  // Parsed before the loop, so only the writing is timed.
  zintu::json::Value v = *zintu::json::parse_value(doc);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A new string each time, so growing it from empty is included, as it is for the string that
    // dump returns.
    std::string out;
    zintu::json::write_value(out, v);
    // Counts what was really written, so the throughput rests on each library's own output and not
    // on the length of the input.
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(EngineWriteValue)->Unit(benchmark::kMillisecond);

void NlohmannDump(benchmark::State& state) {
  const std::string& doc = document();
  // nlohmann::json keeps object keys sorted by default, so its text may have the members in
  // another order than the document.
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

// ----- text to the records -----

void EngineReadRecords(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    // Goes from text to the structs in one call, with no generic value in the benchmark's own
    // code.
    auto v = zintu::json::from_text<std::vector<Window>>(doc);
    if (!v) state.SkipWithError("typed read failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(EngineReadRecords)->Unit(benchmark::kMillisecond);

namespace ondemand {

namespace od = simdjson::ondemand;

// The overloads of read return true on success, while simdjson's get returns an error code that is
// nonzero on failure, hence the inverted tests. The text is copied because the view points into
// the parser's memory.
bool read(od::value v, std::string& out) {
  std::string_view s;
  if (v.get_string().get(s)) return false;
  out.assign(s);
  return true;
}

bool read(od::value v, zintu::Uuid& out) {
  std::string_view s;
  if (v.get_string().get(s)) return false;
  // An empty refusal means the text was accepted and out was filled.
  return zintu::uuid_refusal(s, &out).empty();
}

bool read(od::value v, Placement& out) {
  od::object o;
  if (v.get_object().get(o)) return false;
  for (auto field : o) {
    std::string_view key;
    double d;
    // The order of the two calls matters: the on-demand API moves forward through the text, so the
    // key has to be taken before its value. The || keeps that order and stops at the first error.
    if (field.unescaped_key().get(key) || field.value().get_double().get(d)) return false;
    if (key == "x") {
      out.x = d;
    } else if (key == "y") {
      out.y = d;
    } else if (key == "width") {
      out.width = d;
    } else if (key == "height") {
      out.height = d;
    } else {
      return false;
    }
  }
  return true;
}

bool read(od::value v, Window& w) {
  od::object o;
  if (v.get_object().get(o)) return false;
  // Members are matched by key as they arrive, so their order in the text doesn't matter. An
  // unknown key or a value of the wrong type ends the reading with false.
  for (auto field : o) {
    std::string_view key;
    od::value item;
    if (field.unescaped_key().get(key) || field.value().get(item)) return false;
    bool ok = true;
    if (key == "id") {
      ok = read(item, w.id);
    } else if (key == "desktop") {
      ok = read(item, w.desktop);
    } else if (key == "title") {
      ok = read(item, w.title);
    } else if (key == "placement") {
      ok = read(item, w.placement);
    } else if (key == "url") {
      bool null = false;
      // Null has to be asked for before the string is read. The optional is only given a value
      // when there is one, and stays empty otherwise.
      if (item.is_null().get(null)) return false;
      if (!null) ok = read(item, w.url.emplace());
    } else if (key == "note") {
      ok = read(item, w.note);
    } else if (key == "revision") {
      ok = !item.get_uint64().get(w.revision);
    } else if (key == "pinned") {
      ok = !item.get_bool().get(w.pinned);
    } else if (key == "tags") {
      od::array a;
      if (item.get_array().get(a)) return false;
      for (auto e : a) {
        od::value ev;
        // The new element is appended first and filled in place, which saves a move. On failure a
        // partly filled list is left behind, and the caller gives up on it.
        if (e.get(ev) || !read(ev, w.tags.emplace_back())) return false;
      }
    } else if (key == "labels") {
      od::object m;
      if (item.get_object().get(m)) return false;
      for (auto entry : m) {
        std::string_view k;
        od::value ev;
        std::string text;
        if (entry.unescaped_key().get(k) || entry.value().get(ev) || !read(ev, text)) return false;
        // The key is copied for the map, and a repeated key would keep its last value.
        w.labels.insert_or_assign(std::string(k), std::move(text));
      }
    } else {
      return false;
    }
    if (!ok) return false;
  }
  return true;
}

// The overload for the whole document: its root is a document and not a value, so it can't go
// through the overloads above.
bool read(od::document& doc, std::vector<Window>& out) {
  od::array a;
  if (doc.get_array().get(a)) return false;
  for (auto e : a) {
    od::value v;
    if (e.get(v) || !read(v, out.emplace_back())) return false;
  }
  return true;
}

}  // namespace ondemand

// The reference of typed reading: simdjson's on-demand API filling the same
// structs, every member read and checked as the engine does.
void OnDemandReadRecords(benchmark::State& state) {
  const auto& doc = padded_document();
  // Declared before the documents, which refer to it while they are read, and reused for every
  // iteration.
  simdjson::ondemand::parser parser;
  {
    // Reads once outside the timed loop and compares with the original windows. A reference that
    // skipped or misread a member would look faster than it is, so a difference ends the benchmark
    // before anything is timed.
    std::vector<Window> check;
    simdjson::ondemand::document d;
    if (parser.iterate(doc).get(d) || !ondemand::read(d, check) || check != windows()) {
      state.SkipWithError("on-demand reading differs");
      return;
    }
  }
  for (auto _ : state) {
    // Filled from empty every time, so allocating and freeing the records is timed, as it is for
    // the engine.
    std::vector<Window> out;
    simdjson::ondemand::document d;
    if (parser.iterate(doc).get(d) || !ondemand::read(d, out)) state.SkipWithError("on-demand failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(OnDemandReadRecords)->Unit(benchmark::kMillisecond);

// ----- the records to text -----

void EngineWriteRecords(benchmark::State& state) {
  const auto& list = windows();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    zintu::json::write(out, list);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(EngineWriteRecords)->Unit(benchmark::kMillisecond);

// Writes the members in the order of the engine's description of Window. The numbers after the
// keys are their lengths, which the writer takes as given: "desktop" is 7, and a renamed key needs
// its number changed too.
template <class Writer>
void write_window(Writer& w, const Window& x) {
  auto string = [&w](const std::string& s) { w.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); };
  auto uuid = [&w](const zintu::Uuid& id) {
    // The text form of a UUID is 32 digits and 4 hyphens, 36 characters. There is no room for a
    // terminating zero, so the length is passed along.
    char text[36];
    id.format_to(text);
    w.String(text, 36);
  };
  w.StartObject();
  w.Key("id", 2);
  uuid(x.id);
  w.Key("desktop", 7);
  uuid(x.desktop);
  w.Key("title", 5);
  string(x.title);
  w.Key("placement", 9);
  w.StartObject();
  w.Key("x", 1);
  w.Double(x.placement.x);
  w.Key("y", 1);
  w.Double(x.placement.y);
  w.Key("width", 5);
  w.Double(x.placement.width);
  w.Key("height", 6);
  w.Double(x.placement.height);
  w.EndObject();
  w.Key("url", 3);
  if (x.url) {
    string(*x.url);
  } else {
    // The key has been written already, so it must get a value: an absent url becomes null instead
    // of being left out.
    w.Null();
  }
  w.Key("note", 4);
  string(x.note);
  w.Key("revision", 8);
  w.Uint64(x.revision);
  w.Key("pinned", 6);
  w.Bool(x.pinned);
  w.Key("tags", 4);
  w.StartArray();
  for (const auto& t : x.tags) string(t);
  w.EndArray();
  w.Key("labels", 6);
  w.StartObject();
  for (const auto& [k, v] : x.labels) {
    w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size()));
    string(v);
  }
  w.EndObject();
  w.EndObject();
}

// The reference of typed writing: RapidJSON's Writer writing the same structs.
void RapidJsonWriteRecords(benchmark::State& state) {
  const auto& list = windows();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Buffer and writer are made anew for each iteration, so growing the buffer counts, like the
    // engine's fresh string.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartArray();
    for (const Window& x : list) write_window(w, x);
    w.EndArray();
    bytes += buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(RapidJsonWriteRecords)->Unit(benchmark::kMillisecond);

// ----- the figures -----

// Keeps each benchmark's CPU times per iteration while printing as usual; a
// figure takes the median of the repetitions (--benchmark_repetitions).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Errors and aggregate rows such as the mean are left out, as they would distort the median. The
  // runs are then passed on to the console reporter, which prints them all.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
        // Filed under the function's name alone, so repetitions gather in one list. The time is in
        // the unit the benchmark was registered with; both sides of a ratio need the same one, as
        // here with milliseconds.
        times_[run.run_name.function_name].push_back(run.GetAdjustedCPUTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    struct Figure {
      const char* what;
      const char* engine;
      const char* reference;
      double goal;
    };
    // The names must match those of the benchmark functions letter for letter. A name that no run
    // carries yields a median of 0, and its line is then not printed. The goal only decides the
    // word "met" and doesn't affect the exit code.
    static constexpr Figure kFigures[] = {
        {"records: text to Value vs simdjson DOM", "EngineParseValue", "SimdjsonDomRecords", 0.5},
        {"state:   text to Value vs simdjson DOM", "StateParseValue", "StateSimdjsonDom", 0.5},
        {"records: typed decode vs simdjson on-demand", "EngineReadRecords", "OnDemandReadRecords", 0.6},
        {"state:   typed decode vs simdjson on-demand", "StateDecode", "StateOnDemandRead", 0.6},
        {"records: typed encode vs RapidJSON Writer", "EngineWriteRecords", "RapidJsonWriteRecords", 1.0},
        {"state:   typed encode vs RapidJSON Writer", "StateEncode", "StateRapidJsonWrite", 1.0},
    };
    std::printf("\nratio = reference CPU time / engine CPU time (medians)\n");
    for (const Figure& f : kFigures) {
      const double engine = median(f.engine);
      const double reference = median(f.reference);
      // A benchmark may be missing because a filter left it out or it failed; this also keeps the
      // division below from dividing by zero.
      if (engine <= 0 || reference <= 0) continue;
      // For example, 10 ms for the reference and 20 ms for the engine give 0.50, which just meets
      // a goal of 0.5.
      const double ratio = reference / engine;
      std::printf("%-46s %5.2f  (goal >= %.1f: %s)\n", f.what, ratio, f.goal, ratio >= f.goal ? "met" : "not met");
    }
    // Where text to Value's time goes: the reader's own pass, without a tree.
    const double skip = median("StateSkipValue");
    const double dom = median("StateSimdjsonDom");
    const double parse = median("StateParseValue");
    // With 20 ms for parse, 5 for skip and 4 for dom, this prints 4 / 5 = 0.80 and a tree share of
    // 100 * (20 - 5) / 20 = 75 %.
    if (skip > 0 && dom > 0 && parse > 0) {
      std::printf("%-46s %5.2f  (the tree takes %.0f %% of text to Value)\n", "state:   reading alone vs simdjson DOM",
                  dom / skip, 100 * (parse - skip) / parse);
    }
    // The most text to Value could reach with this tree: making and freeing its nodes alone.
    const double copy = median("StateCopyValue");
    if (copy > 0 && dom > 0) {
      std::printf("%-46s %5.2f  (the bound of text to Value with this tree)\n", "state:   the tree alone vs simdjson DOM",
                  dom / copy);
    }
    std::fflush(stdout);
  }

 private:
  // Returns 0 for a name without times, which print_ratios takes as missing. It sorts a copy, so
  // the stored times keep their order. With an even number it averages the middle two: 1, 2, 3, 10
  // give 2.5.
  double median(const std::string& name) const {
    auto found = times_.find(name);
    if (found == times_.end() || found->second.empty()) return 0;
    std::vector<double> t = found->second;
    std::sort(t.begin(), t.end());
    const std::size_t n = t.size();
    return n % 2 ? t[n / 2] : (t[n / 2 - 1] + t[n / 2]) / 2;
  }

  std::map<std::string, std::vector<double>> times_;
};

}  // namespace bench

// The program has its own main because the reporter must outlive the runs to print the ratios
// afterwards. Initialize takes the library's flags out of argv, so whatever is left is unknown and
// ends the program with 1 before anything runs.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
