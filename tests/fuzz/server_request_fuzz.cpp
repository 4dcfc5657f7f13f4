// Server request decoding (decode_request): any PDU gives a request or an error, a decoded request
// stays inside its buffers, and one the client side can express re-encodes to the same bytes.
//
// Input: the unit id, the transaction id (big-endian), then the PDU bytes as received.
#include <optional>
#include <variant>

#include "data_unit/common/overloaded.hpp"
#include "fuzz_support.hpp"

using namespace tessaly::core;
using tessaly::fuzz::check;
using tessaly::fuzz::same_bytes;
using Q = Request;
using R = Request;

namespace {

WordList words_of(std::span<const std::uint8_t> bytes) {
  WordList out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) check(out.push(read_u16(bytes, i)));
  return out;
}

// The client request that says the same thing, when there is one. The server decoder is lenient
// where the client encoder is not (surplus data after fixed fields, any non-0xFF00 coil value
// read as off, byte counts that disagree with quantities), so those have no counterpart.
std::optional<R::Body> as_client_request(const Q& request, const Pdu& pdu) {
  const auto data = pdu.payload();
  return std::visit(
      Overloaded{
          [&](const Q::ReadCoils& r) -> std::optional<R::Body> {
            return R::ReadCoils{r.address, r.quantity};
          },
          [&](const Q::ReadDiscreteInputs& r) -> std::optional<R::Body> {
            return R::ReadDiscreteInputs{r.address, r.quantity};
          },
          [&](const Q::ReadHoldingRegisters& r) -> std::optional<R::Body> {
            return R::ReadHoldingRegisters{r.address, r.quantity};
          },
          [&](const Q::ReadInputRegisters& r) -> std::optional<R::Body> {
            return R::ReadInputRegisters{r.address, r.quantity};
          },
          [&](const Q::WriteSingleCoil& r) -> std::optional<R::Body> {
            const std::uint16_t value = read_u16(data, 2);
            if (value != 0xFF00 && value != 0x0000) return std::nullopt;
            return R::WriteSingleCoil{r.address, r.state};
          },
          [&](const Q::WriteSingleRegister& r) -> std::optional<R::Body> {
            return R::WriteSingleRegister{r.address, r.value};
          },
          [&](const Q::WriteMultipleCoils& r) -> std::optional<R::Body> {
            // The bytes as they came: padding bits past the last coil are sent as they are.
            if (r.quantity == 0 || r.quantity > kMaxBitRun) return std::nullopt;
            if ((std::size_t{r.quantity} + 7) / 8 != r.bytes.size) return std::nullopt;
            return R::WriteMultipleCoils{r.address, r.quantity, r.bytes};
          },
          [&](const Q::WriteMultipleRegisters& r) -> std::optional<R::Body> {
            if (2 * std::size_t{r.quantity} != r.bytes.size) return std::nullopt;
            return *write_registers_request(r.address, words_of(r.bytes.view()).view());
          },
          [&](const Q::MaskWriteRegister& r) -> std::optional<R::Body> {
            return R::MaskWriteRegister{r.address, r.and_mask, r.or_mask};
          },
          [&](const Q::ReadWriteMultipleRegisters& r) -> std::optional<R::Body> {
            if (2 * std::size_t{r.write_quantity} != r.bytes.size) return std::nullopt;
            return *read_write_request(r.read_address, r.read_quantity, r.write_address,
                                       words_of(r.bytes.view()).view());
          },
          [&](const Q::ReadExceptionStatus&) -> std::optional<R::Body> {
            if (!data.empty()) return std::nullopt;
            return R::ReadExceptionStatus{};
          },
          [&](const Q::Diagnostics& r) -> std::optional<R::Body> {
            if (data.size() != 4) return std::nullopt;
            const std::uint16_t word = r.word();
            return *diagnostics_request(r.sub_function, {&word, 1});
          },
          [&](const Q::GetCommEventCounter&) -> std::optional<R::Body> {
            if (!data.empty()) return std::nullopt;
            return R::GetCommEventCounter{};
          },
          [&](const Q::GetCommEventLog&) -> std::optional<R::Body> {
            if (!data.empty()) return std::nullopt;
            return R::GetCommEventLog{};
          },
          [&](const Q::ReportServerId&) -> std::optional<R::Body> {
            if (!data.empty()) return std::nullopt;
            return R::ReportServerId{};
          },
          [&](const Q::EncapsulatedInterfaceTransport& r) -> std::optional<R::Body> {
            R::EncapsulatedInterfaceTransport out{r.mei_type, {}};
            check(out.data.assign(r.data.view()));
            return out;
          },
          [&](const Q::ReadFifoQueue& r) -> std::optional<R::Body> {
            return R::ReadFifoQueue{r.pointer_address};
          },
          [&](const Q::ReadFileRecord& r) -> std::optional<R::Body> {
            R::ReadFileRecord out{};
            for (const auto& sub : r.items.view())
              if (!out.add(sub.file_number, sub.record_number, sub.record_length))
                return std::nullopt;
            return out;
          },
          [&](const Q::WriteFileRecord& r) -> std::optional<R::Body> {
            R::WriteFileRecord out{};
            for (const auto& sub : r.items.view()) {
              const WordList values = words_of(r.values_of(sub));
              if (!out.add(sub.file_number, sub.record_number, sub.record_length, values.view()))
                return std::nullopt;
            }
            return out;
          },
          [&](const Q::Raw& r) -> std::optional<R::Body> { return R::Raw{r.function, r.data}; },
      },
      request.body);
}

// Sizes and slices a decoded request promises its users.
void check_request(const Q& request, const Pdu& pdu) {
  const auto data = pdu.payload();
  std::visit(Overloaded{
                 [&](const Q::WriteMultipleCoils& r) {
                   check(r.bytes.size + 5 == data.size() && r.bytes.size == data[4]);
                 },
                 [&](const Q::WriteMultipleRegisters& r) {
                   check(r.bytes.size + 5 == data.size() && r.bytes.size == data[4]);
                 },
                 [&](const Q::ReadWriteMultipleRegisters& r) {
                   check(r.bytes.size + 9 == data.size() && r.bytes.size == data[8]);
                 },
                 [&](const Q::ReadFileRecord& r) {
                   check(!r.items.empty() && r.items.size <= kMaxFileSubRequests);
                   check(7 * r.items.size + 1 == data.size());
                   for (const auto& sub : r.items.view()) check(sub.record_length > 0);
                 },
                 [&](const Q::WriteFileRecord& r) {
                   check(!r.items.empty() && r.items.size <= kMaxFileSubRequests);
                   check(same_bytes(r.request.view(), data));
                   std::size_t next = 1;  // after the byte count, each header, then values
                   for (const auto& sub : r.items.view()) {
                     next += 7;
                     check(sub.record_length > 0 && sub.first_byte == next);
                     next += 2 * std::size_t{sub.record_length};
                     check(next <= r.request.size);
                     check(r.values_of(sub).size() == 2 * std::size_t{sub.record_length});
                     check(r.run_of(sub).size() == sub.record_length);
                   }
                   check(next == r.request.size);
                 },
                 [&](const Q::EncapsulatedInterfaceTransport& r) {
                   check(r.mei_type == data[0] && same_bytes(r.data.view(), data.subspan(1)));
                 },
                 [](const auto&) {},
             },
             request.body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tessaly::fuzz::Reader in({data, size});
  const UnitId unit = in.u8();
  const TransactionId transaction_id = in.u16();
  auto pdu = decode_pdu(in.rest());
  if (!pdu) return 0;

  auto request = decode_request(unit, transaction_id, *pdu);
  // An exception PDU is an answer, never a request.
  if (pdu->is_exception) check(!request.has_value());
  if (!request) {
    tessaly::fuzz::check_error(request.error());
    return 0;
  }
  check(request->unit == unit && request->transaction_id == transaction_id);
  check(function_code_of(*request) == pdu->function_code);
  check_request(*request, *pdu);

  if (pdu->is_exception) return 0;
  // A request the client could have sent comes out of the client encoder byte for byte.
  bool client_sends = false;
  if (auto body = as_client_request(*request, *pdu)) {
    PduBytes encoded;
    if (encode_request_pdu(encoded, *body)) {
      client_sends = true;
      check(same_bytes(encoded.view(), tessaly::fuzz::wire_bytes(*pdu).view()));
    }
  }
  // The server's quantity limits are the client's: it refuses exactly what the client would not
  // send, so no request of ours is answered with exception 3.
  const bool limited = std::visit(Overloaded{
                                      [](const Q::ReadCoils&) { return true; },
                                      [](const Q::ReadDiscreteInputs&) { return true; },
                                      [](const Q::ReadHoldingRegisters&) { return true; },
                                      [](const Q::ReadInputRegisters&) { return true; },
                                      [](const Q::WriteMultipleCoils&) { return true; },
                                      [](const Q::WriteMultipleRegisters&) { return true; },
                                      [](const Q::ReadWriteMultipleRegisters&) { return true; },
                                      [](const auto&) { return false; },
                                  },
                                  request->body);
  auto limits = check_request_limits(*request);
  if (limited)
    check(limits.has_value() == client_sends);
  else
    check(limits.has_value());
  if (!limits) tessaly::fuzz::check_error(limits.error());

  // Whatever was asked, an exception answer to it reaches the client as that exception.
  Frame answer;
  const ServerResponse refusal{
      ServerResponse::Exception{static_cast<FunctionCode>(pdu->function_code), 0x02}};
  check(TcpCodec::encode_response(answer, refusal, transaction_id, unit).has_value());
  auto tagged = TcpCodec::decode_response(answer.view());
  check(tagged.has_value() && tagged->transaction_id == transaction_id);
  check(tagged->unit == received_unit(unit));
  check(!tagged->response &&
        tagged->response.error() == CoreError(CoreErrorKind::ModbusException, 0x02));
  return 0;
}
