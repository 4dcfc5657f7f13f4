// ModbusApp, the Python base class of server applications.
#pragma once

#include "python/state.hpp"

namespace tessaly::py {

bool create_app_types(State& state);

}  // namespace tessaly::py
