// Transports and clients: TcpTransport, AsyncTcpTransport, RtuTransport, AsciiTransport,
// AsyncRtuTransport, AsyncAsciiTransport, their RTU-over-TCP and TLS kin, and the four client
// classes.
#include "python/client/classes.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "management/tls.hpp"
#include "python/args.hpp"
#include "python/bridge.hpp"
#include "python/client/requests.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/line.hpp"
#include "python/tls.hpp"
#include "python/types.hpp"

namespace tessaly::py {

namespace {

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

TransportObject* as_transport(PyObject* self) {
  return reinterpret_cast<TransportObject*>(self);
}
ClientObject* as_client(PyObject* self) {
  return reinterpret_cast<ClientObject*>(self);
}

// A new transport object of `type` holding `handle`.
Ref new_transport(PyObject* type, std::shared_ptr<ClientHandle> handle, PyObject* client_type,
                  bool async) {
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  PyObject* raw = tp->tp_alloc(tp, 0);
  if (raw == nullptr) return {};
  auto* object = as_transport(raw);
  new (&object->lock) std::mutex();
  new (&object->monitor) std::shared_ptr<engine::Monitor>(handle->monitor());
  new (&object->handle) std::shared_ptr<ClientHandle>(std::move(handle));
  object->client_type = client_type;
  object->async = async;
  return Ref::steal(raw);
}

// The transport's handle, or ModbusInvalidArgument "Transport is closed".
std::shared_ptr<ClientHandle> handle_of(PyObject* self) {
  auto* transport = as_transport(self);
  std::shared_ptr<ClientHandle> handle;
  {
    std::lock_guard guard(transport->lock);
    handle = transport->handle;
  }
  if (!handle) raise_message(ExceptionClass::ModbusInvalidArgument, "Transport is closed");
  return handle;
}

// ------------------------------------------------------------------------------------------
// Constructors

// `target`: what was connected to ("host:port" or the device path), which a failure names.
class ConnectJob : public AsyncJob {
 public:
  using Slot = engine::ReplySlot<engine::ConnectStatus>;
  ConnectJob(std::shared_ptr<Slot> slot, Ref transport, std::string target)
      : slot_(std::move(slot)), transport_(std::move(transport)), target_(std::move(target)) {}
  bool wait_until(Clock::time_point limit) override {
    return slot_->wait_until(limit) != Slot::Empty;
  }
  bool abandon() override { return slot_->abandon(); }
  Ref finish() override {
    if (slot_->state() != Slot::Filled)
      return Ref::steal(
          raise_client_error(engine::ClientError(engine::ClientErrorKind::WorkerClosed)));
    auto status = slot_->take();
    if (!status) return Ref::steal(raise_client_error(status.error(), target_));
    return transport_;
  }

 private:
  std::shared_ptr<Slot> slot_;
  Ref transport_;
  std::string target_;
};

// Connects the new handle and returns the transport (blocking) or an awaitable of it.
PyObject* finish_open(PyObject* cls, std::shared_ptr<ClientHandle> handle, PyObject* client_type,
                      bool async, std::string target) {
  Ref transport = new_transport(cls, handle, client_type, async);
  if (!transport) return nullptr;
  if (async) {
    return make_awaitable([&](std::function<void()> ready) -> std::unique_ptr<AsyncJob> {
             auto slot = handle->submit_connect(std::move(ready));
             if (!slot) return raise_client_error(slot.error()), nullptr;
             return std::make_unique<ConnectJob>(std::move(*slot), transport, std::move(target));
           })
        .release();
  }
  if (!check_blocking_allowed()) return nullptr;
  auto slot = handle->submit_connect();
  if (!slot) return raise_client_error(slot.error());
  ConnectJob job(std::move(*slot), transport, std::move(target));
  return run_blocking(job).release();
}

// Where a connect goes: the host, port and time-out arguments (`a[0..2]`) converted.
struct Peer {
  std::string host;
  std::uint16_t port;
  std::uint64_t timeout_ms;
};

std::optional<Peer> parse_peer(PyObject* const* a, std::uint16_t default_port) {
  auto host = to_string(a[0], "connect", "host");
  if (!host) return std::nullopt;
  Peer peer{std::move(*host), default_port, 1000};
  if (a[1]) {
    auto value = to_u16(a[1]);
    if (!value) return std::nullopt;
    peer.port = *value;
  }
  if (a[2]) {
    auto value = to_u64(a[2]);
    if (!value) return std::nullopt;
    peer.timeout_ms = *value;
  }
  return peer;
}

// Modbus TCP, or RTU frames over TCP (`rtu`), whose clients follow a serial line's rules.
PyObject* tcp_connect(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      bool async, bool rtu = false) {
  static constexpr const char* kNames[] = {"host", "port", "timeout_ms"};
  PyObject* a[3];
  if (!parse_args("connect", args, nargs, kwnames, kNames, 1, a)) return nullptr;
  auto peer = parse_peer(a, 502);
  if (!peer) return nullptr;
  auto [host, port, timeout_ms] = std::move(*peer);
  PyObject* client_type = rtu ? state().serial_client[async] : state().tcp_client[async];
  std::string target = host_port(host, port);
  auto handle = rtu ? ClientHandle::create_rtu_over_tcp(std::move(host), port, timeout_ms)
                    : ClientHandle::create_tcp(std::move(host), port, timeout_ms);
  return finish_open(cls, std::move(handle), client_type, async, std::move(target));
}

PyObject* sync_tcp_connect(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return tcp_connect(cls, args, nargs, kw, false);
}
PyObject* async_tcp_connect(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return tcp_connect(cls, args, nargs, kw, true);
}
PyObject* sync_rtu_over_tcp_connect(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kw) {
  return tcp_connect(cls, args, nargs, kw, false, true);
}
PyObject* async_rtu_over_tcp_connect(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kw) {
  return tcp_connect(cls, args, nargs, kw, true, true);
}

PyObject* tls_connect(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      bool async) {
  static constexpr const char* kNames[] = {
      "host",     "port",    "timeout_ms",      "cafile",
      "certfile", "keyfile", "server_hostname", "check_hostname"};
  if (!keywords_only("connect", nargs, 3)) return nullptr;
  PyObject* a[8];
  if (!parse_args("connect", args, nargs, kwnames, kNames, 1, a)) return nullptr;
  auto peer = parse_peer(a, net::kTlsPort);
  if (!peer) return nullptr;
  auto [host, port, timeout_ms] = std::move(*peer);
  net::TlsConfig config;
  if (!parse_tls_client("connect", a[3], a[4], a[5], a[6], a[7], config)) return nullptr;
  auto context = make_tls_context(std::move(config));
  if (!context) return nullptr;
  PyObject* client_type = state().tcp_client[async];
  std::string target = host_port(host, port);
  auto handle = ClientHandle::create_tls(std::move(host), port, timeout_ms, std::move(context));
  return finish_open(cls, std::move(handle), client_type, async, std::move(target));
}

template <bool Async>
PyObject* tls_connect_method(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return tls_connect(cls, args, nargs, kw, Async);
}

PyObject* serial_open(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      bool async, core::SerialMode mode) {
  static constexpr const char* kNames[] = {"port",   "baud_rate", "timeout_ms",    "data_bits",
                                           "parity", "stop_bits", "retry_attempts"};
  PyObject* a[7];
  if (!parse_args("open", args, nargs, kwnames, kNames, 1, a)) return nullptr;
  std::uint64_t timeout_ms = 1000;
  if (!convert_optional(a[2], to_u64, timeout_ms)) return nullptr;
  auto line = parse_line("open", a[0], a[1], nullptr, a[3], a[4], a[5], nullptr);
  if (!line) return nullptr;
  if (a[6] && !to_u8(a[6])) return nullptr;  // accepted and checked; nothing is ever resent
  if (!check_config(serial::check_port_path(line->port))) return nullptr;
  serial::SerialConfig config = std::move(*line);
  config.mode = mode;
  PyObject* client_type = state().serial_client[async];
  std::string target = config.port;
  auto handle = ClientHandle::create_serial(std::move(config), mode, timeout_ms);
  return finish_open(cls, std::move(handle), client_type, async, std::move(target));
}

template <bool Async, core::SerialMode Mode>
PyObject* serial_open_method(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return serial_open(cls, args, nargs, kw, Async, Mode);
}

// ------------------------------------------------------------------------------------------
// Transport methods

PyObject* new_client(PyObject* self, std::shared_ptr<ClientHandle> handle, std::uint8_t unit) {
  auto* type = reinterpret_cast<PyTypeObject*>(as_transport(self)->client_type);
  PyObject* raw = type->tp_alloc(type, 0);
  if (raw == nullptr) return nullptr;
  auto* client = as_client(raw);
  new (&client->handle) std::shared_ptr<ClientHandle>(std::move(handle));
  client->unit = unit;
  client->async = as_transport(self)->async;
  client->broadcast = false;
  client->turnaround_ms = 0;
  client->max_registers = core::kMaxRegisterRun;
  client->max_bits = core::kMaxBitRun;
  return raw;
}

PyObject* transport_create_client(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  static constexpr const char* kNames[] = {"unit_id"};
  PyObject* a[1];
  if (!parse_args("create_client", args, nargs, kwnames, kNames, 1, a)) return nullptr;
  auto unit = to_u8(a[0]);
  if (!unit) return nullptr;
  auto handle = handle_of(self);
  if (!handle) return nullptr;
  if (auto valid = core::validate_unit_id(*unit); !valid) return raise_core_error(valid.error());
  return new_client(self, std::move(handle), *unit);
}

PyObject* transport_create_broadcast_client(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
  static constexpr const char* kNames[] = {"turnaround_ms"};
  PyObject* a[1];
  if (!parse_args("create_broadcast_client", args, nargs, kwnames, kNames, 0, a)) return nullptr;
  std::uint32_t turnaround = 100;
  if (a[0]) {
    auto v = to_u32(a[0]);
    if (!v) return nullptr;
    turnaround = *v;
  }
  auto handle = handle_of(self);
  if (!handle) return nullptr;
  PyObject* client = new_client(self, std::move(handle), core::kBroadcastUnit);
  if (client != nullptr) {
    as_client(client)->broadcast = true;
    as_client(client)->turnaround_ms = turnaround;
  }
  return client;
}

PyObject* transport_set_max_in_flight(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kw) {
  static constexpr const char* kNames[] = {"limit"};
  PyObject* a[1];
  if (!parse_args("set_max_in_flight", args, nargs, kw, kNames, 1, a)) return nullptr;
  auto limit = to_u32(a[0]);
  if (!limit) return nullptr;
  if (*limit == 0 || *limit > engine::kTcpInFlightLimit) {
    const std::string text = "limit must be in 1.." + std::to_string(engine::kTcpInFlightLimit) +
                             ", not " + std::to_string(*limit);
    return raise_message(ExceptionClass::ModbusInvalidArgument, text.c_str());
  }
  auto handle = handle_of(self);
  if (!handle) return nullptr;
  handle->set_in_flight_limit(*limit);
  Py_RETURN_NONE;
}

PyObject* transport_set_reconnect(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kw) {
  static constexpr const char* kNames[] = {"enabled", "delay_ms", "max_delay_ms"};
  PyObject* a[3];
  if (!parse_args("set_reconnect", args, nargs, kw, kNames, 1, a)) return nullptr;
  engine::ClientOptions options;
  const int on = PyObject_IsTrue(a[0]);
  if (on < 0) return nullptr;
  options.reconnect = on != 0;
  if (a[1]) {
    auto v = to_u32(a[1]);
    if (!v) return nullptr;
    options.reconnect_delay_ms = *v;
  }
  if (a[2]) {
    auto v = to_u32(a[2]);
    if (!v) return nullptr;
    options.reconnect_max_delay_ms = *v;
  }
  if (options.reconnect_max_delay_ms < options.reconnect_delay_ms)
    return raise_message(ExceptionClass::ModbusInvalidArgument,
                         "max_delay_ms must not be below delay_ms");
  auto handle = handle_of(self);
  if (!handle) return nullptr;
  handle->set_options(options);
  Py_RETURN_NONE;
}

PyObject* transport_set_rs485(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kw) {
  auto mode = parse_rs485(args, nargs, kw);
  if (!mode) return nullptr;
  auto handle = handle_of(self);
  if (!handle) return nullptr;
  if (auto set = handle->set_rs485(*mode); !set)
    return raise_client_error(set.error(), handle->monitor()->peer());
  Py_RETURN_NONE;
}

PyObject* transport_set_tracing(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kw) {
  static constexpr const char* kNames[] = {"enabled"};
  PyObject* a[1];
  if (!parse_args("set_tracing", args, nargs, kw, kNames, 1, a)) return nullptr;
  const int on = PyObject_IsTrue(a[0]);
  if (on < 0) return nullptr;
  auto handle = handle_of(self);
  if (!handle) return nullptr;
  handle->monitor()->set_tracing(on != 0);
  Py_RETURN_NONE;
}

PyObject* transport_counters(PyObject* self, PyObject*) {
  const auto c = as_transport(self)->monitor->counts();
  Ref mean = c.answers == 0
                 ? Ref::borrow(Py_None)
                 : Ref::steal(PyFloat_FromDouble(static_cast<double>(c.latency_total_ns) /
                                                 static_cast<double>(c.answers) / 1e9));
  Ref max = c.answers == 0
                ? Ref::borrow(Py_None)
                : Ref::steal(PyFloat_FromDouble(static_cast<double>(c.latency_max_ns) / 1e9));
  if (!mean || !max) return nullptr;
  return Py_BuildValue("{s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:O,s:O}", "requests",
                       c.requests, "answers", c.answers, "exceptions", c.exceptions, "timeouts",
                       c.timeouts, "connection_losses", c.losses, "rejected_frames", c.rejected,
                       "dropped_frames", c.dropped, "unit_isolations", c.isolations,
                       "isolated_requests", c.refused, "bytes_sent", c.bytes_sent,
                       "bytes_received", c.bytes_received, "latency_mean", mean.get(),
                       "latency_max", max.get());
}

// The Python side of a transport's state hook: calls `callback(connected)` on a runtime thread,
// or, for an asyncio transport, schedules it on the loop that set it. Errors it raises are
// reported as unraisable.
class PythonStateHook {
 public:
  PythonStateHook(Ref callback, Ref loop)
      : callback_(std::move(callback)), loop_(std::move(loop)) {}
  ~PythonStateHook() {
    EngineGil gil(EngineGil::IfAlive{});
    if (!gil) {
      callback_.release();  // the interpreter is going away
      loop_.release();
      return;
    }
    callback_ = Ref();
    loop_ = Ref();
  }
  PythonStateHook(const PythonStateHook&) = delete;
  PythonStateHook& operator=(const PythonStateHook&) = delete;

  void operator()(bool connected) {
    EngineGil gil(EngineGil::IfAlive{});
    if (!gil) return;
    python_call([&] { call(Ref::steal(Py_BuildValue("(O)", connected ? Py_True : Py_False))); });
  }
  // callback(unit, up)
  void operator()(core::UnitId unit, bool up) {
    EngineGil gil(EngineGil::IfAlive{});
    if (!gil) return;
    python_call([&] {
      call(Ref::steal(Py_BuildValue("(iO)", static_cast<int>(unit), up ? Py_True : Py_False)));
    });
  }

 private:
  // (GIL held.) Calls the callback with `args`, on the loop when there is one.
  void call(Ref args) {
    if (!args) {
      PyErr_WriteUnraisable(callback_.get());
      return;
    }
    Ref result;
    if (loop_) {
      Ref method = Ref::steal(PyObject_GetAttrString(loop_.get(), "call_soon_threadsafe"));
      Ref with_callback = method ? Ref::steal(PySequence_Concat(
                                       Ref::steal(Py_BuildValue("(O)", callback_.get())).get(),
                                       args.get()))
                                 : Ref();
      result = with_callback ? Ref::steal(PyObject_CallObject(method.get(), with_callback.get()))
                             : Ref();
    } else {
      result = Ref::steal(PyObject_CallObject(callback_.get(), args.get()));
    }
    if (result) return;
    // A loop closed since (its run ended) has no one left to tell.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    Ref closed = loop_ ? Ref::steal(PyObject_CallMethod(loop_.get(), "is_closed", nullptr)) : Ref();
    const bool gone = closed && PyObject_IsTrue(closed.get()) == 1;
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    if (gone)
      PyErr_Clear();
    else
      PyErr_WriteUnraisable(callback_.get());
  }

  Ref callback_;
  Ref loop_;
};

// The hook for `callback` (None: none, `made` stays empty); false with an error set.
bool make_hook(PyObject* self, PyObject* callback, std::shared_ptr<PythonStateHook>& made) {
  if (callback == Py_None) return true;
  if (!PyCallable_Check(callback)) {
    PyErr_Format(PyExc_TypeError, "callback must be callable or None, not %.50s",
                 Py_TYPE(callback)->tp_name);
    return false;
  }
  Ref loop;
  if (as_transport(self)->async) {
    loop = Ref::steal(PyObject_CallNoArgs(state().get_running_loop));
    if (!loop) return false;
  }
  made = std::make_shared<PythonStateHook>(Ref::borrow(callback), std::move(loop));
  return true;
}

PyObject* transport_on_state_change(PyObject* self, PyObject* callback) {
  auto handle = handle_of(self);
  std::shared_ptr<PythonStateHook> hook;
  if (!handle || !make_hook(self, callback, hook)) return nullptr;
  if (hook)
    handle->monitor()->on_state_change([hook](bool connected) { (*hook)(connected); });
  else
    handle->monitor()->on_state_change({});
  Py_RETURN_NONE;
}

PyObject* transport_on_unit_state(PyObject* self, PyObject* callback) {
  auto handle = handle_of(self);
  std::shared_ptr<PythonStateHook> hook;
  if (!handle || !make_hook(self, callback, hook)) return nullptr;
  if (hook)
    handle->monitor()->on_unit_state([hook](core::UnitId unit, bool up) { (*hook)(unit, up); });
  else
    handle->monitor()->on_unit_state({});
  Py_RETURN_NONE;
}

PyObject* transport_set_unit_isolation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kw) {
  static constexpr const char* kNames[] = {"after", "hold_ms", "max_hold_ms"};
  PyObject* a[3];
  if (!parse_args("set_unit_isolation", args, nargs, kw, kNames, 1, a)) return nullptr;
  engine::IsolationPolicy policy;
  if (!parse_isolation(a, policy)) return nullptr;
  auto handle = handle_of(self);
  if (!handle) return nullptr;
  handle->monitor()->health().set_policy(policy);
  Py_RETURN_NONE;
}

PyObject* transport_connected(PyObject* self, void*) {
  auto* transport = as_transport(self);
  bool open;
  {
    std::lock_guard guard(transport->lock);
    open = transport->handle != nullptr;
  }
  // A closed transport is not connected, even before its task has dropped the connection.
  return PyBool_FromLong(open && transport->monitor->connected());
}

PyGetSetDef kTransportState[] = {
    {"connected", transport_connected, nullptr,
     "Whether the transport is connected (its line open) now.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Empties the slot and sends Disconnect; false (with WorkerClosed) if the task has gone.
bool close_transport(PyObject* self, bool report) {
  auto* transport = as_transport(self);
  std::shared_ptr<ClientHandle> handle;
  {
    std::lock_guard guard(transport->lock);
    handle.swap(transport->handle);
  }
  if (!handle) return true;
  engine::ClientResult<void> sent;
  Py_BEGIN_ALLOW_THREADS;
  sent = handle->disconnect();
  handle.reset();
  Py_END_ALLOW_THREADS;
  if (!sent && report) {
    raise_client_error(sent.error());
    return false;
  }
  return true;
}

PyObject* transport_close(PyObject* self, PyObject*) {
  if (as_transport(self)->async) {
    close_transport(self, false);
    return completed_future(Py_None).release();
  }
  if (!close_transport(self, true)) return nullptr;
  Py_RETURN_NONE;
}

// Leaving `with` reports a task that has gone; leaving `async with` does not.
bool leave_transport(PyObject* self, bool async) {
  return close_transport(self, !async);
}

PyObject* transport_set_timeout(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kw) {
  static constexpr const char* kNames[] = {"timeout_ms"};
  PyObject* a[1];
  if (!parse_args("set_request_timeout", args, nargs, kw, kNames, 1, a)) return nullptr;
  auto ms = to_u32(a[0]);
  if (!ms) return nullptr;
  auto handle = handle_of(self);
  if (!handle) return nullptr;
  handle->set_request_timeout(*ms);
  Py_RETURN_NONE;
}

PyObject* transport_clear_timeout(PyObject* self, PyObject*) {
  auto handle = handle_of(self);
  if (!handle) return nullptr;
  handle->clear_request_timeout();
  Py_RETURN_NONE;
}

PyObject* transport_has_pending(PyObject* self, PyObject*) {
  auto handle = handle_of(self);
  if (!handle) return nullptr;
  return PyBool_FromLong(handle->has_pending_requests());
}

// ------------------------------------------------------------------------------------------
// Client methods

using Answer = engine::ClientResult<core::ClientResponse>;

// Logs the frames a traced transport recorded, through tessaly._client._log_frames (GIL held).
// A failure to log never hides the request's own outcome.
void log_trace(engine::Monitor& monitor) {
  auto records = monitor.take_trace();
  if (records.empty()) return;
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
                          txn.get(), reinterpret_cast<const char*>(r.bytes.data()),
                          static_cast<Py_ssize_t>(r.bytes.size()), latency.get(), note.get()))
                    : Ref();
    if (!item || PyList_Append(list.get(), item.get()) < 0) list = Ref();
  }
  Ref module = list ? Ref::steal(PyImport_ImportModule("tessaly._client")) : Ref();
  Ref done = module ? Ref::steal(PyObject_CallMethod(module.get(), "_log_frames", "sO",
                                                     monitor.peer().c_str(), list.get()))
                    : Ref();
  if (!done) PyErr_WriteUnraisable(nullptr);
  PyErr_Restore(type, value, traceback);
}

// One client request; the request itself is kept only for the conversions that echo it.
class RequestJob : public AsyncJob {
 public:
  RequestJob(engine::Call call, const ClientOperation& operation,
             std::unique_ptr<const core::ClientRequest> asked, bool abandon_on_cancel,
             std::optional<Answer> answer = std::nullopt,
             std::shared_ptr<engine::Monitor> traced = nullptr)
      : call_(std::move(call)),
        convert_(operation.convert),
        asked_(std::move(asked)),
        abandon_on_cancel_(abandon_on_cancel),
        answer_(std::move(answer)),
        traced_(std::move(traced)) {}
  bool wait_until(Clock::time_point limit) override {
    answer_ = call_.wait_until(limit);
    return answer_.has_value();
  }
  bool ready() const override { return answer_.has_value(); }
  bool abandon() override { return call_.slot()->abandon(); }
  bool time_out() override {
    const bool timed_out = call_.time_out();
    if (traced_) log_trace(*traced_);
    return timed_out;
  }
  bool stop_on_cancel() const override { return abandon_on_cancel_; }
  std::optional<Clock::time_point> deadline() const override { return call_.deadline(); }
  Ref finish() override {
    static const core::ClientRequest kNoRequest{};
    if (traced_) log_trace(*traced_);
    return convert_(answer_ ? std::move(*answer_) : call_.take_ready(),
                    asked_ ? *asked_ : kNoRequest);
  }

 private:
  engine::Call call_;
  decltype(ClientOperation::convert) convert_;
  std::unique_ptr<const core::ClientRequest> asked_;
  bool abandon_on_cancel_;
  std::optional<Answer> answer_;
  std::shared_ptr<engine::Monitor> traced_;  // set while the transport is traced
};

// The monitor to log through when the transport is traced, else none (no cost per request).
std::shared_ptr<engine::Monitor> traced(const std::shared_ptr<ClientHandle>& handle) {
  const auto& monitor = handle->monitor();
  return monitor->tracing() ? monitor : nullptr;
}

// A broadcast's outcome: None once sent, or the error that kept it from being sent.
Ref convert_sent(Answer result, const core::ClientRequest&) {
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

PyObject* issue_broadcast(ClientObject* client, core::ClientRequest request) {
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

std::unique_ptr<const core::ClientRequest> kept_request(const core::ClientRequest& request,
                                                        const ClientOperation& operation) {
  if (!operation.needs_request) return nullptr;
  return std::make_unique<const core::ClientRequest>(request);
}

PyObject* issue_blocking(ClientObject* client, core::ClientRequest request,
                         const ClientOperation& operation) {
  if (!check_blocking_allowed()) return nullptr;
  auto asked = kept_request(request, operation);
  std::optional<engine::ClientResult<engine::Call>> submitted;
  std::optional<Answer> answer;
  // One release of the GIL covers queueing and the first stretch of the wait.
  Py_BEGIN_ALLOW_THREADS;
  submitted = client->handle->submit_blocking(std::move(request));
  if (*submitted) answer = (*submitted)->wait_until(Clock::now() + std::chrono::milliseconds(100));
  Py_END_ALLOW_THREADS;
  if (!*submitted) return raise_client_error(submitted->error());
  RequestJob job(std::move(**submitted), operation, std::move(asked), false, std::move(answer),
                 traced(client->handle));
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

PyObject* issue_async(ClientObject* client, core::ClientRequest request,
                      const ClientOperation& operation) {
  auto handle = client->handle;
  bool needs_flush = false;
  Ref future = make_awaitable(
      [&](std::function<void()> ready) -> std::unique_ptr<AsyncJob> {
        auto asked = kept_request(request, operation);
        auto call = handle->submit_batched(std::move(request), std::move(ready), needs_flush);
        if (!call) return raise_client_error(call.error()), nullptr;
        return std::make_unique<RequestJob>(std::move(*call), operation, std::move(asked),
                                            handle->abandon_promptly(), std::nullopt,
                                            traced(handle));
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
  auto body = operation.build(parsed);
  if (!body) return nullptr;
  auto* client = as_client(self);
  core::ClientRequest request{client->unit, std::move(*body)};
  if (client->broadcast) {
    if (!broadcast_allowed(Id))
      return raise_message(ExceptionClass::ModbusInvalidArgument,
                           "a broadcast carries writes only: nobody answers it");
    return issue_broadcast(client, std::move(request));
  }
  return client->async ? issue_async(client, std::move(request), operation)
                       : issue_blocking(client, std::move(request), operation);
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
                    std::vector<core::ClientRequest>& requests,
                    std::vector<std::unique_ptr<const core::ClientRequest>>& asked) {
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
    if (!body) return false;
    requests.push_back(core::ClientRequest{client->unit, std::move(*body)});
    asked.push_back(kept_request(requests.back(), operation));
  }
  return true;
}

// All of `requests` sent before the first answer is awaited; the answers, in order, in
// `results`. The first failure is raised once the requests after it are given up.
bool pipeline_blocking(ClientObject* client, const ClientOperation& operation,
                       std::vector<core::ClientRequest>& requests,
                       std::vector<std::unique_ptr<const core::ClientRequest>>& asked,
                       PyObject* results) {
  std::vector<engine::Call> calls;
  std::optional<engine::ClientError> refused;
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
    return false;
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    RequestJob job(std::move(calls[i]), operation, std::move(asked[i]), false, std::nullopt,
                   traced(client->handle));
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
  Ref items = Ref::steal(PySequence_Fast(a[1], "arguments must be a sequence of tuples"));
  if (!items) return nullptr;
  auto* client = as_client(self);
  if (client->broadcast)
    return raise_message(ExceptionClass::ModbusInvalidArgument,
                         "a broadcast carries writes only: nobody answers it");
  std::vector<core::ClientRequest> requests;
  std::vector<std::unique_ptr<const core::ClientRequest>> asked;
  if (!build_requests(client, *operation, items.get(), requests, asked)) return nullptr;
  if (!check_blocking_allowed()) return nullptr;
  const auto n = static_cast<Py_ssize_t>(requests.size());
  Ref results = Ref::steal(PyList_New(n));
  if (!results) return nullptr;
  if (client->handle->one_at_a_time()) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* result = issue_blocking(client, std::move(requests[i]), *operation);
      if (result == nullptr) return nullptr;
      PyList_SET_ITEM(results.get(), i, result);
    }
    return results.release();
  }
  if (!pipeline_blocking(client, *operation, requests, asked, results.get())) return nullptr;
  return results.release();
}

// Client methods written in Python (module tessaly._client), reached through these: the blocking
// classes call `name`, the asyncio classes `name` + "_async", with the client first.
struct PythonMethod {
  const char* name;
  const char* signature;
  const char* text;
};
constexpr PythonMethod kPythonMethods[] = {
    {"read_range", "read_range($self, address, count, table=\"holding\")",
     "Read ``count`` registers or bits from ``table`` (``\"holding\"``, ``\"input\"``,\n"
     "``\"coils\"`` or ``\"discrete\"``), however many: a read past the client's\n"
     "``max_registers`` / ``max_bits`` is split into requests sent together on TCP and one\n"
     "after another on serial lines, and joined. The first failing part's error is raised."},
    {"read_ranges", "read_ranges($self, ranges, table=\"holding\", gap=0)",
     "Read several ``(address, count)`` ranges of one table. Ranges that overlap or lie at\n"
     "most ``gap`` addresses apart are read as one span (the addresses between are read\n"
     "too), then split as ``read_range`` does. Returns one list of values per range, in the\n"
     "order given."},
    {"read_values",
     "read_values($self, address, type, count=1, order=\"ABCD\", table=\"holding\", *, "
     "length=None)",
     "Read ``count`` values of ``type`` (see :mod:`tessaly.values`) stored in ``order`` from\n"
     "the holding or input registers at ``address``. Returns a list."},
    {"write_values", "write_values($self, address, type, values, order=\"ABCD\", *, length=None)",
     "Encode ``values`` as ``type`` in ``order`` (see :mod:`tessaly.values`) and write them\n"
     "with one write of multiple registers (at most 123 registers). Returns the echo\n"
     "``(address, quantity)``."},
};
constexpr int kPythonMethodCount = sizeof(kPythonMethods) / sizeof(kPythonMethods[0]);

template <int I>
PyObject* python_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  Ref module = Ref::steal(PyImport_ImportModule("tessaly._client"));
  if (!module) return nullptr;
  std::string name = kPythonMethods[I].name;
  if (as_client(self)->async) name += "_async";
  Ref function = Ref::steal(PyObject_GetAttrString(module.get(), name.c_str()));
  if (!function) return nullptr;
  const Py_ssize_t total = nargs + (kw ? PyTuple_GET_SIZE(kw) : 0);
  std::vector<PyObject*> full(static_cast<std::size_t>(total) + 1);
  full[0] = self;
  std::copy(args, args + total, full.begin() + 1);
  return PyObject_Vectorcall(function.get(), full.data(), static_cast<std::size_t>(nargs) + 1, kw);
}

const FastMethod kPythonFunctions[kPythonMethodCount] = {python_method<0>, python_method<1>,
                                                         python_method<2>, python_method<3>};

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

struct MethodText {
  const char* signature;
  const char* text;  // nullptr: the method carries only its signature
};

// Client method docstrings, in OperationId order.
constexpr MethodText kClientTexts[kOperationCount] = {
    {"read_coils($self, address, quantity)", "Read coils (FC 01). Returns ``list[CoilState]``."},
    {"write_coil($self, address, value)",
     "Write a single coil (FC 05). Returns ``(address, value)`` echo."},
    {"write_coils($self, address, values)",
     "Write multiple coils (FC 0F). Returns ``(start_address, quantity)`` echo."},
    {"read_discrete_inputs($self, address, quantity)",
     "Read discrete inputs (FC 02). Returns ``list[bool]``."},
    {"read_holding_registers($self, address, quantity)",
     "Read holding registers (FC 03). Returns ``list[int]``."},
    {"read_input_registers($self, address, quantity)",
     "Read input registers (FC 04). Returns ``list[int]``."},
    {"write_register($self, address, value)",
     "Write a single holding register (FC 06). Returns ``(address, value)`` echo."},
    {"write_registers($self, address, values)",
     "Write multiple holding registers (FC 10). Returns ``(start_address, quantity)`` echo."},
    {"mask_write_register($self, address, and_mask, or_mask)",
     "Mask-write a holding register (FC 16)."},
    {"read_write_registers($self, read_address, read_quantity, write_address, write_values)",
     "Read/write multiple registers (FC 17). Returns ``list[int]`` of read registers."},
    {"read_fifo_queue($self, address)", "Read FIFO queue (FC 18). Returns ``list[int]``."},
    {"read_file_record($self, requests)",
     "Read file record (FC 14).\n\n"
     ":param requests: ``list[tuple[file_number, record_number, record_length]]``\n"
     ":returns: ``list[dict]`` with keys: ``file_number``, ``record_number``,\n"
     "    ``record_length``, ``record_data``."},
    {"write_file_record($self, requests)",
     "Write file record (FC 15).\n\n"
     ":param requests: ``list[tuple[file_number, record_number, data_words]]``"},
    {"read_exception_status($self)", "Read exception status (FC 07). Returns ``int`` status byte."},
    {"get_event_counter($self)",
     "Read comm event counter (FC 0B). Returns ``(status_word, event_count)``."},
    {"diagnostics($self, sub_function, data)",
     "Diagnostics (FC 08).\n\n"
     ":param sub_function: Diagnostic sub-function code (u16).\n"
     ":param data: Data words echoed/processed per sub-function.\n"
     ":returns: ``(sub_function, data_words)``"},
    {"get_comm_event_log($self)", "Get communication event log (FC 0C)."},
    {"report_server_id($self)", "Report server ID (FC 11)."},
    {"get_device_identification($self, object_id=0, kind=\"basic\")",
     "Read device identification (FC 2B / MEI 14).\n\n"
     "Returns a ``dict[int, bytes]`` mapping object ID to its value."},
    {"request($self, function_code, data=b\"\")",
     "Send any function (1..127) with ``data`` (bytes-like, at most 252 bytes) as it is,\n"
     "for vendor codes and experiments. Returns the answer's bytes after its function\n"
     "code; a device exception raises ``ModbusDeviceException`` as usual."},
};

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

// `with_text(i)`: whether operation i carries its text on this class.
template <typename F>
PyMethodDef* client_methods(bool async, F with_text) {
  std::vector<PyMethodDef> methods;
  for (int i = 0; i < kOperationCount; ++i) {
    const auto id = static_cast<OperationId>(i);
    const bool text = with_text(id) || id == OperationId::Raw;
    methods.push_back(method(client_operation(id).name, kClientFunctions[i], kFastKw,
                             kClientTexts[i].signature, text ? kClientTexts[i].text : nullptr));
  }
  for (int i = 0; i < kPythonMethodCount; ++i)
    methods.push_back(method(kPythonMethods[i].name, kPythonFunctions[i], kFastKw,
                             kPythonMethods[i].signature, kPythonMethods[i].text));
  if (!async)
    methods.push_back(method("_many", client_many, kFastKw, "_many($self, operation, arguments)"));
  return method_table(std::move(methods));
}

using TransportContext = ContextMethods<leave_transport>;

// `line`: a serial line's transport, which has its RS-485 mode.
// A transport's settings: time-outs, broadcasts, the in-flight limit, reconnection.
void add_setting_methods(std::vector<PyMethodDef>& methods) {
  methods.push_back(method("set_request_timeout", transport_set_timeout, kFastKw,
                           "set_request_timeout($self, timeout_ms)"));
  methods.push_back(method("clear_request_timeout", transport_clear_timeout, METH_NOARGS,
                           "clear_request_timeout($self)"));
  methods.push_back(method("has_pending_requests", transport_has_pending, METH_NOARGS,
                           "has_pending_requests($self)"));
  methods.push_back(
      method("create_broadcast_client", transport_create_broadcast_client, kFastKw,
             "create_broadcast_client($self, turnaround_ms=100)",
             "A client for unit 0, whose writes (and raw requests) reach every device and are\n"
             "answered by none: each returns None once its frame is sent, on a serial line after\n"
             "``turnaround_ms`` more, while the devices act on it. Reads raise\n"
             "``ModbusInvalidArgument``."));
  methods.push_back(method(
      "set_max_in_flight", transport_set_max_in_flight, kFastKw, "set_max_in_flight($self, limit)",
      "At most ``limit`` (1..1000, default 1000) requests on the wire at once; the rest wait\n"
      "their turn. 1 suits devices that cannot take two requests at once. A serial line\n"
      "always carries one."));
  methods.push_back(method(
      "set_reconnect", transport_set_reconnect, kFastKw,
      "set_reconnect($self, enabled, delay_ms=100, max_delay_ms=10000)",
      "With ``enabled``, a lost connection (line) is temporary: what it owed fails with\n"
      "``ModbusConnectionError`` (nothing is sent twice) and a later request connects\n"
      "(opens) again. Failed attempts are spaced by a delay that starts at ``delay_ms`` and\n"
      "doubles up to ``max_delay_ms``, with up to a fifth taken off at random; a request\n"
      "made before the next attempt is due fails at once with ``ModbusConnectionError``.\n"
      "Off (the default), a lost connection stays lost."));
}

// What a transport tells of its work: tracing, counters, connection and unit states.
void add_monitoring_methods(std::vector<PyMethodDef>& methods) {
  methods.push_back(
      method("set_tracing", transport_set_tracing, kFastKw, "set_tracing($self, enabled)",
             "Log every frame sent and received to the ``tessaly`` logger at DEBUG: direction,\n"
             "peer, unit, transaction id (TCP), the bytes in hex and the answer's latency."));
  methods.push_back(
      method("counters", transport_counters, METH_NOARGS, "counters($self)",
             "A dict of what this transport has done: ``requests``, ``answers``, ``exceptions``\n"
             "(device exceptions among the answers), ``timeouts``, ``connection_losses``,\n"
             "``rejected_frames`` (failing their checksum or text rules),\n"
             "``dropped_frames`` (well-formed, answering no request waiting),\n"
             "``unit_isolations`` and ``isolated_requests`` (see ``set_unit_isolation``),\n"
             "``bytes_sent``, ``bytes_received`` (whole frames), ``latency_mean`` and\n"
             "``latency_max`` (seconds, None before the first answer)."));
  methods.push_back(method(
      "on_state_change", transport_on_state_change, METH_O, "on_state_change($self, callback)",
      "Call ``callback(connected)`` whenever the transport connects or loses its connection\n"
      "(line); None stops it. An asyncio transport schedules it on the running loop; a\n"
      "blocking one calls it from a runtime thread."));
  methods.push_back(method(
      "set_unit_isolation", transport_set_unit_isolation, kFastKw,
      "set_unit_isolation($self, after, hold_ms=1000, max_hold_ms=60000)",
      "Isolate a unit that fails to answer ``after`` requests in a row (0, the default, never\n"
      "does): its requests then fail at once with ``ModbusUnitIsolated`` (a\n"
      "``ModbusTimeout``), unsent, so that a dead device costs its neighbours nothing. After\n"
      "``hold_ms`` one request at a time goes out as a probe; an answer brings the unit back,\n"
      "a time-out doubles the wait, up to ``max_hold_ms``."));
  methods.push_back(method(
      "on_unit_state", transport_on_unit_state, METH_O, "on_unit_state($self, callback)",
      "Call ``callback(unit, up)`` whenever a unit is isolated (``up`` False) or answers again\n"
      "(True); None stops it. Called as ``on_state_change`` callbacks are."));
}

PyMethodDef* transport_methods(bool async, FastMethod constructor, const char* constructor_name,
                               const char* constructor_signature, const char* constructor_text,
                               bool line = false) {
  std::vector<PyMethodDef> methods{
      method(constructor_name, constructor, kFastKw | METH_CLASS, constructor_signature,
             constructor_text),
      method("create_client", transport_create_client, kFastKw, "create_client($self, unit_id)"),
      method("close", transport_close, METH_NOARGS, "close($self)"),
  };
  TransportContext::add(methods, async);
  add_setting_methods(methods);
  if (line)
    methods.push_back(method(
        "set_rs485", transport_set_rs485, kFastKw, kSetRs485Signature,
        "Put the line into the kernel's RS-485 mode (or out of it, with ``enabled`` false): the\n"
        "driver sets RTS for each transmission (``rts_on_send``: high while sending; \n"
        "``rts_after_send``: high after it), ``delay_before_send_ms`` before the first bit and\n"
        "for ``delay_after_send_ms`` after the last, so that a half-duplex transceiver drives\n"
        "the bus only while the line sends. Applied at once and whenever the line is opened\n"
        "again. Raises ``ModbusConfigError``, with the system's reason as ``__cause__``, where\n"
        "the driver refuses it (a pseudo-terminal, an adapter without RS-485 support)."));
  add_monitoring_methods(methods);
  return method_table(std::move(methods));
}

bool create_final(PyObject*& slot, const char* name, int size, void (*destroy)(PyObject*),
                  PyMethodDef* methods, PyGetSetDef* getset, const char* doc) {
  std::vector<PyType_Slot> slots{{Py_tp_dealloc, reinterpret_cast<void*>(destroy)},
                                 {Py_tp_methods, methods},
                                 {Py_tp_doc, const_cast<char*>(doc)}};
  if (getset != nullptr) slots.push_back({Py_tp_getset, getset});
  return create_type(slot, name, size, kFinalFlags, std::move(slots));
}

constexpr const char* kConnectSignature = "connect($cls, host, port=502, timeout_ms=1000)";
constexpr const char* kOpenSignature =
    "open($cls, port, baud_rate=9600, timeout_ms=1000, data_bits=8, parity=\"none\", "
    "stop_bits=1, retry_attempts=3)";
constexpr const char* kRtuOpenText =
    "Create a new sync serial client.\n\n"
    ":param port: Serial port path (e.g. ``\"/dev/ttyUSB0\"`` or ``\"COM3\"``).\n"
    ":param baud_rate: Baud rate in bits/s (default 9600).\n"
    ":param timeout_ms: Per-request timeout in milliseconds (default 1000).\n"
    ":param data_bits: Data bits per serial character (5/6/7/8, default 8).\n"
    ":param parity: Parity mode: ``\"none\"`` (default), ``\"even\"``, or ``\"odd\"``.\n"
    ":param stop_bits: Stop bit count (1 or 2, default 1).\n"
    ":param retry_attempts: Number of client retry attempts (default 3).";

constexpr const char* kRtuOverTcpConnectText =
    "Connect to ``host:port`` and speak RTU frames (unit, PDU, CRC) over the TCP connection, as\n"
    "transparent Ethernet-to-serial converters pass them on. Clients follow a serial line's\n"
    "rules: one request at a time, the CRC checked, an answer matched by its unit and function.";

constexpr const char* kTlsConnectSignature =
    "connect($cls, host, port=802, timeout_ms=1000, *, cafile=None, certfile=None, keyfile=None, "
    "server_hostname=None, check_hostname=True)";
constexpr const char* kTlsConnectText =
    "Connect to ``host:port`` and speak Modbus TCP inside TLS 1.2 or newer (Modbus/TCP\n"
    "Security). The server's certificate must chain to an authority of ``cafile`` (PEM; the\n"
    "system's when None) and, with ``check_hostname``, name ``server_hostname`` (the host\n"
    "connected to when None; an address is matched against the certificate's addresses).\n"
    "``certfile`` and ``keyfile`` (PEM) are this client's certificate and key, for servers\n"
    "that authenticate their clients. The handshake may take up to ``timeout_ms``. A file\n"
    "that cannot be loaded raises ``ModbusConfigError``; a failed handshake raises\n"
    "``ModbusConnectionError`` with OpenSSL's reason.";

// The classes' own texts, [async].
constexpr const char* kTcpClientDoc[2] = {
    "One unit of a Modbus TCP connection, made by ``create_client`` of :class:`TcpTransport`\n"
    "or :class:`TlsTransport`. Each method sends one request and returns the answer; an\n"
    "exception answer raises :class:`ModbusDeviceException`, no answer in time\n"
    ":class:`ModbusTimeout`. The clients of a transport share its connection, from any\n"
    "number of threads.",
    "The asyncio form of :class:`TcpModbusClient`, made by ``create_client`` of\n"
    ":class:`AsyncTcpTransport` or :class:`AsyncTlsTransport`: each method returns an\n"
    "awaitable of what the blocking method returns. The requests of concurrent tasks travel\n"
    "on the connection together (see ``set_max_in_flight``).",
};
constexpr const char* kSerialClientDoc[2] = {
    "One unit on a serial line, made by ``create_client`` of :class:`RtuTransport`,\n"
    ":class:`AsciiTransport` or :class:`RtuOverTcpTransport`. The line carries one request at\n"
    "a time; each method sends one and returns the answer, which must come from the\n"
    "addressed unit with a good CRC (LRC). An exception answer raises\n"
    ":class:`ModbusDeviceException`, no answer in time :class:`ModbusTimeout`.",
    "The asyncio form of :class:`SerialModbusClient`, made by ``create_client`` of\n"
    ":class:`AsyncRtuTransport`, :class:`AsyncAsciiTransport` or\n"
    ":class:`AsyncRtuOverTcpTransport`: each method returns an awaitable of what the blocking\n"
    "method returns; the requests of concurrent tasks take the line in turn.",
};
constexpr const char* kTcpTransportDoc[2] = {
    "A Modbus TCP connection, made by :meth:`connect`. Its clients (:meth:`create_client`,\n"
    "one per unit id) share it. Use it in a ``with`` block, or call :meth:`close`.",
    "The asyncio form of :class:`TcpTransport`: ``await AsyncTcpTransport.connect(...)``,\n"
    "used in an ``async with`` block or closed with ``await transport.close()``.",
};
constexpr const char* kRtuOverTcpTransportDoc[2] = {
    "RTU frames (unit, PDU, CRC) over a TCP connection, as transparent Ethernet-to-serial\n"
    "converters pass them on; made by :meth:`connect`. Its clients follow a serial line's\n"
    "rules. Use it in a ``with`` block, or call :meth:`close`.",
    "The asyncio form of :class:`RtuOverTcpTransport`: ``await\n"
    "AsyncRtuOverTcpTransport.connect(...)``, used in an ``async with`` block.",
};
constexpr const char* kTlsTransportDoc[2] = {
    "Modbus TCP inside TLS (Modbus/TCP Security), made by :meth:`connect` with the\n"
    "certificates it names. Its clients work as those of :class:`TcpTransport`.",
    "The asyncio form of :class:`TlsTransport`: ``await AsyncTlsTransport.connect(...)``,\n"
    "used in an ``async with`` block.",
};
constexpr const char* kSerialTransportDoc[2][2] = {
    {"A serial line speaking Modbus RTU, made by :meth:`open` with the line's settings. Its\n"
     "clients (:meth:`create_client`, one per unit id) share the line, one request at a\n"
     "time. Use it in a ``with`` block, or call :meth:`close`.",
     "A serial line speaking Modbus ASCII, made by :meth:`open` with the line's settings.\n"
     "Its clients (:meth:`create_client`, one per unit id) share the line, one request at a\n"
     "time. Use it in a ``with`` block, or call :meth:`close`."},
    {"The asyncio form of :class:`RtuTransport`: ``await AsyncRtuTransport.open(...)``, used\n"
     "in an ``async with`` block.",
     "The asyncio form of :class:`AsciiTransport`: ``await AsyncAsciiTransport.open(...)``,\n"
     "used in an ``async with`` block."},
};

bool serial_doc(OperationId id) {
  return id == OperationId::ReadFileRecord || id == OperationId::WriteFileRecord ||
         id == OperationId::Diagnostics || id == OperationId::GetCommEventLog ||
         id == OperationId::ReportServerId;
}

const FastMethod kSerialOpen[2][2] = {
    {serial_open_method<false, core::SerialMode::Rtu>,
     serial_open_method<false, core::SerialMode::Ascii>},
    {serial_open_method<true, core::SerialMode::Rtu>,
     serial_open_method<true, core::SerialMode::Ascii>},
};
const char* const kSerialTransportNames[2][2] = {
    {"tessaly.RtuTransport", "tessaly.AsciiTransport"},
    {"tessaly.AsyncRtuTransport", "tessaly.AsyncAsciiTransport"},
};

bool create_transports_and_clients(State& st, bool async) {
  const int transport_size = sizeof(TransportObject), client_size = sizeof(ClientObject);
  if (!create_final(st.tcp_client[async],
                    async ? "tessaly.AsyncTcpModbusClient" : "tessaly.TcpModbusClient", client_size,
                    dealloc<ClientObject>,
                    client_methods(async, [async](OperationId) { return !async; }), kClientLimits,
                    kTcpClientDoc[async]) ||
      !create_final(
          st.serial_client[async],
          async ? "tessaly.AsyncSerialModbusClient" : "tessaly.SerialModbusClient", client_size,
          dealloc<ClientObject>,
          client_methods(async, [async](OperationId id) { return !async && serial_doc(id); }),
          kClientLimits, kSerialClientDoc[async]))
    return false;
  if (!create_final(st.tcp_transport[async],
                    async ? "tessaly.AsyncTcpTransport" : "tessaly.TcpTransport", transport_size,
                    dealloc<TransportObject>,
                    transport_methods(async, async ? async_tcp_connect : sync_tcp_connect,
                                      "connect", kConnectSignature, nullptr),
                    kTransportState, kTcpTransportDoc[async]))
    return false;
  if (!create_final(
          st.rtu_over_tcp_transport[async],
          async ? "tessaly.AsyncRtuOverTcpTransport" : "tessaly.RtuOverTcpTransport",
          transport_size, dealloc<TransportObject>,
          transport_methods(async, async ? async_rtu_over_tcp_connect : sync_rtu_over_tcp_connect,
                            "connect", kConnectSignature, kRtuOverTcpConnectText),
          kTransportState, kRtuOverTcpTransportDoc[async]))
    return false;
  if (!create_final(
          st.tls_transport[async], async ? "tessaly.AsyncTlsTransport" : "tessaly.TlsTransport",
          transport_size, dealloc<TransportObject>,
          transport_methods(async, async ? tls_connect_method<true> : tls_connect_method<false>,
                            "connect", kTlsConnectSignature, kTlsConnectText),
          kTransportState, kTlsTransportDoc[async]))
    return false;
  for (int ascii = 0; ascii < 2; ++ascii) {
    const char* text = (!async && !ascii) ? kRtuOpenText : nullptr;
    if (!create_final(
            st.serial_transport[async][ascii], kSerialTransportNames[async][ascii], transport_size,
            dealloc<TransportObject>,
            transport_methods(async, kSerialOpen[async][ascii], "open", kOpenSignature, text, true),
            kTransportState, kSerialTransportDoc[async][ascii]))
      return false;
  }
  return true;
}

}  // namespace

bool create_client_types(State& st) {
  return create_transports_and_clients(st, false) && create_transports_and_clients(st, true) &&
         create_type(st.flush, "tessaly._Flush", sizeof(FlushObject),
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                     {{Py_tp_dealloc, reinterpret_cast<void*>(dealloc<FlushObject>)},
                      {Py_tp_call, reinterpret_cast<void*>(flush_call)}});
}

}  // namespace tessaly::py
