// Runs of register values and coil states as the wire carries them, and the only code that packs
// them into bytes and reads them back: registers big-endian, two bytes each; coils eight to a
// byte, the first in the lowest bit. A run is a view over bytes it does not own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

#include "data_unit/common/buffer.hpp"
#include "models/coil/model.hpp"

namespace tessaly::core {

// The bytes of a write's values held in a request record: room for the largest list of words a
// caller may hand over (kWordListCapacity), so that the core, not the copy, refuses one too long.
inline constexpr std::size_t kRunBytesCapacity = 2 * kWordListCapacity;
using RunBytes = FixedVec<std::uint8_t, kRunBytesCapacity>;

// Index-based iterator shared by the runs: yields `Run::operator[]`.
template <typename Run, typename Value>
class RunIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Value;

  RunIterator() = default;
  RunIterator(const Run* run, std::size_t index) : run_(run), index_(index) {}
  Value operator*() const { return (*run_)[index_]; }
  RunIterator& operator++() {
    ++index_;
    return *this;
  }
  RunIterator operator++(int) {
    RunIterator before = *this;
    ++index_;
    return before;
  }
  bool operator==(const RunIterator& other) const { return index_ == other.index_; }

 private:
  const Run* run_ = nullptr;
  std::size_t index_ = 0;
};

// Register values over their big-endian bytes; an odd last byte is no value.
class RegisterRun {
 public:
  RegisterRun() = default;
  explicit RegisterRun(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t size() const { return bytes_.size() / 2; }
  bool empty() const { return size() == 0; }
  std::uint16_t operator[](std::size_t i) const { return read_u16(bytes_, 2 * i); }
  RunIterator<RegisterRun, std::uint16_t> begin() const { return {this, 0}; }
  RunIterator<RegisterRun, std::uint16_t> end() const { return {this, size()}; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

  // Copies the first out.size() values (at most size()) into `out`.
  void copy_to(std::span<std::uint16_t> out) const {
    const std::size_t n = out.size() < size() ? out.size() : size();
    for (std::size_t i = 0; i < n; ++i) out[i] = (*this)[i];
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// `count` coil states over their packed bytes; states past the bytes read Off.
class CoilRun {
 public:
  CoilRun() = default;
  CoilRun(std::span<const std::uint8_t> bytes, std::size_t count) : bytes_(bytes), count_(count) {}

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool operator[](std::size_t i) const {
    return i / 8 < bytes_.size() && ((bytes_[i / 8] >> (i % 8)) & 1) != 0;
  }
  CoilState state(std::size_t i) const { return (*this)[i] ? CoilState::On : CoilState::Off; }
  RunIterator<CoilRun, bool> begin() const { return {this, 0}; }
  RunIterator<CoilRun, bool> end() const { return {this, count_}; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

  // Copies the first out.size() states (at most size()) into `out` as 0 and 1.
  void copy_to(std::span<std::uint16_t> out) const {
    const std::size_t n = out.size() < count_ ? out.size() : count_;
    for (std::size_t i = 0; i < n; ++i) out[i] = (*this)[i] ? 1 : 0;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t count_ = 0;
};

// Packing: each appends to `out` and returns false, packing nothing, when the run does not fit.

// Register values, big-endian.
template <std::size_t N>
bool append_registers(FixedVec<std::uint8_t, N>& out, std::span<const std::uint16_t> values) {
  if (2 * values.size() > N - out.size) return false;
  std::uint8_t* at = out.items.data() + out.size;
  for (std::uint16_t value : values) {
    *at++ = static_cast<std::uint8_t>(value >> 8);
    *at++ = static_cast<std::uint8_t>(value);
  }
  out.size += 2 * values.size();
  return true;
}

// Coil states given one per item, `on(item)` telling whether it is On; the last byte is padded
// with Off.
template <std::size_t N, typename T, typename On>
bool append_coils(FixedVec<std::uint8_t, N>& out, std::span<const T> states, On on) {
  const std::size_t bytes = (states.size() + 7) / 8;
  if (bytes > N - out.size) return false;
  std::uint8_t* at = out.items.data() + out.size;
  for (std::size_t i = 0; i < bytes; ++i) at[i] = 0;
  for (std::size_t i = 0; i < states.size(); ++i)
    if (on(states[i])) at[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  out.size += bytes;
  return true;
}

// Coil states as a data store holds them: any value but 0 is On.
template <std::size_t N>
bool append_coils(FixedVec<std::uint8_t, N>& out, std::span<const std::uint16_t> states) {
  return append_coils(out, states, [](std::uint16_t value) { return value != 0; });
}

template <std::size_t N>
bool append_coils(FixedVec<std::uint8_t, N>& out, std::span<const CoilState> states) {
  return append_coils(out, states, [](CoilState state) { return state == CoilState::On; });
}

}  // namespace tessaly::core
