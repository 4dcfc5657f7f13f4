// Frame decoding by one codec (TcpCodec, RtuCodec or AsciiCodec, picked by TESSALY_FUZZ_FRAME at
// build time):
// any bytes give a frame or an error, and a decoded frame re-encodes to the bytes it came from;
// for RTU, sizing any bytes settles once and within a frame's bounds.
#include <cctype>

#include "data_unit/common/rtu_size.hpp"
#include "fuzz_support.hpp"

using namespace tessaly::core;
using tessaly::fuzz::check;

namespace {

#if TESSALY_FUZZ_FRAME == 0
using Codec = TcpCodec;
#elif TESSALY_FUZZ_FRAME == 1
using Codec = RtuCodec;
#elif TESSALY_FUZZ_FRAME == 2
using Codec = AsciiCodec;
#else
#error "TESSALY_FUZZ_FRAME must be 0 (TCP), 1 (RTU) or 2 (ASCII)"
#endif

// Whether `encoded` is exactly the received frame. TCP frames may carry bytes past the length the
// header announces (the decoder ignores them); ASCII digits may arrive in lower case while the
// encoder writes upper case.
bool reproduces(std::span<const std::uint8_t> encoded, std::span<const std::uint8_t> received) {
  if constexpr (std::is_same_v<Codec, TcpCodec>) {
    return encoded.size() <= received.size() &&
           tessaly::fuzz::same_bytes(encoded, received.first(encoded.size()));
  } else if constexpr (std::is_same_v<Codec, AsciiCodec>) {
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
  if constexpr (std::is_same_v<Codec, RtuCodec>) {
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
  auto view = Codec::decode(frame);
  auto checked = frame_pdu(view);
  if (!checked) {
    tessaly::fuzz::check_error(checked.error());
    return 0;
  }

  auto copied = decode_pdu(view->pdu());  // the same checks, the data copied
  check(copied.has_value());
  const Pdu& pdu = *copied;
  check(pdu.function_code == checked->function_code && pdu.is_exception == checked->is_exception);
  check(pdu.data_len <= kPduDataCapacity);
  check(is_plain_function_code(pdu.function_code));
  if (pdu.is_exception)
    check(pdu.data_len >= 1 && pdu.exception_code == pdu.data[0]);
  else
    check(pdu.exception_code == 0);
  if constexpr (!Codec::kLine) {
    const MbapHeader header = *read_mbap_header(frame);
    check(header.protocol_id == 0);
    check(std::size_t{header.length} + 6 <= size);
    check(header.length == 1 + 1 + pdu.data_len);
    check(view->transaction_id == header.transaction_id);
    check(view->unit == header.unit_id);
  } else {
    check(view->unit <= kMaxIndividualUnit);
    check(view->transaction_id == 0);
  }

  // The frame rebuilt from what was decoded is the frame received.
  const PduBytes wire = tessaly::fuzz::wire_bytes(pdu);
  check(tessaly::fuzz::same_bytes(view->pdu(), wire.view()));
  Frame again;
  check(Codec::encode(again, view->transaction_id, view->unit, wire.view()).has_value());
  check(reproduces(again.view(), frame));

  auto twice = Codec::decode(again.view());
  check(twice.has_value() && frame_pdu(twice).has_value());
  check(twice->unit == view->unit);
  check(twice->transaction_id == view->transaction_id);
  check(tessaly::fuzz::same_bytes(twice->pdu(), wire.view()));

  auto plain = encode_pdu(pdu);
  check(plain.has_value());
  check(tessaly::fuzz::same_bytes(plain->view(), wire.view()));
  return 0;
}
