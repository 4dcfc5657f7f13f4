// The interpreter-exit flag, the count of engine threads inside Python, and the GIL holds.
#include "python/gil.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tessaly::py {

namespace {

// Sequentially consistent, both: a hold counts itself and then looks at the flag, the exit sets
// the flag and then looks at the count, so one of the two always sees the other.
std::atomic<bool> g_exiting{false};
std::atomic<long> g_inside{0};

std::mutex g_mutex;
std::condition_variable g_left;

void leave() {
  if (g_inside.fetch_sub(1) == 1 && g_exiting.load()) {
    std::lock_guard lock(g_mutex);
    g_left.notify_all();
  }
}

}  // namespace

void set_python_exiting() {
  g_exiting.store(true);
}

bool python_exiting() {
#if PY_VERSION_HEX >= 0x030D0000
  if (Py_IsFinalizing()) return true;
#endif
  return g_exiting.load();
}

bool wait_for_engine_calls(std::chrono::milliseconds limit) {
  std::unique_lock lock(g_mutex);
  return g_left.wait_for(lock, limit, [] { return g_inside.load() == 0; });
}

void park_thread() {
  // The runtime stops waiting for this worker: it will never leave its handler.
  engine::retire_worker();
  for (;;) ::pause();
}

EngineGil::EngineGil(bool refuse_at_exit, bool deferred) : blocking_(deferred) {
  g_inside.fetch_add(1);
  if (refuse_at_exit && python_exiting()) {
    leave();
    return;
  }
  held_ = true;
  // Taking the GIL is where a finalizing interpreter ends a thread that is not its own.
  try {
    thread_local bool kept = false;
    if (!kept && engine::on_runtime_thread()) {
      PyGILState_Ensure();  // never released: the state stays with the thread
      PyEval_SaveThread();
      kept = true;
    }
    state_ = PyGILState_Ensure();
  } catch (abi::__forced_unwind&) {
    park_thread();
  }
}

EngineGil::~EngineGil() {
  if (!held_) return;
  // Not held when the interpreter ended this thread inside a call not made through
  // `python_call` and the thread is being unwound: there is nothing to release then.
  if (PyGILState_Check()) PyGILState_Release(state_);
  leave();
}

}  // namespace tessaly::py
