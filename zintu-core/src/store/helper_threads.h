#pragma once
// A few threads started once and kept, which take work beside a commit of a
// large state (the walk for its records' fingerprints, the search for its
// blob's pages). A thread started and ended for each commit would cost about
// as much as that work saves: each start and end changes the process's
// memory map, which every processor running one of its threads must then be
// told of. Idle, the threads wait without waking.

#include <functional>

namespace zintu::store {

class HelperThreads {
  struct Slot;

 public:
  //! Work handed to one helper, waited for by wait() or the destructor.
  class Handle {
   public:
    Handle() = default;
    Handle(Handle&& other) noexcept : slot_(other.slot_) { other.slot_ = nullptr; }
    Handle& operator=(Handle&& other) noexcept {
      if (this != &other) {
        wait();
        slot_ = other.slot_;
        other.slot_ = nullptr;
      }
      return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { wait(); }

    //! Whether a helper took the work.
    explicit operator bool() const { return slot_ != nullptr; }
    //! Returns once the work has run (at once for an empty handle).
    void wait();

   private:
    friend class HelperThreads;
    explicit Handle(Slot* slot) : slot_(slot) {}
    Slot* slot_ = nullptr;
  };

  //! The most helpers there are at once.
  static constexpr unsigned kMost = 4;

  //! Hands `work` to a helper that is free; an empty handle, the work not
  //! run, when every helper is busy or no thread could be started. `work`
  //! must not throw.
  static Handle start(std::function<void()> work);

 private:
  static Slot* const* slots();
};

}  // namespace zintu::store
