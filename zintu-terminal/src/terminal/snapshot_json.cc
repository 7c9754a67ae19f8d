#include "zintu/terminal/snapshot_json.h"

#include <fmt/format.h>

namespace zintu {
namespace {

// ----- unsigned bytes and byte triples, which the engine has no form for -----

bool read_byte_value(json::ValueReader& r, json::Value& in, std::uint8_t& out) {
  std::uint64_t n = 0;
  if (!json::read_unsigned_value(r, in, n, 255, "u8")) return false;
  out = static_cast<std::uint8_t>(n);
  return true;
}

bool read_triple_value(json::ValueReader& r, json::Value& in, std::uint8_t* out) {
  json::Array* a = in.if_array();
  if (a == nullptr) return r.invalid_type(in, "an array of length 3");
  for (std::size_t k = 0; k < 3; ++k) {
    if (k >= a->size()) return r.fail(fmt::format("invalid length {}, expected an array of length 3", k));
    if (!read_byte_value(r, (*a)[k], out[k])) return false;
  }
  if (a->size() > 3) return r.fail(fmt::format("invalid length {}, expected fewer elements in array", a->size()));
  return true;
}

void write_triple(std::string& out, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  out.push_back('[');
  json::write_u64(out, a);
  out.push_back(',');
  json::write_u64(out, b);
  out.push_back(',');
  json::write_u64(out, c);
  out.push_back(']');
}

// From text, through a value: the same rules, placed at the cursor.
template <bool (*ReadValue)(json::ValueReader&, json::Value&, void*)>
bool read_text_via_value(json::TextReader& r, void* out) {
  json::Value v;
  if (!r.read_value(v)) return false;
  json::ValueReader vr;
  if (!ReadValue(vr, v, out)) return r.fail_at_cursor(vr.error());
  return true;
}

bool byte_from_value(json::ValueReader& r, json::Value& in, void* out) {
  return read_byte_value(r, in, *static_cast<std::uint8_t*>(out));
}
void write_byte(std::string& out, const void* in) { json::write_u64(out, *static_cast<const std::uint8_t*>(in)); }
// Straight from the text: every cell has a byte, so a grid read from text
// builds no value for them.
bool byte_from_text(json::TextReader& r, void* out) {
  std::uint64_t n = 0;
  if (!r.read_unsigned(n, 255, "u8")) return false;
  *static_cast<std::uint8_t*>(out) = static_cast<std::uint8_t>(n);
  return true;
}

constexpr json::TypeOps kByte{json::Shape::Custom, &byte_from_text, &byte_from_value, &write_byte};

// A std::array of three bytes (a TerminalColors member).
bool rgb_from_value(json::ValueReader& r, json::Value& in, void* out) {
  return read_triple_value(r, in, static_cast<terminal::Rgb*>(out)->data());
}
void write_rgb(std::string& out, const void* in) {
  const auto& c = *static_cast<const terminal::Rgb*>(in);
  write_triple(out, c[0], c[1], c[2]);
}

constexpr json::TypeOps kRgb{json::Shape::Custom, &read_text_via_value<&rgb_from_value>, &rgb_from_value, &write_rgb};

// The payload of Color::Rgb: the red, green and blue members of the colour itself.
bool color_rgb_from_value(json::ValueReader& r, json::Value& in, void* out) {
  auto* c = static_cast<vt100::Color*>(out);
  std::uint8_t rgb[3];
  if (!read_triple_value(r, in, rgb)) return false;
  *c = vt100::Color::rgb(rgb[0], rgb[1], rgb[2]);
  return true;
}
void write_color_rgb(std::string& out, const void* in) {
  const auto& c = *static_cast<const vt100::Color*>(in);
  write_triple(out, c.r, c.g, c.b);
}

constexpr json::TypeOps kColorRgb{json::Shape::Custom, &read_text_via_value<&color_rgb_from_value>,
                                  &color_rgb_from_value, &write_color_rgb};

int color_index(const void* object) { return static_cast<int>(static_cast<const vt100::Color*>(object)->kind); }
void* select_default(void* object) {
  *static_cast<vt100::Color*>(object) = vt100::Color{};
  return nullptr;
}
void* select_indexed(void* object) {
  auto* c = static_cast<vt100::Color*>(object);
  *c = vt100::Color::indexed(0);
  return &c->r;
}
const void* indexed_payload(const void* object) { return &static_cast<const vt100::Color*>(object)->r; }
void* select_rgb(void* object) {
  auto* c = static_cast<vt100::Color*>(object);
  *c = vt100::Color::rgb(0, 0, 0);
  return c;
}
const void* rgb_payload(const void* object) { return object; }

}  // namespace

namespace vt100 {

const json::Enum& json_description(json::Tag<Color>) {
  static constexpr json::Variant kVariants[] = {
      {"Default", json::VariantKind::Unit, nullptr, &select_default, nullptr},
      {"Indexed", json::VariantKind::Newtype, &kByte, &select_indexed, &indexed_payload},
      {"Rgb", json::VariantKind::Newtype, &kColorRgb, &select_rgb, &rgb_payload},
  };
  static constexpr json::Enum kEnum{"Color", kVariants, &color_index, nullptr};
  return kEnum;
}

}  // namespace vt100

namespace terminal {

const json::Record& json_description(json::Tag<TerminalColors>) {
  static constexpr json::Field kFields[] = {
      {"foreground", [](void* o) -> void* { return &static_cast<TerminalColors*>(o)->foreground; }, &kRgb},
      {"background", [](void* o) -> void* { return &static_cast<TerminalColors*>(o)->background; }, &kRgb},
  };
  static constexpr json::Record kRecord = json::record("TerminalColors", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

const json::Record& json_description(json::Tag<Style>) {
  static constexpr json::Field kFields[] = {
      json::field<&Style::bold>("bold"),           json::field<&Style::dim>("dim"),
      json::field<&Style::italic>("italic"),       json::field<&Style::underline>("underline"),
      json::field<&Style::inverse>("inverse"),
  };
  static constexpr json::Record kRecord = json::record("Style", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

const json::Record& json_description(json::Tag<Cell>) {
  static constexpr json::Field kFields[] = {
      json::field<&Cell::text>("text"),   json::field<&Cell::fg>("fg"), json::field<&Cell::bg>("bg"),
      json::field<&Cell::style>("style"), {"width", [](void* o) -> void* { return &static_cast<Cell*>(o)->width; }, &kByte},
  };
  static constexpr json::Record kRecord = json::record("Cell", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

namespace {

// ----- cells as the host writes them -----

// A grid is mostly cells, and the host writes every cell the same way: its
// members in declaration order, no white space. The generic record reader
// looks up each key by name; this reads that one form straight off the text
// and hands any other (white space, another order, a missing or extra
// member, another number form) to the generic reader from the cell's start.
// A cell is so read, or refused, exactly as the generic reader alone would.
struct QuickCell {
  json::TextReader& r;
  int entered = 0;      // nesting levels taken, given back before a re-read
  bool failed = false;  // a failure is recorded: the generic reader meets it too

  // The bracket at the cursor, with its nesting level as the generic reader takes it.
  bool open(char bracket) {
    if (r.peek_exact() != bracket) return false;
    if (!r.enter()) {
      failed = true;
      return false;
    }
    ++entered;
    return true;
  }
  bool close(char bracket) {
    if (r.peek_exact() != bracket) return false;
    r.bump();
    r.leave();
    --entered;
    return true;
  }
  bool text(std::string& out) {
    if (r.peek_exact() != '"') return false;
    // Most cells hold nothing or one printable ASCII character.
    const std::string_view rest = r.text().substr(r.position());
    if (rest.size() >= 2 && rest[1] == '"') {
      out.clear();
      r.take_exact(rest.substr(0, 2));
      return true;
    }
    if (rest.size() >= 3 && rest[2] == '"' && rest[1] >= 0x20 && rest[1] < 0x7f && rest[1] != '\\') {
      out.assign(1, rest[1]);
      r.take_exact(rest.substr(0, 3));
      return true;
    }
    std::string_view view;
    if (!r.read_string_token(view)) {
      failed = true;
      return false;
    }
    out.assign(view);
    return true;
  }
  bool flag(bool& out) {
    if (r.take_exact("false")) {
      out = false;
      return true;
    }
    if (r.take_exact("true")) {
      out = true;
      return true;
    }
    return false;
  }
  // 0 to 255 in JSON's form, no leading zero; what follows is matched by the caller.
  bool byte(std::uint8_t& out) {
    const auto digit = [this] {
      const int c = r.peek_exact();
      return c >= '0' && c <= '9' ? c - '0' : -1;
    };
    int n = digit();
    if (n < 0) return false;
    r.bump();
    for (int k = 0; k < 2 && n != 0; ++k) {
      const int d = digit();
      if (d < 0) break;
      n = n * 10 + d;
      r.bump();
    }
    if (digit() >= 0 || n > 255) return false;
    out = static_cast<std::uint8_t>(n);
    return true;
  }
  bool color(vt100::Color& out) {
    if (r.take_exact("\"Default\"")) {
      out = vt100::Color{};
      return true;
    }
    if (!open('{')) return false;
    std::uint8_t c[3];
    if (r.take_exact("\"Indexed\":")) {
      if (!byte(c[0])) return false;
      out = vt100::Color::indexed(c[0]);
    } else if (r.take_exact("\"Rgb\":")) {
      if (!open('[') || !byte(c[0]) || !r.take_exact(",") || !byte(c[1]) || !r.take_exact(",") || !byte(c[2]) ||
          !close(']')) {
        return false;
      }
      out = vt100::Color::rgb(c[0], c[1], c[2]);
    } else {
      return false;
    }
    return close('}');
  }
  // Inside the style's brackets, to its end.
  bool style_body(Style& out) {
    return r.take_exact("\"bold\":") && flag(out.bold) && r.take_exact(",\"dim\":") && flag(out.dim) &&
           r.take_exact(",\"italic\":") && flag(out.italic) && r.take_exact(",\"underline\":") &&
           flag(out.underline) && r.take_exact(",\"inverse\":") && flag(out.inverse) && close('}');
  }
  // A fresh cell: its colours are Default until read. Plain text's members
  // are compared whole where they can be.
  bool cell(Cell& c) {
    if (!open('{') || !r.take_exact("\"text\":") || !text(c.text)) return false;
    if (!r.take_exact(R"(,"fg":"Default","bg":"Default","style":)")) {
      if (!r.take_exact(",\"fg\":") || !color(c.fg) || !r.take_exact(",\"bg\":") || !color(c.bg) ||
          !r.take_exact(",\"style\":")) {
        return false;
      }
    }
    if (!open('{')) return false;
    if (r.take_exact(R"("bold":false,"dim":false,"italic":false,"underline":false,"inverse":false},"width":1})")) {
      // Both closing brackets taken: their levels go back.
      r.leave();
      r.leave();
      entered -= 2;
      return true;
    }
    if (!style_body(c.style)) return false;
    if (r.take_exact(R"(,"width":1)")) return close('}');
    return r.take_exact(",\"width\":") && byte(c.width) && close('}');
  }
};

bool cell_from_text(json::TextReader& r, void* list) {
  Cell& cell = static_cast<std::vector<Cell>*>(list)->emplace_back();
  const std::size_t start = r.position();
  QuickCell quick{r};
  if (quick.cell(cell)) return true;
  if (quick.failed) return false;
  for (; quick.entered > 0; --quick.entered) r.leave();
  r.rewind(start);
  cell = Cell{};
  return json::kOps<Cell>.read_text(r, &cell);
}

bool cells_from_text(json::TextReader& r, void* out) {
  auto& cells = *static_cast<std::vector<Cell>*>(out);
  if (!json::read_list_text(r, out, &cell_from_text)) return false;
  // As the generic list reader: a long list gives back the room it does not take.
  if (cells.size() > 16 && cells.capacity() - cells.size() > cells.size() / 8) cells.shrink_to_fit();
  return true;
}

// The generic list of cells but for its reading from text.
constexpr json::TypeOps kCells = [] {
  json::TypeOps ops = json::kOps<std::vector<Cell>>;
  ops.read_text = &cells_from_text;
  return ops;
}();

}  // namespace

const json::Record& json_description(json::Tag<Line>) {
  static constexpr json::Field kFields[] = {
      json::field<&Line::cells>("cells").with(kCells),
      json::field<&Line::wrapped>("wrapped"),
  };
  static constexpr json::Record kRecord = json::record("Line", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

const json::Record& json_description(json::Tag<Cursor>) {
  static constexpr json::Field kFields[] = {
      json::field<&Cursor::row>("row"),
      json::field<&Cursor::col>("col"),
      json::field<&Cursor::visible>("visible"),
  };
  static constexpr json::Record kRecord = json::record("Cursor", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

const json::Enum& json_description(json::Tag<MouseEncoding>) {
  static constexpr json::Variant kNames[] = {{"Legacy"}, {"Utf8"}, {"Sgr"}};
  static constexpr json::Enum kEnum = json::unit_enum<MouseEncoding>("MouseEncoding", kNames);
  return kEnum;
}

const json::Record& json_description(json::Tag<TerminalSnapshot>) {
  using S = TerminalSnapshot;
  static constexpr json::Field kFields[] = {
      json::field<&S::colors>("colors", json::kOmitEmpty),
      json::field<&S::revision>("revision"),
      json::field<&S::output_generation>("output_generation", json::kDefault),
      json::field<&S::rows>("rows"),
      json::field<&S::cols>("cols"),
      json::field<&S::lines>("lines"),
      json::field<&S::cursor>("cursor"),
      json::field<&S::plain_text>("plain_text"),
      json::field<&S::alternate_screen>("alternate_screen"),
      json::field<&S::application_cursor>("application_cursor", json::kDefault),
      json::field<&S::mouse_encoding>("mouse_encoding"),
      json::field<&S::bracketed_paste>("bracketed_paste"),
      json::field<&S::scrollback_lines>("scrollback_lines"),
      json::field<&S::scroll_offset>("scroll_offset"),
      json::field<&S::exit>("exit"),
  };
  static constexpr json::Record kRecord = json::record("TerminalSnapshot", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

std::string terminal_snapshot_to_json(const TerminalSnapshot& snapshot) { return json::to_json(snapshot); }

[[nodiscard]] std::expected<json::Value, AppError> terminal_snapshot_to_value(const TerminalSnapshot& snapshot) {
  return json::to_value(snapshot);
}

[[nodiscard]] std::expected<TerminalSnapshot, AppError> terminal_snapshot_from_value(json::Value value) {
  return json::from_value<TerminalSnapshot>(std::move(value));
}

[[nodiscard]] std::expected<TerminalSnapshot, AppError> terminal_snapshot_from_json(std::string_view text) {
  return json::from_text<TerminalSnapshot>(text);
}

[[nodiscard]] std::expected<Color, AppError> color_from_value(json::Value value) { return json::from_value<Color>(std::move(value)); }

[[nodiscard]] std::expected<MouseEncoding, AppError> mouse_encoding_from_value(json::Value value) {
  return json::from_value<MouseEncoding>(std::move(value));
}

}  // namespace terminal
}  // namespace zintu
