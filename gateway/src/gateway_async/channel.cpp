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
// How long answers owed by a device may stay unacknowledged when no request carries the
// acknowledgement.
constexpr auto kAckWithin = std::chrono::microseconds(500);

// The bytes of a decoded PDU (an exception form included), into `out`; false if they do not
// encode again.
bool copy_pdu(const core::Pdu& pdu, core::Frame& out) {
  auto bytes = core::encode_pdu(pdu);
  if (!bytes) return false;
  out.clear();
  for (std::uint8_t byte : bytes->view()) out.push(byte);
  return true;
}

}  // namespace

// One connection of a TCP or TLS channel: a reader takes every answer off it and hands each to
// the session waiting for its transaction id; answers nobody waits for (late ones) are dropped.
// One timer, set for the oldest request's deadline, tells the sessions whose answers are late.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(net::TcpConnection connection, std::size_t capacity)
      : connection_(std::move(connection)),
        expiry_(engine::runtime().get_executor()),
        ack_timer_(engine::runtime().get_executor()) {
    waiting_.reserve(capacity);
    outgoing_.reserve(capacity * core::kMaxTcpFrame);
    writing_.reserve(capacity * core::kMaxTcpFrame);
  }

  void start() {
    asio::co_spawn(engine::runtime(), read_answers(shared_from_this()), asio::detached);
  }

  bool alive() {
    std::lock_guard lock(mutex_);
    return alive_;
  }

  // Registers the session waiting for `id` until `deadline`, after which it is told through
  // `replies` with `asio::error::timed_out` and the id's two bytes; false once the connection
  // has failed. Unless the session forgets the id first, exactly one of the answer, the
  // time-out and the connection's failure reaches it.
  bool expect(core::TransactionId id, Replies& replies, Clock::time_point deadline) {
    std::lock_guard lock(mutex_);
    if (!alive_) return false;
    waiting_.push_back({id, &replies, deadline});
    if (!expiry_armed_) arm(deadline);
    return true;
  }
  // The session no longer waits for `id` (it gave up).
  void forget(core::TransactionId id) {
    std::lock_guard lock(mutex_);
    std::erase_if(waiting_, [id](const Waiting& w) { return w.id == id; });
  }

  // Sends one request frame; frames of concurrent sessions never interleave. While other
  // requests are under way, the frames of the sessions woken together go out in one write: the
  // first of them lets the others add theirs, then writes them all. A write that fails closes
  // the connection, and the reader fails every session waiting on it.
  asio::awaitable<core::Status> send(std::span<const std::uint8_t> frame) {
    bool concurrent = false;
    {
      std::lock_guard lock(mutex_);
      outgoing_.insert(outgoing_.end(), frame.begin(), frame.end());
      if (flushing_) co_return core::Status{};
      flushing_ = true;
      concurrent = waiting_.size() > 1;
    }
    if (concurrent) co_await asio::defer(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return co_await flush();
  }

  // Ends the connection under the reader (which then fails every waiting session) without
  // touching the socket object it is using.
  void close() { ::shutdown(connection_.native_handle(), SHUT_RDWR); }

 private:
  struct Waiting {
    core::TransactionId id;
    Replies* replies;
    Clock::time_point deadline;
  };

  // Under the lock.
  void arm(Clock::time_point deadline) {
    expiry_armed_ = true;
    expiry_.expires_at(deadline);
    expiry_.async_wait([weak = weak_from_this()](const std::error_code& error) {
      if (auto self = weak.lock(); self && !error) self->expire();
    });
  }

  // Under the lock.
  void arm_ack() {
    ack_armed_ = true;
    ack_timer_.expires_after(kAckWithin);
    ack_timer_.async_wait([weak = weak_from_this()](const std::error_code& error) {
      auto self = weak.lock();
      if (!self || error) return;
      std::lock_guard lock(self->mutex_);
      self->ack_armed_ = false;
      if (self->waiting_.empty() || self->acked_answers_ == self->answers_) return;
      self->connection_.quick_ack();
      self->acked_answers_ = self->answers_;
    });
  }

  // Tells the sessions whose deadlines have passed, then waits for the next deadline.
  void expire() {
    std::lock_guard lock(mutex_);
    expiry_armed_ = false;
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    std::erase_if(waiting_, [&](const Waiting& w) {
      if (w.deadline > now) {
        next = std::min(next, w.deadline);
        return false;
      }
      core::Frame marker;
      marker.push(static_cast<std::uint8_t>(w.id >> 8));
      marker.push(static_cast<std::uint8_t>(w.id & 0xFF));
      w.replies->try_send(asio::error::timed_out, std::move(marker));
      return true;
    });
    if (!waiting_.empty()) arm(next);
  }

  // Writes what the sessions have queued until nothing is left: what the socket takes at once
  // from this step, the rest when it has room.
  asio::awaitable<core::Status> flush() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        writing_.clear();
        if (outgoing_.empty()) {
          flushing_ = false;
          co_return core::Status{};
        }
        std::swap(writing_, outgoing_);
        acked_answers_ = answers_;  // the write acknowledges what has been read
      }
      const std::span<const std::uint8_t> bytes(writing_);
      core::Status sent;
      if (auto written = connection_.write_now(bytes); !written) {
        sent = std::unexpected(written.error());
      } else if (*written < bytes.size()) {
        sent = co_await connection_.send(bytes.subspan(*written));
      }
      if (!sent) {
        std::lock_guard lock(mutex_);
        outgoing_.clear();
        flushing_ = false;
        co_return sent;
      }
    }
  }

  asio::awaitable<void> read_answers([[maybe_unused]] std::shared_ptr<Link> self) {
    core::Frame frame;
    for (;;) {
      if (auto received = co_await connection_.receive(frame); !received) break;
      const auto header = core::read_mbap_header(frame.view());
      if (!header) continue;
      Replies* replies = nullptr;
      {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < waiting_.size(); ++i)
          if (waiting_[i].id == header->transaction_id) {
            replies = waiting_[i].replies;
            waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
            break;
          }
        // Delivered under the lock: the session cannot forget its id and move on meanwhile.
        if (replies) replies->try_send(std::error_code{}, frame);
        ++answers_;
        // A device that keeps Nagle's algorithm on holds its next answer until the last one
        // is acknowledged. The next request carries the acknowledgement; with answers owed
        // and no request sent within a moment, it goes alone (not after the delayed-ACK
        // timer's 40 ms).
        if (!waiting_.empty() && !ack_armed_) arm_ack();
      }
    }
    std::lock_guard lock(mutex_);
    alive_ = false;
    for (auto& w : waiting_) w.replies->try_send(asio::error::connection_aborted, core::Frame{});
    waiting_.clear();
    expiry_.cancel();
    ack_timer_.cancel();
    connection_.close();
  }

  net::TcpConnection connection_;
  std::vector<std::uint8_t> writing_;  // the frames of the write under way (the flusher's own)
  std::mutex mutex_;                   // guards below
  bool alive_ = true;
  std::vector<Waiting> waiting_;
  asio::steady_timer expiry_;  // set for the oldest deadline while sessions wait
  bool expiry_armed_ = false;
  asio::steady_timer ack_timer_;  // acknowledges answers no request has carried
  bool ack_armed_ = false;
  std::uint64_t answers_ = 0, acked_answers_ = 0;  // answers read; those read before a write
  std::vector<std::uint8_t> outgoing_;             // frames queued for the next write
  bool flushing_ = false;  // a session is writing; frames queued meanwhile are its
};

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
  // A request that gave up because its write failed may have been told of the failure (or its
  // time-out) as it gave up: nothing of it may reach this one.
  replies.reset();
  // The time-out runs from the send (the write follows at once).
  if (!link->expect(outcome.id, replies, Clock::now() + timeout)) {
    outcome.kind = Outcome::Kind::Unavailable;
    co_return outcome;
  }
  ++forwarded_;
  const auto sent_at = Clock::now();
  if (auto sent = co_await link->send(frame.view()); !sent) {
    link->forget(outcome.id);
    link->close();
    outcome.kind = Outcome::Kind::Unavailable;
    co_return outcome;
  }
  auto [error, answer] = co_await replies.async_receive(kTuple);
  if (error == asio::error::timed_out) {
    outcome.kind = Outcome::Kind::TimedOut;
    co_return outcome;
  }
  if (error) {
    outcome.kind = Outcome::Kind::Unavailable;
    co_return outcome;
  }
  auto adu = core::decode_tcp_frame(answer.view(), core::Functions::Any);
  if (!adu || !copy_pdu(adu->pdu, outcome.pdu)) co_return outcome;  // Dropped
  count_answer(sent_at);
  outcome.kind = Outcome::Kind::Answered;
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
