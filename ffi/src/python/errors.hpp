// The exception hierarchy and the one place where engine errors become Python exceptions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "client/client_core.hpp"
#include "data_unit/common/error.hpp"
#include "gateway_async/gateway.hpp"
#include "python/ref.hpp"
#include "python/state.hpp"
#include "server/session.hpp"

namespace tessaly::py {

enum class ExceptionClass {
  ModbusError,
  ModbusTimeout,
  ModbusConnectionError,
  ModbusProtocolError,
  ModbusDeviceException,
  ModbusConfigError,
  ModbusInvalidArgument,
  ModbusUnitIsolated,
  ModbusOutOfRange,
};

// Creates the classes into the state, base classes first; false with an error set.
bool create_exception_classes(State& state);

// Borrowed reference to the class (the state holds it for the process).
PyObject* exception_class(ExceptionClass which);
const char* exception_short_name(ExceptionClass which);

// The exception Python's own calls raise for the operating system's reason: the OSError
// subclass that Python picks for the errno (ConnectionRefusedError, FileNotFoundError, ...), or
// socket.gaierror for a resolver code, with the system's text, and `target` (the "host:port" or
// device path the failure was about) as its filename unless empty. Nullptr with a Python error
// set on failure.
Ref os_error(core::OsCause cause, std::string_view target);
using engine::host_port;

// New exception instances for engine errors (nullptr with a Python error set on failure). An
// error that carries the operating system's reason gets its os_error (filename `target`) as
// __cause__ and __context__, so a traceback shows what the system said; `args` stay the same.
Ref core_error_to_exception(core::CoreError error);
Ref client_error_to_exception(const engine::ClientError& error, std::string_view target = {});
Ref server_error_to_exception(const engine::ServerError& error, std::string_view target = {});

// Each sets the Python error and returns nullptr, so callers can `return raise_...(...)`.
PyObject* raise_core_error(core::CoreError error);
PyObject* raise_client_error(const engine::ClientError& error, std::string_view target = {});
PyObject* raise_server_error(const engine::ServerError& error, std::string_view target = {});
// Raises `which` with args == (message,).
PyObject* raise_message(ExceptionClass which, const char* message);
// Raises an already built instance.
PyObject* raise_instance(Ref instance);

// What a request was, for the error it ends with: its unit, the client method's name and, where
// the request has them, its address and quantity; the request time-out in force (0: none).
struct RequestContext {
  const char* function = nullptr;
  std::uint16_t address = 0;
  std::uint16_t quantity = 0;
  std::uint8_t unit = 0;
  bool has_address = false;
  bool has_quantity = false;
  std::uint32_t timeout_ms = 0;
};

// Adds `context` and, where not empty, `peer` to the ModbusError being raised, as the
// attributes it does not have yet (unit, function, address, quantity, timeout_ms, peer). Any
// other error is left as it is. Called on failure paths only.
void add_request_context(const RequestContext& context, std::string_view peer = {});

// ModbusOutOfRange (a ModbusInvalidArgument and an OverflowError): `argument` was `value`,
// outside `low`..`high`; the attributes argument, value and allowed (a range) are set.
PyObject* raise_out_of_range(const char* argument, PyObject* value, long long low,
                             long long high);
// The same attributes on an error instance raised for an argument (InvalidQuantity...), so that
// its text names the argument, its value and its range; false with a Python error set.
bool describe_argument(PyObject* instance, const char* argument, PyObject* value, long long low,
                       long long high);
// An integer argument in `low`..`high`: TypeError for a non-integer, as Python's parsing
// raises, and ModbusOutOfRange outside the range.
std::optional<std::uint64_t> argument_in_range(PyObject* value, const char* argument,
                                               long long low, long long high);
inline std::optional<std::uint16_t> u16_argument(PyObject* value, const char* argument) {
  auto v = argument_in_range(value, argument, 0, 0xFFFF);
  return v ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*v)) : std::nullopt;
}

// Gateway runs and configuration report through Python's built-in exceptions: ValueError for a
// configuration the gateway refuses, ConnectionError naming the downstream that could not be
// reached, RuntimeError for a failed run; the operating system's reason chained as above.
// `bind_address`: the run's, named by a bind failure.
PyObject* raise_gateway_config(const std::string& message);
PyObject* raise_connect_failure(const gateway::ConnectFailure& failure);
PyObject* raise_gateway_error(const gateway::GatewayError& error, std::string_view bind_address);

// A line-setting check: true when it passed, otherwise false with ModbusConfigError raised.
template <typename T>
bool check_config(const std::expected<T, std::string>& result) {
  if (result) return true;
  raise_message(ExceptionClass::ModbusConfigError, result.error().c_str());
  return false;
}

}  // namespace tessaly::py
