// The gateway's event handler: the GatewayEventHandler type and the engine's sink calling one.
#pragma once

#include <Python.h>

#include <memory>

#include "gateway_async/gateway.hpp"
#include "python/state.hpp"

namespace tessaly::py {

// The engine's event sink for `handler` (a GatewayEventHandler): it calls the hooks by name
// from engine threads, under the GIL, printing their failures.
std::shared_ptr<gateway::GatewayEventSink> python_events(PyObject* handler);

// Creates the GatewayEventHandler type into the state.
bool create_event_handler_type(State& st);

}  // namespace tessaly::py
