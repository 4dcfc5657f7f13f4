// TCP, RTU and ASCII frame codecs against the protocol's worked examples and limits.
#include <gtest/gtest.h>

#include <optional>

#include "data_unit/common/codec.hpp"
#include "hex.hpp"

namespace tessaly::core {
namespace {

using test::bytes_of;
using test::hex;

// The digit string "123456789" is the usual check input for a CRC. The six-byte message is a read
// of one register at unit 1, and its CRC and LRC are the trailer bytes used in the worked frames
// below. The LRC of no bytes is zero, because the sum of nothing negates to zero.
TEST(Checksums, CrcCheckValueAndLrc) {
  auto digits = bytes_of("123456789");
  EXPECT_EQ(crc16(digits), 0x4B37);
  auto message = hex("01 03 00 00 00 01");
  EXPECT_EQ(crc16(message), 0x0A84);
  EXPECT_EQ(lrc(message), 0xFB);
  EXPECT_EQ(lrc({}), 0x00);
}

using Encode = Status (*)(Frame&, TransactionId, UnitId, std::span<const std::uint8_t>);

// One row per framing: a name for failure messages, that codec's static encode taken through the
// shared Encode pointer type, and the exact bytes the frame must hold.
struct EncodeCase {
  const char* name;
  Encode encode;
  std::vector<std::uint8_t> expected;
};

// The same five-byte PDU, transaction id 0x1234 and unit 1 go through each codec. TCP puts the id
// first, then protocol 0 and a length of 6 (unit byte plus five PDU bytes). RTU and ASCII drop the
// id. RTU appends the CRC low byte first (0x0A84 becomes 84 0A). ASCII writes the LRC FB as text
// and ends with CR LF.
TEST(FrameEncode, ReadOneRegisterInEveryFraming) {
  const auto pdu = hex("03 00 00 00 01");
  const EncodeCase cases[] = {
      {"tcp", &TcpCodec::encode, hex("12 34 00 00 00 06 01 03 00 00 00 01")},
      {"rtu", &RtuCodec::encode, hex("01 03 00 00 00 01 84 0A")},
      {"ascii", &AsciiCodec::encode, bytes_of(":010300000001FB\r\n")},
  };
  for (const auto& c : cases) {
    Frame frame;
    ASSERT_TRUE(c.encode(frame, 0x1234, 1, pdu)) << c.name;
    EXPECT_EQ(test::to_vector(frame), c.expected) << c.name;
  }
}

// A PDU of 253 bytes is the largest each codec takes. RTU adds an address byte and two CRC bytes:
// 1 + 253 + 2 = 256. ASCII writes a colon, two digits for each of 255 bytes (address, PDU, LRC)
// and CR LF: 1 + 510 + 2 = 513. TCP adds a 7-byte header for 260. A 254th byte is refused.
TEST(FrameEncode, PduLimits) {
  std::vector<std::uint8_t> pdu(253, 0x10);
  for (auto [encode, size] : {std::pair{Encode{&RtuCodec::encode}, 256u},
                              std::pair{Encode{&AsciiCodec::encode}, 513u}}) {
    Frame frame;
    ASSERT_TRUE(encode(frame, 1, 1, pdu));
    EXPECT_EQ(frame.size, size);
  }
  Frame tcp;
  ASSERT_TRUE(TcpCodec::encode(tcp, 1, 1, pdu));
  EXPECT_EQ(tcp.size, 260u);
  pdu.push_back(0);
  Frame frame;
  EXPECT_EQ(TcpCodec::encode(frame, 1, 1, pdu).error(),
            CoreError(CoreErrorKind::InvalidPduLength));
}

// Each row holds raw frame bytes and the error kind expected after both the framing check and the
// PDU check.
struct DecodeCase {
  const char* name;
  std::vector<std::uint8_t> frame;
  CoreErrorKind error;  // Unexpected marks success
};

// The codec's framing checks, then the PDU's own.
template <typename Codec>
void run_decode_cases(std::span<const DecodeCase> cases) {
  // frame_pdu takes the decode result itself, so a framing error passes through unchanged and the
  // PDU is checked only when the framing held. The streamed message is built only when an
  // expectation fails, so adu.error() is read only when there is an error.
  for (const auto& c : cases) {
    auto view = Codec::decode(c.frame);
    auto adu = frame_pdu(view);
    if (c.error == CoreErrorKind::Unexpected) {
      EXPECT_TRUE(adu.has_value()) << c.name << ": " << error_text(adu.error()).view();
    } else {
      ASSERT_FALSE(adu.has_value()) << c.name;
      EXPECT_EQ(adu.error().kind, c.error) << c.name << ": " << error_text(adu.error()).view();
    }
  }
}

// Eight bytes is the shortest frame: a six-byte header, the unit and a function code. A protocol
// id other than 0 is refused. A length field that asks for more bytes than arrived, here 6 + 10 =
// 16 against 14, is refused. A length of 0 or 1 leaves no PDU. Bytes past the announced length are
// left unread.
TEST(FrameDecode, TcpCases) {
  const DecodeCase cases[] = {
      {"seven bytes", hex("00 01 00 00 00 01 01"), CoreErrorKind::InvalidAduLength},
      {"protocol id 1", hex("00 01 00 01 00 02 01 03"), CoreErrorKind::BasicParseError},
      {"short of length", hex("00 01 00 00 00 0A 01 03 00 00 00 01 00 00"),
       CoreErrorKind::InvalidPduLength},
      {"length zero", hex("00 01 00 00 00 00 01 03"), CoreErrorKind::InvalidPduLength},
      {"length one: empty pdu", hex("00 01 00 00 00 01 01 03"), CoreErrorKind::InvalidPduLength},
      {"unsupported function", hex("00 01 00 00 00 02 01 09"), CoreErrorKind::UnsupportedFunction},
      {"exact", hex("00 01 00 00 00 06 01 03 00 00 00 01"), CoreErrorKind::Unexpected},
      {"trailing bytes ignored", hex("00 01 00 00 00 06 01 03 00 00 00 01 AA BB"),
       CoreErrorKind::Unexpected},
  };
  run_decode_cases<TcpCodec>(cases);
}

// The length 6 covers the unit byte and the five PDU bytes. The payload leaves out the function
// code, which gives 4 bytes. received_unit turns 0xF8 into 255.
TEST(FrameDecode, TcpHeaderFieldsAndTrailingBytes) {
  auto frame = hex("BE EF 00 00 00 06 F8 03 00 00 00 01 AA BB");
  auto view = TcpCodec::decode(frame);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->transaction_id, 0xBEEF);
  EXPECT_EQ(view->pdu().size() + 1, 6u);  // the length field counts the unit id and the PDU
  EXPECT_EQ(view->unit, 0xF8);            // not checked by the codec
  EXPECT_EQ(received_unit(view->unit), 255);
  EXPECT_EQ(frame_pdu(view)->payload().size(), 4u);
}

// read_mbap_header needs seven bytes, the six header bytes and the unit id, so six bytes are
// refused. The length 0xFFFF passes unchecked as well.
TEST(MbapHeader, FieldsAsTheyArrive) {
  auto header = read_mbap_header(hex("BE EF 00 05 FF FF F8 03"));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->transaction_id, 0xBEEF);
  EXPECT_EQ(header->protocol_id, 5);  // not checked: a reader may want the id of any frame
  EXPECT_EQ(header->length, 0xFFFF);
  EXPECT_EQ(header->unit_id, 0xF8);
  EXPECT_EQ(read_mbap_header(hex("BE EF 00 00 00 01")).error(),
            CoreError(CoreErrorKind::InvalidAduLength));
}

// The size a frame announces is known from its sixth byte on, before the unit id arrives.
TEST(MbapHeader, AnnouncedFrameSize) {
  // A size of nullopt with Unexpected means the size is not known yet.
  struct Case {
    const char* name;
    const char* bytes;
    std::optional<std::size_t> size;
    CoreErrorKind error;  // Unexpected marks success
  };
  // The announced size is 6 + length, so length 1 gives 7. 0x01FB is 507, which meets the limit of
  // 507 passed below and gives 513. 0x01FC is 508, one past the limit, and is refused. Fewer than
  // six bytes give no size, and extra bytes do not change it.
  const Case cases[] = {
      {"nothing yet", "", std::nullopt, CoreErrorKind::Unexpected},
      {"five bytes", "00 01 00 00 00", std::nullopt, CoreErrorKind::Unexpected},
      {"length 1", "00 01 00 00 00 01", 7, CoreErrorKind::Unexpected},
      {"length at the limit", "00 01 00 00 01 FB", 513, CoreErrorKind::Unexpected},
      {"more bytes than announced", "00 01 00 00 00 02 01 03 00 01", 8, CoreErrorKind::Unexpected},
      {"length 0", "00 01 00 00 00 00", std::nullopt, CoreErrorKind::InvalidDataLen},
      {"past the limit", "00 01 00 00 01 FC", std::nullopt, CoreErrorKind::BufferTooSmall},
  };
  for (const auto& c : cases) {
    auto size = mbap_frame_size(hex(c.bytes), 507);
    if (c.error != CoreErrorKind::Unexpected) {
      ASSERT_FALSE(size) << c.name;
      EXPECT_EQ(size.error(), CoreError(c.error)) << c.name;
      continue;
    }
    ASSERT_TRUE(size) << c.name;
    EXPECT_EQ(*size, c.size) << c.name;
  }
}

// Builds a valid RTU frame around a body by appending its CRC low byte first, as RtuCodec::encode
// does. For "01 03 00 00 00 01" this appends 84 0A.
std::vector<std::uint8_t> rtu(std::string_view body) {
  auto bytes = hex(body);
  const auto crc = crc16(bytes);
  bytes.push_back(static_cast<std::uint8_t>(crc));
  bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
  return bytes;
}

// The CRC is checked before the address: address 248 with a bad CRC reports ChecksumError. With a
// good CRC it reports InvalidSlaveAddress. Address 0 and address 247 both pass. An exception
// answer such as 83 02 is a valid frame.
TEST(FrameDecode, RtuCases) {
  const DecodeCase cases[] = {
      {"worked example", hex("01 03 00 00 00 01 84 0A"), CoreErrorKind::Unexpected},
      {"crc bytes swapped", hex("01 03 00 00 00 01 0A 84"), CoreErrorKind::ChecksumError},
      {"three bytes", hex("01 03 00"), CoreErrorKind::InvalidAduLength},
      {"address 248", rtu("F8 03 00 00 00 01"), CoreErrorKind::InvalidSlaveAddress},
      {"address 248 bad crc", hex("F8 03 00 00 00 01 00 00"), CoreErrorKind::ChecksumError},
      {"broadcast", rtu("00 06 00 01 00 02"), CoreErrorKind::Unexpected},
      {"address 247", rtu("F7 03 00 00 00 01"), CoreErrorKind::Unexpected},
      {"exception", rtu("01 83 02"), CoreErrorKind::Unexpected},
      {"unsupported", rtu("01 09 00"), CoreErrorKind::UnsupportedFunction},
  };
  run_decode_cases<RtuCodec>(cases);
  const auto frame = hex("01 03 00 00 00 01 84 0A");
  auto view = RtuCodec::decode(frame);  // a view into `frame`
  ASSERT_TRUE(view);
  EXPECT_EQ(view->unit, 1);
  EXPECT_EQ(view->transaction_id, 0);
  EXPECT_EQ(frame_pdu(view)->function_code, 3);
  EXPECT_EQ(frame_pdu(view)->payload().size(), 4u);
}

// Hex digits in either case are accepted. A frame shorter than nine characters fails on length
// before any digit is read. The colon must come first and CR must come before LF. In "address 248"
// the LRC 04 is correct (F8 + 03 + 01 = 0xFC, negated 0x04), so the address rule is the one that
// fails.
TEST(FrameDecode, AsciiCases) {
  const DecodeCase cases[] = {
      {"worked example", bytes_of(":010300000001FB\r\n"), CoreErrorKind::Unexpected},
      {"lower case", bytes_of(":010300000001fb\r\n"), CoreErrorKind::Unexpected},
      {"eight characters", bytes_of(":0107F\r\n"), CoreErrorKind::InvalidAduLength},
      {"nine characters, shortest frame", bytes_of(":0107F8\r\n"), CoreErrorKind::Unexpected},
      {"bad digit", bytes_of(":01030000000GFB\r\n"), CoreErrorKind::BasicParseError},
      {"odd digits", bytes_of(":010300000001F\r\n"), CoreErrorKind::BasicParseError},
      {"lf cr", bytes_of(":010300000001FB\n\r"), CoreErrorKind::BasicParseError},
      {"no colon", bytes_of(";010300000001FB\r\n"), CoreErrorKind::BasicParseError},
      {"bad lrc", bytes_of(":010300000001FA\r\n"), CoreErrorKind::ChecksumError},
      {"address 248",
       bytes_of(":F80300000001"
                "04\r\n"),
       CoreErrorKind::InvalidSlaveAddress},
  };
  run_decode_cases<AsciiCodec>(cases);
}

// 260 bytes plus their LRC make 261 binary bytes, which the codec refuses as BufferTooSmall.
// Address 1 and function 0x10 make the first bytes plausible.
TEST(FrameDecode, AsciiBinaryLimit) {
  // 261 binary bytes with a valid LRC: too many for the collector.
  std::vector<std::uint8_t> binary(260, 0);
  binary[0] = 1;
  binary[1] = 0x10;
  binary.push_back(lrc(binary));
  std::string text = ":";
  const char* digits = "0123456789ABCDEF";
  // Each byte becomes its high nibble digit, then its low nibble digit, in upper case.
  for (auto b : binary) text += {digits[b >> 4], digits[b & 15]};
  text += "\r\n";
  auto frame = bytes_of(text);
  EXPECT_EQ(AsciiCodec::decode(frame).error().kind, CoreErrorKind::BufferTooSmall);
}

}  // namespace
}  // namespace tessaly::core
