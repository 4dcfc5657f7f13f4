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
#include "management/tcp_transport.hpp"
#include "management/tls.hpp"
#include "runtime/runtime.hpp"

namespace tessaly::gateway {

namespace {

// Completion token that delivers (error_code, result) as a value instead of throwing, so a
// cancelled wait or timer ends as a result that the || race can carry.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Tells a coroutine that a reply slot of the client engine has been answered. The signal is
// shared with the engine's thread that sends it, which may still be inside the send when the
// coroutine has moved on.
class Wakeup {
 public:
  // Capacity 1 buffers one notification, so a notify that arrives before wait() is called is not
  // lost.
  explicit Wakeup(const asio::any_io_executor& executor)
      : signal_(std::make_shared<Signal>(executor, 1)) {}
  // What the engine calls once the slot is answered.
  auto notifier() const {
    // The lambda holds its own shared_ptr, which keeps the channel alive while the engine's thread
    // is still inside try_send; try_send never blocks, and with the buffer full a further
    // notification is discarded.
    return [signal = signal_] { signal->try_send(std::error_code{}, true); };
  }
  auto wait() { return signal_->async_receive(kTuple); }

 private:
  using Signal = asio::experimental::concurrent_channel<void(std::error_code, bool)>;
  std::shared_ptr<Signal> signal_;
};

// What a line's answer (or failure) to a forwarded request of `function` tells the gateway.
void line_outcome(engine::ClientResult<core::ClientResponse> result, std::uint8_t function,
                  Outcome& outcome) {
  using K = engine::ClientErrorKind;
  if (result) {
    // A success whose body is not Raw leaves the outcome at its default kind, which the callers
    // treat as dropped.
    const auto* bytes = std::get_if<core::ClientResponse::Raw>(&result->body);
    if (!bytes) return;  // Dropped
    // The reply PDU is rebuilt as the function code followed by the response data, e.g. function 3
    // with data {2, 0, 7} gives 03 02 00 07.
    outcome.pdu.push(function);
    for (std::uint8_t byte : bytes->data.view()) outcome.pdu.push(byte);
    outcome.kind = Outcome::Kind::Answered;
  } else if (result.error().kind == K::Core &&
             result.error().core.kind == core::CoreErrorKind::ModbusException) {
    // A Modbus exception becomes an ordinary answered PDU: the exception form of the function byte
    // followed by the exception code carried in payload.
    outcome.pdu.push(core::exception_function_byte(function));
    outcome.pdu.push(static_cast<std::uint8_t>(result.error().core.payload));
    outcome.kind = Outcome::Kind::Answered;
  } else {
    // A malformed or mismatched response becomes Broken and a time-out becomes TimedOut; every
    // other client error counts as Unavailable.
    const bool broken = result.error().kind == K::MalformedResponse ||
                        result.error().kind == K::ResponseKindMismatch;
    const bool timed_out = result.error().kind == K::RequestTimedOut;
    outcome.kind = broken      ? Outcome::Kind::Broken
                   : timed_out ? Outcome::Kind::TimedOut
                               : Outcome::Kind::Unavailable;
  }
}

// Waits for a forwarded request's answer, or its time-out (which moves while the line holds the
// request back): true once answered, false once timed out.
asio::awaitable<bool> line_answer(engine::Call& call, Wakeup& wakeup) {
  // Each pass re-arms the timer from call.deadline(); with no deadline the timer is set to the far
  // future, so only the answer can end the wait.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto deadline = call.deadline();
    timer.expires_at(deadline ? *deadline : Clock::time_point::max());
    auto answered = wakeup.wait();
    auto waiting = timer.async_wait(kTuple);
    // The || operator cancels whichever wait loses; index 0 means the wakeup signal came first.
    auto event = co_await (std::move(answered) || std::move(waiting));
    if (event.index() == 0) co_return true;
    // Held back meanwhile (the line kept for another request): the deadline has moved.
    if (auto moved = call.deadline(); moved && *moved > Clock::now()) continue;
    // time_out() settles the race with the engine: true when the call really timed out, false when
    // its answer arrived meanwhile.
    if (call.time_out()) co_return false;
    co_await wakeup.wait();  // the answer won the race; its signal follows
    co_return true;
  }
}

}  // namespace

// A line takes its requests one at a time itself; the bound only keeps its command channel from
// filling up, which would block a runtime thread.
DownstreamChannel::DownstreamChannel(Downstream target, const engine::IsolationPolicy& isolation)
    : target_(std::move(target)),
      slots_(target_.is_line() ? engine::kSerialChannelCapacity : target_.max_in_flight) {
  health_.set_policy(isolation);
}

// Closing under the mutex keeps open() and link() from swapping link_ or line_ while they are
// being closed.
DownstreamChannel::~DownstreamChannel() {
  std::lock_guard lock(mutex_);
  if (link_) link_->close();
  if (line_) line_->close();
}

ChannelCounts DownstreamChannel::counts() const {
  // Each atomic is loaded separately, so under load the counters are not one consistent snapshot.
  ChannelCounts counts{forwarded_.load(), answered_.load(), timeouts_.load(), unavailable_.load()};
  counts.latency_total_ns = latency_total_ns_.load();
  counts.latency_max_ns = latency_max_ns_.load();
  counts.isolations = health_.isolations();
  counts.isolated = health_.refused();
  std::lock_guard lock(mutex_);
  // A line's rejected and dropped counts come from its client's monitor; a TCP channel's dropped
  // count adds the rejections of replaced links to the current link's.
  if (line_) {
    const auto seen = line_->monitor()->counts();
    counts.rejected = seen.rejected;
    counts.dropped = seen.dropped;
  } else {
    counts.dropped = dropped_by_lost_links_ + (link_ ? link_->rejected() : 0);
  }
  return counts;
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
  // Raises the maximum only while `took` exceeds it; compare_exchange_weak reloads `max` on
  // failure, so a larger value stored concurrently ends the loop.
  for (auto max = latency_max_ns_.load(); took > max;)
    if (latency_max_ns_.compare_exchange_weak(max, took)) break;
}

asio::awaitable<std::expected<void, ConnectFailure>> DownstreamChannel::open() {
  // A fixed ten-second budget for the first connection, separate from the time-outs of requests.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  if (target_.is_line()) {
    // Made once for the run: a lost line is opened again by the next request.
    auto line = make_line();
    {
      std::lock_guard lock(mutex_);
      // Stored before connecting, so line_ exists even when this first connect fails, and later
      // requests reconnect through it.
      line_ = line;
    }
    Wakeup wakeup(co_await asio::this_coro::executor);
    // A connect that cannot be submitted and a slot left unfilled both report ConnectionFailed
    // with no cause.
    auto submitted = line->submit_connect(wakeup.notifier());
    if (!submitted)
      co_return std::unexpected(
          ConnectFailure{target_, core::CoreErrorKind::ConnectionFailed, {}, {}});
    co_await wakeup.wait();
    auto& slot = **submitted;
    if (slot.state() != engine::ReplySlot<engine::ConnectStatus>::Filled)
      co_return std::unexpected(
          ConnectFailure{target_, core::CoreErrorKind::ConnectionFailed, {}, {}});
    // A failed connect status passes its own core kind, OS cause and optional reason into the
    // failure.
    if (auto status = slot.take(); !status)
      co_return std::unexpected(ConnectFailure{target_, status.error().core, status.error().cause,
                                               status.error().reason ? *status.error().reason
                                                                     : std::string{}});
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
  // The timer set to the absolute deadline races the connect; losing to it gives a Timeout
  // failure, and `cause` is filled only by connect_tcp's own failure.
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
    // The handshake gets what is left of the budget, and at least 1 ms, so a deadline already
    // reached still gives a positive limit.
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
  // The link is bounded to max_in_flight concurrent exchanges and is started before it is handed
  // out.
  auto link = std::make_shared<Link>(std::move(*connection), target_.max_in_flight);
  link->start();
  co_return link;
}

std::shared_ptr<engine::ClientHandle> DownstreamChannel::make_line() const {
  engine::ClientOptions options;
  options.reconnect = true;  // at every request, while the line is lost
  // Zero delays let a lost line be opened again by the very next request, with no back-off.
  options.reconnect_delay_ms = 0;
  options.reconnect_max_delay_ms = 0;
  options.clock_from_send = true;
  if (target_.kind == Downstream::Kind::Serial)
    return engine::ClientHandle::create_serial(target_.line, target_.line.mode, 0, options);
  return engine::ClientHandle::create_rtu_over_tcp(target_.host, target_.port, 0, options);
}

// Fast path under the mutex; otherwise connecting_ serialises reconnects, so concurrent requests
// that see a dead link make one connection and the others reuse it.
asio::awaitable<std::shared_ptr<Link>> DownstreamChannel::link(Clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    if (link_ && link_->alive()) co_return link_;
  }
  co_await connecting_.lock();
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mutex_);
    // Checked again after taking connecting_, since another coroutine may have reconnected while
    // this one waited.
    if (link_ && link_->alive()) link = link_;
  }
  if (!link) {
    auto made = co_await connect_link(deadline);
    if (made) {
      link = std::move(*made);
      std::lock_guard lock(mutex_);
      // The replaced link's rejections move into dropped_by_lost_links_, so counts() keeps them.
      if (link_) dropped_by_lost_links_ += link_->rejected();
      link_ = link;
    }
  }
  // Released on every path, failed connects included; the caller then gets a null link.
  connecting_.unlock();
  co_return link;
}

asio::awaitable<Outcome> DownstreamChannel::forward(core::UnitId unit,
                                                    std::span<const std::uint8_t> pdu,
                                                    std::chrono::nanoseconds timeout,
                                                    Replies& replies) {
  // A unit isolated after failing to answer is answered for at once, unless this request is
  // the one that checks whether it is back.
  bool probe = false;
  if (health_.enabled()) {
    switch (health_.admit(unit, Clock::now())) {
      case engine::UnitHealth::Admit::Refuse: {
        Outcome refused;
        refused.kind = Outcome::Kind::Isolated;
        co_return refused;
      }
      case engine::UnitHealth::Admit::Probe:
        probe = true;
        break;
      case engine::UnitHealth::Admit::Go:
        break;
    }
  }
  // slots_ bounds the requests in progress on this channel: max_in_flight for TCP, the command
  // channel capacity for a line.
  co_await slots_.acquire();
  const auto deadline = Clock::now() + timeout;  // for connecting; answers get `timeout` anew
  Outcome outcome = target_.is_line() ? co_await forward_line(unit, pdu, timeout)
                                      : co_await forward_tcp(unit, pdu, deadline, timeout, replies);
  slots_.release();
  if (health_.enabled()) {
    // A Broken reply still shows that the unit responds; outcome.unit_up is set only when the
    // health tracker reports a change (true from answered, false from timed_out).
    if (outcome.kind == Outcome::Kind::Answered || outcome.kind == Outcome::Kind::Broken) {
      if (health_.answered(unit)) outcome.unit_up = true;
    } else if (outcome.kind == Outcome::Kind::TimedOut) {
      if (health_.timed_out(unit, probe, Clock::now())) outcome.unit_up = false;
    } else if (probe) {
      health_.probe_ended(unit);
    }
  }
  // forwarded_ is counted only once a request is sent, but time-outs and unavailable outcomes are
  // counted here, including unavailable outcomes that occur before sending.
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
  // An encoding failure leaves the default kind: dropped.
  if (!core::TcpCodec::encode(frame, outcome.id, unit, pdu)) co_return outcome;  // Dropped
  auto link = co_await this->link(deadline);
  if (!link) {
    outcome.kind = Outcome::Kind::Unavailable;
    co_return outcome;
  }
  ++forwarded_;
  const auto sent_at = Clock::now();
  auto exchanging = link->exchange(outcome.id, unit, pdu, frame.view(), timeout, replies);
  // The exchange's outcome replaces the whole struct, so the id is saved and put back.
  const core::TransactionId id = outcome.id;
  outcome = co_await std::move(exchanging);
  outcome.id = id;
  if (outcome.kind == Outcome::Kind::Answered) count_answer(sent_at);
  co_return outcome;
}

asio::awaitable<Outcome> DownstreamChannel::forward_line(core::UnitId unit,
                                                         std::span<const std::uint8_t> pdu,
                                                         std::chrono::nanoseconds timeout) {
  Outcome outcome;
  outcome.id = next_id();
  // A request in an exception form is nobody's to answer: dropped.
  if (pdu.empty() || pdu[0] == 0 || core::is_exception_function_byte(pdu[0])) co_return outcome;
  core::Request::Raw raw{pdu[0], {}};
  if (!raw.data.assign(pdu.subspan(1))) co_return outcome;
  const std::uint8_t function = pdu[0];
  // Rounded up to whole milliseconds and clamped to 1..UINT32_MAX, e.g. 1500 µs gives 2 ms and 0
  // ns gives 1 ms; it is set on the shared line before each submit.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  line_->set_request_timeout(
      static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 1, UINT32_MAX)));
  Wakeup wakeup(co_await asio::this_coro::executor);
  auto call = line_->submit(core::Request{unit, raw}, wakeup.notifier());
  if (!call) {
    outcome.kind = Outcome::Kind::Unavailable;
    co_return outcome;
  }
  ++forwarded_;
  const auto sent_at = Clock::now();
  auto answering = line_answer(*call, wakeup);
  if (!co_await std::move(answering)) {
    outcome.kind = Outcome::Kind::TimedOut;
    co_return outcome;
  }
  // Taken only after line_answer returned true, when the engine has signalled that the result is
  // ready.
  line_outcome(call->take_ready(), function, outcome);
  if (outcome.kind == Outcome::Kind::Answered) count_answer(sent_at);
  co_return outcome;
}

// Channels open one after another in the given order; without require_all a channel that fails to
// open is still kept and connects on demand, while with it the first failure ends the whole call.
asio::awaitable<std::expected<Channels, ConnectFailure>> connect_downstreams(
    std::vector<Downstream> downstreams, engine::IsolationPolicy isolation, bool require_all) {
  Channels channels;
  for (auto& downstream : downstreams) {
    auto channel = std::make_shared<DownstreamChannel>(std::move(downstream), isolation);
    auto opening = channel->open();
    if (auto opened = co_await std::move(opening); !opened && require_all)
      co_return std::unexpected(opened.error());
    channels.push_back(std::move(channel));
  }
  co_return channels;
}

}  // namespace tessaly::gateway
