// Opt-in isolation of failing units: after some time-outs in a row a unit is held down for a
// growing, bounded while, its requests failing at once, one probe at a time checking whether it
// is back.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "data_unit/common/pdu.hpp"

namespace tessaly::engine {

struct IsolationPolicy {
  std::uint32_t after = 0;  // time-outs in a row that isolate a unit; 0: never
  std::chrono::milliseconds hold{1000};       // the first wait before a probe
  std::chrono::milliseconds max_hold{60000};  // the wait doubles after each failed probe, to this
};

// Thread-safe; a few atomic-free steps under a mutex per request, taken only while isolation is
// on.
class UnitHealth {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Admit : std::uint8_t {
    Go,      // the unit is up (or isolation is off)
    Probe,   // the unit is down, and this request checks whether it is back
    Refuse,  // the unit is down: the request fails at once
  };

  void set_policy(const IsolationPolicy& policy) {
    std::lock_guard lock(mutex_);
    policy_ = policy;
    if (policy.after == 0) units_ = {};
    on_.store(policy.after != 0, std::memory_order_relaxed);
  }
  // Read without the lock on every request: off costs nothing.
  bool enabled() const { return on_.load(std::memory_order_relaxed); }

  // Whether a request to `unit` may go; `retry_at` says when a refused one's unit is next probed.
  Admit admit(core::UnitId unit, Clock::time_point now, Clock::time_point* retry_at = nullptr) {
    std::lock_guard lock(mutex_);
    Unit& u = units_[unit];
    if (policy_.after == 0 || !u.down) return Admit::Go;
    if (!u.probing && now >= u.retry_at) {
      u.probing = true;
      return Admit::Probe;
    }
    ++refused_;
    if (retry_at) *retry_at = u.retry_at;
    return Admit::Refuse;
  }

  // The unit answered (an exception or a malformed answer is an answer too): true when that
  // brings it back up.
  bool answered(core::UnitId unit) {
    std::lock_guard lock(mutex_);
    Unit& u = units_[unit];
    u.failures = 0;
    u.probing = false;
    if (!u.down) return false;
    u.down = false;
    return true;
  }

  // A request to the unit timed out: true when that takes it down.
  bool timed_out(core::UnitId unit, bool probe, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (policy_.after == 0) return false;
    Unit& u = units_[unit];
    ++u.failures;
    if (u.down) {
      if (probe) {
        u.probing = false;
        u.hold = std::min(2 * u.hold, policy_.max_hold);
        u.retry_at = now + u.hold;
      }
      return false;
    }
    if (u.failures < policy_.after) return false;
    u.down = true;
    u.probing = false;
    u.hold = std::min(policy_.hold, policy_.max_hold);
    u.retry_at = now + u.hold;
    ++isolations_;
    return true;
  }

  // A probe ended without telling anything (cancelled, the connection lost): the next request
  // probes instead.
  void probe_ended(core::UnitId unit) {
    std::lock_guard lock(mutex_);
    units_[unit].probing = false;
  }

  std::uint64_t isolations() const {
    std::lock_guard lock(mutex_);
    return isolations_;
  }
  std::uint64_t refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
  }

 private:
  struct Unit {
    std::uint32_t failures = 0;
    bool down = false;
    bool probing = false;
    std::chrono::milliseconds hold{0};
    Clock::time_point retry_at{};
  };

  std::atomic<bool> on_{false};
  mutable std::mutex mutex_;
  IsolationPolicy policy_;
  std::array<Unit, 256> units_{};
  std::uint64_t isolations_ = 0, refused_ = 0;
};

}  // namespace tessaly::engine
