// TCP transport: connect, send whole frames, receive whole frames.
#include "management/tcp_transport.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "data_unit/common/frame.hpp"
#include "management/tls.hpp"

namespace tessaly::net {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
using core::CoreErrorKind;
}  // namespace

core::CoreError map_tcp_error(const std::error_code& error) {
  if (error == asio::error::eof) return CoreErrorKind::ConnectionClosed;
  if (error.category() != std::system_category() &&
      error.category() != asio::error::get_system_category())
    return CoreErrorKind::IoError;
  return core::os_error_kind(error.value());
}

core::OsCause os_cause(const std::error_code& error) {
  if (!error) return {};
  if (error.category() == std::system_category() ||
      error.category() == asio::error::get_system_category())
    return {error.value(), false};
  // The resolver turned getaddrinfo's code into one of these; turn it back.
  if (error.category() == asio::error::get_netdb_category()) {
    switch (error.value()) {
      case asio::error::host_not_found:
        return {EAI_NONAME, true};
      case asio::error::host_not_found_try_again:
        return {EAI_AGAIN, true};
      case asio::error::no_recovery:
        return {EAI_FAIL, true};
#ifdef EAI_NODATA
      case asio::error::no_data:
        return {EAI_NODATA, true};
#endif
      default:
        return {};
    }
  }
  if (error.category() == asio::error::get_addrinfo_category()) {
    if (error == asio::error::service_not_found) return {EAI_SERVICE, true};
    if (error == asio::error::socket_type_not_supported) return {EAI_SOCKTYPE, true};
  }
  return {};
}

void set_no_delay(asio::ip::tcp::socket& socket) {
  std::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
}

TcpConnection::TcpConnection(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)),
      buffer_(new std::array<std::uint8_t,
                             kReceiveBufferSize>) {  // left unset: untouched pages cost nothing
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
}

TcpConnection::TcpConnection(TcpConnection&& other) noexcept = default;
TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept = default;
TcpConnection::~TcpConnection() = default;

void TcpConnection::set_tls(std::unique_ptr<TlsSession> session) {
  tls_ = std::move(session);
}

std::string TcpConnection::tls_failure() const {
  return tls_ ? tls_->failure() : std::string();
}

void TcpConnection::close() {
  std::error_code ignored;
  if (tls_ && connected_) tls_->shutdown();
  socket_.close(ignored);
  connected_ = false;
}

core::CoreError TcpConnection::fail_io(const std::error_code& error) {
  const core::CoreError mapped = map_tcp_error(error);
  cause_ = os_cause(error);
  if (mapped.kind == CoreErrorKind::ConnectionClosed) connected_ = false;
  return mapped;
}

asio::awaitable<core::Status> TcpConnection::send(std::span<const std::uint8_t> frame) {
  if (!connected_) co_return core::fail(CoreErrorKind::ConnectionClosed);
  if (tls_) co_return co_await send_tls(frame);
  auto [error, written] =
      co_await asio::async_write(socket_, asio::buffer(frame.data(), frame.size()), kTuple);
  if (error) co_return std::unexpected(fail_io(error));
  co_return core::Status{};
}

std::optional<core::Status> TcpConnection::take_frame(core::Frame& out) {
  const std::span<const std::uint8_t> held{buffer_->data() + start_, fill_ - start_};
  auto announced = core::mbap_frame_size(held, kMaxLengthField);
  if (!announced) {
    start_ = fill_ = 0;
    return std::unexpected(announced.error());
  }
  if (!*announced || held.size() < **announced) return std::nullopt;
  const std::size_t size = **announced;
  std::memcpy(out.items.data(), held.data(), size);
  out.size = size;
  start_ += size;
  if (start_ == fill_) start_ = fill_ = 0;
  return core::Status{};
}

void TcpConnection::make_room() {
  if (buffer_->size() - fill_ >= kMinReadRoom) return;
  // What is left is less than one frame (frames are taken as soon as they are whole).
  fill_ -= start_;
  std::memmove(buffer_->data(), buffer_->data() + start_, fill_);
  start_ = 0;
}

core::Result<bool> TcpConnection::fill_now() {
  if (!connected_) return core::fail(CoreErrorKind::ConnectionClosed);
  make_room();
  const std::size_t room = buffer_->size() - fill_;
  if (tls_) {
    auto got = tls_->read({buffer_->data() + fill_, room});
    if (!got) {
      drained_ = false;
      if (got.error().kind == CoreErrorKind::ConnectionClosed) connected_ = false;
      return std::unexpected(got.error());
    }
    fill_ += *got;
    // Bytes the session holds already would wake no reader waiting for the socket.
    drained_ = *got < room && !tls_->pending();
    return *got > 0;
  }
  for (;;) {
    const ssize_t n = ::recv(socket_.native_handle(), buffer_->data() + fill_, room, 0);
    if (n > 0) {
      fill_ += static_cast<std::size_t>(n);
      drained_ = static_cast<std::size_t>(n) < room;
      return true;
    }
    drained_ = false;
    if (n == 0) {
      connected_ = false;
      return core::fail(CoreErrorKind::ConnectionClosed);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    return std::unexpected(fail_io(std::error_code(errno, std::system_category())));
  }
}

void TcpConnection::quick_ack() {
  const int on = 1;
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

core::Result<std::size_t> TcpConnection::write_now(std::span<const std::uint8_t> bytes) {
  if (!connected_) return core::fail(CoreErrorKind::ConnectionClosed);
  if (tls_) {
    auto written = tls_->write(bytes);
    if (!written && written.error().kind == CoreErrorKind::ConnectionClosed) connected_ = false;
    return written;
  }
  for (;;) {
    const ssize_t n =
        ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(fail_io(std::error_code(errno, std::system_category())));
  }
}

// Waits by reading: Asio's receive tries the socket at once and otherwise leaves the read to
// the reactor, which performs it when the socket becomes readable. A readiness wait would cost
// an epoll_ctl to re-arm the descriptor each time, and the read a system call of its own after
// it; a read that the runtime completes costs neither.
asio::awaitable<core::Status> TcpConnection::receive(core::Frame& out) {
  if (tls_) co_return co_await receive_tls(out);
  for (;;) {
    if (auto done = take_frame(out)) co_return *done;
    if (!connected_) co_return core::fail(CoreErrorKind::ConnectionClosed);
    make_room();
    auto room = asio::buffer(buffer_->data() + fill_, buffer_->size() - fill_);
    auto [error, received] = co_await socket_.async_receive(room, kTuple);
    if (error) co_return std::unexpected(fail_io(error));
    fill_ += received;
  }
}

// Over TLS the session reads the socket: the runtime only tells when it is readable (or
// writable). The session has read until the socket had nothing more, so a readiness wait after
// it misses nothing.
asio::awaitable<core::Status> TcpConnection::receive_tls(core::Frame& out) {
  for (;;) {
    if (auto done = take_frame(out)) co_return *done;
    auto filled = fill_now();
    if (!filled) co_return std::unexpected(filled.error());
    if (*filled) continue;
    auto [error] = co_await socket_.async_wait(asio::socket_base::wait_read, kTuple);
    if (error) co_return std::unexpected(fail_io(error));
  }
}

asio::awaitable<core::Status> TcpConnection::send_tls(std::span<const std::uint8_t> frame) {
  while (!frame.empty()) {
    auto written = write_now(frame);
    if (!written) co_return std::unexpected(written.error());
    frame = frame.subspan(*written);
    if (frame.empty()) break;
    auto [error] = co_await socket_.async_wait(asio::socket_base::wait_write, kTuple);
    if (error) co_return std::unexpected(fail_io(error));
  }
  co_return core::Status{};
}

asio::awaitable<core::Result<TcpConnection>> connect_tcp(std::string host, std::uint16_t port,
                                                         core::OsCause* cause) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  if (resolve_error || endpoints.empty()) {
    // A name with no address at all is reported as getaddrinfo reports one it does not know.
    if (cause) *cause = resolve_error ? os_cause(resolve_error) : core::OsCause{EAI_NONAME, true};
    co_return core::fail(CoreErrorKind::ConnectionFailed);
  }
  asio::ip::tcp::socket socket(executor);
  auto [connect_error, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
  if (connect_error) {
    if (cause) *cause = os_cause(connect_error);
    co_return core::fail(CoreErrorKind::ConnectionFailed);
  }
  set_no_delay(socket);
  co_return TcpConnection(std::move(socket));
}

}  // namespace tessaly::net
