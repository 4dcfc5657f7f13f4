// The builders of requests whose values the record holds packed.
#include "data_unit/common/records.hpp"

namespace tessaly::core {

namespace {

// The values as a write's bytes, with their number; BufferTooSmall when they do not fit.
Status pack_values(RunBytes& out, std::span<const std::uint16_t> values) {
  // append_registers packs each value as two big-endian bytes and refuses the whole list when it
  // does not fit, so a failure here leaves the record's bytes empty.
  if (!append_registers(out, values)) return fail(CoreErrorKind::BufferTooSmall);
  return {};
}

}  // namespace

Result<Request::WriteMultipleCoils> write_coils_request(std::uint16_t address,
                                                        std::span<const CoilState> states) {
  // Checked before the count is narrowed to 16 bits, so an empty list or one above kMaxBitRun
  // never reaches the record.
  if (states.empty() || states.size() > kMaxBitRun) return fail(CoreErrorKind::InvalidQuantity);
  // The quantity is the number of states, not of bytes: 10 states give quantity 10 and two packed
  // bytes, the last six bits of the second Off.
  Request::WriteMultipleCoils out{address, static_cast<std::uint16_t>(states.size()), {}};
  append_coils(out.bytes, states);
  return out;
}

Result<Request::WriteMultipleRegisters> write_registers_request(
    std::uint16_t address, std::span<const std::uint16_t> values) {
  // The quantity counts words while the bytes hold two per word: three values give quantity 3 and
  // six bytes.
  Request::WriteMultipleRegisters out{address, static_cast<std::uint16_t>(values.size()), {}};
  if (auto s = pack_values(out.bytes, values); !s) return std::unexpected(s.error());
  return out;
}

Result<Request::ReadWriteMultipleRegisters> read_write_request(
    std::uint16_t read_address, std::uint16_t read_quantity, std::uint16_t write_address,
    std::span<const std::uint16_t> values) {
  // The read quantity is stored as given; only the written values are counted and packed.
  Request::ReadWriteMultipleRegisters out{read_address, read_quantity, write_address,
                                          static_cast<std::uint16_t>(values.size()), {}};
  if (auto s = pack_values(out.bytes, values); !s) return std::unexpected(s.error());
  return out;
}

Result<Request::Diagnostics> diagnostics_request(std::uint16_t sub_function,
                                                 std::span<const std::uint16_t> data) {
  // The data words follow the sub-function big-endian; an empty span leaves the data empty.
  Request::Diagnostics out{sub_function, {}};
  if (auto s = pack_values(out.data, data); !s) return std::unexpected(s.error());
  return out;
}

Request::EncapsulatedInterfaceTransport read_device_identification(std::uint8_t code,
                                                                   std::uint8_t object_id) {
  // After the MEI type the data is the read code, then the object id, in that order.
  Request::EncapsulatedInterfaceTransport out{kMeiDeviceIdentification, {}};
  out.data.push(code);
  out.data.push(object_id);
  return out;
}

}  // namespace tessaly::core
