#include "zintu/json/reader.h"
#include "json/scan.h"
#include "zintu/json/pretty.h"
#include "zintu/json/writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zintu::json::reader_test {
namespace {

struct BadCase {
  std::string in;
  std::string want;
};

// Reading takes its quicker steps only with enough text ahead; the same
// documents followed by white space must read the same, fail with the same
// message where the text does not simply end too soon, and never read where
// the text alone does not.
void expect_reads_alike_padded(const std::string& name, const std::string& text) {
  auto plain = parse_value(text);
  auto padded = parse_value(text + std::string(70, ' '));
  ASSERT_EQ(plain.has_value(), padded.has_value()) << name << ": " << (plain ? padded.error() : plain.error()).message();
  if (plain) {
    EXPECT_EQ(*plain, *padded) << name;
  } else if (!plain.error().message().starts_with("EOF")) {
    EXPECT_EQ(plain.error().message(), padded.error().message()) << name;
  }
}

TEST(TextReader, RefusesWithMessageAndPosition) {
  const BadCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":1,2})", "key must be a string at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"True", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[\f]", "expected value at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\q")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 7"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {R"("\u00)", "EOF while parsing a string at line 1 column 5"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"[\r\n1,\r\nx]", "expected value at line 3 column 1"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      // Strings long enough to be read a block at a time.
      {"\"" + std::string(70, 'a') + "\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 72"},
      {"\"" + std::string(70, 'a') + "\xff" + std::string(10, 'b') + "\"", "invalid unicode code point at line 1 column 83"},
      {"[\"" + std::string(63, 'a') + "\xc3\"," + std::string(70, ' ') + "1]", "invalid unicode code point at line 1 column 67"},
      {"\"" + std::string(70, 'a') + "\\q" + std::string(70, 'b') + "\"", "invalid escape at line 1 column 73"},
      {"{\"" + std::string(70, 'k') + "\" 1}" + std::string(70, ' '), "expected `:` at line 1 column 75"},
  };
  for (const BadCase& c : cases) {
    auto r = parse_value(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
    expect_reads_alike_padded(c.in, c.in);
  }
}

TEST(TextReader, NestingStopsAtTheHundredTwentyEighthLevel) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_value(ok));
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto r = parse_value(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  r = parse_value(objects);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column 636");
}

// A reader started over reads each document as a new reader would: a
// failure deep inside one (its nesting levels taken, its error recorded, its
// scratch holding an escaped string) leaves nothing for the next.
TEST(TextReader, RestartedReaderReadsEachDocumentAsANewOne) {
  const auto read = [](TextReader& r) {
    Value v;
    if (!r.read_value(v) || !r.finish()) return r.take_error().message();
    return to_text(v);
  };
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  const std::string docs[] = {
      std::string(120, '[') + "\"a\\nb\",]",
      deep,
      R"({"a":"x\ny","b":[1,2.5,-3]})",
      "[1] x",
      "{\"k\":\"\\ud800\"}",
      R"("\u00e9\t")",
      "",
  };
  TextReader reused{std::string_view()};
  for (const std::string& doc : docs) {
    TextReader fresh(doc);
    reused.restart(doc);
    EXPECT_EQ(read(reused), read(fresh)) << doc;
  }
  reused.restart(deep);
  EXPECT_EQ(read(reused), deep);
}

TEST(TextReader, KeepsNumberKinds) {
  auto v = parse_value("[0,-0,18446744073709551615,18446744073709551616,-9223372036854775808,"
                       "-9223372036854775809,1.5,1e2,123.456e-789,-1e-400]");
  ASSERT_TRUE(v) << v.error().message();
  const Array& a = v->as_array();
  EXPECT_EQ(a[0].kind(), Value::Kind::U64);
  ASSERT_EQ(a[1].kind(), Value::Kind::F64);
  EXPECT_TRUE(std::signbit(a[1].as_f64()));
  EXPECT_EQ(a[2].as_u64(), 18446744073709551615ull);
  ASSERT_EQ(a[3].kind(), Value::Kind::F64);
  EXPECT_EQ(a[3].as_f64(), 18446744073709551616.0);
  ASSERT_EQ(a[4].kind(), Value::Kind::I64);
  EXPECT_EQ(a[4].as_i64(), INT64_MIN);
  EXPECT_EQ(a[5].kind(), Value::Kind::F64);
  EXPECT_EQ(a[6].as_f64(), 1.5);
  EXPECT_EQ(a[7].kind(), Value::Kind::F64);
  EXPECT_EQ(a[8].as_f64(), 0.0);
  EXPECT_TRUE(std::signbit(a[9].as_f64()));
}

TEST(TextReader, ResolvesEscapes) {
  auto v = parse_value(R"(["\u00e9","\ud83d\ude00","a\/b\\\"\b\f\n\r\t","\u0000"])");
  ASSERT_TRUE(v) << v.error().message();
  const Array& a = v->as_array();
  EXPECT_EQ(a[0].as_string(), "\xC3\xA9");
  EXPECT_EQ(a[1].as_string(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(a[2].as_string(), "a/b\\\"\b\f\n\r\t");
  EXPECT_EQ(a[3].as_string(), std::string(1, '\0'));
}


// Read leniently, each half of a pair that stands alone is U+FFFD and what
// follows it is read as it stands; a whole pair, and every other failure,
// read as the strict reader reads them.
TEST(TextReader, LoneSurrogatesReadAsReplacementWhenAsked) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string want;  // the string read, or the failure
  };
  const Case cases[] = {
      {R"("a\ud83db")", "a" + fffd + "b"},
      {R"("\ud83d")", fffd},
      {R"("\ude00x")", fffd + "x"},
      {R"("\ud83d\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
      {R"("\ud83d\u0041\n")", fffd + "A\n"},
      {R"("\ud83d\nz")", fffd + "\nz"},
      {R"("\ude00\ud83d")", fffd + fffd},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d)", "EOF while parsing a string at line 1 column 7"},
      {R"("\ud83d\)", "EOF while parsing a string at line 1 column 8"},
      {R"("\ud83d\u12G4")", "invalid escape at line 1 column 13"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
  };
  for (const Case& c : cases) {
    auto lenient = parse_value(c.in, LoneSurrogates::Replace);
    EXPECT_EQ(lenient ? std::string(lenient->as_string().view()) : lenient.error().message(), c.want) << c.in;
    if (lenient) {
      // Inside a document long enough for the reader's quicker steps: the same.
      auto padded = parse_value("[" + c.in + std::string(80, ' ') + "]", LoneSurrogates::Replace);
      ASSERT_TRUE(padded) << c.in;
      EXPECT_EQ(padded->as_array()[0].as_string().view(), c.want) << c.in;
    }
    // Strictly, only the whole pair reads.
    EXPECT_EQ(parse_value(c.in).has_value(), c.want == "\xF0\x9F\x98\x80") << c.in;
  }
  // A reader keeps its way with them when it starts over; its typed string
  // reader reads them the same.
  TextReader reader(R"(["\udc00"])", LoneSurrogates::Replace);
  Value v;
  ASSERT_TRUE(reader.read_value(v) && reader.finish());
  EXPECT_EQ(to_text(v), "[\"" + fffd + "\"]");
  reader.restart(R"("x\ud800")");
  std::string text;
  ASSERT_TRUE(reader.read_string(text) && reader.finish());
  EXPECT_EQ(text, "x" + fffd);
}

// In member names read leniently a lone half is kept as its escape written
// out, so that names that differ only in their halves stay two members; a
// whole pair, or a half in a value, reads as it does elsewhere.
TEST(TextReader, LoneSurrogatesInMemberNamesStayApart) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string want;  // the value read, written again
  };
  const Case cases[] = {
      {R"({"\ud83d":1,"\ude00":2})", R"({"\\ud83d":1,"\\ude00":2})"},
      {R"({"n\uD83Dx":"\ud83d","n\ud83d\u0041":1,"\ud83d\ude00":2})",
       R"({"n\\ud83dx":")" + fffd + R"(","n\\ud83dA":1,")" + "\xF0\x9F\x98\x80" + R"(":2})"},
  };
  for (const Case& c : cases) {
    auto lenient = parse_value(c.in, LoneSurrogates::Replace);
    ASSERT_TRUE(lenient) << c.in << ": " << lenient.error().message();
    EXPECT_EQ(to_text(*lenient), c.want) << c.in;
  }
}

// The lone half that the strict reader refuses, with where its failure
// stands; none when the text reads, or fails for another reason first.
TEST(TextReader, FindsTheLoneSurrogateItRefuses) {
  struct Case {
    std::string_view in;
    std::optional<LoneSurrogate> want;
  };
  const Case cases[] = {
      {R"(["ok","a\ud83db"])", LoneSurrogate{0xD83D, 1, 15}},
      {"[\n\"\\uDE00\"]", LoneSurrogate{0xDE00, 2, 7}},
      {R"(["\ud83d\u0041"])", LoneSurrogate{0xD83D, 1, 14}},
      {R"(["\ud83d\ude00"])", std::nullopt},
      {R"([1,,"\ud83d"])", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto found = lone_surrogate_in(c.in);
    ASSERT_EQ(found.has_value(), c.want.has_value()) << c.in;
    if (!found) continue;
    EXPECT_EQ(found->unit, c.want->unit) << c.in;
    EXPECT_EQ(found->line, c.want->line) << c.in;
    EXPECT_EQ(found->column, c.want->column) << c.in;
    // Where the strict reader's own message places its failure.
    EXPECT_TRUE(parse_value(c.in).error().message().ends_with(
        fmt::format(" at line {} column {}", found->line, found->column)))
        << c.in;
  }
}

TEST(TextReader, RepeatedKeyKeepsFirstPlaceAndLaterValue) {
  auto v = parse_value(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.members()[0].key, "a");
  EXPECT_EQ(o.members()[0].value, Value(3));
  EXPECT_EQ(o.members()[1].key, "b");

  // The same past the size at which repeated keys are found through an index.
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k3\":true}";
  v = parse_value(big);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_object().size(), 40u);
  EXPECT_EQ(v->as_object().members()[3].value, Value(true));
}

TEST(TextReader, ContainersOfEverySizeReadBackWhole) {
  // Sizes on both sides of where the reader's element storage grows, nested
  // and side by side, with keys long enough to live outside the string.
  auto list = [](int n, auto item) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + item(i);
    return out + "]";
  };
  auto object = [](int n, auto value) {
    std::string out = "{";
    for (int i = 0; i < n; ++i) {
      out += (i ? ",\"" : "\"") + std::string(i % 3 == 0 ? 20 : 1, 'k') + std::to_string(i) + "\":" + value(i);
    }
    return out + "}";
  };
  for (int n : {0, 1, 17, 126, 127, 128, 129, 255, 256, 383, 384, 385}) {
    const std::string numbers = list(n, [](int i) { return std::to_string(i); });
    const std::string doc = list(3, [&](int k) {
      return object(n + k, [&](int i) { return i % 2 ? numbers : list(i % 5, [](int j) { return "\"s" + std::to_string(j) + "\""; }); });
    });
    auto v = parse_value(doc);
    ASSERT_TRUE(v) << n << ": " << v.error().message();
    std::string back;
    write_value(back, *v);
    EXPECT_EQ(back, doc) << n;
  }
}

TEST(TextReader, SkipsValuesAtAnyDepthWithoutNestingLevels) {
  std::string deep = std::string(5000, '[') + "{\"a\":[1,\"x\",null]}" + std::string(5000, ']');
  TextReader r(deep);
  ASSERT_TRUE(r.skip_value()) << r.error().message;
  EXPECT_TRUE(r.finish());

  const BadCase cases[] = {
      {"[1,]", "expected value at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[[[", "EOF while parsing a list at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
  };
  for (const BadCase& c : cases) {
    TextReader bad(c.in);
    ASSERT_FALSE(bad.skip_value()) << c.in;
    EXPECT_EQ(bad.take_error().message(), c.want) << c.in;
  }
  // Skipping does not check surrogates or UTF-8.
  TextReader lax("[\"\\udc00\",\"\xff\"]");
  EXPECT_TRUE(lax.skip_value());
}

TEST(TextReader, ScalarReadersNameWhatTheyFound) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case u16_cases[] = {
      {"65536", "invalid value: integer `65536`, expected u16 at line 1 column 5"},
      {"-1", "invalid value: integer `-1`, expected u16 at line 1 column 2"},
      {"1.0", "invalid type: floating point `1.0`, expected u16 at line 1 column 3"},
      {"1e3", "invalid type: floating point `1000.0`, expected u16 at line 1 column 3"},
      {"-0", "invalid type: floating point `-0.0`, expected u16 at line 1 column 2"},
      {"1e300", "invalid type: floating point `1e300`, expected u16 at line 1 column 5"},
      {"\"5\"", "invalid type: string \"5\", expected u16 at line 1 column 3"},
      {"null", "invalid type: null, expected u16 at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected u16 at line 1 column 4"},
      {" [1]", "invalid type: sequence, expected u16 at line 1 column 1"},
      {"{}", "invalid type: map, expected u16 at line 1 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"nulx", "expected ident at line 1 column 4"},
  };
  for (const Case& c : u16_cases) {
    TextReader r(c.in);
    std::uint64_t out;
    ASSERT_FALSE(r.read_unsigned(out, 65535, "u16")) << c.in;
    EXPECT_EQ(r.take_error().message(), c.want) << c.in;
  }
  TextReader max("65535");
  std::uint64_t out = 0;
  EXPECT_TRUE(max.read_unsigned(out, 65535, "u16"));
  EXPECT_EQ(out, 65535u);

  TextReader s(R"("a\"\\\t\u0001\n\u0000é")");
  ASSERT_FALSE(s.read_unsigned(out, UINT64_MAX, "u64"));
  EXPECT_EQ(s.take_error().message(),
            "invalid type: string \"a\\\"\\\\\\t\\u{1}\\n\\0é\", expected u64 at line 1 column 25");

  TextReader f("3");
  double d = 0;
  EXPECT_TRUE(f.read_f64(d));
  EXPECT_EQ(d, 3.0);

  std::int64_t i = 0;
  TextReader big("2147483648");
  ASSERT_FALSE(big.read_signed(i, INT32_MIN, INT32_MAX, "i32"));
  EXPECT_EQ(big.take_error().message(), "invalid value: integer `2147483648`, expected i32 at line 1 column 10");
  TextReader low("-2147483648");
  EXPECT_TRUE(low.read_signed(i, INT32_MIN, INT32_MAX, "i32"));
  EXPECT_EQ(i, INT32_MIN);
}

// Every file of the conformance corpus: y_ files read, n_ files are refused with
// one of the reader's own messages, i_ files do either without harm.
// Values with every kind of string (short and long, escaped, multi-byte, of
// every length around the reader's 16- and 64-byte steps), numbers and
// repeated keys, written as text and read back.
TEST(TextReader, ReadsBackWhatIsWritten) {
  std::mt19937 rng(7);
  const std::string pieces[] = {"a", "b", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E", "\"", "\\", "\n", "/", " ", std::string(1, '\x01')};
  auto text_of = [&](std::size_t n) {
    std::string out;
    const bool plain = rng() % 2;
    while (out.size() < n) out += plain ? pieces[rng() % 5] : pieces[rng() % std::size(pieces)];
    return out;
  };
  auto length = [&] {
    const std::size_t lengths[] = {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 62, 63, 64, 65, 127, 128, 129, 300};
    return rng() % 3 ? rng() % 70 : lengths[rng() % std::size(lengths)];
  };
  std::function<Value(int)> make = [&](int depth) -> Value {
    switch (depth > 3 ? rng() % 4 : rng() % 6) {
      case 0: return Value(text_of(length()));
      case 1: return Value(static_cast<unsigned long long>(rng()) << (rng() % 40));
      case 2: return Value(-static_cast<long long>(rng() % 100000) - 1);
      case 3: return Value(std::ldexp(static_cast<double>(rng()), static_cast<int>(rng() % 80) - 60));
      case 4: {
        Array a;
        for (std::size_t i = rng() % 20; i > 0; --i) a.push_back(make(depth + 1));
        return Value(std::move(a));
      }
      default: {
        Object o;
        for (std::size_t i = rng() % 24; i > 0; --i) o.insert_or_assign(text_of(rng() % 12), make(depth + 1));
        return Value(std::move(o));
      }
    }
  };
  for (int round = 0; round < 200; ++round) {
    const Value v = make(0);
    const std::string compact = to_text(v);
    for (const std::string& text : {compact, to_pretty_text(v)}) {
      auto back = parse_value(text);
      ASSERT_TRUE(back) << back.error().message() << " in " << text;
      EXPECT_EQ(*back, v) << text;
      EXPECT_EQ(to_text(*back), compact);
    }
  }
}

TEST(TextReader, RepeatedKeysAmongManyKeepFirstPlaceAndLastValue) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    // Few names, so that repeats are common, in objects on both sides of
    // the size where repeated keys are found through an index.
    const std::size_t names = 1 + rng() % 40;
    std::vector<std::pair<std::string, int>> want;
    std::string text = "{";
    for (std::size_t i = 0, n = rng() % 60; i < n; ++i) {
      std::string key = "key-" + std::string(rng() % 3 == 0 ? 10 : 0, 'x') + std::to_string(rng() % names);
      const int value = static_cast<int>(i);
      text += (i ? ",\"" : "\"") + key + "\":" + std::to_string(value);
      auto found = std::find_if(want.begin(), want.end(), [&](const auto& m) { return m.first == key; });
      if (found == want.end()) {
        want.emplace_back(std::move(key), value);
      } else {
        found->second = value;
      }
    }
    text += "}";
    auto v = parse_value(text);
    ASSERT_TRUE(v) << v.error().message();
    const Object& o = v->as_object();
    ASSERT_EQ(o.size(), want.size()) << text;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(o.members()[i].key, want[i].first) << text;
      EXPECT_EQ(o.members()[i].value, Value(want[i].second)) << text;
    }
  }
}

// The string stops of 64 bytes, as the processor at hand finds them and as
// the baseline instructions do, against a byte-by-byte reading.
TEST(TextReader, StringStopsAgreeWithTheBytes) {
  std::mt19937 rng(5);
  const unsigned char bytes[] = {'"', '\\', 0x00, 0x09, 0x1F, 0x20, 'a', 0x7F, 0x80, 0xC3, 0xFF};
  alignas(64) char block[64 + 7];
  for (int round = 0; round < 5000; ++round) {
    for (char& c : block) c = static_cast<char>(rng() % 4 ? 'a' : bytes[rng() % std::size(bytes)]);
    const char* p = block + rng() % 8;
    std::uint64_t want = 0;
    for (int i = 0; i < 64; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) want |= std::uint64_t{1} << i;
    }
    EXPECT_EQ(internal::string_stops64(p), want);
    if (__builtin_cpu_supports("avx2")) {
      EXPECT_EQ(internal::string_stops64_avx2(p), want);
    }
  }
}

// Decimal texts converted straight from their digits where that is exact,
// through the general conversion elsewhere: the same double either way.
TEST(TextReader, FloatsReadAsTheGeneralConversionReadsThem) {
  std::vector<std::string> texts = {"0.0", "-0.0", "9007199254740992.0", "9007199254740993.0", "9007199254740993e-5",
                                    "1e22", "1e23", "1.5e-22", "1.5e-23", "123456789012345678901.5", "0.30000000000000004",
                                    "2.2250738585072014e-308", "4.9e-324", "1.7976931348623157e308", "0.1e1", "85.71428571428571",
                                    "-800.25", "1E+2", "0.000000000000000000000000000001"};
  std::mt19937_64 rng(3);
  for (int i = 0; i < 20000; ++i) {
    std::string t = rng() % 4 == 0 ? "-" : "";
    t += std::to_string(rng() % (std::uint64_t{1} << (rng() % 60)));
    t += "." + std::to_string(rng() % 100000000000ull);
    if (rng() % 2) t += "e" + std::to_string(static_cast<int>(rng() % 60) - 30);
    texts.push_back(std::move(t));
  }
  for (const std::string& t : texts) {
    double want = 0;
    std::from_chars(t.data(), t.data() + t.size(), want);
    // Alone, and with room after it (where numbers are read by a shorter way).
    for (const std::string& text : {t, t + std::string(30, ' ')}) {
      auto v = parse_value(text);
      ASSERT_TRUE(v) << t;
      ASSERT_EQ(v->kind(), Value::Kind::F64) << t;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(v->as_f64()), std::bit_cast<std::uint64_t>(want)) << t;
    }
  }
}

// Every number reads to the same kind and bits whether the text ends right
// after it or goes on.
TEST(TextReader, NumbersReadAlikeWhereverTheyEnd) {
  std::vector<std::string> texts = {"0", "-0", "7", "-7", "0.5", "-0.0", "9999999999999999999", "10000000000000000000",
                                    "18446744073709551615", "18446744073709551616", "-9223372036854775808",
                                    "-9223372036854775809", "-9999999999999999999", "123456789012345678.9",
                                    "1234567890.123456789", "1234567890.1234567891", "9007199254740993.5",
                                    "0.0000000000000000001", "0.00000000000000000001", "12e3", "12.5E-3"};
  std::mt19937_64 rng(5);
  for (int i = 0; i < 5000; ++i) {
    // Up to 21 digits, some with a point among them, some of the form 0.ddd.
    const std::size_t digits = 1 + rng() % 21;
    std::string d(1, static_cast<char>('1' + rng() % 9));
    for (std::size_t k = 1; k < digits; ++k) d += static_cast<char>('0' + rng() % 10);
    if (digits > 1 && rng() % 2) d.insert(1 + rng() % (digits - 1), ".");
    if (rng() % 5 == 0) d = "0." + d.substr(0, d.find('.'));
    texts.push_back((rng() % 3 == 0 ? "-" : "") + d);
  }
  for (const std::string& t : texts) {
    auto alone = parse_value(t);
    ASSERT_TRUE(alone) << t;
    for (const std::string& text : {t + std::string(30, ' '), "[" + t + "," + std::string(30, '1') + "]"}) {
      auto v = parse_value(text);
      ASSERT_TRUE(v) << text;
      const Value& got = v->is_array() ? v->as_array()[0] : *v;
      ASSERT_EQ(got.kind(), alone->kind()) << text;
      if (got.kind() == Value::Kind::F64) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got.as_f64()), std::bit_cast<std::uint64_t>(alone->as_f64())) << text;
      } else {
        EXPECT_EQ(got, *alone) << text;
      }
    }
  }
}

TEST(TextReader, ConformanceCorpus) {
  std::filesystem::path dir = std::filesystem::path(ZINTU_CORE_TEST_DATA) / "JSONTestSuite" / "test_parsing";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    std::string name = entry.path().filename().string();
    auto r = parse_value(text);
    expect_reads_alike_padded(name, text);
    ++files;
    if (name.starts_with("y_")) {
      EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().message());
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(r) << name;
    }
    if (!r) {
      EXPECT_NE(r.error().message().find(" at line "), std::string::npos) << name;
    }
  }
  EXPECT_GT(files, 300);
}

}  // namespace
}  // namespace zintu::json::reader_test
