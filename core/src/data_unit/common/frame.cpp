// Frame codecs for Modbus TCP, RTU and ASCII.
#include "data_unit/common/frame.hpp"

#include <array>
#include <cstring>

#include "data_unit/common/codec.hpp"

#include "data_unit/common/rtu_size.hpp"

namespace tessaly::core {

namespace {

// Each table entry is the CRC contribution of one byte value. The byte's eight bits are shifted
// out to the right, and the reflected polynomial is XORed in whenever the bit leaving is 1. The
// table is built at compile time, so crc16 needs only one lookup per byte instead of eight bit
// steps.
constexpr std::array<std::uint16_t, 256> make_crc_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : (crc >> 1);
    table[i] = crc;
  }
  return table;
}
constexpr std::array<std::uint16_t, 256> kCrcTable = make_crc_table();

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Accepts hex digits in either case and returns 0..15. It returns -1 for any other byte, so
// callers must test for a negative value before combining two digits.
int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Each byte is XORed into the low byte of the running CRC, which picks a table entry, and the CRC
// is then shifted right by eight. An empty span returns the initial 0xFFFF.
std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : bytes)
    crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFF]);
  return crc;
}

// Negating the wrapping 8-bit sum makes all the bytes plus the LRC total 0 mod 256. For example,
// bytes 0x01 and 0x03 sum to 0x04, which gives an LRC of 0xFC, and 0x04 + 0xFC wraps to 0. No
// bytes give 0.
std::uint8_t lrc(std::span<const std::uint8_t> bytes) {
  std::uint8_t sum = 0;
  for (std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
  return static_cast<std::uint8_t>(-sum);
}

// The PDU goes where the codec keeps it; `pdu` may lie in `out` already.
template <typename Codec>
Status encode_in_place(Frame& out, TransactionId transaction_id, UnitId unit,
                       std::span<const std::uint8_t> pdu) {
  // The length is checked before anything moves, so a failed call leaves out untouched. Sealing
  // comes after the move: the header must not be overwritten by it, and the RTU CRC must cover the
  // bytes already in place.
  if (pdu.size() > kPduCapacity) return fail(CoreErrorKind::InvalidPduLength);
  // memmove tolerates a pdu that overlaps out.items. The call is skipped for an empty PDU, so a
  // possibly null data pointer never reaches it.
  if (!pdu.empty()) std::memmove(out.items.data() + Codec::kPduOffset, pdu.data(), pdu.size());
  Codec::seal(out, transaction_id, unit, pdu.size());
  return {};
}

Status TcpCodec::encode(Frame& out, TransactionId transaction_id, UnitId unit,
                        std::span<const std::uint8_t> pdu) {
  return encode_in_place<TcpCodec>(out, transaction_id, unit, pdu);
}

// The transaction id is followed by a protocol id of 0. The length counts the unit byte plus the
// PDU: a 5-byte PDU gives a length of 6 and an out.size of 7 + 5 = 12.
void TcpCodec::seal(Frame& out, TransactionId transaction_id, UnitId unit, std::size_t pdu_size) {
  Writer w(out.items);
  w.u16(transaction_id);
  w.u16(0);
  w.u16(static_cast<std::uint16_t>(pdu_size + 1));
  w.u8(unit);
  out.size = kMbapHeaderSize + pdu_size;
}

Result<FrameView> TcpCodec::decode(std::span<const std::uint8_t> frame) {
  // The frame needs the whole header plus at least one PDU byte; this also makes dereferencing
  // read_mbap_header's result below valid.
  if (frame.size() < kMbapHeaderSize + 1) return fail(CoreErrorKind::InvalidAduLength);
  const MbapHeader header = *read_mbap_header(frame);
  if (header.protocol_id != 0) return fail(CoreErrorKind::BasicParseError);
  // The length field counts the bytes after byte 6, so the frame ends at 6 + length. A length of 6
  // gives an end of 12 and a PDU at bytes 7..11. Any bytes past the end are ignored.
  const std::size_t end = kMbapLengthEnd + header.length;
  // A length of 0 would end the PDU before it starts.
  if (header.length == 0 || frame.size() < end) return fail(CoreErrorKind::InvalidPduLength);
  return FrameView{header.unit_id, header.transaction_id,
                   frame.subspan(kMbapHeaderSize, end - kMbapHeaderSize)};
}

Status RtuCodec::encode(Frame& out, TransactionId transaction_id, UnitId unit,
                        std::span<const std::uint8_t> pdu) {
  return encode_in_place<RtuCodec>(out, transaction_id, unit, pdu);
}

// The transaction id is unused. The CRC covers the address and PDU and is stored low byte first,
// after the PDU.
void RtuCodec::seal(Frame& out, TransactionId, UnitId unit, std::size_t pdu_size) {
  out.items[0] = unit;
  const std::size_t end = kPduOffset + pdu_size;
  const std::uint16_t crc = crc16({out.items.data(), end});
  out.items[end] = static_cast<std::uint8_t>(crc);
  out.items[end + 1] = static_cast<std::uint8_t>(crc >> 8);
  out.size = end + 2;
}

Result<FrameView> RtuCodec::decode(std::span<const std::uint8_t> frame) {
  // Four bytes is the smallest frame: an address, a function code and two CRC bytes. The CRC is
  // checked before the address, so a corrupted frame reports ChecksumError. Broadcast address 0
  // passes the address check.
  if (frame.size() < 4) return fail(CoreErrorKind::InvalidAduLength);
  if (!rtu_crc_matches(frame)) return fail(CoreErrorKind::ChecksumError);
  if (frame[0] > kMaxIndividualUnit) return fail(CoreErrorKind::InvalidSlaveAddress);
  return FrameView{frame[0], 0, frame.subspan(1, frame.size() - 3)};
}

// Reads the address byte without checking the CRC. An empty frame gives 0.
UnitId RtuCodec::address_of(std::span<const std::uint8_t> frame) {
  return frame.empty() ? 0 : frame[0];
}

Status AsciiCodec::encode(Frame& out, TransactionId, UnitId unit,
                          std::span<const std::uint8_t> pdu) {
  // The LRC is summed inline over the unit and PDU instead of calling lrc, so no contiguous buffer
  // is needed. Each byte becomes two uppercase hex digits, high nibble first. A 5-byte PDU takes 1
  // + 14 + 2 = 17 characters.
  if (pdu.size() > kPduCapacity) return fail(CoreErrorKind::InvalidPduLength);
  Writer w(out.items);
  std::uint8_t sum = unit;
  for (std::uint8_t b : pdu) sum = static_cast<std::uint8_t>(sum + b);
  const std::uint8_t check = static_cast<std::uint8_t>(-sum);
  auto hex = [&w](std::uint8_t b) {
    w.u8(static_cast<std::uint8_t>(kHexDigits[b >> 4]));
    w.u8(static_cast<std::uint8_t>(kHexDigits[b & 0x0F]));
  };
  w.u8(':');
  hex(unit);
  for (std::uint8_t b : pdu) hex(b);
  hex(check);
  w.u8('\r');
  w.u8('\n');
  // Overflow is tested once, after all writes. out.size is set only on success.
  if (w.overflow()) return fail(CoreErrorKind::BufferLenMissmatch);
  out.size = w.pos();
  return {};
}

Result<AsciiFrameView> AsciiCodec::decode(std::span<const std::uint8_t> frame) {
  const std::size_t n = frame.size();
  // The smallest frame is ':', then address, function and LRC as two hex characters each, then CR
  // LF, nine characters in all. The characters between ':' and CR LF must pair up. Together these
  // rules give at least three decoded bytes, so the indexing below stays in range.
  if (n <= 8) return fail(CoreErrorKind::InvalidAduLength);
  if (frame[0] != ':' || frame[n - 2] != '\r' || frame[n - 1] != '\n' || (n - 3) % 2 != 0)
    return fail(CoreErrorKind::BasicParseError);
  AsciiFrameView view;
  auto& binary = view.binary;
  // For n = 9 the loop runs at i = 1, 3 and 5, decoding the address, function and LRC. More
  // decoded bytes than kMaxAsciiBinary fail with BufferTooSmall.
  for (std::size_t i = 1; i + 1 < n - 2; i += 2) {
    const int hi = hex_value(frame[i]);
    const int lo = hex_value(frame[i + 1]);
    if (hi < 0 || lo < 0) return fail(CoreErrorKind::BasicParseError);
    if (!binary.push(static_cast<std::uint8_t>((hi << 4) | lo)))
      return fail(CoreErrorKind::BufferTooSmall);
  }
  // The last decoded byte is the LRC of all the bytes before it. The transaction id stays 0.
  const std::span<const std::uint8_t> message(binary.items.data(), binary.size - 1);
  if (binary[binary.size - 1] != lrc(message)) return fail(CoreErrorKind::ChecksumError);
  if (message[0] > kMaxIndividualUnit) return fail(CoreErrorKind::InvalidSlaveAddress);
  view.unit = message[0];
  return view;
}

// Parses the two hex digits after the first character, without checking the ':' or the LRC. It
// gives 0 when fewer than three characters are given or a digit is not hex.
UnitId AsciiCodec::address_of(std::span<const std::uint8_t> frame) {
  if (frame.size() < 3 || hex_value(frame[1]) < 0 || hex_value(frame[2]) < 0) return 0;
  return static_cast<UnitId>(hex_value(frame[1]) * 16 + hex_value(frame[2]));
}

// The transaction id is at byte 0, the protocol id at 2, the length at 4 and the unit at byte 6.
Result<MbapHeader> read_mbap_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kMbapHeaderSize) return fail(CoreErrorKind::InvalidAduLength);
  return MbapHeader{read_u16(bytes, 0), read_u16(bytes, 2), read_u16(bytes, 4), bytes[6]};
}

// Lets a stream reader learn a frame's full size once six bytes have arrived, before the unit byte
// has. A length of 6 gives 12.
Result<std::optional<std::size_t>> mbap_frame_size(std::span<const std::uint8_t> bytes,
                                                   std::uint16_t max_length) {
  if (bytes.size() < kMbapLengthEnd) return std::nullopt;
  const std::uint16_t length = read_u16(bytes, 4);
  if (length == 0) return fail(CoreErrorKind::InvalidDataLen);
  if (length > max_length) return fail(CoreErrorKind::BufferTooSmall);
  return kMbapLengthEnd + length;
}

}  // namespace tessaly::core
