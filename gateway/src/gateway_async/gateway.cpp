// The gateway engine: connecting downstreams, the accept loop and the forwarding sessions.
#include "gateway_async/gateway.hpp"

#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "data_unit/common/codec.hpp"
#include "runtime/runtime.hpp"
#include "server/listeners.hpp"

namespace tessaly::gateway {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// What every session of one run shares, read-only apart from the channels' own locks.
struct Shared {
  Channels channels;
  RouteTable routes;
  std::shared_ptr<GatewayEventSink> events;
  engine::AsyncMutex event_lock;
  std::chrono::nanoseconds response_timeout;
  core::ExceptionCode no_route;
};

bool changes_shared_device(const core::PduView& pdu) {
  return pdu.function_code == static_cast<std::uint8_t>(core::FunctionCode::Diagnostics) &&
         !pdu.is_exception && pdu.payload().size() >= 2 &&
         core::changes_communication(core::read_u16(pdu.payload(), 0));
}

class Session {
 public:
  Session(engine::GuardedConnection upstream, std::shared_ptr<Shared> shared,
          asio::any_io_executor executor)
      : upstream_(std::move(upstream)), shared_(std::move(shared)), replies_(executor, 1) {}

  asio::awaitable<void> run() {
    for (;;) {
      if (auto received = co_await upstream_.receive(frame_); !received) break;
      // The header is read once; the PDU is forwarded from where it lies in the frame.
      auto view = core::TcpCodec::decode(frame_.view());
      auto pdu = core::frame_pdu(view);
      if (!pdu) continue;  // undecodable: no answer
      unit_ = core::received_unit(view->unit);
      upstream_txn_ = view->transaction_id;
      function_ = pdu->function_code;
      auto route = shared_->routes.resolve(view->unit);
      if (!route) {
        co_await emit([&](GatewayEventSink& e) { e.on_routing_miss(unit_); });
        co_await send_exception(shared_->no_route);
        continue;
      }
      if (changes_shared_device(*pdu)) {
        // One client must not silence or restart a device that every client shares.
        co_await send_exception(core::ExceptionCode::IllegalFunction);
        continue;
      }
      co_await emit([&](GatewayEventSink& e) { e.on_forward(unit_, route->channel); });
      if (route->channel >= shared_->channels.size()) {
        co_await send_exception(core::ExceptionCode::ServerDeviceFailure);
        continue;
      }
      auto& channel = *shared_->channels[route->channel];
      // Named first: GCC 12 mishandles non-trivial temporaries inside a co_await expression.
      auto forwarding =
          channel.forward(route->unit, view->pdu(), shared_->response_timeout, replies_);
      Outcome outcome = co_await std::move(forwarding);
      if (outcome.unit_up) {
        const bool up = *outcome.unit_up;
        co_await emit(
            [&](GatewayEventSink& e) { e.on_unit_state(route->channel, route->unit, up); });
      }
      switch (outcome.kind) {
        case Outcome::Kind::Answered:
          break;
        case Outcome::Kind::TimedOut:
          co_await emit([&](GatewayEventSink& e) { e.on_downstream_timeout(outcome.id); });
          co_await send_exception(core::ExceptionCode::GatewayTargetDeviceFailedToRespond);
          continue;
        case Outcome::Kind::Unavailable:
          co_await send_exception(core::ExceptionCode::GatewayPathUnavailable);
          continue;
        case Outcome::Kind::Broken:
        case Outcome::Kind::Isolated:
          // The device's answer came broken, or will not come.
          co_await send_exception(core::ExceptionCode::GatewayTargetDeviceFailedToRespond);
          continue;
        case Outcome::Kind::Dropped:
          continue;
      }
      // The answer goes back under the client's own transaction id and unit.
      if (!core::TcpCodec::encode(response_, upstream_txn_, unit_, outcome.pdu.view())) continue;
      if (!co_await send_upstream()) break;
      co_await emit([&](GatewayEventSink& e) { e.on_response_returned(upstream_txn_); });
    }
    co_await emit([](GatewayEventSink& e) { e.on_upstream_disconnect(); });
  }

 private:
  template <typename F>
  asio::awaitable<void> emit(F call) {
    if (!shared_->events) co_return;
    // A hook may hold this worker for long; work queued on this thread alone goes to every
    // worker first (see the server session).
    co_await asio::defer(co_await asio::this_coro::executor, asio::use_awaitable);
    co_await shared_->event_lock.lock();
    call(*shared_->events);
    shared_->event_lock.unlock();
  }

  asio::awaitable<void> send_exception(core::ExceptionCode code) {
    if (!core::is_plain_function_code(function_)) co_return;
    const auto pdu = core::exception_pdu(function_, code);
    if (!core::TcpCodec::encode(response_, upstream_txn_, unit_, pdu)) co_return;
    (void)co_await send_upstream();
  }

  // Sends `response_`: what the socket takes at once from this step, the rest when it has room.
  asio::awaitable<bool> send_upstream() {
    auto written = upstream_.write_now(response_.view());
    if (!written) co_return false;
    if (*written == response_.size) co_return true;
    auto sent = co_await upstream_.send(response_.view().subspan(*written));
    co_return sent.has_value();
  }

  engine::GuardedConnection upstream_;
  std::shared_ptr<Shared> shared_;
  Replies replies_;  // where this session's answers arrive from a TCP channel's reader
  core::Frame frame_, response_;
  core::UnitId unit_ = 0;
  core::TransactionId upstream_txn_ = 0;
  std::uint8_t function_ = 0;
};

asio::awaitable<void> run_session(engine::GuardedConnection upstream,
                                  std::shared_ptr<Shared> shared,
                                  std::shared_ptr<net::TlsContext> tls) {
  if (tls) {
    // Named first: GCC 12 mishandles non-trivial temporaries inside a co_await expression.
    auto securing = engine::accept_tls(upstream, *tls);
    if (!co_await std::move(securing)) co_return;
  }
  Session session(std::move(upstream), std::move(shared), co_await asio::this_coro::executor);
  co_await session.run();
}

asio::awaitable<std::expected<void, GatewayError>> accept_loop(
    GatewayRun run, std::shared_ptr<engine::Guard> guard) {
  auto bound = co_await engine::bind_tcp_acceptor(run.bind_address);
  if (!bound)
    co_return std::unexpected(
        GatewayError{GatewayErrorKind::Bind, bound.error().text, bound.error().cause});
  if (run.on_bound) {
    std::error_code ignored;
    run.on_bound(bound->local_endpoint(ignored));
  }
  auto shared = std::make_shared<Shared>();
  shared->channels = std::move(run.channels);
  shared->routes = std::move(run.routes);
  shared->events = std::move(run.events);
  shared->response_timeout = run.response_timeout;
  shared->no_route = run.no_route;
  std::size_t id = 0;
  // Named, not temporaries: GCC 12 destroys non-trivial temporaries of a co_await expression
  // twice.
  engine::AcceptStop stopping{[&run, &id](std::function<void()> stopper) {
                                return run.stop->attach(run.stop_epoch, id, std::move(stopper));
                              },
                              [&run, &id] { run.stop->detach(id); }};
  std::function<asio::awaitable<void>(engine::GuardedConnection)> serve =
      [shared, tls = run.tls](engine::GuardedConnection upstream) {
        return run_session(std::move(upstream), shared, tls);
      };
  auto error = co_await engine::accept_connections(std::move(*bound), std::move(stopping),
                                                   std::move(serve), std::move(guard));
  if (error)
    co_return std::unexpected(
        GatewayError{GatewayErrorKind::Accept, error.message(), net::os_cause(error)});
  co_return std::expected<void, GatewayError>{};
}

}  // namespace

asio::awaitable<std::expected<void, GatewayError>> run_gateway(
    GatewayRun run, std::shared_ptr<engine::Guard> guard) {
  co_return co_await asio::co_spawn(asio::make_strand(engine::runtime()),
                                    accept_loop(std::move(run), std::move(guard)),
                                    asio::use_awaitable);
}

}  // namespace tessaly::gateway
