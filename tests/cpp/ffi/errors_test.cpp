// Error conversion and serial-mode parsing, inside an embedded interpreter.
#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "python/enums.hpp"
#include "python/errors.hpp"
#include "python/state.hpp"

namespace tessaly::py {
namespace {

using core::CoreError;
using core::CoreErrorKind;

// Declared ahead because qualified_name, just below, calls it before its definition.
std::string str_of(PyObject* object);

// "module.Name", as the class reports itself.
std::string qualified_name(PyObject* type) {
  // Ref::steal takes over the new reference that PyObject_GetAttrString returns, so both
  // attributes are released when the function returns.
  Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
  Ref name = Ref::steal(PyObject_GetAttrString(type, "__name__"));
  return str_of(module.get()) + "." + str_of(name.get());
}

// Names an instance by its class; an instance of ConnectionRefusedError, for example, gives
// "builtins.ConnectionRefusedError".
std::string type_name(PyObject* object) {
  return qualified_name(reinterpret_cast<PyObject*>(Py_TYPE(object)));
}

// The UTF-8 text is copied into the returned std::string before the Ref releases the str object;
// if str() fails, the result is the text "<error>".
std::string str_of(PyObject* object) {
  Ref text = Ref::steal(PyObject_Str(object));
  return text ? PyUnicode_AsUTF8(text.get()) : "<error>";
}

// One row of the expected results: the qualified class name and the message text.
struct Expected {
  const char* cls;
  const char* message;
};

TEST(CoreErrorToException, EveryVariant) {
  // Row i belongs to the CoreErrorKind whose value is i, so the rows must follow the enumeration's
  // order, and the array holds exactly kCoreErrorKindCount rows.
  const Expected table[core::kCoreErrorKindCount] = {
      {"tessaly.ModbusProtocolError", "ParseError"},
      {"tessaly.ModbusProtocolError", "BasicParseError"},
      {"tessaly.ModbusTimeout", "Request timed out"},
      {"tessaly.ModbusDeviceException", "Device exception code 0x02"},
      {"tessaly.ModbusConnectionError", "IoError"},
      {"tessaly.ModbusError", "Unexpected"},
      {"tessaly.ModbusConnectionError", "ConnectionLost"},
      {"tessaly.ModbusError", "UnsupportedFunction(2)"},
      {"tessaly.ModbusError", "ReservedSubFunction(2)"},
      {"tessaly.ModbusProtocolError", "InvalidPduLength"},
      {"tessaly.ModbusProtocolError", "InvalidAduLength"},
      {"tessaly.ModbusConnectionError", "ConnectionFailed"},
      {"tessaly.ModbusConnectionError", "ConnectionClosed"},
      {"tessaly.ModbusError", "BufferTooSmall"},
      {"tessaly.ModbusError", "BufferLenMissmatch"},
      {"tessaly.ModbusError", "SendFailed"},
      {"tessaly.ModbusInvalidArgument", "InvalidAddress"},
      {"tessaly.ModbusInvalidArgument", "InvalidOffset"},
      {"tessaly.ModbusError", "TooManyRequests"},
      {"tessaly.ModbusError", "InvalidFunctionCode"},
      {"tessaly.ModbusError", "NoRetriesLeft"},
      {"tessaly.ModbusError", "TooManyFileReadSubRequests"},
      {"tessaly.ModbusError", "FileReadPduOverflow"},
      {"tessaly.ModbusProtocolError", "UnexpectedResponse"},
      {"tessaly.ModbusError", "InvalidTransport"},
      {"tessaly.ModbusConfigError", "InvalidSlaveAddress"},
      {"tessaly.ModbusProtocolError", "ChecksumError"},
      {"tessaly.ModbusConfigError", "InvalidConfiguration"},
      {"tessaly.ModbusError", "InvalidNumOfExpectedRsps"},
      {"tessaly.ModbusInvalidArgument", "InvalidDataLen"},
      {"tessaly.ModbusInvalidArgument", "InvalidQuantity"},
      {"tessaly.ModbusInvalidArgument", "InvalidValue"},
      {"tessaly.ModbusInvalidArgument", "InvalidAndMask"},
      {"tessaly.ModbusInvalidArgument", "InvalidOrMask"},
      {"tessaly.ModbusInvalidArgument", "InvalidByteCount"},
      {"tessaly.ModbusError", "InvalidDeviceIdentification"},
      {"tessaly.ModbusError", "InvalidDeviceIdCode"},
      {"tessaly.ModbusError", "InvalidMeiType"},
      {"tessaly.ModbusConfigError", "InvalidBroadcastAddress"},
      {"tessaly.ModbusError", "BroadcastNotAllowed"},
      {"tessaly.ModbusError", "FramingError"},
  };
  for (std::size_t i = 0; i < core::kCoreErrorKindCount; ++i) {
    // Every kind is built with the value 2. That value shows up as "0x02" for the device exception
    // and as the "(2)" in UnsupportedFunction(2) and ReservedSubFunction(2).
    const CoreError error{static_cast<CoreErrorKind>(i), 2};
    Ref exception = core_error_to_exception(error);
    ASSERT_TRUE(exception) << i;
    EXPECT_EQ(type_name(exception.get()), table[i].cls) << i;
    // The device exception carries two args, and Python's str() of such an exception prints the
    // args tuple, so only its first arg is checked against the message.
    if (error.kind != CoreErrorKind::ModbusException) {
      EXPECT_EQ(str_of(exception.get()), table[i].message) << i;
    }
    Ref args = Ref::steal(PyObject_GetAttrString(exception.get(), "args"));
    // A device exception holds the message and the code; every other kind holds the message alone.
    const Py_ssize_t expected_args = error.kind == CoreErrorKind::ModbusException ? 2 : 1;
    EXPECT_EQ(PyTuple_Size(args.get()), expected_args) << i;
    EXPECT_EQ(PyUnicode_AsUTF8(PyTuple_GetItem(args.get(), 0)), std::string(table[i].message));
  }
}

// The code appears as two upper-case hex digits: 11 becomes "0x0B" and 255 becomes "0xFF".
TEST(CoreErrorToException, DeviceExceptionCarriesTheCode) {
  struct Case {
    int code;
    const char* message;
    const char* name;  // the standard name, "None" for a code without one
  };
  for (auto [code, message, name] :
       {Case{2, "Device exception code 0x02", "illegal data address"},
        Case{11, "Device exception code 0x0B", "gateway target device failed to respond"},
        Case{255, "Device exception code 0xFF", "None"}}) {
    Ref exception =
        core_error_to_exception({CoreErrorKind::ModbusException, static_cast<std::uint16_t>(code)});
    Ref args = Ref::steal(PyObject_GetAttrString(exception.get(), "args"));
    EXPECT_EQ(PyUnicode_AsUTF8(PyTuple_GetItem(args.get(), 0)), std::string(message));
    // The code is read back both as the second arg and, two lines down, as the exception_code
    // attribute.
    EXPECT_EQ(PyLong_AsLong(PyTuple_GetItem(args.get(), 1)), code);
    Ref attribute = Ref::steal(PyObject_GetAttrString(exception.get(), "exception_code"));
    EXPECT_EQ(PyLong_AsLong(attribute.get()), code);
    attribute = Ref::steal(PyObject_GetAttrString(exception.get(), "exception_name"));
    // For a code with no standard name the attribute is None, whose str() is "None".
    EXPECT_EQ(str_of(attribute.get()), name);
    EXPECT_TRUE(
        PyObject_IsInstance(exception.get(), exception_class(ExceptionClass::ModbusProtocolError)));
  }
}

// Each call for the same class must return the same object, so the classes are made once and kept.
TEST(ExceptionClasses, CreatedOnceAndCached) {
  for (int i = 0; i < kExceptionClassCount; ++i) {
    auto which = static_cast<ExceptionClass>(i);
    EXPECT_EQ(exception_class(which), exception_class(which));
  }
  // raise_message leaves the error set and returns nullptr.
  EXPECT_EQ(raise_message(ExceptionClass::ModbusInvalidArgument, "Transport is closed"), nullptr);
  PyObject *type, *value, *traceback;
  // PyErr_Fetch clears the error indicator and hands three owned references to this test.
  PyErr_Fetch(&type, &value, &traceback);
  // The raised value may not be an instance yet; normalizing makes it one, so str_of yields the
  // message.
  PyErr_NormalizeException(&type, &value, &traceback);
  EXPECT_EQ(type, exception_class(ExceptionClass::ModbusInvalidArgument));
  EXPECT_EQ(str_of(value), "Transport is closed");
  // Py_XDECREF accepts null, so a missing traceback does no harm.
  Py_XDECREF(type), Py_XDECREF(value), Py_XDECREF(traceback);
}

// Returns the attribute as an owned reference, which the Ref releases.
Ref attribute(PyObject* object, const char* name) {
  return Ref::steal(PyObject_GetAttrString(object, name));
}

// The operating system's reason becomes the exception Python's own calls raise for it.
TEST(OsError, AsPythonRaisesIt) {
  // target becomes the OSError's filename.
  struct Case {
    core::OsCause cause;
    const char* target;
    const char* cls;
    const char* text;
  };
  // Entries flagged true carry resolver codes and map to socket.gaierror with gai_strerror text;
  // the others are errno values. ENOTTY and EADDRINUSE come out as plain OSError.
  const Case table[] = {
      {{ECONNREFUSED, false},
       "127.0.0.1:1502",
       "builtins.ConnectionRefusedError",
       std::strerror(ECONNREFUSED)},
      {{ENOENT, false}, "/dev/ttyUSB9", "builtins.FileNotFoundError", std::strerror(ENOENT)},
      {{EACCES, false}, "/dev/ttyS0", "builtins.PermissionError", std::strerror(EACCES)},
      {{ENOTTY, false}, "/etc/hostname", "builtins.OSError", std::strerror(ENOTTY)},
      {{EADDRINUSE, false}, "0.0.0.0:502", "builtins.OSError", std::strerror(EADDRINUSE)},
      {{ECONNRESET, false}, "", "builtins.ConnectionResetError", std::strerror(ECONNRESET)},
      {{EAI_NONAME, true}, "plc.invalid:502", "socket.gaierror", ::gai_strerror(EAI_NONAME)},
      {{EAI_AGAIN, true}, "plc.invalid:502", "socket.gaierror", ::gai_strerror(EAI_AGAIN)},
  };
  for (const auto& c : table) {
    Ref error = os_error(c.cause, c.target);
    ASSERT_TRUE(error) << c.target;
    EXPECT_EQ(type_name(error.get()), c.cls);
    EXPECT_EQ(PyLong_AsLong(attribute(error.get(), "errno").get()), c.cause.code);
    EXPECT_EQ(str_of(attribute(error.get(), "strerror").get()), c.text);
    Ref filename = attribute(error.get(), "filename");
    // An empty target means no filename, so the attribute is None.
    if (*c.target)
      EXPECT_EQ(str_of(filename.get()), c.target);
    else
      EXPECT_EQ(filename.get(), Py_None);
  }
  // An IPv6 address is put in brackets so that its colons are not read as the port separator.
  EXPECT_EQ(host_port("127.0.0.1", 502), "127.0.0.1:502");
  EXPECT_EQ(host_port("::1", 1502), "[::1]:1502");
}

// The reason is chained as `raise ... from` would; the exception itself does not change.
TEST(OsError, ChainedBehindTheEngineError) {
  using engine::ClientError;
  using engine::ServerError;
  // The ClientError holds a kind and an OS cause; the ServerError holds a kind, an empty second
  // field, a message and a cause.
  const ClientError refused(CoreErrorKind::ConnectionFailed, {ECONNREFUSED, false});
  const ServerError in_use{
      engine::ServerErrorKind::Bind, {}, "Address already in use", {EADDRINUSE, false}};
  const std::pair<Ref, const char*> chained[] = {
      {client_error_to_exception(refused, "127.0.0.1:1502"), "ConnectionFailed"},
      {server_error_to_exception(in_use, "127.0.0.1:502"),
       "Server bind failed: Address already in use"},
  };
  for (const auto& [exception, message] : chained) {
    ASSERT_TRUE(exception);
    // args holds only the message, e.g. "('ConnectionFailed',)"; the OS reason is not folded into
    // the text.
    EXPECT_EQ(str_of(attribute(exception.get(), "args").get()),
              "('" + std::string(message) + "',)");
    Ref cause = attribute(exception.get(), "__cause__");
    EXPECT_TRUE(PyObject_IsInstance(cause.get(), PyExc_OSError));
    // A shared __context__ together with __suppress_context__ True is what `raise ... from` leaves
    // behind.
    EXPECT_EQ(attribute(exception.get(), "__context__").get(), cause.get());
    EXPECT_EQ(attribute(exception.get(), "__suppress_context__").get(), Py_True);
  }
  // No reason, no cause.
  Ref plain = client_error_to_exception(ClientError(CoreErrorKind::ConnectionClosed), "x:1");
  // An error built without an OS cause gets no __cause__.
  EXPECT_EQ(attribute(plain.get(), "__cause__").get(), Py_None);
}

// Returns the mode, or the raised exception's class name and message.
std::string parse(PyObject* object) {
  // An empty result means parse_serial_mode has set a Python error, which is read below.
  auto mode = parse_serial_mode(object);
  if (mode) return *mode == core::SerialMode::Rtu ? "Rtu" : "Ascii";
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // Gives "module.Name: message", the form of the expected strings in the next test.
  std::string out = qualified_name(type) + ": " + str_of(value);
  Py_XDECREF(type), Py_XDECREF(value), Py_XDECREF(traceback);
  return out;
}

TEST(ParseSerialMode, MembersTextsAndErrors) {
  // The Ref temporary lives until the end of the full expression, so the pointer handed to parse
  // stays valid for the whole call.
  auto text = [](const char* s) { return Ref::steal(PyUnicode_FromString(s)); };
  EXPECT_EQ(parse(serial_mode_member(core::SerialMode::Ascii).get()), "Ascii");
  EXPECT_EQ(parse(serial_mode_member(core::SerialMode::Rtu).get()), "Rtu");
  for (const char* rtu : {"RTU", "Rtu", "rtu"}) EXPECT_EQ(parse(text(rtu).get()), "Rtu");
  EXPECT_EQ(parse(text("ASCII").get()), "Ascii");
  // The message quotes the text after lower-casing: "Modbus" appears as 'modbus'.
  EXPECT_EQ(parse(text("Modbus").get()),
            "tessaly.ModbusConfigError: Unknown serial mode 'modbus'; expected 'rtu'/'ascii' or "
            "SerialMode.RTU/SerialMode.ASCII");
  // Full Unicode lower-casing: the Kelvin sign lowers to a plain k.
  EXPECT_EQ(parse(text("\xE2\x84\xAA").get()),
            "tessaly.ModbusConfigError: Unknown serial mode 'k'; expected 'rtu'/'ascii' or "
            "SerialMode.RTU/SerialMode.ASCII");
  // A value that is not text, whether an int or a member of another enumeration, gets the "Invalid
  // serial mode" message rather than the "Unknown" one.
  Ref one = Ref::steal(PyLong_FromLong(1));
  EXPECT_EQ(parse(one.get()),
            "tessaly.ModbusConfigError: Invalid serial mode; expected 'rtu'/'ascii' or "
            "SerialMode.RTU/SerialMode.ASCII");
  EXPECT_EQ(parse(coil_state_member(core::CoilState::On).get()),
            "tessaly.ModbusConfigError: Invalid serial mode; expected 'rtu'/'ascii' or "
            "SerialMode.RTU/SerialMode.ASCII");
}

TEST(CoilStateArgument, MembersAndBoolsAreAccepted) {
  EXPECT_EQ(coil_state_from(coil_state_member(core::CoilState::On).get(), "value"),
            core::CoilState::On);
  // Besides the enumeration's own members, Python's True and False are accepted as On and Off.
  EXPECT_EQ(coil_state_from(Py_True, "value"), core::CoilState::On);
  EXPECT_EQ(coil_state_from(Py_False, "value"), core::CoilState::Off);
  // Other integers are refused, so that a register value is never taken for a state.
  Ref one = Ref::steal(PyLong_FromLong(1));
  Ref word = Ref::steal(PyLong_FromLong(0xFF00));
  for (PyObject* other : {one.get(), word.get(), Py_None}) {
    // On refusal the result is empty and a TypeError is set.
    EXPECT_FALSE(coil_state_from(other, "value"));
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
    // The error is cleared so that the next iteration's ExceptionMatches checks a fresh error and
    // none is left pending for later tests.
    PyErr_Clear();
  }
  // Members are cached: two lookups return the same object.
  EXPECT_EQ(coil_state_member(core::CoilState::On).get(),
            coil_state_member(core::CoilState::On).get());
}

}  // namespace
}  // namespace tessaly::py

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // The argument 0 tells Python not to install its signal handlers in the test process.
  Py_InitializeEx(0);
  // The types these tests use: the exception classes and the enumerations.
  auto& st = tessaly::py::state();
  // The exception classes and enumerations have to exist before any test runs; if either fails,
  // the Python error is printed and the process exits with 1.
  if (!tessaly::py::create_exception_classes(st) || !tessaly::py::create_enum_types(st)) {
    PyErr_Print();
    return 1;
  }
  const int result = RUN_ALL_TESTS();
  // The interpreter is finalized only after every test has finished, once the tests' Refs are all
  // gone.
  Py_FinalizeEx();
  return result;
}
