// The CoilState and SerialMode types, their members and the serial-mode parser.
#include "python/enums.hpp"

#include <array>

#include "python/errors.hpp"
#include "python/types.hpp"

namespace tessaly::py {

namespace {

// One member object. `value` is 0 or 1 and indexes the arrays of its EnumInfo.
struct MemberObject {
  PyObject_HEAD int value;
};

// Each array is indexed by a member's value: index 0 is Off/Rtu and index 1 is On/Ascii.
struct EnumInfo {
  const char* type_name;   // dotted, so __module__ is tessaly._tessaly
  const char* names[2];    // member names, also their repr after "<Class>."
  const char* aliases[2];  // upper-case alias attributes
  const char* reprs[2];
  // When this is false, the nb_bool slot is dropped from the type.
  bool has_truth_value;
  const char* doc;
};

constexpr EnumInfo kCoilState = {"tessaly._tessaly.CoilState",
                                 {"Off", "On"},
                                 {"OFF", "ON"},
                                 {"CoilState.Off", "CoilState.On"},
                                 true,
                                 "The state of a coil or discrete input: ``CoilState.On`` or\n"
                                 "``CoilState.Off`` (also ``ON``, ``OFF``). Each equals 1 or 0,\n"
                                 "and so True or False (``CoilState.On == True``), and is true or\n"
                                 "false; reads return them, and writes take them or bools."};
constexpr EnumInfo kSerialMode = {"tessaly._tessaly.SerialMode",
                                  {"Rtu", "Ascii"},
                                  {"RTU", "ASCII"},
                                  {"SerialMode.Rtu", "SerialMode.Ascii"},
                                  false,
                                  "The framing of a serial line: ``SerialMode.Rtu`` or\n"
                                  "``SerialMode.Ascii`` (also ``RTU``, ``ASCII``). Where a mode\n"
                                  "is taken, the strings ``\"rtu\"`` and ``\"ascii\"`` do too."};

// No check is made: `self` must be a member of one of the two types.
int value_of(PyObject* self) {
  return reinterpret_cast<MemberObject*>(self)->value;
}

// Any type other than CoilState is taken to be SerialMode.
const EnumInfo& info_of(PyObject* self) {
  return Py_TYPE(self) == reinterpret_cast<PyTypeObject*>(state().coil_state.type) ? kCoilState
                                                                                   : kSerialMode;
}

PyObject* member_repr(PyObject* self) {
  return PyUnicode_FromString(info_of(self).reprs[value_of(self)]);
}

PyObject* member_int(PyObject* self) {
  return PyLong_FromLong(value_of(self));
}

int member_bool(PyObject* self) {
  return value_of(self) != 0;
}

// Only == and != are supported. Two members of the same type compare by value. An int operand is
// compared with the member's value, so CoilState.On == 1 and, since bool is an int, == True both
// hold. Other operands return NotImplemented.
PyObject* member_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  if (Py_TYPE(other) == Py_TYPE(self)) {
    const bool equal = value_of(self) == value_of(other);
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
  }
  if (!PyLong_Check(other)) Py_RETURN_NOTIMPLEMENTED;
  Ref value = Ref::steal(PyLong_FromLong(value_of(self)));
  if (!value) return nullptr;
  return PyObject_RichCompare(value.get(), other, op);
}

// The type and its two members, each created once with its attributes set through the type's
// dict (the type is immutable to users).
bool create_enum(EnumState& slot, const EnumInfo& info) {
  // A second call does nothing, so the types and members are created only once per state.
  if (slot.type != nullptr) return true;
  // PyObject_HashNotImplemented makes the members unhashable.
  PyType_Slot with_bool[] = {
      {Py_tp_repr, reinterpret_cast<void*>(member_repr)},
      {Py_tp_str, reinterpret_cast<void*>(member_repr)},
      {Py_tp_richcompare, reinterpret_cast<void*>(member_richcompare)},
      {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
      {Py_nb_int, reinterpret_cast<void*>(member_int)},
      {Py_tp_doc, const_cast<char*>(info.doc)},
      {Py_nb_bool, reinterpret_cast<void*>(member_bool)},
      {0, nullptr},
  };
  // Index 6 is the nb_bool slot. Overwriting it with the terminator ends the slot list there, so
  // SerialMode members keep the default truth value.
  if (!info.has_truth_value) with_bool[6] = {0, nullptr};
  PyType_Spec spec = {info.type_name, sizeof(MemberObject), 0, kFinalFlags, with_bool};
  Ref type = Ref::steal(PyType_FromSpec(&spec));
  if (!type) return false;
  auto* type_object = reinterpret_cast<PyTypeObject*>(type.get());
  std::array<Ref, 2> members;
  for (int value = 0; value < 2; ++value) {
    // PyObject_New allocates the member directly, bypassing the type's tp_new.
    members[value] =
        Ref::steal(reinterpret_cast<PyObject*>(PyObject_New(MemberObject, type_object)));
    if (!members[value]) return false;
    reinterpret_cast<MemberObject*>(members[value].get())->value = value;
    // The name and its alias are bound to one object, so CoilState.On is CoilState.ON.
    if (PyDict_SetItemString(type_object->tp_dict, info.names[value], members[value].get()) < 0 ||
        PyDict_SetItemString(type_object->tp_dict, info.aliases[value], members[value].get()) < 0)
      return false;
  }
  // The dict was edited directly, so the type's attribute cache is told to drop stale entries.
  PyType_Modified(type_object);
  // Ownership passes to the state only on success. After any earlier failure the Refs free
  // everything and slot.type stays null, so a later call starts over.
  slot.members = {members[0].release(), members[1].release()};
  slot.type = type.release();
  return true;
}

constexpr const char* kSerialModeHint = "expected 'rtu'/'ascii' or SerialMode.RTU/SerialMode.ASCII";

}  // namespace

// The && stops at the first failure, leaving the second type uncreated.
bool create_enum_types(State& st) {
  return create_enum(st.coil_state, kCoilState) && create_enum(st.serial_mode, kSerialMode);
}

Ref coil_state_member(core::CoilState state_value) {
  return Ref::borrow(state().coil_state.members[state_value == core::CoilState::On ? 1 : 0]);
}

Ref serial_mode_member(core::SerialMode mode) {
  return Ref::borrow(state().serial_mode.members[mode == core::SerialMode::Ascii ? 1 : 0]);
}

std::optional<core::CoilState> coil_state_from(PyObject* object, const char* argument) {
  // True and False stand for On and Off; other integers are refused, so that 0xFF00 or 2 is
  // never taken for a state.
  if (object == Py_True) return core::CoilState::On;
  if (object == Py_False) return core::CoilState::Off;
  // The check is exact: an int other than True or False is refused with TypeError here.
  if (Py_TYPE(object) != reinterpret_cast<PyTypeObject*>(state().coil_state.type)) {
    PyErr_Format(PyExc_TypeError, "%s must be CoilState or bool, not %.50s", argument,
                 Py_TYPE(object)->tp_name);
    return std::nullopt;
  }
  return value_of(object) ? core::CoilState::On : core::CoilState::Off;
}

std::optional<core::SerialMode> parse_serial_mode(PyObject* object) {
  // A SerialMode member is taken by its value. Anything else must be a string, compared without
  // regard to case.
  if (Py_TYPE(object) == reinterpret_cast<PyTypeObject*>(state().serial_mode.type))
    return value_of(object) ? core::SerialMode::Ascii : core::SerialMode::Rtu;
  PyObject* config_error = exception_class(ExceptionClass::ModbusConfigError);
  // A non-string is refused with ModbusConfigError, not TypeError.
  if (!PyUnicode_Check(object)) {
    PyErr_Format(config_error, "Invalid serial mode; %s", kSerialModeHint);
    return std::nullopt;
  }
  // Lowering the string first makes "RTU" and "Rtu" both match "rtu". The `lower` call can fail,
  // leaving its error set.
  Ref lowered = Ref::steal(PyObject_CallMethod(object, "lower", nullptr));
  if (!lowered) return std::nullopt;
  if (PyUnicode_CompareWithASCIIString(lowered.get(), "rtu") == 0) return core::SerialMode::Rtu;
  if (PyUnicode_CompareWithASCIIString(lowered.get(), "ascii") == 0) return core::SerialMode::Ascii;
  // The message quotes the lowered text, so "Foo" is reported as 'foo'.
  PyErr_Format(config_error, "Unknown serial mode '%U'; %s", lowered.get(), kSerialModeHint);
  return std::nullopt;
}

}  // namespace tessaly::py
