// Packing of register runs, coil states and FIFO contents into answer payloads.
#include "data_unit/common/payload.hpp"

#include "models/fifo_queue/model.hpp"
#include "models/register/model.hpp"

namespace tessaly::core {

Result<ByteBuffer> pack_registers(std::span<const std::uint16_t> values) {
  if (values.size() > kMaxRegisterRun) return fail(CoreErrorKind::InvalidQuantity);
  ByteBuffer out;
  Writer w(out.items);
  w.words(values);
  out.size = w.pos();
  return out;
}

Result<ByteBuffer> pack_coils(std::span<const CoilState> states) {
  if (states.size() > kMaxBitRun) return fail(CoreErrorKind::InvalidQuantity);
  ByteBuffer out;
  out.size = (states.size() + 7) / 8;
  for (std::size_t i = 0; i < states.size(); ++i)
    if (states[i] == CoilState::On) out.items[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  return out;
}

Result<ByteBuffer> fifo_payload(std::span<const std::uint16_t> values) {
  if (values.size() > kMaxFifoCount) return fail(CoreErrorKind::InvalidQuantity);
  ByteBuffer out;
  Writer w(out.items);
  w.u16(static_cast<std::uint16_t>(values.size()));
  w.words(values);
  out.size = w.pos();
  return out;
}

}  // namespace tessaly::core
