// The gateway classes: configuration and runs of the engine (the event handler is in events.cpp).
#include "python/gateway/classes.hpp"
#include "python/gateway/events.hpp"
#include "python/gateway/texts.hpp"

#include <array>
#include <asio/co_spawn.hpp>
#include <mutex>
#include <string>
#include <variant>

#include "gateway_async/gateway.hpp"
#include "python/args.hpp"
#include "python/bridge.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/guard.hpp"
#include "python/line.hpp"
#include "python/started.hpp"
#include "python/tls.hpp"
#include "python/types.hpp"
#include "runtime/runtime.hpp"

namespace tessaly::py {

namespace {

using namespace gateway_texts;

using gateway::GatewayConfig;

// ------------------------------------------------------------------------------------------
// The gateways

// The channels of the latest run, whose counters channel_counters reads.
struct RunChannels {
  // Guards channels because the run's coroutine writes them on the runtime's thread while
  // channel_counters reads them from Python's.
  std::mutex mutex;
  gateway::Channels channels;
};

// How a run ended.
struct Stopped {};
using RunOutcome = std::variant<Stopped, gateway::ConnectFailure, gateway::GatewayError>;

// The Python object. tp_alloc only zero-fills it, so gateway_new placement-constructs each C++
// member. config is a raw pointer deleted in gateway_dealloc.
struct GatewayObject {
  PyObject_HEAD GatewayConfig* config;
  PyObject* handler;  // strong, or nullptr
  // Shared with each run's coroutine, so a run can still see stop signals and its epoch after the
  // Python object is gone.
  std::shared_ptr<gateway::GatewayStop> stop;
  std::shared_ptr<engine::Guard> guard;  // the listener's rails and counts
  std::shared_ptr<net::TlsContext> tls;  // upstream TLS, when set
  std::shared_ptr<RunChannels> run_channels;
  // Fixed at creation by the type, async_new or sync_new. It decides whether serve_forever and the
  // with methods return awaitables or block.
  bool async;
  Background<RunOutcome> background;  // a run started by start() or `async with`
};

GatewayObject* as_gateway(PyObject* self) {
  return reinterpret_cast<GatewayObject*>(self);
}

// config and handler are the members released here by hand.
void gateway_dealloc(PyObject* self) {
  auto* gw = as_gateway(self);
  delete gw->config;
  Py_XDECREF(gw->handler);
  dealloc<GatewayObject>(self);
}

// "U|O" requires bind_addr to be a str and makes event_handler optional, defaulting to None. The
// handler must be the state's GatewayEventHandler type or a subclass of it.
PyObject* gateway_new(PyTypeObject* type, PyObject* args, PyObject* kwargs, bool async) {
  static const char* names[] = {"bind_addr", "event_handler", nullptr};
  PyObject *bind, *handler = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|O", const_cast<char**>(names), &bind, &handler))
    return nullptr;
  if (handler != Py_None) {
    if (!PyObject_TypeCheck(handler,
                            reinterpret_cast<PyTypeObject*>(state().gateway_event_handler))) {
      PyErr_Format(PyExc_TypeError,
                   "argument 'event_handler' must be GatewayEventHandler or None, not %.50s",
                   Py_TYPE(handler)->tp_name);
      return nullptr;
    }
  }
  // Every C++ member must be constructed below before any method uses it; zero bytes are not a
  // valid shared_ptr or Background.
  PyObject* raw = type->tp_alloc(type, 0);
  if (raw == nullptr) return nullptr;
  auto* gw = as_gateway(raw);
  gw->config = new GatewayConfig(PyUnicode_AsUTF8(bind));
  // Takes a new strong reference, which gateway_dealloc releases.
  gw->handler = handler == Py_None ? nullptr : Ref::borrow(handler).release();
  // Each gateway gets its own stop, guard and run channels. tls stays empty until set_tls.
  new (&gw->stop) std::shared_ptr<gateway::GatewayStop>(std::make_shared<gateway::GatewayStop>());
  new (&gw->guard) std::shared_ptr<engine::Guard>(std::make_shared<engine::Guard>());
  new (&gw->tls) std::shared_ptr<net::TlsContext>();
  new (&gw->run_channels) std::shared_ptr<RunChannels>(std::make_shared<RunChannels>());
  gw->async = async;
  new (&gw->background) Background<RunOutcome>();
  return raw;
}

PyObject* sync_new(PyTypeObject* t, PyObject* a, PyObject* k) {
  return gateway_new(t, a, k, false);
}
PyObject* async_new(PyTypeObject* t, PyObject* a, PyObject* k) {
  return gateway_new(t, a, k, true);
}

PyObject* bind_address(PyObject* self, PyObject*) {
  return PyUnicode_FromString(as_gateway(self)->config->bind_address().c_str());
}

// A missing argument, shown by parse_args as nullptr, means 1. to_u16 raises for anything it
// rejects. After that, 0 and values above 1000 such as 5000 raise ModbusInvalidArgument.
std::optional<std::size_t> in_flight_of(PyObject* value) {
  if (value == nullptr) return 1;
  auto v = to_u16(value);
  if (!v) return std::nullopt;
  if (*v == 0 || *v > 1000) {
    raise_message(ExceptionClass::ModbusInvalidArgument, "max_in_flight must be 1..1000");
    return std::nullopt;
  }
  return *v;
}

// Both a missing argument and None take the fallback, which is 502 for TCP and net::kTlsPort for
// TLS.
std::optional<std::uint16_t> port_of(PyObject* value, std::uint16_t fallback) {
  if (value == nullptr || value == Py_None) return fallback;
  return to_u16(value);
}

// Returns what add_downstream returns for the new downstream, as a Python int.
PyObject* added(PyObject* self, gateway::Downstream downstream) {
  return PyLong_FromSize_t(as_gateway(self)->config->add_downstream(std::move(downstream)));
}

// At most two positional arguments are allowed, so max_in_flight is keyword-only, and host and
// port are both required. Each later conversion runs only if the one before succeeded, so the
// first failure's error stays set and one check covers all three.
PyObject* add_tcp_downstream(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* kNames[] = {"host", "port", "max_in_flight"};
  PyObject* a[3];
  if (!keywords_only("add_tcp_downstream", n, 2) ||
      !parse_args("add_tcp_downstream", args, n, kw, kNames, 2, a))
    return nullptr;
  auto host = to_string(a[0], "add_tcp_downstream", "host");
  auto port = host ? port_of(a[1], 502) : std::nullopt;
  auto in_flight = port ? in_flight_of(a[2]) : std::nullopt;
  if (!in_flight) return nullptr;
  gateway::Downstream downstream{std::move(*host), *port};
  downstream.max_in_flight = *in_flight;
  return added(self, std::move(downstream));
}

// Only host is required; port falls back to net::kTlsPort. The TLS context is built before the
// downstream is added, so a bad certificate file fails the call without adding a channel.
PyObject* add_tls_downstream(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* kNames[] = {"host",           "port",         "cafile",
                                           "certfile",       "keyfile",      "server_hostname",
                                           "check_hostname", "max_in_flight"};
  PyObject* a[8];
  if (!keywords_only("add_tls_downstream", n, 2) ||
      !parse_args("add_tls_downstream", args, n, kw, kNames, 1, a))
    return nullptr;
  auto host = to_string(a[0], "add_tls_downstream", "host");
  auto port = host ? port_of(a[1], net::kTlsPort) : std::nullopt;
  auto in_flight = port ? in_flight_of(a[7]) : std::nullopt;
  if (!in_flight) return nullptr;
  net::TlsConfig config;
  if (!parse_tls_client("add_tls_downstream", a[2], a[3], a[4], a[5], a[6], config)) return nullptr;
  auto context = make_tls_context(std::move(config));
  if (!context) return nullptr;
  gateway::Downstream downstream{std::move(*host), *port, gateway::Downstream::Kind::Tls};
  downstream.max_in_flight = *in_flight;
  downstream.tls = std::move(context);
  return added(self, std::move(downstream));
}

// There is no keywords_only check here, so host and port may both be passed positionally; only
// host is required.
PyObject* add_rtu_over_tcp_downstream(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                      PyObject* kw) {
  static constexpr const char* kNames[] = {"host", "port"};
  PyObject* a[2];
  if (!parse_args("add_rtu_over_tcp_downstream", args, n, kw, kNames, 1, a)) return nullptr;
  auto host = to_string(a[0], "add_rtu_over_tcp_downstream", "host");
  auto port = host ? port_of(a[1], 502) : std::nullopt;
  if (!port) return nullptr;
  return added(self,
               gateway::Downstream{std::move(*host), *port, gateway::Downstream::Kind::RtuOverTcp});
}

// The port path is checked after parse_line. A rejected path raises ModbusConfigError through
// check_config, and nothing is added.
PyObject* add_serial_downstream(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* kNames[] = {"port",   "baud_rate", "mode", "data_bits",
                                           "parity", "stop_bits", "rs485"};
  PyObject* a[7];
  const char* function = "add_serial_downstream";
  if (!keywords_only(function, n, 2) || !parse_args(function, args, n, kw, kNames, 1, a))
    return nullptr;
  auto line = parse_line(function, a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
  if (!line || !check_config(serial::check_port_path(line->port))) return nullptr;
  gateway::Downstream downstream;
  downstream.kind = gateway::Downstream::Kind::Serial;
  downstream.line = std::move(*line);
  return added(self, std::move(downstream));
}

// Accepts any value up to SIZE_MAX; this function applies no other bound.
std::optional<std::size_t> channel_of(PyObject* value) {
  auto v = to_unsigned(value, SIZE_MAX, "size_t");
  if (!v) return std::nullopt;
  return static_cast<std::size_t>(*v);
}

// unit and channel are required and positional-or-keyword. downstream_unit is keyword-only, and
// when missing or None it stays nullopt. A route the config refuses raises ValueError with the
// config's text.
PyObject* add_unit_route(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* kNames[] = {"unit", "channel", "downstream_unit"};
  PyObject* a[3];
  if (!keywords_only("add_unit_route", n, 2) ||
      !parse_args("add_unit_route", args, n, kw, kNames, 2, a))
    return nullptr;
  auto unit = to_u8(a[0]);
  auto channel = unit ? channel_of(a[1]) : std::nullopt;
  if (!channel) return nullptr;
  std::optional<core::UnitId> downstream_unit;
  if (a[2] != nullptr && a[2] != Py_None) {
    auto v = to_u8(a[2]);
    if (!v) return nullptr;
    downstream_unit = *v;
  }
  auto added = as_gateway(self)->config->add_unit_route(*unit, *channel, downstream_unit);
  if (!added) return raise_gateway_config(added.error());
  Py_RETURN_NONE;
}

// All three arguments are required. A refused range raises ValueError through
// raise_gateway_config.
PyObject* add_range_route(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* kNames[] = {"min", "max", "channel"};
  PyObject* a[3];
  if (!parse_args("add_range_route", args, n, kw, kNames, 3, a)) return nullptr;
  auto min = to_u8(a[0]);
  auto max = min ? to_u8(a[1]) : std::nullopt;
  auto channel = max ? channel_of(a[2]) : std::nullopt;
  if (!channel) return nullptr;
  auto added = as_gateway(self)->config->add_range_route(*min, *max, *channel);
  if (!added) return raise_gateway_config(added.error());
  Py_RETURN_NONE;
}

// 0 is refused after to_u32's own range check, so the accepted values run from 1 up to the largest
// value to_u32 allows.
PyObject* set_response_timeout(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* kNames[] = {"timeout_ms"};
  PyObject* a[1];
  if (!parse_args("set_response_timeout", args, n, kw, kNames, 1, a)) return nullptr;
  auto ms = to_u32(a[0]);
  if (!ms) return nullptr;
  if (*ms == 0)
    return raise_message(ExceptionClass::ModbusInvalidArgument, "timeout_ms must be at least 1");
  as_gateway(self)->config->set_response_timeout(std::chrono::milliseconds(*ms));
  Py_RETURN_NONE;
}

// parse_isolation reads after, hold_ms and max_hold_ms from the three parsed slots. Only after is
// required.
PyObject* set_unit_isolation(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* kNames[] = {"after", "hold_ms", "max_hold_ms"};
  PyObject* a[3];
  if (!parse_args("set_unit_isolation", args, n, kw, kNames, 1, a)) return nullptr;
  engine::IsolationPolicy policy;
  if (!parse_isolation(a, policy)) return nullptr;
  as_gateway(self)->config->set_unit_isolation(policy);
  Py_RETURN_NONE;
}

PyObject* set_require_downstreams(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                  PyObject* kw) {
  static constexpr const char* kNames[] = {"required"};
  PyObject* a[1];
  if (!parse_args("set_require_downstreams", args, n, kw, kNames, 1, a)) return nullptr;
  // Any truthy object counts. -1 means its __bool__ raised.
  const int required = PyObject_IsTrue(a[0]);
  if (required < 0) return nullptr;
  as_gateway(self)->config->set_require_downstreams(required != 0);
  Py_RETURN_NONE;
}

PyObject* set_no_route_exception(PyObject* self, PyObject* const* args, Py_ssize_t n,
                                 PyObject* kw) {
  static constexpr const char* kNames[] = {"code"};
  PyObject* a[1];
  if (!parse_args("set_no_route_exception", args, n, kw, kNames, 1, a)) return nullptr;
  auto code = to_u8(a[0]);
  if (!code) return nullptr;
  // Only 4, 10 and 11 are allowed, the codes exception_code_name calls server device failure,
  // gateway path unavailable and gateway target device failed to respond.
  if (*code != 0x04 && *code != 0x0A && *code != 0x0B) {
    raise_message(ExceptionClass::ModbusInvalidArgument,
                  "the exception for a unit without a route must be 4, 10 or 11");
    return nullptr;
  }
  as_gateway(self)->config->set_no_route_exception(static_cast<core::ExceptionCode>(*code));
  Py_RETURN_NONE;
}

// certfile and keyfile are required. The new context replaces any earlier one and reaches only
// runs started afterwards, because start copies tls when it spawns the run.
PyObject* set_tls(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* kNames[] = {"certfile", "keyfile", "cafile",
                                           "require_client_certificate"};
  PyObject* a[4];
  if (!parse_args("set_tls", args, n, kw, kNames, 2, a)) return nullptr;
  net::TlsConfig config;
  if (!parse_tls_server("set_tls", a[0], a[1], a[2], a[3], config)) return nullptr;
  auto context = make_tls_context(std::move(config));
  if (!context) return nullptr;
  as_gateway(self)->tls = std::move(context);
  Py_RETURN_NONE;
}

// Serial, and any value not listed, reads "serial".
const char* kind_name(gateway::Downstream::Kind kind) {
  switch (kind) {
    case gateway::Downstream::Kind::Tcp:
      return "tcp";
    case gateway::Downstream::Kind::Tls:
      return "tls";
    case gateway::Downstream::Kind::RtuOverTcp:
      return "rtu-over-tcp";
    case gateway::Downstream::Kind::Serial:
      break;
  }
  return "serial";
}

// The channels are copied under the lock and the Python objects are built after it is released, so
// the run is not held up while Python allocates. Before the first run the list is empty. The
// published channels are not cleared when a run ends, so the counters stay readable afterwards.
PyObject* channel_counters(PyObject* self, PyObject*) {
  gateway::Channels channels;
  {
    auto& run = *as_gateway(self)->run_channels;
    std::lock_guard lock(run.mutex);
    channels = run.channels;
  }
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& channel : channels) {
    const auto counts = channel->counts();
    // latency_total_ns / answered / 1e9 is the mean in seconds. For example, 6,000,000 ns over 3
    // answers gives 0.002. With no answers, both latencies are None, which also avoids a division
    // by zero.
    Ref mean = counts.answered == 0
                   ? Ref::borrow(Py_None)
                   : Ref::steal(PyFloat_FromDouble(static_cast<double>(counts.latency_total_ns) /
                                                   static_cast<double>(counts.answered) / 1e9));
    Ref max =
        counts.answered == 0
            ? Ref::borrow(Py_None)
            : Ref::steal(PyFloat_FromDouble(static_cast<double>(counts.latency_max_ns) / 1e9));
    const std::string name = channel->target().name();
    Ref entry = Ref::steal(Py_BuildValue(
        "{s:s,s:s#,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:K,s:O,s:O}", "kind",
        kind_name(channel->target().kind), "target", name.data(),
        static_cast<Py_ssize_t>(name.size()), "forwarded",
        static_cast<unsigned long long>(counts.forwarded), "answered",
        static_cast<unsigned long long>(counts.answered), "timeouts",
        static_cast<unsigned long long>(counts.timeouts), "unavailable",
        static_cast<unsigned long long>(counts.unavailable), "rejected_frames",
        static_cast<unsigned long long>(counts.rejected), "dropped_frames",
        static_cast<unsigned long long>(counts.dropped), "unit_isolations",
        static_cast<unsigned long long>(counts.isolations), "isolated_requests",
        static_cast<unsigned long long>(counts.isolated), "latency_mean", mean.get(),
        "latency_max", max.get()));
    if (!entry || PyList_Append(list.get(), entry.get()) < 0) return nullptr;
  }
  return list.release();
}

// Only signals the stop and returns at once; it does not wait for the run to end.
PyObject* stop(PyObject* self, PyObject*) {
  as_gateway(self)->stop->signal();
  Py_RETURN_NONE;
}

PyObject* gateway_set_guard(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return set_guard(*as_gateway(self)->guard, args, nargs, kwnames);
}

PyObject* gateway_connection_counts(PyObject* self, PyObject*) {
  return connection_counts(*as_gateway(self)->guard);
}

using Slot = engine::ReplySlot<RunOutcome>;

// Turns a foreground run's outcome into its result: a ConnectFailure raises ConnectionError, a
// GatewayError raises RuntimeError naming the bind address, and Stopped gives None. The raise_
// functions return nullptr, so Ref::steal yields an empty Ref with the error set.
class GatewayJob : public RunJob<RunOutcome> {
 public:
  GatewayJob(std::shared_ptr<Slot> slot, std::function<void()> stop, std::string bind_address)
      : RunJob(std::move(slot), std::move(stop)), bind_address_(std::move(bind_address)) {}

 protected:
  Ref outcome(RunOutcome result) override {
    if (auto* failure = std::get_if<gateway::ConnectFailure>(&result))
      return Ref::steal(raise_connect_failure(*failure));
    if (auto* error = std::get_if<gateway::GatewayError>(&result))
      return Ref::steal(raise_gateway_error(*error, bind_address_));
    return Ref::borrow(Py_None);
  }

 private:
  std::string bind_address_;
};

// A background run (`started`) reports its binding and its end there instead of to the slot.
std::shared_ptr<Slot> start(GatewayObject* gw, std::function<void()> ready,
                            std::shared_ptr<Started<RunOutcome>> started = nullptr) {
  // The configuration is copied at start, so configuration calls made while it runs do not change
  // this run.
  auto snapshot = gw->config->snapshot();
  std::shared_ptr<gateway::GatewayEventSink> events;
  // Without a handler, events stays null and the run reports nothing to Python.
  if (gw->handler) events = python_events(gw->handler);
  // The ready callback is attached to the slot before the coroutine is spawned.
  auto slot = std::make_shared<Slot>();
  if (ready) slot->on_ready(std::move(ready));
  auto stop = gw->stop;
  const std::uint64_t epoch = stop->epoch();  // a stop from now on ends this run
  auto address = gw->background.address;
  asio::co_spawn(
      engine::runtime(),
      [snapshot = std::move(snapshot), events, stop, epoch, guard = gw->guard, tls = gw->tls,
       published = gw->run_channels, address, started]() mutable -> asio::awaitable<RunOutcome> {
        // If connecting the downstreams fails, its error becomes the run's outcome before anything
        // is bound.
        auto channels = co_await gateway::connect_downstreams(
            snapshot.downstreams, snapshot.isolation, snapshot.require_downstreams);
        if (!channels) co_return channels.error();
        {
          // Publishes the channels for channel_counters, replacing those of any earlier run.
          std::lock_guard lock(published->mutex);
          published->channels = *channels;
        }
        gateway::GatewayRun run{snapshot.bind_address,
                                std::move(*channels),
                                snapshot.routes,
                                events,
                                snapshot.response_timeout,
                                stop,
                                epoch,
                                tls,
                                snapshot.no_route};
        // Once the listener is bound, address holds the actual endpoint, the one the system chose
        // for port 0, and a background start is told it is serving, which lets start() return.
        run.on_bound = [address, started](const asio::ip::tcp::endpoint& at) {
          address->set(at);
          if (started) started->serving();
        };
        auto ended = co_await gateway::run_gateway(std::move(run), guard);
        if (!ended) co_return ended.error();
        co_return Stopped{};
      },
      [slot, started, address](std::exception_ptr escaped, RunOutcome outcome) {
        if (escaped)
          outcome = gateway::GatewayError{gateway::GatewayErrorKind::Internal,
                                          engine::escaped_text(escaped)};
        address->clear();
        if (started)
          started->ended(std::move(outcome));
        else
          slot->fulfil(std::move(outcome));
      });
  return slot;
}

// How a background run of `gw` is started, stopped and reported.
RunControl<RunOutcome> run_control(GatewayObject* gw) {
  // launch, stop and convert are what the start_background, serve_background and stop_background
  // helpers use for this gateway.
  RunControl<RunOutcome> control;
  control.launch = [gw](std::shared_ptr<Started<RunOutcome>> run) {
    start(gw, {}, std::move(run));
  };
  control.stop = [stop = gw->stop] { stop->signal(); };
  // The bind address is copied when the control is built, for the RuntimeError of a bind failure.
  control.convert = [bind = gw->config->bind_address()](const RunOutcome& result) -> Ref {
    if (auto* failure = std::get_if<gateway::ConnectFailure>(&result))
      return Ref::steal(raise_connect_failure(*failure));
    if (auto* error = std::get_if<gateway::GatewayError>(&result))
      return Ref::steal(raise_gateway_error(*error, bind));
    return Ref::borrow(Py_None);
  };
  return control;
}

// start(): connects the downstreams and binds now, then serves in the background.
PyObject* start_gateway(PyObject* self, Ref value) {
  // check_startable runs before anything is spawned, so a configuration it refuses raises
  // ValueError at once.
  auto* gw = as_gateway(self);
  if (auto startable = gw->config->check_startable(); !startable)
    return raise_gateway_config(startable.error());
  return start_background(gw->background, gw->async, run_control(gw), std::move(value));
}

PyObject* gateway_start(PyObject* self, PyObject*) {
  return start_gateway(self, Ref::borrow(Py_None));
}

PyObject* gateway_address(PyObject* self, void*) {
  return as_gateway(self)->background.address->to_python();
}

// Like start, it refuses a configuration that cannot start. When a background run exists,
// serve_background's answer is returned, and the remaining code runs only when there is none.
// Otherwise the run happens in the foreground: the asyncio class returns an awaitable whose job
// spawns the run with its ready callback, and the blocking class first checks that blocking is
// allowed, then waits in run_blocking.
PyObject* serve_forever(PyObject* self, PyObject*) {
  auto* gw = as_gateway(self);
  if (auto startable = gw->config->check_startable(); !startable)
    return raise_gateway_config(startable.error());
  if (auto waited = serve_background(gw->background, gw->async, run_control(gw))) return *waited;
  auto stop = [stop = gw->stop] { stop->signal(); };
  if (gw->async) {
    return make_awaitable([&](std::function<void()> ready) -> std::unique_ptr<AsyncJob> {
             return std::make_unique<GatewayJob>(start(gw, std::move(ready)), stop,
                                                 gw->config->bind_address());
           })
        .release();
  }
  if (!check_blocking_allowed()) return nullptr;
  GatewayJob job(start(gw, {}), stop, gw->config->bind_address());
  return run_blocking(job).release();
}

// Leaving `with` stops the gateway, and waits for a background run to close its sockets.
PyObject* leave_gateway(PyObject* self, bool async, PyObject* value) {
  auto* gw = as_gateway(self);
  if (auto stopped = stop_background(gw->background, async, run_control(gw), Ref::borrow(value)))
    return *stopped;
  gw->stop->signal();
  if (async) return completed_future(value).release();
  return Py_NewRef(value);
}

bool gateway_is_async(PyObject* self) {
  return as_gateway(self)->async;
}
using GatewayContext = StartedContext<leave_gateway, start_gateway, gateway_is_async>;

// Each method's text on the asyncio class, and on the blocking class: the methods that came
// first carry their signatures only there, except where a text is given; the later ones
// (kSameText) the same text on both.
struct GatewayMethod {
  const char* name;
  void* function;
  int flags;
  const char* signature;
  const char* async_text;
  const char* blocking_text;
};
// create_gateway compares blocking_text with this pointer by address, not by content, to choose
// the async text for both classes.
constexpr const char* kSameText = "";

const GatewayMethod kGatewayMethods[] = {
    {"bind_address", reinterpret_cast<void*>(bind_address), METH_NOARGS,
     "bind_address($self)", "Return the configured upstream bind address.", nullptr},
    {"add_tcp_downstream", reinterpret_cast<void*>(add_tcp_downstream), kFastKw,
     "add_tcp_downstream($self, host, port, *, max_in_flight=1)", kAddTcpDownstreamText, nullptr},
    {"add_tls_downstream", reinterpret_cast<void*>(add_tls_downstream), kFastKw,
     "add_tls_downstream($self, host, port=802, *, cafile=None, certfile=None, keyfile=None, "
     "server_hostname=None, check_hostname=True, max_in_flight=1)",
     kAddTlsDownstreamText, kSameText},
    {"add_rtu_over_tcp_downstream", reinterpret_cast<void*>(add_rtu_over_tcp_downstream), kFastKw,
     "add_rtu_over_tcp_downstream($self, host, port=502)", kAddRtuOverTcpDownstreamText, kSameText},
    {"add_serial_downstream", reinterpret_cast<void*>(add_serial_downstream), kFastKw,
     "add_serial_downstream($self, port, baud_rate=9600, *, mode=\"rtu\", data_bits=8, "
     "parity=\"none\", stop_bits=1, rs485=None)", kAddSerialDownstreamText, kSameText},
    {"add_unit_route", reinterpret_cast<void*>(add_unit_route), kFastKw,
     "add_unit_route($self, unit, channel, *, downstream_unit=None)", kAddUnitRouteText, nullptr},
    {"add_range_route", reinterpret_cast<void*>(add_range_route), kFastKw,
     "add_range_route($self, min, max, channel)",
     "Map an inclusive unit-ID range to a channel.", nullptr},
    {"serve_forever", reinterpret_cast<void*>(serve_forever), METH_NOARGS,
     "serve_forever($self)", kServeForeverText, kServeForeverBlockingText},
    {"stop", reinterpret_cast<void*>(stop), METH_NOARGS, "stop($self)", kStopText, nullptr},
    {"set_response_timeout", reinterpret_cast<void*>(set_response_timeout), kFastKw,
     "set_response_timeout($self, timeout_ms)", kSetResponseTimeoutText, kSameText},
    {"set_require_downstreams", reinterpret_cast<void*>(set_require_downstreams), kFastKw,
     "set_require_downstreams($self, required)", kSetRequireDownstreamsText, kSameText},
    {"set_no_route_exception", reinterpret_cast<void*>(set_no_route_exception), kFastKw,
     "set_no_route_exception($self, code)", kSetNoRouteExceptionText, kSameText},
    {"set_unit_isolation", reinterpret_cast<void*>(set_unit_isolation), kFastKw,
     "set_unit_isolation($self, after, hold_ms=1000, max_hold_ms=60000)",
     kSetUnitIsolationText, kSameText},
    {"set_tls", reinterpret_cast<void*>(set_tls), kFastKw,
     "set_tls($self, certfile, keyfile, cafile=None, require_client_certificate=True)",
     kSetTlsText, kSameText},
    {"channel_counters", reinterpret_cast<void*>(channel_counters), METH_NOARGS,
     "channel_counters($self)", kChannelCountersText, kSameText},
    {"set_guard", reinterpret_cast<void*>(gateway_set_guard), kFastKw,
     kSetGuardSignature, kSetGuardText, kSetGuardText},
    {"connection_counts", reinterpret_cast<void*>(gateway_connection_counts), METH_NOARGS,
     kConnectionCountsSignature, kConnectionCountsText, kConnectionCountsText},
};


// For each table row, the asyncio class always gets async_text, and the blocking class gets
// blocking_text unless that is kSameText. start is added apart from the table because its text
// differs between the classes. GatewayContext::add then adds the methods that take the two further
// texts.
bool create_gateway(PyObject*& slot, bool async) {
  std::vector<PyMethodDef> methods;
  for (const auto& m : kGatewayMethods)
    methods.push_back(
        method(m.name, m.function, m.flags, m.signature,
               async || m.blocking_text == kSameText ? m.async_text : m.blocking_text));
  methods.push_back(method(
      "start", gateway_start, METH_NOARGS, "start($self)",
      async ? "Connect the downstreams and bind now, then serve in the background until\n"
              ":meth:`stop`, :meth:`close` or the end of an ``async with`` block (which starts\n"
              "it on entry). The awaitable completes once the gateway is bound, raising a\n"
              "connect or bind error at once; with port 0, :attr:`address` gives the port.\n"
              "``await serve_forever()`` after it waits until the run ends."
            : "Connect the downstreams and bind now, then serve on the library's threads until\n"
              ":meth:`stop`, :meth:`close` or the end of a ``with`` block. Returns once the\n"
              "gateway is bound, raising a connect or bind error at once; with port 0,\n"
              ":attr:`address` gives the port. :meth:`serve_forever` after it waits until the\n"
              "run ends."));
  GatewayContext::add(
      methods, async,
      async ? "Stop the run that :meth:`start` (or ``async with``) began; the awaitable\n"
              "completes once its socket is closed. Without such a run, as :meth:`stop`."
            : "Stop the run that :meth:`start` began and wait (up to 5 s) until its\n"
              "socket is closed; leaving a ``with`` block does the same.",
      "Start the gateway (as ``await start()``) and return ``self``.");
  // A static, so the table outlives the types, and both classes share it. With no setter, address
  // is read-only.
  static PyGetSetDef address_getset[] = {
      {"address", gateway_address, nullptr,
       "The ``(host, port)`` the gateway listens on while it is bound (the port the system\n"
       "chose for port 0), None otherwise.",
       nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  // Py_TPFLAGS_IMMUTABLETYPE without Py_TPFLAGS_BASETYPE gives classes that cannot be subclassed
  // or have attributes assigned on them. kGatewayDoc is indexed by the bool: 0 for the blocking
  // class, 1 for the asyncio class.
  return create_type(slot, async ? "tessaly.AsyncTcpGateway" : "tessaly.TcpGateway",
                     sizeof(GatewayObject), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                     {{Py_tp_dealloc, reinterpret_cast<void*>(gateway_dealloc)},
                      {Py_tp_new, reinterpret_cast<void*>(async ? async_new : sync_new)},
                      {Py_tp_doc, const_cast<char*>(docstring(
                                      async ? "AsyncTcpGateway(bind_addr, event_handler=None)"
                                            : "TcpGateway(bind_addr, event_handler=None)",
                                      kGatewayDoc[async]))},
                      {Py_tp_methods, method_table(std::move(methods))},
                      {Py_tp_getset, address_getset}});
}

}  // namespace

// The event handler type is created first because gateway_new checks handlers against
// state().gateway_event_handler. gateway[0] is the blocking class and gateway[1] the asyncio
// class, and creation stops at the first failure.
bool create_gateway_types(State& st) {
  return create_event_handler_type(st) && create_gateway(st.gateway[0], false) &&
         create_gateway(st.gateway[1], true);
}

}  // namespace tessaly::py
