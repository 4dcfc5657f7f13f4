// What every binding class repeats: method-table entries, the context-manager family,
// deallocation and type creation.
#pragma once

#include <vector>

#include "python/args.hpp"
#include "python/bridge.hpp"
#include "python/ref.hpp"

namespace tessaly::py {

inline constexpr int kFastKw = METH_FASTCALL | METH_KEYWORDS;
inline constexpr unsigned long kFinalFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;

using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
using PlainMethod = PyObject* (*)(PyObject*, PyObject*);

// "signature\n--\n\ntext": Python reads the signature off the first line. Built once and kept
// for the life of the process, like the types that point at it.
const char* docstring(const char* signature, const char* text = nullptr);

// A method-table entry; `function` is any of the C method shapes, `flags` says which.
template <typename F>
PyMethodDef method(const char* name, F function, int flags, const char* signature,
                   const char* text = nullptr) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(function)), flags,
          docstring(signature, text)};
}

// A method table that lives as long as its type: the entries, then the sentinel.
PyMethodDef* method_table(std::vector<PyMethodDef> entries);

// The destructor of a C++ object embedded in a Python one.
template <typename T>
void dealloc(PyObject* self) {
  reinterpret_cast<T*>(self)->~T();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Creates the type from its name, size, flags and slots into `slot` unless it is there already;
// false with an error set.
bool create_type(PyObject*& slot, const char* name, int basic_size, unsigned long flags,
                 std::vector<PyType_Slot> slots);

// `with` and `async with` for an object whose leaving is `Leave(self, async)` (false with an
// error set). Blocking classes get __enter__/__exit__, asyncio classes __aenter__/__aexit__,
// whose awaitables are already done.
template <bool (*Leave)(PyObject*, bool)>
struct ContextMethods {
  static PyObject* enter(PyObject* self, PyObject*) { return Py_NewRef(self); }
  static PyObject* exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    if (!parse_exit_args("__exit__", args, nargs, kw) || !Leave(self, false)) return nullptr;
    Py_RETURN_FALSE;
  }
  static PyObject* aenter(PyObject* self, PyObject*) { return completed_future(self).release(); }
  static PyObject* aexit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    if (!parse_exit_args("__aexit__", args, nargs, kw) || !Leave(self, true)) return nullptr;
    return completed_future(Py_False).release();
  }
  // Appends the pair for `async`; `enter_text` documents the entering method.
  static void add(std::vector<PyMethodDef>& methods, bool async, const char* enter_text = nullptr) {
    if (async) {
      methods.push_back(method("__aenter__", aenter, METH_NOARGS, "__aenter__($self)", enter_text));
      methods.push_back(
          method("__aexit__", aexit, kFastKw, "__aexit__($self, _exc_type, _exc_val, _exc_tb)"));
    } else {
      methods.push_back(method("__enter__", enter, METH_NOARGS, "__enter__($self)", enter_text));
      methods.push_back(
          method("__exit__", exit, kFastKw, "__exit__($self, _exc_type, _exc_val, _exc_tb)"));
    }
  }
};

}  // namespace tessaly::py
