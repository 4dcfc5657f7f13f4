// The runtime bridge: how every binding class runs an engine operation — blocking with the GIL
// released and Ctrl-C honoured, or as an asyncio future completed on the caller's loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "client/client_core.hpp"
#include "python/ref.hpp"

namespace tessaly::py {

using Clock = std::chrono::steady_clock;

// RuntimeError when called on one of the runtime's own threads, where waiting would deadlock.
bool check_blocking_allowed();

// An engine operation as Python sees it: the engine answers on another thread (or on this one,
// for blocking callers), and Python finishes it with the GIL held.
class AsyncJob {
 public:
  virtual ~AsyncJob() = default;
  // Blocking callers: waits with the GIL released until the outcome is there (true) or `limit`.
  virtual bool wait_until(Clock::time_point limit) = 0;
  // Whether the outcome is there already, so a blocking caller need not wait at all.
  virtual bool ready() const { return false; }
  // Gives up on the engine's answer; false if the answer has already arrived.
  virtual bool abandon() = 0;
  // Gives up at the deadline (asyncio), with the GIL held; as abandon.
  virtual bool time_out() { return abandon(); }
  // A blocking caller was interrupted (Ctrl-C): give the operation up, with the GIL held.
  virtual void interrupt() { abandon(); }
  // With the GIL held: the result, or nullptr with an exception set.
  virtual Ref finish() = 0;
  // With the GIL held and the job's error raised (a time-out the loop noticed): adds what the
  // job knows of its request to that error.
  virtual void describe_failure() {}
  // When the job must time out, if ever (asyncio; blocking jobs time out in `wait_until`).
  virtual std::optional<Clock::time_point> deadline() const { return std::nullopt; }
  // Whether cancelling the future must reach the job at once (a listener run), rather than
  // when its answer or deadline comes (a request).
  virtual bool stop_on_cancel() const { return false; }
};

// Runs `job` to its end on this thread: waits with the GIL released, taking it back every
// 100 ms to run pending signal handlers; if one raises, interrupts the job and returns nullptr
// with that exception set. Otherwise the job's result. `waited`: the caller has already waited
// one stretch with the GIL released, so signals are checked before the next.
Ref run_blocking(AsyncJob& job, bool waited = false);

// A listener or gateway run whose outcome lands in a slot. Cancelling the future or
// interrupting a blocking caller stops the run; a blocking caller then gives it two seconds to
// close its sockets before the exception propagates.
template <typename T>
class RunJob : public AsyncJob {
 public:
  using Slot = engine::ReplySlot<T>;
  RunJob(std::shared_ptr<Slot> slot, std::function<void()> stop)
      : slot_(std::move(slot)), stop_(std::move(stop)) {}
  bool wait_until(Clock::time_point limit) override {
    return slot_->wait_until(limit) != Slot::Empty;
  }
  bool abandon() override {
    stop_();
    return slot_->abandon();
  }
  void interrupt() override {
    stop_();
    Py_BEGIN_ALLOW_THREADS;
    slot_->wait_until(Clock::now() + std::chrono::seconds(2));
    Py_END_ALLOW_THREADS;
  }
  bool stop_on_cancel() const override { return true; }
  Ref finish() override {
    if (slot_->state() != Slot::Filled) {
      PyErr_SetString(PyExc_RuntimeError, "the run ended without a result");
      return {};
    }
    return outcome(slot_->take());
  }

 protected:
  // With the GIL held: None for a clean end, otherwise nullptr with the exception set.
  virtual Ref outcome(T result) = 0;

 private:
  std::shared_ptr<Slot> slot_;
  std::function<void()> stop_;
};

// Starts an engine operation: `ready` must be called exactly once when the answer is there,
// unless the job is abandoned first. Returns the job, or nullptr with an exception set (which
// then becomes the future's exception).
using JobStarter = std::function<std::unique_ptr<AsyncJob>(std::function<void()> ready)>;

// A future on the running loop (asyncio's own error without one), completed with the job's
// result; a deadline raises ModbusTimeout. A cancelled future is never set, and its job is
// abandoned when the answer arrives or the deadline passes.
//
// `reader`: once the job has started, the loop is offered the reading of that path's connection
// (DirectPath::claim_reader). When granted, the loop watches the connection with its own reader
// callback and completes the futures of its requests there, with no other thread involved;
// otherwise (or if the watch cannot be set up) the engine keeps reading.
Ref make_awaitable(const JobStarter& start,
                   const std::shared_ptr<engine::DirectPath>& reader = nullptr);

// Schedules `callable()` on the running loop (loop.call_soon); false with an exception set.
bool call_soon(PyObject* callable);

// A future on the running loop that is already done with `value` (a new reference is taken).
Ref completed_future(PyObject* value);

// The bridge's own types and cached objects, created at import.
struct State;
bool create_bridge_types(State& state);

}  // namespace tessaly::py
