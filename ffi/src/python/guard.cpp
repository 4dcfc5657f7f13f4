// The guard rails' methods: argument checks into engine rails, and the counts as a dict.
#include "python/guard.hpp"

#include <string>

#include "python/args.hpp"
#include "python/errors.hpp"

namespace tessaly::py {

namespace {

// An omitted argument arrives as a null slot. It and an explicit None both switch the rail off, so
// set_guard() and set_guard(None, None, None) do the same.
bool given(PyObject* argument) {
  return argument != nullptr && argument != Py_None;
}

// A positive int, or nothing for None; 0 is refused: a limit of none, or a time-out of no time,
// is written None.
bool positive(PyObject* argument, const char* name, std::uint64_t& out) {
  // When the argument is absent, `out` keeps the caller's 0. An explicit 0 is refused because it
  // could not be told apart from None.
  if (!given(argument)) return true;
  // The value is read as 32-bit although `out` is 64-bit, so the largest idle time-out is
  // 4294967295 ms, about 49.7 days. A larger or negative int fails in to_u32, and returning false
  // passes its error on.
  auto value = to_u32(argument);
  if (!value) return false;
  if (*value == 0) {
    raise_message(ExceptionClass::ModbusInvalidArgument,
                  (std::string(name) + " must be at least 1, or None for none").c_str());
    return false;
  }
  out = *value;
  return true;
}

// Each entry is parsed into `out` in the given order. The first bad entry stops the loop with the
// parser's own message after "allow: ", leaving `out` partly filled; set_guard then discards it.
bool networks(PyObject* argument, std::vector<engine::Network>& out) {
  if (!given(argument)) return true;
  auto texts = to_list<std::string>(
      argument, "allow", [](PyObject* item) { return to_string(item, "set_guard", "allow"); });
  if (!texts) return false;
  if (texts->empty()) {
    raise_message(ExceptionClass::ModbusInvalidArgument,
                  "allow is empty: no client could connect; pass None to allow every address");
    return false;
  }
  for (const auto& text : *texts) {
    auto network = engine::Network::parse(text);
    if (!network) {
      raise_message(ExceptionClass::ModbusInvalidArgument, ("allow: " + network.error()).c_str());
      return false;
    }
    out.push_back(*network);
  }
  return true;
}

}  // namespace

const char* const kSetGuardText =
    "Set the guard rails for connections accepted from now on.\n\n"
    "Each call replaces every rail; ``set_guard()`` lifts them all. They apply at once,\n"
    "also while :meth:`serve_forever` runs; a connection already open keeps the idle\n"
    "time-out it was accepted with and is not checked again.\n\n"
    ":param max_connections: At most this many connections are open at once; a\n"
    "    connection beyond them is closed as soon as it is accepted. ``None``: no limit.\n"
    ":param idle_timeout_ms: A connection that sends no request for this long is\n"
    "    closed; a request being answered is never cut. ``None``: never.\n"
    ":param allow: Addresses and networks (``\"127.0.0.1\"``, ``\"10.0.0.0/8\"``,\n"
    "    ``\"::1\"``, ``\"fd00::/8\"``) clients may connect from; a connection from\n"
    "    elsewhere is closed as soon as it is accepted. ``None``: every address.\n"
    ":raises ModbusInvalidArgument: ``0`` for a limit or a time-out, an empty ``allow``,\n"
    "    or an entry that is not an address or network (host bits set below the prefix\n"
    "    included, as in ``\"10.0.0.1/8\"``).";

const char* const kConnectionCountsText =
    "Return what the guard rails did, as a dict of counts.\n\n"
    "``open``: connections open now; ``refused_limit``: closed at once because\n"
    "``max_connections`` were open; ``refused_address``: closed at once because their\n"
    "address is not allowed; ``closed_idle``: closed after ``idle_timeout_ms`` without a\n"
    "request. Counted since the object was made, over every run.";

// Everything is parsed into a local GuardRails before guard.set is called once, so a refused
// argument leaves the rails already in force untouched.
PyObject* set_guard(engine::Guard& guard, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  static constexpr const char* kNames[] = {"max_connections", "idle_timeout_ms", "allow"};
  PyObject* a[3];
  // No argument is required: each may be given by position or keyword, or left out.
  if (!parse_args("set_guard", args, nargs, kwnames, kNames, 0, a)) return nullptr;
  engine::GuardRails rails;
  std::uint64_t max = 0, idle_ms = 0;
  // The arguments are checked in order and the checks short-circuit, so only the first refused
  // argument raises.
  if (!positive(a[0], "max_connections", max) || !positive(a[1], "idle_timeout_ms", idle_ms) ||
      !networks(a[2], rails.allowed))
    return nullptr;
  // `max` is at most 4294967295 here, so the cast to size_t loses nothing.
  rails.max_connections = static_cast<std::size_t>(max);
  rails.idle_timeout = std::chrono::milliseconds(idle_ms);
  guard.set(std::move(rails));
  Py_RETURN_NONE;
}

// Takes one snapshot from counts() and casts each field to unsigned long long, the type the K
// format reads from the varargs. Returns null with an error set if the dict cannot be built.
PyObject* connection_counts(const engine::Guard& guard) {
  const auto counts = guard.counts();
  return Py_BuildValue("{sKsKsKsK}", "open", static_cast<unsigned long long>(counts.open),
                       "refused_limit", static_cast<unsigned long long>(counts.refused_limit),
                       "refused_address", static_cast<unsigned long long>(counts.refused_address),
                       "closed_idle", static_cast<unsigned long long>(counts.closed_idle));
}

}  // namespace tessaly::py
