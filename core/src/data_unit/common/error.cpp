// Names and text form of CoreError.
#include "data_unit/common/error.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace tessaly::core {

// Maps errno values and CoreError kinds to the kinds and text the core reports: os_error_kind
// sorts an errno into one of four kinds, error_name looks a kind up in a table kept in enum order,
// and error_text copies that name into a fixed buffer, adding the payload in decimal inside
// parentheses for the kinds that carry one. ENOENT and ECONNREFUSED count as failed connections,
// ECONNRESET, ECONNABORTED and EPIPE as closed ones, EAGAIN and ETIMEDOUT as timeouts, and any
// other value as IoError.
CoreErrorKind os_error_kind(int errno_value) {
  switch (errno_value) {
    case ENOENT:
    case ECONNREFUSED:
      return CoreErrorKind::ConnectionFailed;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
      return CoreErrorKind::ConnectionClosed;
    case EAGAIN:
    case ETIMEDOUT:
      return CoreErrorKind::Timeout;
    default:
      return CoreErrorKind::IoError;
  }
}

namespace {
// Indexed by the numeric value of CoreErrorKind, so the names must stay in the enum's order.
constexpr std::array<std::string_view, kCoreErrorKindCount> kNames = {
    "ParseError",
    "BasicParseError",
    "Timeout",
    "ModbusException",
    "IoError",
    "Unexpected",
    "ConnectionLost",
    "UnsupportedFunction",
    "ReservedSubFunction",
    "InvalidPduLength",
    "InvalidAduLength",
    "ConnectionFailed",
    "ConnectionClosed",
    "BufferTooSmall",
    "BufferLenMissmatch",
    "SendFailed",
    "InvalidAddress",
    "InvalidOffset",
    "TooManyRequests",
    "InvalidFunctionCode",
    "NoRetriesLeft",
    "TooManyFileReadSubRequests",
    "FileReadPduOverflow",
    "UnexpectedResponse",
    "InvalidTransport",
    "InvalidSlaveAddress",
    "ChecksumError",
    "InvalidConfiguration",
    "InvalidNumOfExpectedRsps",
    "InvalidDataLen",
    "InvalidQuantity",
    "InvalidValue",
    "InvalidAndMask",
    "InvalidOrMask",
    "InvalidByteCount",
    "InvalidDeviceIdentification",
    "InvalidDeviceIdCode",
    "InvalidMeiType",
    "InvalidBroadcastAddress",
    "BroadcastNotAllowed",
    "FramingError",
};
}  // namespace

// A value past the table, such as an integer cast into the enum, is named Unexpected rather than
// read out of range.
std::string_view error_name(CoreErrorKind kind) {
  auto index = static_cast<std::size_t>(kind);
  return index < kNames.size() ? kNames[index] : std::string_view{"Unexpected"};
}

// These three kinds carry a payload (an exception code, a function code or a sub-function value),
// so error_text prints it after the name.
bool error_has_payload(CoreErrorKind kind) {
  return kind == CoreErrorKind::ModbusException || kind == CoreErrorKind::UnsupportedFunction ||
         kind == CoreErrorKind::ReservedSubFunction;
}

ErrorText error_text(CoreError error) {
  ErrorText text{};
  std::string_view name = error_name(error.kind);
  std::memcpy(text.chars, name.data(), name.size());
  std::size_t len = name.size();
  if (error_has_payload(error.kind)) {
    text.chars[len++] = '(';
    // The end stops one char short of the buffer so the closing parenthesis still fits; for
    // example, ModbusException with payload 2 gives "ModbusException(2)", a length of 18.
    auto [end, ec] = std::to_chars(text.chars + len, text.chars + sizeof(text.chars) - 1,
                                   static_cast<unsigned>(error.payload));
    len = static_cast<std::size_t>(end - text.chars);
    text.chars[len++] = ')';
  }
  text.len = static_cast<std::uint8_t>(len);
  return text;
}

}  // namespace tessaly::core
