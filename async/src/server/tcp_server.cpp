// The TCP listener, the accept loop it shares with the gateway, and binding a listening socket.
#include <netdb.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "management/tcp_transport.hpp"
#include "runtime/runtime.hpp"
#include "server/listeners.hpp"
#include "server/rtu_stream.hpp"

namespace tessaly::engine {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
using namespace asio::experimental::awaitable_operators;

ServerError bind_error(BindFailure failure) {
  return ServerError{ServerErrorKind::Bind, {}, std::move(failure.text), failure.cause};
}

asio::awaitable<std::expected<asio::ip::tcp::acceptor, ServerError>> bind_listener(
    const std::string& address) {
  auto bound = co_await bind_tcp_acceptor(address);
  if (!bound) co_return std::unexpected(bind_error(bound.error()));
  co_return std::move(*bound);
}

// A session starts from a post of its own, never inline in the accept loop's step: a request
// already waiting on the new connection would otherwise be served there, and a slow answer
// would hold the accepting (and any other connection whose completion waits on that thread)
// up. From then on a session needs no further hand-over (see `ServerSession`).
asio::awaitable<void> start_apart(asio::awaitable<void> session) {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  co_await std::move(session);
}

}  // namespace

// The text is a socket address, or else "host:port" split at its last ':'.
asio::awaitable<std::expected<asio::ip::tcp::acceptor, BindFailure>> bind_tcp_acceptor(
    const std::string& address) {
  auto executor = co_await asio::this_coro::executor;
  const auto colon = address.rfind(':');
  if (colon == std::string::npos)
    co_return std::unexpected(BindFailure{"invalid socket address", {}});
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  asio::ip::tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(host, address.substr(colon + 1), kTuple);
  if (resolve_error || endpoints.empty()) {
    const core::OsCause cause =
        resolve_error ? net::os_cause(resolve_error) : core::OsCause{EAI_NONAME, true};
    co_return std::unexpected(BindFailure{"could not resolve to any address", cause});
  }
  std::error_code last;
  for (const auto& entry : endpoints) {
    asio::ip::tcp::acceptor acceptor(executor);
    std::error_code error;
    acceptor.open(entry.endpoint().protocol(), error);
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind(entry.endpoint(), error);
    if (!error) acceptor.listen(128, error);
    if (!error) co_return acceptor;
    last = error;
  }
  co_return std::unexpected(BindFailure{last.message(), net::os_cause(last)});
}

asio::awaitable<std::error_code> accept_connections(
    asio::ip::tcp::acceptor acceptor, AcceptStop stop,
    std::function<asio::awaitable<void>(GuardedConnection)> serve, std::shared_ptr<Guard> guard) {
  auto strand = co_await asio::this_coro::executor;
  auto shared = std::make_shared<asio::ip::tcp::acceptor>(std::move(acceptor));
  auto stopped = std::make_shared<bool>(false);
  if (!stop.attach([strand, shared, stopped] {
        asio::post(strand, [shared, stopped] {
          *stopped = true;
          std::error_code ignored;
          shared->close(ignored);
        });
      }))
    co_return std::error_code{};  // a stop was waiting
  auto& io = engine::runtime();
  std::error_code failed;
  for (;;) {
    // The socket belongs to the runtime, not to this strand: sessions run in parallel.
    asio::ip::tcp::socket socket(io);
    auto [error] = co_await shared->async_accept(socket, kTuple);
    if (*stopped) break;
    if (error) {
      failed = error;
      break;
    }
    net::set_no_delay(socket);
    auto admitted = guard ? guard->admit(std::move(socket))
                          : GuardedConnection(net::TcpConnection(std::move(socket)));
    if (!admitted) continue;  // refused: closed already
    asio::co_spawn(io, start_apart(serve(std::move(*admitted))), asio::detached);
  }
  stop.detach();
  co_return failed;
}

namespace {

asio::awaitable<void> run_session(GuardedConnection connection, Units unit,
                                  std::shared_ptr<ServerApplication> application) {
  ServerSession<GuardedConnection, core::TcpCodec> session(std::move(connection), unit,
                                                           std::move(application));
  co_await session.run();  // whatever ended it is of no further use
}

// RTU over TCP: the socket carries serial frames, served by the rules of a serial line (a
// broadcast is acted on and never answered).
asio::awaitable<void> run_rtu_session(GuardedConnection connection, Units unit,
                                      std::shared_ptr<ServerApplication> application) {
  auto line = std::move(connection).rewrap(
      [](net::TcpConnection tcp) { return RtuOverTcpConnection(std::move(tcp)); });
  ServerSession<Guarded<RtuOverTcpConnection>, core::RtuCodec> session(
      std::move(line), unit, std::move(application));
  co_await session.run();
}

// After a failed handshake the client may have sent a request already; closing with it unread
// would reset the connection and destroy the alert that tells the client why.
asio::awaitable<void> close_gently(net::TcpConnection& connection) {
  auto& socket = connection.socket();
  std::error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_send, ignored);
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
  std::array<std::uint8_t, 512> dropped;
  for (;;) {
    auto got =
        co_await (socket.async_receive(asio::buffer(dropped), kTuple) || timer.async_wait(kTuple));
    if (got.index() == 1 || std::get<0>(std::get<0>(got))) break;
  }
}

// Modbus/TCP Security: the handshake first, then a Modbus TCP session over it, through the role
// gate when roles are set.
asio::awaitable<void> run_tls_session(GuardedConnection connection, Units unit,
                                      std::shared_ptr<ServerApplication> application,
                                      std::shared_ptr<net::TlsContext> tls, RoleFilter roles) {
  // Named, not a temporary: GCC 12 destroys non-trivial temporaries of a co_await expression
  // twice.
  auto securing = accept_tls(connection, *tls);
  auto role = co_await std::move(securing);
  if (!role) co_return;
  if (roles)
    application =
        std::make_shared<RoleGate>(std::move(application), std::move(roles), std::move(*role));
  auto serving = run_session(std::move(connection), unit, std::move(application));
  co_await std::move(serving);
}

asio::awaitable<std::expected<void, ServerError>> accept_loop(TcpListenerConfig config,
                                                              std::shared_ptr<Guard> guard) {
  auto bound = co_await bind_listener(config.bind_address);
  if (!bound) co_return std::unexpected(bound.error());
  if (config.on_bound) {
    std::error_code ignored;
    config.on_bound(bound->local_endpoint(ignored));
  }
  auto stop = config.stop;
  // Named, not temporaries: GCC 12 destroys non-trivial temporaries of a co_await expression
  // twice.
  AcceptStop stopping{[stop](std::function<void()> stopper) { return stop->attach(stopper); },
                      [stop] { stop->detach(); }};
  std::function<asio::awaitable<void>(GuardedConnection)> serve =
      [unit = config.unit_id, application = config.application, rtu = config.rtu, tls = config.tls,
       roles = config.roles](GuardedConnection connection) {
        if (tls) return run_tls_session(std::move(connection), unit, application, tls, roles);
        if (rtu) return run_rtu_session(std::move(connection), unit, application);
        return run_session(std::move(connection), unit, application);
      };
  auto error = co_await accept_connections(std::move(*bound), std::move(stopping), std::move(serve),
                                           std::move(guard));
  if (error) co_return std::unexpected(ServerError::client_closed());
  co_return std::expected<void, ServerError>{};
}

}  // namespace

RtuOverTcpConnection::RtuOverTcpConnection(net::TcpConnection connection)
    : connection_(std::move(connection)),
      cutter_(std::make_unique<RtuRequestCutter>()),
      silence_(std::make_unique<asio::steady_timer>(connection_.socket().get_executor())) {}

core::Result<bool> RtuOverTcpConnection::read_now() {
  for (;;) {
    const auto room = cutter_->room();
    if (room.empty()) return core::fail(core::CoreErrorKind::BufferTooSmall);  // see `room`
    const ssize_t n =
        ::recv(connection_.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
    if (n > 0) {
      cutter_->received(static_cast<std::size_t>(n));
      last_input_ = std::chrono::steady_clock::now();
      silent_ = false;
      return true;
    }
    if (n == 0) return core::fail(core::CoreErrorKind::ConnectionClosed);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    return std::unexpected(net::map_tcp_error(std::error_code(errno, std::system_category())));
  }
}

asio::awaitable<core::Status> RtuOverTcpConnection::receive(core::Frame& out) {
  using Cut = RtuRequestCutter::Cut;
  auto& socket = connection_.socket();
  for (;;) {
    const Cut cut = cutter_->next(out);
    if (cut == Cut::Frame) co_return core::Status{};
    if (cut == Cut::Overflow) co_return core::fail(core::CoreErrorKind::BufferTooSmall);
    auto got = read_now();
    if (!got) co_return std::unexpected(got.error());
    if (*got) continue;
    if (cutter_->empty() || silent_) {
      auto [error] = co_await socket.async_wait(asio::socket_base::wait_read, kTuple);
      if (error) co_return std::unexpected(net::map_tcp_error(error));
      continue;
    }
    // A frame is under way: its bytes go on, or the silence comes.
    silence_->expires_at(last_input_ + serial::kSocketSilence);
    auto waited = co_await (socket.async_wait(asio::socket_base::wait_read, kTuple) ||
                            silence_->async_wait(kTuple));
    if (waited.index() == 0) {
      if (auto [error] = std::get<0>(waited); error)
        co_return std::unexpected(net::map_tcp_error(error));
      continue;
    }
    // Bytes that came as the silence ended still belong to the frame.
    got = read_now();
    if (!got) co_return std::unexpected(got.error());
    if (*got) continue;
    silent_ = true;
    const Cut ended = cutter_->silence(out);
    if (ended == Cut::Frame) co_return core::Status{};
    if (ended == Cut::Overflow) co_return core::fail(core::CoreErrorKind::BufferTooSmall);
  }
}

asio::awaitable<std::optional<std::optional<std::string>>> accept_tls(GuardedConnection& connection,
                                                                      net::TlsContext& tls) {
  auto shaking =
      net::tls_handshake(connection.connection().native_handle(), tls, {}, kServerHandshakeLimit);
  auto session = co_await std::move(shaking);
  if (!session) {
    auto closing = close_gently(connection.connection());
    co_await std::move(closing);
    co_return std::nullopt;
  }
  std::optional<std::string> role = (*session)->role();
  connection.connection().set_tls(std::move(*session));
  co_return role;
}

std::optional<core::ServerResponse> RoleGate::handle(core::Request& request, Done done) {
  const std::uint8_t function = core::function_code_of(request);
  if (filter_(role_, request.unit, function)) return inner_->handle(request, std::move(done));
  return core::ServerResponse{core::ServerResponse::Exception{
      static_cast<core::FunctionCode>(function),
      static_cast<std::uint8_t>(core::ExceptionCode::IllegalFunction)}};
}

asio::awaitable<std::expected<void, ServerError>> run_tcp_listener(TcpListenerConfig config,
                                                                   std::shared_ptr<Guard> guard) {
  co_return co_await asio::co_spawn(asio::make_strand(engine::runtime()),
                                    accept_loop(std::move(config), std::move(guard)),
                                    asio::use_awaitable);
}

}  // namespace tessaly::engine
