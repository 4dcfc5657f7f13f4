// The Modbus data unit, function and exception codes, and unit ids.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "data_unit/common/buffer.hpp"
#include "data_unit/common/error.hpp"

namespace tessaly::core {

inline constexpr std::size_t kPduDataCapacity = 252;
inline constexpr std::size_t kPduCapacity = kPduDataCapacity + 1;

enum class FunctionCode : std::uint8_t {
  ReadCoils = 0x01,
  ReadDiscreteInputs = 0x02,
  ReadHoldingRegisters = 0x03,
  ReadInputRegisters = 0x04,
  WriteSingleCoil = 0x05,
  WriteSingleRegister = 0x06,
  ReadExceptionStatus = 0x07,
  Diagnostics = 0x08,
  GetCommEventCounter = 0x0B,
  GetCommEventLog = 0x0C,
  WriteMultipleCoils = 0x0F,
  WriteMultipleRegisters = 0x10,
  ReportServerId = 0x11,
  ReadFileRecord = 0x14,
  WriteFileRecord = 0x15,
  MaskWriteRegister = 0x16,
  ReadWriteMultipleRegisters = 0x17,
  ReadFifoQueue = 0x18,
  EncapsulatedInterfaceTransport = 0x2B,
  ReadCoilsException = 0x81,
  ReadDiscreteInputsException = 0x82,
  ReadHoldingRegistersException = 0x83,
  ReadInputRegistersException = 0x84,
  WriteSingleCoilException = 0x85,
  WriteSingleRegisterException = 0x86,
  ReadExceptionStatusException = 0x87,
  DiagnosticsException = 0x88,
  GetCommEventCounterException = 0x8B,
  GetCommEventLogException = 0x8C,
  WriteMultipleCoilsException = 0x8F,
  WriteMultipleRegistersException = 0x90,
  ReportServerIdException = 0x91,
  ReadFileRecordException = 0x94,
  WriteFileRecordException = 0x95,
  MaskWriteRegisterException = 0x96,
  ReadWriteMultipleRegistersException = 0x97,
  ReadFifoQueueException = 0x98,
  EncapsulatedInterfaceTransportException = 0xAB,
};

constexpr std::uint8_t to_byte(FunctionCode code) {
  return static_cast<std::uint8_t>(code);
}

// The nineteen plain function codes, in wire order.
inline constexpr std::array<FunctionCode, 19> kPlainFunctionCodes = {
    FunctionCode::ReadCoils,
    FunctionCode::ReadDiscreteInputs,
    FunctionCode::ReadHoldingRegisters,
    FunctionCode::ReadInputRegisters,
    FunctionCode::WriteSingleCoil,
    FunctionCode::WriteSingleRegister,
    FunctionCode::ReadExceptionStatus,
    FunctionCode::Diagnostics,
    FunctionCode::GetCommEventCounter,
    FunctionCode::GetCommEventLog,
    FunctionCode::WriteMultipleCoils,
    FunctionCode::WriteMultipleRegisters,
    FunctionCode::ReportServerId,
    FunctionCode::ReadFileRecord,
    FunctionCode::WriteFileRecord,
    FunctionCode::MaskWriteRegister,
    FunctionCode::ReadWriteMultipleRegisters,
    FunctionCode::ReadFifoQueue,
    FunctionCode::EncapsulatedInterfaceTransport,
};

// True for the nineteen plain codes (bit 0x80 clear).
bool is_plain_function_code(std::uint8_t byte);
// Any of the thirty-eight members.
// Errors: UnsupportedFunction(byte) when the byte, exception bit aside, is not a plain code.
Result<FunctionCode> function_code_from_byte(std::uint8_t byte);
bool is_exception_member(FunctionCode code);
// The member valued code | 0x80; defined for plain members (an exception member maps to itself).
FunctionCode exception_member(FunctionCode code);

enum class ExceptionCode : std::uint8_t {
  IllegalFunction = 0x01,
  IllegalDataAddress = 0x02,
  IllegalDataValue = 0x03,
  ServerDeviceFailure = 0x04,
  Acknowledge = 0x05,
  ServerDeviceBusy = 0x06,
  MemoryParityError = 0x08,
  GatewayPathUnavailable = 0x0A,
  GatewayTargetDeviceFailedToRespond = 0x0B,
};

// The exception form, computed here alone: the function code byte of an exception answer to
// `function_code` (the exception bit set), whether a function code byte is such an answer's, and
// the request's function code an exception answer's byte stands for.
constexpr std::uint8_t exception_function_byte(std::uint8_t function_code) {
  return static_cast<std::uint8_t>(function_code | 0x80);
}
constexpr bool is_exception_function_byte(std::uint8_t byte) { return (byte & 0x80) != 0; }
constexpr std::uint8_t requested_function_byte(std::uint8_t answer_function_code) {
  return static_cast<std::uint8_t>(answer_function_code & 0x7F);
}
// The two bytes of an exception answer: its function code byte and `code`.
constexpr std::array<std::uint8_t, 2> exception_pdu(std::uint8_t function_code,
                                                    ExceptionCode code) {
  return {exception_function_byte(function_code), static_cast<std::uint8_t>(code)};
}

using UnitId = std::uint8_t;
using TransactionId = std::uint16_t;

inline constexpr UnitId kBroadcastUnit = 0;
inline constexpr UnitId kMaxIndividualUnit = 247;

// Every client request checks its unit first.
// Errors: InvalidBroadcastAddress for 0; InvalidSlaveAddress for 248..=255.
Result<UnitId> validate_unit_id(UnitId unit);
// Unit of a received frame: 0 stays 0, 1..=247 stay, anything else reads as 255.
UnitId received_unit(UnitId raw);

// A PDU read where its bytes lie (in a received frame): the fields decode_pdu checks, and the
// data as a view, not a copy.
struct PduView {
  std::uint8_t function_code = 0;
  bool is_exception = false;
  std::uint8_t exception_code = 0;
  std::span<const std::uint8_t> data;

  std::span<const std::uint8_t> payload() const { return data; }
};

struct Pdu {
  std::uint8_t function_code = 0;
  bool is_exception = false;
  std::uint8_t exception_code = 0;
  std::uint8_t data_len = 0;
  std::array<std::uint8_t, kPduDataCapacity> data{};

  std::span<const std::uint8_t> payload() const { return {data.data(), data_len}; }
  operator PduView() const {  // NOLINT: a PDU is readable wherever a view is
    return {function_code, is_exception, exception_code, payload()};
  }
};

using PduBytes = FixedVec<std::uint8_t, kPduCapacity>;

// Which function codes a decoder accepts: the nineteen it knows, or any of 1..127 (the answer to
// a raw request, whose function the core need not know).
enum class Functions : std::uint8_t { Known, Any };

// Function code (exception bit and code split off) and data of a PDU's bytes.
// Errors: InvalidPduLength when empty, when an exception form lacks its code, or when the data
// passes kPduDataCapacity (252) bytes; UnsupportedFunction(code) when the code, exception bit
// aside, is not one of `accepted`.
Result<Pdu> decode_pdu(std::span<const std::uint8_t> bytes, Functions accepted = Functions::Known);
// The same checks, the data left where it lies.
Result<PduView> view_pdu(std::span<const std::uint8_t> bytes,
                         Functions accepted = Functions::Known);
// Errors: BufferLenMissmatch when data_len passes kPduDataCapacity.
Result<PduBytes> encode_pdu(const Pdu& pdu);

// The framing a serial line is configured with; where the line is opened it picks the line's
// codec (serial_codec in codec.hpp).
enum class SerialMode : std::uint8_t { Rtu = 0, Ascii = 1 };

struct MbapHeader {
  TransactionId transaction_id = 0;
  std::uint16_t protocol_id = 0;
  std::uint16_t length = 0;
  UnitId unit_id = 0;
};

}  // namespace tessaly::core
