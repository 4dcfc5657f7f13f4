// A TLS server's roles argument.
#pragma once

#include <Python.h>

#include "server/listeners.hpp"

namespace tessaly::py {

// `roles`: None (every client may make every request), a dict of role (str, or None for
// certificates without one) to the function codes it may use, or a callable(role, unit_id,
// function_code) -> bool. False with a Python error set when it is none of them.
bool parse_roles(PyObject* roles, engine::RoleFilter& out);

}  // namespace tessaly::py
