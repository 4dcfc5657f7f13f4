// The guard rails' methods, shared by the TCP servers and the TCP gateways.
#pragma once

#include <Python.h>

#include "server/guard.hpp"

namespace tessaly::py {

// set_guard(max_connections=None, idle_timeout_ms=None, allow=None): replaces every rail at once;
// nothing changes when an argument is refused.
PyObject* set_guard(engine::Guard& guard, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames);
// connection_counts(): the counts as a dict of str to int.
PyObject* connection_counts(const engine::Guard& guard);

inline constexpr const char* kSetGuardSignature =
    "set_guard($self, max_connections=None, idle_timeout_ms=None, allow=None)";
inline constexpr const char* kConnectionCountsSignature = "connection_counts($self)";
extern const char* const kSetGuardText;
extern const char* const kConnectionCountsText;

}  // namespace tessaly::py
