// Builders of the answer payloads a server application supplies as values: register runs, coil
// states and FIFO queue contents, packed as the protocol carries them.
#pragma once

#include <cstdint>
#include <span>

#include "data_unit/common/buffer.hpp"
#include "data_unit/common/error.hpp"
#include "models/coil/model.hpp"

namespace tessaly::core {

// The bytes after the byte count of a register read's answer: each value big-endian.
// Errors: InvalidQuantity when given more than kMaxRegisterRun (125) values, the most one answer
// carries; nothing is packed then. No values give an empty payload.
Result<ByteBuffer> pack_registers(std::span<const std::uint16_t> values);

// The bytes after the byte count of a coil or discrete-input read's answer: eight states to a
// byte, the first in the lowest bit, the last byte padded with Off.
// Errors: InvalidQuantity when given more than kMaxBitRun (2000) states; nothing is packed then.
// No states give an empty payload.
Result<ByteBuffer> pack_coils(std::span<const CoilState> states);

// The bytes after the byte count of a FIFO queue read's answer (ServerResponse::FifoData): the
// number of values as a word, then the values, all big-endian.
// Errors: InvalidQuantity when given more than kMaxFifoCount (31) values, more than a queue
// holds; nothing is packed then. No values give the two bytes of a zero count.
Result<ByteBuffer> fifo_payload(std::span<const std::uint16_t> values);

}  // namespace tessaly::core
