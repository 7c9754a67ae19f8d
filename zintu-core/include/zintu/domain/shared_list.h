#pragma once
// A list whose elements are shared in chunks of kChunk between the copies of
// a state: copying the list costs a reference; the first change of a copy
// copies its index (a pointer per chunk), and changing, adding or removing
// one element copies that element's chunk and the index, never the other
// chunks. The store keeps the state readers see and the state a commit
// changes side by side; with the lists shared in chunks, keeping both costs
// about what the commit changed, and an element in a chunk both still share
// is the very same object (same address), so it is unchanged without a look
// at its fields. Chunks rather than single elements: a separate allocation
// and index entry per element would cost more memory at rest than sharing
// saves.
//
// Reading is const and random access (iterators, operator[], front, back);
// the elements are not contiguous, so there is no data(). Changing goes
// through edit(i) or the shortcuts below: a reference edit() gives is this
// list's own element, valid until the list is copied or changed otherwise.
// Do not keep it across a copy of the list (or of the state holding it): the
// copy shares that element, and a write through the old reference would show
// in both. Appending never moves the elements already there.

#include <algorithm>
#include <atomic>
#include <compare>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zintu::domain {

template <class T>
class SharedList {
  using Chunk = std::vector<T>;  // never empty, at most kChunk elements
  using ChunkPtr = std::shared_ptr<Chunk>;
  struct Index {
    std::vector<ChunkPtr> chunks;
    //! ends[c]: how many elements chunks 0..c hold together.
    std::vector<std::size_t> ends;
  };

 public:
  //! The most elements one chunk holds: a change copies at most this many.
  static constexpr std::size_t kChunk = 32;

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
    const T& operator*() const { return (*ix_->chunks[c_])[o_]; }
    const T* operator->() const { return &**this; }
    const T& operator[](difference_type n) const { return *(*this + n); }
    const_iterator& operator++() {
      if (++o_ == ix_->chunks[c_]->size()) {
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
        o_ = ix_->chunks[c_]->size() - 1;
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
  const T& front() const { return index_->chunks.front()->front(); }
  const T& back() const { return index_->chunks.back()->back(); }

  //! The i-th element to change: this list's own, its chunk copied first
  //! when another list shares it.
  T& edit(std::size_t i) {
    const const_iterator at = locate(*index_, i);
    return own_chunk(at.c_)[at.o_];
  }
  T& edit(const_iterator at) { return edit(static_cast<std::size_t>(at - begin())); }
  T& edit_back() { return edit(size() - 1); }

  void push_back(const T& item) { emplace_back(item); }
  void push_back(T&& item) { emplace_back(std::move(item)); }
  template <class... A>
  T& emplace_back(A&&... args) {
    Index& own = own_index();
    if (own.chunks.empty() || own.chunks.back()->size() == kChunk) {
      auto chunk = std::make_shared<Chunk>();
      chunk->reserve(kChunk);
      T& added = chunk->emplace_back(std::forward<A>(args)...);
      own.chunks.push_back(std::move(chunk));
      own.ends.push_back(own.ends.empty() ? 1 : own.ends.back() + 1);
      return added;
    }
    // The last chunk has room for kChunk, so the elements stay where they are.
    T& added = own_chunk(own.chunks.size() - 1).emplace_back(std::forward<A>(args)...);
    ++own.ends.back();
    return added;
  }
  void pop_back() { erase(end() - 1); }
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
    Chunk& chunk = own_chunk(place.c_);
    chunk.insert(chunk.begin() + static_cast<std::ptrdiff_t>(place.o_), std::move(item));
    if (chunk.size() > kChunk) {
      // Split in halves, each with room to grow.
      auto second = std::make_shared<Chunk>();
      second->reserve(kChunk);
      const auto half = static_cast<std::ptrdiff_t>(chunk.size() / 2);
      second->assign(std::make_move_iterator(chunk.begin() + half), std::make_move_iterator(chunk.end()));
      chunk.erase(chunk.begin() + half, chunk.end());
      own.chunks.insert(own.chunks.begin() + static_cast<std::ptrdiff_t>(place.c_) + 1, std::move(second));
      own.ends.insert(own.ends.begin() + static_cast<std::ptrdiff_t>(place.c_), 0);
    }
    count_ends(own, place.c_);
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
  static void count_ends(Index& ix, std::size_t from) {
    std::size_t total = from == 0 ? 0 : ix.ends[from - 1];
    for (std::size_t c = from; c < ix.chunks.size(); ++c) ix.ends[c] = total += ix.chunks[c]->size();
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
  // The c-th chunk to change, copied first when another index shares it.
  Chunk& own_chunk(std::size_t c) {
    ChunkPtr& chunk = own_index().chunks[c];
    if (chunk.use_count() != 1) {
      auto copy = std::make_shared<Chunk>();
      copy->reserve(kChunk);
      copy->assign(chunk->begin(), chunk->end());
      chunk = std::move(copy);
    } else {
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *chunk;
  }
  // Removes, from chunk `first` on, the elements `remove(element, position)`
  // holds for, asked once for each element in order; a chunk without one
  // stays as it is, shared or not.
  template <class Pred>
  std::size_t remove_where(Pred remove, std::size_t first) {
    std::size_t removed = 0;
    std::vector<bool> drop;
    for (std::size_t c = first; index_ && c < index_->chunks.size(); ++c) {
      const Chunk& chunk = *index_->chunks[c];
      const std::size_t start = c == 0 ? 0 : index_->ends[c - 1];
      drop.assign(chunk.size(), false);
      std::size_t here = 0;
      for (std::size_t o = 0; o < chunk.size(); ++o) {
        if (remove(std::as_const(chunk[o]), start + o)) {
          drop[o] = true;
          ++here;
        }
      }
      if (here == 0) continue;
      removed += here;
      std::size_t k = 0;
      std::erase_if(own_chunk(c), [&](const T&) { return drop[k++]; });
    }
    if (removed == 0) return 0;
    Index& own = *index_;
    std::erase_if(own.chunks, [](const ChunkPtr& chunk) { return chunk->empty(); });
    if (own.chunks.empty()) {
      index_.reset();
    } else {
      own.ends.resize(own.chunks.size());
      count_ends(own, 0);
    }
    return removed;
  }
  void adopt(std::vector<T> items) {
    if (items.empty()) return;
    auto index = std::make_shared<Index>();
    index->chunks.reserve((items.size() + kChunk - 1) / kChunk);
    index->ends.reserve(index->chunks.capacity());
    for (std::size_t at = 0; at < items.size(); at += kChunk) {
      const std::size_t n = std::min(kChunk, items.size() - at);
      auto chunk = std::make_shared<Chunk>();
      // The last one with room for appending in place.
      chunk->reserve(at + n == items.size() ? kChunk : n);
      const auto from = items.begin() + static_cast<std::ptrdiff_t>(at);
      chunk->assign(std::make_move_iterator(from), std::make_move_iterator(from + static_cast<std::ptrdiff_t>(n)));
      index->chunks.push_back(std::move(chunk));
      index->ends.push_back(at + n);
    }
    index_ = std::move(index);
  }

  // None while empty.
  std::shared_ptr<Index> index_;
};

}  // namespace zintu::domain
