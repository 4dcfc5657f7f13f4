// Downstream channels: Modbus TCP links with their readers, and lines.
#include "gateway_async/channel.hpp"

#include <sys/socket.h>
#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cstring>
#include <utility>
#include <vector>

#include "data_unit/common/codec.hpp"
#include "data_unit/common/frame.hpp"
#include "management/tcp_transport.hpp"
#include "management/tls.hpp"
#include "runtime/runtime.hpp"

namespace tessaly::gateway {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
}  // namespace

DownstreamChannel::DownstreamChannel(Downstream target)
    : target_(std::move(target)), slots_(target_.is_line() ? 1 : target_.max_in_flight) {}

DownstreamChannel::~DownstreamChannel() {
  std::lock_guard lock(mutex_);
  if (link_) link_->close();
  if (line_) line_->close();
}

ChannelCounts DownstreamChannel::counts() const {
  return {forwarded_.load(),   answered_.load(),         timeouts_.load(),
          unavailable_.load(), latency_total_ns_.load(), latency_max_ns_.load()};
}

core::TransactionId DownstreamChannel::next_id() {
  std::lock_guard lock(mutex_);
  return next_id_++;  // wraps 65535 → 0
}

void DownstreamChannel::count_answer(Clock::time_point since) {
  ++answered_;
  const auto took =
      static_cast<std::uint64_t>(std::chrono::nanoseconds(Clock::now() - since).count());
  latency_total_ns_ += took;
  for (auto max = latency_max_ns_.load(); took > max;)
    if (latency_max_ns_.compare_exchange_weak(max, took)) break;
}

asio::awaitable<std::expected<void, ConnectFailure>> DownstreamChannel::open() {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  if (target_.is_line()) {
    auto opened = co_await open_line(deadline);
    if (!opened) co_return std::unexpected(opened.error());
    std::lock_guard lock(mutex_);
    line_ = std::move(*opened);
    co_return std::expected<void, ConnectFailure>{};
  }
  auto made = co_await connect_link(deadline);
  if (!made) co_return std::unexpected(made.error());
  std::lock_guard lock(mutex_);
  link_ = std::move(*made);
  co_return std::expected<void, ConnectFailure>{};
}

asio::awaitable<std::expected<net::TcpConnection, ConnectFailure>>
DownstreamChannel::connect_socket(Clock::time_point deadline) {
  core::OsCause cause;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // Named first: GCC 12 mishandles non-trivial temporaries inside a co_await expression.
  auto connecting = net::connect_tcp(target_.host, target_.port, &cause);
  auto waiting = timer.async_wait(kTuple);
  auto connected = co_await (std::move(connecting) || std::move(waiting));
  if (connected.index() == 1)
    co_return std::unexpected(ConnectFailure{target_, core::CoreErrorKind::Timeout, {}, {}});
  auto& connection = std::get<0>(connected);
  if (!connection)
    co_return std::unexpected(ConnectFailure{target_, connection.error(), cause, {}});
  if (target_.kind == Downstream::Kind::Tls) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto shaking = net::tls_handshake(connection->native_handle(), *target_.tls, target_.host,
                                      std::max(left, std::chrono::milliseconds(1)));
    auto session = co_await std::move(shaking);
    if (!session)
      co_return std::unexpected(
          ConnectFailure{target_, core::CoreErrorKind::ConnectionFailed, {}, session.error()});
    connection->set_tls(std::move(*session));
  }
  co_return std::move(*connection);
}

asio::awaitable<std::expected<std::shared_ptr<Link>, ConnectFailure>>
DownstreamChannel::connect_link(Clock::time_point deadline) {
  auto connecting = connect_socket(deadline);
  auto connection = co_await std::move(connecting);
  if (!connection) co_return std::unexpected(connection.error());
  auto link = std::make_shared<Link>(std::move(*connection), target_.max_in_flight);
  link->start();
  co_return link;
}

asio::awaitable<std::expected<std::shared_ptr<serial::SerialConnection>, ConnectFailure>>
DownstreamChannel::open_line(Clock::time_point deadline) {
  auto executor = engine::runtime().get_executor();
  if (target_.kind == Downstream::Kind::Serial) {
    core::OsCause cause;
    auto opened = serial::open_serial(executor, target_.line, target_.line.mode,
                                      core::FrameDirection::Response, &cause);
    if (!opened) co_return std::unexpected(ConnectFailure{target_, opened.error(), cause, {}});
    co_return std::make_shared<serial::SerialConnection>(std::move(*opened));
  }
  // RTU over TCP: the socket carries the line's frames.
  auto connecting = connect_socket(deadline);
  auto connection = co_await std::move(connecting);
  if (!connection) co_return std::unexpected(connection.error());
  std::error_code error;
  const int fd = connection->socket().release(error);
  if (error)
    co_return std::unexpected(
        ConnectFailure{target_, core::CoreErrorKind::ConnectionFailed, net::os_cause(error), {}});
  co_return std::make_shared<serial::SerialConnection>(executor, fd, core::SerialMode::Rtu,
                                                       core::FrameDirection::Response, 0,
                                                       serial::Medium::Socket);
}

asio::awaitable<std::shared_ptr<Link>> DownstreamChannel::link(Clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    if (link_ && link_->alive()) co_return link_;
  }
  co_await connecting_.lock();
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mutex_);
    if (link_ && link_->alive()) link = link_;
  }
  if (!link) {
    auto made = co_await connect_link(deadline);
    if (made) {
      link = std::move(*made);
      std::lock_guard lock(mutex_);
      link_ = link;
    }
  }
  connecting_.unlock();
  co_return link;
}

asio::awaitable<Outcome> DownstreamChannel::forward(core::UnitId unit,
                                                    std::span<const std::uint8_t> pdu,
                                                    std::chrono::nanoseconds timeout,
                                                    Replies& replies) {
  co_await slots_.acquire();
  const auto deadline = Clock::now() + timeout;  // for connecting; answers get `timeout` anew
  Outcome outcome = target_.is_line() ? co_await forward_line(unit, pdu, deadline, timeout)
                                      : co_await forward_tcp(unit, pdu, deadline, timeout, replies);
  slots_.release();
  if (outcome.kind == Outcome::Kind::TimedOut) ++timeouts_;
  if (outcome.kind == Outcome::Kind::Unavailable) ++unavailable_;
  co_return outcome;
}

asio::awaitable<Outcome> DownstreamChannel::forward_tcp(core::UnitId unit,
                                                        std::span<const std::uint8_t> pdu,
                                                        Clock::time_point deadline,
                                                        std::chrono::nanoseconds timeout,
                                                        Replies& replies) {
  Outcome outcome;
  outcome.id = next_id();
  core::Frame frame;
  if (!core::encode_frame(frame, outcome.id, unit, pdu, core::TransportKind::Tcp,
                          core::SerialMode::Rtu))
    co_return outcome;  // Dropped
  auto link = co_await this->link(deadline);
  if (!link) {
    outcome.kind = Outcome::Kind::Unavailable;
    co_return outcome;
  }
  ++forwarded_;
  const auto sent_at = Clock::now();
  auto exchanging = link->exchange(outcome.id, unit, pdu, frame.view(), timeout, replies);
  const core::TransactionId id = outcome.id;
  outcome = co_await std::move(exchanging);
  outcome.id = id;
  if (outcome.kind == Outcome::Kind::Answered) count_answer(sent_at);
  co_return outcome;
}

asio::awaitable<Outcome> DownstreamChannel::forward_line(core::UnitId unit,
                                                         std::span<const std::uint8_t> pdu,
                                                         Clock::time_point deadline,
                                                         std::chrono::nanoseconds timeout) {
  Outcome outcome;
  outcome.id = next_id();
  std::shared_ptr<serial::SerialConnection> line;
  {
    std::lock_guard lock(mutex_);
    line = line_;
  }
  if (!line) {  // lost: opened again, within the time-out
    auto opened = co_await open_line(deadline);
    if (!opened) {
      outcome.kind = Outcome::Kind::Unavailable;
      co_return outcome;
    }
    line = std::move(*opened);
    std::lock_guard lock(mutex_);
    line_ = line;
  }
  const core::SerialMode mode = line->framing();
  core::Frame frame;
  if (!core::encode_frame(frame, 0, unit, pdu, core::TransportKind::Serial, mode))
    co_return outcome;  // Dropped
  auto lose = [&] {
    line->close();
    std::lock_guard lock(mutex_);
    if (line_ == line) line_.reset();
    outcome.kind = Outcome::Kind::Unavailable;
  };
  // Whatever the line brought before this request (a late answer) cannot be its answer.
  line->discard_input();
  ++forwarded_;
  const auto sent_at = Clock::now();
  if (auto sent = co_await line->send(frame.view()); !sent) {
    lose();
    co_return outcome;
  }
  const std::uint8_t function = pdu.empty() ? 0 : pdu[0];
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);  // from the send
  core::Frame answer;
  for (;;) {
    auto receiving = line->receive(answer);
    auto waiting = timer.async_wait(kTuple);
    auto event = co_await (std::move(receiving) || std::move(waiting));
    if (event.index() == 1) {
      outcome.kind = Outcome::Kind::TimedOut;
      co_return outcome;
    }
    if (!std::get<0>(event)) {
      lose();
      co_return outcome;
    }
    // Only a whole, checked frame from the addressed unit with the request's function (or its
    // exception form) answers it; noise and other devices' frames are passed over.
    auto adu =
        core::decode_frame(answer.view(), core::TransportKind::Serial, mode, core::Functions::Any);
    if (!adu || adu->raw_unit() != unit || (adu->pdu.function_code & 0x7F) != (function & 0x7F))
      continue;
    if (!copy_pdu(adu->pdu, outcome.pdu)) co_return outcome;  // Dropped
    count_answer(sent_at);
    outcome.kind = Outcome::Kind::Answered;
    co_return outcome;
  }
}

asio::awaitable<std::expected<Channels, ConnectFailure>> connect_downstreams(
    std::vector<Downstream> downstreams) {
  Channels channels;
  for (auto& downstream : downstreams) {
    auto channel = std::make_shared<DownstreamChannel>(std::move(downstream));
    auto opening = channel->open();
    if (auto opened = co_await std::move(opening); !opened)
      co_return std::unexpected(opened.error());
    channels.push_back(std::move(channel));
  }
  co_return channels;
}

}  // namespace tessaly::gateway
