// ClientHandle operations: unit checks, queueing, deadlines and the reply's shape.
#include "client/client_core.hpp"

#include <algorithm>
#include <functional>
#include <random>
#include <thread>

#include "runtime/runtime.hpp"

namespace tessaly::engine {

namespace {

// Any state but Filled, such as an abandoned slot, reads as WorkerClosed; a filled reply yields
// its response or the error the task stored in it.
ClientResult<core::ClientResponse> from_slot(ReplySlot<Reply>& slot) {
  if (slot.state() != ReplySlot<Reply>::Filled)
    return std::unexpected(ClientError(ClientErrorKind::WorkerClosed));
  Reply reply = slot.take();
  if (!reply) return std::unexpected(reply.error());
  return std::move(*reply);
}

}  // namespace

// The queued deadline is pushed out by the slot's credit: a deadline read as 10 s, with the
// request held back 2 s, now ends at 12 s.
std::optional<Call::Clock::time_point> Call::deadline() const {
  if (!deadline_) return std::nullopt;
  return *deadline_ + slot_->credit();
}

// Each pass waits for the earlier of the deadline and `limit`, a tie going to the deadline.
// Reaching `limit` first yields empty. Reaching the deadline loops again if the credit has moved
// it, and otherwise gives up through time_out.
std::optional<ClientResult<core::ClientResponse>> Call::wait_until(Clock::time_point limit) {
  for (;;) {
    const auto deadline = this->deadline();
    const bool deadline_first = deadline && *deadline <= limit;
    const auto until = deadline_first ? *deadline : limit;
    // With a direct path the caller reads and matches the connection's input itself; drive may
    // return early, so the answer and `until` are both checked again each round.
    if (driver_) {
      while (slot_->state() == ReplySlot<Reply>::Empty && Clock::now() < until)
        driver_->drive(*slot_, until);
    }
    // Any state but Empty, an answer or an abandonment, ends the wait; this wait also serves calls
    // that have no driver.
    if (slot_->wait_until(until) != ReplySlot<Reply>::Empty) return settle(from_slot(*slot_));
    if (!deadline_first) return std::nullopt;
    // Held back meanwhile for another request's sake: the deadline has moved.
    if (this->deadline() > deadline) continue;
    // The deadline passed; an answer that lands at the same moment still wins.
    if (time_out()) return std::unexpected(ClientError(ClientErrorKind::RequestTimedOut));
    return settle(from_slot(*slot_));
  }
}

// Only a successful abandon counts as a time-out. A tracked unit's health hears it once, since
// tracked_ is cleared first, and the monitor learns the unit is down when that time-out isolates
// it.
bool Call::time_out() {
  if (!slot_->abandon()) return false;
  if (monitor_) monitor_->timed_out();
  if (tracked_) {
    tracked_ = false;
    if (monitor_->health().timed_out(unit_, probe_, Clock::now()))
      monitor_->report_unit(unit_, false);
  }
  return true;
}

// Tells the unit's health at most once per call. A heard answer may report the unit up again,
// while any other failure only ends the call's probe, if it is one, and changes nothing else.
ClientResult<core::ClientResponse> Call::settle(ClientResult<core::ClientResponse> result) {
  if (!tracked_) return result;
  tracked_ = false;
  // Any answer from the unit, a device exception or a malformed one included, shows it is up.
  const bool heard = result || result.error().kind == ClientErrorKind::MalformedResponse ||
                     result.error().kind == ClientErrorKind::ResponseKindMismatch ||
                     (result.error().kind == ClientErrorKind::Core &&
                      result.error().core.kind == core::CoreErrorKind::ModbusException);
  auto& health = monitor_->health();
  if (heard) {
    if (health.answered(unit_)) monitor_->report_unit(unit_, true);
  } else if (probe_) {
    health.probe_ended(unit_);
  }
  return result;
}

// With an unbounded limit, wait_until comes back empty only if the slot's wait returned Empty; the
// loop then simply waits again.
ClientResult<core::ClientResponse> Call::wait() {
  for (;;) {
    if (auto result = wait_until(Clock::time_point::max())) return std::move(*result);
  }
}

// Called before the answer lands, it gives WorkerClosed, since from_slot reads any unfilled slot
// that way.
ClientResult<core::ClientResponse> Call::take_ready() {
  return settle(from_slot(*slot_));
}

// False for Go, true for Probe, an error for Refuse. With isolation off, or for the broadcast
// unit, every request goes without a probe.
ClientResult<bool> ClientHandle::admit(core::UnitId unit) {
  auto& health = monitor_->health();
  if (!health.enabled() || unit == core::kBroadcastUnit) return false;
  switch (health.admit(unit, Call::Clock::now())) {
    case UnitHealth::Admit::Go:
      return false;
    case UnitHealth::Admit::Probe:
      return true;
    case UnitHealth::Admit::Refuse:
      break;
  }
  return std::unexpected(ClientError(ClientErrorKind::UnitIsolated,
                                     core::CoreError{core::CoreErrorKind::Timeout, unit}));
}

ClientHandle::ClientHandle(std::shared_ptr<CommandChannel> channel,
                           std::shared_ptr<LatestValue<std::size_t>> pending,
                           std::uint64_t timeout_ms, std::shared_ptr<DirectPath> direct,
                           std::shared_ptr<Monitor> monitor, TaskExecutor executor,
                           std::shared_ptr<TaskSettings> settings)
    : channel_(std::move(channel)),
      pending_(std::move(pending)),
      direct_(std::move(direct)),
      monitor_(std::move(monitor)),
      executor_(std::move(executor)),
      settings_(std::move(settings)) {
  // Saturates: a time-out too long to count in nanoseconds is as good as none ending.
  constexpr std::uint64_t kMax = UINT64_MAX / 1'000'000u;
  // Zero keeps the 30 s default. Otherwise 5000 ms becomes 5'000'000'000 ns, and anything above
  // kMax, whose product would overflow 64 bits, is stored as UINT64_MAX.
  if (timeout_ms != 0) timeout_ns_.store(timeout_ms > kMax ? UINT64_MAX : timeout_ms * 1'000'000u);
}

ClientHandle::~ClientHandle() {
  close();
}

void ClientHandle::close() {
  channel_->close();
}

bool ClientHandle::send_command(ClientCommand command) {
  // Closed gives false and room gives true. When the channel is full, an async send waits for room
  // while this thread blocks on a private slot; a send error or an unfilled slot gives false.
  if (!channel_->is_open()) return false;
  if (channel_->try_send(std::error_code{}, std::move(command))) return true;
  if (!channel_->is_open()) return false;
  // Full: wait for room, with no deadline. (The try above only moves from `command` on success.)
  auto room = std::make_shared<ReplySlot<bool>>();
  channel_->async_send(std::error_code{}, std::move(command),
                       [room](std::error_code error) { room->fulfil(!error); });
  if (room->wait_until(std::chrono::steady_clock::time_point::max()) != ReplySlot<bool>::Filled)
    return false;
  return room->take();
}

ClientResult<std::shared_ptr<ReplySlot<ConnectStatus>>> ClientHandle::submit_connect(
    std::function<void()> on_ready) {
  auto slot = std::make_shared<ReplySlot<ConnectStatus>>();
  // The callback is set before the command is queued, so an answer that comes straight away still
  // runs it.
  if (on_ready) slot->on_ready(std::move(on_ready));
  if (!send_command(ConnectCommand{ReplySender<ConnectStatus>(slot)}))
    return std::unexpected(ClientError(ClientErrorKind::WorkerClosed));
  return slot;
}

ClientResult<void> ClientHandle::connect() {
  auto submitted = submit_connect();
  if (!submitted) return std::unexpected(submitted.error());
  auto& slot = *submitted;
  if (slot->wait_until(std::chrono::steady_clock::time_point::max()) !=
      ReplySlot<ConnectStatus>::Filled)
    return std::unexpected(ClientError(ClientErrorKind::WorkerClosed));
  return slot->take();
}

ClientResult<void> ClientHandle::configure(Setting setting) {
  // On the task's own strand the setting is applied at once, as queueing it would wait on this
  // very thread. A closed channel, or a task that ends before the setting, returns success with
  // nothing applied.
  if (executor_.running_in_this_thread()) return settings_->apply(setting);
  auto slot = std::make_shared<ReplySlot<ClientResult<void>>>();
  if (!send_command(SettingCommand{std::move(setting), ReplySender<ClientResult<void>>(slot)}))
    return {};
  if (slot->wait_until(std::chrono::steady_clock::time_point::max()) !=
      ReplySlot<ClientResult<void>>::Filled)
    return {};  // the task ended before it came to the setting
  return slot->take();
}

ClientResult<void> ClientHandle::disconnect() {
  // The hold is placed before the command is queued, so no request sent directly afterwards
  // reaches the old connection ahead of the disconnect.
  if (direct_) direct_->hold_for_disconnect();
  if (!send_command(DisconnectCommand{}))
    return std::unexpected(ClientError(ClientErrorKind::WorkerClosed));
  return {};
}

std::optional<Call::Clock::time_point> ClientHandle::deadline_from_now(std::uint64_t timeout) {
  // Zero means no deadline, as does a time-out that would take the deadline past the clock's
  // maximum; the comparison tests this without overflowing.
  if (timeout == 0) return std::nullopt;
  const auto now = Call::Clock::now();
  // A deadline beyond the clock's range means no deadline at all.
  if (std::chrono::nanoseconds(timeout) >= Call::Clock::time_point::max() - now)
    return std::nullopt;
  return now + std::chrono::nanoseconds(timeout);
}

ClientResult<Call> ClientHandle::submit_with(core::Request request,
                                             std::function<void()> on_ready, bool direct) {
  if (auto unit = core::validate_unit_id(request.unit); !unit)
    return std::unexpected(ClientError(unit.error()));
  auto probe = admit(request.unit);
  if (!probe) return std::unexpected(probe.error());
  const core::UnitId unit = request.unit;
  auto slot = std::make_shared<ReplySlot<Reply>>();
  if (on_ready) slot->on_ready(std::move(on_ready));
  ReplySender<Reply> reply(slot);
  const std::uint64_t timeout = request_timeout_ns();
  // Only this route gives the Call the path as its driver, so its waits read the connection
  // themselves. A refused try leaves the request and reply intact for the channel.
  if (direct && direct_ && channel_->is_open() && direct_->try_send_now(request, reply, timeout))
    return tracked(Call(std::move(slot), deadline_from_now(timeout), direct_, monitor_), unit,
                   *probe);
  if (!send_command(RequestCommand{std::move(request), std::move(reply), timeout})) {
    // The probe admitted above ends here, since its request never went out.
    if (*probe) monitor_->health().probe_ended(unit);
    return std::unexpected(ClientError(ClientErrorKind::WorkerClosed));
  }
  return tracked(Call(std::move(slot), deadline_from_now(timeout), nullptr, monitor_), unit,
                 *probe);
}

ClientResult<Call> ClientHandle::submit(core::Request request,
                                        std::function<void()> on_ready) {
  return submit_with(std::move(request), std::move(on_ready), false);
}

ClientResult<Call> ClientHandle::submit_batched(core::Request request,
                                                std::function<void()> on_ready, bool& needs_flush) {
  needs_flush = false;
  if (!direct_) return submit(std::move(request), std::move(on_ready));
  if (auto unit = core::validate_unit_id(request.unit); !unit)
    return std::unexpected(ClientError(unit.error()));
  auto probe = admit(request.unit);
  if (!probe) return std::unexpected(probe.error());
  const core::UnitId unit = request.unit;
  auto slot = std::make_shared<ReplySlot<Reply>>();
  if (on_ready) slot->on_ready(std::move(on_ready));
  ReplySender<Reply> reply(slot);
  const std::uint64_t timeout = request_timeout_ns();
  if (channel_->is_open()) {
    // The queued Call has no driver: another caller or the task reads its reply. True means this
    // caller must call flush(); false means a write already under way takes the frame.
    if (auto queued = direct_->try_queue_now(request, reply)) {
      needs_flush = *queued;
      return tracked(Call(std::move(slot), deadline_from_now(timeout), nullptr, monitor_), unit,
                     *probe);
    }
  }
  if (!send_command(RequestCommand{std::move(request), std::move(reply), timeout})) {
    if (*probe) monitor_->health().probe_ended(unit);
    return std::unexpected(ClientError(ClientErrorKind::WorkerClosed));
  }
  return tracked(Call(std::move(slot), deadline_from_now(timeout), nullptr, monitor_), unit,
                 *probe);
}

ClientResult<Call> ClientHandle::submit_broadcast(core::Request request,
                                                  std::uint32_t turnaround_ms,
                                                  std::function<void()> on_ready) {
  // A broadcast gets no validation, admission or tracking, since nobody answers it, and its unit
  // is forced to the broadcast unit whatever the request held.
  request.unit = core::kBroadcastUnit;
  auto slot = std::make_shared<ReplySlot<Reply>>();
  if (on_ready) slot->on_ready(std::move(on_ready));
  ReplySender<Reply> reply(slot);
  const std::uint64_t timeout = request_timeout_ns();
  if (!send_command(RequestCommand{std::move(request), std::move(reply), timeout, turnaround_ms}))
    return std::unexpected(ClientError(ClientErrorKind::WorkerClosed));
  return Call(std::move(slot), deadline_from_now(timeout), nullptr, monitor_);
}

void ReconnectPacing::failed() {
  // The delay doubles from reconnect_delay_ms up to the cap: 100 and 10'000 give 100, 200, 400 …
  // 6'400, then 10'000. The second min caps a starting delay set above the maximum.
  delay_ms_ = delay_ms_ == 0
                  ? options_.reconnect_delay_ms
                  : std::min<std::uint64_t>(2 * delay_ms_, options_.reconnect_max_delay_ms);
  delay_ms_ = std::min<std::uint64_t>(delay_ms_, options_.reconnect_max_delay_ms);
  // Up to a fifth off at random, so that many clients cut off together do not come back in step.
  // Seeded from the clock and the thread, not std::random_device: the jitter needs no entropy,
  // and a binary wheel that uses random_device needs a newer C library (arc4random, glibc 2.36).
  thread_local std::minstd_rand random(static_cast<std::uint_fast32_t>(
      Clock::now().time_since_epoch().count() ^
      std::hash<std::thread::id>{}(std::this_thread::get_id())));
  // Takes 0..delay/5 ms off: a 100 ms delay becomes 80 to 100 ms. Below 5 ms the fifth is 0, so no
  // jitter applies.
  const std::uint64_t jitter = delay_ms_ / 5 == 0 ? 0 : random() % (delay_ms_ / 5 + 1);
  next_ = Clock::now() + std::chrono::milliseconds(delay_ms_ - jitter);
}

ClientResult<Call> ClientHandle::submit_blocking(core::Request request) {
  return submit_with(std::move(request), {}, true);
}

ClientResult<core::ClientResponse> ClientHandle::request(core::Request request) {
  // A submission error, such as an isolated unit or a closed worker, is returned without waiting.
  auto call = submit_blocking(std::move(request));
  if (!call) return std::unexpected(call.error());
  return call->wait();
}

}  // namespace tessaly::engine
