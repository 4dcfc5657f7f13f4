// File-record list building and device-identification object walking.
#include "models/diagnostic/model.hpp"

namespace tessaly::core {

// Each sub-request's response carries its record words plus one word for its length and
// reference-type bytes, so the check sums every queued record plus the new one.
Status FileReadList::add(std::uint16_t file_number, std::uint16_t record_number,
                         std::uint16_t record_length) {
  // A full list is refused before any words are summed.
  if (items.size == kMaxFileSubRequests) return fail(CoreErrorKind::TooManyFileReadSubRequests);
  std::size_t words = record_length;
  for (const auto& sub : items.view()) words += sub.record_length;
  // items.size counts the sub-requests already queued and the 1 is the new one. For example, two
  // queued records of 10 words and a new one of 20 give 40 + 2 + 1 = 43, which fits.
  if (words + items.size + 1 > 125) return fail(CoreErrorKind::FileReadPduOverflow);
  items.push({file_number, record_number, record_length});
  return {};
}

Status FileWriteList::add(std::uint16_t file_number, std::uint16_t record_number,
                          std::uint16_t record_length,
                          std::span<const std::uint16_t> record_values) {
  if (items.size == kMaxFileSubRequests) return fail(CoreErrorKind::TooManyFileReadSubRequests);
  if (record_values.size() != record_length) return fail(CoreErrorKind::BufferLenMissmatch);
  // request[0] holds the running byte count; an empty request starts from 0.
  const std::size_t before = request.empty() ? 0 : request[0];
  // Each sub-request adds 7 header bytes plus 2 per register. A first sub-request of 3 values
  // gives 0 + 7 + 6 = 13.
  const std::size_t byte_count = before + 7 + 2 * std::size_t{record_length};
  if (byte_count > 251) return fail(CoreErrorKind::FileReadPduOverflow);
  // The count byte must exist before the header goes at request.size, so the first header lands at
  // offset 1.
  if (request.empty()) request.push(0);
  // The Writer fills only its 7-byte span, so request.size is advanced by hand afterwards.
  Writer header(std::span<std::uint8_t>(request.items).subspan(request.size, 7));
  header.u8(kFileReferenceType), header.u16(file_number), header.u16(record_number),
      header.u16(record_length);
  request.size += 7;
  const auto first = static_cast<std::uint16_t>(request.size);
  append_registers(request, record_values);
  // The count is written last, once the values are in place; the check above keeps it within one
  // byte.
  request[0] = static_cast<std::uint8_t>(byte_count);
  items.push({file_number, record_number, record_length, first});
  return {};
}

// Ids 0 to 2 are Basic, 3 to 6 Regular, 0x80 and up Extended, and 7 to 0x7F Other.
ObjectIdClass classify_object_id(std::uint8_t id) {
  if (id <= 0x02) return ObjectIdClass::Basic;
  if (id <= 0x06) return ObjectIdClass::Regular;
  if (id >= 0x80) return ObjectIdClass::Extended;
  return ObjectIdClass::Other;
}

bool DeviceIdObjectIterator::next(DeviceIdObject& out) {
  if (remaining_ == 0 || pos_ + 2 > list_.size()) return false;
  const std::uint8_t id = list_[pos_];
  const std::size_t len = list_[pos_ + 1];
  // A length running past the list stops the walk without moving pos_, so later calls return false
  // as well.
  if (pos_ + 2 + len > list_.size()) return false;
  out.id = id;
  out.id_class = classify_object_id(id);
  out.value = list_.subspan(pos_ + 2, len);
  pos_ += 2 + len;
  --remaining_;
  return true;
}

}  // namespace tessaly::core
