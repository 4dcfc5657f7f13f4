// ModbusApp, the base class of server applications: every handler raises NotImplementedError
// naming its arguments.
#include "python/server/app.hpp"

#include <array>
#include <string>

#include "python/args.hpp"
#include "python/enums.hpp"
#include "python/types.hpp"

namespace tessaly::py {

namespace {

// How a handler parameter is checked and shown: a U16 or Coil by its value, a list by its item
// count.
enum class Kind { U16, Coil, CoilList, U16List };

struct Param {
  const char* name;
  Kind kind;
};

// One row per default handler. Only the first `count` entries of `params` are used; the rest are
// value-initialised.
struct BaseMethod {
  const char* name;
  std::array<Param, 4> params;
  std::size_t count;
  const char* doc;
  // base_method always passes four strings; a message with fewer %s never reads the extra ones.
  const char* message;  // printf-style, %s for each formatted argument
};

// Like every doc in the table, it starts with the signature line and the "--" separator, which
// CPython turns into __text_signature__ for help() and inspect.
constexpr const char* kWriteValuesDoc =
    "handle_read_write_registers($self, read_address, read_count, write_address, write_values)\n"
    "--\n\nHandle FC17 Read/Write Multiple Registers.\n"
    "``write_values`` is a list of holding registers to write. Returns ``list[int]``.";

const BaseMethod kMethods[] = {
    {"handle_read_coils",
     {{{"address", Kind::U16}, {"count", Kind::U16}}},
     2,
     "handle_read_coils($self, address, count)\n--\n\n"
     "Handle FC01 Read Coils. Returns ``list[CoilState]``.",
     "handle_read_coils(address=%s, count=%s) not implemented"},
    {"handle_read_discrete_inputs",
     {{{"address", Kind::U16}, {"count", Kind::U16}}},
     2,
     "handle_read_discrete_inputs($self, address, count)\n--\n\n"
     "Handle FC02 Read Discrete Inputs. Returns ``list[CoilState]``.",
     "handle_read_discrete_inputs(address=%s, count=%s) not implemented"},
    {"handle_read_holding_registers",
     {{{"address", Kind::U16}, {"count", Kind::U16}}},
     2,
     "handle_read_holding_registers($self, address, count)\n--\n\n"
     "Handle FC03 Read Holding Registers. Returns ``list[int]``.",
     "handle_read_holding_registers(address=%s, count=%s) not implemented"},
    {"handle_read_input_registers",
     {{{"address", Kind::U16}, {"count", Kind::U16}}},
     2,
     "handle_read_input_registers($self, address, count)\n--\n\n"
     "Handle FC04 Read Input Registers. Returns ``list[int]``.",
     "handle_read_input_registers(address=%s, count=%s) not implemented"},
    {"handle_write_coil",
     {{{"address", Kind::U16}, {"value", Kind::Coil}}},
     2,
     "handle_write_coil($self, address, value)\n--\n\nHandle FC05 Write Single Coil.",
     "handle_write_coil(address=%s, value=%s) not implemented"},
    {"handle_write_register",
     {{{"address", Kind::U16}, {"value", Kind::U16}}},
     2,
     "handle_write_register($self, address, value)\n--\n\nHandle FC06 Write Single Register.",
     "handle_write_register(address=%s, value=%s) not implemented"},
    {"handle_read_exception_status",
     {},
     0,
     "handle_read_exception_status($self)\n--\n\n"
     "Handle FC07 Read Exception Status. Returns ``int`` status byte.",
     "handle_read_exception_status() not implemented"},
    {"handle_diagnostics",
     {{{"sub_function", Kind::U16}, {"data", Kind::U16}}},
     2,
     "handle_diagnostics($self, sub_function, data)\n--\n\n"
     "Handle FC08 Diagnostics. Returns ``(sub_function, result)`` to echo.",
     "handle_diagnostics(sub_function=%s, data=%s) not implemented"},
    {"handle_get_comm_event_counter",
     {},
     0,
     "handle_get_comm_event_counter($self)\n--\n\n"
     "Handle FC0B Get Comm Event Counter. Returns ``(status_word, event_count)``.",
     "handle_get_comm_event_counter() not implemented"},
    {"handle_get_comm_event_log",
     {},
     0,
     "handle_get_comm_event_log($self)\n--\n\nHandle FC0C Get Comm Event Log. Return byte payload.",
     "handle_get_comm_event_log() not implemented"},
    {"handle_write_coils",
     {{{"address", Kind::U16}, {"values", Kind::CoilList}}},
     2,
     "handle_write_coils($self, address, values)\n--\n\n"
     "Handle FC0F Write Multiple Coils. ``values`` is a list of CoilState.",
     "handle_write_coils(address=%s, values=<%s items>) not implemented"},
    {"handle_write_registers",
     {{{"address", Kind::U16}, {"values", Kind::U16List}}},
     2,
     "handle_write_registers($self, address, values)\n--\n\n"
     "Handle FC10 Write Multiple Registers. ``values`` is a list of holding registers.",
     "handle_write_registers(address=%s, values=<%s items>) not implemented"},
    {"handle_report_server_id",
     {},
     0,
     "handle_report_server_id($self)\n--\n\nHandle FC11 Report Server ID. Return byte payload.",
     "handle_report_server_id() not implemented"},
    {"handle_mask_write_register",
     {{{"address", Kind::U16}, {"and_mask", Kind::U16}, {"or_mask", Kind::U16}}},
     3,
     "handle_mask_write_register($self, address, and_mask, or_mask)\n--\n\n"
     "Handle FC16 Mask Write Register.",
     "handle_mask_write_register(address=%s, and_mask=%s, or_mask=%s) not implemented"},
    {"handle_read_write_registers",
     {{{"read_address", Kind::U16},
       {"read_count", Kind::U16},
       {"write_address", Kind::U16},
       {"write_values", Kind::U16List}}},
     4,
     kWriteValuesDoc,
     "handle_read_write_registers not implemented"},
    {"handle_read_fifo_queue",
     {{{"pointer_address", Kind::U16}}},
     1,
     "handle_read_fifo_queue($self, pointer_address)\n--\n\n"
     "Handle FC18 Read FIFO Queue. Returns ``list[int]`` (\xE2\x89\xA4"
     "31 values).",
     "handle_read_fifo_queue(pointer_address=%s) not implemented"},
};
// Sixteen rows. This count sizes both the function array and the loop in create_app_types.
constexpr std::size_t kMethodCount = sizeof(kMethods) / sizeof(kMethods[0]);

// Checks one argument as the table types it; its text for the message, or nullopt with an error.
std::optional<std::string> check_param(PyObject* value, Kind kind) {
  // A failed conversion leaves its Python error set, and base_method passes that on in place of
  // NotImplementedError.
  switch (kind) {
    case Kind::U16: {
      // to_u16 refuses values outside 0..65535, so count=70000 raises its range error rather than
      // NotImplementedError.
      auto v = to_u16(value);
      if (!v) return std::nullopt;
      return std::to_string(*v);
    }
    case Kind::Coil: {
      auto v = coil_state_from(value, "value");
      if (!v) return std::nullopt;
      // Shown as On or Off, the CoilState names.
      return *v == core::CoilState::On ? "On" : "Off";
    }
    case Kind::CoilList: {
      // Every item is converted, so one bad item raises. Only the list's length reaches the
      // message: three coils show as "values=<3 items>".
      auto v = to_list<core::CoilState>(
          value, "values", [](PyObject* item) { return coil_state_from(item, "values"); });
      if (!v) return std::nullopt;
      return std::to_string(v->size());
    }
    case Kind::U16List: {
      auto v = to_list<std::uint16_t>(value, "values", to_u16);
      if (!v) return std::nullopt;
      return std::to_string(v->size());
    }
  }
  return std::nullopt;
}

// One instantiation per row gives each Python method its own plain function pointer, with its row
// fixed at compile time. Every parameter is required and then checked. For example,
// handle_read_coils(5, 2) raises NotImplementedError("handle_read_coils(address=5, count=2) not
// implemented").
template <std::size_t I>
PyObject* base_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const BaseMethod& method = kMethods[I];
  // The names are gathered into a separate array because parse_args takes a list of names, not the
  // Param rows.
  std::array<const char*, 4> names{};
  for (std::size_t i = 0; i < method.count; ++i) names[i] = method.params[i].name;
  // Zeroed so that slots past `count` stay null.
  PyObject* parsed[4] = {};
  if (!parse_args(method.name, args, nargs, kwnames, {names.data(), method.count}, method.count,
                  parsed))
    return nullptr;
  std::array<std::string, 4> texts;
  for (std::size_t i = 0; i < method.count; ++i) {
    auto text = check_param(parsed[i], method.params[i].kind);
    if (!text) return nullptr;
    texts[i] = *text;
  }
  // With at most three five-digit numbers, the longest message is under 100 characters; snprintf
  // would cut anything longer at 255.
  char message[256];
  std::snprintf(message, sizeof message, method.message, texts[0].c_str(), texts[1].c_str(),
                texts[2].c_str(), texts[3].c_str());
  PyErr_SetString(PyExc_NotImplementedError, message);
  return nullptr;
}

// The default hook requires all four arguments and range-checks them (txn_id as 16-bit, the rest
// as 8-bit), then does nothing. A subclass that calls super().on_exception gets the same checks.
PyObject* base_on_exception(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr const char* kNames[] = {"txn_id", "unit_id", "function_code", "exception_code"};
  PyObject* parsed[4];
  if (!parse_args("on_exception", args, nargs, kw, kNames, 4, parsed)) return nullptr;
  if (!to_u16(parsed[0]) || !to_u8(parsed[1]) || !to_u8(parsed[2]) || !to_u8(parsed[3]))
    return nullptr;
  Py_RETURN_NONE;
}

// Expands to {base_method<0>, ..., base_method<N-1>}, one per row.
template <std::size_t... I>
constexpr std::array<FastMethod, sizeof...(I)> base_functions(std::index_sequence<I...>) {
  return {base_method<I>...};
}
// Built at compile time, so the table exists before create_app_types reads it.
constexpr auto kBaseFunctions = base_functions(std::make_index_sequence<kMethodCount>{});

// Becomes the class's __doc__; its first line is the text signature.
constexpr const char* kAppDoc =
    "ModbusApp()\n--\n\n"
    "Base class for a Modbus server application.\n\n"
    "Subclass this and override the ``handle_*`` methods for the function codes\n"
    "your device supports.  Any method that is not overridden returns an\n"
    "``IllegalFunction`` exception to the Modbus client.\n\n"
    "A subclass that defines ``handle_custom_function(function_code, data)`` also\n"
    "serves the functions the library does not name: it returns the answer's data\n"
    "(bytes) or an exception code (int). Without it such requests go unanswered.\n\n"
    "Example::\n\n"
    "    class MyApp(tessaly.ModbusApp):\n"
    "        def handle_read_holding_registers(self, address, count):\n"
    "            return [address + i for i in range(count)]\n\n"
    "        def handle_write_register(self, address, value):\n"
    "            pass\n";

}  // namespace

// Builds the ModbusApp type with one method per kMethods row plus on_exception. The fast-call
// functions go through void* to PyCFunction, the type PyMethodDef stores, and kFastKw tells Python
// how to call them. A basic size of a bare PyObject gives instances no C fields, so a subclass
// keeps its state in Python attributes.
bool create_app_types(State& st) {
  std::vector<PyMethodDef> methods;
  for (std::size_t i = 0; i < kMethodCount; ++i)
    methods.push_back({kMethods[i].name,
                       reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(kBaseFunctions[i])),
                       kFastKw, kMethods[i].doc});
  // Unlike the handlers, on_exception is built through the `method` helper, with its signature and
  // text passed separately.
  methods.push_back(method("on_exception", base_on_exception, kFastKw,
                           "on_exception($self, txn_id, unit_id, function_code, exception_code)",
                           "Lifecycle hook fired when an exception response is sent.\n\n"
                           "Default implementation is a no-op. Override in Python to log or\n"
                           "observe exception traffic."));
  // Py_TPFLAGS_BASETYPE lets Python code subclass the type, and PyType_GenericNew makes instances
  // without arguments.
  return create_type(st.modbus_app, "tessaly.ModbusApp", sizeof(PyObject),
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                     {{Py_tp_doc, const_cast<char*>(kAppDoc)},
                      {Py_tp_methods, method_table(std::move(methods))},
                      {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)}});
}

}  // namespace tessaly::py
