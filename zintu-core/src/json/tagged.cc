#include "zintu/json/tagged.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "forms.h"
#include "zintu/json/pieces.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"

namespace zintu::json {
namespace {

// The variant a tag names: by its name, or by its index where the form allows.
struct TagValue {
  std::string name;
  std::uint64_t index = 0;
  bool by_index = false;
};

std::string tagged_expecting(const Enum& e) { return fmt::format("internally tagged enum {}", e.name); }

std::string missing_tag(const TaggedForm& form) { return fmt::format("missing field `{}`", form.tag); }

bool read_tag_text(TextReader& r, const TaggedForm& form, TagValue& tag) {
  int c = r.peek();
  if (c == '"') {
    std::string_view name;
    if (!r.read_string_token(name)) return false;
    tag.name.assign(name);
    return true;
  }
  if (form.index_tags && c >= '0' && c <= '9') {
    tag.by_index = true;
    return r.read_unsigned(tag.index, UINT64_MAX, "variant identifier");
  }
  if (c < 0) return r.fail_at_peek("EOF while parsing a value");
  return r.invalid_type(form.tag_expecting);
}

bool read_tag_value(ValueReader& r, const TaggedForm& form, Value& in, TagValue& tag) {
  if (auto* s = in.if_string()) {
    tag.name = std::move(*s);
    return true;
  }
  if (const std::uint64_t* n = in.if_u64(); n && form.index_tags) {
    tag.by_index = true;
    tag.index = *n;
    return true;
  }
  return r.invalid_type(in, form.tag_expecting);
}

// The index of the variant the tag names, or the refusal.
[[nodiscard]] std::expected<std::size_t, AppError> variant_of(const Enum& e, const TaggedForm& form, const TagValue& tag) {
  if (!tag.by_index) {
    auto i = match_variant(e, tag.name);
    if (i || form.listed_names.empty()) return i;
    return std::unexpected(AppError::from_text(
        fmt::format("unknown variant `{}`, expected {}", tag.name, internal::name_list(form.listed_names))));
  }
  if (tag.index < e.variants.size()) return static_cast<std::size_t>(tag.index);
  return std::unexpected(AppError::from_text(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}",
                                                         tag.index, e.variants.size())));
}

// The refusal of an array form with `n` positions for a variant of fewer fields.
std::string too_many_positions(const TaggedForm& form, std::size_t n, const Record& rec) {
  if (form.count_positions) return fmt::format("invalid length {}, expected {}", n, rec.length_text());
  return fmt::format("invalid length {}, expected {} {} in sequence", n, rec.fields.size(),
                     rec.fields.size() == 1 ? "element" : "elements");
}

// The tag and the text of the variant's members (an object or array of
// them alone), as read from the document.
struct Collected {
  std::optional<TagValue> tag;
  std::string rest;
  std::size_t positions = 0;
};

// Reads the variant's record from the members collected, with a reader of
// its own. A failure keeps its message only: a position in that set-aside
// text would point nowhere in the document, which places the failure itself.
bool read_collected_text(TextReader& r, void* out, const Enum& e, const TaggedForm& form, const Collected& c,
                         bool array) {
  if (!c.tag) return r.fail_unplaced(missing_tag(form));
  auto i = variant_of(e, form, *c.tag);
  if (!i) return r.fail_unplaced(i.error().message());
  const Variant& v = e.variants[*i];
  const Record& rec = *v.payload->record();
  // As read from a value: too many positions are refused by their count, not
  // as characters after the variant's last field.
  if (array && c.positions > rec.fields.size()) {
    return r.fail_unplaced(too_many_positions(form, c.positions, rec));
  }
  TextReader inner(c.rest);
  if (!read_record_text(inner, v.select(out), rec) || !inner.finish()) {
    return r.fail_unplaced(inner.error().message);
  }
  return true;
}

// Inside the object: the tag, and every other member as its key and the text of its value.
bool collect_object_text(TextReader& r, const TaggedForm& form, Collected& c) {
  c.rest = "{";
  bool first = true;
  bool more;
  for (;;) {
    if (!r.next_key(first, more)) return false;
    if (!more) break;
    std::string_view key;
    if (!r.read_key(key)) return false;
    if (key == form.tag) {
      if (c.tag && !form.whole_value_failures) return r.fail_unplaced(fmt::format("duplicate field `{}`", form.tag));
      if (!r.colon()) return false;
      if (c.tag) return r.fail_unplaced(fmt::format("duplicate field `{}`", form.tag));
      if (!read_tag_text(r, form, c.tag.emplace())) return false;
      continue;
    }
    if (c.rest.size() > 1) c.rest.push_back(',');
    write_string(c.rest, key);
    c.rest.push_back(':');
    if (!r.colon()) return false;
    if (r.peek() < 0) return r.fail_at_peek("EOF while parsing a value");
    const std::size_t start = r.position();
    if (!r.skip_value()) return false;
    c.rest.append(r.text().substr(start, r.position() - start));
  }
  c.rest.push_back('}');
  return true;
}

// Inside the array: the tag first, then the variant's fields by position.
bool collect_array_text(TextReader& r, const TaggedForm& form, Collected& c) {
  bool first = true;
  bool more;
  if (!r.next_element(first, more)) return false;
  if (!more) return true;
  if (!read_tag_text(r, form, c.tag.emplace())) return false;
  c.rest = "[";
  for (;;) {
    if (!r.next_element(first, more)) return false;
    if (!more) break;
    if (c.rest.size() > 1) c.rest.push_back(',');
    const std::size_t start = r.position();
    if (!r.skip_value()) return false;
    c.rest.append(r.text().substr(start, r.position() - start));
    ++c.positions;
  }
  c.rest.push_back(']');
  return true;
}

}  // namespace

bool read_tagged_text(TextReader& r, void* out, const Enum& e, const TaggedForm& form) {
  int c = r.peek();
  const bool array = c == '[';
  if (c == '{' || (array && form.array_form)) {
    Collected collected;
    auto collect = [&] {
      return array ? collect_array_text(r, form, collected) : collect_object_text(r, form, collected);
    };
    if (form.whole_value_failures) {
      return bracketed(r, array, collect) && read_collected_text(r, out, e, form, collected, array);
    }
    return bracketed(r, array, [&] { return collect() && read_collected_text(r, out, e, form, collected, array); });
  }
  if (c < 0) return r.fail_at_peek("EOF while parsing a value");
  return r.invalid_type(tagged_expecting(e));
}

bool read_tagged_value(ValueReader& r, Value& in, void* out, const Enum& e, const TaggedForm& form) {
  TagValue tag;
  Object members;
  std::optional<Array> positions;
  if (Object* o = in.if_object()) {
    bool found = false;
    for (Member& m : *o) {
      if (m.key == form.tag) {
        if (!read_tag_value(r, form, m.value, tag)) return false;
        found = true;
        continue;
      }
      members.push_back(std::move(m.key), std::move(m.value));
    }
    if (!found) return r.fail(missing_tag(form));
  } else if (Array* a = in.if_array(); a && form.array_form) {
    if (a->empty()) return r.fail(missing_tag(form));
    if (!read_tag_value(r, form, a->front(), tag)) return false;
    positions.emplace(std::make_move_iterator(a->begin() + 1), std::make_move_iterator(a->end()));
  } else {
    return r.invalid_type(in, tagged_expecting(e));
  }
  auto i = variant_of(e, form, tag);
  if (!i) return r.fail(i.error().message());
  const Variant& v = e.variants[*i];
  const Record& rec = *v.payload->record();
  if (positions) {
    // The fields by position become the members they stand for.
    if (positions->size() > rec.fields.size()) return r.fail(too_many_positions(form, positions->size(), rec));
    for (std::size_t k = 0; k < positions->size(); ++k) {
      members.push_back(std::string(rec.fields[k].name), std::move((*positions)[k]));
    }
    for (std::size_t k = positions->size(); k < rec.fields.size(); ++k) {
      if (!rec.fields[k].defaulted()) {
        return r.fail(fmt::format("invalid length {}, expected {}", positions->size(), rec.length_text()));
      }
    }
  }
  Value payload(std::move(members));
  return read_record_value(r, payload, v.select(out), rec);
}

void write_tagged(std::string& out, const void* in, const Enum& e, const TaggedForm& form) {
  const Variant& v = e.variants[static_cast<std::size_t>(e.index_of(in))];
  out.push_back('{');
  write_string(out, form.tag);
  out.push_back(':');
  write_string(out, v.name);
  const std::size_t open = out.size();
  const HoldPieces hold;  // the payload's first byte is changed below
  v.payload->write(out, v.payload_of(in));
  // The variant's own object follows the tag: its '{' becomes a ',', or goes
  // with its '}' when it is empty.
  if (out.size() - open == 2) {
    out.resize(open);
    out.push_back('}');
  } else {
    out[open] = ',';
  }
}

bool build_tagged_value(ValueBuilder& b, const void* in, const Enum& e, const TaggedForm& form, Value& out) {
  const Variant& v = e.variants[static_cast<std::size_t>(e.index_of(in))];
  // The variant's own object, with the tag put in front of its members (one
  // level of nesting, as in the text).
  Value payload;
  if (!build_value(b, *v.payload, v.payload_of(in), payload)) return false;
  if (!payload.is_object()) return b.fail("invalid type: tagged variant without an object form");
  Object members;
  members.reserve(payload.as_object().size() + 1);
  members.push_back(std::string(form.tag), Value(std::string(v.name)));
  for (Member& m : payload.as_object().members()) members.push_back(std::move(m.key), std::move(m.value));
  out = Value(std::move(members));
  return true;
}

}  // namespace zintu::json
