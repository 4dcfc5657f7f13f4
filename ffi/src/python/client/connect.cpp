// The transports' constructors: TCP, RTU over TCP and TLS `connect`, the serial lines' `open`,
// blocking or asyncio.
#include <mutex>
#include <string>

#include "management/tls.hpp"
#include "python/args.hpp"
#include "python/bridge.hpp"
#include "python/client/objects.hpp"
#include "python/errors.hpp"
#include "python/line.hpp"
#include "python/tls.hpp"
#include "python/types.hpp"

namespace tessaly::py::clients {

namespace {

// A new transport object of `type` holding `handle`.
Ref new_transport(PyObject* type, std::shared_ptr<ClientHandle> handle, PyObject* client_type,
                  bool async) {
  // tp_alloc only hands back zeroed memory and runs no C++ constructors, so the mutex and both
  // shared pointers below are built in place with placement new before anything touches them.
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  PyObject* raw = tp->tp_alloc(tp, 0);
  if (raw == nullptr) return {};
  auto* object = as_transport(raw);
  new (&object->lock) std::mutex();
  // The monitor is copied out before the next line moves the handle away; swapping the two lines
  // would call monitor() through an emptied pointer.
  new (&object->monitor) std::shared_ptr<engine::Monitor>(handle->monitor());
  new (&object->handle) std::shared_ptr<ClientHandle>(std::move(handle));
  object->client_type = client_type;
  object->async = async;
  // tp_alloc returned a new reference, which the Ref takes over without adding another.
  return Ref::steal(raw);
}

// `target`: what was connected to ("host:port" or the device path), which a failure names.
class ConnectJob : public AsyncJob {
 public:
  using Slot = engine::ReplySlot<engine::ConnectStatus>;
  // Keeps the transport alive until the connect answers, so that finish can hand that same object
  // back as the result.
  ConnectJob(std::shared_ptr<Slot> slot, Ref transport, std::string target)
      : slot_(std::move(slot)), transport_(std::move(transport)), target_(std::move(target)) {}
  // True once the slot has left Empty, whether it was filled or ended some other way; finish then
  // decides which.
  bool wait_until(Clock::time_point limit) override {
    return slot_->wait_until(limit) != Slot::Empty;
  }
  bool abandon() override { return slot_->abandon(); }
  Ref finish() override {
    // Any slot state other than Filled, such as one the worker never answered, is reported as
    // WorkerClosed, with no target named.
    if (slot_->state() != Slot::Filled)
      return Ref::steal(
          raise_client_error(engine::ClientError(engine::ClientErrorKind::WorkerClosed)));
    auto status = slot_->take();
    if (!status) return Ref::steal(raise_client_error(status.error(), target_));
    // On success the result is the transport itself, so both the blocking call and the awaited
    // future yield the object that was connected.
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
  // The transport is made before connecting so the job can return it; if the connect fails, the
  // Ref releases it here or when the job is destroyed.
  Ref transport = new_transport(cls, handle, client_type, async);
  if (!transport) return nullptr;
  if (async) {
    // The starter submits the connect with `ready` as its completion callback; a refused submit
    // raises and returns nullptr, which make_awaitable turns into the future's exception.
    return make_awaitable([&](std::function<void()> ready) -> std::unique_ptr<AsyncJob> {
             auto slot = handle->submit_connect(std::move(ready));
             if (!slot) return raise_client_error(slot.error()), nullptr;
             return std::make_unique<ConnectJob>(std::move(*slot), transport, std::move(target));
           })
        .release();
  }
  // Refuses a blocking connect on one of the runtime's own threads, where waiting for the answer
  // would deadlock.
  if (!check_blocking_allowed()) return nullptr;
  auto slot = handle->submit_connect();
  if (!slot) return raise_client_error(slot.error());
  // The job lives on the stack: run_blocking waits for the slot with the GIL released, then calls
  // finish.
  ConnectJob job(std::move(*slot), transport, std::move(target));
  return run_blocking(job).release();
}

// Where a connect goes: the host, port and time-out arguments (`a[0..2]`) converted.
struct Peer {
  // Host name or address without a port, checked by host_without_port.
  std::string host;
  std::uint16_t port;
  // Milliseconds; defaults to 1000 when no time-out is given.
  std::uint64_t timeout_ms;
};

// A host written with its port ("127.0.0.1:5021", "[::1]:5021", "plc.local:502") is refused
// with a sentence saying that the port is an argument of its own: taken as a name, it could
// only fail to resolve. A bare IPv6 address has colons too, but more than one and no brackets.
bool host_without_port(const std::string& host) {
  const auto colon = host.rfind(':');
  if (colon == std::string::npos || colon + 1 == host.size()) return true;
  // Bracketed only when a ']' sits right before the last colon; the `colon > 0` test keeps
  // host[colon - 1] in range.
  const bool bracketed = host.front() == '[' && colon > 0 && host[colon - 1] == ']';
  // Without brackets, a second colon means a bare IPv6 address, which passes through unchanged.
  if (!bracketed && host.find(':') != colon) return true;
  // Any non-digit after the last colon means the tail is not a port, as in "a:b", so the host
  // passes.
  for (std::size_t i = colon + 1; i < host.size(); ++i)
    if (host[i] < '0' || host[i] > '9') return true;
  // The brackets are dropped from the suggested name: for "[::1]:5021" the colon is at 5, giving
  // substr(1, 3) = "::1".
  const std::string name = bracketed ? host.substr(1, colon - 2) : host.substr(0, colon);
  const std::string port = host.substr(colon + 1);
  const std::string text = "host " + host + " carries a port: give the port apart, as in connect(\"" +
                           name + "\", " + port + ")";
  // A ModbusConfigError carrying the sentence, with `argument` set to "host" and `value` to the
  // text given; it is raised only if the construction and both attribute sets succeed.
  Ref instance = Ref::steal(PyObject_CallFunction(
      exception_class(ExceptionClass::ModbusConfigError), "s#", text.data(),
      static_cast<Py_ssize_t>(text.size())));
  Ref given = Ref::steal(PyUnicode_FromStringAndSize(host.data(),
                                                     static_cast<Py_ssize_t>(host.size())));
  if (instance && given && PyObject_SetAttrString(instance.get(), "argument",
                                                  Ref::steal(PyUnicode_FromString("host")).get()) == 0 &&
      PyObject_SetAttrString(instance.get(), "value", given.get()) == 0)
    raise_instance(std::move(instance));
  // Every path that reaches here returns false, so the caller stops.
  return false;
}

// a[0] is the required host; a[1] and a[2] are null when omitted, leaving default_port and 1000
// ms.
std::optional<Peer> parse_peer(PyObject* const* a, std::uint16_t default_port) {
  auto host = to_string(a[0], "connect", "host");
  if (!host) return std::nullopt;
  if (!host_without_port(*host)) return std::nullopt;
  Peer peer{std::move(*host), default_port, 1000};
  if (a[1]) {
    auto value = u16_argument(a[1], "port");
    if (!value) return std::nullopt;
    peer.port = *value;
  }
  if (a[2]) {
    // The time-out only has to fit an unsigned 64-bit value; zero passes through unchanged.
    auto value = to_u64(a[2]);
    if (!value) return std::nullopt;
    peer.timeout_ms = *value;
  }
  return peer;
}

// Modbus TCP, or RTU frames over TCP (`rtu`), whose clients follow a serial line's rules.
PyObject* tcp_connect(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      bool async, bool rtu = false) {
  // Only host is required (the 1 passed to parse_args); the omitted optional slots of `a` are left
  // null for parse_peer.
  static constexpr const char* kNames[] = {"host", "port", "timeout_ms"};
  PyObject* a[3];
  if (!parse_args("connect", args, nargs, kwnames, kNames, 1, a)) return nullptr;
  // Modbus TCP's port 502 is the default for both plain TCP and RTU over TCP.
  auto peer = parse_peer(a, 502);
  if (!peer) return nullptr;
  auto [host, port, timeout_ms] = std::move(*peer);
  // RTU over TCP gets the serial client class, since its clients follow a serial line's rules;
  // both tables are indexed by `async`, 0 for blocking and 1 for asyncio.
  PyObject* client_type = rtu ? state().serial_client_class[async] : state().tcp_client_class[async];
  // The target text is formed before `host` is moved into the handle below.
  std::string target = host_port(host, port);
  auto handle = rtu ? ClientHandle::create_rtu_over_tcp(std::move(host), port, timeout_ms)
                    : ClientHandle::create_tcp(std::move(host), port, timeout_ms);
  return finish_open(cls, std::move(handle), client_type, async, std::move(target));
}

// These four fix the async and RTU flags so that each fits the FastMethod signature of the tables
// at the end of the file.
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
  // keywords_only is given 3, the count of host, port and timeout_ms, and is checked before any
  // parsing.
  if (!keywords_only("connect", nargs, 3)) return nullptr;
  PyObject* a[8];
  if (!parse_args("connect", args, nargs, kwnames, kNames, 1, a)) return nullptr;
  // TLS defaults to net::kTlsPort instead of 502.
  auto peer = parse_peer(a, net::kTlsPort);
  if (!peer) return nullptr;
  auto [host, port, timeout_ms] = std::move(*peer);
  net::TlsConfig config;
  // a[3..7] become the TLS configuration; a bad option raises here, before any context or handle
  // exists.
  if (!parse_tls_client("connect", a[3], a[4], a[5], a[6], a[7], config)) return nullptr;
  auto context = make_tls_context(std::move(config));
  if (!context) return nullptr;
  // A TLS connection's clients use the TCP client class, as plain TCP does.
  PyObject* client_type = state().tcp_client_class[async];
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
  // A serial time-out left out defaults to 1000 ms, as for TCP.
  std::uint64_t timeout_ms = 1000;
  if (!convert_optional(a[2], to_u64, timeout_ms)) return nullptr;
  // The two nullptr slots are line settings that open does not accept, so parse_line sees them as
  // omitted.
  auto line = parse_line("open", a[0], a[1], nullptr, a[3], a[4], a[5], nullptr);
  if (!line) return nullptr;
  if (a[6] && !to_u8(a[6])) return nullptr;  // accepted and checked; nothing is ever resent
  // The device path is checked before a handle is created, so a bad path raises a configuration
  // error without opening anything.
  if (!check_config(serial::check_port_path(line->port))) return nullptr;
  serial::SerialConfig config = std::move(*line);
  // The mode goes into the line configuration and is also passed to create_serial.
  config.mode = mode;
  PyObject* client_type = state().serial_client_class[async];
  // A serial failure names the device path it tried.
  std::string target = config.port;
  auto handle = ClientHandle::create_serial(std::move(config), mode, timeout_ms);
  return finish_open(cls, std::move(handle), client_type, async, std::move(target));
}

template <bool Async, core::SerialMode Mode>
PyObject* serial_open_method(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return serial_open(cls, args, nargs, kw, Async, Mode);
}

}  // namespace

// Each table is indexed by `async`: [0] blocking, [1] asyncio.
const FastMethod kTcpConnect[2] = {sync_tcp_connect, async_tcp_connect};
const FastMethod kRtuOverTcpConnect[2] = {sync_rtu_over_tcp_connect, async_rtu_over_tcp_connect};
const FastMethod kTlsConnect[2] = {tls_connect_method<false>, tls_connect_method<true>};
// Indexed first by `async`, then by mode: [0] RTU, [1] ASCII.
const FastMethod kSerialOpen[2][2] = {
    {serial_open_method<false, core::SerialMode::Rtu>,
     serial_open_method<false, core::SerialMode::Ascii>},
    {serial_open_method<true, core::SerialMode::Rtu>,
     serial_open_method<true, core::SerialMode::Ascii>},
};

}  // namespace tessaly::py::clients
