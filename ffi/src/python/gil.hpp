// The GIL for a call into Python from an engine thread, and how such calls end at exit.
#pragma once

#include <cxxabi.h>

#include <chrono>

#include "python/ref.hpp"
#include "runtime/runtime.hpp"

namespace tessaly::py {

// Set once Python has begun to exit (from its atexit); from then on no engine thread starts a
// call into Python, and Python objects held by engines are leaked rather than released.
void set_python_exiting();
bool python_exiting();

// At exit, once `set_python_exiting` is done and with the GIL released: waits until no engine
// thread is inside an `EngineGil`, or for `limit`. True when none is.
bool wait_for_engine_calls(std::chrono::milliseconds limit);

// Never returns: the calling thread sleeps until the process ends. See `python_call`.
[[noreturn]] void park_thread();

// Runs `call`: a call of the user's Python code (or anything else that may release the GIL and
// take it again) made inside an `EngineGil`. An interpreter that finalizes while an engine
// thread waits to take the GIL back ends that thread (CPython before 3.14 unwinds it as by
// pthread_exit). Unwound through the engine, the thread would release the GIL it no longer
// holds and drop references without it, and a coroutine frame on its way would abort the
// process; so it stops here instead, where nothing of it is left to undo, until the process
// ends.
template <typename F>
auto python_call(F&& call) -> decltype(call()) {
  try {
    return call();
  } catch (abi::__forced_unwind&) {
    park_thread();
  }
}

// An engine thread's hold on the GIL: every call into Python from a runtime worker (or any
// thread not Python's own) is made inside one.
//
// A runtime worker keeps its Python thread state for good (created once, on its first call):
// without that, every call would create and destroy a thread state, whose frame stack costs a
// mapping of its own. The whole call, the wait for the lock included, counts as a blocking call
// of the runtime, which keeps other I/O going however long Python takes.
//
// Holds are counted, so that Python's exit can wait for those under way (see
// `wait_for_engine_calls`) before the interpreter goes.
class EngineGil {
 public:
  // Takes the GIL. The caller has seen `python_exiting()` false just before.
  EngineGil() : EngineGil(false, false) {}
  // Takes the GIL unless Python has begun to exit: then the hold is false and the caller must
  // not touch Python. Deciding and counting are one step, so no call slips past the exit's wait.
  struct IfAlive {};
  explicit EngineGil(IfAlive) : EngineGil(true, false) {}
  // The same, for work that no request waits for (see engine::BlockingCall's `deferred`).
  struct Deferred {};
  EngineGil(IfAlive, Deferred) : EngineGil(true, true) {}
  ~EngineGil();
  EngineGil(const EngineGil&) = delete;
  EngineGil& operator=(const EngineGil&) = delete;

  explicit operator bool() const { return held_; }

 private:
  EngineGil(bool refuse_at_exit, bool deferred);

  engine::BlockingCall blocking_;  // first: counted before the lock is awaited
  bool held_ = false;
  PyGILState_STATE state_{};
};

// A reference an engine holds and may drop on one of its threads: dropped with the GIL taken
// there, or leaked once Python has begun to exit.
class EngineRef {
 public:
  explicit EngineRef(PyObject* object) : ref_(Ref::borrow(object)) {}
  ~EngineRef() {
    EngineGil gil(EngineGil::IfAlive{});
    if (!gil) {
      ref_.release();  // the interpreter is going away
      return;
    }
    ref_ = Ref();
  }
  EngineRef(const EngineRef&) = delete;
  EngineRef& operator=(const EngineRef&) = delete;
  PyObject* get() const { return ref_.get(); }

 private:
  Ref ref_;
};

}  // namespace tessaly::py
