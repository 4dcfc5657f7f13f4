// How an RTU-over-TCP server cuts requests out of its connection's bytes, and that connection.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "data_unit/common/buffer.hpp"
#include "data_unit/common/error.hpp"
#include "data_unit/common/rtu_size.hpp"
#include "management/serial_transport.hpp"
#include "management/tcp_transport.hpp"

namespace tessaly::engine {

// Cuts RTU requests out of the bytes of a connection as a serial line's receiver does: a frame
// ends once the length its bytes announce has come and its CRC checks; one that cannot be sized,
// or fails its CRC at that length, ends at the silence.
//
// A frame still short of its length is kept across a silence, since a TCP segment may come late
// and loses nothing. But the bytes that follow a silence are read twice: as the rest of the
// frame under way, and as a frame of their own. Whichever is whole first is taken, and the
// other dropped. So a partial frame left by a client that gave it up never swallows the request
// that comes after it (the request is taken, and the stale bytes dropped), while a frame whose
// bytes came slowly is still put together. At a silence after which the frame under way has
// failed, the bytes before the silence are dropped, and those after it go on as the frame.
//
// Pure: no I/O and no clock. The connection feeds it what it reads and tells it of silences.
class RtuRequestCutter {
 public:
  enum class Cut : std::uint8_t {
    Frame,     // a frame was put in `out`
    More,      // the bytes so far make no frame yet
    Overflow,  // the frame under way is longer than any frame (its bytes are dropped)
  };

  // Where the next bytes read go (empty only once the pending bytes fill the buffer, which
  // `next` reports as an overflow first).
  std::span<std::uint8_t> room() {
    if (end_ == buffer_.size() && start_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    return {buffer_.data() + end_, buffer_.size() - end_};
  }
  // `count` bytes were read into `room()`.
  void received(std::size_t count) { end_ += count; }

  // After bytes were received: the next whole frame, if the pending bytes hold one.
  Cut next(core::Frame& out) {
    const auto bytes = pending();
    if (bytes.empty()) return Cut::More;
    const Shape shape = shape_of(bytes);
    if (shape.whole) return take(out, 0, shape.size);
    if (boundary_ > 0) {
      const Shape fresh = shape_of(bytes.subspan(boundary_));
      if (fresh.whole) return take(out, boundary_, fresh.size);
    }
    if (shape.ended && bytes.size() > core::kFrameCapacity) {
      start_ = end_ = boundary_ = 0;
      return Cut::Overflow;
    }
    return Cut::More;
  }

  // The connection has been silent for the silence since the last byte.
  Cut silence(core::Frame& out) {
    auto bytes = pending();
    if (bytes.empty()) return Cut::More;
    Shape shape = shape_of(bytes);
    if (!shape.ended) {
      boundary_ = bytes.size();  // short of its length: it waits, and a new frame may begin
      return Cut::More;
    }
    if (boundary_ > 0) {
      // The frame under way failed after the last silence: what came before it is dropped.
      start_ += boundary_;
      boundary_ = 0;
      bytes = pending();
      shape = shape_of(bytes);
      if (!shape.ended) {
        boundary_ = bytes.size();
        return Cut::More;
      }
    }
    if (bytes.size() > core::kFrameCapacity) {
      start_ = end_ = 0;
      return Cut::Overflow;
    }
    return take(out, 0, bytes.size());  // ended by the silence, as on a line
  }

  bool empty() const { return start_ == end_; }

 private:
  // What pending bytes tell of the frame they begin: whole (its `size` bytes are there and
  // check), ended (it cannot end before a silence), or neither (short of its length).
  struct Shape {
    bool whole = false;
    bool ended = false;
    std::size_t size = 0;
  };
  static Shape shape_of(std::span<const std::uint8_t> bytes) {
    using State = core::RtuFrameSize::State;
    const auto size = core::rtu_frame_size(bytes, core::FrameDirection::Request);
    if (size.state == State::Unsizable) return {false, true, 0};
    if (size.state == State::Incomplete || size.size > bytes.size()) return {};
    if (core::rtu_crc_matches(bytes.first(size.size))) return {true, false, size.size};
    return {false, true, 0};
  }

  std::span<const std::uint8_t> pending() const {
    return {buffer_.data() + start_, end_ - start_};
  }

  // The frame of `size` bytes from `at`; the bytes before it are dropped.
  Cut take(core::Frame& out, std::size_t at, std::size_t size) {
    out.assign(pending().subspan(at, size));
    start_ += at + size;
    boundary_ = 0;
    if (start_ == end_) start_ = end_ = 0;
    return Cut::Frame;
  }

  // Room for a frame under way of any length and a read's worth of the next ones.
  std::array<std::uint8_t, 2 * core::kFrameCapacity> buffer_{};
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  // Where the bytes after the last silence begin, counted from `start_`; 0 for none.
  std::size_t boundary_ = 0;
};

// The connection of an RTU-over-TCP server session: the accepted TCP connection, whose bytes
// are cut into requests by `RtuRequestCutter`, with `serial::kSocketSilence` as the silence.
// Answers are written at once where the socket takes them, as a Modbus TCP session's are.
class RtuOverTcpConnection {
 public:
  explicit RtuOverTcpConnection(net::TcpConnection connection);
  RtuOverTcpConnection(RtuOverTcpConnection&&) noexcept = default;
  RtuOverTcpConnection& operator=(RtuOverTcpConnection&&) = delete;

  // The next request, waiting as long as it takes for its first byte.
  asio::awaitable<core::Status> receive(core::Frame& out);
  asio::awaitable<core::Status> send(std::span<const std::uint8_t> frame) {
    return connection_.send(frame);
  }
  core::Result<std::size_t> write_now(std::span<const std::uint8_t> bytes) {
    return connection_.write_now(bytes);
  }

 private:
  // Reads what the socket holds into the cutter: true if bytes came, false if none were there.
  core::Result<bool> read_now();

  net::TcpConnection connection_;
  // On the heap: the connection is moved into its session (see TcpConnection's buffer).
  std::unique_ptr<RtuRequestCutter> cutter_;
  std::unique_ptr<asio::steady_timer> silence_;
  std::chrono::steady_clock::time_point last_input_{};
  bool silent_ = false;  // the cutter has been told of the silence since the last byte
};

}  // namespace tessaly::engine
