// A gateway's Modbus TCP downstream connection: batched writes, one reader, one expiry timer.
#include "gateway_async/link.hpp"

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "data_unit/common/frame.hpp"
#include "runtime/runtime.hpp"

namespace tessaly::gateway {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// How long answers owed by a device may stay unacknowledged when no request carries the
// acknowledgement.
constexpr auto kAckWithin = std::chrono::microseconds(500);

}  // namespace

bool copy_pdu(const core::Pdu& pdu, core::Frame& out) {
  auto bytes = core::encode_pdu(pdu);
  if (!bytes) return false;
  out.clear();
  for (std::uint8_t byte : bytes->view()) out.push(byte);
  return true;
}

Link::Link(net::TcpConnection connection, std::size_t capacity)
    : connection_(std::move(connection)),
      expiry_(engine::runtime().get_executor()),
      ack_timer_(engine::runtime().get_executor()) {
  waiting_.reserve(capacity);
  outgoing_.reserve(capacity * core::kMaxTcpFrame);
  writing_.reserve(capacity * core::kMaxTcpFrame);
}

void Link::start() {
  asio::co_spawn(engine::runtime(), read_answers(shared_from_this()), asio::detached);
}

bool Link::alive() {
  std::lock_guard lock(mutex_);
  return alive_;
}

void Link::close() { ::shutdown(connection_.native_handle(), SHUT_RDWR); }

asio::awaitable<Outcome> Link::exchange(core::TransactionId id, core::UnitId /*unit*/,
                                        std::span<const std::uint8_t> /*pdu*/,
                                        std::span<const std::uint8_t> frame,
                                        std::chrono::nanoseconds timeout, Replies& replies) {
  Outcome outcome;
  outcome.id = id;
  // A request that gave up because its write failed may have been told of the failure (or its
  // time-out) as it gave up: nothing of it may reach this one.
  replies.reset();
  // The time-out runs from the send (the write follows at once).
  if (!expect(id, replies, Clock::now() + timeout)) {
    outcome.kind = Outcome::Kind::Unavailable;
    co_return outcome;
  }
  if (auto sent = co_await send(frame); !sent) {
    forget(id);
    close();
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
  outcome.kind = Outcome::Kind::Answered;
  co_return outcome;
}

bool Link::expect(core::TransactionId id, Replies& replies, Clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  if (!alive_) return false;
  waiting_.push_back({id, &replies, deadline});
  if (!expiry_armed_) arm(deadline);
  return true;
}

void Link::forget(core::TransactionId id) {
  std::lock_guard lock(mutex_);
  std::erase_if(waiting_, [id](const Waiting& w) { return w.id == id; });
}

asio::awaitable<core::Status> Link::send(std::span<const std::uint8_t> frame) {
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

void Link::arm(Clock::time_point deadline) {
  expiry_armed_ = true;
  expiry_.expires_at(deadline);
  expiry_.async_wait([weak = weak_from_this()](const std::error_code& error) {
    if (auto self = weak.lock(); self && !error) self->expire();
  });
}

void Link::arm_ack() {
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

void Link::expire() {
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

asio::awaitable<core::Status> Link::flush() {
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

asio::awaitable<void> Link::read_answers([[maybe_unused]] std::shared_ptr<Link> self) {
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
      // A device that keeps Nagle's algorithm on holds its next answer until the last one is
      // acknowledged. The next request carries the acknowledgement; with answers owed and no
      // request sent within a moment, it goes alone (not after the delayed-ACK timer's 40 ms).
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

}  // namespace tessaly::gateway
