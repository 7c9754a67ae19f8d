/*
 * Stores JSON values as small nodes whose strings and lists live either in heap blocks of their
 * own or in an arena shared by a whole document. A node's arena_ tells which: null means the heap,
 * non-null with kOwnsArena marks the node that frees the arena, and non-null without it marks a
 * borrowed part, which frees nothing. Array and Object build new content in a temporary node, make
 * room, then write the node in bitwise. A list moved or copied out of a document becomes
 * independent of it, while take_from_document hands over the arena itself. Equality and depth
 * counting use work lists in place of recursion.
 */
#include "zintu/json/value.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <unordered_map>
#include <vector>

#include "arena.h"

namespace zintu::json {

namespace internal {

// ----- the arena -----

Arena* Arena::create(std::size_t first) {
  // One malloc holds the chunk header, the Arena object and the first free bytes, so a small
  // document needs a single allocation.
  const std::size_t size = round8(std::max<std::size_t>(first, 256) + sizeof(Chunk) + sizeof(Arena));
  auto* chunk = static_cast<Chunk*>(std::malloc(size));
  if (chunk == nullptr) throw std::bad_alloc();
  chunk->next = nullptr;
  chunk->size = size;
  auto* arena = new (chunk + 1) Arena();
  arena->chunks_ = chunk;
  arena->cur_ = reinterpret_cast<char*>(arena + 1);
  arena->end_ = reinterpret_cast<char*>(chunk) + size;
  // next_ records the size of the latest chunk, so the first slow allocation asks for at least
  // twice this one.
  arena->next_ = size;
  return arena;
}

// Starts a new chunk and serves the request from its front; what was left of the previous chunk is
// not used again. A request larger than the doubled size gets a chunk that fits it.
void* Arena::allocate_slow(std::size_t bytes) {
  next_ = std::max(next_ * 2, bytes + sizeof(Chunk));
  auto* chunk = static_cast<Chunk*>(std::malloc(next_));
  if (chunk == nullptr) throw std::bad_alloc();
  chunk->size = next_;
  // The first chunk (which holds the arena itself) stays at the end of the list.
  chunk->next = chunks_;
  chunks_ = chunk;
  cur_ = reinterpret_cast<char*>(chunk + 1);
  end_ = reinterpret_cast<char*>(chunk) + next_;
  void* p = cur_;
  cur_ += bytes;
  return p;
}

void Arena::destroy(Arena* a) noexcept {
  // The list head is read once, up front, because the Arena lies inside the last chunk freed. No
  // destructors run for the nodes stored here, so they must hold nothing outside the arena.
  Chunk* c = a->chunks_;
  while (c != nullptr) {
    Chunk* next = c->next;
    std::free(c);
    c = next;
  }
}

namespace {

// ----- storage blocks -----
// Heap blocks always carry their capacity in front; arena blocks only when
// they were made to grow (a document's own lists are sized exactly).

void* block_new(Arena* a, std::size_t capacity, std::size_t elem, bool with_capacity) {
  const std::size_t body = round8(capacity * elem);
  if (a == nullptr) {
    auto* p = static_cast<std::uint64_t*>(std::malloc(body + 8));
    if (p == nullptr) throw std::bad_alloc();
    p[0] = capacity;
    return p + 1;
  }
  if (!with_capacity) return a->allocate(body);
  auto* p = static_cast<std::uint64_t*>(a->allocate(body + 8));
  p[0] = capacity;
  return p + 1;
}

// Arena blocks are left alone, as they go with their arena. Must not be called for an inline
// string, whose text occupies the node where ptr_ would be.
void block_free(Rep& r) noexcept {
  if (r.arena_ == nullptr && r.ptr_ != nullptr) std::free(static_cast<std::uint64_t*>(r.ptr_) - 1);
}

std::size_t block_capacity(const Rep& r) {
  if (r.ptr_ == nullptr) return 0;
  // A block without a recorded capacity counts as full at its present size, so the next element
  // added moves the list to a block that does record one.
  return (r.flags_ & kCapacity) ? static_cast<std::uint64_t*>(r.ptr_)[-1] : r.size_;
}

// Sizes are kept in 32 bits; a larger count throws here before it could be cut short.
std::uint32_t checked_size(std::size_t n) {
  if (n > 0xFFFFFFFFu) throw std::length_error("JSON value too large");
  return static_cast<std::uint32_t>(n);
}

Value* elems(Rep& r) { return static_cast<Value*>(r.ptr_); }
const Value* elems(const Rep& r) { return static_cast<const Value*>(r.ptr_); }
Member* membs(Rep& r) { return static_cast<Member*>(r.ptr_); }
const Member* membs(const Rep& r) { return static_cast<const Member*>(r.ptr_); }
Rep& rep_of(Value& v) { return Access::rep(v); }
const Rep& rep_of(const Value& v) { return Access::rep(v); }
Rep& rep_of(String& s) { return Access::rep(s); }
const Rep& rep_of(const String& s) { return Access::rep(s); }

// True for a node inside a document that some other node owns: it may use the arena but must not
// free it, and moving it out takes a copy.
bool borrowed(const Rep& r) { return r.arena_ != nullptr && !(r.flags_ & kOwnsArena); }

// ----- freeing heap nodes -----

thread_local int t_free_depth = 0;
constexpr int kNestedFree = 64;

void free_one(Rep& r, std::vector<Rep>* pending) noexcept;

// Frees what `r`'s elements or members hold (not `r`'s own block).
void free_children(Rep& r, std::vector<Rep>* pending) noexcept {
  if (r.kind_ == kArrayKind) {
    for (std::uint32_t i = 0; i < r.size_; ++i) free_one(rep_of(elems(r)[i]), pending);
  } else {
    for (std::uint32_t i = 0; i < r.size_; ++i) {
      free_one(rep_of(membs(r)[i].key), pending);
      free_one(rep_of(membs(r)[i].value), pending);
    }
  }
}

void free_one(Rep& r, std::vector<Rep>* pending) noexcept {
  // Kinds below kStringKind are scalars held in the node itself. Other code here relies on this
  // ordering too.
  if (r.kind_ < kStringKind) return;
  if (r.arena_ != nullptr) {
    // The owner drops the whole arena at once, without visiting its children; a borrowed node does
    // nothing.
    if (r.flags_ & kOwnsArena) Arena::destroy(r.arena_);
    return;
  }
  if (r.kind_ == kStringKind) {
    if (!(r.flags_ & kInline)) block_free(r);
    return;
  }
  if (pending != nullptr) {
    // Taken apart by the loop that holds the list.
    pending->push_back(r);
    return;
  }
  if (t_free_depth < kNestedFree) {
    ++t_free_depth;
    free_children(r, nullptr);
    --t_free_depth;
  } else {
    // Too deep to nest further: the rest goes through a work list.
    std::vector<Rep> list;
    free_children(r, &list);
    while (!list.empty()) {
      // Taken by value, since free_children may push to the list and move its storage.
      Rep top = list.back();
      list.pop_back();
      free_children(top, &list);
      // The block goes last: free_children has just read the child nodes out of it.
      block_free(top);
    }
  }
  block_free(r);
}

// ----- copying -----

void copy_into(Rep& dst, const Rep& src, Arena* a);

void copy_string(Rep& dst, std::string_view s, Arena* a) { make_string(dst, s, a); }

// Deep-copies `src` into `dst`, with all storage in `a`, or on the heap when `a` is null. `dst` is
// overwritten without being freed, so it must be a fresh node.
void copy_into(Rep& dst, const Rep& src, Arena* a) {
  switch (src.kind_) {
    case kStringKind: {
      const char* p = (src.flags_ & kInline) ? src.small_ : static_cast<const char*>(src.ptr_);
      copy_string(dst, std::string_view(p, src.size_), a);
      return;
    }
    case kArrayKind: {
      node_empty(dst, kArrayKind);
      // Set even for an empty list, so that elements added later are allocated in the same arena.
      dst.arena_ = a;
      if (src.size_ == 0) return;
      auto* out = static_cast<Rep*>(block_new(a, src.size_, sizeof(Value), false));
      dst.flags_ = a == nullptr ? kCapacity : 0;
      dst.ptr_ = out;
      for (std::uint32_t i = 0; i < src.size_; ++i) {
        copy_into(out[i], rep_of(elems(src)[i]), a);
        dst.size_ = i + 1;  // what is built so far is freed if a later copy fails
      }
      return;
    }
    case kObjectKind: {
      node_empty(dst, kObjectKind);
      dst.arena_ = a;
      if (src.size_ == 0) return;
      // A Member is handled as two nodes in a row, key then value: member 3 has its key at out[6]
      // and its value at out[7].
      auto* out = static_cast<Rep*>(block_new(a, src.size_, sizeof(Member), false));
      dst.flags_ = a == nullptr ? kCapacity : 0;
      dst.ptr_ = out;
      for (std::uint32_t i = 0; i < src.size_; ++i) {
        const Member& m = membs(src)[i];
        copy_into(out[2 * i], rep_of(m.key), a);
        // The value slot becomes a valid empty node before size_ counts the member, so a failure
        // while copying the value leaves nothing uninitialised within size_.
        node_empty(out[2 * i + 1], 0);
        dst.size_ = i + 1;
        copy_into(out[2 * i + 1], rep_of(m.value), a);
      }
      return;
    }
    default:
      dst = src;
      dst.flags_ = 0;
      dst.arena_ = a;  // a node's arena is where it lives, scalars included
      return;
  }
}

// Moves what `src` holds into a fresh node `dst` that lives in `a`.
void place(Rep& dst, Rep& src, Arena* a) {
  if (a == nullptr) {
    node_move(dst, src);
    return;
  }
  if (src.arena_ == a && borrowed(src) && src.kind_ >= kStringKind) {
    // Already in this document: it moves within it.
    dst = src;
    node_empty(src, src.kind_);
    src.small_[0] = 0;
    src.arena_ = a;
    return;
  }
  copy_into(dst, src, a);
}

void place_copy(Rep& dst, const Rep& src, Arena* a) {
  if (a == nullptr) {
    node_copy(dst, src);
  } else {
    copy_into(dst, src, a);
  }
}

// Makes room for at least `need` elements of `elem` bytes.
void grow(Rep& r, std::size_t need, std::size_t elem) {
  const std::size_t cap = block_capacity(r);
  if (need <= cap) return;
  // Capacity at least doubles, so repeated appends cost constant time on average: from 0 a need of
  // 1 gives 4, from 4 a need of 5 gives 8, and from 8 a need of 20 gives 20.
  const std::size_t next = std::max<std::size_t>({need, cap * 2, 4});
  checked_size(next);
  void* p = block_new(r.arena_, next, elem, true);
  // Nodes can be relocated bitwise, as they hold no pointer to themselves. Pointers and references
  // to the old elements are stale after this; an old arena block stays until its arena goes.
  if (r.size_ != 0) std::memcpy(p, r.ptr_, r.size_ * elem);
  block_free(r);
  r.ptr_ = p;
  r.flags_ |= kCapacity;
}

}  // namespace

// Overwrites `r` without freeing it and before reading `s`, so `r` must be fresh and `s` must not
// view its inline bytes.
void make_string(Rep& r, std::string_view s, Arena* a) {
  const std::uint32_t n = checked_size(s.size());
  r.size_ = n;
  r.kind_ = kStringKind;
  r.spare_ = 0;
  r.arena_ = a;
  // Strictly less, so that an inline text leaves a byte for the terminator, which zeroing u_
  // supplies.
  if (n < sizeof(r.small_)) {
    r.u_ = 0;
    if (n != 0) std::memcpy(r.small_, s.data(), n);
    r.flags_ = kInline;
    return;
  }
  auto* p = static_cast<char*>(block_new(a, n + 1, 1, false));
  std::memcpy(p, s.data(), n);
  p[n] = 0;
  r.ptr_ = p;
  r.flags_ = a == nullptr ? kCapacity : 0;
}

// ----- ownership -----

void node_copy(Rep& dst, const Rep& src) {
  // Scalars, strings, empty lists and heap nodes skip this branch and are copied to the heap.
  if (src.arena_ != nullptr && (src.kind_ == kArrayKind || src.kind_ == kObjectKind) && src.size_ != 0) {
    // A copy of a part of a document is a document of its own; its arena
    // starts at about the size of the outer list and grows by doubling.
    Arena* a = Arena::create(src.size_ * (src.kind_ == kArrayKind ? sizeof(Value) : sizeof(Member)) * 2);
    try {
      copy_into(dst, src, a);
    } catch (...) {
      Arena::destroy(a);
      throw;
    }
    // Only the outermost node gets the flag, and only once the copy is complete. The nodes below
    // share arena_ without it and so count as borrowed.
    dst.flags_ |= kOwnsArena;
    return;
  }
  copy_into(dst, src, nullptr);
}

void node_move(Rep& dst, Rep& src) noexcept {
  if (src.kind_ < kStringKind) {
    dst = src;
    // The new node lives outside any document, so it must not look borrowed.
    dst.arena_ = nullptr;
    return;
  }
  if (borrowed(src)) {
    // Out of a document: a copy that outlives it.
    node_copy(dst, src);
    return;
  }
  // A heap node or an arena owner is handed over whole. `src` is then emptied so that the storage
  // has a single owner.
  dst = src;
  node_empty(src, src.kind_);
  src.small_[0] = 0;
}

void node_assign(Rep& dst, const Rep& src) {
  if (&dst == &src) return;
  Rep tmp;
  if (borrowed(dst)) {
    // The new content goes into the arena `dst` lives in. The old content is not freed; its bytes
    // stay in the arena until the document ends.
    copy_into(tmp, src, dst.arena_);
    dst = tmp;
    return;
  }
  // Copying comes before destroying because `src` may lie inside `dst`, as when a list is replaced
  // by one of its own elements. If the copy throws, `dst` is unchanged.
  node_copy(tmp, src);
  node_destroy(dst);
  dst = tmp;
}

void node_assign_move(Rep& dst, Rep& src) noexcept {
  if (&dst == &src) return;
  Rep tmp;
  if (borrowed(dst)) {
    place(tmp, src, dst.arena_);
    dst = tmp;
    return;
  }
  // `src` may be a child of `dst`: its content is taken out first, and destroying `dst` then meets
  // only an emptied node or one that was copied.
  node_move(tmp, src);
  node_destroy(dst);
  dst = tmp;
}

void node_free(Rep& r) noexcept { free_one(r, nullptr); }

}  // namespace internal

using internal::Access;
using internal::Rep;

// ----- String -----

String::String(std::string_view s) { internal::make_string(*this, s, nullptr); }

String& String::assign(std::string_view s) {
  // A string that holds room enough keeps it: a value refilled again and
  // again (a run's records reused from line to line) allocates nothing.
  // Short texts still go inline, as a new string holds them.
  const bool own_block = s.size() >= sizeof(small_) && !(flags_ & internal::kInline) &&
                         (flags_ & internal::kCapacity) && ptr_ != nullptr;
  if (own_block && internal::block_capacity(*this) >= s.size() + 1) {
    char* p = static_cast<char*>(ptr_);
    std::memmove(p, s.data(), s.size());  // `s` may view these very bytes
    p[s.size()] = 0;
    size_ = internal::checked_size(s.size());
    return *this;
  }
  if (own_block && arena_ == nullptr) {
    // Refilled with a longer text: room to spare, as an append gives, so
    // that texts of varying length settle in one block.
    const std::size_t cap = std::max(s.size() + 1, 2 * internal::block_capacity(*this));
    internal::checked_size(cap);
    auto* p = static_cast<char*>(internal::block_new(nullptr, cap, 1, true));
    std::memcpy(p, s.data(), s.size());  // before the old bytes go: `s` may view them
    p[s.size()] = 0;
    Rep& self = *this;
    internal::block_free(self);
    ptr_ = p;
    size_ = static_cast<std::uint32_t>(s.size());
    return *this;
  }
  Rep tmp;
  internal::make_string(tmp, s, arena_);  // before the old bytes go: `s` may view them
  Rep& self = *this;
  if (arena_ == nullptr && !(flags_ & internal::kInline)) internal::block_free(self);
  self = tmp;
  return *this;
}

String& String::append(std::string_view s) {
  const std::size_t n = size_ + s.size();
  if (n < sizeof(small_) && (flags_ & internal::kInline)) {
    std::memcpy(small_ + size_, s.data(), s.size());
    small_[n] = 0;
    size_ = static_cast<std::uint32_t>(n);
    return *this;
  }
  // The inline test must come first, since block_capacity reads ptr_, which an inline string does
  // not have. The extra byte is for the terminator.
  if (!(flags_ & internal::kInline) && internal::block_capacity(*this) >= n + 1) {
    char* p = static_cast<char*>(ptr_);
    std::memmove(p + size_, s.data(), s.size());
    p[n] = 0;
    size_ = static_cast<std::uint32_t>(n);
    return *this;
  }
  // Adding 1 byte to a text of 100 reserves max(102, 201) = 201 bytes, so building a text piece by
  // piece does not copy it each time.
  const std::size_t cap = std::max(n + 1, 2 * static_cast<std::size_t>(size_) + 1);
  internal::checked_size(cap);
  auto* p = static_cast<char*>(internal::block_new(arena_, cap, 1, true));
  // Both parts are copied before the old block is freed, so `s` may view this string's own text.
  std::memcpy(p, data(), size_);
  std::memcpy(p + size_, s.data(), s.size());
  p[n] = 0;
  Rep& self = *this;
  if (arena_ == nullptr && !(flags_ & internal::kInline)) internal::block_free(self);
  ptr_ = p;
  size_ = static_cast<std::uint32_t>(n);
  flags_ = internal::kCapacity;
  return *this;
}

std::string operator+(const String& a, std::string_view b) { return std::string(a.view()).append(b); }
std::string operator+(std::string_view a, const String& b) { return std::string(a).append(b.view()); }
std::string operator+(const String& a, const char* b) { return std::string(a.view()).append(b); }
std::string operator+(const char* a, const String& b) { return std::string(a).append(b.view()); }
std::string operator+(const String& a, const std::string& b) { return std::string(a.view()).append(b); }
std::string operator+(const std::string& a, const String& b) { return std::string(a).append(b.view()); }
std::ostream& operator<<(std::ostream& os, const String& s) { return os << s.view(); }

// ----- Array -----

Array::Array(std::initializer_list<Value> items) {
  internal::node_empty(*this, internal::kArrayKind);
  // One allocation up front; the copies that follow then never move the list. An empty list gets
  // no block.
  reserve(items.size());
  for (const Value& v : items) push_back(v);
}

Array::Array(std::size_t n, const Value& v) {
  internal::node_empty(*this, internal::kArrayKind);
  reserve(n);
  for (std::size_t i = 0; i < n; ++i) push_back(v);
}

std::size_t Array::capacity() const { return internal::block_capacity(*this); }

void Array::push_back(const Value& v) {
  Rep tmp;
  internal::place_copy(tmp, Access::rep(v), arena_);  // before growing: `v` may be an element
  internal::grow(*this, size_ + 1, sizeof(Value));
  // The slot is raw memory, so the node is written over it with nothing destroyed, and size_
  // counts it only afterwards.
  Access::rep(data()[size_]) = tmp;
  ++size_;
}

void Array::push_back(Value&& v) {
  Rep tmp;
  // An element from this same document is moved without copying its content; the node left behind
  // is empty but valid.
  internal::place(tmp, Access::rep(v), arena_);
  internal::grow(*this, size_ + 1, sizeof(Value));
  Access::rep(data()[size_]) = tmp;
  ++size_;
}

// The array must not be empty: size_ - 1 would wrap.
void Array::pop_back() {
  internal::node_destroy(Access::rep(data()[size_ - 1]));
  --size_;
}

void Array::reserve(std::size_t n) { internal::grow(*this, n, sizeof(Value)); }

void Array::resize(std::size_t n) {
  while (size_ > n) pop_back();
  internal::grow(*this, n, sizeof(Value));
  while (size_ < n) {
    Rep& slot = Access::rep(data()[size_]);
    internal::node_empty(slot, 0);
    // Without this the slot would look like a heap node, and a later assignment to it would
    // allocate outside the document's arena.
    slot.arena_ = arena_;
    ++size_;
  }
}

// The block is kept. A list with a recorded capacity can refill it; one without now reports a
// capacity of 0.
void Array::clear() {
  for (std::uint32_t i = 0; i < size_; ++i) internal::node_destroy(Access::rep(data()[i]));
  size_ = 0;
}

Value* Array::erase(const Value* pos) { return erase(pos, pos + 1); }

Value* Array::erase(const Value* first, const Value* last) {
  // Going through the offset turns the const position into a mutable pointer without a cast.
  Value* f = data() + (first - data());
  Value* l = data() + (last - data());
  if (f == l) return f;
  for (Value* p = f; p != l; ++p) internal::node_destroy(Access::rep(*p));
  // Closes the gap bitwise. Erasing [1, 3) of 5 elements destroys 2, moves 2 down and leaves 3.
  // size_ changes only after this, because end() depends on it.
  std::memmove(static_cast<void*>(f), l, static_cast<std::size_t>(end() - l) * sizeof(Value));
  size_ -= static_cast<std::uint32_t>(l - f);
  return f;
}

Value* Array::insert(const Value* pos, Value v) {
  // The position is kept as an index because grow may move the block and leave `pos` dangling.
  const std::size_t at = static_cast<std::size_t>(pos - data());
  Rep tmp;
  internal::place(tmp, Access::rep(v), arena_);
  internal::grow(*this, size_ + 1, sizeof(Value));
  Value* p = data() + at;
  // Shifts the tail up by one: inserting at 1 in a list of 3 moves 2 nodes. The slot at `p` then
  // holds a stale duplicate, which is overwritten and must not be destroyed.
  std::memmove(static_cast<void*>(p + 1), p, (size_ - at) * sizeof(Value));
  Access::rep(*p) = tmp;
  ++size_;
  return p;
}

bool operator==(const Array& a, const Array& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

// ----- Object -----

const Value* Object::find(std::string_view key) const {
  for (const Member& m : *this) {
    if (m.key.view() == key) return &m.value;
  }
  return nullptr;
}

Value* Object::find(std::string_view key) {
  for (Member& m : *this) {
    if (m.key.view() == key) return &m.value;
  }
  return nullptr;
}

// Replaces the value in place when the key is present, keeping the member's position, and appends
// otherwise. The returned reference lasts until the list next grows.
Value& Object::insert_or_assign(std::string_view key, Value value) {
  if (Value* present = find(key)) {
    *present = std::move(value);
    return *present;
  }
  return push_back(key, std::move(value));
}

// Does not look for an existing member, so it can add a duplicate key; insert_or_assign is the
// call that checks.
Value& Object::push_back(std::string_view key, Value value) {
  Rep k;
  internal::make_string(k, key, arena_);  // before growing: `key` may view a member
  Rep v;
  internal::place(v, Access::rep(value), arena_);
  internal::grow(*this, size_ + 1, sizeof(Member));
  Member& m = data()[size_];
  Access::rep(m.key) = k;
  Access::rep(m.value) = v;
  ++size_;
  return m.value;
}

void Object::push_back(Member m) { push_back(m.key.view(), std::move(m.value)); }

void Object::reserve(std::size_t n) { internal::grow(*this, n, sizeof(Member)); }

// The object must not be empty. The key and the value are separate nodes, so each is destroyed.
void Object::pop_back() {
  Member& m = data()[size_ - 1];
  internal::node_destroy(Access::rep(m.key));
  internal::node_destroy(Access::rep(m.value));
  --size_;
}

void Object::clear() {
  while (size_ != 0) pop_back();
}

Member* Object::erase(const Member* pos) { return erase(pos, pos + 1); }

Member* Object::erase(const Member* first, const Member* last) {
  Member* f = data() + (first - data());
  Member* l = data() + (last - data());
  if (f == l) return f;
  for (Member* p = f; p != l; ++p) {
    internal::node_destroy(Access::rep(p->key));
    internal::node_destroy(Access::rep(p->value));
  }
  // Key and value move together as one Member; the returned pointer is the member that followed
  // the erased range.
  std::memmove(static_cast<void*>(f), l, static_cast<std::size_t>(end() - l) * sizeof(Member));
  size_ -= static_cast<std::uint32_t>(l - f);
  return f;
}

// ----- equality -----

namespace {

// Compares the scalar content of two values of the same kind, or reports that
// their children must be compared (arrays and objects of equal size).
enum class Shallow { Differ, Equal, Descend };

Shallow compare_shallow(const Value& a, const Value& b) {
  // Numbers of different kinds differ even when they are equal in amount: 5 held as U64 is not 5
  // held as I64.
  if (a.kind() != b.kind()) return Shallow::Differ;
  switch (a.kind()) {
    case Value::Kind::Null:
      return Shallow::Equal;
    case Value::Kind::Bool:
      return a.as_bool() == b.as_bool() ? Shallow::Equal : Shallow::Differ;
    case Value::Kind::U64:
      return a.as_u64() == b.as_u64() ? Shallow::Equal : Shallow::Differ;
    case Value::Kind::I64:
      return a.as_i64() == b.as_i64() ? Shallow::Equal : Shallow::Differ;
    case Value::Kind::F64:
      // Plain floating-point comparison: 0.0 equals -0.0, and a NaN differs even from itself.
      return a.as_f64() == b.as_f64() ? Shallow::Equal : Shallow::Differ;
    case Value::Kind::String:
      return a.as_string() == b.as_string() ? Shallow::Equal : Shallow::Differ;
    case Value::Kind::Array:
      return a.as_array().size() == b.as_array().size() ? Shallow::Descend : Shallow::Differ;
    case Value::Kind::Object:
      return a.as_object().size() == b.as_object().size() ? Shallow::Descend : Shallow::Differ;
  }
  return Shallow::Differ;
}

// Objects larger than this are matched through a hash index rather than by
// scanning, so that equality stays linear in the size of the input.
constexpr std::size_t kLinearComparison = 16;

}  // namespace

// Lets one part outlive its document without a copy by moving ownership of the arena to it. The
// rest of the document then stays in memory, out of reach, for as long as the result lives.
Value take_from_document(Value& document, Value& part) {
  Rep& doc = Access::rep(document);
  Rep& r = Access::rep(part);
  // The transfer needs a document that owns its arena and a different node whose storage is in
  // that same arena. Scalars and inline texts are simply moved out, and `document` then keeps its
  // arena.
  const bool whole = (doc.flags_ & internal::kOwnsArena) && r.arena_ == doc.arena_ && &r != &doc &&
                     r.kind_ >= internal::kStringKind && !(r.flags_ & internal::kInline);
  if (!whole) return Value(std::move(part));
  Value out;
  Rep& taken = Access::rep(out);
  taken = r;
  taken.flags_ |= internal::kOwnsArena;
  // The node left behind is unreachable from now on; the document's outermost
  // node no longer frees the arena, and is forgotten.
  internal::node_empty(r, r.kind_);
  doc.flags_ &= static_cast<std::uint8_t>(~internal::kOwnsArena);
  internal::node_empty(doc, 0);
  return out;
}

bool operator==(const Value& a, const Value& b) {
  // Pairs still to compare; children are pushed instead of recursed into.
  std::vector<std::pair<const Value*, const Value*>> pending;
  pending.emplace_back(&a, &b);
  while (!pending.empty()) {
    // Copied out of the vector, as the pushes below may move its storage.
    auto [x, y] = pending.back();
    pending.pop_back();
    switch (compare_shallow(*x, *y)) {
      case Shallow::Differ:
        return false;
      case Shallow::Equal:
        continue;
      case Shallow::Descend:
        break;
    }
    if (x->is_array()) {
      const Array& xa = x->as_array();
      const Array& ya = y->as_array();
      for (std::size_t i = 0; i < xa.size(); ++i) pending.emplace_back(&xa[i], &ya[i]);
      continue;
    }
    const Object& xo = x->as_object();
    const Object& yo = y->as_object();
    if (xo.size() <= kLinearComparison) {
      for (const Member& m : xo) {
        // Members are matched by key, so their order does not matter; the sizes are already known
        // to be equal.
        const Value* other = yo.find(m.key);
        if (!other) return false;
        pending.emplace_back(&m.value, other);
      }
      continue;
    }
    std::unordered_map<std::string_view, const Value*> index;
    index.reserve(yo.size());
    // emplace keeps the first of duplicate keys, the same one that find would return. The views
    // point into `yo`, which is not changed while the index exists.
    for (const Member& m : yo) index.emplace(m.key.view(), &m.value);
    for (const Member& m : xo) {
      auto it = index.find(m.key.view());
      if (it == index.end()) return false;
      pending.emplace_back(&m.value, it->second);
    }
  }
  return true;
}

// Counts containers on the longest path: a scalar gives 0, [] gives 1 and [[1], 2] gives 2.
std::size_t nesting_depth(const Value& value) {
  // Each entry: a container's children still to visit, and its own depth.
  struct Pending {
    const Value* next;
    const Value* end;
    const Member* next_member;
    const Member* end_member;
    std::size_t depth;
  };
  std::vector<Pending> pending;
  std::size_t deepest = 0;
  const auto enter = [&](const Value& v, std::size_t depth) {
    if (const Array* a = v.if_array()) {
      deepest = std::max(deepest, depth + 1);
      // The member pair is null on both sides, so it compares equal and counts as exhausted once
      // the elements are done.
      pending.push_back({a->begin(), a->end(), nullptr, nullptr, depth + 1});
    } else if (const Object* o = v.if_object()) {
      deepest = std::max(deepest, depth + 1);
      pending.push_back({nullptr, nullptr, o->begin(), o->end(), depth + 1});
    }
  };
  enter(value, 0);
  while (!pending.empty()) {
    Pending& top = pending.back();
    // Read before calling enter, which may push and so leave `top` dangling. The cursor is also
    // advanced before the call, so the walk resumes at the next child.
    const std::size_t depth = top.depth;
    if (top.next != top.end) {
      enter(*top.next++, depth);
    } else if (top.next_member != top.end_member) {
      enter((top.next_member++)->value, depth);
    } else {
      pending.pop_back();
    }
  }
  return deepest;
}

}  // namespace zintu::json
