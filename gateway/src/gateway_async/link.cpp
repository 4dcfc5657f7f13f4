// A gateway's Modbus TCP downstream connection: batched writes, one reader, one expiry timer.
#include "gateway_async/link.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "data_unit/common/codec.hpp"
#include "management/tls.hpp"
#include "runtime/runtime.hpp"

namespace tessaly::gateway {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// How long answers owed by a device may stay unacknowledged when no request carries the
// acknowledgement.
constexpr auto kAckWithin = std::chrono::microseconds(500);
// The length fields an answer can have: its unit id and function code at least, its unit id
// and the largest PDU at most.
constexpr std::uint16_t kMinAnswerLength = 2;
constexpr std::uint16_t kMaxAnswerLength = 1 + core::kPduCapacity;

}  // namespace

Link::Link(net::TcpConnection connection, std::size_t capacity)
    : connection_(std::move(connection)),
      inbox_(net::kReceiveBufferSize),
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

void Link::close() {
  // Under the lock: once the socket is closed its descriptor may be another connection's.
  std::lock_guard lock(mutex_);
  if (!closed_) ::shutdown(connection_.native_handle(), SHUT_RDWR);
}

asio::awaitable<Outcome> Link::exchange(core::TransactionId id, core::UnitId unit,
                                        std::span<const std::uint8_t> pdu,
                                        std::span<const std::uint8_t> frame,
                                        std::chrono::nanoseconds timeout, Replies& replies) {
  Outcome outcome;
  outcome.id = id;
  // The time-out runs from the send (the write follows at once).
  if (!expect({id, unit, core::raw_request_context(pdu), &replies, Clock::now() + timeout})) {
    outcome.kind = Outcome::Kind::Unavailable;
    co_return outcome;
  }
  if (auto sent = co_await send(frame); !sent) {
    close();  // the reader fails every other request the connection owes
    if (forget(id)) {
      outcome.kind = Outcome::Kind::Unavailable;
      co_return outcome;
    }
    // Its answer, time-out or the connection's failure came first: it is taken below, so that
    // nothing of this request is left for the session's next one.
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
  outcome.pdu = answer;  // checked against the request by the reader
  outcome.kind = Outcome::Kind::Answered;
  co_return outcome;
}

bool Link::expect(const Waiting& waiting) {
  std::lock_guard lock(mutex_);
  if (!alive_) return false;
  waiting_.push_back(waiting);
  if (!expiry_armed_) arm(waiting.deadline);
  return true;
}

bool Link::forget(core::TransactionId id) {
  std::lock_guard lock(mutex_);
  return std::erase_if(waiting_, [id](const Waiting& w) { return w.id == id; }) > 0;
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
      // Once the reader has ended, the requests queued have been told of the failure already.
      if (!alive_) outgoing_.clear();
      if (outgoing_.empty()) {
        flushing_ = false;
        release();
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
      release();
      co_return sent;
    }
  }
}

void Link::release() {
  if (alive_ || flushing_ || closed_) return;
  connection_.close();
  closed_ = true;
}

asio::awaitable<void> Link::read_answers([[maybe_unused]] std::shared_ptr<Link> self) {
  core::Frame frame, pdu;
  while (co_await receive(frame)) deliver(frame, pdu);
  std::lock_guard lock(mutex_);
  alive_ = false;
  for (auto& w : waiting_) w.replies->try_send(asio::error::connection_aborted, core::Frame{});
  waiting_.clear();
  expiry_.cancel();
  ack_timer_.cancel();
  // A session may be writing through the socket on another thread: it closes the socket when
  // its write ends, which this makes it do at once.
  if (flushing_) ::shutdown(connection_.native_handle(), SHUT_RDWR);
  release();
}

void Link::deliver(const core::Frame& frame, core::Frame& pdu) {
  // The header was checked as it came (`cut`): the frame holds a unit id and a function code,
  // and a frame the codec refuses still names its transaction.
  auto view = core::TcpCodec::decode(frame.view());
  auto answer = core::frame_pdu(view, core::Functions::Any);
  const core::TransactionId id =
      view ? view->transaction_id : core::read_mbap_header(frame.view())->transaction_id;
  if (answer) pdu.assign(view->pdu());  // as it arrived, the exception bit included
  std::lock_guard lock(mutex_);
  ++answers_;
  auto waiting = std::ranges::find(waiting_, id, &Waiting::id);
  if (waiting != waiting_.end()) {
    // Told under the lock: the session cannot forget its id and move on meanwhile. An answer
    // that does not fit leaves the session waiting for its own within its time-out.
    if (answer && view->unit == waiting->unit &&
        core::check_raw_answer(*answer, waiting->request)) {
      waiting->replies->try_send(std::error_code{}, pdu);
      waiting_.erase(waiting);
    } else {
      rejected_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // A device that keeps Nagle's algorithm on holds its next answer until the last one is
  // acknowledged. The next request carries the acknowledgement; with answers owed and no
  // request sent within a moment, it goes alone (not after the delayed-ACK timer's 40 ms).
  if (!waiting_.empty() && !ack_armed_) arm_ack();
}

asio::awaitable<bool> Link::receive(core::Frame& out) {
  for (;;) {
    switch (cut(out)) {
      case Cut::Frame:
        co_return true;
      case Cut::Lost:
        co_return false;
      case Cut::More:
        break;
    }
    // What is left is less than one frame (frames are taken as soon as they are whole).
    if (inbox_.size() - fill_ < net::kMinReadRoom) {
      fill_ -= start_;
      std::memmove(inbox_.data(), inbox_.data() + start_, fill_);
      start_ = 0;
    }
    const std::span<std::uint8_t> room(inbox_.data() + fill_, inbox_.size() - fill_);
    if (auto* tls = connection_.tls()) {
      // The session reads the socket; the runtime only tells when it is readable. Bytes the
      // session holds already are read before waiting.
      auto got = tls->read(room);
      if (!got) co_return false;
      if (*got > 0) {
        fill_ += *got;
        continue;
      }
      auto [error] =
          co_await connection_.socket().async_wait(asio::socket_base::wait_read, kTuple);
      if (error) co_return false;
      continue;
    }
    // Asio's receive tries the socket at once and otherwise leaves the read to the reactor.
    auto [error, received] = co_await connection_.socket().async_receive(
        asio::buffer(room.data(), room.size()), kTuple);
    if (error) co_return false;
    fill_ += received;
  }
}

Link::Cut Link::cut(core::Frame& out) {
  const std::span<const std::uint8_t> held(inbox_.data() + start_, fill_ - start_);
  if (held.size() < core::kMbapLengthEnd) return Cut::More;
  // Bytes that cannot begin an answer mean the stream is lost. Waiting for the bytes such a
  // header announces would hold the answers behind it until their requests time out.
  const std::uint16_t protocol = core::read_u16(held, 2);
  const std::uint16_t length = core::read_u16(held, 4);
  if (protocol != 0 || length < kMinAnswerLength || length > kMaxAnswerLength) return Cut::Lost;
  const std::size_t size = core::kMbapLengthEnd + length;
  if (held.size() < size) return Cut::More;
  std::memcpy(out.items.data(), held.data(), size);
  out.size = size;
  start_ += size;
  if (start_ == fill_) start_ = fill_ = 0;
  return Cut::Frame;
}

}  // namespace tessaly::gateway
