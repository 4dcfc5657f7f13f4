// The serial client task: the command loop, the line's writer and reader, and the line guard.
#include "client/serial_task.hpp"

#include "management/tcp_transport.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <vector>

namespace tessaly::engine {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

SerialTask::SerialTask(TaskExecutor executor, std::shared_ptr<CommandChannel> channel,
                       std::shared_ptr<LatestValue<std::size_t>> pending_count,
                       serial::SerialConfig config, core::SerialMode mode,
                       std::shared_ptr<Monitor> monitor, ClientOptions options,
                       std::optional<SocketTarget> socket)
    : executor_(std::move(executor)),
      channel_(std::move(channel)),
      pending_count_(std::move(pending_count)),
      config_(std::move(config)),
      mode_(mode),
      codec_(core::serial_codec(mode)),
      socket_(std::move(socket)),
      monitor_(std::move(monitor)),
      pacing_(options),
      wake_(executor_),
      read_wake_(executor_) {}

void SerialTask::spawn(std::shared_ptr<SerialTask> task) {
  auto executor = task->executor_;
  auto loop = task->command_loop(task);
  asio::co_spawn(executor, std::move(loop), [task](std::exception_ptr escaped) {
    if (escaped) asio::post(task->executor_, [task] { task->end(); });
  });
}

// Each coroutine holds the task alive through its `self` parameter, which is copied into the
// coroutine frame before the coroutine first runs.
asio::awaitable<void> SerialTask::command_loop([[maybe_unused]] std::shared_ptr<SerialTask> self) {
  for (;;) {
    auto [error, command] = co_await channel_->async_receive(kTuple);
    if (error) break;  // every handle is gone
    Lock lock(mutex_);
    if (auto* request = std::get_if<RequestCommand>(&command)) {
      notice_peer_close();
      // With reconnection on, a request finds the line lost and opens it again when an attempt
      // is due; before then it fails at once (queue).
      if (reopen_due()) {
        lock.unlock();
        core::OsCause cause;
        auto opened = co_await connect_line(cause);
        lock.lock();
        if (auto status = install_line(std::move(opened), cause, true); !status) {
          pacing_.failed();
          request->reply.send(std::unexpected(status.error()));
          continue;
        }
        pacing_.succeeded();
      }
      queue(std::move(*request));
      // A free line takes the request from here at once: waking the writer would first hand it
      // over to another worker thread. Once sent, the request holds the line as any other.
      auto free_at = Clock::time_point::max();
      if (line_ && next_sendable(free_at)) {
        auto line = line_;
        lock.unlock();
        co_await send_next(line);
      } else {
        wake();
      }
    } else if (auto* connect = std::get_if<ConnectCommand>(&command)) {
      lock.unlock();
      auto opening = open(std::move(*connect));
      co_await std::move(opening);
    } else {
      if (disconnects_due_ > 0) --disconnects_due_;
      lose_line(false);
    }
  }
  end();
}

bool SerialTask::try_send_now(core::ClientRequest& request, ReplySender<Reply>& reply,
                              std::uint64_t timeout_ns) {
  Lock lock(mutex_);
  if (!line_ || !pending_.empty() || !waiting_.empty() || late_ || gap_due_ || reader_busy_ ||
      caller_reading_ || disconnects_due_ > 0 || request.unit == core::kBroadcastUnit ||
      Clock::now() < quiet_until_)
    return false;
  // A socket its peer closed is lost, and the task connects it again (the request goes there).
  if (notice_peer_close()) return false;
  core::Frame frame;
  const core::TransactionId id = next_id_++;
  auto encoded = encode(frame, request, id);
  if (!encoded) {
    reply.send(std::unexpected(encoded.error()));
    return true;
  }
  line_->discard_input();
  watch_abandonment(reply);
  pending_.insert(id, PendingRequest{core::request_context(request), std::move(reply), request.unit,
                                     timeout_ns, Clock::now()});
  publish();
  monitor_->sent(std::nullopt, request.unit, frame.view());
  caller_reading_ = true;
  caller_slot_ = nullptr;  // the first drive names it
  direct_.clear();
  direct_sizing_ = line_->sizes_frames();
  if (auto sent = line_->send_now(frame.view()); !sent) fail_sent(id, sent.error());
  return true;
}

void SerialTask::drive(ReplySlot<Reply>& slot, Clock::time_point until) {
  Lock lock(mutex_);
  if (slot.state() != ReplySlot<Reply>::Empty) return;
  if (caller_reading_ && caller_slot_ == nullptr) caller_slot_ = &slot;
  if (!caller_reading_ || caller_slot_ != &slot || !line_) {
    lock.unlock();
    slot.wait_until(until);
    return;
  }
  auto line = line_;
  const std::uint64_t generation = generation_;
  const auto limit = std::min(until, Clock::now() + std::chrono::milliseconds(100));
  for (;;) {
    // The line's input is this caller's alone while it reads; the line itself is not closed
    // while this caller is inside a read (drop_line leaves that to it).
    caller_in_read_ = true;
    lock.unlock();
    auto got = line->receive_now(direct_, direct_sizing_, limit);
    lock.lock();
    caller_in_read_ = false;
    if (generation != generation_) {
      asio::post(executor_, [line] { line->close(); });
      return;
    }
    if (!got) {
      lose_line();
      return;
    }
    if (!*got) return;  // the caller waits again, or gives up
    const bool matched = answered(direct_.view(), match(direct_.view()));
    direct_.clear();
    direct_sizing_ = line->sizes_frames();
    if (!matched) continue;
    caller_reading_ = false;
    if (!waiting_.empty()) post_wake();
    return;
  }
}

void SerialTask::post_wake() {
  asio::post(executor_, [self = shared_from_this()] {
    self->wake();
    self->read_wake_.cancel();
  });
}

bool SerialTask::answered(std::span<const std::uint8_t> frame, LineFrame seen) {
  const core::UnitId unit =
      seen.answer ? seen.answer->request.unit
                  : std::visit([&]<typename Codec>(Codec) { return Codec::address_of(frame); },
                               codec_);
  observe(*monitor_, frame, std::nullopt, unit, seen.answer, seen.what, seen.error);
  if (seen.what != Received::Rejected) silent_units_.reset(unit);  // heard: slow, not dead
  if (seen.late) {
    // The request given up has had its answer: its unit's requests may go.
    late_.reset();
    wake();
  }
  if (!seen.answer) return false;
  // A broken frame ends the request, but the line may still carry the rest of it.
  if (seen.what == Received::Rejected) gap_due_ = true;
  publish();
  seen.answer->request.reply.send(std::move(seen.answer->reply));
  return true;
}

ClientResult<void> SerialTask::set_rs485(const serial::Rs485& mode) {
  Lock lock(mutex_);
  if (socket_) return core::fail(core::CoreErrorKind::InvalidConfiguration);
  if (line_) {
    if (const int refused = serial::set_rs485(line_->native_handle(), mode); refused != 0)
      return std::unexpected(
          ClientError(core::CoreErrorKind::InvalidConfiguration, core::OsCause{refused, false}));
  }
  config_.rs485 = mode;
  return {};
}

// With reconnection on, a socket its peer closed while idle is lost before a request is written
// to it: the request then connects anew instead of failing.
bool SerialTask::notice_peer_close() {
  if (!line_ || !pacing_.enabled() || !line_->peer_closed()) return false;
  lose_line();
  return true;
}

bool SerialTask::reopen_due() const {
  return !line_ && pacing_.enabled() && disconnects_due_ == 0 && pacing_.due();
}

void SerialTask::queue(RequestCommand request) {
  if (!line_) {
    request.reply.send(core::fail(core::CoreErrorKind::ConnectionClosed));
    return;
  }
  if (pacing_.options().clock_from_send) {
    request.reply.hold(Clock::now());
    request.held = true;
  }
  waiting_.push_back(std::move(request));
}

asio::awaitable<core::Result<SerialTask::Line>> SerialTask::connect_line(core::OsCause& cause) {
  if (!socket_)
    co_return serial::open_serial(executor_, config_, mode_, core::FrameDirection::Response,
                                  &cause);
  // Named, not temporaries: GCC 12 destroys non-trivial temporaries of a co_await expression
  // twice.
  auto connecting = net::connect_tcp(socket_->host, socket_->port, &cause);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(connected.error());
  std::error_code error;
  const int fd = connected->socket().release(error);
  if (error) {
    cause = net::os_cause(error);
    co_return core::fail(core::CoreErrorKind::ConnectionFailed);
  }
  co_return Line(executor_, fd, codec_, core::FrameDirection::Response, 0, serial::Medium::Socket);
}

// (Lock held.) A failure carries the operating system's reason.
ConnectStatus SerialTask::install_line(core::Result<Line> opened, core::OsCause cause,
                                       bool report) {
  if (!opened) return std::unexpected(ClientError(opened.error(), cause));
  line_ = std::make_shared<Line>(std::move(*opened));
  caller_reading_ = false;
  const std::uint64_t generation = ++generation_;
  spawn_on_line(writer(shared_from_this(), line_, generation));
  spawn_on_line(reader(shared_from_this(), line_, generation));
  if (monitor_->set_connected(true) && report)
    asio::post(executor_, [monitor = monitor_] { monitor->report_state(true); });
  return {};
}

asio::awaitable<void> SerialTask::open(ConnectCommand command) {
  {
    // A line being replaced fails what it still owes rather than leaving it unanswered.
    Lock lock(mutex_);
    if (line_) lose_line(false);
  }
  core::OsCause cause;
  auto opened = co_await connect_line(cause);
  Lock lock(mutex_);
  // Nobody can be told of the first opening: the transport is not handed out before it.
  command.reply.send(install_line(std::move(opened), cause, false));
}

// An exception that escapes the writer or the reader loses the line rather than leaving its
// requests waiting for ever. Started from a post: spawned on the strand it would run at once,
// while the caller holds the lock.
void SerialTask::spawn_on_line(asio::awaitable<void> coroutine) {
  auto start = [self = shared_from_this(), coroutine = std::move(coroutine)]() mutable {
    asio::co_spawn(self->executor_, std::move(coroutine), [self](std::exception_ptr escaped) {
      if (escaped)
        asio::post(self->executor_, [self] {
          Lock lock(self->mutex_);
          self->lose_line();
        });
    });
  };
  asio::post(executor_, std::move(start));
}

asio::awaitable<void> SerialTask::writer([[maybe_unused]] std::shared_ptr<SerialTask> self,
                                         std::shared_ptr<Line> line, std::uint64_t generation) {
  Lock lock(mutex_);
  while (generation == generation_) {
    auto wake_at = Clock::time_point::max();
    if (next_sendable(wake_at)) {
      lock.unlock();
      co_await send_next(line);
      lock.lock();
      continue;
    }
    wake_.expires_at(wake_at);
    lock.unlock();
    co_await wake_.async_wait(kTuple);
    lock.lock();
  }
}

std::optional<std::size_t> SerialTask::next_sendable(Clock::time_point& wake_at) {
  const auto now = Clock::now();
  if (now < quiet_until_) {
    wake_at = quiet_until_;
    return std::nullopt;
  }
  // What the caller was told failed never goes out.
  std::erase_if(waiting_, [](const RequestCommand& request) { return request.reply.abandoned(); });
  if (!pending_.empty() || waiting_.empty() || !line_) return std::nullopt;
  if (late_ && now >= late_until_) {
    silent_units_.set(late_->unit);  // its answer never came
    late_.reset();
  }
  auto free_at = now;
  if (gap_due_) {
    free_at = line_->last_input() + line_->delay();
    gap_due_ = now < free_at;
  }
  // Requests held back for another request's sake do not spend their time-outs meanwhile.
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < waiting_.size(); ++i) {
    auto& request = waiting_[i];
    if (gap_due_ || (late_ && request.request.unit == late_->unit)) {
      if (!request.held) request.reply.hold(now);
      request.held = true;
    } else if (!chosen) {
      chosen = i;
    }
  }
  if (!chosen) wake_at = gap_due_ ? free_at : late_until_;
  return chosen;
}

// Sends the first waiting request (called without the lock, when the line is free).
asio::awaitable<void> SerialTask::send_next(std::shared_ptr<Line> line) {
  Lock lock(mutex_);
  auto free_at = Clock::time_point::max();
  const auto next = line == line_ ? next_sendable(free_at) : std::nullopt;
  if (!next) co_return;  // things moved meanwhile
  RequestCommand command = std::move(waiting_[*next]);
  waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(*next));
  // Its clock, stopped while it was held back, runs again from the write.
  if (command.held) command.reply.release(Clock::now());
  const core::TransactionId id = next_id_++;
  auto encoded = encode(frame_, command.request, id);
  if (!encoded) {
    command.reply.send(std::unexpected(encoded.error()));
    co_return;
  }
  // Whatever the line brought before this request cannot be its answer.
  line->discard_input();
  monitor_->sent(std::nullopt, command.request.unit, frame_.view());
  if (command.request.unit == core::kBroadcastUnit) {
    // Nobody answers: the line is quiet for the turnaround delay, then the caller hears.
    const auto turnaround = std::chrono::milliseconds(command.turnaround_ms);
    quiet_until_ = Clock::time_point::max();
    lock.unlock();
    auto sent = co_await line->send(frame_.view());
    asio::steady_timer delay(executor_, turnaround);
    if (sent) co_await delay.async_wait(kTuple);
    lock.lock();
    quiet_until_ = {};
    if (!sent) {
      command.reply.send(std::unexpected(sent.error()));
      if (line == line_) lose_line();
    } else {
      command.reply.send(broadcast_sent());
    }
    wake();
    co_return;
  }
  watch_abandonment(command.reply);
  // Registered before the bytes leave: the answer may be read before the write completes.
  pending_.insert(id,
                  PendingRequest{core::request_context(command.request), std::move(command.reply),
                                 command.request.unit, command.timeout_ns, Clock::now()});
  publish();
  read_wake_.cancel();  // the reader reads the answer
  lock.unlock();
  auto sent = co_await line->send(frame_.view());
  lock.lock();
  if (!sent && line == line_) fail_sent(id, sent.error());
  if (line == line_ && reader_stands_aside()) line->unwatch();
}

// Reads the line while a request the task sent (or one a caller gave up) is on it; stands aside
// otherwise, so that a caller on the direct path reads alone.
asio::awaitable<void> SerialTask::reader([[maybe_unused]] std::shared_ptr<SerialTask> self,
                                         std::shared_ptr<Line> line, std::uint64_t generation) {
  core::Frame frame;
  Lock lock(mutex_);
  for (;;) {
    if (generation != generation_) co_return;  // dropped or replaced
    if (reader_stands_aside()) {
      line->unwatch();  // a caller may read it now: its bytes must wake no worker
      read_wake_.expires_at(Clock::time_point::max());
      lock.unlock();
      co_await read_wake_.async_wait(kTuple);
      lock.lock();
      continue;
    }
    reader_busy_ = true;
    lock.unlock();
    auto status = co_await line->receive(frame);
    lock.lock();
    reader_busy_ = false;
    if (generation != generation_) co_return;  // dropped or replaced meanwhile
    if (!status) {
      lose_line();
      co_return;
    }
    const bool matched = answered(frame.view(), match(frame.view()));
    if (!matched) continue;
    // With nothing waiting the writer has nothing to do (the next request wakes it); waking it
    // anyway would cost a hand-over to another worker thread on every answer.
    if (!waiting_.empty()) wake();
  }
}

// When its caller gives up (time-out or cancellation), the device may still answer. Requests to
// other units go as soon as the line has been silent for the inter-frame gap: the late answer
// cannot pass for theirs, and is recognised and dropped if it comes while they wait. Requests to
// the same unit, whose answers it could pass for, are held back until it comes or for the
// abandoned request's own time-out (kUntimedLineGuard when it had none), their own time-outs
// stopped meanwhile. A unit that stays silent through a whole guard is taken as dead, not slow:
// until it is heard again, its time-outs hold nothing back, so that polling it costs one
// time-out per request and no more.
void SerialTask::watch_abandonment(ReplySender<Reply>& reply) {
  reply.on_abandon([weak = weak_from_this()] {
    if (auto self = weak.lock())
      asio::post(self->executor_, [self] {
        Lock lock(self->mutex_);
        self->start_guard();
      });
  });
}

// (Lock held.) A caller on the direct path that gave up leaves the line's input to the reader.
void SerialTask::start_guard() {
  if (caller_reading_) {
    caller_reading_ = false;
    read_wake_.cancel();
  }
  if (!line_) return;
  auto id = pending_.first_id();
  if (!id) return;
  const PendingRequest* request = pending_.find_request(*id);
  if (!request->reply.abandoned()) return;
  if (!silent_units_.test(request->unit)) {
    late_ = LateRequest{request->unit, request->context};
    late_until_ = Clock::now() + (request->timeout_ns != 0
                                      ? std::chrono::nanoseconds(request->timeout_ns)
                                      : std::chrono::nanoseconds(kUntimedLineGuard));
  }
  pending_.take(*id);
  gap_due_ = true;
  publish();
  wake();
}

// A send failed: its request gets the error itself, every other one ConnectionClosed.
void SerialTask::fail_sent(core::TransactionId id, core::CoreError error) {
  auto failed = pending_.take(id);
  lose_line();
  if (failed) failed->reply.send(std::unexpected(error));
}

// Everything owed fails at once: the request on the line and those waiting for it alike.
void SerialTask::fail_all(core::CoreError error) {
  // The count is published before any caller wakes, so none of them sees a stale one.
  std::vector<PendingRequest> failed;
  pending_.drain([&](PendingRequest request) { failed.push_back(std::move(request)); });
  publish();
  std::deque<RequestCommand> waiting;
  waiting.swap(waiting_);
  for (auto& request : failed) request.reply.send(std::unexpected(error));
  for (auto& request : waiting) request.reply.send(std::unexpected(error));
}

// (Lock held; on the strand or on a caller's thread.) The line is closed on the strand, where
// its asynchronous operations run; a caller inside a read closes it when it returns (drive):
// closed under it, its descriptor could be reused by another file.
void SerialTask::drop_line() {
  if (line_ && !caller_in_read_) asio::post(executor_, [line = line_] { line->close(); });
  line_.reset();
  ++generation_;
  late_.reset();
  gap_due_ = false;
  caller_reading_ = false;
  // The writer and the reader of the line end.
  if (executor_.running_in_this_thread()) {
    wake();
    read_wake_.cancel();
  } else {
    post_wake();
  }
}

void SerialTask::lose_line(bool counted) {
  const bool had = line_ != nullptr;
  drop_line();
  fail_all(core::CoreErrorKind::ConnectionClosed);
  if (!had) return;
  if (counted) monitor_->lost();
  // Reported from the strand: the state hook may run Python, never under the lock.
  if (monitor_->set_connected(false))
    asio::post(executor_, [monitor = monitor_] { monitor->report_state(false); });
}

// The task is over (every handle gone, or an exception escaped the command loop): everything it
// owes is closed, which callers see as WorkerClosed.
void SerialTask::end() {
  channel_->close();
  Lock lock(mutex_);
  drop_line();
  pending_.drain([](PendingRequest) {});  // dropping the senders closes the slots
  waiting_.clear();
  publish();
  if (monitor_->set_connected(false))
    asio::post(executor_, [monitor = monitor_] { monitor->report_state(false); });
}

}  // namespace tessaly::engine
