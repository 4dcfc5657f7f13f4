// The client methods' signatures and texts, in OperationId order (used by client/classes.cpp).
#pragma once

#include "python/client/requests.hpp"

namespace tessaly::py {

// Pairs a client method's signature with its docstring. kClientTexts is read by position, so its
// entries must stay in the same order as OperationId: an entry that is out of place gives a method
// another method's text. The array is sized by kOperationCount, so a list that is one entry short
// still compiles and leaves the last entry with null pointers. The texts promise return shapes
// such as ``(address, value)`` echoes and ``dict[int, bytes]``, so a change to a ClientOperation
// conversion has to be matched here.
struct MethodText {
  // Begins with the Python method's name and its parameters. ``$self`` follows CPython's
  // text-signature convention, where the leading ``$`` marks the bound parameter that callers do
  // not pass. Defaults written here, such as ``object_id=0`` or ``data=b""``, only describe the
  // method; they are not parsed from this string.
  const char* signature;
  // The prose shown after the signature, in reStructuredText with double-backtick literals and
  // ``:param``/``:returns:`` fields. Adjacent string literals are joined at compile time, so each
  // ``\n`` sets a line break in the help text.
  const char* text;
};

// Client method docstrings, in OperationId order.
inline constexpr MethodText kClientTexts[kOperationCount] = {
    {"read_coils($self, address, quantity)", "Read coils (FC 01). Returns ``list[CoilState]``."},
    {"write_coil($self, address, value)",
     "Write a single coil (FC 05); ``value`` is a ``CoilState`` or a bool. Returns\n"
     "``(address, value)`` echo."},
    {"write_coils($self, address, values)",
     "Write multiple coils (FC 0F); ``values`` are ``CoilState`` or bools. Returns\n"
     "``(start_address, quantity)`` echo."},
    {"read_discrete_inputs($self, address, quantity)",
     "Read discrete inputs (FC 02). Returns ``list[bool]``."},
    {"read_holding_registers($self, address, quantity)",
     "Read holding registers (FC 03). Returns ``list[int]``."},
    {"read_input_registers($self, address, quantity)",
     "Read input registers (FC 04). Returns ``list[int]``."},
    {"write_register($self, address, value)",
     "Write a single holding register (FC 06). Returns ``(address, value)`` echo."},
    {"write_registers($self, address, values)",
     "Write multiple holding registers (FC 10). Returns ``(start_address, quantity)`` echo."},
    {"mask_write_register($self, address, and_mask, or_mask)",
     "Mask-write a holding register (FC 16): its value becomes\n"
     "``(value & and_mask) | (or_mask & ~and_mask)``. Returns None."},
    {"read_write_registers($self, read_address, read_quantity, write_address, write_values)",
     "Read/write multiple registers (FC 17). Returns ``list[int]`` of read registers."},
    {"read_fifo_queue($self, address)", "Read FIFO queue (FC 18). Returns ``list[int]``."},
    {"read_file_record($self, requests)",
     "Read file record (FC 14).\n\n"
     ":param requests: ``list[tuple[file_number, record_number, record_length]]``\n"
     ":returns: ``list[dict]`` with keys: ``file_number``, ``record_number``,\n"
     "    ``record_length``, ``record_data``."},
    {"write_file_record($self, requests)",
     "Write file record (FC 15). Returns None.\n\n"
     ":param requests: ``list[tuple[file_number, record_number, data_words]]``"},
    {"read_exception_status($self)", "Read exception status (FC 07). Returns ``int`` status byte."},
    {"get_event_counter($self)",
     "Read comm event counter (FC 0B). Returns ``(status_word, event_count)``."},
    {"diagnostics($self, sub_function, data)",
     "Diagnostics (FC 08).\n\n"
     ":param sub_function: Diagnostic sub-function code (u16).\n"
     ":param data: Data words echoed/processed per sub-function.\n"
     ":returns: ``(sub_function, data_words)``"},
    {"get_comm_event_log($self)",
     "Get communication event log (FC 0C). Returns ``(status, event_count, message_count,\n"
     "events)``, the events as bytes."},
    {"report_server_id($self)", "Report server ID (FC 11). Returns the answer's ``bytes``."},
    {"get_device_identification($self, object_id=0, kind=\"basic\")",
     "Read device identification (FC 2B / MEI 14).\n\n"
     "Returns a ``dict[int, bytes]`` mapping object ID to its value."},
    {"request($self, function_code, data=b\"\")",
     "Send any function (1..127) with ``data`` (bytes-like, at most 252 bytes) as it is,\n"
     "for vendor codes and experiments. Returns the answer's bytes after its function\n"
     "code; a device exception raises ``ModbusDeviceException`` as usual."},
};

}  // namespace tessaly::py
