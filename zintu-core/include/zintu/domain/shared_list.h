#pragma once
// A list whose elements are shared between the copies of a state until one
// of them changes it: copying the list costs a reference, and the first
// change of a shared list copies its elements into a list of its own. The
// store keeps the state readers see and the state a commit changes side by
// side; with the large lists shared, keeping both costs what the commit
// changed, and a list both still share is unchanged without a look at its
// elements.
//
// Reading is a std::vector's (const access, contiguous: it converts to a
// const std::vector and a std::span). Changing goes through edit(), which
// gives the vector to change, or the shortcuts below built on it; a
// non-const list never copies its elements for a read, as no access to an
// element is non-const but through edit().

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace zintu::domain {

template <class T>
class SharedList {
 public:
  using shared_vector_type = std::vector<T>;
  using value_type = T;
  using size_type = std::size_t;
  using const_iterator = typename std::vector<T>::const_iterator;
  using iterator = const_iterator;
  using const_reverse_iterator = typename std::vector<T>::const_reverse_iterator;
  using reference = const T&;
  using const_reference = const T&;

  SharedList() = default;
  SharedList(std::vector<T> items) { adopt(std::move(items)); }  // NOLINT: a vector is a list
  SharedList(std::initializer_list<T> items) { adopt(std::vector<T>(items)); }
  SharedList(const SharedList&) = default;
  SharedList(SharedList&& other) noexcept : items_(std::move(other.items_)) {}
  SharedList& operator=(const SharedList&) = default;
  SharedList& operator=(SharedList&& other) noexcept {
    items_ = std::move(other.items_);
    return *this;
  }
  SharedList& operator=(std::vector<T> items) {
    items_.reset();
    adopt(std::move(items));
    return *this;
  }
  SharedList& operator=(std::initializer_list<T> items) { return *this = std::vector<T>(items); }

  const std::vector<T>& items() const { return items_ ? *items_ : empty_items(); }
  operator const std::vector<T>&() const { return items(); }  // NOLINT: read as a vector
  operator std::span<const T>() const { return items(); }     // NOLINT

  const_iterator begin() const { return items().begin(); }
  const_iterator end() const { return items().end(); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  const_reverse_iterator rbegin() const { return items().rbegin(); }
  const_reverse_iterator rend() const { return items().rend(); }
  std::size_t size() const { return items_ ? items_->size() : 0; }
  bool empty() const { return size() == 0; }
  const T* data() const { return items().data(); }
  const T& operator[](std::size_t i) const { return items()[i]; }
  const T& front() const { return items().front(); }
  const T& back() const { return items().back(); }

  //! The vector to change: this list's own, its elements copied first when
  //! another list shares them.
  std::vector<T>& edit() {
    if (!items_) {
      items_ = std::make_shared<std::vector<T>>();
    } else if (items_.use_count() != 1) {
      items_ = std::make_shared<std::vector<T>>(*items_);
    } else {
      // The last other holder's reads come before these writes.
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *items_;
  }
  void push_back(const T& item) { edit().push_back(item); }
  void push_back(T&& item) { edit().push_back(std::move(item)); }
  template <class... A>
  T& emplace_back(A&&... args) {
    return edit().emplace_back(std::forward<A>(args)...);
  }
  void pop_back() { edit().pop_back(); }
  // Positions are taken as offsets before the elements are copied, so that
  // an iterator of the shared elements names the same place in the copy.
  void erase(const_iterator at) {
    const auto k = at - begin();
    std::vector<T>& own = edit();
    own.erase(own.begin() + k);
  }
  void erase(const_iterator first, const_iterator last) {
    const auto from = first - begin();
    const auto to = last - begin();
    std::vector<T>& own = edit();
    own.erase(own.begin() + from, own.begin() + to);
  }
  void insert(const_iterator at, T item) {
    const auto k = at - begin();
    std::vector<T>& own = edit();
    own.insert(own.begin() + k, std::move(item));
  }
  void clear() { items_.reset(); }

  //! Whether both lists hold the very same elements (not merely equal ones).
  bool shares(const SharedList& other) const { return items_ == other.items_; }

  friend bool operator==(const SharedList& a, const SharedList& b) {
    return a.items_ == b.items_ || a.items() == b.items();
  }
  friend bool operator==(const SharedList& a, const std::vector<T>& b) { return a.items() == b; }

 private:
  static const std::vector<T>& empty_items() {
    static const std::vector<T> none;
    return none;
  }
  void adopt(std::vector<T> items) {
    if (!items.empty()) items_ = std::make_shared<std::vector<T>>(std::move(items));
  }

  // None while empty.
  std::shared_ptr<std::vector<T>> items_;
};

}  // namespace zintu::domain
