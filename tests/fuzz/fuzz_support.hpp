// Shared pieces of the fuzz harnesses: invariant checks, an input reader and PDU helpers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "data_unit/common/codec.hpp"

namespace tessaly::fuzz {

// One of the three frame codecs, picked by a fuzz input's framing selector (0 TCP, 1 RTU,
// 2 ASCII; 3 reads as TCP).
using AnyCodec = std::variant<core::TcpCodec, core::RtuCodec, core::AsciiCodec>;
inline AnyCodec codec_of(unsigned framing) {
  if (framing == 1) return core::RtuCodec{};
  if (framing == 2) return core::AsciiCodec{};
  return core::TcpCodec{};
}

// A broken invariant must stop the run with a stack, whatever the build's NDEBUG says.
inline void check(bool condition) {
  if (!condition) __builtin_trap();
}

// Takes leading fields off the input; once it runs dry every field reads as zero, so short inputs
// still reach the decoders with the rest of the bytes.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint8_t u8() {
    if (bytes_.empty()) return 0;
    const std::uint8_t value = bytes_[0];
    bytes_ = bytes_.subspan(1);
    return value;
  }
  std::uint16_t u16() {
    const std::uint16_t high = u8();
    return static_cast<std::uint16_t>(high << 8 | u8());
  }
  std::span<const std::uint8_t> rest() const { return bytes_; }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Every error the decoders hand out must have a name and a text form that fits its buffer.
inline void check_error(core::CoreError error) {
  check(static_cast<std::size_t>(error.kind) < core::kCoreErrorKindCount);
  const auto text = core::error_text(error);
  check(text.len > 0 && text.len < sizeof(text.chars));
  check(text.view().starts_with(core::error_name(error.kind)));
}

// The PDU bytes as they travel: the function code (with the exception bit when set), then data.
inline core::PduBytes wire_bytes(const core::Pdu& pdu) {
  core::PduBytes out;
  out.push(static_cast<std::uint8_t>(pdu.function_code | (pdu.is_exception ? 0x80 : 0x00)));
  out.append(pdu.payload());
  return out;
}

inline bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace tessaly::fuzz
