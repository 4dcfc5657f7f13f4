// Answer payloads built from values: register runs, coil states and FIFO contents, byte-exact,
// up to and past the most one answer carries.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "data_unit/common/payload.hpp"
#include "hex.hpp"

namespace tessaly::core {
namespace {

using test::hex;
using Words = std::vector<std::uint16_t>;

// States written as '1' (On) and '0' (Off), in order; other characters are ignored.
std::vector<CoilState> states(std::string_view text) {
  std::vector<CoilState> out;
  for (char c : text)
    if (c == '0' || c == '1') out.push_back(c == '1' ? CoilState::On : CoilState::Off);
  return out;
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// `bytes` is the expected payload in hex; nullopt when the input must be refused.
void expect_payload(const char* name, Result<ByteBuffer> packed,
                    const std::optional<std::string>& bytes) {
  if (!bytes) {
    ASSERT_FALSE(packed) << name;
    EXPECT_EQ(packed.error(), CoreError(CoreErrorKind::InvalidQuantity)) << name;
    return;
  }
  ASSERT_TRUE(packed) << name;
  EXPECT_EQ(test::to_vector(*packed), hex(*bytes)) << name;
}

TEST(Payload, RegistersAreBigEndianWords) {
  struct Case {
    const char* name;
    Words values;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"none", {}, ""},
      {"one", {0x1234}, "1234"},
      {"extremes", {0x0000, 0xFFFF, 0x00A5}, "0000 FFFF 00A5"},
      {"the most an answer carries", Words(125, 0x0102), repeat("0102", 125)},
      {"one too many", Words(126, 0x0102), std::nullopt},
  };
  for (const auto& c : cases) expect_payload(c.name, pack_registers(c.values), c.bytes);
}

TEST(Payload, CoilsAreEightToAByteLowestBitFirst) {
  struct Case {
    const char* name;
    std::vector<CoilState> states;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"none", {}, ""},
      {"one on", states("1"), "01"},
      {"second on", states("01"), "02"},
      {"a whole byte", states("10110001"), "8D"},
      {"ninth starts a byte", states("00000000 1"), "00 01"},
      // Coils 20 to 38 of the protocol's read-coils example.
      {"nineteen", states("10110011 11010110 101"), "CD 6B 05"},
      {"the most an answer carries", std::vector(2000, CoilState::On), repeat("FF", 250)},
      {"last of the most", states(repeat("0", 1999) + "1"), repeat("00", 249) + "80"},
      {"one too many", std::vector(2001, CoilState::Off), std::nullopt},
  };
  for (const auto& c : cases) expect_payload(c.name, pack_coils(c.states), c.bytes);
}

TEST(Payload, FifoIsTheCountThenTheValues) {
  struct Case {
    const char* name;
    Words values;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"empty queue", {}, "0000"},
      // The protocol's read-FIFO example.
      {"two values", {0x01B8, 0x1284}, "0002 01B8 1284"},
      {"a full queue", Words(31, 0xBEEF), "001F" + repeat("BEEF", 31)},
      {"more than a queue holds", Words(32, 0xBEEF), std::nullopt},
  };
  for (const auto& c : cases) expect_payload(c.name, fifo_payload(c.values), c.bytes);
}

}  // namespace
}  // namespace tessaly::core
