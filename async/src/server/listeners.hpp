// Listeners: the TCP listener (one detached session per accepted connection), the serial
// listener (one session on an opened port), the accept loop they share with the gateway, and
// the one-permit stop signal that ends a listener.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "management/serial_transport.hpp"
#include "management/tcp_transport.hpp"
#include "management/tls.hpp"
#include "server/guard.hpp"
#include "server/session.hpp"

namespace tessaly::engine {

// One stored permit: a signal stops the listener that runs, or, with none running, is kept
// (once) for the next run, which then ends as soon as it has bound.
class StopSignal {
 public:
  // Any thread; never blocks, never fails.
  void signal() {
    std::function<void()> stop;
    {
      std::lock_guard lock(mutex_);
      if (stopper_)
        stop = stopper_;
      else
        permit_ = true;
    }
    if (stop) stop();
  }
  // A run registers how to stop it; false (and the permit used up) when it must end at once.
  bool attach(std::function<void()> stopper) {
    std::lock_guard lock(mutex_);
    if (permit_) {
      permit_ = false;
      return false;
    }
    stopper_ = std::move(stopper);
    return true;
  }
  void detach() {
    std::lock_guard lock(mutex_);
    stopper_ = nullptr;
  }

 private:
  std::mutex mutex_;
  bool permit_ = false;
  std::function<void()> stopper_;
};

// Why binding failed: the text users see, and the operating system's reason behind it.
struct BindFailure {
  std::string text;
  core::OsCause cause;
};

// Binds a listening socket (address reuse, backlog 128) to "host:port" or a socket address,
// trying each resolved address in turn. On failure the operating system's text and reason (of
// the last address tried), or the resolver's.
asio::awaitable<std::expected<asio::ip::tcp::acceptor, BindFailure>> bind_tcp_acceptor(
    const std::string& address);

// How an accept loop is stopped: `attach` registers the loop's stopper (false when a stop is
// already due, and the loop ends at once); `detach` removes it when the loop ends.
struct AcceptStop {
  std::function<bool(std::function<void()>)> attach;
  std::function<void()> detach;
};

// Accepts on `acceptor` until stopped; each connection (TCP_NODELAY on) is served by `serve` in
// a detached coroutine on the runtime, which outlives the loop and starts from a post of its
// own, never inside the loop's step. Runs on a strand, so that a
// stop (closing the acceptor) never races with an accept. Ends with no error when stopped, or
// with the error that failed an accept. With a `guard`, a connection it refuses is closed at
// once and never served.
asio::awaitable<std::error_code> accept_connections(
    asio::ip::tcp::acceptor acceptor, AcceptStop stop,
    std::function<asio::awaitable<void>(GuardedConnection)> serve,
    std::shared_ptr<Guard> guard = nullptr);

// Which requests a TLS client's certificate role may make: (role, unit, function code) → allowed.
// The role is the one the certificate's role extension names, none without it.
using RoleFilter =
    std::function<bool(const std::optional<std::string>& role, core::UnitId unit, std::uint8_t)>;

// The application of one TLS connection: the requests its role may not make are answered with
// exception 1 (illegal function), as Modbus/TCP Security prescribes; the rest go to `inner`.
class RoleGate : public ServerApplication {
 public:
  RoleGate(std::shared_ptr<ServerApplication> inner, RoleFilter filter,
           std::optional<std::string> role)
      : inner_(std::move(inner)), filter_(std::move(filter)), role_(std::move(role)) {}
  std::optional<core::ServerResponse> handle(core::Request& request, Done done) override;
  void on_exception(core::TransactionId transaction_id, core::UnitId unit,
                    std::uint8_t function_code, std::uint8_t exception_code) override {
    inner_->on_exception(transaction_id, unit, function_code, exception_code);
  }
  bool takes_raw() const override { return inner_->takes_raw(); }

 private:
  std::shared_ptr<ServerApplication> inner_;
  RoleFilter filter_;
  std::optional<std::string> role_;
};

// How long a TLS client has for its handshake before its connection is closed.
inline constexpr std::chrono::seconds kServerHandshakeLimit{10};

// Makes the TLS session of an accepted connection (within kServerHandshakeLimit) and puts the
// connection's reads and writes through it. The client certificate's role when it succeeds
// (none without one); nothing when it fails, the connection then closed gently: its sending side
// shut first, and what the client sends dropped until it closes (for at most 1 s), so that it
// reads the alert that says why instead of a reset.
asio::awaitable<std::optional<std::optional<std::string>>> accept_tls(GuardedConnection& connection,
                                                                      net::TlsContext& tls);

struct TcpListenerConfig {
  std::string bind_address;  // "host:port"
  Units unit_id = 1;
  std::shared_ptr<ServerApplication> application;
  std::shared_ptr<StopSignal> stop;
  // RTU frames over TCP (unit, PDU, CRC, as a serial line carries them) instead of Modbus TCP's.
  bool rtu = false;
  // Modbus/TCP Security: every connection is a TLS session made from this context, and its
  // requests pass `roles` (when set).
  std::shared_ptr<net::TlsContext> tls;
  RoleFilter roles;
  // Called once the listening socket is bound, with the address it is bound to (the port the
  // system chose when asked for port 0).
  std::function<void(const asio::ip::tcp::endpoint&)> on_bound = nullptr;
};

struct SerialListenerConfig {
  serial::SerialConfig line;
  Units unit_id = 1;
  std::shared_ptr<ServerApplication> application;
  std::shared_ptr<StopSignal> stop;  // none: the run lasts as long as its session
  // Called once the port is open, before the first request is read.
  std::function<void()> on_open = nullptr;
};

// Opens the port (on the caller's executor, which must be a strand when `stop` is given) and
// serves one session on it. Ends with success when stopped (a stop that was waiting ends it
// before the port is opened), otherwise with what ended the session, or Core with the opening
// error (and its reason). Stopping the executor also ends it, closing the port.
asio::awaitable<std::expected<void, ServerError>> run_serial_listener(SerialListenerConfig config);

// Binds (address reuse, backlog 128) and accepts until stopped, admitting connections through
// `guard` when given; sessions outlive it. Ends with success when stopped, Bind (with its reason)
// when binding failed, ClientClosed when accepting failed.
asio::awaitable<std::expected<void, ServerError>> run_tcp_listener(
    TcpListenerConfig config, std::shared_ptr<Guard> guard = nullptr);

}  // namespace tessaly::engine
