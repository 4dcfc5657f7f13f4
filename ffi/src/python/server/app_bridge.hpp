// The engine's view of a ModbusApp: handler calls under the GIL, answers from their values.
#pragma once

#include <bitset>
#include <memory>

#include "python/state.hpp"
#include "server/session.hpp"

namespace tessaly::py {

// The engine's view of one ModbusApp instance for one run; `loop` (may be null) is the event
// loop on which coroutine handlers are awaited.
std::shared_ptr<engine::ServerApplication> make_app_handle(PyObject* app, PyObject* loop);

// Which requests (by kind) `object` has a `handle_*` method for.
std::bitset<kServerRequestKinds> handlers_defined(PyObject* object);

// The internal type that awaits coroutine handlers on their loop.
bool create_app_bridge_types(State& state);

}  // namespace tessaly::py
