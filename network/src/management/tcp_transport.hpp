// TCP transport: cuts Modbus TCP frames out of a byte stream by the MBAP length field.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "data_unit/common/buffer.hpp"
#include "data_unit/common/error.hpp"

namespace tessaly::net {

class TlsSession;

// One read takes whatever is there, up to the free space: a burst of pipelined frames costs a
// read or two, not one per few frames. A partial frame is moved to the front only when the free
// space has shrunk below a frame's size.
inline constexpr std::size_t kReceiveBufferSize = 8192;
inline constexpr std::size_t kMinReadRoom = 1024;
inline constexpr std::uint16_t kMaxLengthField = 507;

// Operating-system and runtime errors as the TCP transport reports them.
core::CoreError map_tcp_error(const std::error_code& error);
// The operating system's reason in an error Asio reports: its errno, or the getaddrinfo code
// behind the resolver's netdb and addrinfo errors. None for Asio's own conditions (end of file).
core::OsCause os_cause(const std::error_code& error);

class TcpConnection {
 public:
  explicit TcpConnection(asio::ip::tcp::socket socket);
  TcpConnection(TcpConnection&& other) noexcept;
  TcpConnection& operator=(TcpConnection&& other) noexcept;
  ~TcpConnection();

  // From the handshake on, every read and write of the connection goes through `session`.
  void set_tls(std::unique_ptr<TlsSession> session);
  TlsSession* tls() const { return tls_.get(); }

  // Writes the whole frame. A not-connected connection answers ConnectionClosed.
  asio::awaitable<core::Status> send(std::span<const std::uint8_t> frame);
  // Fills `out` with the next whole frame (at most 513 bytes). Waits as long as it takes.
  asio::awaitable<core::Status> receive(core::Frame& out);

  // The same steps without waiting, for callers that wait for readiness themselves (any
  // thread, one at a time). The socket is non-blocking.
  //
  // A whole buffered frame into `out`; nullopt when more bytes are needed.
  std::optional<core::Status> take_frame(core::Frame& out);
  // Reads what is available into the buffer: true if bytes came, false if none are available.
  core::Result<bool> fill_now();
  // Whether the last fill_now found fewer bytes than it had room for: everything that had
  // arrived was read, so a reader woken by readiness need not ask again.
  bool drained() const { return drained_; }
  // Writes what the socket takes at once: the number of bytes written (0 if none).
  core::Result<std::size_t> write_now(std::span<const std::uint8_t> bytes);
  int native_handle() { return socket_.native_handle(); }
  // Acknowledges what has been read at once instead of after the delayed-ACK timer. A peer that
  // keeps Nagle's algorithm on holds its next answer until the last one is acknowledged, so a
  // reader owed more answers that no request has acknowledged calls this (Linux clears the
  // mode again).
  void quick_ack();

  bool connected() const { return connected_; }
  // The operating system's reason for the last send or receive that failed, if it gave one
  // (ECONNRESET when the peer reset the connection; none for an orderly close).
  core::OsCause cause() const { return cause_; }
  // Over TLS, the protocol's reason for the failure that ended the connection, if it gave one
  // (the peer's alert); empty otherwise.
  std::string tls_failure() const;
  // Closes the socket now; operations under way complete with an error.
  void close();
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  core::CoreError fail_io(const std::error_code& error);
  // Moves a partial frame to the front when the room after it is short.
  void make_room();

  // The TLS waits of receive and send: readiness of the socket, the bytes read or written
  // through the session.
  asio::awaitable<core::Status> receive_tls(core::Frame& out);
  asio::awaitable<core::Status> send_tls(std::span<const std::uint8_t> frame);

  asio::ip::tcp::socket socket_;
  std::unique_ptr<TlsSession> tls_;
  // On the heap: a connection is moved into its session, and a buffer inside it would be
  // copied, and held twice by the coroutine frames that moved it.
  std::unique_ptr<std::array<std::uint8_t, kReceiveBufferSize>> buffer_;
  std::size_t start_ = 0;  // the first byte not yet taken
  std::size_t fill_ = 0;   // the end of the bytes read
  bool drained_ = false;
  bool connected_ = true;
  core::OsCause cause_;
};

// Resolves (numeric addresses directly, names away from the I/O threads), tries each address in
// order and enables TCP_NODELAY. Every failure is ConnectionFailed; `cause`, when given, receives
// the operating system's reason: the resolver's code, or the error of the last address tried.
asio::awaitable<core::Result<TcpConnection>> connect_tcp(std::string host, std::uint16_t port,
                                                         core::OsCause* cause = nullptr);

// Sets TCP_NODELAY, ignoring failure.
void set_no_delay(asio::ip::tcp::socket& socket);

}  // namespace tessaly::net
