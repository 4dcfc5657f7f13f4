// What a client transport counts and, when asked, traces: one per ClientHandle, shared with its
// task, which reports every frame it sends and receives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/unit_health.hpp"
#include "data_unit/common/error.hpp"
#include "data_unit/common/pdu.hpp"

namespace tessaly::engine {

struct MonitorCounts {
  std::uint64_t requests = 0;    // frames sent
  std::uint64_t answers = 0;     // answers matched to their request, exceptions included
  std::uint64_t exceptions = 0;  // of those, device exceptions
  std::uint64_t timeouts = 0;    // requests given up at their time-out
  std::uint64_t losses = 0;      // connections (lines) lost, not closed by the user
  std::uint64_t rejected = 0;    // frames that failed their checksum or text rules
  std::uint64_t dropped = 0;     // well-formed frames that answered no request waiting
  std::uint64_t isolations = 0;  // units isolated after failing (opt-in)
  std::uint64_t refused = 0;     // requests failed at once because their unit was isolated
  std::uint64_t retries = 0;     // reads sent again after a time-out (opt-in)
  std::uint64_t bytes_sent = 0;  // whole frames
  std::uint64_t bytes_received = 0;
  std::uint64_t latency_total_ns = 0;  // over the answers
  std::uint64_t latency_max_ns = 0;
};

// One frame seen on the wire, kept for the binding to log.
struct TraceRecord {
  bool sent = false;
  std::optional<core::TransactionId> transaction_id;  // TCP only
  core::UnitId unit = 0;
  std::vector<std::uint8_t> bytes;
  std::optional<std::uint64_t> latency_ns;  // an answer matched to its request
  std::string note;  // why a received frame answered nothing: "rejected: ...", "dropped: ..."
};

// What a received frame was to the requests waiting.
enum class Received : std::uint8_t {
  Answer,    // it answered (or, broken, failed) a request
  Rejected,  // it failed its checksum or text rules
  Dropped,   // well-formed, it fitted no request waiting (late, another unit, another id)
};

class Monitor {
 public:
  using Clock = std::chrono::steady_clock;

  // `peer`: host:port or the line's device path, for the trace.
  explicit Monitor(std::string peer) : peer_(std::move(peer)) {}
  const std::string& peer() const { return peer_; }

  void sent(std::optional<core::TransactionId> id, core::UnitId unit,
            std::span<const std::uint8_t> frame) {
    requests_.fetch_add(1, std::memory_order_relaxed);
    bytes_sent_.fetch_add(frame.size(), std::memory_order_relaxed);
    if (tracing()) record({true, id, unit, {frame.begin(), frame.end()}, std::nullopt, {}});
  }

  // A frame received; `sent_at` when it answers a request sent then, `exception` when that
  // answer is the device's exception; `what` and `why` (a rejected frame's error) otherwise.
  void received(std::optional<core::TransactionId> id, core::UnitId unit,
                std::span<const std::uint8_t> frame, std::optional<Clock::time_point> sent_at,
                bool exception, Received what = Received::Answer, core::CoreError why = {}) {
    bytes_received_.fetch_add(frame.size(), std::memory_order_relaxed);
    if (what == Received::Rejected) rejected_.fetch_add(1, std::memory_order_relaxed);
    if (what == Received::Dropped) dropped_.fetch_add(1, std::memory_order_relaxed);
    std::optional<std::uint64_t> latency;
    if (sent_at) {
      latency = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - *sent_at).count());
      answers_.fetch_add(1, std::memory_order_relaxed);
      if (exception) exceptions_.fetch_add(1, std::memory_order_relaxed);
      latency_total_ns_.fetch_add(*latency, std::memory_order_relaxed);
      auto max = latency_max_ns_.load(std::memory_order_relaxed);
      while (*latency > max &&
             !latency_max_ns_.compare_exchange_weak(max, *latency, std::memory_order_relaxed)) {
      }
    }
    if (!tracing()) return;
    std::string note;
    if (what == Received::Rejected)
      note = "rejected: " + std::string(core::error_text(why).view());
    else if (what == Received::Dropped)
      note = "dropped: answers no request waiting";
    record({false, id, unit, {frame.begin(), frame.end()}, latency, std::move(note)});
  }

  void timed_out() { timeouts_.fetch_add(1, std::memory_order_relaxed); }
  // A read that timed out goes out again: attempt `attempt` (2 for the first retry) of at most
  // `attempts`; the trace notes it before the frame it sends.
  void retrying(core::UnitId unit, unsigned attempt, unsigned attempts) {
    retries_.fetch_add(1, std::memory_order_relaxed);
    if (tracing())
      record({true, std::nullopt, unit, {}, std::nullopt,
              "timed out: attempt " + std::to_string(attempt) + " of " +
                  std::to_string(attempts) + " follows"});
  }
  void lost() { losses_.fetch_add(1, std::memory_order_relaxed); }

  MonitorCounts counts() const {
    MonitorCounts c;
    c.requests = requests_.load(std::memory_order_relaxed);
    c.answers = answers_.load(std::memory_order_relaxed);
    c.exceptions = exceptions_.load(std::memory_order_relaxed);
    c.timeouts = timeouts_.load(std::memory_order_relaxed);
    c.losses = losses_.load(std::memory_order_relaxed);
    c.rejected = rejected_.load(std::memory_order_relaxed);
    c.dropped = dropped_.load(std::memory_order_relaxed);
    c.isolations = health_.isolations();
    c.refused = health_.refused();
    c.retries = retries_.load(std::memory_order_relaxed);
    c.bytes_sent = bytes_sent_.load(std::memory_order_relaxed);
    c.bytes_received = bytes_received_.load(std::memory_order_relaxed);
    c.latency_total_ns = latency_total_ns_.load(std::memory_order_relaxed);
    c.latency_max_ns = latency_max_ns_.load(std::memory_order_relaxed);
    return c;
  }

  bool tracing() const { return tracing_.load(std::memory_order_relaxed); }
  void set_tracing(bool on) {
    tracing_.store(on, std::memory_order_relaxed);
    if (!on) take_trace();
  }
  // The frames recorded since the last call, oldest first.
  std::vector<TraceRecord> take_trace() {
    std::lock_guard guard(trace_mutex_);
    std::vector<TraceRecord> out;
    out.swap(trace_);
    trace_waiting_.store(false, std::memory_order_relaxed);
    return out;
  }
  bool trace_waiting() const { return trace_waiting_.load(std::memory_order_relaxed); }

  // Whether the transport is connected (its line open).
  bool connected() const { return connected_.load(std::memory_order_acquire); }
  // True when the state changed; the task then calls report_state, with no lock held.
  bool set_connected(bool connected) {
    return connected_.exchange(connected, std::memory_order_acq_rel) != connected;
  }
  using StateHook = std::function<void(bool connected)>;
  void on_state_change(StateHook hook) {
    std::lock_guard guard(hook_mutex_);
    hook_ = hook ? std::make_shared<StateHook>(std::move(hook)) : nullptr;
  }
  void report_state(bool connected) {
    std::shared_ptr<StateHook> hook;
    {
      std::lock_guard guard(hook_mutex_);
      hook = hook_;
    }
    if (hook) (*hook)(connected);
  }

  // Which units are isolated (opt-in), and who hears when one goes down or comes back.
  UnitHealth& health() { return health_; }
  using UnitHook = std::function<void(core::UnitId unit, bool up)>;
  void on_unit_state(UnitHook hook) {
    std::lock_guard guard(hook_mutex_);
    unit_hook_ = hook ? std::make_shared<UnitHook>(std::move(hook)) : nullptr;
  }
  // Called with no engine lock held.
  void report_unit(core::UnitId unit, bool up) {
    std::shared_ptr<UnitHook> hook;
    {
      std::lock_guard guard(hook_mutex_);
      hook = unit_hook_;
    }
    if (hook) (*hook)(unit, up);
  }

 private:
  // Frames kept while nobody logs them are capped, so a transport traced and never read does
  // not grow without bound.
  static constexpr std::size_t kMaxTraceRecords = 4096;

  void record(TraceRecord r) {
    std::lock_guard guard(trace_mutex_);
    if (trace_.size() >= kMaxTraceRecords) trace_.erase(trace_.begin());
    trace_.push_back(std::move(r));
    trace_waiting_.store(true, std::memory_order_relaxed);
  }

  const std::string peer_;
  std::atomic<std::uint64_t> requests_{0}, answers_{0}, exceptions_{0}, timeouts_{0}, losses_{0},
      rejected_{0}, dropped_{0}, retries_{0},
      bytes_sent_{0}, bytes_received_{0}, latency_total_ns_{0}, latency_max_ns_{0};
  std::atomic<bool> tracing_{false};
  std::atomic<bool> trace_waiting_{false};
  std::atomic<bool> connected_{false};
  std::mutex trace_mutex_;
  std::vector<TraceRecord> trace_;
  std::mutex hook_mutex_;
  std::shared_ptr<StateHook> hook_;
  std::shared_ptr<UnitHook> unit_hook_;
  UnitHealth health_;
};

}  // namespace tessaly::engine
