// Owned Python references: the RAII layer every binding file builds on.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace tessaly::py {

// Owns one strong reference (or none). Never touches Python without the GIL.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* object) { return Ref(object); }
  static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }
  Ref(const Ref& other) : object_(other.object_) { Py_XINCREF(object_); }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// The object a weak reference leads to, as a strong reference; empty once it is gone (or, with
// an error set, when `weak` is no weak reference). PyWeakref_GetRef where the interpreter has it
// (3.13 on): the borrowed PyWeakref_GetObject is deprecated there.
inline Ref weak_target(PyObject* weak) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* target = nullptr;
  if (PyWeakref_GetRef(weak, &target) < 0) return Ref();
  return Ref::steal(target);
#else
  PyObject* target = PyWeakref_GetObject(weak);
  return target == Py_None ? Ref() : Ref::borrow(target);
#endif
}

}  // namespace tessaly::py
