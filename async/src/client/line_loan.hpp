// Who may use a serial line right now: its task, or the one blocking caller it lent the line to.
#pragma once

#include <atomic>
#include <cstdint>

namespace tessaly::engine {

// One word settles who holds the line, and with it everything the loan carries (the line, the
// request on it, the bytes read so far):
//
//   Kept     the task holds it (on its strand);
//   Offered  the task has nothing for the line and lends it to whichever caller takes it first;
//   a key    the caller whose exchange has that key (its reply slot's address) holds it, and
//            with the low bit set the task wants it back.
//
// The task offers with a release store once the loan is filled in; a caller takes with an
// acquiring compare-and-swap, and gives back with a release store (Offered again when the task
// has nothing to learn from the exchange, Kept otherwise, and then the task is told through its
// executor). A line given back Kept is the task's once that message has come, never before.
class LineLoan {
 public:
  using Key = std::uintptr_t;
  static constexpr Key kKept = 0, kOffered = 2, kRecalled = 1;

  // Task: lends the line.
  void offer() { word_.store(kOffered, std::memory_order_release); }
  // Task: wants the line back. True when it has it now (it was not taken); false when a caller
  // holds it, which now finds it recalled and gives it back Kept.
  bool recall() {
    Key seen = word_.load(std::memory_order_acquire);
    for (;;) {
      if (seen == kKept) return false;  // given back Kept: the message is on its way
      if (seen == kOffered) {
        if (word_.compare_exchange_weak(seen, kKept, std::memory_order_acq_rel)) return true;
        continue;
      }
      if ((seen & kRecalled) != 0) return false;
      if (word_.compare_exchange_weak(seen, seen | kRecalled, std::memory_order_acq_rel))
        return false;
    }
  }

  // Task: whether a caller gave the line back (the message saying so may still be on its way).
  bool given_back() const { return word_.load(std::memory_order_acquire) == kKept; }

  // Caller: takes the offered line for the exchange `key` (even, not kOffered).
  bool take(Key key) {
    Key offered = kOffered;
    return word_.compare_exchange_strong(offered, key, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }
  // Caller: whether the exchange `key` holds the line (recalled or not).
  bool holds(Key key) const { return (word_.load(std::memory_order_acquire) & ~kRecalled) == key; }
  bool recalled(Key key) const { return word_.load(std::memory_order_acquire) == (key | kRecalled); }
  // Caller holding the line: offers it on to the next caller, unless the task wants it back.
  bool pass_on(Key key) {
    Key held = key;
    return word_.compare_exchange_strong(held, kOffered, std::memory_order_release,
                                         std::memory_order_relaxed);
  }
  // Caller holding the line: gives it back to the task, which it must then tell.
  void give_back() { word_.store(kKept, std::memory_order_release); }
  // Whether some caller holds the line (for the count of requests owed; a glance, no more).
  bool taken() const {
    const Key seen = word_.load(std::memory_order_relaxed);
    return seen != kKept && seen != kOffered;
  }

 private:
  std::atomic<Key> word_{kKept};
};

}  // namespace tessaly::engine
