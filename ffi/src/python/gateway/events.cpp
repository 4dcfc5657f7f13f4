// GatewayEventHandler, the base class of gateway event handlers, and the engine's event sink
// that calls one.
#include "python/gateway/events.hpp"

#include <array>

#include "python/args.hpp"
#include "python/gil.hpp"
#include "python/types.hpp"

namespace tessaly::py {

namespace {

// ------------------------------------------------------------------------------------------
// GatewayEventHandler: five no-op hooks that check their arguments.

struct Hook {
  // Python attribute name under which the hook is installed on GatewayEventHandler, and the method
  // name PythonEvents::call looks up on a handler.
  const char* name;
  // Only the first `count` of these names are used; unused slots stay null.
  std::array<const char*, 3> params;
  // Per-parameter upper bound; 255 also selects "unsigned char" as the type name given to
  // to_unsigned, any other bound selects "unsigned short".
  std::array<std::uint64_t, 3> max;
  std::size_t count;
  const char* doc;
};

// The order here fixes each hook's index I, so hook<I> and hook_methods<I> must stay aligned with
// it; five entries match the make_index_sequence<5> in create_event_handler_type.
const Hook kHooks[] = {
    {"on_forward",
     {"session_id", "unit_id", "channel_idx"},
     {255, 255, 65535},
     3,
     "on_forward($self, session_id, unit_id, channel_idx)\n--\n\n"
     "Called when the gateway forwards a request to a downstream channel."},
    {"on_routing_miss",
     {"session_id", "unit_id"},
     {255, 255},
     2,
     "on_routing_miss($self, session_id, unit_id)\n--\n\n"
     "Called when no route matches the unit ID in an upstream request."},
    {"on_response_returned",
     {"session_id", "upstream_txn"},
     {255, 65535},
     2,
     "on_response_returned($self, session_id, upstream_txn)\n--\n\n"
     "Called when a downstream response has been returned upstream."},
    {"on_downstream_timeout",
     {"session_id", "internal_txn"},
     {255, 65535},
     2,
     "on_downstream_timeout($self, session_id, internal_txn)\n--\n\n"
     "Called when a downstream did not respond before the timeout."},
    {"on_upstream_disconnect",
     {"session_id"},
     {255},
     1,
     "on_upstream_disconnect($self, session_id)\n--\n\n"
     "Called when the upstream session disconnects."},
};

// One fast-call method per kHooks entry: it parses the arguments and range-checks them, then does
// nothing, so an un-overridden hook is a no-op that still rejects bad calls.
template <std::size_t I>
PyObject* hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  const Hook& h = kHooks[I];
  // Three slots are enough because no hook takes more than three parameters.
  PyObject* parsed[3];
  if (!parse_args(h.name, args, nargs, kw, {h.params.data(), h.count}, h.count, parsed))
    return nullptr;
  // Each argument must be an int no greater than its bound, for example unit_id 256 on on_forward
  // fails against 255 and the call raises.
  for (std::size_t i = 0; i < h.count; ++i)
    if (!to_unsigned(parsed[i], h.max[i], h.max[i] == 255 ? "unsigned char" : "unsigned short"))
      return nullptr;
  Py_RETURN_NONE;
}

// Rejects any positional or keyword argument, so subclasses that take arguments must override
// __new__ or __init__ accordingly.
PyObject* handler_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
    PyErr_SetString(PyExc_TypeError, "GatewayEventHandler() takes no arguments");
    return nullptr;
  }
  // The instance is a bare PyObject, with no fields of its own, allocated with zero variable
  // items.
  return type->tp_alloc(type, 0);
}

// ------------------------------------------------------------------------------------------
// The engine's event sink: calls the hooks by name (positional ints), printing their failures.

class PythonEvents : public gateway::GatewayEventSink {
 public:
  // The engine passes no session number here, so each hook gets session_id 0.
  explicit PythonEvents(PyObject* handler) : handler_(handler) {}
  void on_forward(core::UnitId unit, std::size_t channel) override {
    // The channel index goes in as Py_ssize_t ("n") so a size_t index is not truncated to int.
    call("on_forward", "(iin)", 0, unit, static_cast<Py_ssize_t>(channel));
  }
  void on_routing_miss(core::UnitId unit) override { call("on_routing_miss", "(ii)", 0, unit); }
  void on_downstream_timeout(core::TransactionId txn) override {
    call("on_downstream_timeout", "(ii)", 0, txn);
  }
  void on_response_returned(core::TransactionId txn) override {
    call("on_response_returned", "(ii)", 0, txn);
  }
  void on_upstream_disconnect() override { call("on_upstream_disconnect", "(i)", 0); }
  // Optional: called only on handlers that define it.
  void on_unit_state(std::size_t channel, core::UnitId unit, bool up) override {
    {
      // GatewayEventHandler defines no on_unit_state, so the attribute is checked first and the
      // event is skipped on handlers that lack it; this scope drops the GIL before call takes it
      // again.
      EngineGil gil(EngineGil::IfAlive{});
      if (!gil || PyObject_HasAttrString(handler_.get(), "on_unit_state") != 1) return;
    }
    call("on_unit_state", "(niO)", static_cast<Py_ssize_t>(channel), static_cast<int>(unit),
         up ? Py_True : Py_False);
  }

 private:
  template <typename... A>
  void call(const char* name, const char* format, A... args) {
    // Engine threads hold no GIL of their own, so each event takes it here and skips silently once
    // the interpreter is going away.
    EngineGil gil(EngineGil::IfAlive{});
    if (!gil) return;  // Python is exiting: the event goes untold
    // Ref takes ownership of the new reference, so the hook's return value is released when the
    // scope ends.
    Ref result = Ref::steal(
        python_call([&] { return PyObject_CallMethod(handler_.get(), name, format, args...); }));
    // A raising hook must not leave an error set on an engine thread: PyErr_PrintEx(0) prints it,
    // clears it and leaves sys.last_* untouched.
    if (!result) python_call([] { PyErr_PrintEx(0); });
  }
  EngineRef handler_;
};

// Expands to one method entry per index, each bound to hook<I> with its name and docstring from
// kHooks.
template <std::size_t... I>
PyMethodDef* hook_methods(std::index_sequence<I...>) {
  // hook<I> has the fast-call-with-keywords signature, so it is cast through void* to fit the
  // PyCFunction slot.
  return method_table(
      {{kHooks[I].name, reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(hook<I>)), kFastKw,
        kHooks[I].doc}...});
}

}  // namespace

std::shared_ptr<gateway::GatewayEventSink> python_events(PyObject* handler) {
  return std::make_shared<PythonEvents>(handler);
}

bool create_event_handler_type(State& st) {
  // Py_TPFLAGS_BASETYPE lets Python code subclass the type, and the subclass's overrides are the
  // hooks PythonEvents calls.
  return create_type(st.gateway_event_handler, "tessaly.GatewayEventHandler", sizeof(PyObject),
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                     {{Py_tp_new, reinterpret_cast<void*>(handler_new)},
                      {Py_tp_methods, hook_methods(std::make_index_sequence<5>{})},
                      {Py_tp_doc,
                       const_cast<char*>("GatewayEventHandler()\n--\n\n"
                                         "Subclass to receive gateway lifecycle events.\n\n"
                                         "All methods are no-ops by default. Override only those "
                                         "you need.")}});
}

}  // namespace tessaly::py
