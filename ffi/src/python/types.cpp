// Docstrings, method tables and type creation shared by every binding class.
#include "python/types.hpp"

#include <string>
#include <string_view>

namespace tessaly::py {

namespace {

// The texts of methods that several classes share under one name and one meaning, for the
// method-table entries that bring none of their own.
struct SharedText {
  // Compared with the part of a signature before its first parenthesis, e.g. "stop" for
  // "stop($self)".
  std::string_view name;
  const char* text;
};
constexpr SharedText kSharedTexts[] = {
    {"__enter__", "Return the object itself, for a ``with`` block."},
    {"__exit__",
     "Leave the ``with`` block: close (or stop) the object. Returns False, so an exception\n"
     "raised in the block propagates."},
    {"__aenter__", "An awaitable of the object itself, for an ``async with`` block."},
    {"__aexit__",
     "An awaitable that closes (or stops) the object at the end of an ``async with`` block;\n"
     "an exception raised in the block propagates."},
    {"serve_forever",
     "Serve until :meth:`stop` is called, with the GIL released while waiting. Returns\n"
     "normally after :meth:`stop`; raises on a fatal error (a port that cannot be bound or\n"
     "opened)."},
    {"stop", "Signal :meth:`serve_forever` to return: no new connections or requests are taken."},
    {"bind_address", "Return the configured upstream bind address (``\"host:port\"``)."},
    {"add_tcp_downstream",
     "Register a TCP downstream channel and return its zero-based index.\n\n"
     ":param host: Downstream host name or IP.\n"
     ":param port: Downstream TCP port (default 502).\n"
     ":param max_in_flight: Requests the connection carries at once (1..1000), matched by\n"
     "    transaction ids unique on the channel; 1 (the default) for devices that cannot\n"
     "    take a second request before answering the first."},
    {"add_unit_route",
     "Map a single unit ID to a channel. With ``downstream_unit``, requests go to that unit\n"
     "on the channel and their answers come back with ``unit`` (unit remapping)."},
    {"add_range_route", "Map an inclusive unit-ID range to a channel."},
};

// When the signature has no '(' the search gives npos and substr keeps the whole string; the scan
// is linear and gives null on no match, so the docstring then holds only the signature.
const char* shared_text(std::string_view signature) {
  const std::string_view name = signature.substr(0, signature.find('('));
  for (const auto& entry : kSharedTexts)
    if (entry.name == name) return entry.text;
  return nullptr;
}

}  // namespace

// The string is never freed: the returned pointer must stay valid for as long as the method table
// and the type that refer to it.
const char* docstring(const char* signature, const char* text) {
  auto* doc = new std::string(signature);
  *doc += "\n--\n\n";
  // An explicit text takes precedence over a shared one; e.g. "__exit__($self, _exc_type,
  // _exc_val, _exc_tb)" with no text gets the shared __exit__ text.
  if (text == nullptr) text = shared_text(signature);
  if (text) *doc += text;
  return doc->c_str();
}

// Appends the all-null entry that marks the end of a Python method table, then moves the vector to
// the heap and never frees it, so the returned pointer stays valid.
PyMethodDef* method_table(std::vector<PyMethodDef> entries) {
  entries.push_back({nullptr, nullptr, 0, nullptr});
  return (new std::vector<PyMethodDef>(std::move(entries)))->data();
}

bool create_type(PyObject*& slot, const char* name, int basic_size, unsigned long flags,
                 std::vector<PyType_Slot> slots) {
  // A slot that is already filled returns true without building anything, so repeated calls keep
  // the first type object.
  if (slot != nullptr) return true;
  // PyType_FromSpec reads the slots until this {0, nullptr} terminator.
  slots.push_back({0, nullptr});
  PyType_Spec spec = {name, basic_size, 0, static_cast<unsigned int>(flags), slots.data()};
  // On failure PyType_FromSpec leaves a Python exception set and the slot stays null, so a later
  // call tries again.
  slot = PyType_FromSpec(&spec);
  return slot != nullptr;
}

}  // namespace tessaly::py
