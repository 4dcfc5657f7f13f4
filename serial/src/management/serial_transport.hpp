// Serial transport: RTU frames end once sized and checked or at a silence, ASCII ones at CR LF.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "data_unit/common/buffer.hpp"
#include "data_unit/common/codec.hpp"
#include "data_unit/common/error.hpp"
#include "data_unit/common/pdu.hpp"
#include "data_unit/common/rtu_size.hpp"

namespace tessaly::serial {

enum class Parity : std::uint8_t { None, Even, Odd };

inline constexpr std::size_t kMaxPortPath = 64;

// The kernel's RS-485 mode of a line (TIOCSRS485): the driver drives RTS around each
// transmission, so that a half-duplex transceiver talks only while the line sends.
struct Rs485 {
  bool enabled = true;                     // false switches the mode off
  bool rts_on_send = true;                 // RTS high (logical) while sending, low after
  bool rts_after_send = false;             // RTS high after sending (for inverted transceivers)
  std::uint32_t delay_before_send_ms = 0;  // RTS set this long before the first bit
  std::uint32_t delay_after_send_ms = 0;   // and kept this long after the last one
};

struct SerialConfig {
  std::string port;
  std::uint32_t baud_rate = 9600;
  std::uint8_t data_bits = 8;
  Parity parity = Parity::None;
  std::uint8_t stop_bits = 1;
  core::SerialMode mode = core::SerialMode::Rtu;
  std::optional<Rs485> rs485;  // none: the driver's mode is left as it is
};

// Puts the open line `fd` into (or out of) RS-485 mode: 0, or the errno of the refusal (a
// pseudo-terminal, or a driver without RS-485 support, answers ENOTTY or EINVAL).
int set_rs485(int fd, const Rs485& mode);

// Configuration checks; a failure carries the message users see.
using CheckResult = std::expected<void, std::string>;
// `lowered` is the caller's text already lower-cased (full Unicode lower-casing).
std::expected<Parity, std::string> parse_parity(std::string_view lowered);
CheckResult check_data_bits(std::uint8_t bits);
CheckResult check_stop_bits(std::uint8_t bits);
CheckResult check_port_path(std::string_view path);

// Three and a half 11-bit characters at the baud rate, in whole microseconds, at least 35 ms.
std::chrono::microseconds inter_frame_delay(std::uint32_t baud_rate);

// Errors of the serial line as the transport reports them.
core::CoreError map_serial_error(const std::error_code& error);

// What a connection's descriptor is: a serial line, or a connected stream socket carrying the
// same frames (RTU over TCP, as transparent Ethernet-to-serial converters pass them on).
enum class Medium : std::uint8_t { Line, Socket };

// On a socket an RTU frame that cannot be sized ends after this much silence, as one on a line
// at any baud rate up to 19200 would at the least.
inline constexpr std::chrono::microseconds kSocketSilence{35000};

class SerialConnection {
 public:
  // `codec` is the line's framing (RTU frames are sized, ASCII ones end at CR LF); `direction`
  // names the frames this end reads: requests on a server, answers on a client.
  // Takes `fd`, an open line (or a connected socket, `medium` Socket: nothing to drain, input
  // discarded by reading it, frames sized as on a line); waits run on `executor`.
  SerialConnection(asio::any_io_executor executor, int fd, core::SerialCodec codec,
                   core::FrameDirection direction, std::uint32_t baud_rate,
                   Medium medium = Medium::Line);

  // Writes every byte, then waits until the line has transmitted them.
  asio::awaitable<core::Status> send(std::span<const std::uint8_t> frame);
  // The next frame, byte by byte; waits as long as it takes for its first byte. An RTU frame
  // ends as soon as the length its bytes announce has arrived and its CRC checks; one that
  // cannot be sized or does not check ends at the silence (on a line, also one whose bytes stop
  // before its size: a socket loses none, and waits for them).
  asio::awaitable<core::Status> receive(core::Frame& out);

  // The same for a caller that waits on its own thread, one at a time and never while a send or
  // receive above is under way. send_now writes every byte (waiting for room if need be) and
  // does not wait for the transmission. receive_now goes on with the frame under way in `out`
  // (empty to start one, and `sizing` then true) until it is whole (true), or `until` passes
  // (false; call again with the same `out` and `sizing`).
  core::Status send_now(std::span<const std::uint8_t> frame);
  core::Result<bool> receive_now(core::Frame& out, bool& sizing,
                                 std::chrono::steady_clock::time_point until);
  bool sizes_frames() const { return std::holds_alternative<core::RtuCodec>(codec_); }

  // Forgets every byte received so far: those in the kernel's queue and the start of a frame
  // that a receive under way holds. That receive goes on waiting for a new frame.
  void discard_input();
  // Whether the peer has closed a socket (false for a line): looked at without consuming input.
  bool peer_closed() const;
  // When the last byte was received (the epoch of the clock if none was).
  std::chrono::steady_clock::time_point last_input() const { return last_input_; }

  // The runtime's reactor watches the line through a duplicate descriptor, registered when an
  // operation above first waits on the line. Unregistered here (unless an operation is under
  // way), a line read and written by callers themselves wakes no runtime thread when bytes
  // arrive. Call it where those operations run (a client's strand).
  void unwatch() {
    if (waits_ == 0) watch_.reset();
  }

  core::SerialCodec codec() const { return codec_; }
  int native_handle() const { return fd_.fd; }
  // Closes the device now; operations under way complete with an error.
  void close();
  std::chrono::microseconds delay() const { return delay_; }

 private:
  asio::awaitable<core::Status> drain();
  // Reads what the line holds into `input_` (only when it is used up): true if bytes came,
  // false if none are there.
  core::Result<bool> read_input();
  // Writes what the driver takes at once; `frame` is left with the rest.
  core::Status write_now(std::span<const std::uint8_t>& frame);
  enum class Step { More, Whole, Overflow };
  // Whether a silence ends the RTU frame under way in `out` (`sizing` as in receive).
  bool silence_ends(const core::Frame& out, bool sizing) const;
  // Adds a received byte to the frame under way; `sizing` as in receive.
  Step add_byte(core::Frame& out, bool& sizing, std::uint8_t byte) const;
  // One byte if one arrives within `limit` (none = no limit); nullopt on silence. Reads what
  // the kernel holds in one go and hands it out from `input_`.
  asio::awaitable<core::Result<std::optional<std::uint8_t>>> read_byte(
      std::optional<std::chrono::microseconds> limit);

  // The line's descriptor, owned.
  struct OwnedFd {
    int fd = -1;
    explicit OwnedFd(int f) : fd(f) {}
    OwnedFd(OwnedFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    OwnedFd& operator=(OwnedFd&&) = delete;
    ~OwnedFd() { reset(); }
    void reset();
  };
  asio::posix::stream_descriptor& watched();

  asio::any_io_executor executor_;
  OwnedFd fd_;
  std::optional<asio::posix::stream_descriptor> watch_;
  int waits_ = 0;                   // operations waiting on watch_
  asio::steady_timer timer_;        // the receive's silence
  asio::steady_timer drain_timer_;  // the send's; the two may run at once
  core::SerialCodec codec_;
  core::FrameDirection direction_;
  Medium medium_;
  std::uint32_t baud_rate_;
  std::chrono::microseconds delay_;
  std::chrono::steady_clock::time_point last_input_{};
  // Bytes read but not yet taken; those past a frame's end start the next one.
  std::array<std::uint8_t, 256> input_{};
  std::size_t input_at_ = 0;
  std::size_t input_end_ = 0;
  std::uint64_t discards_ = 0;  // bumped by discard_input; a frame begun before is dropped
};

// Opens the device raw, exclusively, without flow control, at any baud rate, to read frames
// going `direction`, in the RS-485 mode the configuration asks for, framed by the codec of
// `framing`.
// InvalidConfiguration when the configured mode is not `framing`, or when the driver refuses the
// RS-485 mode (the reason in `cause`); ConnectionFailed otherwise, with the operating system's
// reason in `cause` when given (ENOENT, EACCES, ENOTTY, EBUSY...).
core::Result<SerialConnection> open_serial(const asio::any_io_executor& executor,
                                           const SerialConfig& config, core::SerialMode framing,
                                           core::FrameDirection direction,
                                           core::OsCause* cause = nullptr);

}  // namespace tessaly::serial
