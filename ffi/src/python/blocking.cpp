// Blocking runs: a job waited for with the GIL released, signal handlers run meanwhile.
#include "python/bridge.hpp"
#include "runtime/runtime.hpp"

namespace tessaly::py {

bool check_blocking_allowed() {
  if (!engine::on_runtime_thread()) return true;
  PyErr_SetString(PyExc_RuntimeError,
                  "blocking tessaly calls cannot be made on a tessaly runtime thread; use the "
                  "asyncio classes there");
  return false;
}

Ref run_blocking(AsyncJob& job, bool waited) {
  while (!job.ready()) {
    if (waited && PyErr_CheckSignals() < 0) {
      job.interrupt();
      return {};
    }
    bool done;
    Py_BEGIN_ALLOW_THREADS;
    done = job.wait_until(Clock::now() + std::chrono::milliseconds(100));
    Py_END_ALLOW_THREADS;
    if (done) break;
    waited = true;
  }
  return job.finish();
}

}  // namespace tessaly::py
