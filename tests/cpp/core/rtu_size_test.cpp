// RTU frame sizing: every function in both directions, byte by byte, and where sizing gives up.
#include <gtest/gtest.h>

#include "data_unit/common/codec.hpp"
#include "data_unit/common/rtu_size.hpp"
#include "hex.hpp"

namespace tessaly::core {
namespace {

using test::hex;
using State = RtuFrameSize::State;
constexpr auto kRequest = FrameDirection::Request;
constexpr auto kResponse = FrameDirection::Response;

// Wraps a PDU in an RTU frame for unit 0x11 with transaction 0, giving the unit byte, then the
// PDU, then two CRC bytes.
std::vector<std::uint8_t> rtu(std::string_view pdu_hex, UnitId unit = 0x11) {
  Frame frame;
  EXPECT_TRUE(RtuCodec::encode(frame, 0, unit, hex(pdu_hex)));
  return test::to_vector(frame);
}

struct SizedCase {
  const char* pdu;
  FrameDirection direction;
  std::size_t known_from;  // the first prefix length that tells the size
};

// Every prefix before `known_from` asks for more; every prefix from it on, the whole frame
// included, names the frame's exact length.
TEST(RtuFrameSize, EveryFunctionInBothDirections) {
  // Prefix lengths include the unit byte. For "0F ..." the byte count is the 7th byte, after unit,
  // function, address and quantity. For "17 ..." it is the 11th byte. For "18" responses the
  // two-byte count ends at byte 4.
  const SizedCase cases[] = {
      {"01 0013 0013", kRequest, 2},
      {"02 00C4 0016", kRequest, 2},
      {"03 006B 0003", kRequest, 2},
      {"04 0008 0001", kRequest, 2},
      {"05 00AC FF00", kRequest, 2},
      {"06 0001 0003", kRequest, 2},
      {"07", kRequest, 2},
      {"08 0001 FF00", kRequest, 4},
      {"0B", kRequest, 2},
      {"0C", kRequest, 2},
      {"0F 0013 000A 02 CD01", kRequest, 7},
      {"10 0001 0002 04 000A 0102", kRequest, 7},
      {"11", kRequest, 2},
      {"14 0E 06 0004 0001 0002 06 0003 0009 0002", kRequest, 3},
      {"15 0D 06 0004 0007 0003 06AF 04BE 100D", kRequest, 3},
      {"16 0004 00F2 0025", kRequest, 2},
      {"17 0003 0006 000E 0003 06 00FF 00FF 00FF", kRequest, 11},
      {"18 04DE", kRequest, 2},
      {"2B 0E 01 00", kRequest, 3},
      {"01 03 CD6B05", kResponse, 3},
      {"02 03 ACDB35", kResponse, 3},
      {"03 06 022B 0000 0064", kResponse, 3},
      {"04 02 000A", kResponse, 3},
      {"05 00AC FF00", kResponse, 2},
      {"06 0001 0003", kResponse, 2},
      {"07 6D", kResponse, 2},
      {"08 000B 0123", kResponse, 4},
      {"0B 0000 0108", kResponse, 2},
      {"0C 08 0000 0108 0121 2000", kResponse, 3},
      {"0F 0013 000A", kResponse, 2},
      {"10 0001 0002", kResponse, 2},
      {"11 03 01 FF 00", kResponse, 3},
      {"14 0C 05 06 0DFE 0020 05 06 33CD 0040", kResponse, 3},
      {"15 0D 06 0004 0007 0003 06AF 04BE 100D", kResponse, 3},
      {"16 0004 00F2 0025", kResponse, 2},
      {"17 0C 00FE 0ACD 0001 0003 000D 00FF", kResponse, 3},
      {"18 0006 0002 01B8 1284", kResponse, 4},
      {"01 00", kResponse, 3},  // a byte count of 0 still sizes the frame
      // Three objects; the size is known once the last object's length byte is in.
      {"2B 0E 01 01 00 00 03 00 04 41424344 01 02 5858 02 01 31", kResponse, 20},
      {"2B 0E 01 01 00 00 00", kResponse, 8},
      {"83 02", kResponse, 2},
      {"AB 01", kResponse, 2},
  };
  for (const auto& c : cases) {
    const auto frame = rtu(c.pdu);
    const std::span<const std::uint8_t> bytes(frame);
    // Every prefix is tried, from empty up to the whole frame, as if the bytes were arriving one
    // at a time.
    for (std::size_t n = 0; n <= frame.size(); ++n) {
      const RtuFrameSize expected = n < c.known_from ? RtuFrameSize{State::Incomplete, 0}
                                                     : RtuFrameSize{State::Known, frame.size()};
      // Prefixes shorter than the point where the size is known must report Incomplete with size
      // 0. Every later prefix must report the full frame length, CRC included.
      EXPECT_EQ(rtu_frame_size(bytes.first(n), c.direction), expected) << c.pdu << " prefix " << n;
    }
  }
}

struct UnsizableCase {
  const char* what;
  const char* bytes;
  FrameDirection direction;
};

TEST(RtuFrameSize, FramesThatOnlyASilenceEnds) {
  // None of these has a length the sizer can compute from its bytes, because the function is
  // unknown or the counted length would pass 256.
  const UnsizableCase cases[] = {
      {"unknown function", "11 41 00 00", kRequest},
      {"unknown function answered", "11 41 00 00", kResponse},
      {"function 0", "11 00", kResponse},
      {"request with the exception bit", "11 83 02", kRequest},
      {"diagnostics query data", "11 08 0000 A537", kRequest},
      {"diagnostics query data echoed", "11 08 0000", kResponse},
      {"CANopen request", "11 2B 0D 00", kRequest},
      {"CANopen answer", "11 2B 0D 00", kResponse},
      {"read-write beyond 256 bytes", "11 17 0000 0001 0000 007B F4", kRequest},
      {"FIFO answer beyond 256 bytes", "11 18 00FB", kResponse},
      // 8 + 2 + 247 = 257 before the CRC.
      {"device identification beyond 256 bytes", "11 2B 0E 01 01 00 00 01 00 F7", kResponse},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rtu_frame_size(hex(c.bytes), c.direction).state, State::Unsizable) << c.what;
}

TEST(RtuFrameSize, LongestFramesStillSized) {
  // The 11 header bytes, 243 written bytes and 2 CRC bytes make 256, the largest size still named.
  // The "beyond" case's count of 244 gives 257.
  EXPECT_EQ(rtu_frame_size(hex("11 17 0000 0001 0000 007A F3"), kRequest),
            (RtuFrameSize{State::Known, 256}));
  // 4 header bytes + 250 + 2 CRC = 256, and likewise 3 + 251 + 2 for "03 FB". A FIFO count of
  // 0x00FB reaches 257.
  EXPECT_EQ(rtu_frame_size(hex("11 18 00FA"), kResponse), (RtuFrameSize{State::Known, 256}));
  EXPECT_EQ(rtu_frame_size(hex("11 03 FB"), kResponse), (RtuFrameSize{State::Known, 256}));
}

TEST(RtuCrc, MatchesOnlyAWholeFrame) {
  // A well-formed frame must match its own CRC.
  const auto frame = rtu("03 006B 0003");
  EXPECT_TRUE(rtu_crc_matches(frame));
  auto flipped = frame;
  // One flipped bit inside the PDU is enough to break the match.
  flipped[3] ^= 0x01;
  EXPECT_FALSE(rtu_crc_matches(flipped));
  // Dropping the last CRC byte must not match.
  EXPECT_FALSE(rtu_crc_matches(std::span(frame).first(frame.size() - 1)));
  EXPECT_FALSE(rtu_crc_matches(hex("01 03 00")));
  // Empty input reports no match.
  EXPECT_FALSE(rtu_crc_matches({}));
}

}  // namespace
}  // namespace tessaly::core
