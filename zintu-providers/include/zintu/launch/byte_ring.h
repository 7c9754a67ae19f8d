#pragma once
// A byte buffer that keeps only the newest bytes: the tail of a helper's or a
// provider's error output. A plain value; one thread at a time.

#include <cstddef>
#include <string>
#include <string_view>

namespace zintu::providers {

class ByteRing {
 public:
  explicit ByteRing(std::size_t capacity) : capacity_(capacity) {}
  //! Appends, dropping the oldest bytes beyond the capacity.
  void push(std::string_view bytes);
  //! The kept bytes, oldest first.
  std::string bytes() const;
  std::size_t size() const { return data_.size(); }

 private:
  std::size_t capacity_;
  std::string data_;  // a ring once full; start_ is its oldest byte
  std::size_t start_ = 0;
};

//! The ring's bytes, oldest first, as text with invalid UTF-8 replaced.
std::string ring_to_text(const ByteRing& ring);

}  // namespace zintu::providers
