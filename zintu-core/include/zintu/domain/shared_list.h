#pragma once
// A list whose elements are shared in chunks between the copies of a state:
// copying the list costs a reference; the first change of a copy copies its
// index (a pointer and a count per chunk), and changing or removing one
// element copies that element's chunk and the index, never the other chunks.
// Appending copies nothing: the elements a list holds are the first `count`
// of its chunk, and a list appends in the room after them, in place, when no
// other list sharing the chunk has appended there first. The store keeps the
// state readers see and the state a commit changes side by side; with the
// lists shared in chunks, keeping both costs about what the commit changed,
// and an element in a chunk both still share is the very same object (same
// address), so it is unchanged without a look at its fields. Chunks rather
// than single elements: a separate allocation and index entry per element
// would cost more memory at rest than sharing saves.
//
// Reading is const and random access (iterators, operator[], front, back);
// the elements are not contiguous, so there is no data(). Changing goes
// through edit(i) or the shortcuts below: a reference edit() gives is this
// list's own element, valid until the list is copied or changed otherwise.
// Do not keep it across a copy of the list (or of the state holding it): the
// copy shares that element, and a write through the old reference would show
// in both. Appending never moves the elements already there.
//
// Copies of one list may be read and changed on different threads, each copy
// by one thread at a time, as values are.

#include <algorithm>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zintu::domain {

template <class T>
class SharedList {
 public:
  //! The most elements one chunk holds: about 4 KiB of them, 4 to 32. A
  //! change copies at most this many.
  static constexpr std::size_t kChunk = std::clamp<std::size_t>(4096 / sizeof(T), 4, 32);

 private:
  // Room for kChunk elements, built from the front. The lists sharing a
  // chunk each hold a first part of it; `taken` counts the elements built,
  // and so the longest of those parts. A list appends in place only when its
  // part ends at `taken` (no other list has appended after it), which it
  // claims by moving `taken` on.
  class Chunk {
   public:
    Chunk() noexcept {}  // the room left as it is
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;
    ~Chunk() { truncate(0); }

    T& at(std::size_t i) { return *std::launder(reinterpret_cast<T*>(room_) + i); }
    const T& at(std::size_t i) const { return *std::launder(reinterpret_cast<const T*>(room_) + i); }
    //! Builds the element after the first `n` when no list has appended
    //! there yet; none when another has.
    template <class... A>
    T* append(std::size_t n, A&&... args) {
      auto expected = static_cast<std::uint32_t>(n);
      if (n == kChunk || !taken_.compare_exchange_strong(expected, expected + 1, std::memory_order_acq_rel)) {
        return nullptr;
      }
      try {
        return ::new (static_cast<void*>(room_ + n * sizeof(T))) T(std::forward<A>(args)...);
      } catch (...) {
        // No other list holds n + 1 elements, so none can have gone on.
        taken_.store(expected, std::memory_order_relaxed);
        throw;
      }
    }
    //! Destroys the elements after the first `n`: only for the chunk's one holder.
    void truncate(std::size_t n) {
      for (std::size_t i = taken_.load(std::memory_order_relaxed); i > n; --i) at(i - 1).~T();
      taken_.store(static_cast<std::uint32_t>(std::min<std::size_t>(n, taken_.load(std::memory_order_relaxed))),
                   std::memory_order_relaxed);
    }

   private:
    std::atomic<std::uint32_t> taken_{0};
    alignas(T) std::byte room_[kChunk * sizeof(T)];
  };
  using ChunkPtr = std::shared_ptr<Chunk>;
  struct Index {
    std::vector<ChunkPtr> chunks;  // none empty
    //! ends[c]: how many elements this list holds in chunks 0..c together.
    std::vector<std::size_t> ends;
    std::size_t count(std::size_t c) const { return ends[c] - (c == 0 ? 0 : ends[c - 1]); }
  };

 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const T&;
  using const_reference = const T&;

  //! Random access over the elements, const.
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    const T& operator*() const { return std::as_const(*ix_->chunks[c_]).at(o_); }
    const T* operator->() const { return &**this; }
    const T& operator[](difference_type n) const { return *(*this + n); }
    const_iterator& operator++() {
      if (++o_ == ix_->count(c_)) {
        ++c_;
        o_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    const_iterator& operator--() {
      if (o_ == 0) {
        --c_;
        o_ = ix_->count(c_) - 1;
      } else {
        --o_;
      }
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator was = *this;
      --*this;
      return was;
    }
    const_iterator& operator+=(difference_type n) {
      if (n != 0) *this = locate(*ix_, static_cast<std::size_t>(position() + n));
      return *this;
    }
    const_iterator& operator-=(difference_type n) { return *this += -n; }
    friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
    friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
    friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return a.position() - b.position();
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.c_ == b.c_ && a.o_ == b.o_; }
    friend std::strong_ordering operator<=>(const const_iterator& a, const const_iterator& b) {
      if (auto c = a.c_ <=> b.c_; c != 0) return c;
      return a.o_ <=> b.o_;
    }

   private:
    friend class SharedList;
    const_iterator(const Index* ix, std::size_t c, std::size_t o) : ix_(ix), c_(c), o_(o) {}
    difference_type position() const {
      return static_cast<difference_type>((c_ == 0 ? 0 : ix_->ends[c_ - 1]) + o_);
    }
    const Index* ix_ = nullptr;
    std::size_t c_ = 0;  // the chunk; the chunks' count at the end
    std::size_t o_ = 0;  // the place in the chunk
  };
  using iterator = const_iterator;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  SharedList() = default;
  SharedList(std::vector<T> items) { adopt(std::move(items)); }  // NOLINT: a vector is a list
  SharedList(std::initializer_list<T> items) { adopt(std::vector<T>(items)); }
  SharedList(const SharedList&) = default;
  SharedList(SharedList&& other) noexcept : index_(std::move(other.index_)) {}
  SharedList& operator=(const SharedList&) = default;
  SharedList& operator=(SharedList&& other) noexcept {
    index_ = std::move(other.index_);
    return *this;
  }
  SharedList& operator=(std::vector<T> items) {
    index_.reset();
    adopt(std::move(items));
    return *this;
  }
  SharedList& operator=(std::initializer_list<T> items) { return *this = std::vector<T>(items); }

  const_iterator begin() const { return const_iterator(&entries(), 0, 0); }
  const_iterator end() const { return const_iterator(&entries(), entries().chunks.size(), 0); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
  std::size_t size() const { return index_ && !index_->ends.empty() ? index_->ends.back() : 0; }
  bool empty() const { return size() == 0; }
  const T& operator[](std::size_t i) const { return *locate(*index_, i); }
  const T& at(std::size_t i) const {
    if (i >= size()) throw std::out_of_range("SharedList::at");
    return (*this)[i];
  }
  const T& front() const { return std::as_const(*index_->chunks.front()).at(0); }
  const T& back() const { return *(end() - 1); }

  //! The i-th element to change: this list's own, its chunk copied first
  //! when another list shares it.
  T& edit(std::size_t i) {
    const const_iterator at = locate(*index_, i);
    return own_chunk(at.c_).at(at.o_);
  }
  T& edit(const_iterator at) { return edit(static_cast<std::size_t>(at - begin())); }
  T& edit_back() { return edit(size() - 1); }

  void push_back(const T& item) { emplace_back(item); }
  void push_back(T&& item) { emplace_back(std::move(item)); }
  template <class... A>
  T& emplace_back(A&&... args) {
    Index& own = own_index();
    if (!own.chunks.empty()) {
      const std::size_t last = own.chunks.size() - 1;
      const std::size_t n = own.count(last);
      ChunkPtr& chunk = own.chunks[last];
      // The arguments are used only once an element is built from them.
      if (n < kChunk && chunk.use_count() != 1) {
        if (T* added = chunk->append(n, std::forward<A>(args)...)) {
          ++own.ends.back();
          return *added;
        }
      }
      if (n < kChunk) {
        // Another list appended after this one's part: a copy of the part.
        Chunk& mine = own_chunk(last);
        T* added = mine.append(n, std::forward<A>(args)...);
        ++own.ends.back();
        return *added;
      }
    }
    auto chunk = std::make_shared<Chunk>();
    T* added = chunk->append(0, std::forward<A>(args)...);
    own.chunks.push_back(std::move(chunk));
    own.ends.push_back(own.ends.empty() ? 1 : own.ends.back() + 1);
    return *added;
  }
  void pop_back() {
    Index& own = own_index();
    const std::size_t last = own.chunks.size() - 1;
    const std::size_t n = own.count(last);
    if (n == 1) {
      own.chunks.pop_back();
      own.ends.pop_back();
      if (own.chunks.empty()) index_.reset();
      return;
    }
    // A shared chunk keeps the element for the lists that still hold it.
    if (own.chunks[last].use_count() == 1) own.chunks[last]->truncate(n - 1);
    --own.ends.back();
  }
  // Positions are taken as offsets before the index is copied, so that an
  // iterator of the shared index names the same place in the copy.
  void erase(const_iterator at) { erase(at, at + 1); }
  void erase(const_iterator first, const_iterator last) {
    const auto from = static_cast<std::size_t>(first - begin());
    const auto to = static_cast<std::size_t>(last - begin());
    if (from == to) return;
    remove_where([&](const T&, std::size_t at) { return from <= at && at < to; }, locate(*index_, from).c_);
  }
  void insert(const_iterator at, T item) {
    const auto k = static_cast<std::size_t>(at - begin());
    if (k == size()) {
      push_back(std::move(item));
      return;
    }
    const const_iterator place = locate(*index_, k);
    Index& own = own_index();
    std::vector<T> items = take_out(own, place.c_);
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(place.o_), std::move(item));
    std::vector<ChunkPtr> chunks(std::make_move_iterator(own.chunks.begin()),
                                 std::make_move_iterator(own.chunks.begin() + static_cast<std::ptrdiff_t>(place.c_)));
    std::vector<std::size_t> counts;
    for (std::size_t c = 0; c < place.c_; ++c) counts.push_back(own.count(c));
    pack(items, chunks, counts);
    for (std::size_t c = place.c_ + 1; c < own.chunks.size(); ++c) {
      chunks.push_back(std::move(own.chunks[c]));
      counts.push_back(own.count(c));
    }
    set_chunks(own, std::move(chunks), counts);
  }
  //! Exchanges the places of two elements.
  void swap_elements(std::size_t i, std::size_t j) {
    if (i == j) return;
    T& a = edit(i);
    T& b = edit(j);
    using std::swap;
    swap(a, b);
  }
  //! Removes the elements `remove` holds for; the index and a chunk are
  //! copied only when one of its elements is removed. Returns how many were.
  template <class Pred>
  std::size_t erase_if(Pred remove) {
    return remove_where([&](const T& e, std::size_t) { return remove(e); }, 0);
  }
  void clear() { index_.reset(); }

  //! Whether both lists are the very same elements in the same index (as a
  //! copy is until either changes), not merely equal ones.
  bool shares(const SharedList& other) const { return index_ == other.index_; }
  //! How many elements from the front this list holds as the very objects
  //! `other` holds at the same places (in the chunks both still share): all
  //! of them when the lists share(), else those in front of the first chunk
  //! that either changed, copied or appended to on its own.
  std::size_t shared_front(const SharedList& other) const {
    if (shares(other)) return size();
    const Index& a = entries();
    const Index& b = other.entries();
    std::size_t n = 0;
    for (std::size_t c = 0; c < a.chunks.size() && c < b.chunks.size() && a.chunks[c] == b.chunks[c]; ++c) {
      const std::size_t both = std::min(a.count(c), b.count(c));
      n += both;
      if (both != a.count(c) || both != b.count(c)) break;
    }
    return n;
  }

  friend bool operator==(const SharedList& a, const SharedList& b) {
    if (a.index_ == b.index_) return true;
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (&*x != &*y && !(*x == *y)) return false;
    }
    return true;
  }
  friend bool operator==(const SharedList& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  static const Index& empty_index() {
    static const Index none;
    return none;
  }
  const Index& entries() const { return index_ ? *index_ : empty_index(); }

  // Where position i (at most the size) is.
  static const_iterator locate(const Index& ix, std::size_t i) {
    const std::size_t n = ix.chunks.size();
    if (n == 0 || i >= ix.ends.back()) return const_iterator(&ix, n, 0);
    // With every chunk full, the chunk is found by division.
    std::size_t c = std::min(i / kChunk, n - 1);
    if (ix.ends[c] <= i || (c > 0 && ix.ends[c - 1] > i)) {
      c = static_cast<std::size_t>(std::upper_bound(ix.ends.begin(), ix.ends.end(), i) - ix.ends.begin());
    }
    return const_iterator(&ix, c, i - (c == 0 ? 0 : ix.ends[c - 1]));
  }

  Index& own_index() {
    if (!index_) {
      index_ = std::make_shared<Index>();
    } else if (index_.use_count() != 1) {
      index_ = std::make_shared<Index>(*index_);
    } else {
      // The last other holder's reads come before these writes.
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *index_;
  }
  // A new chunk holding the elements from `first` to `last`, copied or, from
  // move iterators, moved.
  template <class It>
  static ChunkPtr make_chunk(It first, It last) {
    auto chunk = std::make_shared<Chunk>();
    for (std::size_t n = 0; first != last; ++first, ++n) chunk->append(n, *first);
    return chunk;
  }
  // The c-th chunk to change, holding this list's part alone: copied first
  // when another index shares it.
  Chunk& own_chunk(std::size_t c) {
    Index& own = own_index();
    ChunkPtr& chunk = own.chunks[c];
    const std::size_t n = own.count(c);
    if (chunk.use_count() != 1) {
      const Chunk& shared = *chunk;
      ChunkPtr copy = std::make_shared<Chunk>();
      for (std::size_t i = 0; i < n; ++i) copy->append(i, shared.at(i));
      chunk = std::move(copy);
    } else {
      std::atomic_thread_fence(std::memory_order_acquire);
      chunk->truncate(n);  // what lists now gone appended after this one's part
    }
    return *chunk;
  }
  // This list's elements of chunk c, moved out when no other list shares the chunk.
  static std::vector<T> take_out(Index& own, std::size_t c) {
    std::vector<T> items;
    const std::size_t n = own.count(c);
    items.reserve(n + 1);
    Chunk& chunk = *own.chunks[c];
    if (own.chunks[c].use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      for (std::size_t i = 0; i < n; ++i) items.push_back(std::move(chunk.at(i)));
    } else {
      for (std::size_t i = 0; i < n; ++i) items.push_back(std::as_const(chunk).at(i));
    }
    return items;
  }
  // Appends `items` as full chunks (the last one as long as what is left).
  static void pack(std::vector<T>& items, std::vector<ChunkPtr>& chunks, std::vector<std::size_t>& counts) {
    for (std::size_t at = 0; at < items.size(); at += kChunk) {
      const std::size_t n = std::min(kChunk, items.size() - at);
      const auto from = items.begin() + static_cast<std::ptrdiff_t>(at);
      chunks.push_back(make_chunk(std::make_move_iterator(from), std::make_move_iterator(from + static_cast<std::ptrdiff_t>(n))));
      counts.push_back(n);
    }
  }
  void set_chunks(Index& own, std::vector<ChunkPtr> chunks, const std::vector<std::size_t>& counts) {
    if (chunks.empty()) {
      index_.reset();
      return;
    }
    own.chunks = std::move(chunks);
    own.ends.resize(counts.size());
    std::size_t total = 0;
    for (std::size_t c = 0; c < counts.size(); ++c) own.ends[c] = total += counts[c];
  }
  // Removes, from chunk `first` on, the elements `remove(element, position)`
  // holds for, asked once for each element in order; a chunk without one
  // stays as it is, shared or not.
  template <class Pred>
  std::size_t remove_where(Pred remove, std::size_t first) {
    if (!index_) return 0;
    std::size_t removed = 0;
    std::vector<ChunkPtr> chunks;
    std::vector<std::size_t> counts;
    std::vector<bool> drop;
    Index* own = nullptr;
    const std::size_t n = index_->chunks.size();
    for (std::size_t c = 0; c < n; ++c) {
      const Index& ix = own != nullptr ? *own : *index_;
      const std::size_t count = ix.count(c);
      std::size_t here = 0;
      if (c >= first) {
        const Chunk& chunk = *ix.chunks[c];
        const std::size_t start = c == 0 ? 0 : ix.ends[c - 1];
        drop.assign(count, false);
        for (std::size_t o = 0; o < count; ++o) {
          if (remove(chunk.at(o), start + o)) {
            drop[o] = true;
            ++here;
          }
        }
      }
      if (here == 0) {
        if (own != nullptr) {
          chunks.push_back(std::move(own->chunks[c]));
          counts.push_back(count);
        }
        continue;
      }
      if (own == nullptr) {
        own = &own_index();
        chunks.assign(std::make_move_iterator(own->chunks.begin()),
                      std::make_move_iterator(own->chunks.begin() + static_cast<std::ptrdiff_t>(c)));
        for (std::size_t k = 0; k < c; ++k) counts.push_back(own->count(k));
      }
      removed += here;
      std::vector<T> items = take_out(*own, c);
      std::size_t k = 0;
      std::erase_if(items, [&](const T&) { return drop[k++]; });
      pack(items, chunks, counts);
    }
    if (own != nullptr) set_chunks(*own, std::move(chunks), counts);
    return removed;
  }
  void adopt(std::vector<T> items) {
    if (items.empty()) return;
    auto index = std::make_shared<Index>();
    std::vector<std::size_t> counts;
    pack(items, index->chunks, counts);
    std::size_t total = 0;
    for (std::size_t n : counts) index->ends.push_back(total += n);
    index_ = std::move(index);
  }

  // None while empty.
  std::shared_ptr<Index> index_;
};

}  // namespace zintu::domain
