// RTU frame sizing from function codes and byte counts.
#include "data_unit/common/rtu_size.hpp"

#include "data_unit/common/frame.hpp"
#include "data_unit/common/records.hpp"

namespace tessaly::core {

namespace {

using State = RtuFrameSize::State;
using F = FunctionCode;

// Both sentinels carry size 0; a size means something only in the Known state.
constexpr RtuFrameSize kIncomplete{State::Incomplete, 0};
constexpr RtuFrameSize kUnsizable{State::Unsizable, 0};

RtuFrameSize known(std::size_t size) {
  // Longer frames cannot carry a PDU; the silence ends them and decoding refuses them.
  if (size > kMaxRtuFrame) return kUnsizable;
  return {State::Known, size};
}

// A frame whose byte count sits at `at` and which holds `fixed` bytes besides the counted ones.
RtuFrameSize counted(std::span<const std::uint8_t> received, std::size_t at, std::size_t fixed) {
  // The byte at index `at` exists only when at least at + 1 bytes have arrived, hence `<=`.
  if (received.size() <= at) return kIncomplete;
  // For Write Multiple Registers the count sits at 6 and fixed is 9 (address, function, four
  // header bytes, count, two CRC bytes): a count of 4 gives a 13-byte frame.
  return known(fixed + received[at]);
}

// Sub-function 0 echoes query data of any length; the others carry exactly one data word.
RtuFrameSize diagnostics(std::span<const std::uint8_t> received) {
  // The sub-function is the big-endian word at bytes 2 and 3, so both must have arrived.
  if (received.size() < 4) return kIncomplete;
  if (received[2] == 0 && received[3] == 0) return kUnsizable;
  // Eight bytes: address, function, sub-function word, one data word and the CRC.
  return known(8);
}

RtuFrameSize request_size(std::span<const std::uint8_t> received) {
  // received[1] is the function byte; a byte with the exception bit matches no case and falls to
  // Unsizable.
  switch (static_cast<F>(received[1])) {
    case F::ReadCoils:
    case F::ReadDiscreteInputs:
    case F::ReadHoldingRegisters:
    case F::ReadInputRegisters:
    case F::WriteSingleCoil:
    case F::WriteSingleRegister:
      // Address, function, two 16-bit fields and the CRC.
      return known(8);
    case F::ReadExceptionStatus:
    case F::GetCommEventCounter:
    case F::GetCommEventLog:
    case F::ReportServerId:
      // These requests carry no data: address, function and CRC.
      return known(4);
    case F::Diagnostics:
      return diagnostics(received);
    case F::WriteMultipleCoils:
    case F::WriteMultipleRegisters:
      return counted(received, 6, 9);
    case F::ReadFileRecord:
    case F::WriteFileRecord:
      // The byte count sits right after the function: address, function, count and CRC make the
      // five fixed bytes.
      return counted(received, 2, 5);
    case F::MaskWriteRegister:
      // Address, function, three words (address, AND mask, OR mask) and the CRC.
      return known(10);
    case F::ReadWriteMultipleRegisters:
      // Four words come before the count at index 10; address and function before them and the CRC
      // after the values make 13 fixed bytes.
      return counted(received, 10, 13);
    case F::ReadFifoQueue:
      // Only the FIFO pointer address follows the function.
      return known(6);
    case F::EncapsulatedInterfaceTransport:
      if (received.size() < 3) return kIncomplete;
      // Address, function, MEI type, read code, object id and CRC.
      return received[2] == kMeiDeviceIdentification ? known(7) : kUnsizable;
    default:
      return kUnsizable;
  }
}

// A device identification answer: eight bytes up to its object count, then each object's id,
// length and value.
RtuFrameSize device_identification_size(std::span<const std::uint8_t> received) {
  // Address, function, MEI type, read code, conformity level, more-follows, next object id and the
  // object count at index 7.
  constexpr std::size_t kObjectsStart = 8;
  if (received.size() < kObjectsStart) return kIncomplete;
  std::size_t end = kObjectsStart;
  // Each object's id and length byte must arrive before its size is known; one object of length 3
  // moves end from 8 to 13 and gives a 15-byte frame with the CRC.
  for (std::size_t objects = received[kObjectsStart - 1]; objects > 0; --objects) {
    if (received.size() < end + 2) return kIncomplete;
    end += 2 + std::size_t{received[end + 1]};
    // A claimed length past the largest frame stops the walk at once, before more objects are
    // read.
    if (end > kMaxRtuFrame) return kUnsizable;
  }
  return known(end + 2);
}

RtuFrameSize response_size(std::span<const std::uint8_t> received) {
  // Address, the function byte with its exception bit, the exception code and CRC; tested before
  // the switch because such a byte matches no case.
  if (is_exception_function_byte(received[1])) return known(5);
  switch (static_cast<F>(received[1])) {
    case F::ReadCoils:
    case F::ReadDiscreteInputs:
    case F::ReadHoldingRegisters:
    case F::ReadInputRegisters:
    case F::GetCommEventLog:
    case F::ReportServerId:
    case F::ReadFileRecord:
    case F::WriteFileRecord:
    case F::ReadWriteMultipleRegisters:
      // These answers carry their byte count right after the function, giving five fixed bytes
      // around the counted ones.
      return counted(received, 2, 5);
    case F::WriteSingleCoil:
    case F::WriteSingleRegister:
    case F::GetCommEventCounter:
    case F::WriteMultipleCoils:
    case F::WriteMultipleRegisters:
      // Each of these answers carries two words after the function.
      return known(8);
    case F::ReadExceptionStatus:
      return known(5);
    case F::Diagnostics:
      return diagnostics(received);
    case F::MaskWriteRegister:
      return known(10);
    case F::ReadFifoQueue:
      if (received.size() < 4) return kIncomplete;
      // This count is a 16-bit word at bytes 2 and 3: a count of 6 gives 6 + 6 = 12 bytes.
      return known(6 + read_u16(received, 2));
    case F::EncapsulatedInterfaceTransport:
      if (received.size() < 3) return kIncomplete;
      if (received[2] != kMeiDeviceIdentification) return kUnsizable;
      return device_identification_size(received);
    default:
      return kUnsizable;
  }
}

}  // namespace

RtuFrameSize rtu_frame_size(std::span<const std::uint8_t> received, FrameDirection direction) {
  // Both switches read the function byte at index 1.
  if (received.size() < 2) return kIncomplete;
  return direction == FrameDirection::Request ? request_size(received) : response_size(received);
}

bool rtu_crc_matches(std::span<const std::uint8_t> frame) {
  // The shortest frame is an address, a function byte and the CRC.
  if (frame.size() < 4) return false;
  const std::size_t body = frame.size() - 2;
  // The CRC travels low byte first.
  const std::uint16_t received = static_cast<std::uint16_t>(frame[body] | (frame[body + 1] << 8));
  return received == crc16(frame.first(body));
}

}  // namespace tessaly::core
