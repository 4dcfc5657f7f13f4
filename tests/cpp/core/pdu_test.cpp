// Data units, function codes, unit ids and the text form of CoreError.
#include <gtest/gtest.h>

#include "data_unit/common/pdu.hpp"
#include "hex.hpp"

namespace tessaly::core {
namespace {

using test::hex;

// error_text prints the kind's name and adds the payload in parentheses for kinds that carry one.
// The numeric checks pin the enum's order so that the values of existing kinds stay fixed.
// error_name gives the bare name.
TEST(CoreErrorText, NamesInDeclarationOrderWithPayloadInParentheses) {
  EXPECT_EQ(error_text({CoreErrorKind::ParseError}).view(), "ParseError");
  EXPECT_EQ(error_text({CoreErrorKind::InvalidQuantity}).view(), "InvalidQuantity");
  EXPECT_EQ(error_text({CoreErrorKind::ModbusException, 2}).view(), "ModbusException(2)");
  EXPECT_EQ(error_text({CoreErrorKind::UnsupportedFunction, 9}).view(), "UnsupportedFunction(9)");
  EXPECT_EQ(error_text({CoreErrorKind::ReservedSubFunction, 65535}).view(),
            "ReservedSubFunction(65535)");
  EXPECT_EQ(error_text({CoreErrorKind::FramingError}).view(), "FramingError");
  EXPECT_EQ(static_cast<int>(CoreErrorKind::InvalidPduLength), 9);
  EXPECT_EQ(static_cast<int>(CoreErrorKind::InvalidQuantity), 30);
  EXPECT_EQ(static_cast<int>(CoreErrorKind::FramingError), 40);
  EXPECT_EQ(error_name(CoreErrorKind::BufferLenMissmatch), "BufferLenMissmatch");
}

struct PduCase {
  const char* name;
  const char* bytes;
  CoreError error;  // Unexpected(0xFFFF) marks success
};

// The table fixes one CoreErrorKind for each errno value, so every transport reports the same kind
// for the same I/O failure.
TEST(CoreErrorKinds, OneMapForEveryTransportsIoFailures) {
  const std::pair<int, CoreErrorKind> cases[] = {
      {ENOENT, CoreErrorKind::ConnectionFailed},  {ECONNREFUSED, CoreErrorKind::ConnectionFailed},
      {ECONNRESET, CoreErrorKind::ConnectionClosed}, {ECONNABORTED, CoreErrorKind::ConnectionClosed},
      {EPIPE, CoreErrorKind::ConnectionClosed},   {EAGAIN, CoreErrorKind::Timeout},
      {ETIMEDOUT, CoreErrorKind::Timeout},        {EIO, CoreErrorKind::IoError},
  };
  for (auto [value, kind] : cases) EXPECT_EQ(os_error_kind(value), kind) << value;
}

// A lone exception byte is refused because an exception needs its code. The exception form 0x89
// reports the requested function 9, not 137. A bare function code with no data is accepted.
TEST(PduDecode, Cases) {
  // The sentinel is compared as a whole CoreError, kind and payload, against each row's error.
  const CoreError ok{CoreErrorKind::Unexpected, 0xFFFF};
  const PduCase cases[] = {
      {"empty", "", {CoreErrorKind::InvalidPduLength}},
      {"lone exception byte", "83", {CoreErrorKind::InvalidPduLength}},
      {"unsupported", "09", {CoreErrorKind::UnsupportedFunction, 9}},
      {"unsupported exception", "89 01", {CoreErrorKind::UnsupportedFunction, 9}},
      {"zero", "00", {CoreErrorKind::UnsupportedFunction, 0}},
      {"plain", "03 00 00 00 01", ok},
      {"bare code", "07", ok},
      {"exception", "83 02", ok},
  };
  for (const auto& c : cases) {
    auto bytes = hex(c.bytes);
    auto pdu = decode_pdu(bytes);
    if (c.error == ok) {
      EXPECT_TRUE(pdu.has_value()) << c.name;
    } else {
      ASSERT_FALSE(pdu.has_value()) << c.name;
      EXPECT_EQ(pdu.error(), c.error) << c.name;
    }
  }
}

// Decoding strips the high bit from the function code and sets is_exception. It also keeps the
// exception code as data[0], so encode_pdu writes back the same two bytes.
TEST(PduDecode, ExceptionKeepsCodeAsFirstDataByte) {
  auto bytes = hex("83 02");
  auto pdu = decode_pdu(bytes);
  ASSERT_TRUE(pdu);
  EXPECT_EQ(pdu->function_code, 0x03);
  EXPECT_TRUE(pdu->is_exception);
  EXPECT_EQ(pdu->exception_code, 2);
  ASSERT_EQ(pdu->data_len, 1);
  EXPECT_EQ(pdu->data[0], 2);
  auto again = encode_pdu(*pdu);
  ASSERT_TRUE(again);
  EXPECT_EQ(test::to_vector(*again), bytes);
}

// With Functions::Any, a code the decoder does not know is split into its low seven bits and its
// exception bit. 0xC1 is the exception form of 0x41. Function 0 is refused in both its plain and
// its exception form.
TEST(PduDecode, AnyFunctionForRawAnswersOnly) {
  // 0x41 (a vendor code) and 0x09: unknown to the decoder of known functions, taken by Any;
  // function 0 is never one.
  for (const char* text : {"41 01 02", "09", "C1 03"}) {
    const auto bytes = hex(text);
    EXPECT_EQ(decode_pdu(bytes).error().kind, CoreErrorKind::UnsupportedFunction) << text;
    auto pdu = decode_pdu(bytes, Functions::Any);
    ASSERT_TRUE(pdu) << text;
    EXPECT_EQ(pdu->function_code, bytes[0] & 0x7F);
    EXPECT_EQ(pdu->is_exception, (bytes[0] & 0x80) != 0);
  }
  EXPECT_EQ(decode_pdu(hex("00 01"), Functions::Any).error(),
            CoreError(CoreErrorKind::UnsupportedFunction, 0));
  EXPECT_EQ(decode_pdu(hex("80 01"), Functions::Any).error(),
            CoreError(CoreErrorKind::UnsupportedFunction, 0));
}

// 253 bytes are a function code plus 252 data bytes, the most a PDU holds. One byte more is
// refused as InvalidPduLength.
TEST(PduDecode, DataLimitIs252Bytes) {
  std::vector<std::uint8_t> bytes(253, 0xAA);
  bytes[0] = 0x10;
  auto pdu = decode_pdu(bytes);
  ASSERT_TRUE(pdu);
  EXPECT_EQ(pdu->data_len, 252);
  bytes.push_back(0);
  EXPECT_EQ(decode_pdu(bytes).error(), CoreError(CoreErrorKind::InvalidPduLength));
}

// encode_pdu writes the function code and then the first data_len bytes of data.
TEST(PduEncode, FunctionCodeThenData) {
  Pdu pdu;
  pdu.function_code = 0x06;
  pdu.data_len = 4;
  pdu.data[0] = 0x00, pdu.data[1] = 0x01, pdu.data[2] = 0x00, pdu.data[3] = 0x03;
  auto out = encode_pdu(pdu);
  ASSERT_TRUE(out);
  EXPECT_EQ(test::to_vector(*out), hex("06 00 01 00 03"));
}

// All 256 byte values are tried. Exactly 38 map to a FunctionCode whose value equals the byte, and
// every other byte is refused with the byte as payload. The exception form 0x83 is a member, but
// 0x89 is not. exception_member sets bit 0x80 on each plain code.
TEST(FunctionCodes, FromByteAndExceptionMembers) {
  int valid = 0;
  for (int b = 0; b < 256; ++b) {
    auto code = function_code_from_byte(static_cast<std::uint8_t>(b));
    if (code) {
      ++valid;
      EXPECT_EQ(static_cast<int>(*code), b);
    } else {
      EXPECT_EQ(code.error(), CoreError(CoreErrorKind::UnsupportedFunction, b));
    }
  }
  EXPECT_EQ(valid, 38);
  EXPECT_EQ(*function_code_from_byte(0x83), FunctionCode::ReadHoldingRegistersException);
  EXPECT_EQ(function_code_from_byte(0x89).error(),
            CoreError(CoreErrorKind::UnsupportedFunction, 137));
  for (FunctionCode code : kPlainFunctionCodes) {
    EXPECT_FALSE(is_exception_member(code));
    EXPECT_EQ(static_cast<int>(exception_member(code)), static_cast<int>(code) | 0x80);
    EXPECT_TRUE(is_exception_member(exception_member(code)));
  }
}

// exception_pdu gives two bytes: the function with bit 0x80 set, then the exception code.
TEST(ExceptionCodes, TheNineCodesAndTheExceptionForm) {
  // (member, value) as the protocol numbers them; 0x07 and 0x09 are not codes.
  const std::pair<ExceptionCode, int> codes[] = {
      {ExceptionCode::IllegalFunction, 0x01},
      {ExceptionCode::IllegalDataAddress, 0x02},
      {ExceptionCode::IllegalDataValue, 0x03},
      {ExceptionCode::ServerDeviceFailure, 0x04},
      {ExceptionCode::Acknowledge, 0x05},
      {ExceptionCode::ServerDeviceBusy, 0x06},
      {ExceptionCode::MemoryParityError, 0x08},
      {ExceptionCode::GatewayPathUnavailable, 0x0A},
      {ExceptionCode::GatewayTargetDeviceFailedToRespond, 0x0B},
  };
  for (auto [code, value] : codes) {
    EXPECT_EQ(static_cast<int>(code), value);
    const auto pdu = exception_pdu(0x03, code);
    EXPECT_EQ(pdu[0], 0x83);
    EXPECT_EQ(pdu[1], value);
    // What the form encodes, the PDU decoder reads back.
    auto decoded = decode_pdu(pdu);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->is_exception);
    EXPECT_EQ(decoded->function_code, 0x03);
    EXPECT_EQ(decoded->exception_code, value);
  }
  // Over every byte, the exception flag is exactly bit 0x80 and the requested function is the low
  // seven bits. For plain bytes, adding and then removing the exception bit returns the same byte.
  for (int byte = 0; byte < 256; ++byte) {
    const auto b = static_cast<std::uint8_t>(byte);
    EXPECT_EQ(is_exception_function_byte(b), byte >= 0x80);
    EXPECT_EQ(requested_function_byte(b), byte & 0x7F);
    if (byte < 0x80) {
      EXPECT_EQ(requested_function_byte(exception_function_byte(b)), byte);
    }
  }
}

// validate_unit_id accepts only 1 to 247: 0 is refused as broadcast, and 248 and above as slave
// addresses. received_unit keeps 0 and 247 but reports 248 as 255.
TEST(UnitIds, ValidationAndReceivedUnit) {
  EXPECT_EQ(validate_unit_id(0).error(), CoreError(CoreErrorKind::InvalidBroadcastAddress));
  EXPECT_EQ(*validate_unit_id(1), 1);
  EXPECT_EQ(*validate_unit_id(247), 247);
  EXPECT_EQ(validate_unit_id(248).error(), CoreError(CoreErrorKind::InvalidSlaveAddress));
  EXPECT_EQ(validate_unit_id(255).error(), CoreError(CoreErrorKind::InvalidSlaveAddress));
  EXPECT_EQ(received_unit(UnitId{0}), 0);
  EXPECT_EQ(received_unit(UnitId{247}), 247);
  EXPECT_EQ(received_unit(UnitId{248}), 255);
}

}  // namespace
}  // namespace tessaly::core
