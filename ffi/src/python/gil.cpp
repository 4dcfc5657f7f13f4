// The interpreter-exit flag that engine threads check before they call into Python.
#include "python/gil.hpp"

#include <atomic>

namespace tessaly::py {

namespace {
std::atomic<bool> g_exiting{false};
}  // namespace

void set_python_exiting() {
  g_exiting.store(true, std::memory_order_release);
}

bool python_exiting() {
  return g_exiting.load(std::memory_order_acquire) || _Py_IsFinalizing();
}

}  // namespace tessaly::py
