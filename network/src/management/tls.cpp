// TLS contexts, handshakes and sessions on OpenSSL.
#include "management/tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace tessaly::net {

namespace {

// Awaited operations complete with an (error, result) tuple instead of throwing.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
using namespace asio::experimental::awaitable_operators;
using core::CoreErrorKind;

// The role extension of Modbus/TCP Security certificates: a UTF8String naming the role.
constexpr const char* kRoleOid = "1.3.6.1.4.1.50316.802.1";

// OpenSSL's reason for the last failure on this thread, in words.
std::string openssl_reason() {
  // The last queued error is read, then the whole queue is cleared so older entries cannot leak
  // into a later reason. An empty queue yields an empty string, and the full error string is the
  // fallback when no reason text exists.
  const unsigned long error = ERR_peek_last_error();
  ERR_clear_error();
  if (error == 0) return {};
  const char* reason = ERR_reason_error_string(error);
  if (reason != nullptr) return reason;
  char text[256];
  ERR_error_string_n(error, text, sizeof text);
  return text;
}

// Why `path` cannot be read, if it cannot: the system's reason, clearer than OpenSSL's.
std::optional<std::string> unreadable(const std::string& path) {
  // The file is opened only to learn whether it can be, and errno's text is returned when it
  // cannot.
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    std::fclose(file);
    return std::nullopt;
  }
  return std::string(std::strerror(errno));
}

// OpenSSL's reason is preferred; the error code's message is used only when the queue was empty.
std::string failure(const std::string& what, const std::error_code& error) {
  std::string reason = openssl_reason();
  if (reason.empty()) reason = error.message();
  return what + ": " + reason;
}

// True only for a numeric IPv4 or IPv6 literal; the handshake uses this to skip SNI and to choose
// between an IP check and a DNS name check.
bool is_address(const std::string& host) {
  in6_addr v6;
  in_addr v4;
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// Why a handshake failed, in words: OpenSSL's reason, with the verification's when it failed.
std::string handshake_failure(SSL* ssl, int code, int os_error) {
  // The verification result is added in parentheses, or stands alone when OpenSSL queued nothing.
  // Failing both, a system call failure with an errno gives strerror, and anything else reads as
  // the peer closing.
  std::string reason = openssl_reason();
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    const std::string verify = X509_verify_cert_error_string(verified);
    reason = reason.empty() ? verify : reason + " (" + verify + ")";
  }
  if (reason.empty()) {
    if (code == SSL_ERROR_SYSCALL && os_error != 0)
      reason = std::strerror(os_error);
    else
      reason = "the peer closed the connection";
  }
  return "TLS handshake failed: " + reason;
}

std::optional<std::string> certificate_role(SSL* ssl) {
  // The get1 call takes a reference to the certificate, which is released at the end.
  X509* peer = SSL_get1_peer_certificate(ssl);
  if (peer == nullptr) return std::nullopt;
  std::optional<std::string> role;
  // The second argument 1 makes OBJ_txt2obj accept only the dotted numeric form.
  ASN1_OBJECT* oid = OBJ_txt2obj(kRoleOid, 1);
  // Only the first extension with the role OID is read. Its DER contents must decode as a
  // UTF8String, or no role results.
  const int at = oid != nullptr ? X509_get_ext_by_OBJ(peer, oid, -1) : -1;
  if (at >= 0) {
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(peer, at));
    const unsigned char* der = ASN1_STRING_get0_data(data);
    if (ASN1_UTF8STRING* text = d2i_ASN1_UTF8STRING(nullptr, &der, ASN1_STRING_length(data))) {
      role.emplace(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                   static_cast<std::size_t>(ASN1_STRING_length(text)));
      ASN1_UTF8STRING_free(text);
    }
  }
  ASN1_OBJECT_free(oid);
  X509_free(peer);
  // Clears errors left by the lookups or a failed decode so they do not surface in a later
  // openssl_reason.
  ERR_clear_error();
  return role;
}

// The error of a failed read or write: the peer's close, or a failure of the connection.
core::CoreError io_failure(int code, int os_error) {
  if (code == SSL_ERROR_ZERO_RETURN) return CoreErrorKind::ConnectionClosed;
  // A system call failure with errno 0 is an end of stream without close_notify; like a reset or
  // broken pipe, it is reported as a closed connection.
  if (code == SSL_ERROR_SYSCALL && (os_error == 0 || os_error == ECONNRESET || os_error == EPIPE))
    return CoreErrorKind::ConnectionClosed;
  return CoreErrorKind::IoError;
}

}  // namespace

std::expected<std::shared_ptr<TlsContext>, std::string> TlsContext::create(TlsConfig config) {
  using asio::ssl::context;
  // Steps run in order and the first failing one returns its message; a context is produced only
  // when every step succeeded.
  context tls(config.server ? context::tls_server : context::tls_client);
  SSL_CTX* native = tls.native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1)
    return std::unexpected("cannot require TLS 1.2: " + openssl_reason());
  // Partial writes let a caller write what the socket takes and the rest later, from a buffer
  // that may have moved.
  SSL_CTX_set_mode(native, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // AES-128 first: as safe for this traffic and cheaper per record than AES-256.
  if (SSL_CTX_set_ciphersuites(
          native, "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384") !=
      1)
    return std::unexpected("cannot set the TLS 1.3 cipher suites: " + openssl_reason());
  // One read takes every record that has arrived (not a record's header, then its body): a
  // burst of answers costs a read or two, as on plain TCP.
  SSL_CTX_set_read_ahead(native, 1);
  const std::pair<const std::string*, const char*> files[] = {
      {&config.ca_file, "CA file"},
      {&config.certificate_file, "certificate file"},
      {&config.key_file, "key file"}};
  // Empty paths are skipped. Each given file is tried with fopen first so a missing or forbidden
  // file reports the system's reason.
  for (auto [path, what] : files)
    if (!path->empty())
      if (auto why = unreadable(*path))
        return std::unexpected("cannot read the " + std::string(what) + " '" + *path +
                               "': " + *why);
  std::error_code error;
  // Without a CA file, the system's default trust store is loaded instead.
  if (config.ca_file.empty())
    tls.set_default_verify_paths(error);
  else
    tls.load_verify_file(config.ca_file, error);
  if (error)
    return std::unexpected(failure("cannot load the CA file '" + config.ca_file + "'", error));
  if (config.server && (config.certificate_file.empty() || config.key_file.empty()))
    return std::unexpected(std::string("a TLS server needs a certificate and its key"));
  // A client may go without a certificate, but never with only one of the two files.
  if (config.certificate_file.empty() != config.key_file.empty())
    return std::unexpected(std::string("a certificate and its key are given together"));
  if (!config.certificate_file.empty()) {
    tls.use_certificate_chain_file(config.certificate_file, error);
    if (error)
      return std::unexpected(
          failure("cannot load the certificate file '" + config.certificate_file + "'", error));
    tls.use_private_key_file(config.key_file, context::pem, error);
    if (error)
      return std::unexpected(failure("cannot load the key file '" + config.key_file + "'", error));
    // Catches a certificate and key that each loaded but do not belong together.
    if (SSL_CTX_check_private_key(native) != 1)
      return std::unexpected("the key does not match the certificate: " + openssl_reason());
  }
  // Peer verification is always requested. A server additionally fails the handshake when the
  // client sends no certificate, but only when require_peer_certificate is set.
  int verify = SSL_VERIFY_PEER;
  if (config.server && config.require_peer_certificate) verify |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  SSL_CTX_set_verify(native, verify, nullptr);
  return std::shared_ptr<TlsContext>(new TlsContext(std::move(config), std::move(tls)));
}

TlsSession::~TlsSession() {
  SSL_free(ssl_);
}

core::Result<std::size_t> TlsSession::read(std::span<std::uint8_t> into) {
  // The mutex serialises use of the SSL object across threads. The error queue is cleared so
  // outcome sees only this call's errors, and the length is clamped because SSL_read takes an int.
  std::lock_guard lock(mutex_);
  ERR_clear_error();
  return outcome(
      SSL_read(ssl_, into.data(), static_cast<int>(std::min<std::size_t>(into.size(), INT_MAX))));
}

core::Result<std::size_t> TlsSession::write(std::span<const std::uint8_t> bytes) {
  // An empty write returns 0 without touching the session or its lock.
  if (bytes.empty()) return 0;
  std::lock_guard lock(mutex_);
  ERR_clear_error();
  return outcome(SSL_write(ssl_, bytes.data(),
                           static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX))));
}

core::Result<std::size_t> TlsSession::outcome(int result) {
  if (result > 0) return static_cast<std::size_t>(result);
  // errno is captured before SSL_get_error or any other call can change it.
  const int os_error = errno;
  const int code = SSL_get_error(ssl_, result);
  // A want-read or want-write becomes 0 bytes, so callers wait for readiness and retry; fill_now
  // treats 0 as nothing available.
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return 0;
  // Only protocol failures record a reason for failure(); system call failures leave failure_ as
  // it was.
  if (code == SSL_ERROR_SSL) failure_ = openssl_reason();
  ERR_clear_error();
  return core::fail(io_failure(code, os_error).kind);
}

std::string TlsSession::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

bool TlsSession::pending() const {
  std::lock_guard lock(mutex_);
  // Covers both decrypted bytes ready to return and raw bytes buffered but not yet processed,
  // which read-ahead can leave behind.
  return SSL_pending(ssl_) > 0 || SSL_has_pending(ssl_) == 1;
}

void TlsSession::shutdown() {
  std::lock_guard lock(mutex_);
  // Sends close_notify and does not wait for the peer's reply.
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

asio::awaitable<std::expected<std::unique_ptr<TlsSession>, std::string>> tls_handshake(
    int fd, TlsContext& context, std::string host, std::chrono::milliseconds limit) {
  const TlsConfig& config = context.config();
  SSL* ssl = SSL_new(context.context().native_handle());
  if (ssl == nullptr) co_return std::unexpected("TLS handshake failed: " + openssl_reason());
  // The session owns the SSL object from here, so every early return frees it.
  std::unique_ptr<TlsSession> session(new TlsSession(ssl));
  if (SSL_set_fd(ssl, fd) != 1)
    co_return std::unexpected("TLS handshake failed: " + openssl_reason());
  if (config.server) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
    // A configured server_name overrides the host used to connect.
    const std::string name = config.server_name.empty() ? host : config.server_name;
    if (!is_address(name)) SSL_set_tlsext_host_name(ssl, name.c_str());
    if (config.check_hostname) {
      // An address is checked against the certificate's IP addresses, a name against its DNS
      // names.
      const int set = is_address(name)
                          ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str())
                          : SSL_set1_host(ssl, name.c_str());
      if (set != 1)
        co_return std::unexpected("TLS handshake failed: cannot check the name '" + name + "'");
    }
  }
  auto executor = co_await asio::this_coro::executor;
  // The watch gets its own duplicate descriptor, so destroying it when the coroutine returns
  // closes only the copy and not the caller's socket.
  const int watched = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (watched < 0)
    co_return std::unexpected(std::string("TLS handshake failed: ") + std::strerror(errno));
  asio::posix::stream_descriptor watch(executor, watched);
  // The timer bounds the whole handshake, not each round trip.
  asio::steady_timer timer(executor, limit);
  for (;;) {
    ERR_clear_error();
    const int done = SSL_do_handshake(ssl);
    if (done == 1) break;
    const int os_error = errno;
    const int code = SSL_get_error(ssl, done);
    asio::posix::descriptor_base::wait_type wait;
    if (code == SSL_ERROR_WANT_READ)
      wait = asio::posix::descriptor_base::wait_read;
    else if (code == SSL_ERROR_WANT_WRITE)
      wait = asio::posix::descriptor_base::wait_write;
    else
      co_return std::unexpected(handshake_failure(ssl, code, os_error));
    // Waits for the readiness OpenSSL asked for or the timer, whichever comes first; index 1 of
    // the result means the timer won.
    auto ready = co_await (watch.async_wait(wait, kTuple) || timer.async_wait(kTuple));
    if (ready.index() == 1) co_return std::unexpected(std::string("TLS handshake timed out"));
    if (auto [error] = std::get<0>(ready); error)
      co_return std::unexpected("TLS handshake failed: " + error.message());
  }
  // The certificate role is recorded only on the server side.
  if (config.server) session->role_ = certificate_role(ssl);
  co_return session;
}

}  // namespace tessaly::net
