#pragma once
// A list whose elements are shared one by one between the copies of a state:
// copying the list costs a reference; the first change of a copy copies its
// index (a pointer per element), and changing, adding or removing one
// element costs that element and the index, never a copy of the others. The
// store keeps the state readers see and the state a commit changes side by
// side; with the lists shared per element, keeping both costs what the
// commit changed, and an element both still share is the very same object
// (same address), so it is unchanged without a look at its fields.
//
// Reading is const and random access (iterators, operator[], front, back);
// an element is reached through its own pointer, so there is no contiguous
// data(). Changing goes through edit(i) or the shortcuts below: a reference
// edit() gives is this list's own element, valid until the list is copied or
// changed otherwise. Do not keep it across a copy of the list (or of the
// state holding it): the copy shares that element, and a write through the
// old reference would show in both.

#include <algorithm>
#include <atomic>
#include <compare>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace zintu::domain {

template <class T>
class SharedList {
  using Entry = std::shared_ptr<T>;
  using Index = std::vector<Entry>;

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
    const T& operator*() const { return **at_; }
    const T* operator->() const { return at_->get(); }
    const T& operator[](difference_type n) const { return *at_[n]; }
    const_iterator& operator++() { return ++at_, *this; }
    const_iterator operator++(int) { return const_iterator(at_++); }
    const_iterator& operator--() { return --at_, *this; }
    const_iterator operator--(int) { return const_iterator(at_--); }
    const_iterator& operator+=(difference_type n) { return at_ += n, *this; }
    const_iterator& operator-=(difference_type n) { return at_ -= n, *this; }
    friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
    friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
    friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.at_ - b.at_; }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;
    friend auto operator<=>(const const_iterator&, const const_iterator&) = default;

   private:
    friend class SharedList;
    explicit const_iterator(typename Index::const_iterator at) : at_(at) {}
    typename Index::const_iterator at_{};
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

  const_iterator begin() const { return const_iterator(entries().begin()); }
  const_iterator end() const { return const_iterator(entries().end()); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
  std::size_t size() const { return index_ ? index_->size() : 0; }
  bool empty() const { return size() == 0; }
  const T& operator[](std::size_t i) const { return *(*index_)[i]; }
  const T& front() const { return *index_->front(); }
  const T& back() const { return *index_->back(); }

  //! The i-th element to change: this list's own, copied first when another
  //! list shares it.
  T& edit(std::size_t i) {
    Entry& entry = own_index()[i];
    if (entry.use_count() != 1) {
      entry = std::make_shared<T>(std::as_const(*entry));
    } else {
      // The last other holder's reads come before these writes.
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *entry;
  }
  T& edit(const_iterator at) { return edit(static_cast<std::size_t>(at - begin())); }
  T& edit_back() { return edit(size() - 1); }

  void push_back(const T& item) { own_index().push_back(std::make_shared<T>(item)); }
  void push_back(T&& item) { own_index().push_back(std::make_shared<T>(std::move(item))); }
  template <class... A>
  T& emplace_back(A&&... args) {
    return *own_index().emplace_back(std::make_shared<T>(std::forward<A>(args)...));
  }
  void pop_back() { own_index().pop_back(); }
  // Positions are taken as offsets before the index is copied, so that an
  // iterator of the shared index names the same place in the copy.
  void erase(const_iterator at) {
    const auto k = at - begin();
    Index& own = own_index();
    own.erase(own.begin() + k);
  }
  void erase(const_iterator first, const_iterator last) {
    const auto from = first - begin();
    const auto to = last - begin();
    Index& own = own_index();
    own.erase(own.begin() + from, own.begin() + to);
  }
  void insert(const_iterator at, T item) {
    const auto k = at - begin();
    Index& own = own_index();
    own.insert(own.begin() + k, std::make_shared<T>(std::move(item)));
  }
  //! Removes the elements `remove` holds for; the index is copied only when
  //! one is removed. Returns how many were.
  template <class Pred>
  std::size_t erase_if(Pred remove) {
    std::size_t first = 0;
    while (first < size() && !remove(std::as_const((*this)[first]))) ++first;
    if (first == size()) return 0;
    Index& own = own_index();
    const std::size_t before = own.size();
    own.erase(std::remove_if(own.begin() + static_cast<std::ptrdiff_t>(first), own.end(),
                             [&](const Entry& e) { return remove(std::as_const(*e)); }),
              own.end());
    return before - own.size();
  }
  void clear() { index_.reset(); }

  //! Whether both lists are the very same elements in the same index (as a
  //! copy is until either changes), not merely equal ones.
  bool shares(const SharedList& other) const { return index_ == other.index_; }

  friend bool operator==(const SharedList& a, const SharedList& b) {
    if (a.index_ == b.index_) return true;
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const T& x = a[i];
      const T& y = b[i];
      if (&x != &y && !(x == y)) return false;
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
  Index& own_index() {
    if (!index_) {
      index_ = std::make_shared<Index>();
    } else if (index_.use_count() != 1) {
      index_ = std::make_shared<Index>(*index_);
    } else {
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *index_;
  }
  void adopt(std::vector<T> items) {
    if (items.empty()) return;
    auto index = std::make_shared<Index>();
    index->reserve(items.size());
    for (T& item : items) index->push_back(std::make_shared<T>(std::move(item)));
    index_ = std::move(index);
  }

  // None while empty.
  std::shared_ptr<Index> index_;
};

}  // namespace zintu::domain
