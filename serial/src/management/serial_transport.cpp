// Serial transport: configuration checks, open, send with drain, framing by size, silence or CR LF.
#include "management/serial_transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "management/serial_line.hpp"

namespace tessaly::serial {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
using core::CoreErrorKind;
using namespace asio::experimental::awaitable_operators;
}  // namespace

std::expected<Parity, std::string> parse_parity(std::string_view lowered) {
  if (lowered == "none" || lowered == "n") return Parity::None;
  if (lowered == "even" || lowered == "e") return Parity::Even;
  if (lowered == "odd" || lowered == "o") return Parity::Odd;
  return std::unexpected("Unknown parity '" + std::string(lowered) +
                         "'; expected 'none', 'even', or 'odd'");
}

CheckResult check_data_bits(std::uint8_t bits) {
  if (bits >= 5 && bits <= 8) return {};
  return std::unexpected("Invalid data_bits '" + std::to_string(bits) +
                         "'; expected one of 5, 6, 7, or 8");
}

CheckResult check_stop_bits(std::uint8_t bits) {
  if (bits == 1 || bits == 2) return {};
  return std::unexpected("Invalid stop_bits '" + std::to_string(bits) + "'; expected 1 or 2");
}

CheckResult check_port_path(std::string_view path) {
  if (path.size() <= kMaxPortPath) return {};
  return std::unexpected("Port path too long (max 64 chars): " + std::string(path));
}

std::chrono::microseconds inter_frame_delay(std::uint32_t baud_rate) {
  const std::uint32_t b = baud_rate == 0 ? 1 : baud_rate;
  const std::uint32_t t = ((11000000u / b) * 7u) / 2u;
  return std::chrono::microseconds(std::max<std::uint32_t>(t, 35000u));
}

core::CoreError map_serial_error(const std::error_code& error) {
  if (error == asio::error::eof) return CoreErrorKind::ConnectionClosed;
  if (error.category() != std::system_category() &&
      error.category() != asio::error::get_system_category())
    return CoreErrorKind::IoError;
  return core::os_error_kind(error.value());
}

SerialConnection::SerialConnection(asio::any_io_executor executor, int fd, core::SerialCodec codec,
                                   core::FrameDirection direction, std::uint32_t baud_rate,
                                   Medium medium)
    : executor_(std::move(executor)),
      fd_(fd),
      timer_(executor_),
      drain_timer_(executor_),
      codec_(codec),
      direction_(direction),
      medium_(medium),
      baud_rate_(baud_rate == 0 ? 1 : baud_rate),
      delay_(medium == Medium::Socket ? kSocketSilence : inter_frame_delay(baud_rate)) {}

void SerialConnection::OwnedFd::reset() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

asio::posix::stream_descriptor& SerialConnection::watched() {
  if (!watch_) {
    // A failed duplicate leaves a closed descriptor, whose waits fail as a lost line.
    watch_.emplace(executor_);
    const int fd = fd_.fd >= 0 ? ::fcntl(fd_.fd, F_DUPFD_CLOEXEC, 0) : -1;
    std::error_code ignored;
    if (fd >= 0) watch_->assign(fd, ignored);
  }
  return *watch_;
}

void SerialConnection::close() {
  std::error_code ignored;
  timer_.cancel();
  drain_timer_.cancel();
  if (watch_) watch_->close(ignored);  // operations under way end; the object stays for them
  fd_.reset();
}

void SerialConnection::discard_input() {
  if (medium_ == Medium::Socket) {
    // What the socket holds is read and dropped; an end or an error is left to the next read.
    std::array<std::uint8_t, 256> dropped;
    while (::recv(fd_.fd, dropped.data(), dropped.size(), MSG_DONTWAIT) > 0) {
    }
  } else {
    ::tcflush(fd_.fd, TCIFLUSH);
  }
  input_at_ = input_end_ = 0;
  ++discards_;
}

bool SerialConnection::silence_ends(const core::Frame& out, bool sizing) const {
  // Nothing is lost on a socket: a frame whose size is known waits for its missing bytes.
  return sizes_frames() && !out.empty() && !(medium_ == Medium::Socket && sizing);
}

bool SerialConnection::peer_closed() const {
  std::uint8_t byte;
  return medium_ == Medium::Socket && fd_.fd >= 0 &&
         ::recv(fd_.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

asio::awaitable<core::Status> SerialConnection::drain() {
  if (medium_ == Medium::Socket) co_return core::Status{};  // sent once the socket took it
  for (;;) {
    const int queued = output_queue(fd_.fd);
    if (queued <= 0) co_return core::Status{};  // a line that cannot tell is taken as drained
    auto& watch = watched();
    ++waits_;
    auto [wait_error] = co_await watch.async_wait(asio::posix::descriptor_base::wait_write, kTuple);
    --waits_;
    if (wait_error) co_return std::unexpected(map_serial_error(wait_error));
    // The queue leaves at the line's own pace: wait for its transmission time, then look again.
    drain_timer_.expires_after(std::chrono::microseconds(
        std::max<std::uint64_t>(1000, 11'000'000ull * static_cast<unsigned>(queued) / baud_rate_)));
    co_await drain_timer_.async_wait(kTuple);
  }
}

core::Status SerialConnection::write_now(std::span<const std::uint8_t>& frame) {
  while (!frame.empty()) {
    // A socket the peer closed fails the send with EPIPE instead of raising SIGPIPE.
    const ssize_t n = medium_ == Medium::Socket
                          ? ::send(fd_.fd, frame.data(), frame.size(), MSG_NOSIGNAL)
                          : ::write(fd_.fd, frame.data(), frame.size());
    if (n > 0) {
      frame = frame.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN)
      return std::unexpected(map_serial_error(std::error_code(errno, std::system_category())));
    break;
  }
  return core::Status{};
}

asio::awaitable<core::Status> SerialConnection::send(std::span<const std::uint8_t> frame) {
  // A frame nearly always fits the driver's buffer: written here at once, without a round
  // through the reactor (which would hand the rest of the exchange to another thread).
  if (auto written = write_now(frame); !written) co_return written;
  if (!frame.empty()) {
    auto rest = asio::buffer(frame.data(), frame.size());
    auto& watch = watched();
    ++waits_;
    auto [error, written] = co_await asio::async_write(watch, rest, kTuple);
    --waits_;
    if (error) co_return std::unexpected(map_serial_error(error));
  }
  co_return co_await drain();
}

asio::awaitable<core::Result<std::optional<std::uint8_t>>> SerialConnection::read_byte(
    std::optional<std::chrono::microseconds> limit) {
  for (;;) {
    if (input_at_ < input_end_) co_return input_[input_at_++];
    auto got = read_input();
    if (!got) co_return std::unexpected(got.error());
    if (*got) continue;
    // Waiting for readiness consumes nothing, so a silence never loses a byte.
    if (!limit) {
      auto& watch = watched();
      ++waits_;
      auto [error] = co_await watch.async_wait(asio::posix::descriptor_base::wait_read, kTuple);
      --waits_;
      if (error) co_return std::unexpected(map_serial_error(error));
      continue;
    }
    timer_.expires_after(*limit);
    auto& watch = watched();
    ++waits_;
    auto result = co_await (watch.async_wait(asio::posix::descriptor_base::wait_read, kTuple) ||
                            timer_.async_wait(kTuple));
    --waits_;
    if (result.index() == 1) co_return std::nullopt;  // silence: the frame has ended
    if (auto [error] = std::get<0>(result); error)
      co_return std::unexpected(map_serial_error(error));
    // A hang-up also reports readiness; the next read tells which it was.
  }
}

asio::awaitable<core::Status> SerialConnection::receive(core::Frame& out) {
  out.clear();
  const bool rtu = sizes_frames();
  std::uint64_t discards = discards_;
  // Cleared once the frame under way cannot end before the silence: its function does not tell
  // its length, or the bytes at that length fail the CRC and may belong to a longer frame.
  bool sizing = rtu;
  for (;;) {
    auto byte =
        co_await read_byte(silence_ends(out, sizing) ? std::optional(delay_) : std::nullopt);
    if (!byte) {
      out.clear();
      co_return std::unexpected(byte.error());
    }
    if (discards != discards_) {  // what came before was discarded while we waited
      out.clear();
      discards = discards_;
      sizing = rtu;
      if (!*byte) continue;
    }
    if (!*byte) co_return core::Status{};  // RTU silence after at least one byte
    const Step step = add_byte(out, sizing, **byte);
    if (step == Step::Overflow) {
      out.clear();
      co_return core::fail(CoreErrorKind::BufferTooSmall);
    }
    if (step == Step::Whole) co_return core::Status{};
  }
}

SerialConnection::Step SerialConnection::add_byte(core::Frame& out, bool& sizing,
                                                  std::uint8_t byte) const {
  if (!sizes_frames()) {
    // An ASCII frame starts at its colon: what came before it is noise, and a colon within a
    // frame starts a new one (the one under way was cut short).
    if (byte == ':') out.clear();
    if (out.empty() && byte != ':') return Step::More;
  }
  if (out.size == core::kFrameCapacity) return Step::Overflow;
  out.push(byte);
  if (sizing) {
    using State = core::RtuFrameSize::State;
    const auto size = core::rtu_frame_size(out.view(), direction_);
    const bool at_size = size.state == State::Known && size.size == out.size;
    if (at_size && core::rtu_crc_matches(out.view())) return Step::Whole;
    sizing =
        size.state == State::Incomplete || (size.state == State::Known && size.size > out.size);
  }
  if (!sizes_frames() && out.size >= 2 && out[out.size - 2] == '\r' && out[out.size - 1] == '\n')
    return Step::Whole;
  return Step::More;
}

core::Status SerialConnection::send_now(std::span<const std::uint8_t> frame) {
  for (;;) {
    if (auto written = write_now(frame); !written || frame.empty()) return written;
    pollfd room{fd_.fd, POLLOUT, 0};
    if (::poll(&room, 1, 1000) == 0) return core::fail(CoreErrorKind::Timeout);
  }
}

core::Result<bool> SerialConnection::receive_now(core::Frame& out, bool& sizing,
                                                 std::chrono::steady_clock::time_point until) {
  using Clock = std::chrono::steady_clock;
  const int fd = fd_.fd;
  for (;;) {
    while (input_at_ < input_end_) {
      const Step step = add_byte(out, sizing, input_[input_at_++]);
      if (step == Step::Overflow) {
        out.clear();
        sizing = sizes_frames();
        return core::fail(CoreErrorKind::BufferTooSmall);
      }
      if (step == Step::Whole) return true;
    }
    // An RTU frame under way ends at the silence, as in receive.
    const bool at_silence = silence_ends(out, sizing);
    const auto limit = at_silence ? std::min(until, last_input_ + delay_) : until;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(limit - Clock::now());
    pollfd ready{fd, POLLIN, 0};
    const auto wait = std::max<std::int64_t>(0, left.count());
    timespec timeout{static_cast<time_t>(wait / 1'000'000'000),
                     static_cast<long>(wait % 1'000'000'000)};
    const int polled = ::ppoll(&ready, 1, &timeout, nullptr);
    if (polled < 0 && errno != EINTR)
      return std::unexpected(map_serial_error(std::error_code(errno, std::system_category())));
    if (polled <= 0) {
      if (at_silence && Clock::now() >= last_input_ + delay_) return true;
      if (Clock::now() >= until) return false;
      continue;
    }
    if (auto got = read_input(); !got) return std::unexpected(got.error());
  }
}

core::Result<bool> SerialConnection::read_input() {
  for (;;) {
    const ssize_t n = ::read(fd_.fd, input_.data(), input_.size());
    if (n > 0) {
      last_input_ = std::chrono::steady_clock::now();
      input_at_ = 0;
      input_end_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) return core::fail(CoreErrorKind::ConnectionClosed);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return false;
    return std::unexpected(map_serial_error(std::error_code(errno, std::system_category())));
  }
}

core::Result<SerialConnection> open_serial(const asio::any_io_executor& executor,
                                           const SerialConfig& config, core::SerialMode framing,
                                           core::FrameDirection direction, core::OsCause* cause) {
  if (config.mode != framing) return core::fail(CoreErrorKind::InvalidConfiguration);
  const int fd = open_line(config);
  if (fd < 0) {
    if (cause) *cause = core::OsCause{-fd, false};
    return core::fail(CoreErrorKind::ConnectionFailed);
  }
  if (config.rs485) {
    if (const int refused = set_rs485(fd, *config.rs485); refused != 0) {
      ::close(fd);
      if (cause) *cause = core::OsCause{refused, false};
      return core::fail(CoreErrorKind::InvalidConfiguration);
    }
  }
  return SerialConnection(executor, fd, core::serial_codec(framing), direction, config.baud_rate);
}

}  // namespace tessaly::serial
