// File-record sub-request lists and read results, and device-identification objects.
#pragma once

#include <cstdint>
#include <span>

#include "data_unit/common/buffer.hpp"
#include "data_unit/common/error.hpp"
#include "data_unit/common/runs.hpp"

namespace tessaly::core {

inline constexpr std::size_t kMaxFileSubRequests = 35;
inline constexpr std::uint8_t kFileReferenceType = 6;

struct FileReadSubRequest {
  std::uint16_t file_number = 0;
  std::uint16_t record_number = 0;
  std::uint16_t record_length = 0;
};

// Client read list: the response to it must fit one PDU.
struct FileReadList {
  FixedVec<FileReadSubRequest, kMaxFileSubRequests> items;

  // Errors: TooManyFileReadSubRequests past 35 sub-requests; FileReadPduOverflow when the
  // records' words plus one per sub-request would pass 125.
  Status add(std::uint16_t file_number, std::uint16_t record_number, std::uint16_t record_length);
};

struct FileWriteSubRequest {
  std::uint16_t file_number = 0;
  std::uint16_t record_number = 0;
  std::uint16_t record_length = 0;
  std::uint16_t first_byte = 0;  // where its values start in the list's `request` bytes
};

// A write-file-record list as the wire carries it: `request` holds the request's data (the
// byte count, then each sub-request's reference type, file, record, length and values), which
// a server echoes unchanged; `items` tells where each sub-request's values lie in it. A client
// builds it with `add`, a server's decoder fills it from the request.
struct FileWriteList {
  FixedVec<FileWriteSubRequest, kMaxFileSubRequests> items;
  FixedVec<std::uint8_t, 252> request;

  // Errors: TooManyFileReadSubRequests past 35 sub-requests; BufferLenMissmatch when
  // `record_values` does not hold `record_length` values; FileReadPduOverflow when the
  // request's byte count would pass 251.
  Status add(std::uint16_t file_number, std::uint16_t record_number, std::uint16_t record_length,
             std::span<const std::uint16_t> record_values);
  // A sub-request's values as bytes, and as register values.
  std::span<const std::uint8_t> values_of(const FileWriteSubRequest& sub) const {
    return request.view().subspan(sub.first_byte, 2 * std::size_t{sub.record_length});
  }
  RegisterRun run_of(const FileWriteSubRequest& sub) const { return RegisterRun(values_of(sub)); }
};

// Decoded read-file-record response: sub-responses as slices of one word buffer.
struct FileReadResponse {
  struct Slice {
    std::uint16_t first = 0;
    std::uint16_t count = 0;
  };
  FixedVec<Slice, kMaxFileSubRequests> items;
  FixedVec<std::uint16_t, 126> words;

  std::span<const std::uint16_t> words_of(const Slice& s) const {
    return words.view().subspan(s.first, s.count);
  }
};

enum class ObjectIdClass : std::uint8_t { Basic, Regular, Extended, Other };
ObjectIdClass classify_object_id(std::uint8_t id);

struct DeviceIdObject {
  std::uint8_t id = 0;
  ObjectIdClass id_class = ObjectIdClass::Basic;
  std::span<const std::uint8_t> value;
};

// Walks a validated object list (id, length, value)...; yields exactly `count` objects.
class DeviceIdObjectIterator {
 public:
  DeviceIdObjectIterator(std::span<const std::uint8_t> list, std::size_t count)
      : list_(list), remaining_(count) {}
  bool next(DeviceIdObject& out);

 private:
  std::span<const std::uint8_t> list_;
  std::size_t pos_ = 0;
  std::size_t remaining_;
};

}  // namespace tessaly::core
