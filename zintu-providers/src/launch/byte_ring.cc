/*
 * Keeps the last capacity_ bytes pushed, overwriting the oldest once full.
 */
#include "zintu/launch/byte_ring.h"

#include "zintu/os/utf8.h"

namespace zintu::providers {

void ByteRing::push(std::string_view bytes) {
  if (capacity_ == 0) return;
  if (bytes.size() >= capacity_) {
    data_.assign(bytes.substr(bytes.size() - capacity_));
    start_ = 0;
    return;
  }
  for (char c : bytes) {
    if (data_.size() < capacity_) {
      data_.push_back(c);
    } else {
      data_[start_] = c;
      start_ = (start_ + 1) % capacity_;
    }
  }
}

// start_ marks the oldest byte: with capacity 3, "ab" then "cd" is stored as "dbc" with start_ 1
// and reads back as "bcd".
std::string ByteRing::bytes() const { return data_.substr(start_) + data_.substr(0, start_); }

std::string ring_to_text(const ByteRing& ring) { return os::utf8_lossy(ring.bytes()); }

}  // namespace zintu::providers
