// A TLS server's roles: which requests each client certificate's role may make.
#include "python/server/roles.hpp"

#include <bitset>
#include <map>
#include <memory>
#include <string>

#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"

namespace tessaly::py {

namespace {

// A Python callable deciding on a role's requests, called with the GIL on the session's thread;
// what it raises denies the request and goes to sys.unraisablehook.
class PythonRoleFilter {
 public:
  explicit PythonRoleFilter(PyObject* callable) : callable_(callable) {}

  bool allows(const std::optional<std::string>& role, core::UnitId unit, std::uint8_t function) {
    EngineGil gil(EngineGil::IfAlive{});
    if (!gil) return false;  // Python is exiting: nothing is let through
    return python_call([&] {
      Ref name = role ? Ref::steal(PyUnicode_DecodeUTF8(
                            role->data(), static_cast<Py_ssize_t>(role->size()), "replace"))
                      : Ref::borrow(Py_None);
      Ref answer = name ? Ref::steal(PyObject_CallFunction(callable_.get(), "Oii", name.get(),
                                                           static_cast<int>(unit),
                                                           static_cast<int>(function)))
                        : Ref();
      const int allowed = answer ? PyObject_IsTrue(answer.get()) : -1;
      if (allowed < 0) {
        PyErr_WriteUnraisable(callable_.get());
        return false;
      }
      return allowed != 0;
    });
  }

 private:
  EngineRef callable_;
};

}  // namespace

// `roles`: None (every client may make every request), a dict of role (str, or None for
// certificates without one) to the function codes it may use, or a callable(role, unit_id,
// function_code) -> bool. False with a Python error set when it is none of them.
bool parse_roles(PyObject* roles, engine::RoleFilter& out) {
  if (roles == nullptr || roles == Py_None) return true;
  if (PyCallable_Check(roles) && !PyDict_Check(roles)) {
    auto filter = std::make_shared<PythonRoleFilter>(roles);
    out = [filter](const std::optional<std::string>& role, core::UnitId unit, std::uint8_t fc) {
      return filter->allows(role, unit, fc);
    };
    return true;
  }
  if (!PyDict_Check(roles)) {
    PyErr_Format(PyExc_TypeError, "roles must be a dict, a callable or None, not %.50s",
                 Py_TYPE(roles)->tp_name);
    return false;
  }
  std::map<std::optional<std::string>, std::bitset<256>> allowed;
  PyObject *key, *value;
  Py_ssize_t position = 0;
  while (PyDict_Next(roles, &position, &key, &value)) {
    std::optional<std::string> role;
    if (key != Py_None) {
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "a role must be str or None, not %.50s",
                     Py_TYPE(key)->tp_name);
        return false;
      }
      const char* text = PyUnicode_AsUTF8(key);
      if (text == nullptr) return false;
      role = text;
    }
    Ref codes = Ref::steal(PyObject_GetIter(value));
    if (!codes) return false;
    std::bitset<256>& set = allowed[role];
    while (Ref code = Ref::steal(PyIter_Next(codes.get()))) {
      auto number = to_u8(code.get());
      if (!number) return false;
      if (*number == 0 || *number > 127) {
        raise_message(ExceptionClass::ModbusInvalidArgument, "function codes are 1..127");
        return false;
      }
      set.set(*number);
    }
    if (PyErr_Occurred()) return false;
  }
  out = [allowed = std::move(allowed)](const std::optional<std::string>& role, core::UnitId,
                                       std::uint8_t function) {
    auto found = allowed.find(role);
    return found != allowed.end() && found->second.test(function);
  };
  return true;
}

}  // namespace tessaly::py
