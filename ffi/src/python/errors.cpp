// Exception classes of tessaly and the conversion of every engine error into them.
#include "python/errors.hpp"

#include <netdb.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace tessaly::py {

namespace {

// One row per exception class, in the order of the ExceptionClass enumerators. Every row's base
// index is lower than its own, so create_exception_classes has already created the base when it
// reaches the row.
struct ExceptionInfo {
  const char* qualified_name;
  const char* short_name;
  int base;  // index of the base class, -1 for Exception
  const char* doc;
  bool overflow = false;  // derives from OverflowError too
};

// exception_class and exception_short_name index this table with the enum's value, so rows must
// stay in enumerator order. Only row 0 has no base, so only ModbusError gets the compiled body
// with __getattr__ and __str__, and every other class inherits them. For example,
// ModbusUnitIsolated has base 1, so `except ModbusTimeout` also catches it. ModbusOutOfRange
// derives from row 6 and from OverflowError.
constexpr std::array<ExceptionInfo, kExceptionClassCount> kExceptions = {{
    {"tessaly.ModbusError", "ModbusError", -1, "Base class for all tessaly exceptions."},
    {"tessaly.ModbusTimeout", "ModbusTimeout", 0,
     "Raised when a Modbus request times out before a response is received."},
    {"tessaly.ModbusConnectionError", "ModbusConnectionError", 0,
     "Raised when the connection to the Modbus device fails or is lost."},
    {"tessaly.ModbusProtocolError", "ModbusProtocolError", 0,
     "Raised when a Modbus protocol framing or parse error occurs."},
    {"tessaly.ModbusDeviceException", "ModbusDeviceException", 3,
     "Raised when the remote device returns a Modbus exception response (exception code in "
     "args[1])."},
    {"tessaly.ModbusConfigError", "ModbusConfigError", 0,
     "Raised when client or server configuration is invalid (e.g. bad port, bad unit ID at "
     "construction)."},
    {"tessaly.ModbusInvalidArgument", "ModbusInvalidArgument", 0,
     "Raised when a per-request argument is out of range or otherwise invalid (e.g. address out "
     "of range, invalid quantity, bad coil value, invalid mask)."},
    {"tessaly.ModbusUnitIsolated", "ModbusUnitIsolated", 1,
     "Raised at once, without sending, for a request to a unit isolated after failing to "
     "answer (see set_unit_isolation); the unit id in args[1]."},
    {"tessaly.ModbusOutOfRange", "ModbusOutOfRange", 6,
     "Raised when an integer argument is outside the range it may take (an address of 70000, a "
     "unit of 300): ``argument``, ``value`` and ``allowed`` (a range) say which. It is an "
     "OverflowError too, the class Python raises for an integer that does not fit.",
     true},
}};

// The attributes every ModbusError has (None until an error sets them; looked up through
// __getattr__, so that the classes gain no public members), and the text that makes one
// sentence of them. An error nobody gave attributes reads as before: its args.
constexpr const char* kModbusErrorBody = R"PY(
global _CONNECTION_PHRASES, _ATTRIBUTES
_ATTRIBUTES = frozenset({"unit", "function", "address", "quantity", "timeout_ms", "peer",
                         "exception_code", "exception_name", "argument", "value", "allowed"})

def __getattr__(self, name):
    if name in _ATTRIBUTES:
        return None
    raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")

_CONNECTION_PHRASES = {
    "ConnectionFailed": "cannot connect to {}",
    "ConnectionClosed": "the connection to {} is closed",
    "ConnectionLost": "the connection to {} was lost",
    "IoError": "input/output error on {}",
}

def __str__(self):
    text = Exception.__str__(self)
    known = self.__dict__
    if not known:
        return text
    if len(self.args) > 1 and isinstance(self.args[0], str):
        text = self.args[0]  # the message, without the details args carry after it
    code = known.get("exception_code")
    allowed = known.get("allowed")
    peer = known.get("peer")
    function = known.get("function")
    if code is not None:
        name = known.get("exception_name")
        text = f"device exception {code}, {name}" if name else f"device exception {code}"
    elif allowed is not None:
        value = known.get("value")
        text = (f"{known.get('argument')} {value!r} is outside "
                f"{allowed.start}..{allowed.stop - 1}")
        if (known.get("argument") == "quantity" and str(function).startswith("read_")
                and isinstance(value, int) and value >= allowed.stop):
            text += ": read_range reads more, in as many requests as it takes"
        elif known.get("argument") == "unit_id" and value == 0:
            text += ": unit 0 is the broadcast address, see create_broadcast_client"
    elif peer is not None:
        phrase = _CONNECTION_PHRASES.get(text)
        if phrase and peer.startswith("/"):
            phrase = phrase.replace("connect to", "open")
        text = phrase.format(peer) if phrase else f"{peer}: {text}"
        cause = self.__cause__
        if isinstance(cause, OSError) and cause.strerror:
            text += f": {cause.strerror}"
    elif known.get("timeout_ms") and text == "Request timed out":
        text = f"request timed out after {known['timeout_ms']} ms"
    parts = []
    if known.get("unit") is not None:
        parts.append(f"unit {known['unit']}")
    if function is not None:
        shown = [str(known[key]) for key in ("address", "quantity") if known.get(key) is not None]
        parts.append(f"{function}({', '.join(shown)})" if shown else function)
    return f"{', '.join(parts)}: {text}" if parts else text

__str__.__doc__ = ("One sentence: the request (unit, method, address, quantity) where known, "
                   "then what went wrong.")
)PY";

// The class body of ModbusError, run once: a dict with the attributes' defaults and __str__
// (whose globals are a dict of their own).
Ref modbus_error_body() {
  // The globals dict is separate from the class body. The body's `global` statement therefore puts
  // _ATTRIBUTES and _CONNECTION_PHRASES there, where __getattr__ and __str__ find them at call
  // time, and the class dict receives only the two functions.
  Ref globals = Ref::steal(PyDict_New());
  Ref body = Ref::steal(PyDict_New());
  Ref module = Ref::steal(PyUnicode_FromString("tessaly"));
  // __builtins__ supplies frozenset, isinstance, str and the rest. Exception is bound so that
  // __str__ can call Exception.__str__. __name__ becomes the functions' __module__, so they report
  // "tessaly".
  if (!globals || !body || !module ||
      PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0 ||
      PyDict_SetItemString(globals.get(), "Exception", PyExc_Exception) < 0 ||
      PyDict_SetItemString(globals.get(), "__name__", module.get()) < 0)
    return {};
  // Py_file_input compiles the text as a sequence of statements. The file name shows up in
  // tracebacks of errors raised inside __str__.
  Ref code =
      Ref::steal(Py_CompileString(kModbusErrorBody, "<tessaly.ModbusError>", Py_file_input));
  if (!code) return {};
  // With body as the locals, the def statements bind __getattr__ and __str__ into body. The result
  // is None and is kept only to detect a failure.
  Ref done = Ref::steal(PyEval_EvalCode(code.get(), globals.get(), body.get()));
  if (!done) return {};
  return body;
}

// The standard names of the exception codes a device answers with.
const char* exception_code_name(unsigned code) {
  // Codes not listed here, such as 9, give nullptr. core_error_to_exception then sets no
  // exception_name, and __str__ shows only "device exception 9".
  switch (code) {
    case 1: return "illegal function";
    case 2: return "illegal data address";
    case 3: return "illegal data value";
    case 4: return "server device failure";
    case 5: return "acknowledge";
    case 6: return "server device busy";
    case 7: return "negative acknowledge";
    case 8: return "memory parity error";
    case 10: return "gateway path unavailable";
    case 11: return "gateway target device failed to respond";
    default: return nullptr;
  }
}

// Sets `name` on `instance` to a new reference `value` (stolen); false with an error set.
bool set_new(PyObject* instance, const char* name, PyObject* value) {
  // The value is stolen even when it is nullptr from a failed constructor. In that case the call
  // returns false with that error still set, and the Ref frees the value on every path.
  Ref owned = Ref::steal(value);
  return owned && PyObject_SetAttrString(instance, name, owned.get()) == 0;
}

// Whether `instance` has no value of its own for `name` yet.
bool unset(PyObject* instance, const char* name) {
  // The instance's own __dict__ is read directly because __getattr__ answers None for every known
  // attribute, so getattr could not tell an unset one from a set one. If the dict cannot be had,
  // the error is cleared and the attribute counts as set, so add_request_context skips it instead
  // of failing.
  PyObject* dict = PyObject_GenericGetDict(instance, nullptr);
  if (dict == nullptr) {
    PyErr_Clear();
    return false;
  }
  const bool missing = PyDict_GetItemString(dict, name) == nullptr;
  Py_DECREF(dict);
  return missing;
}

// Maps an engine error kind to its exception class. Kinds not listed fall to the ModbusError base
// class.
ExceptionClass class_for(core::CoreErrorKind kind) {
  using K = core::CoreErrorKind;
  switch (kind) {
    case K::ParseError:
    case K::BasicParseError:
    case K::InvalidPduLength:
    case K::InvalidAduLength:
    case K::UnexpectedResponse:
    case K::ChecksumError:
      return ExceptionClass::ModbusProtocolError;
    case K::Timeout:
      return ExceptionClass::ModbusTimeout;
    case K::ModbusException:
      return ExceptionClass::ModbusDeviceException;
    case K::IoError:
    case K::ConnectionLost:
    case K::ConnectionFailed:
    case K::ConnectionClosed:
      return ExceptionClass::ModbusConnectionError;
    case K::InvalidAddress:
    case K::InvalidOffset:
    case K::InvalidDataLen:
    case K::InvalidQuantity:
    case K::InvalidValue:
    case K::InvalidAndMask:
    case K::InvalidOrMask:
    case K::InvalidByteCount:
      return ExceptionClass::ModbusInvalidArgument;
    case K::InvalidSlaveAddress:
    case K::InvalidConfiguration:
    case K::InvalidBroadcastAddress:
      return ExceptionClass::ModbusConfigError;
    default:
      return ExceptionClass::ModbusError;
  }
}

// Accepts a null tuple so callers can pass an unchecked Py_BuildValue result. The build's error
// then stays set and an empty Ref comes back.
Ref instantiate(ExceptionClass which, PyObject* args_tuple) {
  if (args_tuple == nullptr) return {};
  return Ref::steal(PyObject_CallObject(exception_class(which), args_tuple));
}

// An instance of `which` with args == (message,).
Ref with_message(ExceptionClass which, std::string_view message) {
  // "(s#)" takes an explicit length, so the string_view need not end in a NUL.
  Ref args =
      Ref::steal(Py_BuildValue("(s#)", message.data(), static_cast<Py_ssize_t>(message.size())));
  return instantiate(which, args.get());
}

// `exception` with the operating system's reason for it chained, as `raise ... from` would.
Ref chained(Ref exception, core::OsCause cause, std::string_view target) {
  // Returns the exception unchanged when it is already empty (error set) or carries no OS reason.
  // The copy of reason gives __context__ its own reference, and SetCause steals the other, which
  // also sets __suppress_context__ as `raise ... from` does.
  if (!exception || !cause) return exception;
  Ref reason = os_error(cause, target);
  if (!reason) return {};
  PyException_SetContext(exception.get(), Ref(reason).release());
  PyException_SetCause(exception.get(), reason.release());
  return exception;
}

// A new instance of one of Python's own classes with args == (message,).
Ref builtin_with_message(PyObject* type, const std::string& message) {
  return Ref::steal(
      PyObject_CallFunction(type, "s#", message.data(), static_cast<Py_ssize_t>(message.size())));
}

}  // namespace

// A resolver code becomes socket.gaierror with gai_strerror's text; any other code becomes OSError
// with strerror's text.
Ref os_error(core::OsCause cause, std::string_view target) {
  Ref type;
  const char* text;
  if (cause.resolver) {
    Ref socket = Ref::steal(PyImport_ImportModule("socket"));
    if (!socket) return {};
    type = Ref::steal(PyObject_GetAttrString(socket.get(), "gaierror"));
    if (!type) return {};
    text = ::gai_strerror(cause.code);
  } else {
    // Called on OSError itself, the constructor picks the subclass for the errno.
    type = Ref::borrow(PyExc_OSError);
    text = std::strerror(cause.code);
  }
  // Without a target the arguments are (code, text). With one, the target is the third argument,
  // the filename, so str() reads "[Errno N] text: 'target'".
  if (target.empty()) return Ref::steal(PyObject_CallFunction(type.get(), "is", cause.code, text));
  return Ref::steal(PyObject_CallFunction(type.get(), "iss#", cause.code, text, target.data(),
                                          static_cast<Py_ssize_t>(target.size())));
}

// Slots already filled are skipped, so a repeated call keeps the existing classes. On failure the
// classes created so far stay in the state.
bool create_exception_classes(State& state) {
  for (std::size_t i = 0; i < kExceptions.size(); ++i) {
    if (state.exceptions[i] != nullptr) continue;
    const ExceptionInfo& info = kExceptions[i];
    // Reads the base's slot, which was filled by an earlier iteration because base indices always
    // precede their row.
    PyObject* base = info.base >= 0 ? state.exceptions[info.base] : PyExc_Exception;
    // For ModbusOutOfRange the bases are the tuple (ModbusInvalidArgument, OverflowError).
    // PyErr_NewExceptionWithDoc takes either a single class or a tuple.
    Ref bases = info.overflow ? Ref::steal(PyTuple_Pack(2, base, PyExc_OverflowError))
                              : Ref::borrow(base);
    Ref body = info.base < 0 ? modbus_error_body() : Ref::steal(PyDict_New());
    if (!bases || !body) return false;
    // The qualified name "tessaly.X" gives the class its __module__ "tessaly" and its name X.
    state.exceptions[i] =
        PyErr_NewExceptionWithDoc(info.qualified_name, info.doc, bases.get(), body.get());
    if (state.exceptions[i] == nullptr) return false;
  }
  return true;
}

PyObject* exception_class(ExceptionClass which) {
  return state().exceptions[static_cast<std::size_t>(which)];
}

const char* exception_short_name(ExceptionClass which) {
  return kExceptions[static_cast<std::size_t>(which)].short_name;
}

// For a device exception the args become (message, code) and the attributes exception_code and
// exception_name are set. For example, payload 2 gives args ("Device exception code 0x02", 2), and
// __str__ then prints "device exception 2, illegal data address".
Ref core_error_to_exception(core::CoreError error) {
  const ExceptionClass which = class_for(error.kind);
  if (error.kind == core::CoreErrorKind::ModbusException) {
    char message[40];
    std::snprintf(message, sizeof message, "Device exception code 0x%02X",
                  static_cast<unsigned>(error.payload));
    Ref args = Ref::steal(Py_BuildValue("(si)", message, static_cast<int>(error.payload)));
    Ref instance = instantiate(which, args.get());
    const char* name = exception_code_name(error.payload);
    if (!instance ||
        !set_new(instance.get(), "exception_code", PyLong_FromLong(error.payload)) ||
        (name != nullptr &&
         !set_new(instance.get(), "exception_name", PyUnicode_FromString(name))))
      return {};
    return instance;
  }
  // __str__ compares against exactly this text before adding "after N ms", so changing it would
  // lose that detail.
  if (error.kind == core::CoreErrorKind::Timeout) return with_message(which, "Request timed out");
  return with_message(which, core::error_text(error).view());
}

namespace {

// A line opens (or is set) with an invalid configuration and a reason only when its driver
// refused the RS-485 mode.
constexpr std::string_view kRs485Refused = "RS-485 mode refused by the line's driver";

// Converts a client error without chaining its OS cause or setting peer; client_error_to_exception
// adds both.
Ref client_error_exception(const engine::ClientError& error) {
  // A failure told in words (a TLS handshake's): those words, in the class its kind has.
  if (error.reason && error.kind == engine::ClientErrorKind::Core)
    return with_message(class_for(error.core.kind), *error.reason);
  using K = engine::ClientErrorKind;
  switch (error.kind) {
    case K::WorkerClosed:
      return with_message(ExceptionClass::ModbusConnectionError,
                          "Background worker closed \xE2\x80\x94 reconnect before retrying");
    case K::ResponseKindMismatch:
      return with_message(ExceptionClass::ModbusProtocolError,
                          "Unexpected response type from server");
    case K::RequestTimedOut:
      // Goes through the core time-out path so the text is the one __str__ recognises, letting
      // add_request_context's timeout_ms show in the message.
      return core_error_to_exception(core::CoreErrorKind::Timeout);
    case K::MalformedResponse:
      // A device's fault, whatever the error's usual class: the caller's arguments were fine.
      return with_message(ExceptionClass::ModbusProtocolError, core::error_text(error.core).view());
    case K::UnitIsolated: {
      // The args are (message, unit), so args[1] holds the unit id, as the class's doc says.
      const std::string unit = std::to_string(error.core.payload);
      Ref args = Ref::steal(Py_BuildValue(
          "(si)",
          ("Unit " + unit + " is isolated after failing to answer: its requests fail at once "
                            "until a probe finds it back")
              .c_str(),
          static_cast<int>(error.core.payload)));
      return instantiate(ExceptionClass::ModbusUnitIsolated, args.get());
    }
    case K::Core:
      break;
  }
  // A Core error of kind InvalidConfiguration that carries an OS cause is the RS-485 refusal. The
  // cause itself is chained later by chained().
  if (error.core.kind == core::CoreErrorKind::InvalidConfiguration && error.cause)
    return with_message(ExceptionClass::ModbusConfigError, kRs485Refused);
  return core_error_to_exception(error.core);
}

// Mirrors client_error_exception for the server's error kinds. The cause is again chained by the
// caller.
Ref server_error_exception(const engine::ServerError& error) {
  using K = engine::ServerErrorKind;
  switch (error.kind) {
    case K::ClientClosed:
      return with_message(ExceptionClass::ModbusConnectionError, "Client connection closed");
    case K::Framing:
      return with_message(ExceptionClass::ModbusProtocolError,
                          "Framing error: " + std::string(core::error_text(error.core).view()));
    // A bind failure is reported as a configuration error carrying the engine's bind_error text.
    case K::Bind:
      return with_message(ExceptionClass::ModbusConfigError,
                          "Server bind failed: " + error.bind_error);
    case K::Core:
      break;
  }
  if (error.core.kind == core::CoreErrorKind::InvalidConfiguration && error.cause)
    return with_message(ExceptionClass::ModbusConfigError, kRs485Refused);
  return core_error_to_exception(error.core);
}

}  // namespace

// Sets peer only on ModbusConnectionError and its subclasses, and only when a target was given. If
// the message is a key of _CONNECTION_PHRASES, __str__ turns it into, for example, "cannot connect
// to host:502" or, for a peer starting with "/", "cannot open /dev/ttyUSB0", followed by the
// chained OSError's strerror.
Ref client_error_to_exception(const engine::ClientError& error, std::string_view target) {
  Ref exception = chained(client_error_exception(error), error.cause, target);
  if (exception && !target.empty() &&
      PyObject_TypeCheck(exception.get(), reinterpret_cast<PyTypeObject*>(exception_class(
                                              ExceptionClass::ModbusConnectionError))) &&
      !set_new(exception.get(), "peer",
               PyUnicode_FromStringAndSize(target.data(),
                                           static_cast<Py_ssize_t>(target.size()))))
    return {};
  return exception;
}

Ref server_error_to_exception(const engine::ServerError& error, std::string_view target) {
  return chained(server_error_exception(error), error.cause, target);
}

// Runs only while a ModbusError or subclass is pending. The error is normalised so that value is
// an instance whose attributes can be set. Because each attribute is set only where unset, a peer
// already set by client_error_to_exception is kept.
void add_request_context(const RequestContext& context, std::string_view peer) {
  if (!PyErr_ExceptionMatches(exception_class(ExceptionClass::ModbusError))) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyObject* error = value;
  const bool connection = PyObject_TypeCheck(
      error, reinterpret_cast<PyTypeObject*>(exception_class(ExceptionClass::ModbusConnectionError)));
  // A time-out itself, not a unit isolated after time-outs, which was not waited for.
  const bool timeout = Py_TYPE(error) == reinterpret_cast<PyTypeObject*>(
                                             exception_class(ExceptionClass::ModbusTimeout));
  bool ok = true;
  // Once one attribute fails, ok stays false and later ones are skipped. make runs only when the
  // attribute will actually be set, so no object is built for the others.
  auto add = [&](const char* name, bool wanted, auto make) {
    if (ok && wanted && unset(error, name)) ok = set_new(error, name, make());
  };
  add("unit", true, [&] { return PyLong_FromLong(context.unit); });
  add("function", context.function != nullptr,
      [&] { return PyUnicode_FromString(context.function); });
  add("address", context.has_address, [&] { return PyLong_FromLong(context.address); });
  add("quantity", context.has_quantity, [&] { return PyLong_FromLong(context.quantity); });
  add("timeout_ms", timeout && context.timeout_ms != 0,
      [&] { return PyLong_FromUnsignedLong(context.timeout_ms); });
  add("peer", connection && !peer.empty(), [&] {
    return PyUnicode_FromStringAndSize(peer.data(), static_cast<Py_ssize_t>(peer.size()));
  });
  // A failure to describe the error never replaces it.
  if (!ok) PyErr_Clear();
  // Puts the original error back in every case, with whatever attributes were set before any
  // failure.
  PyErr_Restore(type, value, traceback);
}

// allowed is range(low, high + 1), so __str__'s allowed.start..allowed.stop - 1 prints low..high.
// For example, 1 and 247 give range(1, 248) and "1..247". value is set with a borrowed reference,
// not stolen.
bool describe_argument(PyObject* instance, const char* argument, PyObject* value, long long low,
                       long long high) {
  return set_new(instance, "argument", PyUnicode_FromString(argument)) &&
         PyObject_SetAttrString(instance, "value", value) == 0 &&
         set_new(instance, "allowed",
                 PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyRange_Type), "LL", low,
                                       high + 1));
}

// The message has the same form __str__ builds from the attributes. For example, ("address",
// 70000, 0, 65535) gives "address 70000 is outside 0..65535".
PyObject* raise_out_of_range(const char* argument, PyObject* value, long long low,
                             long long high) {
  Ref text = Ref::steal(PyUnicode_FromFormat("%s %R is outside %lld..%lld", argument, value,
                                             low, high));
  if (!text) return nullptr;
  Ref instance = Ref::steal(PyObject_CallOneArg(
      exception_class(ExceptionClass::ModbusOutOfRange), text.get()));
  if (!instance || !describe_argument(instance.get(), argument, value, low, high)) return nullptr;
  return raise_instance(std::move(instance));
}

// Floats are refused here so that the TypeError names the argument; PyNumber_Index would otherwise
// refuse them with a generic message. PyNumber_Index accepts int, bool and any object with
// __index__.
std::optional<std::uint64_t> argument_in_range(PyObject* value, const char* argument,
                                               long long low, long long high) {
  if (PyFloat_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be an integer, not float", argument);
    return std::nullopt;
  }
  Ref index = Ref::steal(PyNumber_Index(value));
  if (!index) return std::nullopt;
  // overflow is set for integers beyond long long, such as 2**70. Those are then reported as out
  // of range like any other value outside the bounds.
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // -1 alone may be a valid number, so only a pending error marks a failure.
  if (number == -1 && PyErr_Occurred()) return std::nullopt;
  if (overflow != 0 || number < low || number > high) {
    // Passes the index result, so the message shows the integer form of an __index__ object rather
    // than its own repr.
    raise_out_of_range(argument, index.get(), low, high);
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(number);
}

// Raises with the instance's own type. An empty Ref leaves the error already set. It returns
// nullptr in both cases.
PyObject* raise_instance(Ref instance) {
  if (instance)
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.get())), instance.get());
  return nullptr;
}

PyObject* raise_core_error(core::CoreError error) {
  return raise_instance(core_error_to_exception(error));
}

PyObject* raise_client_error(const engine::ClientError& error, std::string_view target) {
  return raise_instance(client_error_to_exception(error, target));
}

PyObject* raise_server_error(const engine::ServerError& error, std::string_view target) {
  return raise_instance(server_error_to_exception(error, target));
}

PyObject* raise_message(ExceptionClass which, const char* message) {
  return raise_instance(with_message(which, message));
}

// Gateway configuration refusals are plain ValueError, not part of the ModbusError hierarchy.
PyObject* raise_gateway_config(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return nullptr;
}

// The failure's own reason is preferred over the generic error text. The downstream's name is both
// in the message and the OSError filename of the chained cause.
PyObject* raise_connect_failure(const gateway::ConnectFailure& failure) {
  const std::string target = failure.downstream.name();
  const std::string why =
      failure.reason.empty() ? std::string(core::error_text(failure.error).view()) : failure.reason;
  const std::string message = "downstream connect to " + target + " failed: " + why;
  return raise_instance(
      chained(builtin_with_message(PyExc_ConnectionError, message), failure.cause, target));
}

// Only a bind failure names the bind address as the cause's filename; other kinds chain their
// cause without a filename.
PyObject* raise_gateway_error(const gateway::GatewayError& error, std::string_view bind_address) {
  const std::string_view target =
      error.kind == gateway::GatewayErrorKind::Bind ? bind_address : std::string_view{};
  return raise_instance(
      chained(builtin_with_message(PyExc_RuntimeError, error.text()), error.cause, target));
}

}  // namespace tessaly::py
