// GatewayEventHandler, TcpGateway and AsyncTcpGateway.
#pragma once

#include "python/state.hpp"

namespace tessaly::py {

bool create_gateway_types(State& state);

}  // namespace tessaly::py
