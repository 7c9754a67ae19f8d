/*
 * Moves described objects to and from JSON by walking their Record, Enum and TypeOps tables, with
 * one set of readers over text and another over an already parsed Value. A record or enum function
 * matches the key or variant name, finds the member or payload inside the object and calls that
 * type's own TypeOps, which may lead back here for nested types. Readers return false once an
 * error is stored and callers pass that straight up, so the object may be half filled by then.
 * Thread-local pointers let write_record hand on text in pieces and let the list and map text
 * readers report progress.
 */
#include "zintu/json/codec.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "forms.h"
#include "scan.h"
#include "zintu/json/pieces.h"

namespace zintu::json {
namespace {

std::string describe_buffered(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "unit value";
    case Value::Kind::Bool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::U64:
      return fmt::format("integer `{}`", v.as_u64());
    case Value::Kind::I64:
      return fmt::format("integer `{}`", v.as_i64());
    case Value::Kind::F64:
      return fmt::format("floating point `{}`", internal::float_form_buffered(v.as_f64()));
    case Value::Kind::String:
      return "string " + internal::debug_string(v.as_string());
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return "unit value";
}

// Whether two names are the same bytes: lengths first, then a short name as
// two overlapping words rather than a call to memcmp.
inline bool same_name(std::string_view a, std::string_view b) {
  // Lengths are settled before any load, so the reads stay inside b as well. For 11 bytes the two
  // words cover 0 to 7 and 3 to 10; for 6 bytes the smaller words cover 0 to 3 and 2 to 5, so no
  // byte is missed.
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  auto word = [](const char* p, auto zero) {
    decltype(zero) w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  if (n >= 8 && n <= 16) {
    return word(a.data(), std::uint64_t{}) == word(b.data(), std::uint64_t{}) &&
           word(a.data() + n - 8, std::uint64_t{}) == word(b.data() + n - 8, std::uint64_t{});
  }
  if (n >= 4 && n < 8) {
    return word(a.data(), std::uint32_t{}) == word(b.data(), std::uint32_t{}) &&
           word(a.data() + n - 4, std::uint32_t{}) == word(b.data() + n - 4, std::uint32_t{});
  }
  if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  return std::memcmp(a.data(), b.data(), n) == 0;
}

// Keys usually arrive in declaration order, so the key after the previous one
// is tried first.
int match_field(const Record& rec, std::string_view key, std::size_t hint = 0) {
  // The hint equals the field count once the last field has matched, hence the bounds test. A
  // wrong hint costs one comparison: with fields a, b, c and keys a, c, the hint 1 misses and the
  // scan from 0 finds 2.
  if (hint < rec.fields.size() && same_name(rec.fields[hint].name, key)) return static_cast<int>(hint);
  for (std::size_t i = 0; i < rec.fields.size(); ++i) {
    if (same_name(rec.fields[i].name, key)) return static_cast<int>(i);
  }
  return -1;
}

std::string unknown_field(const Record& rec, std::string_view key) {
  if (rec.fields.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  std::vector<std::string_view> names;
  names.reserve(rec.fields.size());
  for (const Field& f : rec.fields) names.push_back(f.name);
  return fmt::format("unknown field `{}`, expected {}", key, internal::name_list(names));
}

int match_variant_index(const Enum& e, std::string_view name) {
  for (std::size_t i = 0; i < e.variants.size(); ++i) {
    if (same_name(e.variants[i].name, name)) return static_cast<int>(i);
  }
  return -1;
}

std::string unknown_variant(const Enum& e, std::string_view name) {
  if (e.variants.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  std::vector<std::string_view> names;
  names.reserve(e.variants.size());
  for (const Variant& v : e.variants) names.push_back(v.name);
  return fmt::format("unknown variant `{}`, expected {}", name, internal::name_list(names));
}

// Makes `out` hold variant i; returns where its payload lives.
void* select_variant(const Enum& e, void* out, int i) {
  // This path has no payload address to give, so an enum with set_unit must not have a variant
  // whose payload is read through the null returned here.
  if (e.set_unit) {
    e.set_unit(out, i);
    return nullptr;
  }
  return e.variants[static_cast<std::size_t>(i)].select(out);
}

// Field i owns bit i of the 64-bit seen mask, so i must stay below 64; a shift by 64 or more is
// undefined.
constexpr std::uint64_t bit(std::size_t i) { return std::uint64_t{1} << i; }

// Settles the keys an object did not hold: the first required one fails,
// defaulted ones take their defaults, optional ones stay none.
template <class Fail>
bool settle_missing(const Record& rec, void* out, std::uint64_t seen, Fail fail) {
  // Goes in declaration order, so of several missing required fields the earliest is named. With
  // three fields and seen at binary 101, only field 1 is examined. A field that is neither
  // required nor has a set_default keeps what the object already held, so callers start from a
  // fresh object.
  for (std::size_t i = 0; i < rec.fields.size(); ++i) {
    if (seen & bit(i)) continue;
    const Field& f = rec.fields[i];
    if (f.required()) return fail(fmt::format("missing field `{}`", f.name));
    if (f.set_default) f.set_default(f.locate(out));
  }
  return true;
}

bool record_object_text(TextReader& r, void* out, const Record& rec) {
  std::uint64_t seen = 0;
  bool first = true;
  bool more;
  std::size_t hint = 0;
  for (;;) {
    if (!r.next_key(first, more)) return false;
    if (!more) break;
    std::string_view key;
    if (!r.read_key(key)) return false;
    int i = match_field(rec, key, hint);
    if (i < 0) {
      // An unknown key leaves hint alone, so the next known key is still tried right after the
      // last match. Its value must be stepped over all the same, and repeats of an unknown key are
      // not noticed.
      if (rec.unknown == UnknownKeys::Skip) {
        if (!r.colon() || !r.skip_value()) return false;
        continue;
      }
      return r.fail_unplaced(unknown_field(rec, key));
    }
    const Field& f = rec.fields[static_cast<std::size_t>(i)];
    // Tested before the value is read, so a repeated key cannot overwrite what the first one
    // stored.
    if (seen & bit(static_cast<std::size_t>(i))) return r.fail_unplaced(fmt::format("duplicate field `{}`", f.name));
    if (!r.colon()) return false;
    if (!f.ops->read_text(r, f.locate(out))) return false;
    seen |= bit(static_cast<std::size_t>(i));
    hint = static_cast<std::size_t>(i) + 1;
  }
  return settle_missing(rec, out, seen, [&r](std::string m) { return r.fail_unplaced(std::move(m)); });
}

bool record_array_text(TextReader& r, void* out, const Record& rec) {
  bool first = true;
  bool more;
  // Elements match fields by position. Once the array ends the loop keeps going, so that each
  // remaining field is either defaulted or reported. For three fields and the array [1], field 1
  // decides: if it has no default, the message says invalid length 1.
  for (std::size_t i = 0; i < rec.fields.size(); ++i) {
    const Field& f = rec.fields[i];
    if (!r.next_element(first, more)) return false;
    if (!more) {
      if (f.defaulted()) {
        if (f.set_default) f.set_default(f.locate(out));
        continue;
      }
      return r.fail_unplaced(fmt::format("invalid length {}, expected {}", i, rec.length_text()));
    }
    if (!f.ops->read_text(r, f.locate(out))) return false;
  }
  return true;
}

bool record_object_value(ValueReader& r, Object& in, void* out, const Record& rec, std::string_view) {
  std::uint64_t seen = 0;
  for (Member& m : in) {
    int i = match_field(rec, m.key);
    if (i < 0) {
      if (rec.unknown == UnknownKeys::Skip) continue;
      return r.fail(unknown_field(rec, m.key));
    }
    const Field& f = rec.fields[static_cast<std::size_t>(i)];
    if (seen & bit(static_cast<std::size_t>(i))) return r.fail(fmt::format("duplicate field `{}`", f.name));
    if (!f.ops->read_value(r, m.value, f.locate(out))) return false;
    seen |= bit(static_cast<std::size_t>(i));
  }
  return settle_missing(rec, out, seen, [&r](std::string m) { return r.fail(std::move(m)); });
}

bool record_array_value(ValueReader& r, Array& in, void* out, const Record& rec) {
  for (std::size_t i = 0; i < rec.fields.size(); ++i) {
    const Field& f = rec.fields[i];
    if (i < in.size()) {
      if (!f.ops->read_value(r, in[i], f.locate(out))) return false;
      continue;
    }
    if (f.defaulted()) {
      if (f.set_default) f.set_default(f.locate(out));
      continue;
    }
    return r.fail(fmt::format("invalid length {}, expected {}", i, rec.length_text()));
  }
  // Surplus is checked last, so a bad element is reported ahead of a wrong length. counts_sequence
  // changes the wording, not whether the array is accepted.
  if (in.size() > rec.fields.size()) {
    if (rec.counts_sequence) {
      return r.fail(fmt::format("invalid length {}, expected {} element{} in sequence", in.size(), rec.fields.size(),
                                rec.fields.size() == 1 ? "" : "s"));
    }
    return r.fail(fmt::format("invalid length {}, expected fewer elements in array", in.size()));
  }
  return true;
}

}  // namespace

// ----- records -----

std::string Record::expecting() const {
  return fmt::format("{}{}", is_variant ? "struct variant " : "struct ", name);
}

std::string Record::length_text() const {
  return fmt::format("{} with {} {}", expecting(), fields.size(), fields.size() == 1 ? "element" : "elements");
}

// Takes an object by key or an array by position. Unlike read_record_value, it does not look at
// is_variant when choosing, so a struct variant's payload may be an array in text.
bool read_record_text(TextReader& r, void* out, const Record& rec) {
  int c = r.peek();
  if (c == '{') return bracketed(r, false, [&] { return record_object_text(r, out, rec); });
  if (c == '[') return bracketed(r, true, [&] { return record_array_text(r, out, rec); });
  if (c < 0) return r.fail_at_peek("EOF while parsing a value");
  return r.invalid_type(rec.expecting());
}

bool read_record_value(ValueReader& r, Value& in, void* out, const Record& rec) {
  bool ok;
  if (Object* o = in.if_object()) {
    if (!r.enter()) return false;
    ok = record_object_value(r, *o, out, rec, {});
  } else if (Array* a = in.if_array(); a && !rec.is_variant) {
    if (!r.enter()) return false;
    ok = record_array_value(r, *a, out, rec);
  } else {
    // A struct variant read from a value takes only an object.
    return r.invalid_type(in, rec.is_variant ? "struct variant" : rec.expecting());
  }
  r.leave();
  return ok;
}

namespace codec_pieces {

// The buffer of the innermost write_in_pieces on this thread.
struct Pieces {
  // hand_on compares addresses with this, so text built in some other string on the way is not
  // taken for output.
  std::string* buffer;
  std::size_t piece;
  const TakePiece* take;
  bool taking = true;  // until take refused
  unsigned held = 0;   // the HoldPieces alive
};
thread_local Pieces* current = nullptr;

void hand_on(std::string& out) {
  Pieces& p = *current;
  if (&out != p.buffer || p.held || out.size() < p.piece) return;
  // Once take has refused it is not called again, but the buffer is still emptied, because the
  // type's write function has no way to stop midway. The rest of the object is then written and
  // dropped.
  if (p.taking) p.taking = (*p.take)(out);
  out.clear();
}

}  // namespace codec_pieces

// Returns false if take refused a piece. write_record cuts the text only after a whole member, so
// a piece can run past the size asked for.
bool write_in_pieces(const TypeOps& ops, const void* in, std::size_t piece, const TakePiece& take) {
  std::string buffer;
  // The extra quarter is room for that overshoot: with piece 1000, 1250 bytes are reserved, and a
  // buffer at 990 that takes a 200-byte member is handed on at 1190 without a reallocation.
  buffer.reserve(piece + piece / 4);
  codec_pieces::Pieces pieces{&buffer, piece, &take};
  struct Restore {
    codec_pieces::Pieces* outer;
    // Runs on return and on an exception alike, before pieces itself is destroyed, so current is
    // not left pointing at a dead object. Putting the outer pointer back lets an enclosing
    // write_in_pieces on this thread go on after a nested one.
    ~Restore() { codec_pieces::current = outer; }
  } restore{std::exchange(codec_pieces::current, &pieces)};
  ops.write(buffer, in);
  // The tail that no cut has taken goes out here; for a short object that is its whole text, in a
  // single call.
  if (pieces.taking && !buffer.empty()) pieces.taking = take(buffer);
  return pieces.taking;
}

namespace codec_progress {

thread_local ReadProgress* current = nullptr;

void reached(const TextReader& r) { current->reached(r.text().data(), r.position()); }

}  // namespace codec_progress

// Registers itself for this thread and remembers the earlier one, so objects nest and must be
// destroyed in the reverse order of their creation, on the same thread. The text is known by its
// start address alone, so it must be the very buffer the reader works on.
ReadProgress::ReadProgress(std::string_view text, std::size_t every, std::function<void(std::size_t)> passed)
    : text_(text.data()), every_(every), passed_(std::move(passed)), outer_(codec_progress::current) {
  codec_progress::current = this;
}

ReadProgress::~ReadProgress() { codec_progress::current = outer_; }

void ReadProgress::reached(const char* text, std::size_t offset) {
  // The address test ignores a reader working on some other text during the same read. The step
  // counts from the last report, not from multiples of every_: with every_ at 1000 and a report at
  // 1040, the next comes at 2040 or later.
  if (text != text_ || offset < last_ + every_) return;
  last_ = offset;
  passed_(offset);
}

// While one is alive, hand_on leaves the buffer alone, so text already appended stays within the
// writer's reach. They nest, as held is a count, and do nothing outside write_in_pieces. The
// pointer is kept, so each must be destroyed before the write_in_pieces it began in returns.
HoldPieces::HoldPieces() : pieces_(codec_pieces::current) {
  if (pieces_) ++static_cast<codec_pieces::Pieces*>(pieces_)->held;
}
HoldPieces::~HoldPieces() {
  if (pieces_) --static_cast<codec_pieces::Pieces*>(pieces_)->held;
}

void write_record(std::string& out, const void* in, const Record& rec) {
  out.push_back('{');
  // A flag is needed because out cannot tell: it may start with earlier text, and a hand_on after
  // a member, here or in a nested record, may have emptied it. For the same reason no position in
  // out may be kept across a member's write.
  bool first = true;
  for (const Field& f : rec.fields) {
    const void* member = f.locate(const_cast<void*>(in));
    // Both tests come before any text is written, so a skipped member leaves neither a name nor a
    // comma. build_record_value applies the same two tests, and the two functions must agree for
    // text and value to match.
    if ((f.flags & kOmitEmpty) && f.ops->is_empty && f.ops->is_empty(member)) continue;
    if (f.skip_write && f.skip_write(member)) continue;
    if (f.plain_name) {
      // The comma, the quoted name and the colon in one go.
      internal::append_with(out, f.name.size() + 4, [&f, first](char* p) {
        if (!first) *p++ = ',';
        *p++ = '"';
        std::memcpy(p, f.name.data(), f.name.size());
        p += f.name.size();
        *p++ = '"';
        *p++ = ':';
        return p;
      });
    } else {
      if (!first) out.push_back(',');
      write_string(out, f.name);
      out.push_back(':');
    }
    first = false;
    f.ops->write(out, member);
    if (codec_pieces::current) [[unlikely]] codec_pieces::hand_on(out);
  }
  out.push_back('}');
}

// ----- fingerprints -----

void print_written(Printer& p, const TypeOps& ops, const void* in) {
  // The text goes into a string of its own, so a write_in_pieces running on this thread does not
  // cut it and the printer gets it whole.
  std::string text;
  ops.write(text, in);
  p.add_text(text);
}

void print_record(Printer& p, const void* in, const Record& rec) {
  // Takes every field in declaration order without its name, including those write_record would
  // leave out, so an omitted empty member still counts.
  for (const Field& f : rec.fields) print(p, *f.ops, f.locate(const_cast<void*>(in)));
}

void print_enum(Printer& p, const void* in, const Enum& e) {
  // One byte for the index; from 255 on a marker and all eight bytes.
  const int index = e.index_of(in);
  // Index 254 gives the single byte 254; index 255 gives the marker 255 and then the eight bytes,
  // so a marker cannot be mistaken for an index.
  if (index < 255) {
    p.add_tag(static_cast<std::uint8_t>(index));
  } else {
    p.add_tag(255);
    p.add(static_cast<std::uint64_t>(index));
  }
  const Variant& v = e.variants[static_cast<std::size_t>(index)];
  if (v.kind != VariantKind::Unit) print(p, *v.payload, v.payload_of(in));
}

// ----- enums -----

bool read_enum_text(TextReader& r, void* out, const Enum& e) {
  // A bare string can stand only for a unit variant; an object carries the variant name as its one
  // key and the payload as its value. So both "A" and {"A":null} read as the unit variant A.
  int c = r.peek();
  if (c == '"') {
    std::string_view name;
    if (!r.read_string_token(name)) return false;
    int i = match_variant_index(e, name);
    if (i < 0) return r.fail_at_cursor(unknown_variant(e, name));
    switch (e.variants[static_cast<std::size_t>(i)].kind) {
      case VariantKind::Unit:
        select_variant(e, out, i);
        return true;
      case VariantKind::Newtype:
        return r.fail_unplaced("invalid type: unit variant, expected newtype variant");
      case VariantKind::Struct:
        return r.fail_unplaced("invalid type: unit variant, expected struct variant");
    }
    return false;
  }
  if (c == '{') {
    if (!r.enter()) return false;
    int k = r.peek();
    if (k < 0) return r.fail_at_peek("EOF while parsing a value");
    if (k != '"') return r.invalid_type("variant identifier");
    std::string_view name;
    if (!r.read_string_token(name)) return false;
    int i = match_variant_index(e, name);
    if (i < 0) return r.fail_at_cursor(unknown_variant(e, name));
    if (!r.colon()) return false;
    const Variant& v = e.variants[static_cast<std::size_t>(i)];
    // The variant is made current before its payload is read, because the payload is filled in
    // place inside out. A failure further on therefore leaves out on the new variant.
    void* payload = select_variant(e, out, i);
    if (v.kind == VariantKind::Unit) {
      int p = r.peek();
      if (p < 0) return r.fail_at_peek("EOF while parsing a value");
      if (p != 'n') return r.invalid_type("unit");
      if (!r.read_literal("ull")) return false;
    } else if (!v.payload->read_text(r, payload)) {
      return false;
    }
    r.leave();
    int p = r.peek();
    // Nothing but a closing brace may follow the payload, so a second key fails here at its comma.
    if (p == '}') {
      r.bump();
      return true;
    }
    if (p < 0) return r.fail_at_peek("EOF while parsing an object");
    return r.fail_at_peek("expected value");
  }
  if (c < 0) return r.fail_at_peek("EOF while parsing a value");
  return r.fail_at_peek("expected value");
}

bool read_enum_value(ValueReader& r, Value& in, void* out, const Enum& e) {
  std::string name;
  // Stays null for the string form, which is how the cases below tell "A" from {"A":null}.
  Value* content = nullptr;
  if (const String* s = in.if_string()) {
    name = *s;
  } else if (Object* o = in.if_object()) {
    if (o->size() != 1) return r.invalid_value(in, "map with a single key");
    Member& m = o->members().front();
    name = m.key;
    content = &m.value;
  } else {
    return r.invalid_type(in, "string or map");
  }
  int i = match_variant_index(e, name);
  if (i < 0) return r.fail(unknown_variant(e, name));
  const Variant& v = e.variants[static_cast<std::size_t>(i)];
  switch (v.kind) {
    case VariantKind::Unit:
      if (content && !content->is_null()) return r.invalid_type(*content, "unit");
      select_variant(e, out, i);
      return true;
    case VariantKind::Newtype: {
      if (!content) return r.fail("invalid type: unit variant, expected newtype variant");
      if (!r.enter()) return false;
      bool ok = v.payload->read_value(r, *content, select_variant(e, out, i));
      r.leave();
      return ok;
    }
    case VariantKind::Struct: {
      if (!content) return r.fail("invalid type: unit variant, expected struct variant");
      // Checked before select_variant, so content of another kind leaves out as it was.
      if (!content->is_object()) return r.invalid_type(*content, "struct variant");
      if (!r.enter()) return false;
      bool ok = v.payload->read_value(r, *content, select_variant(e, out, i));
      r.leave();
      return ok;
    }
  }
  return false;
}

void write_enum(std::string& out, const void* in, const Enum& e) {
  const Variant& v = e.variants[static_cast<std::size_t>(e.index_of(in))];
  if (v.kind == VariantKind::Unit) {
    write_string(out, v.name);
    return;
  }
  out.push_back('{');
  write_string(out, v.name);
  out.push_back(':');
  v.payload->write(out, v.payload_of(in));
  out.push_back('}');
}

bool enum_key_from_text(TextReader& r, std::string_view key, void* out, const Enum& e) {
  int i = match_variant_index(e, key);
  if (i < 0) return r.fail_at_cursor(unknown_variant(e, key));
  select_variant(e, out, i);
  return true;
}

bool enum_key_from_value(ValueReader& r, std::string& key, void* out, const Enum& e) {
  int i = match_variant_index(e, key);
  if (i < 0) return r.fail(unknown_variant(e, key));
  select_variant(e, out, i);
  return true;
}

// ----- collections -----

namespace codec {

// Short lists grow as they are read; a longer one is counted once, so that a
// list of thousands of records is not copied from buffer to buffer and left
// with up to twice the room it needs.
constexpr std::size_t kCountAfter = 16;

// Sizes the container for the `read` elements taken and those counted ahead.
// The count is not trusted beyond what the text can hold: a list of small
// texts standing for large elements (`[{},{},…]` that fails further on) gets
// at most a megabyte or eight times its text's bytes, the rest grows as read.
void reserve_rest(const TextReader& r, void* c, void (*reserve)(void*, std::size_t), std::size_t element_size,
                  std::size_t read) {
  // For example, 10000 elements lie ahead in 30000 bytes of text, each taking 200 bytes in memory.
  // Eight times the text is 240000, below the megabyte, so room is 1048576 / 200 = 5242 and the
  // container is sized for 16 + 5242 = 5258. element_size must not be 0.
  std::size_t span = 0;
  const std::size_t ahead = r.count_elements_ahead(span);
  if (ahead == 0) return;
  const std::size_t room = std::max<std::size_t>(std::size_t{1} << 20, span * 8) / element_size;
  reserve(c, read + std::min(ahead, room));
}

}  // namespace codec

bool read_list_text(TextReader& r, void* c, bool (*read_one)(TextReader&, void*),
                    void (*reserve)(void*, std::size_t), std::size_t element_size) {
  int p = r.peek();
  if (p == '[') {
    return bracketed(r, true, [&] {
      bool first = true;
      bool more;
      for (std::size_t n = 0;; ++n) {
        // Reached once, after 16 elements are stored and before the 17th is asked for. reserve may
        // be null, and the container then simply grows.
        if (n == codec::kCountAfter && reserve) codec::reserve_rest(r, c, reserve, element_size, n);
        if (!r.next_element(first, more)) return false;
        if (!more) return true;
        if (!read_one(r, c)) return false;
        if (codec_progress::current) [[unlikely]] codec_progress::reached(r);
      }
    });
  }
  if (p < 0) return r.fail_at_peek("EOF while parsing a value");
  return r.invalid_type("a sequence");
}

bool read_list_value(ValueReader& r, Value& in, void* c, bool (*read_one)(ValueReader&, Value&, void*)) {
  Array* a = in.if_array();
  if (!a) return r.invalid_type(in, "a sequence");
  if (!r.enter()) return false;
  for (Value& item : *a) {
    // The early return skips leave, so the depth stays lowered; a reader that has failed must not
    // be used for another value.
    if (!read_one(r, item, c)) return false;
  }
  r.leave();
  return true;
}

bool read_map_text(TextReader& r, void* c, bool (*read_entry)(TextReader&, std::string_view, void*)) {
  int p = r.peek();
  if (p == '{') {
    return bracketed(r, false, [&] {
      bool first = true;
      bool more;
      for (;;) {
        if (!r.next_key(first, more)) return false;
        if (!more) return true;
        std::string_view key;
        if (!r.read_key(key)) return false;
        // The colon has not been taken yet, so read_entry must take it before the value. That lets
        // it refuse a bad key before the value is looked at.
        if (!read_entry(r, key, c)) return false;
        if (codec_progress::current) [[unlikely]] codec_progress::reached(r);
      }
    });
  }
  if (p < 0) return r.fail_at_peek("EOF while parsing a value");
  return r.invalid_type("a map");
}

bool read_map_value(ValueReader& r, Value& in, void* c,
                    bool (*read_entry)(ValueReader&, std::string&, Value&, void*)) {
  Object* o = in.if_object();
  if (!o) return r.invalid_type(in, "a map");
  if (!r.enter()) return false;
  std::string key;
  for (Member& m : *o) {
    // Copied afresh for each member, because read_entry gets a changeable string and may move from
    // it; the object's own key stays intact.
    key = m.key.view();
    if (!read_entry(r, key, m.value, c)) return false;
  }
  r.leave();
  return true;
}

bool read_flags_text(TextReader& r, std::array<bool, 3>& out) {
  int p = r.peek();
  if (p == '[') {
    return bracketed(r, true, [&] {
      bool first = true;
      bool more;
      for (std::size_t k = 0; k < 3; ++k) {
        if (!r.next_element(first, more)) return false;
        if (!more) return r.fail_unplaced(fmt::format("invalid length {}, expected a tuple of size 3", k));
        if (!r.read_bool(out[k])) return false;
      }
      return true;
    });
  }
  if (p < 0) return r.fail_at_peek("EOF while parsing a value");
  return r.invalid_type("a tuple of size 3");
}

bool read_flags_value(ValueReader& r, Value& in, std::array<bool, 3>& out) {
  Array* a = in.if_array();
  if (!a) return r.invalid_type(in, "a tuple of size 3");
  for (std::size_t k = 0; k < 3; ++k) {
    if (k >= a->size()) return r.fail(fmt::format("invalid length {}, expected a tuple of size 3", k));
    if (!read_bool_value(r, (*a)[k], out[k])) return false;
  }
  // Looked at after three flags have been stored, so out is already overwritten when a longer list
  // is refused.
  if (a->size() > 3) return r.fail(fmt::format("invalid length {}, expected fewer elements in array", a->size()));
  return true;
}

// Whatever starts with n is taken for null, and other words with that letter fail in read_literal.
// On another first character there has been only a peek, and the caller goes on to read the inner
// value.
bool read_optional_is_null_text(TextReader& r, bool& is_null) {
  is_null = r.peek() == 'n';
  return !is_null || r.read_literal("ull");
}

// ----- scalars from values -----

bool read_bool_value(ValueReader& r, Value& in, bool& out) {
  if (const bool* b = in.if_bool()) {
    out = *b;
    return true;
  }
  return r.invalid_type(in, "a boolean");
}

bool read_unsigned_value(ValueReader& r, Value& in, std::uint64_t& out, std::uint64_t max, std::string_view expecting) {
  if (const std::uint64_t* n = in.if_u64()) {
    if (*n <= max) {
      out = *n;
      return true;
    }
    return r.invalid_value(in, expecting);
  }
  // An I64 is refused whatever its sign, as a bad value and not as a bad type, so a non-negative
  // number has to be held as U64 to be accepted.
  if (in.if_i64()) return r.invalid_value(in, expecting);
  return r.invalid_type(in, expecting);
}

bool read_signed_value(ValueReader& r, Value& in, std::int64_t& out, std::int64_t min, std::int64_t max,
                       std::string_view expecting) {
  if (const std::uint64_t* n = in.if_u64()) {
    // Compared as unsigned before the conversion, so a number above INT64_MAX is refused and does
    // not turn negative. max itself must not be negative, or the cast would make it huge. With a
    // range of -128 to 127, a U64 of 200 ends as an invalid value.
    if (*n <= static_cast<std::uint64_t>(max)) {
      out = static_cast<std::int64_t>(*n);
      return true;
    }
    return r.invalid_value(in, expecting);
  }
  if (const std::int64_t* n = in.if_i64()) {
    if (*n >= min && *n <= max) {
      out = *n;
      return true;
    }
    return r.invalid_value(in, expecting);
  }
  return r.invalid_type(in, expecting);
}

bool read_f64_value(ValueReader& r, Value& in, double& out) {
  if (const double* d = in.if_f64()) {
    out = *d;
  } else if (const std::uint64_t* u = in.if_u64()) {
    // Above 2^53 neighbouring integers can fall together: 9007199254740993 becomes
    // 9007199254740992.
    out = static_cast<double>(*u);
  } else if (const std::int64_t* i = in.if_i64()) {
    out = static_cast<double>(*i);
  } else {
    return r.invalid_type(in, "f64");
  }
  return true;
}

bool read_string_value(ValueReader& r, Value& in, std::string& out) {
  if (const String* s = in.if_string()) {
    out = s->view();
    return true;
  }
  return r.invalid_type(in, "a string");
}

bool read_uuid_value(ValueReader& r, Value& in, Uuid& out) {
  if (const String* s = in.if_string()) {
    std::string refusal = uuid_refusal(*s, &out);
    if (!refusal.empty()) return r.fail("UUID parsing failed: " + refusal);
    return true;
  }
  return r.invalid_type(in, "a formatted UUID string");
}

bool uuid_key_from_text(TextReader& r, std::string_view key, Uuid& out) {
  std::string refusal = uuid_refusal(key, &out);
  if (!refusal.empty()) return r.fail_unplaced("UUID parsing failed: " + refusal);
  return true;
}

bool uuid_key_from_value(ValueReader& r, std::string& key, Uuid& out) {
  std::string refusal = uuid_refusal(key, &out);
  if (!refusal.empty()) return r.fail("UUID parsing failed: " + refusal);
  return true;
}

// ----- the reader of values -----

bool ValueReader::fail(std::string message) {
  // Returns false so that callers can return the call itself. A later message replaces an earlier
  // one, so a failure is passed up and not reported again.
  error_ = std::move(message);
  return false;
}

bool ValueReader::invalid_type(const Value& found, std::string_view expecting) {
  return fail(fmt::format("invalid type: {}, expected {}", describe_buffered(found), expecting));
}

bool ValueReader::invalid_value(const Value& found, std::string_view expecting) {
  return fail(fmt::format("invalid value: {}, expected {}", describe_buffered(found), expecting));
}

bool ValueReader::enter() {
  // A budget of 3 allows two open levels: the count goes to 2, then 1, and the third enter reaches
  // 0 and fails. A level that was read successfully needs its leave, or siblings would use up the
  // budget.
  if (--depth_ == 0) return fail("recursion limit exceeded");
  return true;
}

AppError ValueReader::take_error() { return AppError::from_failure({std::move(error_), {}}); }

// finish runs only if the value was read, so the first failure is the one kept.
bool read_document(TextReader& r, void* out, const TypeOps& ops) { return ops.read_text(r, out) && r.finish(); }

[[nodiscard]] std::expected<std::size_t, AppError> match_key(const Record& rec, std::string_view key) {
  int i = match_field(rec, key);
  if (i < 0) return std::unexpected(AppError::from_failure({unknown_field(rec, key), {}}));
  return static_cast<std::size_t>(i);
}

[[nodiscard]] std::expected<std::size_t, AppError> match_variant(const Enum& e, std::string_view name) {
  int i = match_variant_index(e, name);
  if (i < 0) return std::unexpected(AppError::from_failure({unknown_variant(e, name), {}}));
  return static_cast<std::size_t>(i);
}

[[nodiscard]] std::expected<std::vector<std::string>, AppError> string_list_from_str(std::string_view text) {
  return from_text<std::vector<std::string>>(text);
}

// ----- sizes -----

const TypeOps kUsize = {
    .shape = Shape::Usize,
    .read_text = [](TextReader& r,
                    void* o) { return r.read_unsigned(*static_cast<std::uint64_t*>(o), UINT64_MAX, "usize"); },
    .read_value = [](ValueReader& r, Value& v,
                     void* o) { return read_unsigned_value(r, v, *static_cast<std::uint64_t*>(o), UINT64_MAX, "usize"); },
    .write = [](std::string& out, const void* i) { write_u64(out, *static_cast<const std::uint64_t*>(i)); },
    .make_value = [](ValueBuilder&, const void* i, Value& out) {
      out = Value(*static_cast<const std::uint64_t*>(i));
      return true;
    },
    .print = [](Printer& p, const void* i) { p.add(*static_cast<const std::uint64_t*>(i)); },
};

const TypeOps kOptionalUsize = {
    .shape = Shape::Optional,
    .read_text =
        [](TextReader& r, void* o) {
          bool is_null;
          if (!read_optional_is_null_text(r, is_null)) return false;
          // Null leaves the optional alone, so it has to be empty beforehand for null to mean
          // none.
          if (is_null) return true;
          // emplace makes the number first and the read fills it in place; if that read fails, the
          // optional is left holding a number.
          return kUsize.read_text(r, &static_cast<std::optional<std::uint64_t>*>(o)->emplace());
        },
    .read_value =
        [](ValueReader& r, Value& v, void* o) {
          if (v.is_null()) return true;
          return kUsize.read_value(r, v, &static_cast<std::optional<std::uint64_t>*>(o)->emplace());
        },
    .write =
        [](std::string& out, const void* i) {
          const auto& opt = *static_cast<const std::optional<std::uint64_t>*>(i);
          if (opt) {
            write_u64(out, *opt);
          } else {
            write_null(out);
          }
        },
    .is_empty = [](const void* i) { return !static_cast<const std::optional<std::uint64_t>*>(i)->has_value(); },
    .inner = &kUsize,
    .make_value = [](ValueBuilder&, const void* i, Value& out) {
      const auto& opt = *static_cast<const std::optional<std::uint64_t>*>(i);
      out = opt ? Value(*opt) : Value();
      return true;
    },
    .print =
        [](Printer& p, const void* i) {
          const auto& opt = *static_cast<const std::optional<std::uint64_t>*>(i);
          // The tag keeps none apart from zero: none gives the tag 0 alone, while a held 0 gives
          // the tag 1 and then the number.
          p.add_tag(opt ? 1 : 0);
          if (opt) p.add(*opt);
        },
};

}  // namespace zintu::json
