// Single-use reply slot: one answer from the engine to one waiting caller, and the latest-value
// cell through which a task publishes a count.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>

namespace tessaly::engine {

// Shared between exactly one sender (the engine) and one receiver (the caller). Either side may
// go away first: an abandoned slot swallows the answer; a sender dropped without answering
// closes the slot, which the receiver sees.
template <typename T>
class ReplySlot {
 public:
  enum State : std::uint32_t { Empty, Filled, Closed, Abandoned };

  // Runs on the sender's thread once the slot is filled or closed; set before the sender can
  // answer (that is, before the slot is handed to the engine).
  void on_ready(std::function<void()> callback) { callback_ = std::move(callback); }

  // Sender: stores the answer unless the receiver has given up. True if it was delivered.
  bool fulfil(T value) {
    if (state_.load(std::memory_order_acquire) != Empty) return false;
    value_.emplace(std::move(value));
    return finish(Filled);
  }
  // Sender: gives up without an answer.
  void close() { finish(Closed); }

  // Receiver: gives up. False when the answer (or the close) won the race and can be taken.
  bool abandon() {
    std::uint32_t expected = Empty;
    if (!state_.compare_exchange_strong(expected, Abandoned, std::memory_order_acq_rel))
      return false;
    if (hook_flags_.fetch_or(kAbandoned, std::memory_order_acq_rel) & kHookSet) abandon_hook_();
    return true;
  }

  // Sender: `hook` runs once the receiver gives up (at once, here, if it already has), on the
  // receiver's thread otherwise. Set at most once; it must be short and must not block.
  void on_abandon(std::function<void()> hook) {
    abandon_hook_ = std::move(hook);
    // Whichever of the two sides comes second runs the hook, so it runs exactly once.
    if (hook_flags_.fetch_or(kHookSet, std::memory_order_acq_rel) & kAbandoned) abandon_hook_();
  }

  State state() const { return static_cast<State>(state_.load(std::memory_order_acquire)); }
  // Receiver, after state() is Filled.
  T take() { return std::move(*value_); }

  // Receiver: blocks until filled or closed, or until `deadline`; returns the state then.
  template <typename Clock, typename Duration>
  State wait_until(std::chrono::time_point<Clock, Duration> deadline) {
    for (;;) {
      const State s = wait_once(deadline);
      if (s != Empty || Clock::now() >= deadline) return s;
    }
  }
  // Receiver: as wait_until, but also returns (Empty) when nudged.
  template <typename Clock, typename Duration>
  State wait_once(std::chrono::time_point<Clock, Duration> deadline) {
    // The wake count is read before the state: a fill or a nudge after this read changes the
    // count, so the wait below cannot sleep through it.
    waiters_.fetch_add(1);
    const std::uint32_t seen = wakes_.load();
    const State s = state();
    const auto left = deadline - Clock::now();
    if (s == Empty && left > Duration::zero()) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&wakes_), FUTEX_WAIT_PRIVATE, seen,
              &timeout, nullptr, 0);
    }
    waiters_.fetch_sub(1);
    return state();
  }
  // Wakes a receiver blocked in wait_once without an answer (a caller may read for itself now).
  void nudge() { wake(); }

  // Sender: the request is held back from `since` for a cause not its own (the line kept for
  // another request's late answer); until release, its deadline moves with the clock.
  void hold(std::chrono::steady_clock::time_point since) {
    held_since_ns_.store(since.time_since_epoch().count(), std::memory_order_release);
  }
  void release(std::chrono::steady_clock::time_point at) {
    const auto since = held_since_ns_.exchange(0, std::memory_order_acq_rel);
    if (since != 0) credit_ns_.fetch_add(at.time_since_epoch().count() - since);
  }
  // Receiver: how far the deadline has moved by now (zero unless the sender held it back; the
  // clock is read only while it holds it).
  std::chrono::nanoseconds credit() const {
    const auto since = held_since_ns_.load(std::memory_order_acquire);
    const auto held =
        since != 0 ? std::chrono::steady_clock::now().time_since_epoch().count() - since : 0;
    return std::chrono::nanoseconds(credit_ns_.load(std::memory_order_acquire) + held);
  }

 private:
  void wake() {
    wakes_.fetch_add(1);
    if (waiters_.load() != 0)
      syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&wakes_), FUTEX_WAKE_PRIVATE, INT_MAX,
              nullptr, nullptr, 0);
  }

  bool finish(State to) {
    std::uint32_t expected = Empty;
    if (!state_.compare_exchange_strong(expected, to)) return false;
    wake();
    if (callback_) callback_();
    return true;
  }

  static constexpr std::uint8_t kHookSet = 1, kAbandoned = 2;

  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  std::atomic<std::uint32_t> state_{Empty};
  std::atomic<std::uint32_t> waiters_{0};
  std::atomic<std::uint32_t> wakes_{0};  // counts fills and nudges: the word waiters sleep on
  std::atomic<std::uint8_t> hook_flags_{0};
  std::atomic<std::int64_t> held_since_ns_{0};  // in steady_clock ticks; 0 while not held
  std::atomic<std::int64_t> credit_ns_{0};
  std::optional<T> value_;
  std::function<void()> callback_;
  std::function<void()> abandon_hook_;
};

// The engine's end of a slot: answers at most once, and closes the slot if dropped unanswered.
template <typename T>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<ReplySlot<T>> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      drop();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ~ReplySender() { drop(); }

  void send(T value) {
    if (auto slot = std::move(slot_)) slot->fulfil(std::move(value));
  }
  explicit operator bool() const { return slot_ != nullptr; }
  // The slot it answers, by address: names the exchange while the slot lives.
  const void* slot() const { return slot_.get(); }
  // True once the receiver has given up waiting.
  bool abandoned() const { return slot_ && slot_->state() == ReplySlot<T>::Abandoned; }
  // See ReplySlot::on_abandon.
  void on_abandon(std::function<void()> hook) {
    if (slot_) slot_->on_abandon(std::move(hook));
  }
  // See ReplySlot::hold and release.
  void hold(std::chrono::steady_clock::time_point since) {
    if (slot_) slot_->hold(since);
  }
  void release(std::chrono::steady_clock::time_point at) {
    if (slot_) slot_->release(at);
  }

 private:
  void drop() {
    if (auto slot = std::move(slot_)) slot->close();
  }
  std::shared_ptr<ReplySlot<T>> slot_;
};

// Latest-value cell: the writer publishes, readers see the most recent value without waiting.
template <typename T>
class LatestValue {
 public:
  void publish(T value) { value_.store(value, std::memory_order_release); }
  T latest() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<T> value_{};
};

}  // namespace tessaly::engine
