// The transport and client objects, shared by the transports' methods (transports.cpp) and the
// clients' methods and the type objects (classes.cpp).
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "client/client_core.hpp"
#include "python/state.hpp"
#include "python/types.hpp"

namespace tessaly::py::clients {

using engine::ClientHandle;

struct TransportObject {
  PyObject_HEAD std::mutex lock;
  std::shared_ptr<ClientHandle> handle;
  std::shared_ptr<engine::Monitor> monitor;  // kept after close: counters stay readable
  PyObject* client_type;                     // borrowed: the class create_client makes
  bool async;
};

struct ClientObject {
  PyObject_HEAD std::shared_ptr<ClientHandle> handle;
  std::uint8_t unit;
  bool async;
  bool broadcast;               // writes to unit 0, done once sent
  std::uint32_t turnaround_ms;  // a broadcast's quiet time on a serial line
  // The most values one read of this client asks for; larger reads are split.
  std::uint16_t max_registers;
  std::uint16_t max_bits;
};

inline TransportObject* as_transport(PyObject* self) {
  return reinterpret_cast<TransportObject*>(self);
}
inline ClientObject* as_client(PyObject* self) {
  return reinterpret_cast<ClientObject*>(self);
}

// The transports' constructors, blocking [0] and asyncio [1]: TCP, RTU over TCP and TLS
// `connect`, and the serial lines' `open` by mode (RTU [0], ASCII [1]).
extern const FastMethod kTcpConnect[2];
extern const FastMethod kRtuOverTcpConnect[2];
extern const FastMethod kTlsConnect[2];
extern const FastMethod kSerialOpen[2][2];

// The `connected` property.
extern PyGetSetDef kTransportState[];

// A transport class's methods: its constructor (a class method), then those every transport
// has; `line`: a serial line's transport, which has its RS-485 mode.
PyMethodDef* transport_methods(bool async, FastMethod constructor, const char* constructor_name,
                               const char* constructor_signature, const char* constructor_text,
                               bool line = false);

// Creates the transport types, blocking or asyncio, into the state.
bool create_transport_types(State& st, bool async);

}  // namespace tessaly::py::clients
