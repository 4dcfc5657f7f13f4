// Client side: request encoding, response decoding and re-basing reads on their request.
#include <algorithm>
#include <iterator>
#include <optional>
#include <variant>

#include "data_unit/common/codec.hpp"
#include "data_unit/common/overloaded.hpp"

namespace tessaly::core {

namespace {

using E = CoreErrorKind;

// Rejects zero and anything above max with InvalidQuantity. For example, a register read of 0
// fails, and so does one above kMaxRegisterRun.
Status check_quantity(std::size_t quantity, std::size_t max) {
  if (quantity == 0 || quantity > max) return fail(E::InvalidQuantity);
  return {};
}

// The shared layout address, quantity, byte count, data.
Status write_counted(Writer& w, std::uint16_t address, std::uint16_t quantity,
                     std::span<const std::uint8_t> data) {
  // A count above 255 cannot fit the single byte-count field. Above 247 it would not fit the PDU:
  // function code, address, quantity and count take 6 bytes, and 6 + 247 = 253.
  if (data.size() > 255) return fail(E::InvalidByteCount);
  if (data.size() > 247) return fail(E::BufferTooSmall);
  w.u16(address);
  w.u16(quantity);
  w.u8(static_cast<std::uint8_t>(data.size()));
  w.bytes(data);
  return {};
}

// A packed run of `quantity` values, which must fill `expected` bytes.
Status write_run(Writer& w, std::uint16_t address, std::uint16_t quantity,
                 std::span<const std::uint8_t> bytes, std::size_t expected) {
  // The caller derives expected from quantity, so packed data that is too short or too long never
  // goes out with a mismatched count.
  if (bytes.size() != expected) return fail(E::InvalidByteCount);
  return write_counted(w, address, quantity, bytes);
}

using Request = core::Request;

// Shared by the four read requests: checks the quantity against the read's limit, then writes
// address and quantity.
template <typename Read>
Status write_read(Writer& w, const Read& r, std::size_t max) {
  if (auto s = check_quantity(r.quantity, max); !s) return s;
  w.u16(r.address), w.u16(r.quantity);
  return {};
}

// The fields after the function code, one overload per request; requests without fields take
// the generic one.
Status write_fields(Writer&, const auto&) {
  return {};
}
Status write_fields(Writer& w, const Request::ReadCoils& r) {
  return write_read(w, r, kMaxBitRun);
}
Status write_fields(Writer& w, const Request::ReadDiscreteInputs& r) {
  return write_read(w, r, kMaxBitRun);
}
Status write_fields(Writer& w, const Request::ReadHoldingRegisters& r) {
  return write_read(w, r, kMaxRegisterRun);
}
Status write_fields(Writer& w, const Request::ReadInputRegisters& r) {
  return write_read(w, r, kMaxRegisterRun);
}
Status write_fields(Writer& w, const Request::WriteSingleCoil& r) {
  // The coil state goes out as 0xFF00 for on and 0x0000 for off.
  w.u16(r.address), w.u16(r.state == CoilState::On ? 0xFF00 : 0x0000);
  return {};
}
Status write_fields(Writer& w, const Request::WriteSingleRegister& r) {
  w.u16(r.address), w.u16(r.value);
  return {};
}
Status write_fields(Writer& w, const Request::WriteMultipleCoils& r) {
  // 1968 coils pack into (1968 + 7) / 8 = 246 bytes. A run of 10 coils needs exactly 2 bytes.
  if (auto s = check_quantity(r.quantity, 1968); !s) return s;
  return write_run(w, r.address, r.quantity, r.bytes.view(), (std::size_t{r.quantity} + 7) / 8);
}
Status write_fields(Writer& w, const Request::WriteMultipleRegisters& r) {
  // 123 registers take 2 * 123 = 246 bytes of data.
  if (auto s = check_quantity(r.quantity, 123); !s) return s;
  return write_run(w, r.address, r.quantity, r.bytes.view(), 2 * std::size_t{r.quantity});
}
Status write_fields(Writer& w, const Request::MaskWriteRegister& r) {
  w.u16(r.address), w.u16(r.and_mask), w.u16(r.or_mask);
  return {};
}
Status write_fields(Writer& w, const Request::ReadWriteMultipleRegisters& r) {
  if (auto s = check_quantity(r.read_quantity, kMaxRegisterRun); !s) return s;
  if (auto s = check_quantity(r.write_quantity, 123); !s) return s;
  // Function code plus four u16 fields plus the count take 10 bytes, leaving 243 for data. This
  // caps writes at 121 registers, because 122 would need 244 bytes.
  if (2 * std::size_t{r.write_quantity} > 243) return fail(E::BufferTooSmall);
  w.u16(r.read_address), w.u16(r.read_quantity);
  return write_run(w, r.write_address, r.write_quantity, r.bytes.view(),
                   2 * std::size_t{r.write_quantity});
}
Status write_fields(Writer& w, const Request::Diagnostics& r) {
  // The function code and 2-byte sub-function leave 250 bytes of data, that is 125 words.
  if (r.data.size > 2 * std::size_t{125}) return fail(E::BufferTooSmall);
  w.u16(r.sub_function), w.bytes(r.data.view());
  return {};
}
Status write_fields(Writer& w, const Request::ReadFileRecord& r) {
  // Each sub-request takes 7 bytes: the reference type, then file number, record number and record
  // length as u16 each.
  w.u8(static_cast<std::uint8_t>(7 * r.items.size));
  for (const auto& sub : r.items.view())
    w.u8(kFileReferenceType), w.u16(sub.file_number), w.u16(sub.record_number),
        w.u16(sub.record_length);
  return {};
}
// The list holds the request's data as it goes out: its byte count, headers and values.
Status write_fields(Writer& w, const Request::WriteFileRecord& r) {
  // An empty list still writes a byte count of zero. Otherwise the stored bytes, including their
  // own count, go out as they are.
  if (r.request.empty())
    w.u8(0);
  else
    w.bytes(r.request.view());
  return {};
}
Status write_fields(Writer& w, const Request::ReadFifoQueue& r) {
  w.u16(r.pointer_address);
  return {};
}
Status write_fields(Writer& w, const Request::EncapsulatedInterfaceTransport& r) {
  // The function code and MEI type take 2 bytes, so data may be at most 251 bytes.
  if (r.data.size >= 252) return fail(E::BufferTooSmall);
  w.u8(r.mei_type), w.bytes(r.data.view());
  return {};
}

Status write_fields(Writer& w, const Request::Raw& r) {
  // Only codes 1..127 are accepted. 0 is not a function, and codes with the high bit set mark
  // exception answers.
  if (r.function == 0 || r.function > 127) return fail(E::UnsupportedFunction, r.function);
  w.bytes(r.data.view());
  return {};
}

// The function code comes first, then the fields of the alternative held. For Raw, the code is the
// request's own.
Status encode_body(Writer& w, const Request::Body& body) {
  return std::visit(
      [&](const auto& r) -> Status {
        w.u8(function_code_of(body));
        return write_fields(w, r);
      },
      body);
}

// Data must be non-empty and hold exactly the announced byte count.
Result<std::span<const std::uint8_t>> byte_counted(const PduView& pdu) {
  // data[0] is the announced count. A payload {3, a, b, c} passes and yields {a, b, c}, while {3,
  // a, b} fails with InvalidByteCount.
  const auto data = pdu.payload();
  if (data.empty()) return fail(E::InvalidPduLength);
  if (std::size_t{data[0]} + 1 != data.size()) return fail(E::InvalidByteCount);
  return pdu.payload().subspan(1);
}

template <typename Run>
Result<ClientResponse> decode_bits(const PduView& pdu) {
  auto bytes = byte_counted(pdu);
  if (!bytes) return std::unexpected(bytes.error());
  // A response carries whole bytes, so 2 bytes decode as 16 bits at address 0.
  // attach_request_context later trims the run to the requested address and quantity.
  auto run = Run::create(0, static_cast<std::uint16_t>(bytes->size() * 8));
  if (!run) return std::unexpected(run.error());
  std::copy(bytes->begin(), bytes->end(), run->values.begin());
  return ClientResponse{*run};
}

Result<Registers> decode_register_run(const PduView& pdu) {
  auto bytes = byte_counted(pdu);
  if (!bytes) return std::unexpected(bytes.error());
  // An odd count cannot hold whole registers. 20 bytes give 10 registers, each read big-endian.
  if (bytes->size() % 2 != 0) return fail(E::InvalidByteCount);
  auto run = Registers::create(0, static_cast<std::uint16_t>(bytes->size() / 2));
  if (!run) return std::unexpected(run.error());
  for (std::size_t i = 0; i < run->quantity; ++i) run->values[i] = read_u16(*bytes, 2 * i);
  return run;
}

// Each sub-response is a length byte, the reference type, then words. The length covers the type
// byte plus the data, so length 5 gives 2 words. All words go into one flat list, and each slice
// records its offset and count.
Result<ClientResponse> decode_file_records(const PduView& pdu) {
  auto bytes = byte_counted(pdu);
  if (!bytes) return std::unexpected(bytes.error());
  ClientResponse::FileRecordRead result{};
  auto& records = result.records;
  std::size_t pos = 0;
  while (pos < bytes->size()) {
    // A sub-response needs at least its length and type bytes before they are read.
    if (bytes->size() - pos < 2) return fail(E::ParseError);
    const std::size_t length = (*bytes)[pos];
    if ((*bytes)[pos + 1] != kFileReferenceType || length == 0 ||
        pos + 1 + length > bytes->size() || (length - 1) % 2 != 0)
      return fail(E::ParseError);
    const std::size_t words = (length - 1) / 2;
    if (words > 252 || records.items.size == kMaxFileSubRequests) return fail(E::BufferTooSmall);
    // The slice starts at the current end of the flat word list, so slices index records.words in
    // order.
    FileReadResponse::Slice slice{static_cast<std::uint16_t>(records.words.size),
                                  static_cast<std::uint16_t>(words)};
    for (std::size_t i = 0; i < words; ++i)
      if (!records.words.push(read_u16(*bytes, pos + 2 + 2 * i))) return fail(E::BufferTooSmall);
    records.items.push(slice);
    pos += 1 + length;
  }
  return ClientResponse{result};
}

Result<ClientResponse> decode_device_identification(const PduView& pdu) {
  const auto data = pdu.payload();
  // The six fixed bytes are the MEI type, read code, conformity level, more-follows, next object
  // id and object count.
  if (data.size() < 6) return fail(E::InvalidPduLength);
  const std::uint8_t count = data[5];
  std::size_t pos = 6;
  // Walks the count objects, each an id, a length and that many bytes, so an object of length 3
  // moves pos by 5. Any object that runs past the payload fails before anything is copied.
  for (std::size_t i = 0; i < count; ++i) {
    if (pos + 2 > data.size()) return fail(E::InvalidPduLength);
    pos += 2 + std::size_t{data[pos + 1]};
    if (pos > data.size()) return fail(E::InvalidPduLength);
  }
  ClientResponse::DeviceIdentification id{};
  id.code = data[1];
  id.conformity_level = data[2];
  id.more_follows = data[3] == 0xFF;
  id.next_object_id = data[4];
  id.next_object_class = classify_object_id(data[4]);
  id.number_of_objects = count;
  id.objects.assign(data.subspan(6));
  // The header fields are set before they are checked, but any failure returns an error, so a
  // partly checked id never escapes.
  if (id.code < 1 || id.code > 4) return fail(E::InvalidDeviceIdCode);
  if (!is_accepted_conformity_level(id.conformity_level)) return fail(E::ParseError);
  return ClientResponse{id};
}

Result<ClientResponse> decode_fifo(const PduView& pdu) {
  const auto data = pdu.payload();
  if (data.size() < 4) return fail(E::InvalidPduLength);
  // The layout is a u16 byte count, a u16 FIFO count, then the values. A count of 3 needs byte
  // count 8 and a payload of 10 bytes.
  const std::uint16_t byte_count = read_u16(data, 0);
  if (byte_count != data.size() - 2) return fail(E::InvalidAduLength);
  const std::uint16_t count = read_u16(data, 2);
  if (2 * std::size_t{count} + 2 != byte_count) return fail(E::ParseError);
  if (count > kMaxFifoCount) return fail(E::BufferLenMissmatch);
  FifoQueue fifo;
  fifo.count = count;
  for (std::size_t i = 0; i < count; ++i) fifo.values[i] = read_u16(data, 4 + 2 * i);
  return ClientResponse{fifo};
}

Result<ClientResponse> decode_diagnostics(const PduView& pdu) {
  const auto data = pdu.payload();
  // The payload is a u16 sub-function followed by whole u16 words, so any odd size is rejected.
  if (data.size() < 2 || data.size() % 2 != 0) return fail(E::InvalidPduLength);
  const std::uint16_t sub = read_u16(data, 0);
  if (!is_known_diagnostics_sub_function(sub)) return fail(E::ReservedSubFunction, sub);
  ClientResponse::Diagnostics diag{};
  diag.sub_function = sub;
  for (std::size_t i = 2; i < data.size(); i += 2) diag.data.push(read_u16(data, i));
  return ClientResponse{diag};
}

}  // namespace

bool is_known_diagnostics_sub_function(std::uint16_t sub) {
  // Accepts sub-functions 0x00..0x04, 0x0A..0x12 and 0x14. Everything else fails as reserved in
  // decode_diagnostics.
  return sub <= 0x04 || (sub >= 0x0A && sub <= 0x12) || sub == 0x14;
}

Result<std::size_t> write_request_pdu(std::span<std::uint8_t> out,
                                      const Request::Body& request) {
  // The writer sees at most kPduCapacity bytes. An encoding that runs past them sets overflow,
  // checked after the whole body is written.
  Writer w(out.first(std::min(out.size(), kPduCapacity)));
  if (auto s = encode_body(w, request); !s) return std::unexpected(s.error());
  if (w.overflow()) return fail(E::BufferLenMissmatch);
  // The size includes the function code byte.
  return w.pos();
}

Status encode_request_pdu(PduBytes& out, const Request::Body& request) {
  // out.size changes only on success, so a failed encode leaves the previous size.
  auto size = write_request_pdu(out.items, request);
  if (!size) return std::unexpected(size.error());
  out.size = *size;
  return {};
}

namespace {

// The echo of a write: what a single write set, or the run a multiple write covered.
Result<ClientResponse> decode_write_echo(FunctionCode function, std::span<const std::uint8_t> data) {
  // Every write echo is exactly two u16 values: the address, then the written value or the
  // quantity covered.
  if (data.size() != 4) return fail(E::InvalidPduLength);
  const std::uint16_t first = read_u16(data, 0), second = read_u16(data, 2);
  switch (function) {
    case FunctionCode::WriteSingleCoil: {
      Coils run = *Coils::create(first, 1);
      // The coil counts as on only for 0xFF00.
      run.set_bit(0, second == 0xFF00);
      return ClientResponse{run};
    }
    case FunctionCode::WriteSingleRegister:
      return ClientResponse{ClientResponse::SingleRegister{first, second}};
    case FunctionCode::WriteMultipleCoils: {
      auto run = Coils::create(first, second);
      if (!run) return std::unexpected(run.error());
      return ClientResponse{*run};
    }
    // decode_response_pdu passes only the four write codes, so this branch sees
    // WriteMultipleRegisters alone.
    default: {  // WriteMultipleRegisters
      auto run = Registers::create(first, second);
      if (!run) return std::unexpected(run.error());
      return ClientResponse{*run};
    }
  }
}

Result<ClientResponse> decode_event_log(const PduView& pdu) {
  auto bytes = byte_counted(pdu);
  if (!bytes) return std::unexpected(bytes.error());
  // The status, event count and message count take 6 bytes. Whatever follows is the event list.
  if (bytes->size() < 6) return fail(E::InvalidByteCount);
  ClientResponse::CommEventLog log{};
  log.status = read_u16(*bytes, 0);
  log.event_count = read_u16(*bytes, 2);
  log.message_count = read_u16(*bytes, 4);
  log.events.assign(bytes->subspan(6));
  return ClientResponse{log};
}

Result<ClientResponse> decode_server_id(const PduView& pdu) {
  auto bytes = byte_counted(pdu);
  if (!bytes) return std::unexpected(bytes.error());
  ClientResponse::ServerId id{};
  id.bytes.assign(*bytes);
  return ClientResponse{id};
}

Result<ClientResponse> decode_encapsulated(const PduView& pdu) {
  const auto data = pdu.payload();
  if (data.empty()) return fail(E::InvalidPduLength);
  // MEI type 14 goes to the device identification decoder. CANopen data is kept whole, and any
  // other type fails as reserved.
  if (data[0] == kMeiDeviceIdentification) return decode_device_identification(pdu);
  if (data[0] != kMeiCanOpen) return fail(E::ReservedSubFunction, data[0]);
  ClientResponse::EncapsulatedInterface mei{};
  mei.mei_type = kMeiCanOpen;
  mei.data.assign(data.subspan(1));
  return ClientResponse{mei};
}

Result<ClientResponse> decode_registers(const PduView& pdu, bool input) {
  auto run = decode_register_run(pdu);
  if (!run) return std::unexpected(run.error());
  // Input registers are wrapped in their own type, so check_response and attach_request_context
  // can tell them apart from holding registers.
  return input ? ClientResponse{ClientResponse::InputRegisters{*run}} : ClientResponse{*run};
}

}  // namespace

Result<ClientResponse> decode_response_pdu(const PduView& pdu) {
  // An exception answer always becomes an error that carries its code, whatever function it names.
  if (pdu.is_exception) return fail(E::ModbusException, pdu.exception_code);
  const auto data = pdu.payload();
  const auto function = static_cast<FunctionCode>(pdu.function_code);
  switch (function) {
    case FunctionCode::ReadCoils:
      return decode_bits<Coils>(pdu);
    case FunctionCode::ReadDiscreteInputs:
      return decode_bits<DiscreteInputs>(pdu);
    case FunctionCode::ReadHoldingRegisters:
    // The read/write response carries the read part only, so it decodes like a holding register
    // read.
    case FunctionCode::ReadWriteMultipleRegisters:
      return decode_registers(pdu, false);
    case FunctionCode::ReadInputRegisters:
      return decode_registers(pdu, true);
    case FunctionCode::WriteSingleCoil:
    case FunctionCode::WriteSingleRegister:
    case FunctionCode::WriteMultipleCoils:
    case FunctionCode::WriteMultipleRegisters:
      return decode_write_echo(function, data);
    case FunctionCode::MaskWriteRegister:
      // The echoed masks, like the write-file-record echo below, are not read back.
      return ClientResponse{ClientResponse::MaskWriteRegister{}};
    case FunctionCode::ReadExceptionStatus:
      if (data.size() != 1) return fail(E::InvalidPduLength);
      return ClientResponse{ClientResponse::ExceptionStatus{data[0]}};
    case FunctionCode::Diagnostics:
      return decode_diagnostics(pdu);
    case FunctionCode::GetCommEventCounter:
      if (data.size() != 4) return fail(E::InvalidPduLength);
      return ClientResponse{ClientResponse::CommEventCounter{read_u16(data, 0), read_u16(data, 2)}};
    case FunctionCode::GetCommEventLog:
      return decode_event_log(pdu);
    case FunctionCode::ReportServerId:
      return decode_server_id(pdu);
    case FunctionCode::ReadFileRecord:
      return decode_file_records(pdu);
    case FunctionCode::WriteFileRecord:
      return ClientResponse{ClientResponse::FileRecordWritten{}};
    case FunctionCode::ReadFifoQueue:
      return decode_fifo(pdu);
    case FunctionCode::EncapsulatedInterfaceTransport:
      return decode_encapsulated(pdu);
    default:
      // Decoded PDUs only carry the nineteen codes; anything else is not a response of ours.
      return fail(E::UnsupportedFunction, pdu.function_code);
  }
}

namespace {

template <typename Run>
ClientResponse rebase_bits(ClientResponse response, const Run& decoded, std::uint16_t address,
                           std::uint16_t quantity) {
  auto run = Run::create(address, quantity);
  // If the rebased run cannot be built or filled, the response comes back unchanged, still at
  // address 0 with a whole-byte quantity. Reading 10 coils at 100 turns 16 bits at 0 into 10 bits
  // at 100.
  if (!run || !run->fill_packed(decoded.packed(), quantity)) return response;
  return ClientResponse{*run};
}

std::optional<Registers> rebase_registers(const Registers& decoded, std::uint16_t address,
                                          std::uint16_t quantity) {
  auto run = Registers::create(address, quantity);
  // Returns nullopt on failure, so the caller keeps the decoded run at address 0.
  if (!run || !run->fill(decoded.values, quantity)) return std::nullopt;
  return *run;
}

}  // namespace

std::uint8_t function_code_of(const Request::Body& request) {
  static constexpr auto kCodes = function_codes_of<Request::Body>();
  // Raw carries its own code. Every other alternative maps to its code through a table indexed by
  // the variant's position.
  if (const auto* raw = std::get_if<Request::Raw>(&request)) return raw->function;
  return kCodes[request.index()];
}

// Records what check_response and attach_request_context need: the kind, the read's address and
// quantity, and the function code. Requests other than reads and Raw keep a default context with
// only the code.
RequestContext request_context(const Request& request) {
  using K = RequestContext::Kind;
  RequestContext context =
      std::visit(Overloaded{
                     [](const Request::ReadCoils& r) {
                       return RequestContext{K::ReadCoils, 0, r.address, r.quantity};
                     },
                     [](const Request::ReadDiscreteInputs& r) {
                       return RequestContext{K::ReadDiscreteInputs, 0, r.address, r.quantity};
                     },
                     [](const Request::ReadHoldingRegisters& r) {
                       return RequestContext{K::ReadHoldingRegisters, 0, r.address, r.quantity};
                     },
                     [](const Request::ReadInputRegisters& r) {
                       return RequestContext{K::ReadInputRegisters, 0, r.address, r.quantity};
                     },
                     [](const Request::ReadWriteMultipleRegisters& r) {
                       return RequestContext{K::ReadWriteMultipleRegisters, 0, r.read_address,
                                             r.read_quantity};
                     },
                     [](const Request::ReadFifoQueue& r) {
                       // The FIFO context stores the pointer address, so the decoded queue can be
                       // tagged with it.
                       return RequestContext{K::ReadFifoQueue, 0, r.pointer_address, 0};
                     },
                     [](const Request::Raw& r) {
                       // Rebuilds the raw request as a PDU, function code then data, so
                       // raw_request_context can parse it like bytes off the wire.
                       std::array<std::uint8_t, kPduCapacity> bytes{};
                       bytes[0] = r.function;
                       const auto data = r.data.view();
                       std::copy(data.begin(), data.end(), bytes.begin() + 1);
                       return raw_request_context({bytes.data(), data.size() + 1});
                     },
                     [](const auto&) { return RequestContext{}; },
                 },
                 request.body);
  context.function_code = function_code_of(request.body);
  return context;
}

RequestContext raw_request_context(std::span<const std::uint8_t> pdu) {
  using K = RequestContext::Kind;
  // Kind stays Raw. An empty PDU gives function code 0, and any PDU that does not decode as a
  // known request keeps known false.
  RequestContext context{K::Raw, pdu.empty() ? std::uint8_t{0} : pdu[0]};
  auto decoded = view_pdu(pdu, Functions::Known);
  if (!decoded || decoded->is_exception) return context;
  auto request = decode_request(0, 0, *decoded);
  if (!request) return context;
  context.known = true;
  // Only the five reads set shape, address and quantity. Other known requests leave shape at its
  // default, which check_response treats as nothing to compare.
  auto read = [&](K shape, std::uint16_t address, std::uint16_t quantity) {
    context.shape = shape;
    context.address = address;
    context.quantity = quantity;
  };
  using R = Request;
  std::visit(Overloaded{
                 [&](const R::ReadCoils& r) { read(K::ReadCoils, r.address, r.quantity); },
                 [&](const R::ReadDiscreteInputs& r) {
                   read(K::ReadDiscreteInputs, r.address, r.quantity);
                 },
                 [&](const R::ReadHoldingRegisters& r) {
                   read(K::ReadHoldingRegisters, r.address, r.quantity);
                 },
                 [&](const R::ReadInputRegisters& r) {
                   read(K::ReadInputRegisters, r.address, r.quantity);
                 },
                 [&](const R::ReadWriteMultipleRegisters& r) {
                   read(K::ReadWriteMultipleRegisters, r.read_address, r.read_quantity);
                 },
                 [](const auto&) {},
             },
             request->body);
  return context;
}

Status check_raw_answer(const PduView& answer, const RequestContext& request) {
  // A mismatched function code fails first, so an answer to a different request is never decoded.
  if (answer.function_code != request.function_code) return fail(E::UnexpectedResponse);
  if (answer.is_exception)
    return answer.payload().size() == 1 ? Status{} : fail(E::InvalidPduLength);
  // An unknown raw request has no decoder, so its matching answer passes unchecked.
  if (!request.known) return {};
  auto response = decode_response_pdu(answer);
  if (!response) return std::unexpected(response.error());
  RequestContext shaped = request;
  // check_response switches on kind, so the parsed read shape stands in for Raw here.
  shaped.kind = request.shape;
  return check_response(*response, shaped);
}

Status check_response(const ClientResponse& response, const RequestContext& request) {
  using K = RequestContext::Kind;
  const auto& body = response.body;
  // want is the requested quantity; got stays 0 until the body's run is found.
  std::size_t got = 0, want = request.quantity;
  switch (request.kind) {
    case K::ReadCoils:
    case K::ReadDiscreteInputs:
      // Bits come in whole bytes: compare bytes, not bits.
      if (const auto* coils = std::get_if<Coils>(&body))
        got = coils->quantity;
      else if (const auto* inputs = std::get_if<DiscreteInputs>(&body))
        got = inputs->quantity;
      else
        return {};
      got = (got + 7) / 8;
      want = (want + 7) / 8;
      break;
    case K::ReadHoldingRegisters:
    case K::ReadWriteMultipleRegisters:
      if (const auto* regs = std::get_if<Registers>(&body))
        got = regs->quantity;
      else
        return {};
      break;
    case K::ReadInputRegisters:
      if (const auto* input = std::get_if<ClientResponse::InputRegisters>(&body))
        got = input->run.quantity;
      else
        return {};
      break;
    default:
      return {};
  }
  // For example, a read of 10 holding registers answered with 8 fails here with InvalidByteCount.
  if (got != want) return fail(E::InvalidByteCount);
  return {};
}

// Moves decoded reads from address 0 to the requested address and quantity, but only when the
// body's type matches the request's kind. Anything else passes through unchanged.
ClientResponse attach_request_context(ClientResponse response, const RequestContext& request) {
  using K = RequestContext::Kind;
  auto& body = response.body;
  if (auto* coils = std::get_if<Coils>(&body)) {
    if (request.kind == K::ReadCoils)
      return rebase_bits(std::move(response), *coils, request.address, request.quantity);
  } else if (auto* inputs = std::get_if<DiscreteInputs>(&body)) {
    if (request.kind == K::ReadDiscreteInputs)
      return rebase_bits(std::move(response), *inputs, request.address, request.quantity);
  } else if (auto* regs = std::get_if<Registers>(&body)) {
    if (request.kind == K::ReadHoldingRegisters || request.kind == K::ReadWriteMultipleRegisters)
      if (auto run = rebase_registers(*regs, request.address, request.quantity)) *regs = *run;
  } else if (auto* input = std::get_if<ClientResponse::InputRegisters>(&body)) {
    if (request.kind == K::ReadInputRegisters)
      if (auto run = rebase_registers(input->run, request.address, request.quantity))
        input->run = *run;
  } else if (auto* fifo = std::get_if<FifoQueue>(&body)) {
    // The FIFO answer carries no pointer address, so it is copied from the request.
    if (request.kind == K::ReadFifoQueue) fifo->pointer_address = request.address;
  }
  return response;
}

}  // namespace tessaly::core
