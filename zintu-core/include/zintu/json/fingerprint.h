#pragma once
// Fingerprints of described values: a 128-bit hash of a value's parts, walked
// through its description (TypeOps::print in codec.h), for telling cheaply
// whether a value's written text may have changed without writing it.
//
// The parts of a value determine its written text: every part is
// self-delimiting (numbers of fixed width, texts and collections led by their
// length, optionals and variants by what they hold), so two values with the
// same parts write the same text, and two texts differ only when their parts
// do. A type the walk does not know is given by its written text.
//
// The hash is keyed with 192 random bytes drawn once per process, so that no
// one who chooses a value can aim at the fingerprint of another: prints are
// only compared within the process that made them, never stored. Two
// different values share a fingerprint with a chance of about 2^-128.
//
//   json::Printer p;
//   json::print(p, json::kOps<Task>, &task);
//   json::Fingerprint before = p.finish();
//
// A Printer is used by one thread at a time; finish() leaves it ready for
// the next value.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zintu::json {

struct Fingerprint {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

//! Gathers the parts of one value and hashes them.
class Printer {
 public:
  Printer() = default;
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;
  ~Printer() { delete[] parts_; }

  void add(std::uint64_t v) { add_bytes(&v, sizeof v); }
  //! A small number of one byte: a flag, an optional's presence, a variant's index.
  void add_tag(std::uint8_t v) {
    if (room_ == used_) grow(1);
    parts_[used_++] = static_cast<char>(v);
  }
  void add_bytes(const void* data, std::size_t size) {
    if (size > room_ - used_) grow(size);
    std::memcpy(parts_ + used_, data, size);
    used_ += size;
  }
  //! A text, led by its length; a long one stands in the parts by its own
  //! fingerprint, so that its bytes are not copied.
  void add_text(std::string_view text) {
    add(text.size());
    if (text.size() <= kCopiedText) {
      add_bytes(text.data(), text.size());
    } else {
      add_long_text(text);
    }
  }
  //! The fingerprint of the parts added since the last call.
  Fingerprint finish();

 private:
  static constexpr std::size_t kCopiedText = 256;
  void add_long_text(std::string_view text);
  void grow(std::size_t more);

  char* parts_ = nullptr;
  std::size_t used_ = 0;
  std::size_t room_ = 0;
};

}  // namespace zintu::json
