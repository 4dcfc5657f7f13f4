// Serial-line options shared by the serial transports and servers.
#include "python/line.hpp"

#include "python/args.hpp"

namespace tessaly::py {

std::optional<serial::Rs485> parse_rs485(PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  static constexpr const char* kNames[] = {"enabled", "rts_on_send", "rts_after_send",
                                           "delay_before_send_ms", "delay_after_send_ms"};
  PyObject* a[5];
  if (!parse_args("set_rs485", args, nargs, kwnames, kNames, 0, a)) return std::nullopt;
  serial::Rs485 mode;
  for (auto [value, flag] : {std::pair{a[0], &mode.enabled}, std::pair{a[1], &mode.rts_on_send},
                             std::pair{a[2], &mode.rts_after_send}}) {
    if (value == nullptr) continue;
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return std::nullopt;
    *flag = truth != 0;
  }
  for (auto [value, delay] :
       {std::pair{a[3], &mode.delay_before_send_ms}, std::pair{a[4], &mode.delay_after_send_ms}}) {
    if (value == nullptr) continue;
    auto ms = to_u32(value);
    if (!ms) return std::nullopt;
    *delay = *ms;
  }
  return mode;
}

}  // namespace tessaly::py
