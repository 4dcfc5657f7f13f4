// The transports' methods: clients, settings, monitoring, closing (their constructors are in
// connect.cpp).
#include <mutex>
#include <string>
#include <vector>

#include "python/args.hpp"
#include "python/bridge.hpp"
#include "python/client/objects.hpp"
#include "python/client/requests.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/line.hpp"
#include "python/types.hpp"

namespace tessaly::py::clients {

namespace {

// The transport's handle, or ModbusInvalidArgument "Transport is closed".
std::shared_ptr<ClientHandle> handle_of(PyObject* self) {
  // Copies the handle out under the transport's lock, so the handle stays alive for the whole call
  // even if a concurrent close empties the slot right after.
  auto* transport = as_transport(self);
  std::shared_ptr<ClientHandle> handle;
  {
    std::lock_guard guard(transport->lock);
    handle = transport->handle;
  }
  // An empty slot means close_transport has already swapped the handle out. The exception is set
  // and an empty pointer is returned, so every caller checks the result and returns nullptr.
  if (!handle) raise_message(ExceptionClass::ModbusInvalidArgument, "Transport is closed");
  return handle;
}

// ------------------------------------------------------------------------------------------
// Transport methods

PyObject* new_client(PyObject* self, std::shared_ptr<ClientHandle> handle, std::uint8_t unit) {
  // The client object is allocated from the type stored on the transport. tp_alloc runs no C++
  // constructors, so each non-trivial member has to be built in place below before it is used.
  auto* type = reinterpret_cast<PyTypeObject*>(as_transport(self)->client_type);
  PyObject* raw = type->tp_alloc(type, 0);
  if (raw == nullptr) return nullptr;
  auto* client = as_client(raw);
  // Placement-new builds the shared_ptr inside the raw memory that tp_alloc returned. Every client
  // made here shares ownership of the same ClientHandle, so the connection outlives any single
  // client.
  new (&client->handle) std::shared_ptr<ClientHandle>(std::move(handle));
  client->unit = unit;
  // A client takes the transport's async mode, so its requests behave as the transport's do.
  client->async = as_transport(self)->async;
  // Every client starts as an individual-unit client; create_broadcast_client changes these two
  // fields after the call returns.
  client->broadcast = false;
  client->turnaround_ms = 0;
  // The per-request run limits start at core's largest allowed runs.
  client->max_registers = core::kMaxRegisterRun;
  client->max_bits = core::kMaxBitRun;
  return raw;
}

PyObject* transport_create_client(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  static constexpr const char* kNames[] = {"unit_id"};
  PyObject* a[1];
  if (!parse_args("create_client", args, nargs, kwnames, kNames, 1, a)) return nullptr;
  // The range named in errors is the individual-unit range, even though the first check accepts a
  // whole byte. So unit_id=300 is reported against first..last, not against 0..255.
  const long long first = core::kBroadcastUnit + 1, last = core::kMaxIndividualUnit;
  // This gate only keeps the value within a byte, so the uint8_t casts below cannot wrap. Values
  // 0..255 that core refuses are caught by validate_unit_id further down.
  auto unit = argument_in_range(a[0], "unit_id", 0, 255);
  if (!unit) {
    // Past a byte: named with the range a client may take.
    if (PyErr_ExceptionMatches(exception_class(ExceptionClass::ModbusOutOfRange))) {
      PyErr_Clear();
      raise_out_of_range("unit_id", a[0], first, last);
    }
    return nullptr;
  }
  // The handle is checked after the argument, so a bad unit_id is reported first even on a closed
  // transport.
  auto handle = handle_of(self);
  if (!handle) return nullptr;
  // A byte value that core rejects becomes the exception mapped from core's error. That exception
  // is then described with the same first..last range before it is raised.
  if (auto valid = core::validate_unit_id(static_cast<std::uint8_t>(*unit)); !valid) {
    Ref error = core_error_to_exception(valid.error());
    // If the exception could not be built or described, the error from that failure is already
    // set, so the function just returns nullptr.
    if (error && describe_argument(error.get(), "unit_id", a[0], first, last))
      raise_instance(std::move(error));
    return nullptr;
  }
  return new_client(self, std::move(handle), static_cast<std::uint8_t>(*unit));
}

PyObject* transport_create_broadcast_client(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
  static constexpr const char* kNames[] = {"turnaround_ms"};
  PyObject* a[1];
  if (!parse_args("create_broadcast_client", args, nargs, kwnames, kNames, 0, a)) return nullptr;
  // Used when turnaround_ms is not given; this matches the default shown in the method's signature
  // text.
  std::uint32_t turnaround = 100;
  if (a[0]) {
    auto v = to_u32(a[0]);
    if (!v) return nullptr;
    turnaround = *v;
  }
  auto handle = handle_of(self);
  if (!handle) return nullptr;
  // The broadcast unit is passed straight to new_client. This skips the validate_unit_id check
  // that create_client applies.
  PyObject* client = new_client(self, std::move(handle), core::kBroadcastUnit);
  if (client != nullptr) {
    // These fields are set after new_client because new_client always resets broadcast to false
    // and turnaround_ms to 0.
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
  // Accepts 1..kTcpInFlightLimit. For example, limit=0 gives "limit must be in 1..<limit>, not 0"
  // as ModbusInvalidArgument, and nothing is applied.
  if (*limit == 0 || *limit > engine::kTcpInFlightLimit) {
    const std::string text = "limit must be in 1.." + std::to_string(engine::kTcpInFlightLimit) +
                             ", not " + std::to_string(*limit);
    return raise_message(ExceptionClass::ModbusInvalidArgument, text.c_str());
  }
  auto handle = handle_of(self);
  if (!handle) return nullptr;
  // The task applies it; without the GIL, which a state hook it is running may be waiting for.
  Py_BEGIN_ALLOW_THREADS;
  handle->set_in_flight_limit(*limit);
  Py_END_ALLOW_THREADS;
  Py_RETURN_NONE;
}

PyObject* transport_set_reconnect(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kw) {
  static constexpr const char* kNames[] = {"enabled", "delay_ms", "max_delay_ms"};
  PyObject* a[3];
  if (!parse_args("set_reconnect", args, nargs, kw, kNames, 1, a)) return nullptr;
  // The options start from ClientOptions' defaults. A delay that is not passed keeps its default
  // value, while `enabled` is always required.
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
  // The check runs on the effective values after both optional overrides. For example,
  // delay_ms=500 with max_delay_ms=200 is refused, and a lone delay_ms above the default maximum
  // is refused too.
  if (options.reconnect_max_delay_ms < options.reconnect_delay_ms)
    return raise_message(ExceptionClass::ModbusInvalidArgument,
                         "max_delay_ms must not be below delay_ms");
  auto handle = handle_of(self);
  if (!handle) return nullptr;
  Py_BEGIN_ALLOW_THREADS;  // as in set_max_in_flight
  // The whole options struct is handed over, so each call replaces every reconnect setting at
  // once.
  handle->set_options(options);
  Py_END_ALLOW_THREADS;
  Py_RETURN_NONE;
}

PyObject* transport_set_rs485(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kw) {
  // parse_rs485 reads the arguments itself and sets the exception when they are invalid.
  auto mode = parse_rs485(args, nargs, kw);
  if (!mode) return nullptr;
  auto handle = handle_of(self);
  if (!handle) return nullptr;
  engine::ClientResult<void> set;
  Py_BEGIN_ALLOW_THREADS;  // as in set_max_in_flight
  set = handle->set_rs485(*mode);
  Py_END_ALLOW_THREADS;
  // A refused mode is raised together with the peer taken from the monitor, so the message names
  // the line.
  if (!set) return raise_client_error(set.error(), handle->monitor()->peer());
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
  // Tracing is switched on the monitor directly while the GIL is held, unlike the settings that go
  // through the task.
  handle->monitor()->set_tracing(on != 0);
  Py_RETURN_NONE;
}

PyObject* transport_counters(PyObject* self, PyObject*) {
  // The counters are read from the transport's own monitor rather than through handle_of, so
  // counters() still works after close().
  const auto c = as_transport(self)->monitor->counts();
  // The mean is total nanoseconds divided by answers, then by 1e9 to give seconds. For example, 3
  // answers totalling 6,000,000 ns give 0.002. With no answers it is None, which also avoids
  // dividing by zero.
  Ref mean = c.answers == 0
                 ? Ref::borrow(Py_None)
                 : Ref::steal(PyFloat_FromDouble(static_cast<double>(c.latency_total_ns) /
                                                 static_cast<double>(c.answers) / 1e9));
  Ref max = c.answers == 0
                ? Ref::borrow(Py_None)
                : Ref::steal(PyFloat_FromDouble(static_cast<double>(c.latency_max_ns) / 1e9));
  // A failed float allocation leaves its Ref empty with the error set.
  if (!mean || !max) return nullptr;
  // Each K reads an unsigned long long. Each O adds its own reference to mean or max, so the Refs
  // can still drop theirs when the function returns.
  return Py_BuildValue("{s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:O,s:O}", "requests",
                       c.requests, "answers", c.answers, "exceptions", c.exceptions, "timeouts",
                       c.timeouts, "connection_losses", c.losses, "rejected_frames", c.rejected,
                       "dropped_frames", c.dropped, "unit_isolations", c.isolations,
                       "isolated_requests", c.refused, "retries", c.retries, "bytes_sent",
                       c.bytes_sent,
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
  // The last copy of the hook may be released on a runtime thread, possibly while the interpreter
  // is finalizing. The GIL is taken only if the interpreter is still alive.
  ~PythonStateHook() {
    EngineGil gil(EngineGil::IfAlive{});
    if (!gil) {
      // With no interpreter left, the references are given up without being decremented, because
      // touching Python objects at that point is not possible.
      callback_.release();  // the interpreter is going away
      loop_.release();
      return;
    }
    // Assigning empty Refs drops both references while the GIL is held.
    callback_ = Ref();
    loop_ = Ref();
  }
  PythonStateHook(const PythonStateHook&) = delete;
  PythonStateHook& operator=(const PythonStateHook&) = delete;

  void operator()(bool connected) {
    EngineGil gil(EngineGil::IfAlive{});
    if (!gil) return;
    // If the argument tuple cannot be built, `call` receives an empty Ref and reports the failure
    // as unraisable.
    python_call([&] { call(Ref::steal(Py_BuildValue("(O)", connected ? Py_True : Py_False))); });
  }
  // callback(unit, up)
  void operator()(core::UnitId unit, bool up) {
    EngineGil gil(EngineGil::IfAlive{});
    if (!gil) return;
    python_call([&] {
      // The unit is passed as a Python int, followed by the bool. For example, unit 5 going down
      // calls callback(5, False).
      call(Ref::steal(Py_BuildValue("(iO)", static_cast<int>(unit), up ? Py_True : Py_False)));
    });
  }

 private:
  // (GIL held.) Calls the callback with `args`, on the loop when there is one.
  void call(Ref args) {
    // An empty tuple means the Py_BuildValue in the caller failed, and its error is still pending.
    if (!args) {
      PyErr_WriteUnraisable(callback_.get());
      return;
    }
    Ref result;
    if (loop_) {
      // With a loop, the call becomes loop.call_soon_threadsafe(callback, *args). The tuple
      // (callback,) is joined with args, so (True,) becomes (callback, True). Each failed step
      // leaves `result` empty with its error set.
      Ref method = Ref::steal(PyObject_GetAttrString(loop_.get(), "call_soon_threadsafe"));
      Ref with_callback = method ? Ref::steal(PySequence_Concat(
                                       Ref::steal(Py_BuildValue("(O)", callback_.get())).get(),
                                       args.get()))
                                 : Ref();
      result = with_callback ? Ref::steal(PyObject_CallObject(method.get(), with_callback.get()))
                             : Ref();
    } else {
      // A blocking transport calls the callback right here, on the runtime thread that raised the
      // event.
      result = Ref::steal(PyObject_CallObject(callback_.get(), args.get()));
    }
    if (result) return;
    // A loop closed since (its run ended) has no one left to tell.
    PyObject *type, *value, *traceback;
    // The pending error is taken out first, because calling is_closed with an exception already
    // set is not allowed.
    PyErr_Fetch(&type, &value, &traceback);
    Ref closed = loop_ ? Ref::steal(PyObject_CallMethod(loop_.get(), "is_closed", nullptr)) : Ref();
    const bool gone = closed && PyObject_IsTrue(closed.get()) == 1;
    // Any error from is_closed itself is dropped before the original error is put back. An
    // is_closed that fails therefore counts as "not closed".
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    // With the loop closed, the error is discarded silently. Otherwise it goes to the unraisable
    // hook, with the callback as its context.
    if (gone)
      PyErr_Clear();
    else
      PyErr_WriteUnraisable(callback_.get());
  }

  // An owned reference to the user's callable.
  Ref callback_;
  // The loop captured when the hook was set; it is empty for a blocking transport.
  Ref loop_;
};

// The hook for `callback` (None: none, `made` stays empty); false with an error set.
bool make_hook(PyObject* self, PyObject* callback, std::shared_ptr<PythonStateHook>& made) {
  // None is a valid request: `made` stays empty, and the caller takes an empty hook to mean that
  // the callback should be removed.
  if (callback == Py_None) return true;
  // A non-callable is refused at registration rather than failing later, when a runtime thread
  // calls it.
  if (!PyCallable_Check(callback)) {
    PyErr_Format(PyExc_TypeError, "callback must be callable or None, not %.50s",
                 Py_TYPE(callback)->tp_name);
    return false;
  }
  Ref loop;
  // An asyncio transport binds the hook to the loop running at registration time. If fetching that
  // loop fails, its error is passed on and no hook is made.
  if (as_transport(self)->async) {
    loop = Ref::steal(PyObject_CallNoArgs(state().get_running_loop));
    if (!loop) return false;
  }
  // The hook is held by a shared_ptr, so every copy of the stored lambda uses one object, and the
  // destructor runs only once.
  made = std::make_shared<PythonStateHook>(Ref::borrow(callback), std::move(loop));
  return true;
}

PyObject* transport_on_state_change(PyObject* self, PyObject* callback) {
  auto handle = handle_of(self);
  std::shared_ptr<PythonStateHook> hook;
  // The || short-circuits, so a closed transport raises before the callback is even checked.
  if (!handle || !make_hook(self, callback, hook)) return nullptr;
  // The lambda captures the shared_ptr by value, keeping the hook alive as long as the monitor
  // stores it. An empty function removes any earlier callback.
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
  // This uses the same registration pattern as on_state_change, but the monitor keeps a separate
  // slot for unit events.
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
  // parse_isolation reads all three slots of `a` into policy, leaving an error set when a value is
  // invalid.
  if (!parse_isolation(a, policy)) return nullptr;
  auto handle = handle_of(self);
  if (!handle) return nullptr;
  // The policy goes to the monitor's health tracker while the GIL is held, without passing through
  // the task.
  handle->monitor()->health().set_policy(policy);
  Py_RETURN_NONE;
}

// Reading `connected` never raises. A closed transport simply reports False.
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


// Empties the slot and sends Disconnect; false (with WorkerClosed) if the task has gone.
bool close_transport(PyObject* self, bool report) {
  auto* transport = as_transport(self);
  std::shared_ptr<ClientHandle> handle;
  {
    std::lock_guard guard(transport->lock);
    // Swapping under the lock means only one caller takes the handle. A second or concurrent close
    // finds the slot empty and returns true, so closing again does nothing.
    handle.swap(transport->handle);
  }
  if (!handle) return true;
  engine::ClientResult<void> sent;
  // The GIL is released around the reset too. This handle may hold the last reference, and the
  // ClientHandle teardown then runs without the GIL.
  Py_BEGIN_ALLOW_THREADS;
  sent = handle->disconnect();
  handle.reset();
  Py_END_ALLOW_THREADS;
  // With report false, a failed disconnect is dropped and the close still counts as done.
  if (!sent && report) {
    raise_client_error(sent.error());
    return false;
  }
  return true;
}

PyObject* transport_close(PyObject* self, PyObject*) {
  // The asyncio form never raises: it ignores a failed disconnect and returns a future already
  // completed with None.
  if (as_transport(self)->async) {
    close_transport(self, false);
    return completed_future(Py_None).release();
  }
  if (!close_transport(self, true)) return nullptr;
  Py_RETURN_NONE;
}

// Leaving `with` reports a task that has gone; leaving `async with` does not.
bool leave_transport(PyObject* self, bool async) {
  // `with` reports a failed disconnect; `async with` ignores it, as the async close does.
  return close_transport(self, !async);
}

PyObject* transport_set_timeout(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kw) {
  static constexpr const char* kNames[] = {"timeout_ms"};
  PyObject* a[1];
  // The name passed to parse_args is the Python method name, so argument errors point to
  // set_request_timeout.
  if (!parse_args("set_request_timeout", args, nargs, kw, kNames, 1, a)) return nullptr;
  auto ms = to_u32(a[0]);
  if (!ms) return nullptr;
  auto handle = handle_of(self);
  if (!handle) return nullptr;
  // Any 32-bit value is passed on unchanged, including 0, which the method text calls "no
  // time-out".
  handle->set_request_timeout(*ms);
  Py_RETURN_NONE;
}

PyObject* transport_set_retries(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kw) {
  static constexpr const char* kNames[] = {"retries"};
  PyObject* a[1];
  if (!parse_args("set_retries", args, nargs, kw, kNames, 1, a)) return nullptr;
  auto retries = to_u8(a[0]);
  if (!retries) return nullptr;
  // to_u8 already bounds the value to a byte; 11..255 are refused here.
  if (*retries > 10)
    return raise_message(ExceptionClass::ModbusInvalidArgument, "retries must be 0..10");
  auto handle = handle_of(self);
  if (!handle) return nullptr;
  handle->set_retries(*retries);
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
  // This asks the handle directly, so a closed transport raises rather than answering False.
  return PyBool_FromLong(handle->has_pending_requests());
}

using TransportContext = ContextMethods<leave_transport>;

// A transport's settings: time-outs, broadcasts, the in-flight limit, reconnection.
void add_setting_methods(std::vector<PyMethodDef>& methods) {
  // Each entry pairs a Python name with its function, calling convention, signature text and
  // docstring.
  methods.push_back(method(
      "set_request_timeout", transport_set_timeout, kFastKw,
      "set_request_timeout($self, timeout_ms)",
      "Give later requests of every client of this transport ``timeout_ms`` to be answered\n"
      "(0..4294967295; 0 means no time-out). A request not answered in time raises\n"
      "``ModbusTimeout``, whose ``timeout_ms`` says the time-out it had."));
  methods.push_back(method(
      "set_retries", transport_set_retries, kFastKw, "set_retries($self, retries)",
      "Send a read that times out again, up to ``retries`` more times (0..10; 0, the default,\n"
      "never): each attempt waits the full request time-out, and only the last one's\n"
      "``ModbusTimeout`` is raised. Reads are the requests that change nothing: read coils,\n"
      "discrete inputs, holding and input registers, FIFO queue, file record, exception\n"
      "status, event counter, event log, server id and device identification. Writes (and\n"
      "read-write, mask-write, diagnostics and raw requests) are never sent twice: one that\n"
      "timed out may have been carried out. A device exception, a lost connection or a\n"
      "malformed answer is never retried. Each new attempt counts in ``counters()[\"retries\"]``\n"
      "and, traced, is noted before its frame. The parts of ``read_range`` and ``read_ranges``\n"
      "are retried one by one."));
  methods.push_back(method(
      "clear_request_timeout", transport_clear_timeout, METH_NOARGS,
      "clear_request_timeout($self)",
      "Let later requests wait for their answers for ever (a Ctrl-C still ends a blocking\n"
      "wait)."));
  methods.push_back(method("has_pending_requests", transport_has_pending, METH_NOARGS,
                           "has_pending_requests($self)",
                           "Whether requests of this transport's clients are waiting for answers "
                           "now."));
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
             "``retries`` (reads sent again, see ``set_retries``),\n"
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

}  // namespace

// The getter table ends with an all-null sentinel entry, as CPython requires.
PyGetSetDef kTransportState[] = {
    {"connected", transport_connected, nullptr,
     "Whether the transport is connected (its line open) now.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Builds one method table for a transport type. The constructor is registered as a class method
// under the caller's name, and the close text depends on `async`. set_rs485 is added only for
// serial lines.
PyMethodDef* transport_methods(bool async, FastMethod constructor, const char* constructor_name,
                               const char* constructor_signature, const char* constructor_text,
                               bool line) {
  std::vector<PyMethodDef> methods{
      method(constructor_name, constructor, kFastKw | METH_CLASS, constructor_signature,
             constructor_text),
      method("create_client", transport_create_client, kFastKw, "create_client($self, unit_id)",
             "A client for unit ``unit_id`` (1..247), sharing this transport's connection (or\n"
             "line). 0 (broadcast, see ``create_broadcast_client``) and 248..255 raise\n"
             "``ModbusConfigError``, other integers ``ModbusOutOfRange``; a closed transport\n"
             "``ModbusInvalidArgument``."),
      method("close", transport_close, METH_NOARGS, "close($self)",
             async ? "An awaitable that closes the connection (or line), as ``close`` of the\n"
                     "blocking form does."
                   : "Close the connection (or line). Requests of clients made from it fail\n"
                     "with ``ModbusConnectionError`` from then on; closing again does nothing."),
  };
  // The context-manager methods are chosen by `async`, and leaving them calls leave_transport.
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
  // method_table turns the vector into the PyMethodDef array that this function returns.
  return method_table(std::move(methods));
}

}  // namespace tessaly::py::clients
