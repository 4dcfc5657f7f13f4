// Packing of register runs, coil states and FIFO contents into answer payloads.
#include "data_unit/common/payload.hpp"

#include "data_unit/common/runs.hpp"
#include "models/fifo_queue/model.hpp"
#include "models/register/model.hpp"

namespace tessaly::core {

Result<ByteBuffer> pack_registers(std::span<const std::uint16_t> values) {
  // The count is checked before anything is packed, so an oversized run yields only the error.
  if (values.size() > kMaxRegisterRun) return fail(CoreErrorKind::InvalidQuantity);
  ByteBuffer out;
  append_registers(out, values);
  return out;
}

Result<ByteBuffer> pack_coils(std::span<const CoilState> states) {
  if (states.size() > kMaxBitRun) return fail(CoreErrorKind::InvalidQuantity);
  ByteBuffer out;
  append_coils(out, states);
  return out;
}

// The count word goes first. out.size is set past it so the values are appended after it: three
// values make 2 + 6 = 8 bytes.
Result<ByteBuffer> fifo_payload(std::span<const std::uint16_t> values) {
  if (values.size() > kMaxFifoCount) return fail(CoreErrorKind::InvalidQuantity);
  ByteBuffer out;
  Writer w(out.items);
  w.u16(static_cast<std::uint16_t>(values.size()));
  out.size = w.pos();
  append_registers(out, values);
  return out;
}

}  // namespace tessaly::core
