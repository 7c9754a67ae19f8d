/*
 * Builds JSON text for a type by walking its description, so tests get inputs without a value of
 * the type at hand. append_sample switches on the shape and recurses with append_record and
 * append_variant, all appending to one output string. The seed travels down the walk and decides
 * each choice, mostly by being odd or even, so equal arguments give equal text. Depth travels with
 * it and bounds the recursion.
 */
#include "samples.h"

#include <stdexcept>
#include <utility>

#include "zintu/json/writer.h"

namespace zintu::commands_test {
namespace {

constexpr std::string_view kSampleIds[] = {
    "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",
    "0a9b8c7d-6e5f-4a3b-9c2d-1e0f2a3b4c5d",
    "d3e4f5a6-b7c8-4d9e-8f0a-1b2c3d4e5f60",
};

// Declared ahead because records and variants call back into it for their fields and payloads.
void append_sample(std::string& out, const json::TypeOps& ops, unsigned seed, int depth);

void append_record(std::string& out, const json::Record& rec, unsigned seed, int depth) {
  out.push_back('{');
  bool first = true;
  unsigned k = 0;
  // Fields get consecutive seeds so that neighbours differ: with seed 0 the first three get 1, 2
  // and 3. A flag forced to 1 does not advance k, so it leaves the seeds of the fields after it
  // unchanged.
  for (const json::Field& f : rec.fields) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, f.name);
    out.push_back(':');
    // A flag left out of the written form when unset is sampled set.
    append_sample(out, *f.ops, f.skip_write && f.ops->shape == json::Shape::Bool ? 1 : seed + ++k, depth + 1);
  }
  out.push_back('}');
}

void append_variant(std::string& out, const json::Enum& e, std::size_t index, unsigned seed, int depth) {
  const json::Variant& v = e.variants[index];
  // A variant without data is just its quoted name; the others become an object with the name as
  // its one key.
  if (v.kind == json::VariantKind::Unit) {
    json::write_string(out, v.name);
    return;
  }
  out.push_back('{');
  json::write_string(out, v.name);
  out.push_back(':');
  append_sample(out, *v.payload, seed, depth + 1);
  out.push_back('}');
}

void append_sample(std::string& out, const json::TypeOps& ops, unsigned seed, int depth) {
  // A type that contains itself would otherwise recurse without end, as samples fill optionals and
  // lists too.
  if (depth > 24) throw std::logic_error("sample nests too deep");
  switch (ops.shape) {
    case json::Shape::Bool:
      out.append(seed % 2 ? "true" : "false");
      return;
    case json::Shape::U64:
    case json::Shape::Usize:
      // Odd seeds give the limit of the integer type and even ones a small number, so both ends of
      // the digit handling are read and written.
      out.append(seed % 2 ? "18446744073709551615" : "7");
      return;
    case json::Shape::U16:
      out.append(seed % 2 ? "65535" : "3");
      return;
    case json::Shape::I32:
      out.append(seed % 2 ? "-2147483648" : "600");
      return;
    case json::Shape::F64:
      out.append("1.5");
      return;
    case json::Shape::String:
      // The odd sample needs escapes for its quotes and newline; the even one is the empty string.
      json::write_string(out, seed % 2 ? "sample \"text\"\n" : "");
      return;
    case json::Shape::Uuid:
      json::write_string(out, kSampleIds[seed % std::size(kSampleIds)]);
      return;
    case json::Shape::Any:
      // Key "b" stands before "a", so a reader or writer that sorted object keys would not give
      // the same text back.
      out.append(seed % 2 ? R"({"b":[1,-2,1.5,null,true,"x"],"a":{}})" : "null");
      return;
    case json::Shape::Optional:
      append_sample(out, *ops.inner, seed, depth);
      return;
    case json::Shape::List:
    case json::Shape::Set:
      // One element is enough, and in a set it leaves no order or duplicates that could alter the
      // text.
      out.push_back('[');
      append_sample(out, *ops.inner, seed, depth + 1);
      out.push_back(']');
      return;
    case json::Shape::Map: {
      out.push_back('{');
      // The key is built apart from the output so that it can be checked first: JSON keys must be
      // strings, which a number or record sample is not.
      std::string key;
      append_sample(key, *ops.key, seed, depth + 1);
      if (key.front() != '"') throw std::logic_error("map key sample is not a string");
      out.append(key);
      out.push_back(':');
      append_sample(out, *ops.inner, seed, depth + 1);
      out.push_back('}');
      return;
    }
    case json::Shape::FlagTriple:
      out.append("[true,false,true]");
      return;
    case json::Shape::Record:
      append_record(out, *ops.record(), seed, depth);
      return;
    case json::Shape::Enum: {
      const json::Enum& e = *ops.enumeration();
      // The seed wraps around the number of variants: seed 4 with three variants picks index 1.
      // The enum must have at least one variant.
      append_variant(out, e, seed % e.variants.size(), seed, depth);
      return;
    }
    case json::Shape::Custom:
      break;
  }
  throw std::logic_error("no sample for a type with its own form");
}

}  // namespace

std::string with_ids(std::string text) {
  for (auto [mark, id] : {std::pair{"@1", kSampleIds[0]}, std::pair{"@2", kSampleIds[1]}}) {
    // Each search starts again from the front, which ends because no identifier contains an "@".
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, 2, id);
  }
  return text;
}

std::string sample_text(const json::TypeOps& ops, unsigned seed) {
  std::string out;
  append_sample(out, ops, seed, 0);
  return out;
}

// Takes the variant from index, not from the seed, so a caller can visit them in turn; index must
// be below the number of variants.
std::string variant_sample_text(const json::Enum& e, std::size_t index, unsigned seed) {
  std::string out;
  append_variant(out, e, index, seed, 0);
  return out;
}

}  // namespace zintu::commands_test
