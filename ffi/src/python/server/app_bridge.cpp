// The bridge from the server engine to a ModbusApp: each request becomes a handler call under
// the GIL, and the handler's value (or coroutine, awaited on the captured loop) an answer.
#include "python/server/app_bridge.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <iterator>
#include <string>
#include <variant>

#include "data_unit/common/payload.hpp"
#include "python/args.hpp"
#include "python/enums.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/types.hpp"

namespace tessaly::py {

namespace {

using core::Request;
using core::ServerResponse;

ServerResponse exception_response(std::uint8_t function_code, std::uint8_t code) {
  return ServerResponse{
      ServerResponse::Exception{static_cast<core::FunctionCode>(function_code), code}};
}

// What is left to do with the handler's value once it is known (GIL held).
struct Pending {
  Request request;
  engine::ServerApplication::Done done;
};

// The pending Python exception as an answer (GIL held).
ServerResponse exception_path(const Request& request) {
  if (auto* diag = std::get_if<Request::Diagnostics>(&request.body)) {
    if (PyErr_ExceptionMatches(PyExc_NotImplementedError)) {
      PyErr_Clear();
      return ServerResponse{ServerResponse::DiagnosticsEcho{diag->sub_function, diag->word()}};
    }
  }
  std::uint8_t code = 4;
  if (PyErr_ExceptionMatches(PyExc_NotImplementedError))
    code = 1;
  else if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_IndexError))
    code = 2;
  python_call([] { PyErr_PrintEx(0); });
  return exception_response(core::function_code_of(request), code);
}

// The values a write carries, read through the core's runs (GIL held).
Ref register_list(core::RegisterRun run) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(run.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < run.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), PyLong_FromLong(run[i]));
  return list;
}

Ref coil_list(core::CoilRun run) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(run.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < run.size(); ++i) {
    Ref member = coil_state_member(run.state(i));
    if (!member) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), member.release());
  }
  return list;
}

// The handler of each request, in the order of the alternatives of Request::Body.
constexpr const char* kHandlerNames[] = {
    "handle_read_coils",
    "handle_read_discrete_inputs",
    "handle_read_holding_registers",
    "handle_read_input_registers",
    "handle_write_coil",
    "handle_write_register",
    "handle_write_coils",
    "handle_write_registers",
    "handle_mask_write_register",
    "handle_read_write_registers",
    "handle_read_exception_status",
    "handle_diagnostics",
    "handle_get_comm_event_counter",
    "handle_get_comm_event_log",
    "handle_report_server_id",
    nullptr,  // EncapsulatedInterfaceTransport: answered without the app
    "handle_read_fifo_queue",
    nullptr,  // ReadFileRecord
    nullptr,  // WriteFileRecord
    "handle_custom_function",
};
static_assert(std::size(kHandlerNames) == std::variant_size_v<Request::Body>);
static_assert(std::size(kHandlerNames) == kServerRequestKinds);
constexpr std::size_t kRawIndex = std::variant_size_v<Request::Body> - 1;
static_assert(
    std::is_same_v<std::variant_alternative_t<kRawIndex, Request::Body>, Request::Raw>);
static_assert(std::is_same_v<std::variant_alternative_t<2, Request::Body>,
                             Request::ReadHoldingRegisters>);
static_assert(std::is_same_v<std::variant_alternative_t<16, Request::Body>,
                             Request::ReadFifoQueue>);

// Calls the request's handler on `app` with the integers `ints` and, when given, the object
// `last` (GIL held): its value, or nullptr with an exception set. A vectorcall with the
// interned name, as `app.name(...)` would look it up, without building a format's tuple or a
// bound method.
Ref call_method(PyObject* app, const Request& request, std::initializer_list<long> ints,
                PyObject* last = nullptr) {
  PyObject* name = state().names.handlers[request.body.index()];
  Ref owned[4];
  PyObject* slots[1 + 1 + 4 + 1];  // a free slot for PY_VECTORCALL_ARGUMENTS_OFFSET, then self
  PyObject** args = slots + 1;
  std::size_t n = 0;
  args[n++] = app;
  for (long value : ints) {
    owned[n - 1] = Ref::steal(PyLong_FromLong(value));
    if (!owned[n - 1]) return {};
    args[n] = owned[n - 1].get();
    ++n;
  }
  if (last != nullptr) args[n++] = last;
  return Ref::steal(python_call([&] {
    return PyObject_VectorcallMethod(name, args, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  }));
}

// Calls the handler for the request (GIL held): its value, or nullptr with an exception set.
Ref call_handler(PyObject* app, const Request& request) {
  using Q = Request;
  auto call = [&](std::initializer_list<long> ints, PyObject* last = nullptr) {
    return call_method(app, request, ints, last);
  };
  return std::visit(
      [&](const auto& r) -> Ref {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Q::ReadCoils> || std::is_same_v<T, Q::ReadDiscreteInputs> ||
                      std::is_same_v<T, Q::ReadHoldingRegisters> ||
                      std::is_same_v<T, Q::ReadInputRegisters>)
          return call({r.address, r.quantity});
        else if constexpr (std::is_same_v<T, Q::WriteSingleCoil>) {
          Ref state = coil_state_member(r.state);
          if (!state) return {};
          return call({r.address}, state.get());
        } else if constexpr (std::is_same_v<T, Q::WriteSingleRegister>)
          return call({r.address, r.value});
        else if constexpr (std::is_same_v<T, Q::ReadExceptionStatus> ||
                           std::is_same_v<T, Q::GetCommEventCounter> ||
                           std::is_same_v<T, Q::GetCommEventLog> ||
                           std::is_same_v<T, Q::ReportServerId>)
          return call({});
        else if constexpr (std::is_same_v<T, Q::Diagnostics>)
          return call({r.sub_function, r.word()});
        else if constexpr (std::is_same_v<T, Q::WriteMultipleCoils>) {
          Ref values = coil_list(r.values());
          if (!values) return {};
          return call({r.address}, values.get());
        } else if constexpr (std::is_same_v<T, Q::WriteMultipleRegisters>) {
          Ref values = register_list(r.values());
          if (!values) return {};
          return call({r.address}, values.get());
        } else if constexpr (std::is_same_v<T, Q::MaskWriteRegister>)
          return call({r.address, r.and_mask, r.or_mask});
        else if constexpr (std::is_same_v<T, Q::ReadWriteMultipleRegisters>) {
          Ref values = register_list(r.values());
          if (!values) return {};
          return call({r.read_address, r.read_quantity, r.write_address}, values.get());
        } else if constexpr (std::is_same_v<T, Q::ReadFifoQueue>)
          return call({r.pointer_address});
        else if constexpr (std::is_same_v<T, Q::Raw>) {
          const auto data = r.data.view();
          Ref bytes = Ref::steal(PyBytes_FromStringAndSize(
              reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size())));
          if (!bytes) return {};
          return call({r.function}, bytes.get());
        } else {
          PyErr_SetString(PyExc_RuntimeError, "request has no handler");
          return {};
        }
      },
      request.body);
}

// Whether a handler's value is to be awaited: whether it has `__await__` (any failure to look
// it up counts as no). The usual values, of built-in types that never have one, are known
// without a look-up, which for them would raise and clear an AttributeError.
bool awaitable(PyObject* value) {
  if (PyList_CheckExact(value) || PyTuple_CheckExact(value) || PyLong_CheckExact(value) ||
      PyBytes_CheckExact(value) || PyByteArray_CheckExact(value) || PyBool_Check(value) ||
      value == Py_None)
    return false;
  Ref await = Ref::steal(PyObject_GetAttr(value, state().names.await));
  if (!await) PyErr_Clear();
  return static_cast<bool>(await);
}

// Python sequence → values, as the result conversions need them (GIL held).
std::optional<std::vector<std::uint16_t>> registers_of(PyObject* value) {
  return to_list<std::uint16_t>(value, "result", to_u16);
}

// A payload longer than any answer: the encoder refuses it, which ends the session. It is
// never replaced by an empty one.
core::ByteBuffer overlong() {
  core::ByteBuffer out;
  out.size = out.kCapacity;
  return out;
}

std::optional<core::ByteBuffer> payload_of(PyObject* value) {
  core::ByteBuffer out;
  if (PyBytes_Check(value) || PyByteArray_Check(value)) {
    Py_buffer view;
    if (PyObject_GetBuffer(value, &view, PyBUF_SIMPLE) < 0) return std::nullopt;
    const bool fits = out.assign(
        {static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len)});
    PyBuffer_Release(&view);
    return fits ? out : overlong();
  }
  auto bytes = to_list<std::uint8_t>(value, "result", to_u8);
  if (!bytes) return std::nullopt;
  return out.assign(*bytes) ? out : overlong();
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> pair_of(PyObject* value) {
  if (!PyTuple_Check(value) || PyTuple_GET_SIZE(value) != 2) {
    PyErr_Format(PyExc_TypeError, "expected a tuple of two ints, not %.50s",
                 Py_TYPE(value)->tp_name);
    return std::nullopt;
  }
  auto first = to_u16(PyTuple_GET_ITEM(value, 0));
  auto second = first ? to_u16(PyTuple_GET_ITEM(value, 1)) : std::nullopt;
  if (!second) return std::nullopt;
  return std::pair{*first, *second};
}

// A packed payload, or an over-long one (which ends the session) where the values do not fit.
core::ByteBuffer packed(core::Result<core::ByteBuffer> payload) {
  return payload ? *payload : overlong();
}

// One register value of a handler's answer (GIL held); int objects in range take no detour.
std::optional<std::uint16_t> register_of(PyObject* item) {
  if (PyLong_CheckExact(item)) {
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(item, &overflow);
    if (overflow == 0 && value >= 0 && value <= 0xFFFF) return static_cast<std::uint16_t>(value);
  }
  return to_u16(item);  // every other case, with its error
}

// Register values of a read, `count` (at most 125) of them, packed straight into the answer;
// exception 2 for another number. Like `to_list`, every item is converted (its error wins)
// before the number is checked.
std::optional<ServerResponse> register_answer(PyObject* value, std::uint8_t function,
                                              std::uint16_t count) {
  using S = ServerResponse;
  // Built where it is returned (every path returns `answer`, so it is never copied): an answer
  // holds a 513-byte buffer.
  std::optional<ServerResponse> answer;
  if (PyUnicode_Check(value) || PyBytes_Check(value) || PyByteArray_Check(value) ||
      !PySequence_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be a sequence, not %.50s", "result",
                 Py_TYPE(value)->tp_name);
    return answer;
  }
  Ref fast = Ref::steal(PySequence_Fast(value, "result"));
  if (!fast) return answer;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  PyObject** items = PySequence_Fast_ITEMS(fast.get());
  std::array<std::uint16_t, core::kMaxRegisterRun> values;
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto register_value = register_of(items[i]);
    if (!register_value) return answer;
    if (i < Py_ssize_t{count} && std::size_t(i) < values.size())
      values[static_cast<std::size_t>(i)] = *register_value;
  }
  if (n != Py_ssize_t{count}) {
    answer.emplace().body = S::Exception{static_cast<core::FunctionCode>(function), 2};
    return answer;
  }
  auto& counted = answer.emplace().body.emplace<S::ByteCounted>();
  counted.function_code = function;
  core::append_registers(counted.bytes, std::span<const std::uint16_t>(values).first(
                                            std::min<std::size_t>(count, values.size())));
  return answer;
}

// Coil states or register values of a read, `count` of them, or exception 2.
std::optional<ServerResponse> read_answer(PyObject* value, std::uint8_t function, bool bits,
                                          std::uint16_t count) {
  using S = ServerResponse;
  if (bits) {
    auto states = to_list<core::CoilState>(
        value, "result", [](PyObject* item) { return coil_state_from(item, "result"); });
    if (!states) return std::nullopt;
    if (states->size() != count) return exception_response(function, 2);
    return S{S::ByteCounted{function, packed(core::pack_coils(*states))}};
  }
  return register_answer(value, function, count);
}

// The handler's value as an answer; nullopt with an exception set when it does not convert.
std::optional<ServerResponse> convert(const Request& request, PyObject* value) {
  using Q = Request;
  using S = ServerResponse;
  const std::uint8_t function = core::function_code_of(request);
  if (auto echo = core::write_echo(request)) return echo;
  return std::visit(
      [&](const auto& r) -> std::optional<S> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Q::ReadCoils> || std::is_same_v<T, Q::ReadDiscreteInputs>)
          return read_answer(value, function, true, r.quantity);
        else if constexpr (std::is_same_v<T, Q::ReadHoldingRegisters> ||
                           std::is_same_v<T, Q::ReadInputRegisters>)
          return read_answer(value, function, false, r.quantity);
        else if constexpr (std::is_same_v<T, Q::ReadWriteMultipleRegisters>)
          return read_answer(value, function, false, r.read_quantity);
        else if constexpr (std::is_same_v<T, Q::ReadFifoQueue>) {
          auto values = registers_of(value);
          if (!values) return std::nullopt;
          if (values->size() > 31) return exception_response(function, 2);
          return S{S::FifoData{packed(core::fifo_payload(*values))}};
        } else if constexpr (std::is_same_v<T, Q::ReadExceptionStatus>) {
          auto status = to_u8(value);
          if (!status) return std::nullopt;
          return S{S::StatusByte{function, *status}};
        } else if constexpr (std::is_same_v<T, Q::Diagnostics> ||
                             std::is_same_v<T, Q::GetCommEventCounter>) {
          auto pair = pair_of(value);
          if (!pair) return std::nullopt;
          if constexpr (std::is_same_v<T, Q::Diagnostics>)
            return S{S::DiagnosticsEcho{pair->first, pair->second}};
          else
            return S{S::TwoFieldEcho{function, pair->first, pair->second}};
        } else if constexpr (std::is_same_v<T, Q::GetCommEventLog> ||
                             std::is_same_v<T, Q::ReportServerId>) {
          auto payload = payload_of(value);
          if (!payload) return std::nullopt;
          return S{S::ByteCounted{function, *payload}};
        } else if constexpr (std::is_same_v<T, Q::Raw>) {
          // An int is the exception code to answer; bytes are the answer's data.
          if (PyLong_Check(value)) {
            auto code = to_u8(value);
            if (!code) return std::nullopt;
            return S{S::RawException{function, *code}};
          }
          auto payload = payload_of(value);
          if (!payload) return std::nullopt;
          S::RawAnswer answer{function, {}};
          // Longer than a PDU holds: an answer that ends the session, as for any over-long one.
          if (!answer.data.assign(payload->view())) return S{S::ByteCounted{function, overlong()}};
          return S{answer};
        } else {
          return S{S::RawException{function, 1}};
        }
      },
      request.body);
}

// Conversion of a value (GIL held), with every failure through the exception path; never
// empty (an optional, so that the answer is built in the caller's return value).
std::optional<ServerResponse> answer_from(const Request& request, PyObject* value) {
  auto response = convert(request, value);
  if (!response) response.emplace(exception_path(request));
  return response;
}

class ModbusAppHandle : public engine::ServerApplication {
 public:
  ModbusAppHandle(PyObject* app, PyObject* loop)
      : app_(Ref::borrow(app)),
        loop_(Ref::borrow(loop)),
        raw_(PyObject_HasAttr(app, state().names.handlers[kRawIndex]) == 1) {}

  bool takes_raw() const override { return raw_; }
  ~ModbusAppHandle() override {
    EngineGil gil(EngineGil::IfAlive{});
    if (!gil) {
      // Leaked on purpose: the interpreter is going away.
      app_.release();
      loop_.release();
      return;
    }
    app_ = Ref();
    loop_ = Ref();
  }

  std::optional<ServerResponse> handle(Request& request, Done done) override {
    using Q = Request;
    if (std::holds_alternative<Q::ReadFileRecord>(request.body) ||
        std::holds_alternative<Q::WriteFileRecord>(request.body) ||
        std::holds_alternative<Q::EncapsulatedInterfaceTransport>(request.body))
      return ServerResponse{ServerResponse::RawException{core::function_code_of(request), 1}};
    // Once Python is exiting no handler is called: the answer is a device failure.
    EngineGil gil(EngineGil::IfAlive{});
    if (!gil) return exception_response(core::function_code_of(request), 4);
    // The handler's own call is guarded where it is made; this guards the rest (conversions
    // may run Python code too), since unwinding into the session's coroutine would abort.
    return python_call([&] { return handle_locked(request, done); });
  }

  void on_exception(core::TransactionId txn, core::UnitId unit, std::uint8_t function,
                    std::uint8_t code) override {
    EngineGil gil(EngineGil::IfAlive{});
    if (!gil) return;
    Ref result = Ref::steal(python_call([&] {
      return PyObject_CallMethod(app_.get(), "on_exception", "(iiii)", txn, unit, function, code);
    }));
    if (!result) python_call([] { PyErr_PrintEx(0); });
  }

 private:
  // The answer now, or nullopt when a coroutine will give it later through `done`.
  std::optional<ServerResponse> handle_locked(Request& request, Done& done) {
    Ref value = call_handler(app_.get(), request);
    if (!value) return exception_path(request);
    if (!awaitable(value.get())) return answer_from(request, value.get());
    if (!loop_ || loop_.get() == Py_None) {
      // Never to be awaited: close it so that it does not warn when collected.
      Ref closed = Ref::steal(PyObject_CallMethod(value.get(), "close", nullptr));
      if (!closed) PyErr_Clear();
      PyErr_SetString(PyExc_RuntimeError,
                      "Async handlers are only supported when running within an active asyncio "
                      "event loop.");
      return exception_path(request);
    }
    return await_on_loop(request, done, std::move(value));
  }

  std::optional<ServerResponse> await_on_loop(Request& request, Done& done, Ref awaitable);

  Ref app_;
  Ref loop_;
  bool raw_;  // the app defines handle_custom_function
};

// --------------------------------------------------------------------------------------------
// Coroutine handlers: scheduled on the captured loop, finished by a done-callback there.

struct AwaitCall {
  PyObject_HEAD PyObject* awaitable;
  Pending* pending;
};

void await_dealloc(PyObject* self) {
  auto* call = reinterpret_cast<AwaitCall*>(self);
  Py_XDECREF(call->awaitable);
  if (call->pending) {
    // Never completed (the loop went away): answer rather than leave the session waiting.
    auto pending = std::unique_ptr<Pending>(call->pending);
    pending->done(exception_response(core::function_code_of(pending->request), 4));
  }
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// On the loop: the task finished.
PyObject* await_finished(PyObject* self, PyObject* task) {
  auto* call = reinterpret_cast<AwaitCall*>(self);
  if (!call->pending) Py_RETURN_NONE;
  std::unique_ptr<Pending> pending(call->pending);
  call->pending = nullptr;
  Ref value = Ref::steal(PyObject_CallMethod(task, "result", nullptr));
  ServerResponse response =
      value ? *answer_from(pending->request, value.get()) : exception_path(pending->request);
  pending->done(std::move(response));
  Py_RETURN_NONE;
}

// On the loop: wrap the awaitable as a task there.
PyObject* await_start(PyObject* self, PyObject*) {
  auto* call = reinterpret_cast<AwaitCall*>(self);
  Ref task = Ref::steal(PyObject_CallOneArg(state().ensure_future, call->awaitable));
  Ref finished = task ? Ref::steal(PyObject_GetAttrString(self, "_finished")) : Ref();
  Ref added =
      finished
          ? Ref::steal(PyObject_CallMethod(task.get(), "add_done_callback", "O", finished.get()))
          : Ref();
  if (!added && call->pending) {
    std::unique_ptr<Pending> pending(call->pending);
    call->pending = nullptr;
    pending->done(exception_path(pending->request));
  }
  PyErr_Clear();
  Py_RETURN_NONE;
}

PyMethodDef g_await_methods[] = {
    {"_start", await_start, METH_NOARGS, nullptr},
    {"_finished", await_finished, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

std::optional<ServerResponse> ModbusAppHandle::await_on_loop(Request& request, Done& done,
                                                             Ref awaitable) {
  auto* call = PyObject_New(AwaitCall, reinterpret_cast<PyTypeObject*>(state().await_handler));
  if (call == nullptr) return exception_path(request);
  call->awaitable = awaitable.release();
  call->pending = new Pending{request, std::move(done)};  // the session keeps its own
  Ref owned = Ref::steal(reinterpret_cast<PyObject*>(call));
  Ref start = Ref::steal(PyObject_GetAttrString(owned.get(), "_start"));
  Ref scheduled;
  if (start)  // wakes the loop through a socket: the GIL is let go and taken back
    scheduled = Ref::steal(python_call([&] {
      return PyObject_CallMethod(loop_.get(), "call_soon_threadsafe", "O", start.get());
    }));
  if (!scheduled) {
    std::unique_ptr<Pending> pending(call->pending);
    call->pending = nullptr;
    ServerResponse response = exception_path(pending->request);
    pending->done(std::move(response));
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<engine::ServerApplication> make_app_handle(PyObject* app, PyObject* loop) {
  return std::make_shared<ModbusAppHandle>(app, loop);
}

std::bitset<kServerRequestKinds> handlers_defined(PyObject* object) {
  std::bitset<kServerRequestKinds> defined;
  for (std::size_t i = 0; i < kServerRequestKinds; ++i)
    if (kHandlerNames[i] != nullptr && PyObject_HasAttr(object, state().names.handlers[i]) == 1)
      defined.set(i);
  return defined;
}

bool create_app_bridge_types(State& st) {
  for (std::size_t i = 0; i < std::size(kHandlerNames); ++i) {
    if (kHandlerNames[i] == nullptr) continue;
    st.names.handlers[i] = PyUnicode_InternFromString(kHandlerNames[i]);
    if (st.names.handlers[i] == nullptr) return false;
  }
  st.names.await = PyUnicode_InternFromString("__await__");
  if (st.names.await == nullptr) return false;
  return create_type(
      st.await_handler, "tessaly._AwaitHandler", sizeof(AwaitCall),
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
      {{Py_tp_dealloc, reinterpret_cast<void*>(await_dealloc)}, {Py_tp_methods, g_await_methods}});
}

}  // namespace tessaly::py
