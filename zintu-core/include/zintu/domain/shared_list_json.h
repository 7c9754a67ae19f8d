/*
 * Builds the table of type-erased callbacks through which the codec handles a SharedList. It
 * starts from the table for std::vector<T>, then replaces the reading, writing, emptiness,
 * value-building and printing callbacks with ones that cast their void pointer to SharedList<T>.
 * Elements go through kOps<T>, so T needs a description of its own.
 */
#pragma once
// The JSON form of a SharedList: a list's, read element by element into a
// list of its own (straight into its chunks, with no vector of the whole
// list on the way) and written element by element.

#include <string>
#include <utility>
#include <vector>

#include "zintu/domain/shared_list.h"
#include "zintu/json/codec.h"

namespace zintu::domain {

template <class T>
constexpr json::TypeOps json_description(json::Tag<SharedList<T>>) {
  using V = std::vector<T>;
  using L = SharedList<T>;
  // Members not assigned below keep the vector's setting, so none of them may treat the object as
  // a vector.
  json::TypeOps ops = json::kOps<V>;
  ops.read_text = [](json::TextReader& r, void* o) {
    // Filled apart and moved into the target only on success, so a failed read leaves the target's
    // old elements in place.
    L items;
    if (!json::read_list_text(r, &items, [](json::TextReader& rr, void* c) {
          return json::kOps<T>.read_text(rr, &static_cast<L*>(c)->emplace_back());
        })) {
      return false;
    }
    *static_cast<L*>(o) = std::move(items);
    return true;
  };
  ops.read_value = [](json::ValueReader& r, json::Value& in, void* o) {
    L items;
    if (!json::read_list_value(r, in, &items, [](json::ValueReader& rr, json::Value& item, void* c) {
          return json::kOps<T>.read_value(rr, item, &static_cast<L*>(c)->emplace_back());
        })) {
      return false;
    }
    *static_cast<L*>(o) = std::move(items);
    return true;
  };
  ops.write = [](std::string& out, const void* i) {
    out.push_back('[');
    bool first = true;
    for (const T& e : *static_cast<const L*>(i)) {
      // The comma precedes each element but the first: none gives [], three give two commas.
      if (!first) out.push_back(',');
      first = false;
      json::kOps<T>.write(out, &e);
    }
    out.push_back(']');
  };
  ops.is_empty = [](const void* i) { return static_cast<const L*>(i)->empty(); };
  ops.make_value = [](json::ValueBuilder& b, const void* i, json::Value& out) {
    const L& list = *static_cast<const L*>(i);
    if (!b.enter()) return false;
    json::Array items;
    items.reserve(list.size());
    for (const T& e : list) {
      if (!json::build_value(b, json::kOps<T>, &e, items.emplace_back())) return false;
    }
    out = json::Value(std::move(items));
    // Pairs with enter(), once all elements are built.
    b.leave();
    return true;
  };
  ops.print = [](json::Printer& p, const void* i) {
    const L& list = *static_cast<const L*>(i);
    p.add(list.size());
    for (const T& e : list) json::print(p, json::kOps<T>, &e);
  };
  return ops;
}

}  // namespace zintu::domain
