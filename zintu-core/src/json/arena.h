#pragma once
// The arena a document's nodes live in, and the engine's own access to the
// node layout (the reader builds documents through it).

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zintu/json/value.h"

namespace zintu::json::internal {

//! Chunks of memory handed out in order and freed together. One document
//! owns it; it is used by one thread at a time, as the document is.
class Arena {
 public:
  //! An arena whose first chunk holds about `first` bytes.
  static Arena* create(std::size_t first);
  static void destroy(Arena* a) noexcept;

  //! `bytes` (a multiple of 8) of 8-aligned memory.
  void* allocate(std::size_t bytes) {
    if (static_cast<std::size_t>(end_ - cur_) < bytes) return allocate_slow(bytes);
    void* p = cur_;
    cur_ += bytes;
    return p;
  }

 private:
  struct Chunk {
    Chunk* next;
    std::size_t size;
  };
  void* allocate_slow(std::size_t bytes);

  char* cur_ = nullptr;
  char* end_ = nullptr;
  Chunk* chunks_ = nullptr;
  std::size_t next_ = 0;
};

constexpr std::size_t round8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

class Access {
 public:
  static Rep& rep(Value& v) { return v.c_; }
  static const Rep& rep(const Value& v) { return v.c_; }
  static Rep& rep(String& s) { return s; }
  static const Rep& rep(const String& s) { return s; }
  static Rep& rep(Array& a) { return a; }
  static const Rep& rep(const Array& a) { return a; }
  static Rep& rep(Object& o) { return o; }
  static const Rep& rep(const Object& o) { return o; }
  static Value& value(Rep& r) { return *reinterpret_cast<Value*>(&r); }
};

//! Fills `r` (raw) with the string `s` kept in `a` (the heap when null).
void make_string(Rep& r, std::string_view s, Arena* a);

}  // namespace zintu::json::internal
