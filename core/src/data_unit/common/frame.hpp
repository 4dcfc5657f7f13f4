// What the frame codecs of Modbus TCP (MBAP), RTU (CRC-16) and ASCII (LRC) share: sizes,
// checksums, the MBAP header and the views of received frames. The codecs are in codec.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "data_unit/common/pdu.hpp"

namespace tessaly::core {

inline constexpr std::size_t kMbapHeaderSize = 7;
// The MBAP length field ends at this byte and counts the bytes after it.
inline constexpr std::size_t kMbapLengthEnd = 6;
inline constexpr std::size_t kMaxTcpFrame = kMbapHeaderSize + kPduCapacity;  // 260
inline constexpr std::size_t kMaxRtuFrame = 1 + kPduCapacity + 2;            // 256
inline constexpr std::size_t kMaxAsciiBinary = 260;

// Modbus CRC-16 (initial 0xFFFF, reflected polynomial 0xA001), table-driven.
std::uint16_t crc16(std::span<const std::uint8_t> bytes);
// Two's complement of the 8-bit sum.
std::uint8_t lrc(std::span<const std::uint8_t> bytes);

// The MBAP header at the start of a TCP frame, its fields as they arrived (none is checked).
// Errors: InvalidAduLength when fewer than kMbapHeaderSize (7) bytes are given.
Result<MbapHeader> read_mbap_header(std::span<const std::uint8_t> bytes);

// The size of the whole TCP frame at the start of `bytes`, as its length field announces it;
// nullopt while the first kMbapLengthEnd (6) bytes are not all there.
// Errors: InvalidDataLen for a length field of 0 (the frame would end before its unit id);
// BufferTooSmall for a length field above `max_length`.
Result<std::optional<std::size_t>> mbap_frame_size(std::span<const std::uint8_t> bytes,
                                                   std::uint16_t max_length);

// A received frame taken apart by its codec: the unit as it arrived (not checked on TCP), the
// transaction id (0 on a serial line) and the PDU's bytes, read where they lie in the frame.
struct FrameView {
  UnitId unit = 0;
  TransactionId transaction_id = 0;
  std::span<const std::uint8_t> pdu_bytes;

  std::span<const std::uint8_t> pdu() const { return pdu_bytes; }
};

// An ASCII frame carries its bytes as text: its view holds them, decoded (address, PDU, LRC).
struct AsciiFrameView {
  UnitId unit = 0;
  TransactionId transaction_id = 0;
  FixedVec<std::uint8_t, kMaxAsciiBinary> binary;

  std::span<const std::uint8_t> pdu() const { return {binary.items.data() + 1, binary.size - 2}; }
};

}  // namespace tessaly::core
