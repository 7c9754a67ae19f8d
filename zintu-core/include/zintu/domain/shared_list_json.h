#pragma once
// The JSON form of a SharedList: its vector's, read into a list of its own.

#include <utility>
#include <vector>

#include "zintu/domain/shared_list.h"
#include "zintu/json/codec.h"

namespace zintu::domain {

template <class T>
constexpr json::TypeOps json_description(json::Tag<SharedList<T>>) {
  using V = std::vector<T>;
  using L = SharedList<T>;
  json::TypeOps ops = json::kOps<V>;
  ops.read_text = [](json::TextReader& r, void* o) {
    V items;
    if (!json::kOps<V>.read_text(r, &items)) return false;
    *static_cast<L*>(o) = std::move(items);
    return true;
  };
  ops.read_value = [](json::ValueReader& r, json::Value& in, void* o) {
    V items;
    if (!json::kOps<V>.read_value(r, in, &items)) return false;
    *static_cast<L*>(o) = std::move(items);
    return true;
  };
  ops.write = [](std::string& out, const void* i) { json::kOps<V>.write(out, &static_cast<const L*>(i)->items()); };
  ops.is_empty = [](const void* i) { return static_cast<const L*>(i)->empty(); };
  ops.make_value = [](json::ValueBuilder& b, const void* i, json::Value& out) {
    return json::kOps<V>.make_value(b, &static_cast<const L*>(i)->items(), out);
  };
  ops.print = [](json::Printer& p, const void* i) { json::kOps<V>.print(p, &static_cast<const L*>(i)->items()); };
  return ops;
}

}  // namespace zintu::domain
