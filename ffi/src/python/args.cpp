// Vectorcall argument parsing and integer conversions.
#include "python/args.hpp"

#include <algorithm>
#include <cstring>

#include "python/errors.hpp"

namespace tessaly::py {

bool parse_args(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::span<const char* const> names, std::size_t required, PyObject** out) {
  // Keyword values follow the positional ones in `args`, and their names are in the `kwnames`
  // tuple.
  const std::size_t total = names.size();
  const auto positional = static_cast<std::size_t>(nargs);
  if (positional > total) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu argument%s (%zd given)", function, total,
                 total == 1 ? "" : "s", nargs);
    return false;
  }
  // Slots not given by position start as nullptr, which the keyword and missing-argument checks
  // below test for.
  for (std::size_t i = 0; i < total; ++i) out[i] = i < positional ? args[i] : nullptr;
  const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    // An index left at `total` means no name matched.
    std::size_t index = total;
    std::size_t i = 0;
    for (const char* name : names) {
      if (PyUnicode_CompareWithASCIIString(key, name) == 0) {
        index = i;
        break;
      }
      ++i;
    }
    if (index == total) {
      PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for %s()", key, function);
      return false;
    }
    // A filled slot means the argument was also given by position; the message reports a 1-based
    // position.
    if (out[index] != nullptr) {
      PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%U') and position (%zu)",
                   function, key, index + 1);
      return false;
    }
    // The value of keyword k sits after all nargs positional values.
    out[index] = args[nargs + k];
  }
  std::size_t i = 0;
  for (const char* name : names) {
    // Only the first `required` names are checked; later omitted ones stay nullptr for the caller.
    if (i < required && out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", function, name,
                   i + 1);
      return false;
    }
    ++i;
  }
  return true;
}

bool keywords_only(const char* function, Py_ssize_t nargs, Py_ssize_t allowed) {
  if (nargs <= allowed) return true;
  PyErr_Format(PyExc_TypeError, "%s() takes at most %zd positional arguments (%zd given)", function,
               allowed, nargs);
  return false;
}

std::optional<std::uint64_t> to_unsigned(PyObject* object, std::uint64_t max, const char* type) {
  if (PyFloat_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "'float' object cannot be interpreted as an integer");
    return std::nullopt;
  }
  // __index__ turns int-like objects into an int; other types fail here with TypeError already
  // set.
  Ref index = Ref::steal(PyNumber_Index(object));
  if (!index) return std::nullopt;
  int overflow = 0;
  // A value outside long long sets `overflow` to +1 or -1 and returns -1, so the sign of
  // `overflow` tells which way it overflowed.
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (value == -1 && PyErr_Occurred()) return std::nullopt;
  if (overflow < 0 || (overflow == 0 && value < 0)) {
    PyErr_Format(PyExc_OverflowError, "can't convert negative int to %s", type);
    return std::nullopt;
  }
  std::uint64_t result;
  // Values above the long long range are read again as unsigned; anything past 64 bits raises
  // OverflowError there.
  if (overflow > 0) {
    result = PyLong_AsUnsignedLongLong(index.get());
    if (result == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) return std::nullopt;
  } else {
    result = static_cast<std::uint64_t>(value);
  }
  // For example, to_u16 given 70000 gets 70000 > 0xFFFF and raises "unsigned short is greater than
  // maximum".
  if (result > max) {
    PyErr_Format(PyExc_OverflowError, "%s is greater than maximum", type);
    return std::nullopt;
  }
  return result;
}

bool parse_exit_args(const char* function, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  static constexpr const char* kNames[] = {"_exc_type", "_exc_val", "_exc_tb"};
  PyObject* parsed[3];
  // All three names are required, and the parsed values are dropped.
  return parse_args(function, args, nargs, kwnames, kNames, 3, parsed);
}

std::optional<std::string> to_string(PyObject* object, const char* function, const char* name) {
  if (!PyUnicode_Check(object)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %.50s", function, name,
                 Py_TYPE(object)->tp_name);
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  // The size allows embedded NULs, and a string that cannot be encoded returns null with the error
  // set.
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(size));
}

// The isolation policy of set_unit_isolation's (or a gateway's) arguments `after`, `hold_ms`
// and `max_hold_ms` (either may be null); false with an error set.
bool parse_isolation(PyObject* const* a, engine::IsolationPolicy& policy) {
  auto after = to_u32(a[0]);
  if (!after) return false;
  policy.after = *after;
  // Index 1 is hold_ms and index 2 is max_hold_ms; an omitted one keeps the policy's current
  // value.
  for (int i : {1, 2}) {
    if (!a[i]) continue;
    auto ms = to_u32(a[i]);
    if (!ms) return false;
    (i == 1 ? policy.hold : policy.max_hold) = std::chrono::milliseconds(*ms);
  }
  // Without a bound of its own, a long first hold is its own bound.
  if (!a[2]) policy.max_hold = std::max(policy.max_hold, policy.hold);
  // For example, hold_ms 500 with max_hold_ms omitted raises a smaller max_hold to 500, while an
  // explicit max_hold_ms of 200 is refused, and so is a hold of 0.
  if (policy.hold.count() == 0 || policy.max_hold < policy.hold) {
    raise_message(ExceptionClass::ModbusInvalidArgument,
                  "hold_ms must be at least 1 and max_hold_ms not below it");
    return false;
  }
  return true;
}

}  // namespace tessaly::py
