// The extension module tessaly._tessaly: multi-phase initialisation and attribute order.
#include <chrono>

#include "python/bridge.hpp"
#include "python/client/classes.hpp"
#include "python/enums.hpp"
#include "python/errors.hpp"
#include "python/gateway/classes.hpp"
#include "python/gil.hpp"
#include "python/server/app.hpp"
#include "python/server/app_bridge.hpp"
#include "python/server/classes.hpp"
#include "python/server/store.hpp"
#include "python/state.hpp"
#include "python/version.hpp"
#include "runtime/runtime.hpp"

namespace tessaly::py {

namespace {

// How long exit waits for calls into Python that engine threads have under way (a handler, an
// observer, a hook) to return.
constexpr std::chrono::seconds kExitGrace{2};

// Runs from Python's own atexit, while the interpreter is still whole. From here on no engine
// thread starts a call into Python: what is queued for Python (observer calls, hooks) is
// dropped, and requests that would need a handler are answered with exception 4. Calls under way
// are given the grace to return, with the GIL released for them; then the runtime's workers are
// stopped. A call still running after that is parked where it next takes the GIL (see
// `python_call`), so the interpreter can finalize without it.
PyObject* shutdown(PyObject*, PyObject*) {
  set_python_exiting();
  Py_BEGIN_ALLOW_THREADS;
  wait_for_engine_calls(kExitGrace);
  engine::stop_runtime();
  Py_END_ALLOW_THREADS;
  Py_RETURN_NONE;
}

PyMethodDef g_shutdown = {"_shutdown", shutdown, METH_NOARGS, nullptr};

int register_shutdown() {
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  Ref function = Ref::steal(PyCFunction_New(&g_shutdown, nullptr));
  if (!atexit || !function) return -1;
  Ref registered = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", function.get()));
  return registered ? 0 : -1;
}

// The module's public names, in the order it presents them.
int add_names(PyObject* module, const State& st) {
  const std::pair<const char*, PyObject*> names[] = {
      {"CoilState", st.coil_state.type},
      {"SerialMode", st.serial_mode.type},
      {"AsyncTcpTransport", st.tcp_transport[1]},
      {"_AsyncTcpModbusClient", st.tcp_client[1]},
      {"TcpTransport", st.tcp_transport[0]},
      {"_TcpModbusClient", st.tcp_client[0]},
      {"AsyncRtuTransport", st.serial_transport[1][0]},
      {"AsyncAsciiTransport", st.serial_transport[1][1]},
      {"_AsyncSerialModbusClient", st.serial_client[1]},
      {"RtuTransport", st.serial_transport[0][0]},
      {"AsciiTransport", st.serial_transport[0][1]},
      {"_SerialModbusClient", st.serial_client[0]},
      {"ModbusApp", st.modbus_app},
      {"AsyncTcpServer", st.tcp_server[1]},
      {"TcpServer", st.tcp_server[0]},
      {"AsyncSerialServer", st.serial_server[1]},
      {"SerialServer", st.serial_server[0]},
      {"GatewayEventHandler", st.gateway_event_handler},
      {"DataStore", st.data_store},
      {"DataTable", st.data_table},
      {"AsyncTcpGateway", st.gateway[1]},
      {"TcpGateway", st.gateway[0]},
      {"AsyncRtuOverTcpTransport", st.rtu_over_tcp_transport[1]},
      {"RtuOverTcpTransport", st.rtu_over_tcp_transport[0]},
      {"AsyncRtuOverTcpServer", st.rtu_over_tcp_server[1]},
      {"RtuOverTcpServer", st.rtu_over_tcp_server[0]},
      {"AsyncTlsTransport", st.tls_transport[1]},
      {"TlsTransport", st.tls_transport[0]},
      {"AsyncTlsServer", st.tls_server[1]},
      {"TlsServer", st.tls_server[0]},
  };
  for (int i = 0; i < kExceptionClassCount; ++i) {
    const auto which = static_cast<ExceptionClass>(i);
    if (PyModule_AddObjectRef(module, exception_short_name(which), exception_class(which)) < 0)
      return -1;
  }
  for (const auto& [name, object] : names)
    if (PyModule_AddObjectRef(module, name, object) < 0) return -1;
  return 0;
}

// The state is the process's: the types and cached objects are made by the first execution
// of the module and kept until the process ends. One interpreter may load the module (a
// sub-interpreter's import is refused), since engine threads call into that one interpreter.
PyInterpreterState* g_interpreter = nullptr;

int create_state(State& st) {
  if (st.ready) return 0;
  if (!create_exception_classes(st) || !create_enum_types(st) || !create_bridge_types(st) ||
      !create_client_types(st) || !create_app_types(st) || !create_app_bridge_types(st) ||
      !create_store_types(st) || !create_server_types(st) || !create_gateway_types(st))
    return -1;
  st.ready = true;
  return 0;
}

int module_exec(PyObject* module) {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  if (g_interpreter != nullptr && g_interpreter != interpreter) {
    PyErr_SetString(PyExc_ImportError,
                    "tessaly._tessaly is loaded in another interpreter of this process; it "
                    "serves one interpreter per process");
    return -1;
  }
  g_interpreter = interpreter;
  if (create_state(state()) < 0) return -1;
  if (register_shutdown() < 0) return -1;
  if (PyModule_AddStringConstant(module, "__version__", kVersion) < 0) return -1;
  return add_names(module, state());
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "_tessaly",
    "Native entry point of the tessaly package: Modbus clients, servers and gateway.",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace tessaly::py

PyMODINIT_FUNC PyInit__tessaly() {
  return PyModuleDef_Init(&tessaly::py::g_module);
}
