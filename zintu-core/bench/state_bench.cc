// The application state snapshot, read and written on every command: a
// realistic state (50 desktops, 500 agents, 20,000 messages, 2,000 tasks)
// decoded into AppState, encoded back, and read as a generic JSON value, and on
// the same bytes in the same run the references: simdjson's DOM, simdjson's
// on-demand API reading every member, and RapidJSON's Writer writing the same
// document. Beside them, the copy a commit makes of the state and changes,
// against the same copy with its lists copied element by element.
#include <benchmark/benchmark.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <string>
#include <vector>

#include "domain/state_fixture.h"
#include "zintu/domain/state.h"
#include "zintu/json/codec.h"

namespace bench {

const std::string& state_document() {
  static const std::string doc = zintu::domain::fixture::state_json();
  return doc;
}

void StateDecode(benchmark::State& state) {
  const std::string& doc = state_document();
  for (auto _ : state) {
    auto s = zintu::json::from_text<zintu::domain::AppState>(doc);
    if (!s) state.SkipWithError(s.error().message().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(StateDecode)->Unit(benchmark::kMillisecond);

void StateEncode(benchmark::State& state) {
  const auto s = *zintu::json::from_text<zintu::domain::AppState>(state_document());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    zintu::json::write(out, s);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(StateEncode)->Unit(benchmark::kMillisecond);

void StateParseValue(benchmark::State& state) {
  const std::string& doc = state_document();
  for (auto _ : state) {
    auto v = zintu::json::parse_value(doc);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(StateParseValue)->Unit(benchmark::kMillisecond);

// The reader's pass over the same text without building anything: what
// reading a value costs before its tree is made.
void StateSkipValue(benchmark::State& state) {
  const std::string& doc = state_document();
  for (auto _ : state) {
    zintu::json::TextReader reader(doc);
    if (!reader.skip_value() || !reader.finish()) state.SkipWithError("skip failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(StateSkipValue)->Unit(benchmark::kMillisecond);

// The tree alone: copying the value that text to Value gives, and freeing the
// copy, makes the same nodes with every vector and long string allocated once
// at its final size and no text read. However fast the reading, text to Value
// cannot take less than this while a value is built of its own strings and vectors.
void StateCopyValue(benchmark::State& state) {
  const std::string& doc = state_document();
  const zintu::json::Value value = *zintu::json::parse_value(doc);
  for (auto _ : state) {
    zintu::json::Value copy = value;
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(StateCopyValue)->Unit(benchmark::kMillisecond);

const simdjson::padded_string& padded_state_document() {
  static const simdjson::padded_string doc(state_document());
  return doc;
}

void StateSimdjsonDom(benchmark::State& state) {
  const auto& doc = padded_state_document();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(doc).get(root)) state.SkipWithError("simdjson failed");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(StateSimdjsonDom)->Unit(benchmark::kMillisecond);

namespace ondemand_walk {

namespace od = simdjson::ondemand;

// Reads every member of the state the way a typed reader must: each key
// matched (here: measured), each string copied out, each number converted.
bool walk(od::value v, std::size_t& sum) {
  od::json_type type;
  if (v.type().get(type)) return false;
  switch (type) {
    case od::json_type::object: {
      od::object o;
      if (v.get_object().get(o)) return false;
      for (auto field : o) {
        std::string_view key;
        od::value item;
        if (field.unescaped_key().get(key) || field.value().get(item)) return false;
        sum += key.size();
        if (!walk(item, sum)) return false;
      }
      return true;
    }
    case od::json_type::array: {
      od::array a;
      if (v.get_array().get(a)) return false;
      for (auto e : a) {
        od::value item;
        if (e.get(item) || !walk(item, sum)) return false;
      }
      return true;
    }
    case od::json_type::string: {
      std::string_view s;
      if (v.get_string().get(s)) return false;
      std::string copy(s);
      benchmark::DoNotOptimize(copy);
      sum += copy.size();
      return true;
    }
    case od::json_type::number: {
      od::number_type kind;
      if (v.get_number_type().get(kind)) return false;
      if (kind == od::number_type::unsigned_integer) {
        std::uint64_t n;
        if (v.get_uint64().get(n)) return false;
        sum += n & 1;
      } else if (kind == od::number_type::signed_integer) {
        std::int64_t n;
        if (v.get_int64().get(n)) return false;
        sum += n & 1;
      } else {
        double d;
        if (v.get_double().get(d)) return false;
        sum += d > 0;
      }
      return true;
    }
    case od::json_type::boolean: {
      bool b;
      if (v.get_bool().get(b)) return false;
      sum += b;
      return true;
    }
    case od::json_type::null: {
      bool null;
      return !v.is_null().get(null) && null;
    }
  }
  return false;
}

}  // namespace ondemand_walk

// The reference of typed reading for the state: simdjson's on-demand API
// reading every member (no hand-written reader of the whole AppState exists).
void StateOnDemandRead(benchmark::State& state) {
  const auto& doc = padded_state_document();
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    std::size_t sum = 0;
    simdjson::ondemand::document d;
    simdjson::ondemand::value root;
    if (parser.iterate(doc).get(d) || d.get_value().get(root) || !ondemand_walk::walk(root, sum)) {
      state.SkipWithError("on-demand failed");
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(StateOnDemandRead)->Unit(benchmark::kMillisecond);

// The reference of typed writing for the state: RapidJSON's Writer writing
// the same document from its own DOM.
void StateRapidJsonWrite(benchmark::State& state) {
  rapidjson::Document doc;
  doc.Parse(state_document().data(), state_document().size());
  if (doc.HasParseError()) {
    state.SkipWithError("RapidJSON failed");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    doc.Accept(w);
    bytes += buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(StateRapidJsonWrite)->Unit(benchmark::kMillisecond);

// The copy of the state a commit changes, with one change made in it: its
// lists share their elements with the kept state, so it costs the lists'
// indexes and what changed. The reference (`deep`) is the same copy with the
// agents, windows and the changed list copied element by element, as every
// commit's copy was before the lists were shared per element.
enum class Change { AppendMessage, ChangeAgent, ChangeWindow, RenameDesktop };

void change(zintu::domain::AppState& s, Change c) {
  switch (c) {
    case Change::AppendMessage: {
      zintu::domain::Message m = s.messages.back();
      m.body = "one more";
      s.messages.push_back(std::move(m));
      break;
    }
    case Change::ChangeAgent: s.agents.edit(s.agents.size() / 2).name += " 2"; break;
    case Change::ChangeWindow: s.windows.edit(s.windows.size() / 2).title += " 2"; break;
    case Change::RenameDesktop: s.desktops[s.desktops.size() / 2].name += " 2"; break;
  }
}

template <class T>
void copy_elements(zintu::domain::SharedList<T>& list) {
  list = std::vector<T>(list.begin(), list.end());
}

void StateCommitCopy(benchmark::State& state, Change c, bool deep) {
  const auto kept = *zintu::json::from_text<zintu::domain::AppState>(state_document());
  for (auto _ : state) {
    zintu::domain::AppState copy = kept;
    if (deep) {
      copy_elements(copy.agents);
      copy_elements(copy.windows);
      if (c == Change::AppendMessage) copy_elements(copy.messages);
    }
    change(copy, c);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK_CAPTURE(StateCommitCopy, append_message, Change::AppendMessage, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(StateCommitCopy, append_message_deep, Change::AppendMessage, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(StateCommitCopy, change_agent, Change::ChangeAgent, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(StateCommitCopy, change_agent_deep, Change::ChangeAgent, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(StateCommitCopy, change_window, Change::ChangeWindow, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(StateCommitCopy, change_window_deep, Change::ChangeWindow, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(StateCommitCopy, rename_desktop, Change::RenameDesktop, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(StateCommitCopy, rename_desktop_deep, Change::RenameDesktop, true)->Unit(benchmark::kMicrosecond);

}  // namespace bench
