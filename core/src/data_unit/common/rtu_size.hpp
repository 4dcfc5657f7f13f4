// The length of an RTU frame told from its first bytes, so a receiver need not wait for silence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tessaly::core {

// Which frames a serial receiver reads: a server reads requests, a client reads answers.
enum class FrameDirection : std::uint8_t { Request, Response };

// What the bytes received so far tell of the RTU frame they begin.
struct RtuFrameSize {
  enum class State : std::uint8_t {
    Incomplete,  // more bytes are needed before the length is known
    Known,       // the frame is `size` bytes long, address and CRC included
    Unsizable,   // the frame's own bytes do not tell its length: only a silence ends it
  };
  State state = State::Unsizable;
  std::size_t size = 0;

  friend bool operator==(const RtuFrameSize&, const RtuFrameSize&) = default;
};

// The length of the RTU frame that `received` begins, from its function code and byte counts:
// requests of the nineteen functions as a server receives them, answers as a client receives
// them, exception answers (five bytes) included. Unsizable for an unknown function, for a
// request carrying the exception bit, for Diagnostics sub-function 0 (its echo has any length),
// for function 0x2B other than device identification, and for a length beyond kMaxRtuFrame.
// A length is a claim, not a check: the caller confirms the frame with its CRC.
RtuFrameSize rtu_frame_size(std::span<const std::uint8_t> received, FrameDirection direction);

// Whether the last two bytes of `frame` are the CRC of the bytes before them (false below four).
bool rtu_crc_matches(std::span<const std::uint8_t> frame);

}  // namespace tessaly::core
