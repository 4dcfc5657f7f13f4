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

struct ExceptionInfo {
  const char* qualified_name;
  const char* short_name;
  int base;  // index of the base class, -1 for Exception
  const char* doc;
};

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
}};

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

Ref instantiate(ExceptionClass which, PyObject* args_tuple) {
  if (args_tuple == nullptr) return {};
  return Ref::steal(PyObject_CallObject(exception_class(which), args_tuple));
}

// An instance of `which` with args == (message,).
Ref with_message(ExceptionClass which, std::string_view message) {
  Ref args =
      Ref::steal(Py_BuildValue("(s#)", message.data(), static_cast<Py_ssize_t>(message.size())));
  return instantiate(which, args.get());
}

// `exception` with the operating system's reason for it chained, as `raise ... from` would.
Ref chained(Ref exception, core::OsCause cause, std::string_view target) {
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
  if (target.empty()) return Ref::steal(PyObject_CallFunction(type.get(), "is", cause.code, text));
  return Ref::steal(PyObject_CallFunction(type.get(), "iss#", cause.code, text, target.data(),
                                          static_cast<Py_ssize_t>(target.size())));
}

bool create_exception_classes(State& state) {
  for (std::size_t i = 0; i < kExceptions.size(); ++i) {
    if (state.exceptions[i] != nullptr) continue;
    const ExceptionInfo& info = kExceptions[i];
    PyObject* base = info.base >= 0 ? state.exceptions[info.base] : PyExc_Exception;
    state.exceptions[i] = PyErr_NewExceptionWithDoc(info.qualified_name, info.doc, base, nullptr);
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

Ref core_error_to_exception(core::CoreError error) {
  const ExceptionClass which = class_for(error.kind);
  if (error.kind == core::CoreErrorKind::ModbusException) {
    char message[40];
    std::snprintf(message, sizeof message, "Device exception code 0x%02X",
                  static_cast<unsigned>(error.payload));
    Ref args = Ref::steal(Py_BuildValue("(si)", message, static_cast<int>(error.payload)));
    return instantiate(which, args.get());
  }
  if (error.kind == core::CoreErrorKind::Timeout) return with_message(which, "Request timed out");
  return with_message(which, core::error_text(error).view());
}

namespace {

// A line opens (or is set) with an invalid configuration and a reason only when its driver
// refused the RS-485 mode.
constexpr std::string_view kRs485Refused = "RS-485 mode refused by the line's driver";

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
      return core_error_to_exception(core::CoreErrorKind::Timeout);
    case K::MalformedResponse:
      // A device's fault, whatever the error's usual class: the caller's arguments were fine.
      return with_message(ExceptionClass::ModbusProtocolError, core::error_text(error.core).view());
    case K::UnitIsolated: {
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
  if (error.core.kind == core::CoreErrorKind::InvalidConfiguration && error.cause)
    return with_message(ExceptionClass::ModbusConfigError, kRs485Refused);
  return core_error_to_exception(error.core);
}

Ref server_error_exception(const engine::ServerError& error) {
  using K = engine::ServerErrorKind;
  switch (error.kind) {
    case K::ClientClosed:
      return with_message(ExceptionClass::ModbusConnectionError, "Client connection closed");
    case K::Framing:
      return with_message(ExceptionClass::ModbusProtocolError,
                          "Framing error: " + std::string(core::error_text(error.core).view()));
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

Ref client_error_to_exception(const engine::ClientError& error, std::string_view target) {
  return chained(client_error_exception(error), error.cause, target);
}

Ref server_error_to_exception(const engine::ServerError& error, std::string_view target) {
  return chained(server_error_exception(error), error.cause, target);
}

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

PyObject* raise_gateway_config(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return nullptr;
}

PyObject* raise_connect_failure(const gateway::ConnectFailure& failure) {
  const std::string target = failure.downstream.name();
  const std::string why =
      failure.reason.empty() ? std::string(core::error_text(failure.error).view()) : failure.reason;
  const std::string message = "downstream connect to " + target + " failed: " + why;
  return raise_instance(
      chained(builtin_with_message(PyExc_ConnectionError, message), failure.cause, target));
}

PyObject* raise_gateway_error(const gateway::GatewayError& error, std::string_view bind_address) {
  const std::string_view target =
      error.kind == gateway::GatewayErrorKind::Bind ? bind_address : std::string_view{};
  return raise_instance(
      chained(builtin_with_message(PyExc_RuntimeError, error.text()), error.cause, target));
}

}  // namespace tessaly::py
