// Argument and result conversions of the nineteen client requests.
#include "python/client/requests.hpp"

#include <array>
#include <string>
#include <type_traits>

#include "python/args.hpp"
#include "python/enums.hpp"
#include "python/errors.hpp"

namespace tessaly::py {

namespace {

using Request = core::Request;
using Response = core::ClientResponse;
using Result = engine::ClientResult<core::ClientResponse>;
using Body = std::optional<Request::Body>;

// The answer must hold a response of type V; an engine error or any other response kind is raised
// instead, and the result is empty.
template <typename V>
std::optional<V> take(Result result) {
  auto value = engine::expect<V>(std::move(result));
  if (!value) {
    raise_client_error(value.error());
    return std::nullopt;
  }
  return std::move(*value);
}

// A request built by one of the core's packing builders, or empty with its error raised.
template <typename T>
Body built(core::Result<T> request) {
  // A builder's core error is wrapped as a ClientError, so it is raised the same way as the
  // engine's errors.
  if (!request) {
    raise_client_error(engine::ClientError(request.error()));
    return std::nullopt;
  }
  return Request::Body{std::move(*request)};
}

template <typename Run>
Ref bit_list(const Run& run) {
  // PyList_New makes a list of empty slots; if a member fails midway, the Ref drops the partly
  // filled list and its remaining empty slots.
  Ref list = Ref::steal(PyList_New(run.quantity));
  if (!list) return {};
  for (std::size_t i = 0; i < run.quantity; ++i) {
    // Each bit becomes a CoilState member, On or Off, not a bool.
    Ref member = coil_state_member(run.bit(i) ? core::CoilState::On : core::CoilState::Off);
    if (!member) return {};
    // PyList_SET_ITEM steals the member's reference, which is why it is released from its Ref
    // here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), member.release());
  }
  return list;
}

Ref int_list(std::span<const std::uint16_t> values) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Register words become Python ints in 0..65535; on failure the partly filled list is dropped
    // by its Ref.
    PyObject* value = PyLong_FromLong(values[i]);
    if (!value) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value);
  }
  return list;
}

// A 2-tuple of ints, the shape shared by the echo, counter and diagnostics results.
Ref pair(long first, long second) {
  return Ref::steal(Py_BuildValue("(ll)", first, second));
}

// --- builders ---------------------------------------------------------------------------------

// The most values one multiple write carries, as the encoder checks them.
constexpr std::uint16_t kMaxWriteCoils = 1968;
constexpr std::uint16_t kMaxWriteRegisters = 123;

// InvalidQuantity, as the engine raises it, unless `quantity` is in 1..`max`; the error names
// the argument, what was given and the range.
bool quantity_in(PyObject* given, std::size_t quantity, std::uint16_t max) {
  // For example a quantity of 0, or 2001 against a maximum of 2000, raises InvalidQuantity naming
  // "quantity", the given value and the range 1..max.
  if (quantity >= 1 && quantity <= max) return true;
  Ref error = core_error_to_exception(core::CoreErrorKind::InvalidQuantity);
  if (error && describe_argument(error.get(), "quantity", given, 1, max))
    raise_instance(std::move(error));
  return false;
}

// The same for a list of values written: its length is the quantity.
bool length_in(std::size_t length, std::uint16_t max) {
  // The length is turned into a Python int so the error can show it as the value given; if that
  // fails, the memory error is left set.
  if (length >= 1 && length <= max) return true;
  Ref given = Ref::steal(PyLong_FromSize_t(length));
  return given && quantity_in(given.get(), length, max);
}

template <typename T>
Body address_quantity(PyObject** a) {
  auto address = u16_argument(a[0], "address");
  if (!address) return std::nullopt;
  auto quantity = u16_argument(a[1], "quantity");
  if (!quantity) return std::nullopt;
  // Coil and discrete-input reads are limited to core::kMaxBitRun, register reads to
  // core::kMaxRegisterRun.
  constexpr bool bits =
      std::is_same_v<T, Request::ReadCoils> || std::is_same_v<T, Request::ReadDiscreteInputs>;
  if (!quantity_in(a[1], *quantity, bits ? core::kMaxBitRun : core::kMaxRegisterRun))
    return std::nullopt;
  return Request::Body{T{*address, *quantity}};
}

Body build_write_coil(PyObject** a) {
  auto address = u16_argument(a[0], "address");
  if (!address) return std::nullopt;
  // The value is turned into a CoilState by coil_state_from, and its errors name "value".
  auto state = coil_state_from(a[1], "value");
  if (!state) return std::nullopt;
  return Request::Body{Request::WriteSingleCoil{*address, *state}};
}

Body build_write_coils(PyObject** a) {
  auto address = u16_argument(a[0], "address");
  if (!address) return std::nullopt;
  // Each item is converted by coil_state_from; errors name "values item".
  auto states = to_list<core::CoilState>(
      a[1], "values", [](PyObject* item) { return coil_state_from(item, "values item"); });
  if (!states) return std::nullopt;
  // Checked before packing, so an empty or oversized list is refused with the quantity error, with
  // its length as the value.
  if (!length_in(states->size(), kMaxWriteCoils)) return std::nullopt;
  // The packing builder can still refuse the states; its core error is raised as is.
  auto request = core::write_coils_request(*address, *states);
  if (!request) {
    raise_core_error(request.error());
    return std::nullopt;
  }
  return Request::Body{std::move(*request)};
}

Body build_write_register(PyObject** a) {
  auto address = u16_argument(a[0], "address");
  if (!address) return std::nullopt;
  auto value = u16_argument(a[1], "value");
  if (!value) return std::nullopt;
  return Request::Body{Request::WriteSingleRegister{*address, *value}};
}

std::optional<std::uint16_t> register_value(PyObject* item) {
  return u16_argument(item, "register value");
}

Body build_write_registers(PyObject** a) {
  auto address = u16_argument(a[0], "address");
  if (!address) return std::nullopt;
  auto values = to_list<std::uint16_t>(a[1], "values", register_value);
  if (!values) return std::nullopt;
  // A list no longer than kWordListCapacity but outside 1..123 gets the quantity error; a longer
  // one is left for write_registers_request to refuse.
  if (values->size() <= core::kWordListCapacity &&
      !length_in(values->size(), kMaxWriteRegisters))
    return std::nullopt;
  return built(core::write_registers_request(*address, *values));
}

Body build_mask_write(PyObject** a) {
  auto address = u16_argument(a[0], "address");
  // Each conversion runs only when the one before succeeded, so only the first error is raised,
  // and a present or_mask means all three were converted.
  auto and_mask = address ? u16_argument(a[1], "and_mask") : std::nullopt;
  auto or_mask = and_mask ? u16_argument(a[2], "or_mask") : std::nullopt;
  if (!or_mask) return std::nullopt;
  return Request::Body{Request::MaskWriteRegister{*address, *and_mask, *or_mask}};
}

Body build_read_write(PyObject** a) {
  auto read_address = u16_argument(a[0], "read_address");
  // The same chaining as mask_write; the read quantity and the write list are checked only by
  // read_write_request.
  auto read_quantity = read_address ? u16_argument(a[1], "read_quantity") : std::nullopt;
  auto write_address = read_quantity ? u16_argument(a[2], "write_address") : std::nullopt;
  if (!write_address) return std::nullopt;
  auto values = to_list<std::uint16_t>(a[3], "write_values", register_value);
  if (!values) return std::nullopt;
  return built(core::read_write_request(*read_address, *read_quantity, *write_address, *values));
}

Body build_fifo(PyObject** a) {
  auto address = u16_argument(a[0], "address");
  if (!address) return std::nullopt;
  return Request::Body{Request::ReadFifoQueue{*address}};
}

std::optional<std::array<std::uint16_t, 2>> two_u16(PyObject* tuple) {
  // Reads the first two items without checking the size; callers pass only tuples is_triple has
  // accepted.
  auto first = to_u16(PyTuple_GET_ITEM(tuple, 0));
  auto second = first ? to_u16(PyTuple_GET_ITEM(tuple, 1)) : std::nullopt;
  if (!second) return std::nullopt;
  return std::array<std::uint16_t, 2>{*first, *second};
}

bool is_triple(PyObject* item) {
  if (PyTuple_Check(item) && PyTuple_GET_SIZE(item) == 3) return true;
  PyErr_Format(PyExc_TypeError, "each request must be a 3-tuple, not %.50s",
               Py_TYPE(item)->tp_name);
  return false;
}

Body build_read_file(PyObject** a) {
  core::FileReadList list;
  // to_list is used only to walk the items: each accepted (file, record, length) triple is added
  // to `list`, and the bools it collects are thrown away.
  auto ok = to_list<bool>(a[0], "requests", [&](PyObject* item) -> std::optional<bool> {
    if (!is_triple(item)) return std::nullopt;
    auto head = two_u16(item);
    auto length = head ? to_u16(PyTuple_GET_ITEM(item, 2)) : std::nullopt;
    if (!length) return std::nullopt;
    // The file list can refuse an item, for example when the request would no longer fit; its core
    // error is raised.
    if (auto added = list.add((*head)[0], (*head)[1], *length); !added) {
      raise_core_error(added.error());
      return std::nullopt;
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return Request::Body{Request::ReadFileRecord{std::move(list)}};
}

Body build_write_file(PyObject** a) {
  core::FileWriteList list;
  auto ok = to_list<bool>(a[0], "requests", [&](PyObject* item) -> std::optional<bool> {
    if (!is_triple(item)) return std::nullopt;
    auto head = two_u16(item);
    if (!head) return std::nullopt;
    auto data = to_list<std::uint16_t>(PyTuple_GET_ITEM(item, 2), "data_words", to_u16);
    if (!data) return std::nullopt;
    // Checked before the length is narrowed to 16 bits below, so an oversized record cannot wrap
    // around.
    if (data->size() > core::kWordListCapacity) {
      raise_message(ExceptionClass::ModbusInvalidArgument,
                    "record_data exceeds Modbus PDU capacity");
      return std::nullopt;
    }
    auto added = list.add((*head)[0], (*head)[1], static_cast<std::uint16_t>(data->size()), *data);
    if (!added) {
      raise_core_error(added.error());
      return std::nullopt;
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return Request::Body{Request::WriteFileRecord{std::move(list)}};
}

// For the requests that take no arguments: an empty body of type T.
template <typename T>
Body bare(PyObject**) {
  return Request::Body{T{}};
}

Body build_diagnostics(PyObject** a) {
  // Any 16-bit sub-function is accepted; `data` is a list of 16-bit words.
  auto sub = to_u16(a[0]);
  if (!sub) return std::nullopt;
  auto data = to_list<std::uint16_t>(a[1], "data", to_u16);
  if (!data) return std::nullopt;
  return built(core::diagnostics_request(*sub, *data));
}

Body build_device_id(PyObject** a) {
  // Without arguments, object 0 with kind code 1 ("basic") is asked for.
  std::uint8_t object_id = 0;
  if (a[0] != nullptr) {
    auto id = to_u8(a[0]);
    if (!id) return std::nullopt;
    object_id = *id;
  }
  std::uint8_t code = 1;
  if (a[1] != nullptr) {
    if (!PyUnicode_Check(a[1])) {
      PyErr_Format(PyExc_TypeError,
                   "get_device_identification() argument 'kind' must be str, not %.50s",
                   Py_TYPE(a[1])->tp_name);
      return std::nullopt;
    }
    // Case is ignored: the kind is compared after str.lower().
    Ref lowered = Ref::steal(PyObject_CallMethod(a[1], "lower", nullptr));
    if (!lowered) return std::nullopt;
    static constexpr const char* kKinds[] = {"basic", "regular", "extended", "specific"};
    code = 0;
    // The code is the position plus one: "Extended" lowers to "extended" at index 2, giving code
    // 3; no match leaves 0.
    for (std::uint8_t i = 0; i < 4; ++i)
      if (PyUnicode_CompareWithASCIIString(lowered.get(), kKinds[i]) == 0) code = i + 1;
    if (code == 0) {
      PyErr_Format(exception_class(ExceptionClass::ModbusInvalidArgument),
                   "Unknown device-identification kind '%U'; expected 'basic', 'regular', "
                   "'extended', or 'specific'",
                   lowered.get());
      return std::nullopt;
    }
  }
  // The kind code and object id are handed to the core's device-identification builder.
  return Request::Body{core::read_device_identification(code, object_id)};
}

// --- converters -------------------------------------------------------------------------------

Ref convert_coils(Result result, const Request&) {
  auto run = take<core::Coils>(std::move(result));
  return run ? bit_list(*run) : Ref();
}

Ref convert_inputs(Result result, const Request&) {
  auto run = take<core::DiscreteInputs>(std::move(result));
  return run ? bit_list(*run) : Ref();
}

Ref convert_registers(Result result, const Request&) {
  auto run = take<core::Registers>(std::move(result));
  return run ? int_list(run->view()) : Ref();
}

Ref convert_input_registers(Result result, const Request&) {
  auto run = take<Response::InputRegisters>(std::move(result));
  return run ? int_list(run->run.view()) : Ref();
}

// Needs the request (its table entry has the flag set): the echoed coil run is read at the
// requested address, giving (address, CoilState).
Ref convert_write_coil(Result result, const Request& request) {
  auto run = take<core::Coils>(std::move(result));
  if (!run) return {};
  const auto address = std::get<Request::WriteSingleCoil>(request.body).address;
  // get fails when the address lies outside the returned run; that core error is raised.
  auto state = run->get(address);
  if (!state) {
    raise_core_error(state.error());
    return {};
  }
  Ref member = coil_state_member(*state);
  if (!member) return {};
  return Ref::steal(Py_BuildValue("(lO)", static_cast<long>(address), member.get()));
}

// A multiple-coil write gives back (first address, quantity) from the echo, not the states.
Ref convert_coil_echo(Result result, const Request&) {
  auto run = take<core::Coils>(std::move(result));
  return run ? pair(run->from_address, run->quantity) : Ref();
}

Ref convert_register_echo(Result result, const Request&) {
  // A single-register write returns the echoed (address, value).
  auto echo = take<Response::SingleRegister>(std::move(result));
  return echo ? pair(echo->address, echo->value) : Ref();
}

Ref convert_registers_echo(Result result, const Request&) {
  auto run = take<core::Registers>(std::move(result));
  return run ? pair(run->from_address, run->quantity) : Ref();
}

// Used where the answer carries nothing to return: the response kind is still checked, then None
// is returned.
template <typename V>
Ref convert_none(Result result, const Request&) {
  if (!take<V>(std::move(result))) return {};
  return Ref::borrow(Py_None);
}

Ref convert_fifo(Result result, const Request&) {
  auto fifo = take<core::FifoQueue>(std::move(result));
  return fifo ? int_list(fifo->view()) : Ref();
}

// Needs the request (flag set in its table entry) to label each record with the file and record
// numbers that were asked for.
Ref convert_file_records(Result result, const Request& request) {
  auto read = take<Response::FileRecordRead>(std::move(result));
  if (!read) return {};
  const auto& asked = std::get<Request::ReadFileRecord>(request.body).items;
  const auto& records = read->records;
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(records.items.size)));
  if (!list) return {};
  for (std::size_t i = 0; i < records.items.size; ++i) {
    // Each sub-response answers the sub-request in the same position.
    const core::FileReadSubRequest sub = i < asked.size ? asked[i] : core::FileReadSubRequest{};
    const auto data = records.words_of(records.items[i]);
    Ref values = int_list(data);
    if (!values) return {};
    // record_length is the count of words received, which may differ from the length that was
    // asked for.
    PyObject* entry =
        Py_BuildValue("{s:l,s:l,s:l,s:O}", "file_number", static_cast<long>(sub.file_number),
                      "record_number", static_cast<long>(sub.record_number), "record_length",
                      static_cast<long>(data.size()), "record_data", values.get());
    if (!entry) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), entry);
  }
  return list;
}

Ref convert_status(Result result, const Request&) {
  // The exception-status byte is returned as a plain int.
  auto status = take<Response::ExceptionStatus>(std::move(result));
  return status ? Ref::steal(PyLong_FromLong(status->status)) : Ref();
}

Ref convert_counter(Result result, const Request&) {
  auto counter = take<Response::CommEventCounter>(std::move(result));
  // Returns (status, event_count).
  return counter ? pair(counter->status, counter->event_count) : Ref();
}

Ref convert_diagnostics(Result result, const Request&) {
  auto diag = take<Response::Diagnostics>(std::move(result));
  if (!diag) return {};
  Ref data = int_list(diag->data.view());
  if (!data) return {};
  // Returns (sub_function, list of data words).
  return Ref::steal(Py_BuildValue("(lO)", static_cast<long>(diag->sub_function), data.get()));
}

Ref convert_event_log(Result result, const Request&) {
  auto log = take<Response::CommEventLog>(std::move(result));
  if (!log) return {};
  const auto events = log->events.view();
  // "N" hands the bytes object to the tuple without another reference; the result is (status,
  // event_count, message_count, events as bytes).
  return Ref::steal(
      Py_BuildValue("(lllN)", static_cast<long>(log->status), static_cast<long>(log->event_count),
                    static_cast<long>(log->message_count),
                    PyBytes_FromStringAndSize(reinterpret_cast<const char*>(events.data()),
                                              static_cast<Py_ssize_t>(events.size()))));
}

Ref convert_server_id(Result result, const Request&) {
  // The server-id answer is returned unparsed, as bytes.
  auto id = take<Response::ServerId>(std::move(result));
  if (!id) return {};
  const auto bytes = id->bytes.view();
  return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<Py_ssize_t>(bytes.size())));
}

// A raw request: a function code of 1..127 and data from any bytes-like object (none: empty).
Body build_raw(PyObject** a) {
  auto function = to_u8(a[0]);
  if (!function) return std::nullopt;
  // For example 0 or 128 are refused with "function_code must be in 1..127, not 128".
  if (*function == 0 || *function > 127) {
    const std::string text = "function_code must be in 1..127, not " + std::to_string(*function);
    raise_message(ExceptionClass::ModbusInvalidArgument, text.c_str());
    return std::nullopt;
  }
  Request::Raw raw{*function, {}};
  if (a[1] != nullptr) {
    Py_buffer view;
    // PyBUF_SIMPLE accepts any contiguous bytes-like object, such as bytes, bytearray or
    // memoryview.
    if (PyObject_GetBuffer(a[1], &view, PyBUF_SIMPLE) < 0) return std::nullopt;
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(view.buf),
                                              static_cast<std::size_t>(view.len));
    // assign copies the bytes into the request's own buffer and reports false when they exceed
    // core::kPduDataCapacity.
    const bool fits = raw.data.assign(bytes);
    // Released before the size check, so both paths give the buffer back.
    PyBuffer_Release(&view);
    if (!fits) {
      const std::string text = "data must be at most " + std::to_string(core::kPduDataCapacity) +
                               " bytes, not " + std::to_string(bytes.size());
      raise_message(ExceptionClass::ModbusInvalidArgument, text.c_str());
      return std::nullopt;
    }
  }
  return Request::Body{raw};
}

Ref convert_raw(Result result, const Request&) {
  // The answer's data is returned as bytes, without the function code.
  auto raw = take<Response::Raw>(std::move(result));
  if (!raw) return {};
  const auto bytes = raw->data.view();
  return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<Py_ssize_t>(bytes.size())));
}

// Builds a dict from object id to raw value bytes; any failed conversion or insert drops the dict
// and returns empty with the error set.
Ref convert_device_id(Result result, const Request&) {
  auto id = take<Response::DeviceIdentification>(std::move(result));
  if (!id) return {};
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return {};
  auto it = id->iterate();
  core::DeviceIdObject object;
  // Walks every object in the answer; an id that appears twice is overwritten by the later value.
  while (it.next(object)) {
    Ref key = Ref::steal(PyLong_FromLong(object.id));
    Ref value =
        Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(object.value.data()),
                                             static_cast<Py_ssize_t>(object.value.size())));
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return {};
  }
  return dict;
}

// Each entry holds the name, the parameter names, the total and the required argument counts, the
// builder and the converter; a trailing true marks the converters that read the request.
const std::array<ClientOperation, kOperationCount> kOperations = {{
    {"read_coils",
     {"address", "quantity"},
     2,
     2,
     address_quantity<Request::ReadCoils>,
     convert_coils},
    {"write_coil", {"address", "value"}, 2, 2, build_write_coil, convert_write_coil, true},
    {"write_coils", {"address", "values"}, 2, 2, build_write_coils, convert_coil_echo},
    {"read_discrete_inputs",
     {"address", "quantity"},
     2,
     2,
     address_quantity<Request::ReadDiscreteInputs>,
     convert_inputs},
    {"read_holding_registers",
     {"address", "quantity"},
     2,
     2,
     address_quantity<Request::ReadHoldingRegisters>,
     convert_registers},
    {"read_input_registers",
     {"address", "quantity"},
     2,
     2,
     address_quantity<Request::ReadInputRegisters>,
     convert_input_registers},
    {"write_register", {"address", "value"}, 2, 2, build_write_register, convert_register_echo},
    {"write_registers", {"address", "values"}, 2, 2, build_write_registers, convert_registers_echo},
    {"mask_write_register",
     {"address", "and_mask", "or_mask"},
     3,
     3,
     build_mask_write,
     convert_none<Response::MaskWriteRegister>},
    {"read_write_registers",
     {"read_address", "read_quantity", "write_address", "write_values"},
     4,
     4,
     build_read_write,
     convert_registers},
    {"read_fifo_queue", {"address"}, 1, 1, build_fifo, convert_fifo},
    {"read_file_record", {"requests"}, 1, 1, build_read_file, convert_file_records, true},
    {"write_file_record",
     {"requests"},
     1,
     1,
     build_write_file,
     convert_none<Response::FileRecordWritten>},
    {"read_exception_status", {}, 0, 0, bare<Request::ReadExceptionStatus>, convert_status},
    {"get_event_counter", {}, 0, 0, bare<Request::GetCommEventCounter>, convert_counter},
    {"diagnostics", {"sub_function", "data"}, 2, 2, build_diagnostics, convert_diagnostics},
    {"get_comm_event_log", {}, 0, 0, bare<Request::GetCommEventLog>, convert_event_log},
    {"report_server_id", {}, 0, 0, bare<Request::ReportServerId>, convert_server_id},
    {"get_device_identification", {"object_id", "kind"}, 2, 0, build_device_id, convert_device_id},
    {"request", {"function_code", "data"}, 2, 1, build_raw, convert_raw},
}};

}  // namespace

// The table is indexed by the OperationId value, so each entry's position must be its id.
const ClientOperation& client_operation(OperationId id) {
  return kOperations[static_cast<std::size_t>(id)];
}

}  // namespace tessaly::py
