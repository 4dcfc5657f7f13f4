// The binding's one state: every type object and cached Python object, filled at import.
#pragma once

#include <array>

#include "python/ref.hpp"

namespace tessaly::py {

inline constexpr int kExceptionClassCount = 9;
inline constexpr std::size_t kServerRequestKinds = 20;

// A closed two-member enumeration: its type and its two members.
struct EnumState {
  PyObject* type = nullptr;
  std::array<PyObject*, 2> members{};
};

// Indexed [async] (0 blocking, 1 asyncio); serial transports [async][ascii].
struct State {
  std::array<PyObject*, kExceptionClassCount> exceptions{};
  EnumState coil_state;
  EnumState serial_mode;

  PyObject* tcp_transport[2]{};
  PyObject* tcp_client[2]{};     // the native bases of the package's client classes
  PyObject* serial_transport[2][2]{};
  PyObject* serial_client[2]{};
  PyObject* rtu_over_tcp_transport[2]{};
  PyObject* modbus_app = nullptr;
  PyObject* tcp_server[2]{};
  PyObject* serial_server[2]{};
  PyObject* rtu_over_tcp_server[2]{};
  PyObject* tls_server[2]{};
  PyObject* tls_transport[2]{};
  PyObject* gateway_event_handler = nullptr;
  PyObject* gateway[2]{};
  PyObject* data_store = nullptr;
  PyObject* data_table = nullptr;

  // What the package defines in Python over the native client bases, learnt as its classes
  // are defined (`__init_subclass__`): the client classes transports create (the native bases
  // until then), and the logger of a traced transport's frames (none until then).
  PyObject* tcp_client_class[2]{};
  PyObject* serial_client_class[2]{};
  PyObject* log_frames = nullptr;

  // Internal types of the asyncio bridge and the server's coroutine handlers.
  PyObject* loop_queue = nullptr;
  PyObject* pending_op = nullptr;
  PyObject* watcher = nullptr;
  PyObject* flush = nullptr;
  PyObject* await_handler = nullptr;

  PyObject* get_running_loop = nullptr;    // asyncio.get_running_loop
  PyObject* ensure_future = nullptr;       // asyncio.ensure_future
  PyObject* future_type = nullptr;         // asyncio.Future
  PyObject* base_create_future = nullptr;  // asyncio.BaseEventLoop.create_future
  PyObject* loop_keyword = nullptr;        // ("loop",), keyword names of Future(loop=...)
  PyObject* loop_queues = nullptr;         // WeakKeyDictionary: loop → weak ref to its queue

  // Interned names of the methods the bridge calls on every request.
  struct {
    PyObject* create_future = nullptr;
    PyObject* call_soon = nullptr;
    PyObject* set_result = nullptr;
    PyObject* set_exception = nullptr;
    PyObject* done = nullptr;
    PyObject* running_loop_key = nullptr;  // the thread-state dict key of the running loop
    // The bridge's own thread-state dict keys: the running loop and the loop queue used last.
    PyObject* loop_cache_key = nullptr;
    PyObject* queue_cache_key = nullptr;
    // The server bridge's: each request's ModbusApp handler, in the order of the alternatives
    // of `core::Request::Body` (null for requests that have none), and `__await__`.
    std::array<PyObject*, kServerRequestKinds> handlers{};
    PyObject* await = nullptr;
  } names;

  bool ready = false;
};

// The state: one per process, filled when the module is first executed (see mod.cpp), before
// any class is used, and kept until the process ends.
State& state();

}  // namespace tessaly::py
