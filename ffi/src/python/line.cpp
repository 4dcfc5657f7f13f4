// Serial-line options shared by the serial transports and servers.
#include "python/line.hpp"

#include <vector>

#include "python/args.hpp"
#include "python/enums.hpp"
#include "python/errors.hpp"

namespace tessaly::py {

// Starts from Rs485's own defaults and overrides only the arguments given. None is required, and a
// null slot is an omitted one.
std::optional<serial::Rs485> parse_rs485(PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  static constexpr const char* kNames[] = {"enabled", "rts_on_send", "rts_after_send",
                                           "delay_before_send_ms", "delay_after_send_ms"};
  PyObject* a[5];
  if (!parse_args("set_rs485", args, nargs, kwnames, kNames, 0, a)) return std::nullopt;
  serial::Rs485 mode;
  // Any object is accepted through its truth value, so 0, "" and [] turn a flag off. A result of
  // -1 from PyObject_IsTrue means its __bool__ raised, and that error is passed on.
  for (auto [value, flag] : {std::pair{a[0], &mode.enabled}, std::pair{a[1], &mode.rts_on_send},
                             std::pair{a[2], &mode.rts_after_send}}) {
    if (value == nullptr) continue;
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return std::nullopt;
    *flag = truth != 0;
  }
  // Delays are whole milliseconds read as 32-bit unsigned, so a negative value, or one above
  // 4294967295, is refused by to_u32.
  for (auto [value, delay] :
       {std::pair{a[3], &mode.delay_before_send_ms}, std::pair{a[4], &mode.delay_after_send_ms}}) {
    if (value == nullptr) continue;
    auto ms = to_u32(value);
    if (!ms) return std::nullopt;
    *delay = *ms;
  }
  return mode;
}

std::optional<serial::SerialConfig> parse_line(const char* function, PyObject* port,
                                               PyObject* baud_rate, PyObject* mode,
                                               PyObject* data_bits, PyObject* parity,
                                               PyObject* stop_bits, PyObject* rs485) {
  serial::SerialConfig line;
  auto path = to_string(port, function, "port");
  if (!path) return std::nullopt;
  line.port = std::move(*path);
  // Parity is only type-checked here. It is parsed after the numbers, once `lower` can be called
  // on a known str.
  if (parity != nullptr && !to_string(parity, function, "parity")) return std::nullopt;
  if (!convert_optional(baud_rate, to_u32, line.baud_rate) ||
      !convert_optional(data_bits, to_u8, line.data_bits) ||
      !convert_optional(stop_bits, to_u8, line.stop_bits))
    return std::nullopt;
  if (mode != nullptr && mode != Py_None) {
    auto parsed = parse_serial_mode(mode);
    if (!parsed) return std::nullopt;
    line.mode = *parsed;
  }
  // Data bits, parity and stop bits are checked in this order, so the first bad one is the error
  // reported.
  if (!check_config(serial::check_data_bits(line.data_bits))) return std::nullopt;
  // Lower-cased so that "EVEN" and "even" parse alike; an omitted parity is read as "none".
  Ref lowered = parity ? Ref::steal(PyObject_CallMethod(parity, "lower", nullptr))
                       : Ref::steal(PyUnicode_FromString("none"));
  if (!lowered) return std::nullopt;
  auto parsed_parity = serial::parse_parity(PyUnicode_AsUTF8(lowered.get()));
  if (!check_config(parsed_parity)) return std::nullopt;
  line.parity = *parsed_parity;
  if (!check_config(serial::check_stop_bits(line.stop_bits))) return std::nullopt;
  if (rs485 != nullptr && rs485 != Py_None) {
    // A dict becomes a vectorcall with no positional arguments: its keys form the kwnames tuple
    // and its values follow in the same order. Unknown keys and bad values therefore raise exactly
    // as set_rs485 would.
    if (PyDict_Check(rs485)) {
      Ref keys = Ref::steal(PyDict_Keys(rs485));
      if (!keys) return std::nullopt;
      // set_rs485's own parsing, with the dict's items as keywords.
      std::vector<PyObject*> values;
      const Py_ssize_t count = PyList_GET_SIZE(keys.get());
      Ref names = Ref::steal(PyTuple_New(count));
      if (!names) return std::nullopt;
      for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        // PyTuple_SET_ITEM steals a reference, so each key borrowed from the keys list is increfed
        // first.
        Py_INCREF(key);
        PyTuple_SET_ITEM(names.get(), i, key);
        values.push_back(PyDict_GetItem(rs485, key));
      }
      auto parsed = parse_rs485(values.data(), 0, names.get());
      if (!parsed) return std::nullopt;
      line.rs485 = *parsed;
    } else {
      // Any other object acts as a switch. True turns RS-485 on with the defaults; false gives a
      // mode with enabled off.
      const int on = PyObject_IsTrue(rs485);
      if (on < 0) return std::nullopt;
      serial::Rs485 settings;
      settings.enabled = on != 0;
      line.rs485 = settings;
    }
  }
  return line;
}

}  // namespace tessaly::py
