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

}  // namespace tessaly::py
