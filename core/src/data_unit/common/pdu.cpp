// PDU decoding and encoding, function-code lookups and unit-id rules.
#include "data_unit/common/pdu.hpp"

#include <algorithm>
#include <cstring>

namespace tessaly::core {

namespace {
// The table is indexed by function byte and is true for each plain code. Every plain code is below
// 128, so each one fits an index.
constexpr std::array<bool, 128> make_plain_table() {
  std::array<bool, 128> table{};
  for (FunctionCode code : kPlainFunctionCodes) table[static_cast<std::uint8_t>(code)] = true;
  return table;
}
constexpr std::array<bool, 128> kPlain = make_plain_table();
}  // namespace

bool is_plain_function_code(std::uint8_t byte) {
  // The bound keeps the index in range and makes every exception-form byte false.
  return byte < 128 && kPlain[byte];
}

Result<FunctionCode> function_code_from_byte(std::uint8_t byte) {
  // The lookup ignores the exception bit, but the cast keeps the original byte, so 0x83 yields
  // ReadHoldingRegistersException. The error payload is the byte as given.
  if (is_plain_function_code(requested_function_byte(byte))) return static_cast<FunctionCode>(byte);
  return fail(CoreErrorKind::UnsupportedFunction, byte);
}

bool is_exception_member(FunctionCode code) {
  return is_exception_function_byte(static_cast<std::uint8_t>(code));
}

FunctionCode exception_member(FunctionCode code) {
  return static_cast<FunctionCode>(exception_function_byte(static_cast<std::uint8_t>(code)));
}

Result<UnitId> validate_unit_id(UnitId unit) {
  // Broadcast is tested first: 0 gives InvalidBroadcastAddress, and 248..255 give
  // InvalidSlaveAddress.
  if (unit == kBroadcastUnit) return fail(CoreErrorKind::InvalidBroadcastAddress);
  if (unit > kMaxIndividualUnit) return fail(CoreErrorKind::InvalidSlaveAddress);
  return unit;
}

UnitId received_unit(UnitId raw) {
  return raw <= kMaxIndividualUnit ? raw : UnitId{255};
}

// Code 0 is rejected under both Known and Any, and the error payload is the stripped code. The
// data is everything after the first byte, the exception code included. For example, 0x83 0x02
// gives code 3, is_exception true, exception_code 2 and data {0x02}.
Result<PduView> view_pdu(std::span<const std::uint8_t> bytes, Functions accepted) {
  if (bytes.empty()) return fail(CoreErrorKind::InvalidPduLength);
  const std::uint8_t first = bytes[0];
  const bool exception = is_exception_function_byte(first);
  if (exception && bytes.size() == 1) return fail(CoreErrorKind::InvalidPduLength);
  const std::uint8_t code = requested_function_byte(first);
  const bool known = accepted == Functions::Known ? is_plain_function_code(code) : code != 0;
  if (!known) return fail(CoreErrorKind::UnsupportedFunction, code);
  const auto data = bytes.subspan(1);
  if (data.size() > kPduDataCapacity) return fail(CoreErrorKind::InvalidPduLength);
  return PduView{code, exception, exception ? bytes[1] : std::uint8_t{0}, data};
}

// view_pdu caps the data at 252 bytes, so data_len fits in its byte. memcpy is skipped for empty
// data.
Result<Pdu> decode_pdu(std::span<const std::uint8_t> bytes, Functions accepted) {
  auto view = view_pdu(bytes, accepted);
  if (!view) return std::unexpected(view.error());
  Pdu pdu;
  pdu.function_code = view->function_code;
  pdu.is_exception = view->is_exception;
  pdu.exception_code = view->exception_code;
  pdu.data_len = static_cast<std::uint8_t>(view->data.size());
  if (!view->data.empty()) std::memcpy(pdu.data.data(), view->data.data(), view->data.size());
  return pdu;
}

// exception_code is not written separately. The payload goes out as it stands, and decode_pdu
// keeps the exception code byte in the data, so decoded bytes encode back unchanged.
Result<PduBytes> encode_pdu(const Pdu& pdu) {
  PduBytes out;
  const auto first =
      pdu.is_exception ? exception_function_byte(pdu.function_code) : pdu.function_code;
  if (!out.push(first) || !out.append(pdu.payload()))
    return fail(CoreErrorKind::BufferLenMissmatch);
  return out;
}

}  // namespace tessaly::core
