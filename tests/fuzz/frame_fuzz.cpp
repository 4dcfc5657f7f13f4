// Frame decoding for one framing (TCP, RTU or ASCII, picked by TESSALY_FUZZ_FRAME at build time):
// any bytes give a frame or an error, and a decoded frame re-encodes to the bytes it came from;
// for RTU, sizing any bytes settles once and within a frame's bounds.
#include <cctype>

#include "data_unit/common/rtu_size.hpp"
#include "fuzz_support.hpp"

using namespace tessaly::core;
using tessaly::fuzz::check;

namespace {

#if TESSALY_FUZZ_FRAME == 0
constexpr TransportKind kKind = TransportKind::Tcp;
constexpr SerialMode kMode = SerialMode::Rtu;
Result<Adu> decode_directly(std::span<const std::uint8_t> frame) {
  return decode_tcp_frame(frame);
}
#elif TESSALY_FUZZ_FRAME == 1
constexpr TransportKind kKind = TransportKind::Serial;
constexpr SerialMode kMode = SerialMode::Rtu;
Result<Adu> decode_directly(std::span<const std::uint8_t> frame) {
  return decode_rtu_frame(frame);
}
#elif TESSALY_FUZZ_FRAME == 2
constexpr TransportKind kKind = TransportKind::Serial;
constexpr SerialMode kMode = SerialMode::Ascii;
Result<Adu> decode_directly(std::span<const std::uint8_t> frame) {
  return decode_ascii_frame(frame);
}
#else
#error "TESSALY_FUZZ_FRAME must be 0 (TCP), 1 (RTU) or 2 (ASCII)"
#endif

// Whether `encoded` is exactly the received frame. TCP frames may carry bytes past the length the
// header announces (the decoder ignores them); ASCII digits may arrive in lower case while the
// encoder writes upper case.
bool reproduces(std::span<const std::uint8_t> encoded, std::span<const std::uint8_t> received) {
  if constexpr (kKind == TransportKind::Tcp) {
    return encoded.size() <= received.size() &&
           tessaly::fuzz::same_bytes(encoded, received.first(encoded.size()));
  } else if constexpr (kMode == SerialMode::Ascii) {
    if (encoded.size() != received.size()) return false;
    for (std::size_t i = 0; i < encoded.size(); ++i)
      if (encoded[i] != std::toupper(received[i])) return false;
    return true;
  } else {
    return tessaly::fuzz::same_bytes(encoded, received);
  }
}

// RTU sizing reads only the bytes it is given and never changes its mind: once a prefix tells
// the length, or that none can be told, every longer prefix says the same.
void check_sizing(std::span<const std::uint8_t> bytes) {
  if constexpr (kKind == TransportKind::Serial && kMode == SerialMode::Rtu) {
    using State = RtuFrameSize::State;
    for (auto direction : {FrameDirection::Request, FrameDirection::Response}) {
      RtuFrameSize settled{State::Incomplete, 0};
      for (std::size_t n = 0; n <= bytes.size(); ++n) {
        const RtuFrameSize size = rtu_frame_size(bytes.first(n), direction);
        if (settled.state != State::Incomplete) {
          check(size == settled);
          continue;
        }
        if (size.state == State::Known) check(size.size >= n && size.size <= kMaxRtuFrame);
        settled = size;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> frame(data, size);
  check_sizing(frame);
  auto adu = decode_frame(frame, kKind, kMode);
  auto direct = decode_directly(frame);
  check(adu.has_value() == direct.has_value());
  if (!adu) {
    check(adu.error() == direct.error());
    tessaly::fuzz::check_error(adu.error());
    return 0;
  }

  check(adu->kind == kKind);
  const Pdu& pdu = adu->pdu;
  check(pdu.data_len <= kPduDataCapacity);
  check(is_plain_function_code(pdu.function_code));
  if (pdu.is_exception)
    check(pdu.data_len >= 1 && pdu.exception_code == pdu.data[0]);
  else
    check(pdu.exception_code == 0);
  if constexpr (kKind == TransportKind::Tcp) {
    check(adu->mbap.protocol_id == 0);
    check(std::size_t{adu->mbap.length} + 6 <= size);
    check(adu->mbap.length == 1 + 1 + pdu.data_len);
    check(adu->transaction_id() == adu->mbap.transaction_id);
  } else {
    check(adu->slave_address <= kMaxIndividualUnit);
    check(adu->transaction_id() == 0);
  }

  // The frame rebuilt from what was decoded is the frame received.
  const PduBytes wire = tessaly::fuzz::wire_bytes(pdu);
  Frame again;
  check(encode_frame(again, adu->transaction_id(), adu->raw_unit(), wire.view(), kKind, kMode)
            .has_value());
  check(reproduces(again.view(), frame));

  auto twice = decode_frame(again.view(), kKind, kMode);
  check(twice.has_value());
  check(twice->raw_unit() == adu->raw_unit());
  check(twice->transaction_id() == adu->transaction_id());
  check(tessaly::fuzz::same_bytes(tessaly::fuzz::wire_bytes(twice->pdu).view(), wire.view()));

  auto plain = encode_pdu(pdu);
  check(plain.has_value());
  check(tessaly::fuzz::same_bytes(plain->view(), wire.view()));
  return 0;
}
