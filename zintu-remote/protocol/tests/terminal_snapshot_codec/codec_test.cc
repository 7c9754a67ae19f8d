// The terminal grid wrapper: plain below 4 KiB, zlib and base64 above, and
// what the decoder refuses.
#include <gtest/gtest.h>

#include <zlib.h>

#include <random>

#include "zintu/json/writer.h"
#include "zintu/os/base64.h"
#include "zintu/terminal_snapshot_codec/codec.h"
#include "zintu/terminal_snapshot_codec/zlib_stream.h"

namespace zintu::terminal_snapshot_codec {
namespace {

// An object whose compact JSON is exactly `size` bytes: {"plain_text":"xx…"}.
json::Value grid_of(std::size_t size) {
  // The empty object takes 17 bytes, so a size of 4096 gets 4079 letters. An "x" needs no escape
  // and counts as one byte. A size below 17 would wrap around in the subtraction.
  const std::size_t overhead = std::string(R"({"plain_text":""})").size();
  json::Object o;
  o.insert_or_assign("plain_text", json::Value(std::string(size - overhead, 'x')));
  json::Value v(std::move(o));
  EXPECT_EQ(json::to_text(v).size(), size);
  return v;
}

// The reference the codec is measured against: zlib's one-call compression at level 1. `length`
// goes in as the room available and comes back as the bytes written, hence the final resize.
std::string zlib(std::string_view bytes) {
  uLongf length = compressBound(bytes.size());
  std::string out(length, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(bytes.data()),
                      bytes.size(), 1),
            Z_OK);
  out.resize(length);
  return out;
}

json::Value wrapper(std::string text) {
  json::Object o;
  o.insert_or_assign("zlib_json", json::Value(std::move(text)));
  return json::Value(std::move(o));
}

// Gives the error text, or "decoded" on success, so that one string comparison covers both
// outcomes.
std::string decode_error(json::Value v) {
  auto d = decode_terminal_snapshot(std::move(v));
  return d ? std::string("decoded") : d.error();
}

TEST(TerminalSnapshotCodec, SmallGridsStayPlainLargerOnesRoundTrip) {
  // 4096 bytes is the last size left plain, and 4097 the first to be wrapped.
  auto small = encode_terminal_snapshot(grid_of(4096));
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, grid_of(4096));

  auto large = encode_terminal_snapshot(grid_of(4097));
  ASSERT_TRUE(large);
  ASSERT_TRUE(large->is_object());
  // The wrapper must have this single member, because the decoder refuses `zlib_json` beside
  // anything else.
  ASSERT_EQ(large->as_object().size(), 1u);
  ASSERT_NE(large->as_object().find("zlib_json"), nullptr);
  auto back = decode_terminal_snapshot(*large);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, grid_of(4097));

  // Values without the wrapper come back unchanged, even when they are not objects.
  for (json::Value plain : {grid_of(100), json::Value(json::Array{json::Value(1)}), json::Value(7)}) {
    auto same = decode_terminal_snapshot(plain);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, plain);
  }
}

TEST(TerminalSnapshotCodec, FromTheTextAGridEncodesAsFromItsValue) {
  // The sizes lie on both sides of the 4096-byte threshold, so the plain and the compressed form
  // are both compared.
  for (const std::size_t size : {std::size_t{100}, std::size_t{4096}, std::size_t{4097}, std::size_t{300000}}) {
    const json::Value grid = grid_of(size);
    auto from_text = encode_terminal_snapshot_text(json::to_text(grid));
    ASSERT_TRUE(from_text) << size << ": " << from_text.error();
    EXPECT_EQ(*from_text, encode_terminal_snapshot(grid).value()) << size;
  }
  // Eight bytes are far below the threshold, so text is checked as JSON even where nothing is
  // compressed.
  EXPECT_EQ(encode_terminal_snapshot_text("{\"rows\":").error(), "Invalid terminal JSON");
}

TEST(TerminalSnapshotCodec, PartsCompressedApartJoinIntoOneStreamOfTheWholeText) {
  // A fixed seed gives the same noise on every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string noise(70000, ' ');
  for (char& c : noise) c = static_cast<char>(random());
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"one piece"},
      {"a", "", "b"},
      // Repeats across pieces (no reference may reach the piece before) and
      // pieces longer than the window and the compression buffer.
      {std::string(20000, 'x'), std::string(20000, 'x'), noise, R"({"cells":[]})"},
  };
  for (const auto& pieces : cases) {
    std::vector<DeflatedPart> parts;
    std::string whole;
    for (const std::string& piece : pieces) {
      auto part = deflate_part(piece);
      ASSERT_TRUE(part);
      parts.push_back(std::move(*part));
      whole += piece;
    }
    std::vector<const DeflatedPart*> order;
    // The pointers are taken only once `parts` is full, as a growing vector moves its elements and
    // would leave earlier pointers dangling.
    for (const DeflatedPart& part : parts) order.push_back(&part);
    const std::string stream = join_deflated_parts(order);
    std::string expanded;
    // The bound is the exact length of the text. For no pieces, or one empty piece, it is 0, and
    // the joined stream must still be complete.
    ASSERT_EQ(inflate_bounded(stream, whole.size(), expanded), Inflated::Ok) << pieces.size() << " pieces";
    EXPECT_EQ(expanded, whole);
    // zlib's own one-call expansion takes it as well, trailer checked.
    std::string again(whole.size() + 1, '\0');
    // `length` is the room on the way in and the expanded size on the way out. The extra byte in
    // `again` keeps the room above zero for an empty text.
    uLongf length = again.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(again.data()), &length,
                         reinterpret_cast<const Bytef*>(stream.data()), stream.size()),
              Z_OK);
    EXPECT_EQ(again.substr(0, length), whole);
  }
  // A damaged trailer is seen.
  auto part = deflate_part("checked");
  const DeflatedPart* one[] = {&*part};
  std::string stream = join_deflated_parts(one);
  // A zlib stream ends with a checksum of its text, so this flips a checksum bit and leaves the
  // data whole. The bound of 100 is well above the 7 bytes of text, so size cannot be the cause of
  // the refusal.
  stream.back() ^= 1;
  std::string expanded;
  EXPECT_EQ(inflate_bounded(stream, 100, expanded), Inflated::Damaged);
}

TEST(TerminalSnapshotCodec, AStreamUsedBeforeCompressesAsAFreshOne) {
  // The same texts twice over, one after another on this thread: each time
  // the bytes of a fresh zlib stream at level 1, and the same part bytes.
  std::mt19937 random(11);
  std::string noise(50000, ' ');
  for (char& c : noise) c = static_cast<char>(random());
  const std::string texts[] = {"", "short", std::string(100000, 'x'), noise, R"({"cells":[{"text":"a"}]})"};
  std::vector<std::string> first_parts;
  // In the second round each text follows other texts on the same thread, so state left in a
  // reused stream would change its bytes.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < std::size(texts); ++i) {
      auto whole = deflate_fast(texts[i]);
      ASSERT_TRUE(whole);
      EXPECT_EQ(*whole, zlib(texts[i])) << "text " << i << ", round " << round;
      auto part = deflate_part(texts[i]);
      ASSERT_TRUE(part);
      if (round == 0) {
        // Parts have no one-call zlib result to compare with, so the first round supplies the
        // bytes that the second must repeat.
        first_parts.push_back(part->bytes);
      } else {
        EXPECT_EQ(part->bytes, first_parts[i]) << "text " << i;
      }
    }
  }
}

TEST(TerminalSnapshotCodec, PiecesCompressAsTheirJoinedText) {
  // However a text is cut (empty pieces, pieces past the 32 KiB buffer, one
  // byte each), its pieces give the bytes of the whole text's stream.
  std::mt19937 random(5);
  std::string noise(70000, ' ');
  for (char& c : noise) c = static_cast<char>(random());
  std::string events;
  for (int i = 0; i < 3000; ++i) events += R"({"type":"TEXT_MESSAGE_CONTENT","delta":")" + std::to_string(i) + "\"}";
  struct Case {
    const char* name;
    std::string text;
    // Equal neighbours make empty pieces: {0, 3, 3, 6, 6} over "abcdef" gives "", "abc", "",
    // "def", "". The last cut has to be the text's length, or the tail is lost.
    std::vector<std::size_t> cuts;  // where each piece ends
  };
  const std::vector<Case> cases = {
      {"no piece", "", {}},
      {"empty pieces", "", {0, 0, 0}},
      {"one piece", "short", {5}},
      {"empty pieces between", "abcdef", {0, 3, 3, 6, 6}},
      {"a byte each", "a few bytes", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"noise past the buffer", noise, {1, 32768, 32769, 65536, 70000}},
      {"many small events", events, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> cuts = c.cuts;
    // A text without cuts is split every 37 bytes, which puts piece ends at changing places within
    // the events. The empty text is left out and really passes no piece at all.
    if (cuts.empty() && !c.text.empty()) {
      // Stopping short of the length leaves the final cut to the line after the loop, so the end
      // is not added twice.
      for (std::size_t at = 37; at < c.text.size(); at += 37) cuts.push_back(at);
      cuts.push_back(c.text.size());
    }
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
      // The views point into `c.text`, which outlives them; nothing is copied.
      pieces.push_back(std::string_view(c.text).substr(from, cut - from));
      from = cut;
    }
    const auto joined = deflate_fast(pieces);
    ASSERT_TRUE(joined) << c.name;
    // Byte equality is stricter than a round trip: the cuts may not show in the stream at all.
    EXPECT_EQ(*joined, zlib(c.text)) << c.name;
    std::string expanded;
    ASSERT_EQ(inflate_bounded(*joined, c.text.size(), expanded), Inflated::Ok) << c.name;
    EXPECT_EQ(expanded, c.text) << c.name;
  }
}

TEST(TerminalSnapshotCodec, ABufferInUseTakesEachGridAsAFreshOne) {
  std::string buffer;
  // The order matters: after 300000 bytes come shorter grids, whose text must not keep a tail of
  // the longer one. The 100-byte grid is not compressed, so the plain path has to replace the
  // buffer too.
  for (const std::size_t size : {std::size_t{300000}, std::size_t{5000}, std::size_t{100}, std::size_t{4097}}) {
    auto encoded = encode_terminal_snapshot(grid_of(size));
    ASSERT_TRUE(encoded);
    ASSERT_TRUE(decode_terminal_snapshot_text(*encoded, buffer)) << size;
    EXPECT_EQ(buffer, json::to_text(grid_of(size))) << size;
    EXPECT_EQ(buffer, decode_terminal_snapshot_text(*encoded).value()) << size;
  }
}

TEST(TerminalSnapshotCodec, ExpandsExactlyUpToItsBound) {
  std::mt19937 random(3);
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{32768}, std::size_t{32769},
                                 std::size_t{1} << 20}) {
    // Text that compresses far (the expansion outgrows its first room many
    // times over) and text that hardly does.
    std::string noise(size, ' ');
    for (char& c : noise) c = static_cast<char>(random());
    for (const std::string& text : {std::string(size, 'x'), noise}) {
      const std::string stream = zlib(text);
      std::string out;
      ASSERT_EQ(inflate_bounded(stream, size, out), Inflated::Ok) << size;
      EXPECT_EQ(out, text) << size;
      // For an empty text `size - 1` would wrap to the largest value and bound nothing.
      if (size == 0) continue;
      out.clear();
      EXPECT_EQ(inflate_bounded(stream, size - 1, out), Inflated::TooLarge) << size;
      // With a bound of 32767 and a text of 32768 bytes, `out` ends at 32768: a single byte too
      // many is enough to tell, so a small stream cannot fill memory far past the bound.
      EXPECT_EQ(out.size(), size) << "one byte past the bound, no more";
      out.clear();
      // Only the last checksum byte is gone. The text could be expanded in full, but a stream
      // without its whole trailer still counts as damaged.
      EXPECT_EQ(inflate_bounded(stream.substr(0, stream.size() - 1), size, out), Inflated::Damaged) << size;
    }
  }
}

TEST(TerminalSnapshotCodec, DecoderRefusals) {
  // This text decodes as it stands, so the cases made from it below fail through their one change.
  const std::string good = os::encode_base64(zlib(R"({"rows":1})"));
  EXPECT_EQ(decode_error(wrapper(good)), "decoded");

  json::Object number;
  number.insert_or_assign("zlib_json", json::Value(5));
  EXPECT_EQ(decode_error(json::Value(number)), "Invalid encoded terminal grid");
  // Two members: refused before the text is looked at.
  json::Object two;
  two.insert_or_assign("zlib_json", json::Value("!!!"));
  two.insert_or_assign("rows", json::Value(1));
  EXPECT_EQ(decode_error(json::Value(two)), "Ambiguous terminal grid encoding");

  // The cases follow the layers of the encoding: base64, the zlib stream, its size and end, the
  // JSON, then nesting. "-_-_" has a proper length of four, so only its alphabet is wrong, while
  // "AAA" has good letters and a bad length.
  const struct {
    const char* name;
    std::string text;
    const char* want;
  } cases[] = {
      {"line break", good.substr(0, 4) + "\n" + good.substr(4), "Invalid terminal encoding"},
      {"missing padding", "AAA", "Invalid terminal encoding"},
      {"url-safe alphabet", "-_-_", "Invalid terminal encoding"},
      {"not zlib", os::encode_base64("plain bytes"), "Invalid compressed terminal grid"},
      {"cut stream", os::encode_base64(zlib(R"({"rows":1})").substr(0, 6)), "Invalid compressed terminal grid"},
      {"byte after the stream", os::encode_base64(zlib(R"({"rows":1})") + "x"),
       "Expanded terminal grid exceeds limits or contains trailing data"},
      {"two streams", os::encode_base64(zlib("1") + zlib("2")),
       "Expanded terminal grid exceeds limits or contains trailing data"},
      {"too large", os::encode_base64(zlib(std::string(kExpandedLimit + 1, ' '))),
       "Expanded terminal grid exceeds limits or contains trailing data"},
      {"not JSON", os::encode_base64(zlib("{rows")), "Invalid terminal JSON"},
      {"nested", os::encode_base64(zlib(R"({"zlib_json":"AAAA"})")), "Nested terminal compression is not supported"},
      {"over the length bound", std::string(kEncodedReadLimit + 1, 'A'), "Invalid encoded terminal grid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_error(wrapper(c.text)), c.want);
    // The text alone, fresh or into a buffer in use, is refused alike (but
    // for what only the value's reading looks at).
    auto fresh = decode_terminal_snapshot_text(wrapper(c.text));
    // Starts with text in it, so a decoder that relied on an empty buffer would show here.
    std::string reused = "left from the last grid";
    auto into = decode_terminal_snapshot_text(wrapper(c.text), reused);
    // Checked first, because `error()` may be read only when both were refused.
    ASSERT_EQ(into.has_value(), fresh.has_value());
    if (!fresh) {
      EXPECT_EQ(into.error(), fresh.error());
    }
  }

  // 16 MiB of JSON exactly decodes; a text of exactly 2 MiB passes the length check.
  const std::string at_limit = "[" + std::string(kExpandedLimit - 2, ' ') + "]";
  // Two brackets and `kExpandedLimit - 2` spaces make exactly the limit and a valid empty array.
  // The spaces shrink so far that the base64 text stays below its own bound.
  EXPECT_EQ(decode_error(wrapper(os::encode_base64(zlib(at_limit)))), "decoded");
  // The error shows how far the text got: its length and base64 pass, and the zero bytes that "A"
  // stands for are then no zlib header.
  EXPECT_EQ(decode_error(wrapper(std::string(kEncodedReadLimit, 'A'))), "Invalid compressed terminal grid");
}

TEST(TerminalSnapshotCodec, EncoderLimits) {
  // Over 16 MiB of JSON is not compressed at all.
  EXPECT_EQ(encode_terminal_snapshot(grid_of(kExpandedLimit + 1)).error(), "Expanded terminal grid exceeds limits");
  // The limit itself is allowed. One repeated letter compresses to very little, so the limit on
  // the encoded text does not interfere.
  EXPECT_TRUE(encode_terminal_snapshot(grid_of(kExpandedLimit)));

  // Printable characters in an order deflate cannot shorten much: 3 MB of
  // them give a wrapper text beyond what may be written.
  std::mt19937 random(94);
  // 3,000,000 characters are well under the 16 MiB of JSON allowed, so only the encoded size can
  // fail. With 93 characters to choose from each carries about 6.5 bits, which leaves some 2.4 MB
  // after deflate and 3.3 MB in base64.
  std::string text(3'000'000, ' ');
  for (char& c : text) {
    // `random() % 95` gives 0 to 94 and so the characters 0x20 to 0x7e. Quote and backslash are
    // drawn again because JSON would escape them, and each character should stay one byte.
    do c = static_cast<char>(0x20 + random() % 95);
    while (c == '"' || c == '\\');
  }
  json::Object o;
  o.insert_or_assign("plain_text", json::Value(std::move(text)));
  // This limit can be judged only after compressing, unlike the expanded one above.
  EXPECT_EQ(encode_terminal_snapshot(json::Value(std::move(o))).error(), "Encoded terminal grid exceeds limits");
}

}  // namespace
}  // namespace zintu::terminal_snapshot_codec
