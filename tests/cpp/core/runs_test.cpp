// Write runs as the wire carries them: reading register and coil runs off their bytes, packing
// them, the request builders that pack a caller's values, and file-record lists kept as bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_unit/common/codec.hpp"
#include "hex.hpp"

namespace tessaly::core {
namespace {

using test::hex;
using Words = std::vector<std::uint16_t>;

// Collects whatever a run yields by iteration, so expectations can be plain vectors.
template <typename Run>
auto read_all(const Run& run) {
  std::vector<decltype(run[0])> out;
  for (auto value : run) out.push_back(value);
  return out;
}

TEST(Runs, RegisterRunsReadBigEndianWords) {
  struct Case {
    const char* name;
    const char* bytes;
    Words values;
  };
  const Case cases[] = {
      {"none", "", {}},
      {"one", "1234", {0x1234}},
      {"high bit and zero", "8000 0000 00FF", {0x8000, 0, 0x00FF}},
      {"an odd last byte is no value", "ABCD EF", {0xABCD}},
  };
  for (const auto& c : cases) {
    const auto bytes = hex(c.bytes);
    const RegisterRun run(bytes);
    EXPECT_EQ(read_all(run), c.values) << c.name;
    // The copy target is prefilled with 0xFFFF, so every slot `copy_to` fails to overwrite shows
    // up.
    Words copied(run.size(), 0xFFFF);
    run.copy_to(copied);
    EXPECT_EQ(copied, c.values) << c.name;
    RunBytes packed;
    ASSERT_TRUE(append_registers(packed, std::span<const std::uint16_t>(c.values))) << c.name;
    // Packing the decoded words gives back only the whole-word prefix, 2 * size bytes. "ABCD EF"
    // packs back to ABCD.
    EXPECT_EQ(test::to_vector(packed), std::vector<std::uint8_t>(bytes.begin(),
                                                                 bytes.begin() + 2 * run.size()))
        << c.name;
  }
}

TEST(Runs, CoilRunsReadLowestBitFirst) {
  struct Case {
    const char* name;
    const char* bytes;
    std::size_t count;
    std::string states;  // '1' On, '0' Off
  };
  // 0xCD is 11001101; read lowest bit first that is 1,0,1,1,0,0,1,1. The low two bits of 0x01 then
  // add 1,0.
  const Case cases[] = {
      {"ten states over two bytes", "CD 01", 10, "1011001110"},
      {"padding bits are not states", "FF", 3, "111"},
      {"states past the bytes read off", "01", 10, "1000000000"},
  };
  for (const auto& c : cases) {
    const auto bytes = hex(c.bytes);
    const CoilRun run(bytes, c.count);
    std::string seen;
    for (bool on : run) seen += on ? '1' : '0';
    EXPECT_EQ(seen, c.states) << c.name;
    EXPECT_EQ(run.state(0), c.states[0] == '1' ? CoilState::On : CoilState::Off) << c.name;
    // The copy target is prefilled with 7, so each slot must be overwritten with exactly 0 or 1.
    Words copied(run.size(), 7);
    run.copy_to(copied);
    for (std::size_t i = 0; i < copied.size(); ++i)
      EXPECT_EQ(copied[i], c.states[i] == '1' ? 1 : 0) << c.name << " " << i;
  }
  // Packing any non-zero value as On gives the bytes back, padding cleared.
  const Words stored = {1, 0, 5, 1, 0, 0, 1, 1, 0, 1};
  RunBytes packed;
  ASSERT_TRUE(append_coils(packed, std::span<const std::uint16_t>(stored)));
  EXPECT_EQ(test::to_vector(packed), hex("CD 02"));
}

TEST(Runs, PackingRefusesWhatDoesNotFitAndPacksNothing) {
  // Four bytes of room: three registers need 6 bytes and 33 coils need 5, so both fail with the
  // buffer left empty. 32 coils fill it exactly.
  FixedVec<std::uint8_t, 4> room;
  const Words three = {1, 2, 3};
  EXPECT_FALSE(append_registers(room, std::span<const std::uint16_t>(three)));
  EXPECT_TRUE(room.empty());
  const std::vector<CoilState> states(33, CoilState::On);
  EXPECT_FALSE(append_coils(room, std::span<const CoilState>(states)));
  EXPECT_TRUE(room.empty());
  ASSERT_TRUE(append_coils(room, std::span<const CoilState>(states).first(32)));
  EXPECT_EQ(test::to_vector(room), hex("FFFFFFFF"));
}

TEST(Runs, BuildersPackTheCallersValuesOnce) {
  const Words values = {0x000A, 0x0102};
  // The builder derives the quantity from the number of values, and the packed bytes read back as
  // the same words.
  auto registers = write_registers_request(7, values);
  ASSERT_TRUE(registers);
  EXPECT_EQ(registers->quantity, 2);
  EXPECT_EQ(test::to_vector(registers->bytes), hex("000A 0102"));
  EXPECT_EQ(read_all(registers->values()), values);

  auto read_write = read_write_request(1, 2, 3, values);
  ASSERT_TRUE(read_write);
  EXPECT_EQ(read_write->write_quantity, 2);
  EXPECT_EQ(read_all(read_write->values()), values);

  auto diagnostics = diagnostics_request(0, values);
  ASSERT_TRUE(diagnostics);
  // `word()` is the first data word, and 0 when there is none.
  EXPECT_EQ(diagnostics->word(), 0x000A);
  EXPECT_EQ(Request::Diagnostics{}.word(), 0);

  const std::vector<CoilState> states = {CoilState::On, CoilState::Off, CoilState::On};
  auto coils = write_coils_request(4, states);
  ASSERT_TRUE(coils);
  EXPECT_EQ(coils->quantity, 3);
  // On, Off, On set bits 0 and 2, giving 0x05.
  EXPECT_EQ(test::to_vector(coils->bytes), hex("05"));

  // The largest list a caller may hand over is packed (the encoder refuses it by quantity);
  // one more word is not.
  EXPECT_TRUE(write_registers_request(0, Words(kWordListCapacity, 1)));
  EXPECT_EQ(write_registers_request(0, Words(kWordListCapacity + 1, 1)).error().kind,
            CoreErrorKind::BufferTooSmall);
  EXPECT_EQ(diagnostics_request(0, Words(kWordListCapacity + 1, 1)).error().kind,
            CoreErrorKind::BufferTooSmall);
  // A coil count of zero and one past kMaxBitRun are both rejected by quantity before any packing.
  // kMaxBitRun itself is accepted.
  for (std::size_t count : {std::size_t{0}, std::size_t{kMaxBitRun} + 1})
    EXPECT_EQ(write_coils_request(0, std::vector<CoilState>(count)).error().kind,
              CoreErrorKind::InvalidQuantity)
        << count;
  EXPECT_TRUE(write_coils_request(0, std::vector<CoilState>(kMaxBitRun)));

  const auto identify = read_device_identification(2, 5);
  EXPECT_EQ(identify.mei_type, kMeiDeviceIdentification);
  // The data bytes are the read code followed by the object id.
  EXPECT_EQ(test::to_vector(identify.data), hex("02 05"));
}

TEST(Runs, FileWriteListsHoldTheRequestBytes) {
  FileWriteList list;
  const Words first = {0x06AF, 0x04BE, 0x100D};
  const Words second = {0xBEEF};
  // The arguments are file number, record number, length in words, and the values.
  ASSERT_TRUE(list.add(4, 7, 3, first));
  ASSERT_TRUE(list.add(1, 2, 1, second));
  // The stored request starts with a byte count of what follows. The first sub-request is 7 + 6
  // bytes and the second 7 + 2, which is 22, or 0x16.
  EXPECT_EQ(test::to_vector(list.request),
            hex("16 06 0004 0007 0003 06AF 04BE 100D 06 0001 0002 0001 BEEF"));
  ASSERT_EQ(list.items.size, 2u);
  EXPECT_EQ(read_all(list.run_of(list.items[0])), first);
  EXPECT_EQ(read_all(list.run_of(list.items[1])), second);
  // A refused sub-request leaves the list as it was.
  EXPECT_EQ(list.add(1, 1, 2, second).error().kind, CoreErrorKind::BufferLenMissmatch);
  EXPECT_EQ(list.add(1, 1, 120, Words(120, 0)).error().kind, CoreErrorKind::FileReadPduOverflow);
  // 0x17 is the count byte plus the 22 bytes already held.
  EXPECT_EQ(list.request.size, 0x17u);
  EXPECT_EQ(list.items.size, 2u);
}

}  // namespace
}  // namespace tessaly::core
