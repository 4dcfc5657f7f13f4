// Server side: request decoding and response encoding.
#include "data_unit/common/codec.hpp"
#include "data_unit/common/overloaded.hpp"

namespace tessaly::core {

namespace {

using E = CoreErrorKind;
using Request = core::Request;

struct AddressPair {
  std::uint16_t first, second;
};

Result<AddressPair> exactly_four(std::span<const std::uint8_t> data) {
  // Exactly four: trailing bytes are refused, not ignored.
  if (data.size() != 4) return fail(E::InvalidPduLength);
  return AddressPair{read_u16(data, 0), read_u16(data, 2)};
}

// Writes of multiple coils or registers: address, quantity, byte count, bytes.
template <typename Out>
Result<Request::Body> decode_multiple_write(std::span<const std::uint8_t> data) {
  // The byte count sits at index 4, so the data must reach past it.
  if (data.size() <= 4) return fail(E::InvalidPduLength);
  // The count must cover exactly the bytes after the five header bytes; whether it fits the
  // quantity is left to check_request_limits.
  if (std::size_t{data[4]} + 5 != data.size()) return fail(E::InvalidByteCount);
  Request::Body body{std::in_place_type<Out>, read_u16(data, 0), read_u16(data, 2)};
  std::get<Out>(body).bytes.assign(data.subspan(5));
  return body;
}

Result<Request::Body> decode_read_file_record(std::span<const std::uint8_t> data) {
  if (data.size() < 8) return fail(E::InvalidPduLength);
  const std::size_t byte_count = data[0];
  // Each sub-request is seven bytes (reference type, file number, record number, record length);
  // 245 bounds the list at 35 of them.
  if (byte_count + 1 != data.size() || byte_count > 245 || byte_count % 7 != 0)
    return fail(E::InvalidByteCount);
  Request::ReadFileRecord out{};
  // The walk starts after the byte count and steps one sub-request at a time.
  for (std::size_t pos = 1; pos < data.size(); pos += 7) {
    // One sub-request with another reference type refuses the whole request.
    if (data[pos] != kFileReferenceType) return fail(E::InvalidValue);
    const FileReadSubRequest sub{read_u16(data, pos + 1), read_u16(data, pos + 3),
                                 read_u16(data, pos + 5)};
    if (sub.record_length == 0) return fail(E::InvalidQuantity);
    out.items.push(sub);
  }
  return Request::Body{out};
}

// The request's data is kept as it came (a device echoes it); the sub-requests point into it.
Result<Request::Body> decode_write_file_record(std::span<const std::uint8_t> data) {
  // The smallest request: the count, one seven-byte header and one value word.
  if (data.size() < 10) return fail(E::InvalidPduLength);
  const std::size_t byte_count = data[0];
  if (byte_count + 1 != data.size() || byte_count > 251) return fail(E::InvalidByteCount);
  Request::Body body{std::in_place_type<Request::WriteFileRecord>};
  auto& out = std::get<Request::WriteFileRecord>(body);
  std::size_t pos = 1;
  while (pos < data.size()) {
    if (data.size() - pos < 7) return fail(E::InvalidPduLength);
    if (data[pos] != kFileReferenceType) return fail(E::InvalidValue);
    FileWriteSubRequest sub{read_u16(data, pos + 1), read_u16(data, pos + 3),
                            read_u16(data, pos + 5), static_cast<std::uint16_t>(pos + 7)};
    if (sub.record_length == 0) return fail(E::InvalidQuantity);
    const std::size_t value_bytes = 2 * std::size_t{sub.record_length};
    // Values reaching past the data are a byte count error, not a short PDU.
    if (pos + 7 + value_bytes > data.size()) return fail(E::InvalidByteCount);
    // A full list refuses the request rather than dropping sub-requests.
    if (!out.items.push(sub)) return fail(E::BufferLenMissmatch);
    // The next sub-request follows this one's values: a record length of 2 advances pos by 11.
    pos += 7 + value_bytes;
  }
  if (out.items.empty()) return fail(E::InvalidPduLength);
  // The whole data, byte count included, is kept, so the value offsets stored above count from its
  // first byte.
  out.request.assign(data);
  return body;
}

// The requests whose fields are an address and a quantity (or a value).
Result<Request::Body> decode_pair_request(FunctionCode function,
                                          std::span<const std::uint8_t> data) {
  auto p = exactly_four(data);
  if (!p) return std::unexpected(p.error());
  switch (function) {
    case FunctionCode::ReadCoils:
      return Request::Body{Request::ReadCoils{p->first, p->second}};
    case FunctionCode::ReadDiscreteInputs:
      return Request::Body{Request::ReadDiscreteInputs{p->first, p->second}};
    case FunctionCode::ReadHoldingRegisters:
      return Request::Body{Request::ReadHoldingRegisters{p->first, p->second}};
    case FunctionCode::ReadInputRegisters:
      return Request::Body{Request::ReadInputRegisters{p->first, p->second}};
    case FunctionCode::WriteSingleCoil:
      return Request::Body{Request::WriteSingleCoil{
          p->first, p->second == 0xFF00 ? CoilState::On : CoilState::Off}};
    // decode_body sends only the six pair functions here, so the default serves
    // WriteSingleRegister.
    default:  // WriteSingleRegister
      return Request::Body{Request::WriteSingleRegister{p->first, p->second}};
  }
}

Result<Request::Body> decode_read_write(std::span<const std::uint8_t> data) {
  // Four words and the byte count come before the values.
  if (data.size() < 9) return fail(E::InvalidPduLength);
  // The count must match exactly the bytes after those nine.
  if (std::size_t{data[8]} + 9 != data.size()) return fail(E::InvalidByteCount);
  Request::Body body{std::in_place_type<Request::ReadWriteMultipleRegisters>, read_u16(data, 0),
                     read_u16(data, 2), read_u16(data, 4), read_u16(data, 6)};
  std::get<Request::ReadWriteMultipleRegisters>(body).bytes.assign(data.subspan(9));
  return body;
}

// A sub-function and at least one data word; all the data is kept.
Result<Request::Body> decode_diagnostics(std::span<const std::uint8_t> data) {
  // The sub-function word and at least one data word.
  if (data.size() < 4) return fail(E::InvalidPduLength);
  Request::Body body{std::in_place_type<Request::Diagnostics>, read_u16(data, 0)};
  // Every byte after the sub-function is kept, whatever its length.
  std::get<Request::Diagnostics>(body).data.assign(data.subspan(2));
  return body;
}

Result<Request::Body> decode_encapsulated(std::span<const std::uint8_t> data) {
  // The MEI type byte must be present; the rest is kept unchecked.
  if (data.empty()) return fail(E::InvalidPduLength);
  Request::EncapsulatedInterfaceTransport out{data[0], {}};
  out.data.assign(data.subspan(1));
  return Request::Body{out};
}

// Only a frame decoded with Functions::Any carries a function the core does not name.
Result<Request::Body> decode_raw(const PduView& pdu) {
  // Function 0 is refused, its code attached to the error.
  if (pdu.function_code == 0) return fail(E::UnsupportedFunction, pdu.function_code);
  Request::Raw raw{pdu.function_code, {}};
  raw.data.assign(pdu.payload());
  return Request::Body{raw};
}

Result<Request::Body> decode_body(const PduView& pdu) {
  const auto data = pdu.payload();
  // A byte naming no enumerator still converts and reaches the default case.
  const auto function = static_cast<FunctionCode>(pdu.function_code);
  switch (function) {
    case FunctionCode::ReadCoils:
    case FunctionCode::ReadDiscreteInputs:
    case FunctionCode::ReadHoldingRegisters:
    case FunctionCode::ReadInputRegisters:
    case FunctionCode::WriteSingleCoil:
    case FunctionCode::WriteSingleRegister:
      return decode_pair_request(function, data);
    case FunctionCode::WriteMultipleCoils:
      return decode_multiple_write<Request::WriteMultipleCoils>(data);
    case FunctionCode::WriteMultipleRegisters:
      return decode_multiple_write<Request::WriteMultipleRegisters>(data);
    case FunctionCode::MaskWriteRegister:
      // Address, AND mask and OR mask, nothing more.
      if (data.size() != 6) return fail(E::InvalidPduLength);
      return Request::Body{
          Request::MaskWriteRegister{read_u16(data, 0), read_u16(data, 2), read_u16(data, 4)}};
    case FunctionCode::ReadWriteMultipleRegisters:
      return decode_read_write(data);
    case FunctionCode::ReadExceptionStatus:
      // These four requests carry no fields; payload bytes are ignored.
      return Request::Body{Request::ReadExceptionStatus{}};
    case FunctionCode::GetCommEventCounter:
      return Request::Body{Request::GetCommEventCounter{}};
    case FunctionCode::GetCommEventLog:
      return Request::Body{Request::GetCommEventLog{}};
    case FunctionCode::ReportServerId:
      return Request::Body{Request::ReportServerId{}};
    case FunctionCode::Diagnostics:
      return decode_diagnostics(data);
    case FunctionCode::ReadFifoQueue:
      // Only the FIFO pointer address.
      if (data.size() != 2) return fail(E::InvalidPduLength);
      return Request::Body{Request::ReadFifoQueue{read_u16(data, 0)}};
    case FunctionCode::EncapsulatedInterfaceTransport:
      return decode_encapsulated(data);
    case FunctionCode::ReadFileRecord:
      return decode_read_file_record(data);
    case FunctionCode::WriteFileRecord:
      return decode_write_file_record(data);
    default:
      return decode_raw(pdu);
  }
}

using Response = ServerResponse;

// The fields after the function code, one overload per response. Responses without a
// kFunction write their function code themselves.
Status write_fields(Writer&, const Response::Nothing&) {
  // A response with nothing to send cannot be encoded.
  return fail(E::Unexpected);
}
Status write_fields(Writer& w, const Response::ByteCounted& r) {
  // A size of 256 or more cannot be written in the one-byte count; sizes of 252 to 255 fit the
  // count but are refused as too big.
  if (r.bytes.size >= 256) return fail(E::InvalidByteCount);
  if (r.bytes.size > 251) return fail(E::BufferTooSmall);
  // This response carries its own function code, written before the count.
  w.u8(r.function_code), w.u8(static_cast<std::uint8_t>(r.bytes.size));
  w.bytes(r.bytes.view());
  return {};
}
Status write_fields(Writer& w, const Response::CoilEcho& r) {
  w.u16(r.address), w.u16(r.value);
  return {};
}
Status write_fields(Writer& w, const Response::RegisterEcho& r) {
  w.u16(r.address), w.u16(r.value);
  return {};
}
Status write_fields(Writer& w, const Response::TwoFieldEcho& r) {
  // One type serves both multiple writes, so it carries its function code.
  w.u8(r.function_code), w.u16(r.first), w.u16(r.second);
  return {};
}
Status write_fields(Writer& w, const Response::MaskWriteEcho& r) {
  w.u16(r.address), w.u16(r.and_mask), w.u16(r.or_mask);
  return {};
}
Status write_fields(Writer& w, const Response::Exception& r) {
  // An exception member is refused before exception_member maps a plain function to its exception
  // counterpart.
  if (is_exception_member(r.function)) return fail(E::InvalidFunctionCode);
  w.u8(to_byte(exception_member(r.function))), w.u8(r.code);
  return {};
}
Status write_fields(Writer& w, const Response::RawException& r) {
  // The raw code gets its exception bit set here.
  w.u8(exception_function_byte(r.function_code)), w.u8(r.code);
  return {};
}
Status write_fields(Writer& w, const Response::RawAnswer& r) {
  w.u8(r.function_code), w.bytes(r.data.view());
  return {};
}
Status write_fields(Writer& w, const Response::StatusByte& r) {
  w.u8(r.function_code), w.u8(r.value);
  return {};
}
Status write_fields(Writer& w, const Response::DiagnosticsEcho& r) {
  w.u16(r.sub_function), w.u16(r.data);
  return {};
}
Status write_fields(Writer& w, const Response::FifoData& r) {
  // The byte count goes out as a 16-bit word before the bytes.
  if (r.bytes.size > 250) return fail(E::BufferTooSmall);
  w.u16(static_cast<std::uint16_t>(r.bytes.size)), w.bytes(r.bytes.view());
  return {};
}
Status write_fields(Writer& w, const Response::DeviceIdentification& r) {
  const auto list = r.objects.view();
  std::size_t count = 0;
  // Walks the id, length, value triples to count objects and check each value ends inside the
  // list: [id, 2, a, b] moves pos from 0 to 4 with count 1.
  for (std::size_t pos = 0; pos < list.size(); ++count) {
    if (pos + 2 > list.size()) return fail(E::InvalidPduLength);
    pos += 2 + std::size_t{list[pos + 1]};
    if (pos > list.size()) return fail(E::InvalidPduLength);
  }
  // The count must fit its single byte.
  if (count > 255) return fail(E::InvalidPduLength);
  // Seven bytes precede the objects: function, MEI type, read code, conformity, more-follows, next
  // id and count.
  if (7 + list.size() > kPduCapacity) return fail(E::BufferTooSmall);
  w.u8(kMeiDeviceIdentification), w.u8(r.code), w.u8(r.conformity_level);
  // More-follows goes out as 0xFF or 0x00.
  w.u8(r.more_follows ? 0xFF : 0x00), w.u8(r.next_object_id);
  w.u8(static_cast<std::uint8_t>(count));
  w.bytes(list);
  return {};
}
Status write_fields(Writer& w, const Response::FileRecordEcho& r) {
  // The echo repeats the kept request data byte for byte.
  w.bytes(r.request.view());
  return {};
}

Status encode_body(Writer& w, const ServerResponse::Body& body) {
  return std::visit(
      [&](const auto& r) -> Status {
        using T = std::decay_t<decltype(r)>;
        // A type with kFunction gets its code written here, before its fields; the others write it
        // in write_fields.
        if constexpr (requires { T::kFunction; }) w.u8(to_byte(T::kFunction));
        return write_fields(w, r);
      },
      body);
}

}  // namespace

Status check_request_limits(const Request& request) {
  auto within = [](std::uint16_t quantity, std::uint16_t max) -> Status {
    // Zero and anything above the maximum are both InvalidQuantity.
    if (quantity == 0 || quantity > max) return fail(E::InvalidQuantity);
    return {};
  };
  auto counted = [&](std::uint16_t quantity, std::uint16_t max, std::size_t bytes,
                     std::size_t expected) -> Status {
    if (auto s = within(quantity, max); !s) return s;
    // The bytes held must equal what the quantity needs.
    if (bytes != expected) return fail(E::InvalidByteCount);
    return {};
  };
  return std::visit(
      Overloaded{
          [&](const Request::ReadCoils& r) { return within(r.quantity, 2000); },
          [&](const Request::ReadDiscreteInputs& r) { return within(r.quantity, 2000); },
          [&](const Request::ReadHoldingRegisters& r) { return within(r.quantity, 125); },
          [&](const Request::ReadInputRegisters& r) { return within(r.quantity, 125); },
          [&](const Request::WriteMultipleCoils& r) {
            // One bit per coil, rounded up to whole bytes: 10 coils need 2 bytes.
            return counted(r.quantity, 1968, r.bytes.size, (std::size_t{r.quantity} + 7) / 8);
          },
          [&](const Request::WriteMultipleRegisters& r) {
            // Two bytes per register: 123 registers need 246.
            return counted(r.quantity, 123, r.bytes.size, 2 * std::size_t{r.quantity});
          },
          [&](const Request::ReadWriteMultipleRegisters& r) {
            if (auto s = within(r.read_quantity, 125); !s) return s;
            // The read side is checked first; its failure is the one returned.
            return counted(r.write_quantity, 121, r.bytes.size, 2 * std::size_t{r.write_quantity});
          },
          [](const auto&) -> Status { return {}; },
      },
      request.body);
}

std::uint8_t function_code_of(const Request& request) {
  return function_code_of(request.body);
}

Result<Request> decode_request(UnitId unit, TransactionId transaction_id,
                                     const PduView& pdu) {
  // A PDU with the exception bit is an answer; taking it as a request would serve 0x83 as 0x03.
  if (pdu.is_exception) return fail(E::InvalidFunctionCode);
  auto body = decode_body(pdu);
  if (!body) return std::unexpected(body.error());
  return Request{unit, std::move(*body), transaction_id};
}

Result<std::size_t> write_response_pdu(std::span<std::uint8_t> out,
                                       const ServerResponse& response) {
  // The writer never goes past kPduCapacity, however large `out` is.
  Writer w(out.first(std::min(out.size(), kPduCapacity)));
  if (auto s = encode_body(w, response.body); !s) return std::unexpected(s.error());
  // The writer marks an overflow rather than failing each write, so one check after encoding keeps
  // a cut-short PDU from being returned as a size.
  if (w.overflow()) return fail(E::BufferLenMissmatch);
  return w.pos();
}

Status encode_response_pdu(PduBytes& out, const ServerResponse& response) {
  // The PDU is written into the whole storage; size is set only after success, so a failure leaves
  // it as it was.
  auto size = write_response_pdu(out.items, response);
  if (!size) return std::unexpected(size.error());
  out.size = *size;
  return {};
}

std::optional<ServerResponse> write_echo(const Request& request) {
  using Q = Request;
  using S = ServerResponse;
  // Only the write requests have an echo; every other request gives nullopt.
  return std::visit(
      [&](const auto& r) -> std::optional<S> {
        using T = std::decay_t<decltype(r)>;
        // On echoes as 0xFF00, Off as 0.
        if constexpr (std::is_same_v<T, Q::WriteSingleCoil>)
          return S{S::CoilEcho{r.address,
                               static_cast<std::uint16_t>(r.state == CoilState::On ? 0xFF00 : 0)}};
        else if constexpr (std::is_same_v<T, Q::WriteSingleRegister>)
          return S{S::RegisterEcho{r.address, r.value}};
        else if constexpr (std::is_same_v<T, Q::WriteMultipleCoils> ||
                           std::is_same_v<T, Q::WriteMultipleRegisters>)
          return S{S::TwoFieldEcho{to_byte(T::kFunction), r.address, r.quantity}};
        else if constexpr (std::is_same_v<T, Q::MaskWriteRegister>)
          return S{S::MaskWriteEcho{r.address, r.and_mask, r.or_mask}};
        else
          return std::nullopt;
      },
      request.body);
}

}  // namespace tessaly::core
