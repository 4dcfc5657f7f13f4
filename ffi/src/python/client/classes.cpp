// The clients: the native client bases' methods (requests, their jobs and traces) and type
// objects; the transports' type objects are made in transport_types.cpp.
#include "python/client/classes.hpp"

#include "python/client/objects.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "management/tls.hpp"
#include "python/args.hpp"
#include "python/bridge.hpp"
#include "python/client/requests.hpp"
#include "python/client/texts.hpp"
#include "python/client/retry.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/line.hpp"
#include "python/tls.hpp"
#include "python/types.hpp"

namespace tessaly::py {

namespace {

using engine::ClientHandle;
using namespace clients;

// ------------------------------------------------------------------------------------------
// Client methods

using Answer = engine::ClientResult<core::ClientResponse>;

// Hands the frames a traced transport recorded to the package's frame logger (GIL held). A
// failure to log never hides the request's own outcome.
void log_trace(engine::Monitor& monitor) {
  auto records = monitor.take_trace();
  PyObject* logger = state().log_frames;
  if (records.empty() || logger == nullptr) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  Ref list = Ref::steal(PyList_New(0));
  for (std::size_t i = 0; list && i < records.size(); ++i) {
    const auto& r = records[i];
    Ref txn =
        r.transaction_id ? Ref::steal(PyLong_FromLong(*r.transaction_id)) : Ref::borrow(Py_None);
    Ref latency = r.latency_ns
                      ? Ref::steal(PyFloat_FromDouble(static_cast<double>(*r.latency_ns) / 1e9))
                      : Ref::borrow(Py_None);
    Ref note = r.note.empty() ? Ref::borrow(Py_None)
                              : Ref::steal(PyUnicode_FromStringAndSize(
                                    r.note.data(), static_cast<Py_ssize_t>(r.note.size())));
    Ref item = note ? Ref::steal(Py_BuildValue(
                          "(OiOy#OO)", r.sent ? Py_True : Py_False, static_cast<int>(r.unit),
                          txn.get(), r.bytes.empty() ? "" : reinterpret_cast<const char*>(r.bytes.data()),
                          static_cast<Py_ssize_t>(r.bytes.size()), latency.get(), note.get()))
                    : Ref();
    if (!item || PyList_Append(list.get(), item.get()) < 0) list = Ref();
  }
  Ref done = list ? Ref::steal(PyObject_CallFunction(logger, "sO", monitor.peer().c_str(),
                                                    list.get()))
                  : Ref();
  if (!done) PyErr_WriteUnraisable(nullptr);
  PyErr_Restore(type, value, traceback);
}

// One client request; the request itself is kept only for the conversions that echo it.
class RequestJob : public AsyncJob {
 public:
  RequestJob(engine::Call call, const ClientOperation& operation,
             std::unique_ptr<const core::Request> asked, bool abandon_on_cancel,
             std::optional<Answer> answer = std::nullopt,
             std::shared_ptr<engine::Monitor> traced = nullptr,
             std::unique_ptr<Retry> retry = nullptr, RequestContext context = {})
      : call_(std::move(call)),
        convert_(operation.convert),
        context_(context),
        asked_(std::move(asked)),
        abandon_on_cancel_(abandon_on_cancel),
        answer_(std::move(answer)),
        traced_(std::move(traced)),
        retry_(std::move(retry)) {
    if (retry_ && answer_ && timed_out(*answer_)) resend();
  }
  bool wait_until(Clock::time_point limit) override {
    answer_ = call_.wait_until(limit);
    if (retry_ && answer_ && timed_out(*answer_) && resend()) return false;
    return answer_.has_value();
  }
  bool ready() const override { return answer_.has_value(); }
  bool abandon() override { return call_.slot()->abandon(); }
  bool time_out() override {
    const bool gave_up = call_.time_out();
    // A retried read has a deadline of its own now.
    if (gave_up && retry_ && resend()) return false;
    if (traced_) log_trace(*traced_);
    return gave_up;
  }
  bool stop_on_cancel() const override { return abandon_on_cancel_; }
  std::optional<Clock::time_point> deadline() const override { return call_.deadline(); }
  Ref finish() override {
    static const core::Request kNoRequest{};
    if (traced_) log_trace(*traced_);
    Ref result = convert_(answer_ ? std::move(*answer_) : call_.take_ready(),
                          asked_ ? *asked_ : kNoRequest);
    if (!result) describe_failure();
    return result;
  }
  void describe_failure() override {
    const auto& monitor = call_.monitor();
    add_request_context(context_, monitor ? std::string_view(monitor->peer()) : std::string_view());
  }

 private:
  engine::Call call_;
  decltype(ClientOperation::convert) convert_;
  RequestContext context_;
  std::unique_ptr<const core::Request> asked_;
  bool abandon_on_cancel_;
  std::optional<Answer> answer_;
  std::shared_ptr<engine::Monitor> traced_;  // set while the transport is traced
  std::unique_ptr<Retry> retry_;             // set when a read that times out is sent again

  // Sends the request again when an attempt is left; false leaves the time-out standing.
  bool resend() {
    auto call = retry_->again();
    if (!call || !*call) return false;
    call_ = std::move(**call);
    answer_.reset();
    return true;
  }
};

// The monitor to log through when the transport is traced, else none (no cost per request).
std::shared_ptr<engine::Monitor> traced(const std::shared_ptr<ClientHandle>& handle) {
  const auto& monitor = handle->monitor();
  return monitor->tracing() ? monitor : nullptr;
}

// A broadcast's outcome: None once sent, or the error that kept it from being sent.
Ref convert_sent(Answer result, const core::Request&) {
  if (!result) return Ref::steal(raise_client_error(result.error()));
  return Ref::borrow(Py_None);
}
const ClientOperation kBroadcast{"broadcast", {}, 0, 0, nullptr, convert_sent};

// The functions a broadcast may carry: writes, and raw requests.
bool broadcast_allowed(OperationId id) {
  switch (id) {
    case OperationId::WriteCoil:
    case OperationId::WriteCoils:
    case OperationId::WriteRegister:
    case OperationId::WriteRegisters:
    case OperationId::MaskWriteRegister:
    case OperationId::WriteFileRecord:
    case OperationId::Raw:
      return true;
    default:
      return false;
  }
}

PyObject* issue_broadcast(ClientObject* client, core::Request request) {
  auto handle = client->handle;
  const std::uint32_t turnaround = client->turnaround_ms;
  auto job_for = [&](std::function<void()> ready) -> std::unique_ptr<AsyncJob> {
    auto call = handle->submit_broadcast(std::move(request), turnaround, std::move(ready));
    if (!call) return raise_client_error(call.error()), nullptr;
    return std::make_unique<RequestJob>(std::move(*call), kBroadcast, nullptr, false, std::nullopt,
                                        traced(handle));
  };
  if (client->async) return make_awaitable(job_for).release();
  if (!check_blocking_allowed()) return nullptr;
  auto job = job_for({});
  if (!job) return nullptr;
  return run_blocking(*job).release();
}

// What an error of `request` names: unit, method, address and quantity where it has them.
RequestContext context_of(const ClientObject* client, const core::Request& request,
                          const ClientOperation& operation) {
  RequestContext context;
  context.function = operation.name;
  context.unit = request.unit;
  context.timeout_ms =
      static_cast<std::uint32_t>(client->handle->request_timeout_ns() / 1'000'000u);
  std::visit(
      [&](const auto& body) {
        if constexpr (requires { body.read_address; }) {
          context.address = body.read_address;
          context.quantity = body.read_quantity;
          context.has_address = context.has_quantity = true;
        } else if constexpr (requires { body.pointer_address; }) {
          context.address = body.pointer_address;
          context.has_address = true;
        } else if constexpr (requires { body.address; }) {
          context.address = body.address;
          context.has_address = true;
          if constexpr (requires { body.quantity; }) {
            context.quantity = body.quantity;
            context.has_quantity = true;
          }
        }
      },
      request.body);
  return context;
}

// The peer a client's transport talks to, for its connection errors.
std::string_view peer_of(const ClientObject* client) {
  const auto& monitor = client->handle->monitor();
  return monitor ? std::string_view(monitor->peer()) : std::string_view();
}

std::unique_ptr<const core::Request> kept_request(const core::Request& request,
                                                        const ClientOperation& operation) {
  if (!operation.needs_request) return nullptr;
  return std::make_unique<const core::Request>(request);
}

PyObject* issue_blocking(ClientObject* client, core::Request request,
                         const ClientOperation& operation, OperationId id) {
  if (!check_blocking_allowed()) return nullptr;
  auto asked = kept_request(request, operation);
  auto retry = retry_for(id, client->handle, request);
  const RequestContext context = context_of(client, request, operation);
  std::optional<engine::ClientResult<engine::Call>> submitted;
  std::optional<Answer> answer;
  // One release of the GIL covers queueing and the first stretch of the wait.
  Py_BEGIN_ALLOW_THREADS;
  submitted = client->handle->submit_blocking(std::move(request));
  if (*submitted) answer = (*submitted)->wait_until(Clock::now() + std::chrono::milliseconds(100));
  Py_END_ALLOW_THREADS;
  if (!*submitted) {
    raise_client_error(submitted->error());
    add_request_context(context, peer_of(client));
    return nullptr;
  }
  RequestJob job(std::move(**submitted), operation, std::move(asked), false, std::move(answer),
                 traced(client->handle), std::move(retry), context);
  return run_blocking(job, true).release();
}

// Writes the frames that the requests of one loop iteration queued: scheduled once per batch,
// so a burst of requests from one loop costs one write and no wake-up of the runtime.
struct FlushObject {
  PyObject_HEAD std::shared_ptr<ClientHandle> handle;
};

PyObject* flush_call(PyObject* self, PyObject*, PyObject*) {
  auto handle = reinterpret_cast<FlushObject*>(self)->handle;
  Py_BEGIN_ALLOW_THREADS;
  handle->flush();
  Py_END_ALLOW_THREADS;
  Py_RETURN_NONE;
}

bool schedule_flush(const std::shared_ptr<ClientHandle>& handle) {
  auto* type = reinterpret_cast<PyTypeObject*>(state().flush);
  PyObject* raw = type->tp_alloc(type, 0);
  if (raw == nullptr) return false;
  new (&reinterpret_cast<FlushObject*>(raw)->handle) std::shared_ptr<ClientHandle>(handle);
  Ref flush = Ref::steal(raw);
  return call_soon(flush.get());
}

PyObject* issue_async(ClientObject* client, core::Request request,
                      const ClientOperation& operation, OperationId id) {
  auto handle = client->handle;
  bool needs_flush = false;
  Ref future = make_awaitable(
      [&](std::function<void()> ready) -> std::unique_ptr<AsyncJob> {
        auto asked = kept_request(request, operation);
        auto retry = retry_for(id, handle, request, ready);
        const RequestContext context = context_of(client, request, operation);
        auto call = handle->submit_batched(std::move(request), std::move(ready), needs_flush);
        if (!call) {
          raise_client_error(call.error());
          add_request_context(context, peer_of(client));
          return nullptr;
        }
        return std::make_unique<RequestJob>(std::move(*call), operation, std::move(asked),
                                            handle->abandon_promptly(), std::nullopt,
                                            traced(handle), std::move(retry), context);
      },
      handle->direct_path());
  if (future && needs_flush && !schedule_flush(handle)) {
    // The request is queued already; write it now rather than leave it waiting.
    PyErr_Clear();
    handle->flush();
  }
  return future.release();
}

template <OperationId Id>
PyObject* client_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  const ClientOperation& operation = client_operation(Id);
  PyObject* parsed[4] = {nullptr, nullptr, nullptr, nullptr};
  if (!parse_args(operation.name, args, nargs, kw, {operation.params.data(), operation.count},
                  operation.required, parsed))
    return nullptr;
  auto* client = as_client(self);
  auto body = operation.build(parsed);
  if (!body) {
    add_request_context(RequestContext{operation.name, 0, 0, client->unit});
    return nullptr;
  }
  core::Request request{client->unit, std::move(*body)};
  if (client->broadcast) {
    if (!broadcast_allowed(Id))
      return raise_message(ExceptionClass::ModbusInvalidArgument,
                           "a broadcast carries writes only: nobody answers it");
    return issue_broadcast(client, std::move(request));
  }
  return client->async ? issue_async(client, std::move(request), operation, Id)
                       : issue_blocking(client, std::move(request), operation, Id);
}

const ClientOperation* operation_named(const std::string& name) {
  for (int i = 0; i < kOperationCount; ++i)
    if (name == client_operation(static_cast<OperationId>(i)).name)
      return &client_operation(static_cast<OperationId>(i));
  PyErr_Format(PyExc_ValueError, "no operation %s", name.c_str());
  return nullptr;
}

// The requests of `operation` that the tuples of `items` ask for, and what each answer echoes.
bool build_requests(ClientObject* client, const ClientOperation& operation, PyObject* items,
                    std::vector<core::Request>& requests,
                    std::vector<std::unique_ptr<const core::Request>>& asked) {
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items, i);
    if (!PyTuple_Check(item)) {
      PyErr_SetString(PyExc_TypeError, "arguments must be tuples");
      return false;
    }
    PyObject* parsed[4] = {nullptr, nullptr, nullptr, nullptr};
    if (!parse_args(operation.name, &PyTuple_GET_ITEM(item, 0), PyTuple_GET_SIZE(item), nullptr,
                    {operation.params.data(), operation.count}, operation.required, parsed))
      return false;
    auto body = operation.build(parsed);
    if (!body) {
      add_request_context(RequestContext{operation.name, 0, 0, client->unit});
      return false;
    }
    requests.push_back(core::Request{client->unit, std::move(*body)});
    asked.push_back(kept_request(requests.back(), operation));
  }
  return true;
}

// All of `requests` sent before the first answer is awaited; the answers, in order, in
// `results`. The first failure is raised once the requests after it are given up.
bool pipeline_blocking(ClientObject* client, const ClientOperation& operation,
                       std::vector<core::Request>& requests,
                       std::vector<std::unique_ptr<const core::Request>>& asked,
                       PyObject* results, OperationId id) {
  std::vector<engine::Call> calls;
  std::vector<std::unique_ptr<Retry>> retries;
  for (const auto& request : requests) retries.push_back(retry_for(id, client->handle, request));
  std::optional<engine::ClientError> refused;
  std::vector<RequestContext> contexts;
  contexts.reserve(requests.size());
  for (const auto& request : requests) contexts.push_back(context_of(client, request, operation));
  Py_BEGIN_ALLOW_THREADS;
  for (auto& request : requests) {
    auto call = client->handle->submit_blocking(std::move(request));
    if (!call) {
      refused = call.error();
      break;
    }
    calls.push_back(std::move(*call));
  }
  Py_END_ALLOW_THREADS;
  auto give_up_from = [&](std::size_t first) {
    for (std::size_t j = first; j < calls.size(); ++j) calls[j].abandon();
  };
  if (refused) {
    give_up_from(0);
    raise_client_error(*refused);
    add_request_context(contexts[calls.size()], peer_of(client));
    return false;
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    RequestJob job(std::move(calls[i]), operation, std::move(asked[i]), false, std::nullopt,
                   traced(client->handle), std::move(retries[i]), contexts[i]);
    Ref result = run_blocking(job);
    if (!result) {
      give_up_from(i + 1);
      return false;
    }
    PyList_SET_ITEM(results, static_cast<Py_ssize_t>(i), result.release());
  }
  return true;
}

// Several requests of one operation from a blocking client, answered in order. On TCP they all
// go out before the first answer is awaited; a serial line takes them one after another. The
// first failure, in order, is raised once the requests after it are given up.
PyObject* client_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr const char* kNames[] = {"operation", "arguments"};
  PyObject* a[2];
  if (!parse_args("_many", args, nargs, kw, kNames, 2, a)) return nullptr;
  auto name = to_string(a[0], "_many", "operation");
  if (!name) return nullptr;
  const ClientOperation* operation = operation_named(*name);
  if (operation == nullptr) return nullptr;
  auto id = OperationId::Raw;
  for (int i = 0; i < kOperationCount; ++i)
    if (&client_operation(static_cast<OperationId>(i)) == operation) id = static_cast<OperationId>(i);
  Ref items = Ref::steal(PySequence_Fast(a[1], "arguments must be a sequence of tuples"));
  if (!items) return nullptr;
  auto* client = as_client(self);
  if (client->broadcast)
    return raise_message(ExceptionClass::ModbusInvalidArgument,
                         "a broadcast carries writes only: nobody answers it");
  std::vector<core::Request> requests;
  std::vector<std::unique_ptr<const core::Request>> asked;
  if (!build_requests(client, *operation, items.get(), requests, asked)) return nullptr;
  if (!check_blocking_allowed()) return nullptr;
  const auto n = static_cast<Py_ssize_t>(requests.size());
  Ref results = Ref::steal(PyList_New(n));
  if (!results) return nullptr;
  if (client->handle->one_at_a_time()) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* result = issue_blocking(client, std::move(requests[i]), *operation, id);
      if (result == nullptr) return nullptr;
      PyList_SET_ITEM(results.get(), i, result);
    }
    return results.release();
  }
  if (!pipeline_blocking(client, *operation, requests, asked, results.get(), id)) return nullptr;
  return results.release();
}

// max_registers and max_bits: read and set with the limits one request can carry.
template <std::uint16_t ClientObject::* Field, std::uint16_t Max>
PyObject* get_limit(PyObject* self, void*) {
  return PyLong_FromLong(as_client(self)->*Field);
}
template <std::uint16_t ClientObject::* Field, std::uint16_t Max>
int set_limit(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "cannot delete a read limit");
    return -1;
  }
  auto limit = to_u16(value);
  if (!limit) return -1;
  if (*limit == 0 || *limit > Max) {
    const std::string text =
        "a read limit must be in 1.." + std::to_string(Max) + ", not " + std::to_string(*limit);
    raise_message(ExceptionClass::ModbusInvalidArgument, text.c_str());
    return -1;
  }
  as_client(self)->*Field = *limit;
  return 0;
}

PyGetSetDef kClientLimits[] = {
    {"max_registers", get_limit<&ClientObject::max_registers, core::kMaxRegisterRun>,
     set_limit<&ClientObject::max_registers, core::kMaxRegisterRun>,
     "The most registers one read request of this client asks for (1..125, default 125).", nullptr},
    {"max_bits", get_limit<&ClientObject::max_bits, core::kMaxBitRun>,
     set_limit<&ClientObject::max_bits, core::kMaxBitRun>,
     "The most coils or discrete inputs one read request asks for (1..2000, default 2000).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ------------------------------------------------------------------------------------------
// Method tables and docstrings

const FastMethod kClientFunctions[kOperationCount] = {
    client_method<OperationId::ReadCoils>,
    client_method<OperationId::WriteCoil>,
    client_method<OperationId::WriteCoils>,
    client_method<OperationId::ReadDiscreteInputs>,
    client_method<OperationId::ReadHoldingRegisters>,
    client_method<OperationId::ReadInputRegisters>,
    client_method<OperationId::WriteRegister>,
    client_method<OperationId::WriteRegisters>,
    client_method<OperationId::MaskWriteRegister>,
    client_method<OperationId::ReadWriteRegisters>,
    client_method<OperationId::ReadFifoQueue>,
    client_method<OperationId::ReadFileRecord>,
    client_method<OperationId::WriteFileRecord>,
    client_method<OperationId::ReadExceptionStatus>,
    client_method<OperationId::GetEventCounter>,
    client_method<OperationId::Diagnostics>,
    client_method<OperationId::GetCommEventLog>,
    client_method<OperationId::ReportServerId>,
    client_method<OperationId::GetDeviceIdentification>,
    client_method<OperationId::Raw>,
};

// Keeps `object` in `slot` for the life of the process, releasing what the slot held unless
// that was `base` (a native base, which the state holds already).
void keep(PyObject*& slot, PyObject* object, PyObject* base) {
  PyObject* old = slot;
  slot = Py_NewRef(object);
  if (old != base) Py_XDECREF(old);
}

// A class defined on a native client base (the package's TcpModbusClient and its kin) becomes
// the class its transports create, and its `_log_frames` the logger of traced frames. Classes
// derived from those further are left as they are.
PyObject* adopt_subclass(PyObject* cls, PyObject* const*, Py_ssize_t nargs) {
  if (nargs != 0) {
    PyErr_SetString(PyExc_TypeError, "__init_subclass__() takes no arguments");
    return nullptr;
  }
  State& st = state();
  PyObject* base = reinterpret_cast<PyObject*>(reinterpret_cast<PyTypeObject*>(cls)->tp_base);
  for (int async = 0; async < 2; ++async) {
    if (base == st.tcp_client[async]) keep(st.tcp_client_class[async], cls, base);
    if (base == st.serial_client[async]) keep(st.serial_client_class[async], cls, base);
  }
  Ref logger = Ref::steal(PyObject_GetAttrString(cls, "_log_frames"));
  if (!logger) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
  } else if (PyCallable_Check(logger.get())) {
    keep(st.log_frames, logger.get(), nullptr);
  }
  Py_RETURN_NONE;
}

// Every client class carries the texts; the asyncio classes' methods return awaitables of
// what the text says.
PyMethodDef* client_methods(bool async) {
  std::vector<PyMethodDef> methods;
  for (int i = 0; i < kOperationCount; ++i)
    methods.push_back(method(client_operation(static_cast<OperationId>(i)).name,
                             kClientFunctions[i], kFastKw, kClientTexts[i].signature,
                             kClientTexts[i].text));
  if (!async)
    methods.push_back(method("_many", client_many, kFastKw, "_many($self, operation, arguments)"));
  methods.push_back(method("__init_subclass__", adopt_subclass, METH_FASTCALL | METH_CLASS,
                           "__init_subclass__($cls)"));
  return method_table(std::move(methods));
}


// The native bases of the package's client classes (tessaly/_client.py, where their texts are).
constexpr const char* kClientBaseDoc =
    "The native part of a client class of :mod:`tessaly`: its requests and read limits.";

// A client base: Python classes derive from it, and cannot make one by calling it.
bool create_client_base(PyObject*& slot, const char* name, PyMethodDef* methods) {
  return create_type(slot, name, sizeof(ClientObject),
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                         Py_TPFLAGS_IMMUTABLETYPE,
                     {{Py_tp_dealloc, reinterpret_cast<void*>(dealloc<ClientObject>)},
                      {Py_tp_methods, methods},
                      {Py_tp_getset, kClientLimits},
                      {Py_tp_doc, const_cast<char*>(kClientBaseDoc)}});
}

bool create_clients(State& st, bool async) {
  const char* const client_names[2][2] = {
      {"tessaly._tessaly._TcpModbusClient", "tessaly._tessaly._SerialModbusClient"},
      {"tessaly._tessaly._AsyncTcpModbusClient", "tessaly._tessaly._AsyncSerialModbusClient"}};
  if (!create_client_base(st.tcp_client[async], client_names[async][0], client_methods(async)) ||
      !create_client_base(st.serial_client[async], client_names[async][1],
                          client_methods(async)))
    return false;
  st.tcp_client_class[async] = st.tcp_client[async];
  st.serial_client_class[async] = st.serial_client[async];
  return true;
}

}  // namespace

bool create_client_types(State& st) {
  return create_clients(st, false) && create_clients(st, true) &&
         create_transport_types(st, false) && create_transport_types(st, true) &&
         create_type(st.flush, "tessaly._Flush", sizeof(FlushObject),
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                     {{Py_tp_dealloc, reinterpret_cast<void*>(dealloc<FlushObject>)},
                      {Py_tp_call, reinterpret_cast<void*>(flush_call)}});
}

}  // namespace tessaly::py
