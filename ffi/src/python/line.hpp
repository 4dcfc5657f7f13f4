// Serial-line options shared by the serial transports and servers.
#pragma once

#include <optional>

#include "management/serial_transport.hpp"
#include "python/ref.hpp"

namespace tessaly::py {

inline constexpr const char* kSetRs485Signature =
    "set_rs485($self, enabled=True, rts_on_send=True, rts_after_send=False, "
    "delay_before_send_ms=0, delay_after_send_ms=0)";

// The RS-485 mode set_rs485's arguments ask for; nullopt with a Python error set otherwise.
std::optional<serial::Rs485> parse_rs485(PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames);

// A serial line's settings: port path, baud rate (default 9600), mode ("rtu", "ascii" or a
// SerialMode; RTU by default), data bits, parity, stop bits, and rs485: None (the driver's mode
// left as it is), a truth value (on with the defaults, or off), or a dict of set_rs485's
// arguments. Null arguments are omitted ones. The port path's length is not checked here.
// nullopt with a Python error set.
std::optional<serial::SerialConfig> parse_line(const char* function, PyObject* port,
                                               PyObject* baud_rate, PyObject* mode,
                                               PyObject* data_bits, PyObject* parity,
                                               PyObject* stop_bits, PyObject* rs485);

}  // namespace tessaly::py
