// The three frame codecs as types: records framed in place agree with their PDU framed, views
// point into the frame they came from, and a serial line's codec follows its mode.
#include <gtest/gtest.h>

#include <vector>

#include "data_unit/common/codec.hpp"
#include "hex.hpp"

namespace tessaly::core {
namespace {

using test::hex;
using R = Request;
using S = ServerResponse;

std::vector<std::uint8_t> bytes(std::span<const std::uint8_t> view) {
  return {view.begin(), view.end()};
}

WordList words(std::size_t n) {
  WordList list;
  for (std::size_t i = 0; i < n; ++i) list.push(static_cast<std::uint16_t>(i + 1));
  return list;
}

// Short, longest and refused records: a PDU written straight into the frame must give the same
// bytes (or the same error) as the PDU built apart and then framed.
std::vector<R> requests() {
  return {
      R{0x11, R::ReadHoldingRegisters{0x6B, 3}},
      R{1, *read_write_request(0, 125, 0, words(121).view())},  // a 252-byte PDU
      R{247, *write_registers_request(5, words(123).view())},
      R{0, R::WriteSingleCoil{1, CoilState::On}},
      R{1, R::ReadCoils{0, 0}},                                  // InvalidQuantity
      R{1, *read_write_request(0, 1, 0, words(122).view())},  // BufferTooSmall
  };
}

std::vector<S> responses() {
  S::ByteCounted full{0x03, {}};
  for (int i = 0; i < 250; ++i) full.bytes.push(static_cast<std::uint8_t>(i));
  S::ByteCounted too_long{0x03, {}};
  for (int i = 0; i < 252; ++i) too_long.bytes.push(0);
  return {S{S::RegisterEcho{1, 3}}, S{S::Exception{FunctionCode::ReadCoils, 2}}, S{full},
          S{too_long} /* BufferTooSmall */, S{S::Nothing{}} /* Unexpected */};
}

template <typename Codec>
void records_framed_as_their_pdu(const char* name) {
  for (const auto& request : requests()) {
    PduBytes pdu;
    auto built = encode_request_pdu(pdu, request.body);
    Frame expected, got;
    got.size = 99;  // left as it is on failure
    auto framed = Codec::encode_request(got, request, 0x1234);
    ASSERT_EQ(framed.has_value(), built.has_value()) << name;
    if (!built) {
      EXPECT_EQ(framed.error(), built.error()) << name;
      EXPECT_EQ(got.size, 99u) << name;
      continue;
    }
    ASSERT_TRUE(Codec::encode(expected, 0x1234, request.unit, pdu.view())) << name;
    EXPECT_EQ(test::to_vector(got), test::to_vector(expected)) << name;
  }
  for (const auto& response : responses()) {
    PduBytes pdu;
    auto built = encode_response_pdu(pdu, response);
    Frame expected, got;
    auto framed = Codec::encode_response(got, response, 0xBEEF, 9);
    ASSERT_EQ(framed.has_value(), built.has_value()) << name;
    if (!built) {
      EXPECT_EQ(framed.error(), built.error()) << name;
      continue;
    }
    ASSERT_TRUE(Codec::encode(expected, 0xBEEF, 9, pdu.view())) << name;
    EXPECT_EQ(test::to_vector(got), test::to_vector(expected)) << name;
  }
}

TEST(FrameCodecs, RecordsFramedInPlaceMatchTheirPdu) {
  records_framed_as_their_pdu<TcpCodec>("tcp");
  records_framed_as_their_pdu<RtuCodec>("rtu");
  records_framed_as_their_pdu<AsciiCodec>("ascii");
}

// Decoding hands on the unit, the transaction id and the PDU where it lies: no copy on TCP and
// RTU; ASCII holds the bytes its text spells.
TEST(FrameCodecs, ViewsOfReceivedFrames) {
  const auto pdu = hex("03 02 0007");
  Frame tcp, rtu, ascii;
  ASSERT_TRUE(TcpCodec::encode(tcp, 0x4242, 0xF8, pdu));
  ASSERT_TRUE(RtuCodec::encode(rtu, 0x4242, 17, pdu));
  ASSERT_TRUE(AsciiCodec::encode(ascii, 0x4242, 17, pdu));

  auto t = TcpCodec::decode(tcp.view());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->transaction_id, 0x4242);
  EXPECT_EQ(t->unit, 0xF8);
  EXPECT_EQ(t->pdu().data(), tcp.items.data() + kMbapHeaderSize);
  EXPECT_EQ(bytes(t->pdu()), pdu);

  auto r = RtuCodec::decode(rtu.view());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->transaction_id, 0);  // not sent on a line
  EXPECT_EQ(r->unit, 17);
  EXPECT_EQ(r->pdu().data(), rtu.items.data() + 1);
  EXPECT_EQ(bytes(r->pdu()), pdu);

  auto a = AsciiCodec::decode(ascii.view());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->transaction_id, 0);
  EXPECT_EQ(a->unit, 17);
  EXPECT_EQ(bytes(a->pdu()), pdu);

  EXPECT_EQ(RtuCodec::address_of(rtu.view()), 17);
  EXPECT_EQ(AsciiCodec::address_of(ascii.view()), 17);
  EXPECT_EQ(AsciiCodec::address_of(test::bytes_of(":G1")), 0);
  EXPECT_EQ(RtuCodec::address_of({}), 0);

  // A frame whose PDU does not check keeps its framing's view; the PDU's own rules come after.
  Frame unknown;
  ASSERT_TRUE(TcpCodec::encode(unknown, 1, 1, hex("09 00")));
  auto view = TcpCodec::decode(unknown.view());
  ASSERT_TRUE(view);
  EXPECT_EQ(frame_pdu(view).error(), CoreError(CoreErrorKind::UnsupportedFunction, 9));
  EXPECT_TRUE(frame_pdu(view, Functions::Any));
  EXPECT_EQ(frame_pdu(RtuCodec::decode(hex("01 03 00"))).error().kind,
            CoreErrorKind::InvalidAduLength);
}

TEST(FrameCodecs, ARawPduMayAlreadyLieInTheFrame) {
  Frame frame;
  const auto pdu = hex("03 02 0007");
  std::copy(pdu.begin(), pdu.end(), frame.items.begin());
  ASSERT_TRUE(RtuCodec::encode(frame, 0, 5, {frame.items.data(), pdu.size()}));
  EXPECT_EQ(bytes(RtuCodec::decode(frame.view())->pdu()), pdu);
}

TEST(FrameCodecs, ASerialLineTakesTheCodecOfItsMode) {
  EXPECT_TRUE(std::holds_alternative<RtuCodec>(serial_codec(SerialMode::Rtu)));
  EXPECT_TRUE(std::holds_alternative<AsciiCodec>(serial_codec(SerialMode::Ascii)));
  static_assert(!TcpCodec::kLine && RtuCodec::kLine && AsciiCodec::kLine);
}

}  // namespace
}  // namespace tessaly::core
