// Docstrings, method tables and type creation shared by every binding class.
#include "python/types.hpp"

#include <string>

namespace tessaly::py {

const char* docstring(const char* signature, const char* text) {
  auto* doc = new std::string(signature);
  *doc += "\n--\n\n";
  if (text) *doc += text;
  return doc->c_str();
}

PyMethodDef* method_table(std::vector<PyMethodDef> entries) {
  entries.push_back({nullptr, nullptr, 0, nullptr});
  return (new std::vector<PyMethodDef>(std::move(entries)))->data();
}

bool create_type(PyObject*& slot, const char* name, int basic_size, unsigned long flags,
                 std::vector<PyType_Slot> slots) {
  if (slot != nullptr) return true;
  slots.push_back({0, nullptr});
  PyType_Spec spec = {name, basic_size, 0, static_cast<unsigned int>(flags), slots.data()};
  slot = PyType_FromSpec(&spec);
  return slot != nullptr;
}

}  // namespace tessaly::py
