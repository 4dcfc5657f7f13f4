// TcpServer, AsyncTcpServer, SerialServer and AsyncSerialServer.
#pragma once

#include "python/state.hpp"

namespace tessaly::py {

bool create_server_types(State& state);

}  // namespace tessaly::py
