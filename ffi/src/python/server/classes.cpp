// The server classes: configuration, serve_forever (blocking or awaitable), stop.
#include "python/server/classes.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <string>

#include "python/args.hpp"
#include "python/bridge.hpp"
#include "python/enums.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/guard.hpp"
#include "python/line.hpp"
#include "python/server/app_bridge.hpp"
#include "python/server/roles.hpp"
#include "python/server/texts.hpp"
#include "python/server/store.hpp"
#include "python/started.hpp"
#include "python/tls.hpp"
#include "python/types.hpp"
#include "runtime/runtime.hpp"
#include "server/listeners.hpp"

namespace tessaly::py {

namespace {

using namespace server_texts;

using engine::ServerError;
using RunResult = std::expected<void, ServerError>;

// Object layout shared by all eight server classes. tp_alloc runs no C++ constructors, so
// new_server placement-constructs every non-trivial member before any path can reach
// server_dealloc, which releases `app` by hand and leaves the rest to dealloc<ServerObject>.
struct ServerObject {
  // Built by new_tcp_server as host + ":" + port, with no brackets added: host "::1" and port 1502
  // give "::1:1502". It stays empty for serial servers.
  PyObject_HEAD std::string bind_address;  // TCP: "host:port" exactly as given
  serial::SerialConfig line;               // serial
  // Checked by check_unit in new_server and again before every start or serve. With a dict app it
  // stays 1, because check_app refuses unit_id alongside a dict, and application_of ignores it.
  std::uint8_t unit;
  // An owned reference. A dict app is the server's own shallow copy, so the keys check_app
  // accepted cannot change afterwards.
  PyObject* app;
  // Copied into listener configs and into the stop lambdas of run controls. signal() is how each
  // stop path (stop, leaving `with`, RunJob's stop) reaches a run.
  std::shared_ptr<engine::StopSignal> stop;
  std::shared_ptr<engine::Guard> guard;  // TCP: the listener's rails and counts
  // Chooses whether serve_forever, start, stop and leaving `with` block or hand back awaitables
  // and futures.
  bool async;
  // True exactly when new_server was given a line. TCP constructors pass nullopt.
  bool serial;
  bool rtu;                              // TCP: RTU frames over TCP
  std::shared_ptr<net::TlsContext> tls;  // TCP: Modbus/TCP Security
  engine::RoleFilter roles;              // TLS: which requests a client's role may make
  Background<RunResult> background;      // a run started by start() or `async with`
};

// The cast holds because PyObject_HEAD is the struct's first member.
ServerObject* as_server(PyObject* self) {
  return reinterpret_cast<ServerObject*>(self);
}

// Py_XDECREF rather than Py_DECREF: when PyDict_Copy fails in new_server, `app` is null when the
// object is released.
void server_dealloc(PyObject* self) {
  Py_XDECREF(as_server(self)->app);
  dealloc<ServerObject>(self);
}

// Lets core::validate_unit_id decide the range and turns its error into the Python exception.
// Callers return null on false.
bool check_unit(std::uint8_t unit) {
  if (auto valid = core::validate_unit_id(unit); !valid) {
    raise_core_error(valid.error());
    return false;
  }
  return true;
}

// A ModbusApp instance (subclasses included, through PyObject_TypeCheck), or any object
// data_store_of recognises as a DataStore.
bool is_one_app(PyObject* app) {
  return PyObject_TypeCheck(app, reinterpret_cast<PyTypeObject*>(state().modbus_app)) ||
         data_store_of(app) != nullptr;
}

// The app: a ModbusApp, a DataStore, or a dict of unit ids (1..247) to those, in which case
// `unit` (the unit_id argument) must not be given.
PyObject* check_app(PyObject* app, PyObject* unit = nullptr) {
  // Not a dict: the object itself must be one app.
  if (!PyDict_Check(app)) {
    if (is_one_app(app)) return app;
    PyErr_Format(PyExc_TypeError,
                 "argument 'app' must be ModbusApp, DataStore or a dict of unit ids to them, "
                 "not %.50s",
                 Py_TYPE(app)->tp_name);
    return nullptr;
  }
  // A dict's keys are the units, so an explicit unit_id is refused rather than silently ignored.
  if (unit != nullptr)
    return raise_message(ExceptionClass::ModbusInvalidArgument,
                         "unit_id cannot be given with a dict of units: its keys are the units");
  // An empty dict would serve no unit at all, so it is refused.
  if (PyDict_GET_SIZE(app) == 0)
    return raise_message(ExceptionClass::ModbusInvalidArgument, "the dict of units is empty");
  PyObject *key, *value;
  Py_ssize_t position = 0;
  // Each key must convert with to_u8 and pass check_unit. Each value must be one app. The first
  // failure returns null with its error set.
  while (PyDict_Next(app, &position, &key, &value)) {
    auto id = to_u8(key);
    if (!id || !check_unit(*id)) return nullptr;
    if (!is_one_app(value)) {
      PyErr_Format(PyExc_TypeError, "the app of unit %d must be ModbusApp or DataStore, not %.50s",
                   static_cast<int>(*id), Py_TYPE(value)->tp_name);
      return nullptr;
    }
  }
  // A borrowed pointer, used only as a success flag. new_server takes its own reference or copy.
  return app;
}

// The engine's application for one app object.
std::shared_ptr<engine::ServerApplication> one_application(PyObject* app, PyObject* loop) {
  // Example: a DataStore subclass that defines only handle_read_coils sets bit 0 (ReadCoils comes
  // first in the order of Request::Body). HandlerOverrides then sends read-coils requests to the
  // Python handler and every other kind to the store.
  if (auto store = data_store_of(app)) {
    // A subclass's handle_* methods answer their requests; the store answers the rest.
    const auto overridden = handlers_defined(app);
    // No handle_* overrides at all: the store answers everything, and no request needs a Python
    // call.
    if (overridden.none()) return store;
    return std::make_shared<engine::HandlerOverrides>(
        std::move(store), make_app_handle(app, loop),
        engine::HandlerOverrides::Kinds(overridden.to_ullong()));
  }
  // A plain ModbusApp: every request goes through the app bridge.
  return make_app_handle(app, loop);
}

// The server's application and the units it answers: the app for the server's unit id, or a
// router over a dict of units.
std::pair<std::shared_ptr<engine::ServerApplication>, engine::Units> application_of(
    ServerObject* server, PyObject* loop) {
  // A single app answers the server's own unit id, which converts to engine::Units.
  if (!PyDict_Check(server->app)) return {one_application(server->app, loop), server->unit};
  // Indexed directly by unit id through PyLong_AsLong(key). The keys passed check_app on this very
  // copy, so none is rechecked here. Unset slots stay null.
  std::array<std::shared_ptr<engine::ServerApplication>, 248> units{};
  PyObject *key, *value;
  Py_ssize_t position = 0;
  while (PyDict_Next(server->app, &position, &key, &value))
    units[PyLong_AsLong(key)] = one_application(value, loop);
  auto router = std::make_shared<engine::UnitRouter>(std::move(units));
  // The unit set is taken from the router, so it is exactly the dict's keys.
  auto set = router->units();
  return {std::move(router), set};
}

// A new server of `type` for `app` (after the unit check every constructor ends with); TCP
// servers are given their bind address, serial ones their line.
PyObject* new_server(PyTypeObject* type, bool async, std::uint8_t unit, PyObject* app,
                     std::string bind_address, std::optional<serial::SerialConfig> line) {
  // The unit is checked before anything is allocated, so a bad unit costs no object.
  if (!check_unit(unit)) return nullptr;
  PyObject* raw = type->tp_alloc(type, 0);
  if (raw == nullptr) return nullptr;
  auto* server = as_server(raw);
  // Every member is constructed here, before the first Py_DECREF(raw) below, so a failed copy
  // reaches server_dealloc with a complete object.
  new (&server->bind_address) std::string(std::move(bind_address));
  new (&server->line) serial::SerialConfig(line ? std::move(*line) : serial::SerialConfig());
  new (&server->stop) std::shared_ptr<engine::StopSignal>(std::make_shared<engine::StopSignal>());
  new (&server->guard) std::shared_ptr<engine::Guard>(std::make_shared<engine::Guard>());
  new (&server->tls) std::shared_ptr<net::TlsContext>();
  new (&server->roles) engine::RoleFilter();
  new (&server->background) Background<RunResult>();
  // A dict of units is copied: changed after the check, it would be served unchecked.
  server->app = PyDict_Check(app) ? PyDict_Copy(app) : Ref::borrow(app).release();
  if (server->app == nullptr) {
    Py_DECREF(raw);
    return nullptr;
  }
  server->unit = unit;
  server->async = async;
  // A serial server is recognised by its line, not by its class.
  server->serial = line.has_value();
  // Defaults to plain Modbus/TCP framing. tcp_new sets it once the object exists.
  server->rtu = false;
  return raw;
}

// A new TCP-family server: the host, port and unit arguments converted (the app checked
// already).
PyObject* new_tcp_server(PyTypeObject* type, bool async, PyObject* host, PyObject* app,
                         PyObject* port, PyObject* unit, std::uint16_t default_port) {
  // The default differs by caller: 502 for the TCP classes, net::kTlsPort for TLS.
  std::uint16_t port_number = default_port;
  if (port) {
    auto v = to_u16(port);
    if (!v) return nullptr;
    port_number = *v;
  }
  std::uint8_t unit_id = 1;
  if (unit) {
    auto v = to_u8(unit);
    if (!v) return nullptr;
    unit_id = *v;
  }
  // `host` is a str, guaranteed by the "U" parse format. Its UTF-8 text goes into the address
  // unchanged.
  const char* name = PyUnicode_AsUTF8(host);
  if (name == nullptr) return nullptr;
  return new_server(type, async, unit_id, app,
                    std::string(name) + ":" + std::to_string(port_number), std::nullopt);
}

PyObject* tcp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs, bool async,
                  bool rtu = false) {
  static const char* names[] = {"host", "app", "port", "unit_id", nullptr};
  PyObject *host, *app, *port = nullptr, *unit = nullptr;
  // "UO|OO": host must be a str, app may be any object, and port and unit_id are optional,
  // positional or keyword.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UO|OO", const_cast<char**>(names), &host, &app,
                                   &port, &unit))
    return nullptr;
  // The app is checked before port and unit are converted, so a dict given with unit_id is refused
  // whatever that unit's value.
  if (!check_app(app, unit)) return nullptr;
  PyObject* server = new_tcp_server(type, async, host, app, port, unit, 502);
  // Set only on success. A null return already carries its exception.
  if (server != nullptr) as_server(server)->rtu = rtu;
  return server;
}

// The four TCP-family constructors differ only in the async and rtu flags they pass to tcp_new.
PyObject* sync_tcp_new(PyTypeObject* t, PyObject* a, PyObject* k) {
  return tcp_new(t, a, k, false);
}
PyObject* async_tcp_new(PyTypeObject* t, PyObject* a, PyObject* k) {
  return tcp_new(t, a, k, true);
}
PyObject* sync_rtu_over_tcp_new(PyTypeObject* t, PyObject* a, PyObject* k) {
  return tcp_new(t, a, k, false, true);
}
PyObject* async_rtu_over_tcp_new(PyTypeObject* t, PyObject* a, PyObject* k) {
  return tcp_new(t, a, k, true, true);
}

PyObject* tls_new(PyTypeObject* type, PyObject* args, PyObject* kwargs, bool async) {
  static const char* names[] = {"host",     "app",     "port",   "unit_id",
                                "certfile", "keyfile", "cafile", "require_client_certificate",
                                "roles",    nullptr};
  PyObject *host, *app, *port = nullptr, *unit = nullptr, *certfile = nullptr, *keyfile = nullptr,
                        *cafile = nullptr, *require = nullptr, *roles = nullptr;
  // The "$" makes certfile, keyfile, cafile, require_client_certificate and roles keyword-only.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UO|OO$OOOOO", const_cast<char**>(names), &host,
                                   &app, &port, &unit, &certfile, &keyfile, &cafile, &require,
                                   &roles))
    return nullptr;
  if (!check_app(app, unit)) return nullptr;
  // The class name used in messages from parse_tls_server.
  const char* function = async ? "AsyncTlsServer" : "TlsServer";
  net::TlsConfig config;
  // The TLS settings, roles and context are all built before the server object exists, so a bad
  // certificate or role table fails without allocating a server.
  if (!parse_tls_server(function, certfile, keyfile, cafile, require, config)) return nullptr;
  engine::RoleFilter filter;
  if (!parse_roles(roles, filter)) return nullptr;
  auto context = make_tls_context(std::move(config));
  if (!context) return nullptr;
  PyObject* server = new_tcp_server(type, async, host, app, port, unit, net::kTlsPort);
  if (server != nullptr) {
    // Only TLS servers get a context and role filter. Other classes keep a null tls pointer and a
    // default RoleFilter.
    as_server(server)->tls = std::move(context);
    as_server(server)->roles = std::move(filter);
  }
  return server;
}

PyObject* sync_tls_new(PyTypeObject* t, PyObject* a, PyObject* k) {
  return tls_new(t, a, k, false);
}
PyObject* async_tls_new(PyTypeObject* t, PyObject* a, PyObject* k) {
  return tls_new(t, a, k, true);
}

PyObject* serial_new(PyTypeObject* type, PyObject* args, PyObject* kwargs, bool async) {
  static const char* names[] = {
      "port",      "app",    "baud_rate", "unit_id",        "mode", "timeout_ms",
      "data_bits", "parity", "stop_bits", "retry_attempts", nullptr};
  // `mode` defaults to None while the other optional arguments default to null. In "UO|OOOOOUOO"
  // the second "U" makes parity a str when given.
  PyObject *port, *app, *baud = nullptr, *unit = nullptr, *mode = Py_None, *timeout = nullptr,
                        *data_bits = nullptr, *parity = nullptr, *stop_bits = nullptr,
                        *retries = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UO|OOOOOUOO", const_cast<char**>(names), &port,
                                   &app, &baud, &unit, &mode, &timeout, &data_bits, &parity,
                                   &stop_bits, &retries))
    return nullptr;
  if (!check_app(app, unit)) return nullptr;
  // Defaults: unit 1, timeout 1000 ms, no retries. Each is converted only when its argument was
  // given, and a failed conversion returns null.
  std::uint8_t unit_id = 1, retry_attempts = 0;
  std::uint64_t timeout_ms = 1000;
  if (!convert_optional(unit, to_u8, unit_id) || !convert_optional(timeout, to_u64, timeout_ms) ||
      !convert_optional(retries, to_u8, retry_attempts))
    return nullptr;
  // The class name is passed for the messages parse_line raises.
  auto line = parse_line(async ? "AsyncSerialServer" : "SerialServer", port, baud, mode, data_bits,
                         parity, stop_bits, nullptr);
  if (!line) return nullptr;
  // A serial server has no bind address, so the string is empty.
  return new_server(type, async, unit_id, app, {}, std::move(*line));
}

PyObject* sync_serial_new(PyTypeObject* t, PyObject* a, PyObject* k) {
  return serial_new(t, a, k, false);
}
PyObject* async_serial_new(PyTypeObject* t, PyObject* a, PyObject* k) {
  return serial_new(t, a, k, true);
}

// ------------------------------------------------------------------------------------------
// Runs

// What a run binds or opens ("host:port" or the device path), which a failure names.
std::string target_of(const ServerObject* server) {
  // Names what a failed run could not bind or open in raise_server_error's message.
  return server->serial ? server->line.port : server->bind_address;
}

// An async job whose outcome comes from a ReplySlot. Cancelling or stopping it signals the
// server's shared stop signal.
class ListenerJob : public RunJob<RunResult> {
 public:
  // Stopped through the server's signal; a failure names what the server binds or opens.
  ListenerJob(std::shared_ptr<Slot> slot, const ServerObject* server)
      : RunJob(std::move(slot), [stop = server->stop] { stop->signal(); }),
        target_(target_of(server)) {}

 protected:
  // A failure raises the server error naming the target and returns a null Ref. Success gives
  // None.
  Ref outcome(RunResult result) override {
    if (!result) return Ref::steal(raise_server_error(result.error(), target_));
    return Ref::borrow(Py_None);
  }

 private:
  std::string target_;
};

// A run's end; a listener whose coroutine let an exception escape has failed, it did not stop.
RunResult run_result(std::exception_ptr escaped, RunResult result) {
  // An exception escaping the listener coroutine becomes an Unexpected core error, overriding
  // whatever result came with it.
  if (escaped) return std::unexpected(ServerError::from(core::CoreErrorKind::Unexpected));
  return result;
}

// Starts the server's listener on the runtime; its outcome goes to the returned slot. A serial
// run gets a strand of its own, on which its stop is ordered with its session.
// A background run (`started`) reports its opening and its end there instead of to the slot.
std::shared_ptr<engine::ReplySlot<RunResult>> start_run(
    ServerObject* server, std::shared_ptr<engine::ServerApplication> app, engine::Units units,
    std::function<void()> ready, std::shared_ptr<Started<RunResult>> started = nullptr) {
  // `ready` is registered before the listener is spawned, so it cannot miss a fulfilment.
  auto slot = std::make_shared<engine::ReplySlot<RunResult>>();
  if (ready) slot->on_ready(std::move(ready));
  // Shared with server_address. Its copy in `finish` clears it when the run ends, so `address`
  // goes back to None.
  auto address = server->background.address;
  // Exactly one receiver hears the end: the background Started record when there is one, otherwise
  // the slot. In a background run the returned slot is never fulfilled.
  auto finish = [slot, started, address](std::exception_ptr escaped, RunResult result) {
    address->clear();
    if (started)
      started->ended(run_result(escaped, std::move(result)));
    else
      slot->fulfil(run_result(escaped, std::move(result)));
  };
  if (server->serial) {
    engine::SerialListenerConfig config{server->line, units, app, server->stop};
    // Only background runs report their opening. A foreground serial run opens silently.
    if (started) config.on_open = [started] { started->serving(); };
    asio::co_spawn(asio::make_strand(engine::runtime()),
                   engine::run_serial_listener(std::move(config)), finish);
  } else {
    engine::TcpListenerConfig config{server->bind_address, units,       app,          server->stop,
                                     server->rtu,          server->tls, server->roles};
    config.on_bound = [started, address](const asio::ip::tcp::endpoint& at) {
      address->set(at);
      if (started) started->serving();
    };
    // TCP runs directly on the shared runtime, with the server's guard applied to its connections.
    asio::co_spawn(engine::runtime(), engine::run_tcp_listener(std::move(config), server->guard),
                   finish);
  }
  return slot;
}

// TCP servers always pass. A serial port path is validated before anything is started.
bool check_path(ServerObject* server) {
  return !server->serial || check_config(serial::check_port_path(server->line.port));
}

// The blocking serial server: its one session, and every handler call, runs on this thread's own
// io_context. It ends only by an error or an interrupt; leaving closes the port.
class LocalSerialRun : public AsyncJob {
 public:
  // Passes an empty stop signal, which is why stop() does nothing for this run. The coroutine is
  // spawned on local_ but runs only while wait_until drives the context.
  LocalSerialRun(ServerObject* server, std::shared_ptr<engine::ServerApplication> app,
                 engine::Units units)
      : target_(target_of(server)) {
    asio::co_spawn(local_, engine::run_serial_listener({server->line, units, app, {}}),
                   [this](std::exception_ptr escaped, RunResult result) {
                     ended_ = run_result(escaped, std::move(result));
                   });
  }
  // Runs the session, and so every handler call, on the calling thread until `limit`. It returns
  // true once the completion handler has stored ended_.
  bool wait_until(Clock::time_point limit) override {
    local_.run_until(limit);
    return ended_.has_value();
  }
  bool abandon() override { return true; }
  Ref finish() override {
    // Called only after wait_until returned true, so ended_ holds a value.
    if (!*ended_) return Ref::steal(raise_server_error(ended_->error(), target_));
    return Ref::borrow(Py_None);
  }

 private:
  std::string target_;
  // Owned by the run object, so leaving serve_forever destroys the context, its session and the
  // open port.
  asio::io_context local_;
  std::optional<RunResult> ended_;
};

// How a background run of `server` is started, stopped and reported.
RunControl<RunResult> run_control(ServerObject* server, PyObject* loop) {
  // The application is built once here, with the loop on which coroutine handlers will be awaited.
  // launch reuses it for each start.
  RunControl<RunResult> control;
  auto [app, units] = application_of(server, loop);
  control.launch = [server, app, units](std::shared_ptr<Started<RunResult>> run) {
    start_run(server, app, units, {}, std::move(run));
  };
  control.stop = [stop = server->stop] { stop->signal(); };
  control.convert = [target = target_of(server)](const RunResult& result) {
    if (!result) return Ref::steal(raise_server_error(result.error(), target));
    return Ref::borrow(Py_None);
  };
  return control;
}

// The control of a run that is under way (its application is not needed again).
RunControl<RunResult> control_of(ServerObject* server) {
  // Has no launch: it only stops and converts a run already under way.
  RunControl<RunResult> control;
  control.stop = [stop = server->stop] { stop->signal(); };
  control.convert = [target = target_of(server)](const RunResult& result) {
    if (!result) return Ref::steal(raise_server_error(result.error(), target));
    return Ref::borrow(Py_None);
  };
  return control;
}

// start(): binds (opens the line) now and serves in the background; `value` is what it returns.
PyObject* start_server(PyObject* self, Ref value) {
  auto* server = as_server(self);
  // Unit and port path are checked on each start, not only at construction.
  if (!check_unit(server->unit) || !check_path(server)) return nullptr;
  // A run already going: start_background gets an empty control rather than a second launch.
  if (server->background.running()) return start_background(server->background, server->async, {});
  Ref loop;
  // An async server captures the running loop for coroutine handlers. If it cannot be got, the
  // call's exception propagates and nothing starts.
  if (server->async) {
    loop = Ref::steal(PyObject_CallNoArgs(state().get_running_loop));
    if (!loop) return nullptr;
  }
  return start_background(server->background, server->async, run_control(server, loop.get()),
                          std::move(value));
}

PyObject* server_start(PyObject* self, PyObject*) {
  return start_server(self, Ref::borrow(Py_None));
}

// None while the server is not bound, because start_run's finish clears the address.
PyObject* server_address(PyObject* self, void*) {
  return as_server(self)->background.address->to_python();
}

PyObject* serve_forever(PyObject* self, PyObject*) {
  auto* server = as_server(self);
  if (!check_unit(server->unit) || !check_path(server)) return nullptr;
  // When serve_background yields a result, a background run is involved, and that result is
  // returned without starting another listener.
  if (auto waited = serve_background(server->background, server->async, control_of(server)))
    return *waited;
  // The async form returns an awaitable. Its application carries the running loop, so coroutine
  // handlers are awaited there.
  if (server->async) {
    Ref loop = Ref::steal(PyObject_CallNoArgs(state().get_running_loop));
    if (!loop) return nullptr;
    auto [app, units] = application_of(server, loop.get());
    return make_awaitable([&](std::function<void()> ready) -> std::unique_ptr<AsyncJob> {
             return std::make_unique<ListenerJob>(start_run(server, app, units, std::move(ready)),
                                                  server);
           })
        .release();
  }
  // The blocking form builds its application with no loop. A coroutine handler is then closed and
  // the request answered through exception_path with RuntimeError, i.e. code 4.
  if (!check_blocking_allowed()) return nullptr;
  auto [app, units] = application_of(server, nullptr);
  // A blocking serial server runs entirely on this thread through LocalSerialRun.
  if (server->serial) {
    LocalSerialRun run(server, std::move(app), units);
    return run_blocking(run).release();
  }
  // A blocking TCP server runs on the runtime while this thread waits on the job's slot.
  ListenerJob job(start_run(server, app, units, {}), server);
  return run_blocking(job).release();
}

PyObject* stop(PyObject* self, PyObject*) {
  auto* server = as_server(self);
  // The blocking serial server's own serve_forever is ended by nothing but an error: only a
  // background run hears its stop.
  if (server->serial && !server->async && !server->background.running()) Py_RETURN_NONE;
  // Signals the shared stop. The listener holding the same signal, foreground or background, ends.
  server->stop->signal();
  // Async servers hand back an already completed future, so `await server.stop()` works.
  if (server->async) return completed_future(Py_None).release();
  Py_RETURN_NONE;
}

// The configured string, which can differ from `address` after binding port 0.
PyObject* bind_address(PyObject* self, PyObject*) {
  return PyUnicode_FromString(as_server(self)->bind_address.c_str());
}

PyObject* server_set_guard(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  // Changes the guard that TCP listeners of this server share.
  return set_guard(*as_server(self)->guard, args, nargs, kwnames);
}

PyObject* server_connection_counts(PyObject* self, PyObject*) {
  return connection_counts(*as_server(self)->guard);
}

// Leaving `with` stops a TCP server, and a background run (waiting until it has closed); the
// blocking serial server's own serve_forever has nothing to stop.
PyObject* leave_server(PyObject* self, bool async, PyObject* value) {
  // A background run is stopped and awaited by stop_background. Otherwise TCP and async servers
  // just have their stop signalled.
  auto* server = as_server(self);
  if (auto stopped =
          stop_background(server->background, async, control_of(server), Ref::borrow(value)))
    return *stopped;
  if (async || !server->serial) server->stop->signal();
  if (async) return completed_future(value).release();
  // Returns a new reference to `value`, the result `__exit__` passes through.
  return Py_NewRef(value);
}

bool server_is_async(PyObject* self) {
  return as_server(self)->async;
}
using ServerContext = StartedContext<leave_server, start_server, server_is_async>;

PyObject* server_set_rs485(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto mode = parse_rs485(args, nargs, kw);
  if (!mode) return nullptr;
  // Stored in the line, which start_run and LocalSerialRun copy at launch, so it takes effect at
  // the next open and not on a line already open.
  as_server(self)->line.rs485 = *mode;
  Py_RETURN_NONE;
}

// The methods of one of the four classes; the blocking serial server has no stop.
PyMethodDef* server_methods(bool async, bool serial) {
  std::vector<PyMethodDef> methods;
  // Only TCP-family servers have a bind address.
  if (!serial)
    methods.push_back(method("bind_address", bind_address, METH_NOARGS, "bind_address($self)",
                             "Return the configured TCP bind address as ``\"host:port\"``."));
  // The async texts are indexed by the serial flag (0 TCP, 1 serial). A blocking serial server
  // keeps a null docstring.
  const char* serve_text = async ? kAsyncServeText[serial] : nullptr;
  if (!async && !serial)
    serve_text = "Block and serve until :meth:`stop` is called. Releases the GIL during I/O.";
  methods.push_back(
      method("serve_forever", serve_forever, METH_NOARGS, "serve_forever($self)", serve_text));
  // Blocking serial servers still get stop(), but its text explains it reaches only a run begun by
  // start().
  if (async || !serial)
    methods.push_back(
        method("stop", stop, METH_NOARGS, "stop($self)",
               async ? kAsyncStopText[serial] : "Signal the blocking server loop to stop."));
  else
    methods.push_back(method("stop", stop, METH_NOARGS, "stop($self)",
                             "Stop the run that :meth:`start` began (the line is closed); "
                             ":meth:`serve_forever` run on its own ends only by an error."));
  methods.push_back(method("start", server_start, METH_NOARGS, "start($self)",
                           async ? kStartText[serial] : kBlockingStartText[serial]));
  // RS-485 settings exist only for serial classes; guards and connection counts only for TCP ones.
  if (serial)
    methods.push_back(method(
        "set_rs485", server_set_rs485, kFastKw, kSetRs485Signature,
        "Open the line in the kernel's RS-485 mode (or out of it, with ``enabled`` false), from\n"
        "the next :meth:`serve_forever` on: the driver sets RTS for each answer sent\n"
        "(``rts_on_send``: high while sending; ``rts_after_send``: high after it),\n"
        "``delay_before_send_ms`` before its first bit and for ``delay_after_send_ms`` after its\n"
        "last. Where the driver refuses it (a pseudo-terminal, an adapter without RS-485\n"
        "support), :meth:`serve_forever` raises ``ModbusConfigError`` with the system's reason\n"
        "as ``__cause__``."));
  if (!serial) {
    methods.push_back(
        method("set_guard", server_set_guard, kFastKw, kSetGuardSignature, kSetGuardText));
    methods.push_back(method("connection_counts", server_connection_counts, METH_NOARGS,
                             kConnectionCountsSignature, kConnectionCountsText));
  }
  // Adds the `with` and `async with` methods from StartedContext, which start through start_server
  // and leave through leave_server.
  ServerContext::add(methods, async, async ? kAsyncCloseText : kCloseText,
                     "Start the server (as ``await start()``) and return ``self``; leaving the "
                     "block stops it and waits until it has stopped.");
  return method_table(std::move(methods));
}

// The `address` property, added only to TCP-family types.
PyGetSetDef kAddressGetSet[] = {
    {"address", server_address, nullptr,
     "The ``(host, port)`` the server listens on while it is bound (the port the system chose\n"
     "when it was given port 0), None otherwise.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

bool create_server(PyObject*& slot, const char* name, const char* signature, const char* doc,
                   newfunc create, bool async, bool serial) {
  std::vector<PyType_Slot> slots{{Py_tp_dealloc, reinterpret_cast<void*>(server_dealloc)},
                                 {Py_tp_new, reinterpret_cast<void*>(create)},
                                 {Py_tp_doc, const_cast<char*>(docstring(signature, doc))},
                                 {Py_tp_methods, server_methods(async, serial)}};
  if (!serial) slots.push_back({Py_tp_getset, kAddressGetSet});
  // Immutable types: attributes cannot be set on the classes from Python.
  return create_type(slot, name, sizeof(ServerObject),
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, std::move(slots));
}

}  // namespace

// Creates the eight classes, blocking at index 0 and async at index 1 of each State pair. The &&
// chain stops at the first type that fails.
bool create_server_types(State& st) {
  // The serial signatures are appended into strings allocated here and never freed, so the
  // pointers handed to docstring stay valid for the life of the process.
  const std::string serial = kSerialServerSignature;
  return create_server(st.tcp_server[0], "tessaly.TcpServer",
                       "TcpServer(host, app, port=502, unit_id=1)", kTcpServerDoc, sync_tcp_new,
                       false, false) &&
         create_server(st.tcp_server[1], "tessaly.AsyncTcpServer",
                       "AsyncTcpServer(host, app, port=502, unit_id=1)", kAsyncTcpServerDoc,
                       async_tcp_new, true, false) &&
         create_server(st.rtu_over_tcp_server[0], "tessaly.RtuOverTcpServer",
                       "RtuOverTcpServer(host, app, port=502, unit_id=1)", kRtuOverTcpServerDoc,
                       sync_rtu_over_tcp_new, false, false) &&
         create_server(st.rtu_over_tcp_server[1], "tessaly.AsyncRtuOverTcpServer",
                       "AsyncRtuOverTcpServer(host, app, port=502, unit_id=1)",
                       kRtuOverTcpServerDoc, async_rtu_over_tcp_new, true, false) &&
         create_server(st.tls_server[0], "tessaly.TlsServer", kTlsServerSignature[0], kTlsServerDoc,
                       sync_tls_new, false, false) &&
         create_server(st.tls_server[1], "tessaly.AsyncTlsServer", kTlsServerSignature[1],
                       kTlsServerDoc, async_tls_new, true, false) &&
         create_server(st.serial_server[0], "tessaly.SerialServer",
                       (new std::string("SerialServer" + serial))->c_str(),
                       "Synchronous (blocking) Modbus serial server.", sync_serial_new, false,
                       true) &&
         create_server(st.serial_server[1], "tessaly.AsyncSerialServer",
                       (new std::string("AsyncSerialServer" + serial))->c_str(),
                       kAsyncSerialServerDoc, async_serial_new, true, true);
}

}  // namespace tessaly::py
