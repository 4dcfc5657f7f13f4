// Modbus/TCP Security: TLS over a TCP connection, on OpenSSL. The context (certificates, trust,
// protocol floor) is Asio's `ssl::context`; the connection's records go through an OpenSSL
// session driven by the connection's own reads and writes, so that a caller that does its own
// I/O on a socket (the client's direct path, an event loop's reader) does it over TLS alike.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "data_unit/common/error.hpp"

using SSL = struct ssl_st;

namespace tessaly::net {

// The port Modbus/TCP Security listens on.
inline constexpr std::uint16_t kTlsPort = 802;

// What a TLS endpoint presents and trusts. Empty paths: none (a client without a certificate;
// the system's trusted authorities for `ca_file`).
struct TlsConfig {
  bool server = false;
  std::string certificate_file;  // PEM, the chain of this end's certificate
  std::string key_file;          // PEM, its private key
  std::string ca_file;           // PEM, the authorities the peer's certificate must chain to
  // Client: the name the server's certificate must carry (empty: the host connected to);
  // `check_hostname` false accepts any name (the chain is still verified).
  std::string server_name;
  bool check_hostname = true;
  // Server: refuse clients that present no certificate (mutual authentication).
  bool require_peer_certificate = true;
};

// The context one transport or server makes its sessions from: TLS 1.2 or newer, peers
// verified against the configured authorities.
class TlsContext {
 public:
  // The context, or why it cannot be made (OpenSSL's reason: a missing file, a key that does
  // not match its certificate...).
  static std::expected<std::shared_ptr<TlsContext>, std::string> create(TlsConfig config);

  const TlsConfig& config() const { return config_; }
  asio::ssl::context& context() { return context_; }

 private:
  TlsContext(TlsConfig config, asio::ssl::context context)
      : config_(std::move(config)), context_(std::move(context)) {}
  TlsConfig config_;
  asio::ssl::context context_;
};

// The TLS session of one connection: its reads and writes of plain bytes (non-blocking, from any
// thread, one OpenSSL call at a time), once the handshake has made it.
class TlsSession {
 public:
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Plain bytes read into `into`: their number, 0 when none are available yet, an error
  // (ConnectionClosed at the peer's close) otherwise.
  core::Result<std::size_t> read(std::span<std::uint8_t> into);
  // Plain bytes written: their number (0 when the socket has no room; call again with the same
  // bytes first), or an error.
  core::Result<std::size_t> write(std::span<const std::uint8_t> bytes);
  // Whether bytes already received wait inside the session (read them before waiting).
  bool pending() const;
  // The Modbus role of the peer's certificate (the role extension, OID 1.3.6.1.4.1.50316.802.1),
  // if it has one.
  const std::optional<std::string>& role() const { return role_; }
  // OpenSSL's reason for the last read or write that failed on a protocol error (an alert from
  // the peer, such as its refusal of this end's certificate), empty if none did.
  std::string failure() const;
  // Sends the close notification, without waiting.
  void shutdown();

 private:
  friend asio::awaitable<std::expected<std::unique_ptr<TlsSession>, std::string>> tls_handshake(
      int, TlsContext&, std::string, std::chrono::milliseconds);
  explicit TlsSession(SSL* ssl) : ssl_(ssl) {}
  // What an SSL_read or SSL_write that returned `result` did (mutex held): bytes, none yet, or
  // the error (its reason kept in `failure_`).
  core::Result<std::size_t> outcome(int result);

  mutable std::mutex mutex_;  // one OpenSSL call at a time: a reader and a writer may race
  SSL* ssl_;
  std::optional<std::string> role_;
  std::string failure_;
};

// Makes the session on the connected socket `fd` (left open and owned by the caller), waiting
// on the caller's executor with a duplicate of it, for at most `limit`. `host`: the name a
// client connected to (checked against the server's certificate, and sent as the server name).
// Fails with the reason in words: OpenSSL's, with the verification's where it failed.
asio::awaitable<std::expected<std::unique_ptr<TlsSession>, std::string>> tls_handshake(
    int fd, TlsContext& context, std::string host, std::chrono::milliseconds limit);

}  // namespace tessaly::net
