// The GIL for a call into Python from an engine thread, and whether Python may still be called.
#pragma once

#include "python/ref.hpp"
#include "runtime/runtime.hpp"

namespace tessaly::py {

// Set once Python has begun to exit (from its atexit); from then on no engine thread calls into
// Python, and Python objects held by engines are leaked rather than released.
void set_python_exiting();
bool python_exiting();

// A runtime worker keeps its Python thread state for good (created once, on its first call):
// without that, every call would create and destroy a thread state, whose frame stack costs a
// mapping of its own. The whole call, the wait for the lock included, counts as a blocking call
// of the runtime, which keeps other I/O going however long Python takes.
class EngineGil {
 public:
  EngineGil() {
    thread_local bool kept = false;
    if (!kept && engine::on_runtime_thread()) {
      PyGILState_Ensure();  // never released: the state stays with the thread
      PyEval_SaveThread();
      kept = true;
    }
    state_ = PyGILState_Ensure();
  }
  ~EngineGil() { PyGILState_Release(state_); }
  EngineGil(const EngineGil&) = delete;
  EngineGil& operator=(const EngineGil&) = delete;

 private:
  engine::BlockingCall blocking_;  // first: counted before the lock is awaited
  PyGILState_STATE state_;
};

// A reference an engine holds and may drop on one of its threads: dropped with the GIL taken
// there, or leaked once Python has begun to exit.
class EngineRef {
 public:
  explicit EngineRef(PyObject* object) : ref_(Ref::borrow(object)) {}
  ~EngineRef() {
    if (python_exiting()) {
      ref_.release();  // the interpreter is going away
      return;
    }
    EngineGil gil;
    ref_ = Ref();
  }
  EngineRef(const EngineRef&) = delete;
  EngineRef& operator=(const EngineRef&) = delete;
  PyObject* get() const { return ref_.get(); }

 private:
  Ref ref_;
};

}  // namespace tessaly::py
