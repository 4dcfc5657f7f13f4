// Client side: every request's bytes and limits, every response rule, re-basing on the request.
#include <gtest/gtest.h>

#include <optional>

#include "data_unit/common/codec.hpp"
#include "hex.hpp"

namespace tessaly::core {
namespace {

using test::hex;
using R = Request;

// Builds n consecutive words starting at first, each cast to 16 bits. For example, words(3, 0xFF)
// gives 0x00FF, 0x0100 and 0x0101, which are the three data words in the expected read/write
// bytes.
WordList words(std::size_t n, std::uint16_t first = 1) {
  WordList list;
  for (std::size_t i = 0; i < n; ++i) list.push(static_cast<std::uint16_t>(first + i));
  return list;
}

// Sets the quantity directly and sizes the packed byte run to ceil(quantity / 8) with default byte
// contents. For example, 1968 coils need (1968 + 7) / 8 = 246 bytes, and the test checks that
// number later as the encoded byte count.
R::WriteMultipleCoils coil_run(std::uint16_t address, std::uint16_t quantity) {
  R::WriteMultipleCoils run{address, quantity, {}};  // bypasses the builder's limit
  run.bytes.size = (std::size_t{quantity} + 7) / 8;  // to reach the encoder's own
  return run;
}

// Turns encode_request_pdu's status and buffer into one Result holding a plain byte vector, so
// cases can compare against hex. On failure, the encoder's error passes through unchanged.
Result<std::vector<std::uint8_t>> encode(const R::Body& body) {
  PduBytes out;
  if (auto s = encode_request_pdu(out, body); !s) return std::unexpected(s.error());
  return test::to_vector(out);
}

// One row: a request body and the PDU it must encode to, written as spaced hex.
struct RequestBytesCase {
  const char* name;
  R::Body body;
  const char* pdu;
};

// Checks the exact PDU bytes for every supported request function, including builder-made bodies
// and directly built ones.
TEST(RequestEncode, BytesOfEveryFunction) {
  FileReadList reads;
  // Each read sub-request encodes as seven bytes: reference type 06, file, record and length. The
  // two sub-requests give the byte count 0x0E = 14 seen in the expected bytes.
  ASSERT_TRUE(reads.add(4, 1, 2));
  ASSERT_TRUE(reads.add(3, 9, 2));
  FileWriteList writes;
  const std::uint16_t values[] = {0x06AF, 0x04BE, 0x100D};
  // The write sub-request carries its three words after the same seven-byte header, so the byte
  // count is 7 + 6 = 13 = 0x0D.
  ASSERT_TRUE(writes.add(4, 7, 3, values));
  RunBytes ten;
  // Two packed bytes cover the ten coils at address 19, giving byte count 02 in the expected
  // output.
  ten.push(0xCD), ten.push(0x01);
  // A single payload byte, which is written after the MEI type 0x0D.
  PduData mei;
  mei.push(0xAA);

  // A single coil encodes On as FF00 and Off as 0000. Two register words get byte count 04. Device
  // identification with code 1 and object 0 appends MEI type 0E.
  const RequestBytesCase cases[] = {
      {"read coils", R::ReadCoils{0x13, 0x13}, "01 0013 0013"},
      {"read discrete inputs", R::ReadDiscreteInputs{0xC4, 0x16}, "02 00C4 0016"},
      {"read holding registers", R::ReadHoldingRegisters{0x6B, 3}, "03 006B 0003"},
      {"read input registers", R::ReadInputRegisters{8, 1}, "04 0008 0001"},
      {"write coil on", R::WriteSingleCoil{0xAC, CoilState::On}, "05 00AC FF00"},
      {"write coil off", R::WriteSingleCoil{0xAC, CoilState::Off}, "05 00AC 0000"},
      {"write register", R::WriteSingleRegister{1, 3}, "06 0001 0003"},
      {"read exception status", R::ReadExceptionStatus{}, "07"},
      {"diagnostics", *diagnostics_request(0, words(1, 0xA537).view()), "08 0000 A537"},
      {"event counter", R::GetCommEventCounter{}, "0B"},
      {"event log", R::GetCommEventLog{}, "0C"},
      {"write coils", R::WriteMultipleCoils{19, 10, ten}, "0F 0013 000A 02 CD01"},
      {"write registers", *write_registers_request(1, words(2, 0x000A).view()),
       "10 0001 0002 04 000A000B"},
      {"report server id", R::ReportServerId{}, "11"},
      {"read file record", R::ReadFileRecord{reads}, "14 0E 06 0004 0001 0002 06 0003 0009 0002"},
      {"write file record", R::WriteFileRecord{writes}, "15 0D 06 0004 0007 0003 06AF 04BE 100D"},
      {"mask write", R::MaskWriteRegister{4, 0xF2, 0x25}, "16 0004 00F2 0025"},
      {"read/write", *read_write_request(3, 6, 14, words(3, 0xFF).view()),
       "17 0003 0006 000E 0003 06 00FF 0100 0101"},
      {"fifo", R::ReadFifoQueue{0x04DE}, "18 04DE"},
      {"device id", read_device_identification(1, 0), "2B 0E 01 00"},
      {"encapsulated", R::EncapsulatedInterfaceTransport{0x0D, mei}, "2B 0D AA"},
  };
  // ASSERT stops the whole test at the first body that fails to encode, naming the case and the
  // encoder's error text.
  for (const auto& c : cases) {
    auto bytes = encode(c.body);
    ASSERT_TRUE(bytes) << c.name << ": " << error_text(bytes.error()).view();
    EXPECT_EQ(*bytes, hex(c.pdu)) << c.name;
  }
}

// One body and the error kind that encoding it must return.
struct LimitCase {
  const char* name;
  R::Body body;
  CoreErrorKind error;  // Unexpected marks success
};

// Probes each request limit at the last accepted value and the first rejected one. The rejecting
// check differs by case: a quantity limit gives InvalidQuantity, and output that exceeds the PDU
// buffer gives BufferTooSmall.
TEST(RequestEncode, LimitsOnBothSides) {
  // 251 payload bytes plus the function code and MEI type make 253 bytes and are accepted; the
  // 252-byte payload gives BufferTooSmall.
  PduData mei251, mei252;
  for (int i = 0; i < 251; ++i) mei251.push(0);
  mei252 = mei251;
  mei252.push(0);
  // Rows show the order of checks. Read/write with 122 or 123 written words passes the quantity
  // check but overflows the buffer, while 124 fails the quantity check first. Writing 252
  // registers would need a byte count of 504, which cannot fit in one byte, and it is refused as a
  // quantity. Diagnostics with 125 words fills 1 + 2 + 250 = 253 bytes. The rw 121 row has both
  // the read and write sides at their largest accepted values.
  const LimitCase cases[] = {
      {"coils 2000", R::ReadCoils{0, 2000}, CoreErrorKind::Unexpected},
      {"coils 2001", R::ReadCoils{0, 2001}, CoreErrorKind::InvalidQuantity},
      {"coils 0", R::ReadCoils{0, 0}, CoreErrorKind::InvalidQuantity},
      {"inputs 2000", R::ReadDiscreteInputs{0, 2000}, CoreErrorKind::Unexpected},
      {"inputs 2001", R::ReadDiscreteInputs{0, 2001}, CoreErrorKind::InvalidQuantity},
      {"holding 125", R::ReadHoldingRegisters{0, 125}, CoreErrorKind::Unexpected},
      {"holding 126", R::ReadHoldingRegisters{0, 126}, CoreErrorKind::InvalidQuantity},
      {"holding 0", R::ReadHoldingRegisters{0, 0}, CoreErrorKind::InvalidQuantity},
      {"input 125", R::ReadInputRegisters{0, 125}, CoreErrorKind::Unexpected},
      {"input 126", R::ReadInputRegisters{0, 126}, CoreErrorKind::InvalidQuantity},
      {"write coils 1968", coil_run(0, 1968), CoreErrorKind::Unexpected},
      {"write coils 1969", coil_run(0, 1969),
       CoreErrorKind::InvalidQuantity},
      {"write coils 0", coil_run(0, 0), CoreErrorKind::InvalidQuantity},
      {"write registers 123", *write_registers_request(0, words(123).view()),
       CoreErrorKind::Unexpected},
      {"write registers 124", *write_registers_request(0, words(124).view()),
       CoreErrorKind::InvalidQuantity},
      {"write registers 252", *write_registers_request(0, words(252).view()),
       CoreErrorKind::InvalidQuantity},
      {"write registers 0", *write_registers_request(0, words(0).view()),
       CoreErrorKind::InvalidQuantity},
      {"rw 121", *read_write_request(0, 125, 0, words(121).view()), CoreErrorKind::Unexpected},
      {"rw 122", *read_write_request(0, 1, 0, words(122).view()), CoreErrorKind::BufferTooSmall},
      {"rw 123", *read_write_request(0, 1, 0, words(123).view()), CoreErrorKind::BufferTooSmall},
      {"rw 124", *read_write_request(0, 1, 0, words(124).view()),
       CoreErrorKind::InvalidQuantity},
      {"rw read 126", *read_write_request(0, 126, 0, words(1).view()),
       CoreErrorKind::InvalidQuantity},
      {"rw write 0", *read_write_request(0, 1, 0, words(0).view()),
       CoreErrorKind::InvalidQuantity},
      {"diagnostics 125 words", *diagnostics_request(0, words(125).view()),
       CoreErrorKind::Unexpected},
      {"diagnostics 126 words", *diagnostics_request(0, words(126).view()),
       CoreErrorKind::BufferTooSmall},
      {"mei 251 bytes", R::EncapsulatedInterfaceTransport{0x0D, mei251}, CoreErrorKind::Unexpected},
      {"mei 252 bytes", R::EncapsulatedInterfaceTransport{0x0D, mei252},
       CoreErrorKind::BufferTooSmall},
  };
  for (const auto& c : cases) {
    auto bytes = encode(c.body);
    // gtest evaluates the streamed message only when the expectation fails, so bytes.error() is
    // read only for an actual error.
    if (c.error == CoreErrorKind::Unexpected) {
      EXPECT_TRUE(bytes) << c.name << ": " << error_text(bytes.error()).view();
    } else {
      ASSERT_FALSE(bytes) << c.name;
      EXPECT_EQ(bytes.error().kind, c.error) << c.name;
    }
  }
  // Byte count sits after the function code (0), address (1–2) and quantity (3–4), so it is at
  // index 5, and 246 = 1968 / 8.
  auto coils = encode(coil_run(0, 1968));
  EXPECT_EQ((*coils)[5], 246);  // byte count
  // Layout is function code, read address, read quantity, write address, write quantity, then the
  // byte count at index 9: 121 × 2 = 242, and the total is 1 + 8 + 1 + 242 = 252.
  auto rw = encode(*read_write_request(0, 125, 0, words(121).view()));
  EXPECT_EQ(rw->size(), 252u);  // function code + 251 data bytes
  EXPECT_EQ((*rw)[9], 242);
}

// Wraps the PDU in transport frames and checks the exact bytes for each transport.
TEST(RequestEncode, FramesWithTransactionAndUnit) {
  Frame frame;
  R request{0x11, R::ReadHoldingRegisters{0x6B, 3}};
  ASSERT_TRUE(TcpCodec::encode_request(frame, request, 7));
  // MBAP header: transaction 7, protocol 0, and length 6, which covers the unit byte plus the five
  // PDU bytes, followed by unit 0x11.
  EXPECT_EQ(test::to_vector(frame), hex("0007 0000 0006 11 03 006B 0003"));
  R one{1, R::ReadHoldingRegisters{0, 1}};
  // The same frame object is reused; the check shows it holds only the RTU bytes afterwards. The
  // RTU output has no transaction field, and the PDU is followed by two CRC bytes.
  ASSERT_TRUE(RtuCodec::encode_request(frame, one, 7));
  EXPECT_EQ(test::to_vector(frame), hex("01 03 00 00 00 01 84 0A"));
  // A request the PDU encoder rejects makes the framed encode fail with the same kind.
  R bad{1, R::ReadCoils{0, 0}};
  EXPECT_EQ(TcpCodec::encode_request(frame, bad, 1).error().kind,
            CoreErrorKind::InvalidQuantity);
}

// Sub-request count and total size limits of a read file list.
TEST(FileLists, ReadListLimits) {
  FileReadList list;
  for (int i = 0; i < 35; ++i) ASSERT_TRUE(list.add(1, i, 1)) << i;  // 35 + 35 = 70 <= 125
  // A 36th read sub-request is refused.
  EXPECT_EQ(list.add(1, 99, 1).error().kind, CoreErrorKind::TooManyFileReadSubRequests);
  FileReadList big;
  // A single sub-request of 125 record words is refused. After that failed add, 124 still fits;
  // once 124 are reserved, even a zero-length sub-request overflows.
  EXPECT_EQ(big.add(1, 0, 125).error().kind, CoreErrorKind::FileReadPduOverflow);
  EXPECT_TRUE(big.add(1, 0, 124));
  EXPECT_EQ(big.add(1, 0, 0).error().kind, CoreErrorKind::FileReadPduOverflow);
}

// Value-count and size limits of a write file list.
TEST(FileLists, WriteListLimits) {
  FileWriteList list;
  const std::uint16_t two[] = {1, 2};
  // The declared record length must equal the number of values given: 3 against 2 values is
  // refused.
  EXPECT_EQ(list.add(1, 0, 3, two).error().kind, CoreErrorKind::BufferLenMissmatch);
  std::vector<std::uint16_t> many(122, 7);
  EXPECT_TRUE(list.add(1, 0, 122, many));  // 7 + 244 = 251
  // After the 251-byte sub-request, even an empty one does not fit. The error uses the same kind
  // as the read list.
  EXPECT_EQ(list.add(1, 0, 0, {}).error().kind, CoreErrorKind::FileReadPduOverflow);
  FileWriteList small;
  // Empty sub-requests hit the same cap of 35 as the read list.
  for (int i = 0; i < 35; ++i) ASSERT_TRUE(small.add(1, i, 0, {})) << i;
  EXPECT_EQ(small.add(1, 0, 0, {}).error().kind, CoreErrorKind::TooManyFileReadSubRequests);
}

// Runs decode_pdu before decode_response_pdu, so a PDU-level failure returns before any
// function-specific response rule is applied.
Result<ClientResponse> decode(std::string_view pdu_hex) {
  auto bytes = hex(pdu_hex);
  auto pdu = decode_pdu(bytes);
  if (!pdu) return std::unexpected(pdu.error());
  return decode_response_pdu(*pdu);
}

// The whole CoreError is compared, so the code carried with a kind, such as exception code 2 or
// sub-function 5, must also match.
struct ResponseCase {
  const char* name;
  const char* pdu;
  CoreError error;  // Unexpected(0xFFFF) marks success
};

// Applies each function's response rules to accepted and rejected PDUs, comparing the full error,
// including its code, for each rejection.
TEST(ResponseDecode, RulesPerFunction) {
  const CoreError ok{CoreErrorKind::Unexpected, 0xFFFF};
  using K = CoreErrorKind;
  // Byte count 0x40 = 64 = 2 for the count field + 31 × 2, so 31 FIFO values are accepted. The
  // 32-value version (0x42 = 66) is refused with BufferLenMissmatch.
  std::string fifo31 = "18 0040 001F";
  for (int i = 0; i < 31; ++i) fifo31 += " 0001";
  std::string fifo32 = "18 0042 0020";
  for (int i = 0; i < 32; ++i) fifo32 += " 0001";
  // Byte count 251 is odd, so the PDU is refused even though all the bytes are present.
  std::string regs251 = "03 FB";
  for (int i = 0; i < 251; ++i) regs251 += " 00";
  // Byte count 0xFA = 250 bytes of coil bits is accepted.
  std::string coils250 = "01 FA";
  for (int i = 0; i < 250; ++i) coils250 += " FF";
  // 0x48 = 72 = 36 × 2. Each sub-response has length 01, which covers only reference 06 and no
  // words.
  std::string fileManyEmpty = "14 48";  // 36 empty sub-responses of 2 bytes
  for (int i = 0; i < 36; ++i) fileManyEmpty += " 01 06";
  // A zero register byte count is accepted, but zero coil or input counts are not. Write-registers
  // echoes allow a quantity of 0 but not 126, and write-coils echoes reject 0 and 2001. Mask-write
  // answers accept any trailing data. File-read sub-lengths must be odd (reference plus whole
  // words) and stay within the byte count. A FIFO byte count larger than the bytes present gives
  // InvalidAduLength. Device-id answers fail if an object length runs past the end or fewer
  // objects follow than announced.
  const ResponseCase cases[] = {
      {"exception", "83 02", {K::ModbusException, 2}},
      {"coils", "01 01 05", ok},
      {"coils 250 bytes", coils250.c_str(), ok},
      {"coils empty", "01", {K::InvalidPduLength}},
      {"coils count mismatch", "01 02 05", {K::InvalidByteCount}},
      {"coils count zero", "01 00", {K::InvalidQuantity}},
      {"inputs", "02 01 05", ok},
      {"inputs count zero", "02 00", {K::InvalidQuantity}},
      {"registers", "03 02 1234", ok},
      {"registers zero", "03 00", ok},
      {"registers odd", "03 03 000000", {K::InvalidByteCount}},
      {"registers 251", regs251.c_str(), {K::InvalidByteCount}},
      {"input registers", "04 02 0001", ok},
      {"input registers odd", "04 01 00", {K::InvalidByteCount}},
      {"rw registers", "17 02 0001", ok},
      {"write coil", "05 00AC FF00", ok},
      {"write coil short", "05 00AC FF", {K::InvalidPduLength}},
      {"write register", "06 0001 0003", ok},
      {"write register long", "06 0001 0003 00", {K::InvalidPduLength}},
      {"write coils", "0F 0013 000A", ok},
      {"write coils 2001", "0F 0013 07D1", {K::InvalidQuantity}},
      {"write coils 0", "0F 0013 0000", {K::InvalidQuantity}},
      {"write registers 0", "10 0001 0000", ok},
      {"write registers 125", "10 0001 007D", ok},
      {"write registers 126", "10 0001 007E", {K::InvalidQuantity}},
      {"mask write, no data", "16", ok},
      {"mask write, any data", "16 01", ok},
      {"exception status", "07 6D", ok},
      {"exception status long", "07 6D 00", {K::InvalidPduLength}},
      {"diagnostics 0x14", "08 0014 0000", ok},
      {"diagnostics 5", "08 0005 0000", {K::ReservedSubFunction, 5}},
      {"diagnostics odd", "08 0000 00", {K::InvalidPduLength}},
      {"diagnostics short", "08 00", {K::InvalidPduLength}},
      {"event counter", "0B FFFF 0108", ok},
      {"event counter short", "0B FFFF", {K::InvalidPduLength}},
      {"event log", "0C 08 0000 0108 0121 2000", ok},
      {"event log byte count 5", "0C 05 0000 0108 00", {K::InvalidByteCount}},
      {"server id", "11 03 01 FF 02", ok},
      {"server id mismatch", "11 04 01 FF 02", {K::InvalidByteCount}},
      {"file read", "14 0C 05 06 0DFE 0020 05 06 33CD 0040", ok},
      {"file read bad reference", "14 04 03 07 0000", {K::ParseError}},
      {"file read zero length", "14 02 00 06", {K::ParseError}},
      {"file read past count", "14 04 05 06 0000", {K::ParseError}},
      {"file read even length", "14 03 02 06 00", {K::ParseError}},
      {"file read one byte left", "14 05 03 06 0000 03", {K::ParseError}},
      {"file read 36 subs", fileManyEmpty.c_str(), {K::BufferTooSmall}},
      {"file written", "15", ok},
      {"fifo", "18 0006 0002 01B8 1284", ok},
      {"fifo 31", fifo31.c_str(), ok},
      {"fifo 32", fifo32.c_str(), {K::BufferLenMissmatch}},
      {"fifo short", "18 0002 00", {K::InvalidPduLength}},
      {"fifo byte count", "18 0008 0002 01B8 1284", {K::InvalidAduLength}},
      {"fifo count", "18 0006 0001 01B8 1284", {K::ParseError}},
      {"device id", "2B 0E 01 01 00 00 01 00 03 414243", ok},
      {"device id more 0x01", "2B 0E 01 81 01 00 00", ok},
      {"device id code 5", "2B 0E 05 01 00 00 00", {K::InvalidDeviceIdCode}},
      {"device id conformity 4", "2B 0E 01 04 00 00 00", {K::ParseError}},
      {"device id short", "2B 0E 01 01 00", {K::InvalidPduLength}},
      {"device id object past end", "2B 0E 01 01 00 00 01 00 04 414243", {K::InvalidPduLength}},
      {"device id missing object", "2B 0E 01 01 00 00 02 00 01 41", {K::InvalidPduLength}},
      {"mei 0x0D", "2B 0D 01 02", ok},
      {"mei 0x0F", "2B 0F", {K::ReservedSubFunction, 15}},
      {"mei empty", "2B", {K::InvalidPduLength}},
  };
  // ASSERT_FALSE stops the test when a case meant to fail decodes instead; the error text is
  // streamed only on failure.
  for (const auto& c : cases) {
    auto response = decode(c.pdu);
    if (c.error == ok) {
      EXPECT_TRUE(response) << c.name << ": " << error_text(response.error()).view();
    } else {
      ASSERT_FALSE(response) << c.name;
      EXPECT_EQ(response.error(), c.error) << c.name << ": " << error_text(response.error()).view();
    }
  }
}

// Checks the values decoded from responses, not just whether decoding succeeds.
TEST(ResponseDecode, DecodedValues) {
  // A write-coil echo decodes as a one-coil Coils run at the echoed address.
  auto coil = decode("05 00AC FF00");
  const auto& echoed = std::get<Coils>(coil->body);
  EXPECT_EQ(echoed.from_address, 0xAC);
  EXPECT_EQ(echoed.quantity, 1);
  EXPECT_EQ(*echoed.get(0xAC), CoilState::On);
  // A value other than FF00 is not rejected here; it reads as Off.
  auto off = decode("05 00AC 1234");
  EXPECT_EQ(*std::get<Coils>(off->body).get(0xAC), CoilState::Off);

  // Register bytes are taken as big-endian words, two bytes each.
  auto regs = decode("03 04 1234 ABCD");
  const auto& run = std::get<Registers>(regs->body);
  EXPECT_EQ(run.quantity, 2);
  EXPECT_EQ(run.values[0], 0x1234);
  EXPECT_EQ(run.values[1], 0xABCD);
  // Even an empty input-register answer decodes to the InputRegisters alternative, which is
  // separate from holding-register Registers.
  EXPECT_TRUE(std::holds_alternative<ClientResponse::InputRegisters>(decode("04 00")->body));

  // The events are whatever bytes follow the status, event count and message count fields: here
  // the final 2000.
  auto log = std::get<ClientResponse::CommEventLog>(decode("0C 08 0000 0108 0121 2000")->body);
  EXPECT_EQ(log.event_count, 0x108);
  EXPECT_EQ(log.message_count, 0x121);
  EXPECT_EQ(test::to_vector(log.events), hex("20 00"));

  // Each sub-response of length 05 holds two words; words_of gives the words of one item.
  auto files = std::get<ClientResponse::FileRecordRead>(
      decode("14 0C 05 06 0DFE 0020 05 06 33CD 0040")->body);
  ASSERT_EQ(files.records.items.size, 2u);
  auto second = files.records.words_of(files.records.items[1]);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0], 0x33CD);

  auto fifo = std::get<FifoQueue>(decode("18 0006 0002 01B8 1284")->body);
  EXPECT_EQ(fifo.count, 2);
  EXPECT_EQ(fifo.values[1], 0x1284);

  // Data after the sub-function is split into words, so A537 0001 gives two.
  auto diag = std::get<ClientResponse::Diagnostics>(decode("08 0000 A537 0001")->body);
  EXPECT_EQ(diag.data.size, 2u);
  EXPECT_EQ(diag.data[0], 0xA537);
}

// In "2B 0E 02 82 FF 05 02 ...", the fields are read code 2, conformity 0x82, more-follows FF,
// next object 5 and two objects: id 00 with two bytes, and id 0x80 with one byte.
TEST(ResponseDecode, DeviceIdentificationObjects) {
  auto id = std::get<ClientResponse::DeviceIdentification>(
      decode("2B 0E 02 82 FF 05 02 00 02 4142 80 01 5A")->body);
  EXPECT_EQ(id.code, 2);
  EXPECT_EQ(id.conformity_level, 0x82);
  EXPECT_TRUE(id.more_follows);
  EXPECT_EQ(id.next_object_id, 5);
  EXPECT_EQ(id.next_object_class, ObjectIdClass::Regular);
  // iterate walks the objects in order, and next returns false after the second.
  auto it = id.iterate();
  DeviceIdObject object;
  ASSERT_TRUE(it.next(object));
  EXPECT_EQ(object.id, 0);
  EXPECT_EQ(object.id_class, ObjectIdClass::Basic);
  EXPECT_EQ(std::vector<std::uint8_t>(object.value.begin(), object.value.end()), hex("4142"));
  ASSERT_TRUE(it.next(object));
  EXPECT_EQ(object.id, 0x80);
  EXPECT_EQ(object.id_class, ObjectIdClass::Extended);
  EXPECT_FALSE(it.next(object));
  auto not_more =
      std::get<ClientResponse::DeviceIdentification>(decode("2B 0E 01 81 01 00 00")->body);
  // A more-follows byte of 00 reads as false.
  EXPECT_FALSE(not_more.more_follows);
  // Per these checks: 0x00–0x02 are Basic, 0x03–0x06 Regular, 0x07–0x7F Other, and 0x80 Extended.
  EXPECT_EQ(classify_object_id(0x06), ObjectIdClass::Regular);
  EXPECT_EQ(classify_object_id(0x07), ObjectIdClass::Other);
  EXPECT_EQ(classify_object_id(0x7F), ObjectIdClass::Other);
  EXPECT_EQ(classify_object_id(0x80), ObjectIdClass::Extended);
  EXPECT_EQ(classify_object_id(0x02), ObjectIdClass::Basic);
  EXPECT_EQ(classify_object_id(0x03), ObjectIdClass::Regular);
}

// Errors are layered. An exception or a malformed PDU still yields an outcome with its transaction
// id and the error inside response. Only a header failure, here protocol id 0001, fails the whole
// decode.
TEST(ResponseDecode, OutcomesCarryTransactionAndUnit) {
  auto ok =
      TcpCodec::decode_response(hex("0042 0000 0005 11 03 02 0007"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->transaction_id, 0x42);
  EXPECT_EQ(ok->unit, 0x11);
  ASSERT_TRUE(ok->response);

  auto exception =
      TcpCodec::decode_response(hex("0043 0000 0003 01 83 02"));
  ASSERT_TRUE(exception);
  EXPECT_EQ(exception->transaction_id, 0x43);
  EXPECT_EQ(exception->response.error(), CoreError(CoreErrorKind::ModbusException, 2));

  auto malformed =
      TcpCodec::decode_response(hex("0044 0000 0003 01 03 05"));
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->transaction_id, 0x44);
  EXPECT_EQ(malformed->response.error().kind, CoreErrorKind::InvalidByteCount);

  auto unframed =
      TcpCodec::decode_response(hex("0045 0001 0003 01 03 00"));
  ASSERT_FALSE(unframed);
  EXPECT_EQ(unframed.error().kind, CoreErrorKind::BasicParseError);

  auto serial =
      RtuCodec::decode_response(hex("01 03 02 00 07 F9 86"));
  ASSERT_TRUE(serial) << error_text(serial.error()).view();
  // RTU has no transaction field, so the outcome carries 0.
  EXPECT_EQ(serial->transaction_id, 0);
  EXPECT_EQ(serial->unit, 1);
}

// Decoded reads start at address 0 with a quantity taken from the byte count; attaching the
// request moves them to the requested start and quantity.
TEST(AttachContext, RebasesReadsOnTheRequest) {
  // One byte answering 3 coils at 100: the low three bits of 0xFD are 1, 0, 1.
  auto coils = attach_request_context(*decode("01 01 FD"), R{1, R::ReadCoils{100, 3}});
  const auto& run = std::get<Coils>(coils.body);
  EXPECT_EQ(run.from_address, 100);
  EXPECT_EQ(run.quantity, 3);
  EXPECT_EQ(*run.get(100), CoilState::On);
  EXPECT_EQ(*run.get(101), CoilState::Off);
  EXPECT_EQ(*run.get(102), CoilState::On);
  // Address 103 is beyond the requested three coils, so it is refused even though its bit in 0xFD
  // is set.
  EXPECT_EQ(run.get(103).error().kind, CoreErrorKind::InvalidAddress);
  EXPECT_EQ(run.values[0], 0xFD);  // bytes are copied whole; only quantity bounds the run

  auto inputs = attach_request_context(*decode("02 01 01"), R{1, R::ReadDiscreteInputs{7, 2}});
  // Discrete inputs are rebased the same way, here to 7.
  EXPECT_EQ(std::get<DiscreteInputs>(inputs.body).from_address, 7);

  // Short answers read as zeros for the missing positions.
  auto regs = attach_request_context(*decode("03 02 0009"), R{1, R::ReadHoldingRegisters{40, 3}});
  const auto& registers = std::get<Registers>(regs.body);
  EXPECT_EQ(registers.from_address, 40);
  EXPECT_EQ(registers.quantity, 3);
  EXPECT_EQ(registers.values[0], 9);
  // The answer held one word, so position 2 of the three requested reads 0.
  EXPECT_EQ(registers.values[2], 0);

  // The read start, 5, is used, not the write address 0.
  auto rw = attach_request_context(*decode("17 02 0009"),
                                   R{1, *read_write_request(5, 1, 0, words(1).view())});
  EXPECT_EQ(std::get<Registers>(rw.body).from_address, 5);

  auto input = attach_request_context(*decode("04 02 0009"), R{1, R::ReadInputRegisters{8, 1}});
  EXPECT_EQ(std::get<ClientResponse::InputRegisters>(input.body).run.from_address, 8);

  // The FIFO pointer address comes from the request, since the answer does not carry it.
  auto fifo = attach_request_context(*decode("18 0004 0001 0007"), R{1, R::ReadFifoQueue{0x4DE}});
  EXPECT_EQ(std::get<FifoQueue>(fifo.body).pointer_address, 0x4DE);

  // A pairing that does not match passes unchanged, as does one whose rebuild fails.
  auto mismatched = attach_request_context(*decode("03 02 0009"), R{1, R::ReadCoils{1, 1}});
  // Coils do not pair with a register answer, so the decoder's start of 0 is kept.
  EXPECT_EQ(std::get<Registers>(mismatched.body).from_address, 0);
  auto too_many = attach_request_context(*decode("01 01 FF"), R{1, R::ReadCoils{1, 2001}});
  // 2001 coils cannot be built, so the run keeps its decoded quantity: one byte × 8 = 8.
  EXPECT_EQ(std::get<Coils>(too_many.body).quantity, 8);
}

// A request known only by its PDU's bytes (forwarded, or raw) still says what its answer must
// be: its function or the exception form with one code byte, and for a known function an
// answer that decodes with the size the request implies.
TEST(RawAnswer, FitsItsRequest) {
  // A nullopt error means the answer must be accepted for that request.
  struct Case {
    const char* request;
    const char* answer;
    std::optional<CoreErrorKind> error;
  };
  // For "03 0000 0002", the answer's byte count must be 4, so 02 and 06 are refused. "03 04 0001"
  // claims 4 but carries only 2 bytes. Nine coils need 2 bytes, so 01 is refused. Read/write with
  // read quantity 1 needs byte count 2. An exception answer must be exactly function | 0x80 plus
  // one code byte. For function 0x41, the data is not checked, but the answer's function code must
  // be the request's.
  const Case cases[] = {
      {"03 0000 0002", "03 04 0001 0002", std::nullopt},
      {"03 0000 0002", "83 02", std::nullopt},
      {"03 0000 0002", "83 02 00", CoreErrorKind::InvalidPduLength},
      {"03 0000 0002", "04 04 0001 0002", CoreErrorKind::UnexpectedResponse},
      {"03 0000 0002", "03 02 0001", CoreErrorKind::InvalidByteCount},
      {"03 0000 0002", "03 06 0001 0002 0003", CoreErrorKind::InvalidByteCount},
      {"03 0000 0002", "03 04 0001", CoreErrorKind::InvalidByteCount},
      {"01 0000 0009", "01 02 FF 01", std::nullopt},
      {"01 0000 0009", "01 01 FF", CoreErrorKind::InvalidByteCount},
      {"04 0010 0001", "04 02 0007", std::nullopt},
      {"17 0000 0001 0005 0001 02 0007", "17 02 0009", std::nullopt},
      {"17 0000 0001 0005 0001 02 0007", "17 04 0009 0009", CoreErrorKind::InvalidByteCount},
      {"06 0005 0063", "06 0005 0063", std::nullopt},
      {"06 0005 0063", "06 0005", CoreErrorKind::InvalidPduLength},
      {"41 0102", "41 0A0B0C", std::nullopt},  // a vendor's function: any data
      {"41 0102", "42 0A", CoreErrorKind::UnexpectedResponse},
  };
  for (const auto& c : cases) {
    const auto request = hex(c.request);
    // The context is built from the request bytes alone and is always of kind Raw here.
    const auto context = raw_request_context(request);
    EXPECT_EQ(context.kind, RequestContext::Kind::Raw) << c.request;
    // Functions::Any lets unknown codes such as 0x41 parse; the fit rules are applied only by
    // check_raw_answer.
    auto answer = decode_pdu(hex(c.answer), Functions::Any);
    ASSERT_TRUE(answer) << c.answer;
    auto fits = check_raw_answer(*answer, context);
    if (c.error)
      EXPECT_EQ(fits.error().kind, *c.error) << c.request << " / " << c.answer;
    else
      EXPECT_TRUE(fits) << c.request << " / " << c.answer;
  }
}

// Bounds and bit layout of the Coils and Registers models.
TEST(Models, RunChecks) {
  // Coil runs must have a quantity from 1 to 2000.
  EXPECT_EQ(Coils::create(0, 0).error().kind, CoreErrorKind::InvalidQuantity);
  EXPECT_EQ(Coils::create(0, 2001).error().kind, CoreErrorKind::InvalidQuantity);
  // Covers addresses 10 through 2009. Address 2009 is bit 1999, which is byte 249, bit 7, so 0x80.
  auto run = *Coils::create(10, 2000);
  EXPECT_TRUE(run.set(2009, CoilState::On));
  EXPECT_EQ(*run.get(2009), CoilState::On);
  EXPECT_EQ(run.values[249], 0x80);
  EXPECT_EQ(run.set(2010, CoilState::On).error().kind, CoreErrorKind::InvalidAddress);
  EXPECT_EQ(run.get(9).error().kind, CoreErrorKind::InvalidAddress);
  EXPECT_TRUE(run.set(2009, CoilState::Off));
  EXPECT_EQ(run.values[249], 0);
  const std::uint8_t packed[] = {0xFF};
  // Filling three coils from one packed byte into this 2000-coil run is refused.
  EXPECT_EQ(run.fill_packed(packed, 3).error().kind, CoreErrorKind::InvalidQuantity);
  // Addresses near the top of the 16-bit space do not wrap.
  auto top = *Coils::create(65535, 2);
  EXPECT_TRUE(top.get(65535));
  // Address 0 would be the second coil if the run wrapped past 65535.
  EXPECT_EQ(top.get(0).error().kind, CoreErrorKind::InvalidAddress);

  auto regs = *Registers::create(100, 2);
  const std::uint16_t values[] = {1, 2, 3};
  // Three values do not fill a two-register run; exactly two do.
  EXPECT_EQ(regs.fill(values, 3).error().kind, CoreErrorKind::InvalidQuantity);
  EXPECT_TRUE(regs.fill(values, 2));
  EXPECT_EQ(*regs.get(101), 2);
  EXPECT_EQ(regs.get(102).error().kind, CoreErrorKind::InvalidAddress);
  // Register runs stop at 125.
  EXPECT_EQ(Registers::create(0, 126).error().kind, CoreErrorKind::InvalidQuantity);
}

}  // namespace
}  // namespace tessaly::core
