// The transport and client classes: one implementation for the blocking and asyncio, TCP and
// serial forms, and the type objects that differ only in names and docstrings.
#pragma once

#include "python/state.hpp"

namespace tessaly::py {

// Creates the transport and client types (and the asyncio flush helper) into the state.
bool create_client_types(State& state);

}  // namespace tessaly::py
