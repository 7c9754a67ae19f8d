#pragma once
// Thread names. Linux keeps at most 15 bytes of a name, so each name is
// checked at compile time to fit. Names in use (keep them distinct):
// "stdin-reader", "helper-write", "parent-watch", "helper-task",
// "fixture-reader", "recognizer", "espeak", "speech-out".

#include <cstddef>

namespace zintu::voice::platform {

class ThreadName {
 public:
  template <std::size_t N>
  consteval ThreadName(const char (&text)[N]) : text_(text) {  // NOLINT: implicit by design
    static_assert(N - 1 <= 15, "a thread name holds at most 15 bytes");
  }
  const char* c_str() const { return text_; }

 private:
  const char* text_;
};

//! Names the calling thread.
void name_thread(ThreadName name);

}  // namespace zintu::voice::platform
