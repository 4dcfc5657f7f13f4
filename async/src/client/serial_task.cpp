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
    if (auto* request = std::get_if<RequestCommand>(&command)) {
      auto taking = take_request(std::move(*request));
      co_await std::move(taking);
    } else if (auto* connect = std::get_if<ConnectCommand>(&command)) {
      auto opening = open(std::move(*connect));
      co_await std::move(opening);
    } else if (auto* setting = std::get_if<SettingCommand>(&command)) {
      holds_line();  // a line on offer is lent again with the new setting
      setting->reply.send(apply(setting->setting));
    } else {
      if (disconnects_due_.load(std::memory_order_acquire) > 0)
        disconnects_due_.fetch_sub(1, std::memory_order_acq_rel);
      lose_line(false);
    }
    offer_if_idle();
  }
  end();
}

asio::awaitable<void> SerialTask::take_request(RequestCommand request) {
  // A caller may hold the line: the request then waits until it is given back.
  if (holds_line()) notice_peer_close();
  // With reconnection on, a request finds the line lost and opens it again when an attempt is
  // due; before then it fails at once (queue).
  if (reopen_due()) {
    core::OsCause cause;
    auto opened = co_await connect_line(cause);
    if (auto status = install_line(std::move(opened), cause, true); !status) {
      pacing_.failed();
      request.reply.send(std::unexpected(status.error()));
      co_return;
    }
    pacing_.succeeded();
  }
  queue(std::move(request));
  // A free line takes the request from here at once: waking the writer would first hand it
  // over to another worker thread. Once sent, the request holds the line as any other.
  auto free_at = Clock::time_point::max();
  if (line_ && next_sendable(free_at)) {
    auto line = line_;
    co_await send_next(line);
  } else {
    wake();
  }
}

bool SerialTask::answered(std::span<const std::uint8_t> frame, LineFrame seen) {
  const core::UnitId unit = seen.answer ? seen.answer->request.unit : address_of(frame);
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

ClientResult<void> SerialTask::apply(const Setting& setting) {
  if (const auto* options = std::get_if<ClientOptions>(&setting)) pacing_.set(*options);
  const auto* mode = std::get_if<serial::Rs485>(&setting);
  if (!mode) return {};  // the in-flight limit: a line has one request on it at a time
  if (socket_) return core::fail(core::CoreErrorKind::InvalidConfiguration);
  if (line_) {
    if (const int refused = serial::set_rs485(line_->native_handle(), *mode); refused != 0)
      return std::unexpected(
          ClientError(core::CoreErrorKind::InvalidConfiguration, core::OsCause{refused, false}));
  }
  config_.rs485 = *mode;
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
  return !line_ && pacing_.enabled() && disconnects_due_.load(std::memory_order_acquire) == 0 &&
         pacing_.due();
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

// A failure carries the operating system's reason.
ConnectStatus SerialTask::install_line(core::Result<Line> opened, core::OsCause cause,
                                       bool report) {
  if (!opened) return std::unexpected(ClientError(opened.error(), cause));
  line_ = std::make_shared<Line>(std::move(*opened));
  const std::uint64_t generation = ++generation_;
  spawn_on_line(writer(shared_from_this(), line_, generation));
  spawn_on_line(reader(shared_from_this(), line_, generation));
  if (monitor_->set_connected(true) && report)
    asio::post(executor_, [monitor = monitor_] { monitor->report_state(true); });
  return {};
}

asio::awaitable<void> SerialTask::open(ConnectCommand command) {
  // A line being replaced fails what it still owes rather than leaving it unanswered.
  if (line_) lose_line(false);
  core::OsCause cause;
  auto opened = co_await connect_line(cause);
  // Nobody can be told of the first opening: the transport is not handed out before it.
  command.reply.send(install_line(std::move(opened), cause, false));
}

// An exception that escapes the writer or the reader loses the line rather than leaving its
// requests waiting for ever. Started from a post: spawned on the strand it would run at once,
// in the middle of what its caller does.
void SerialTask::spawn_on_line(asio::awaitable<void> coroutine) {
  auto start = [self = shared_from_this(), coroutine = std::move(coroutine)]() mutable {
    asio::co_spawn(self->executor_, std::move(coroutine), [self](std::exception_ptr escaped) {
      if (escaped)
        asio::post(self->executor_, [self] { self->lose_line(); });
    });
  };
  asio::post(executor_, std::move(start));
}

asio::awaitable<void> SerialTask::writer([[maybe_unused]] std::shared_ptr<SerialTask> self,
                                         std::shared_ptr<Line> line, std::uint64_t generation) {
  while (generation == generation_) {
    auto wake_at = Clock::time_point::max();
    if (next_sendable(wake_at)) {
      co_await send_next(line);
      continue;
    }
    offer_if_idle();
    wake_.expires_at(wake_at);
    co_await wake_.async_wait(kTuple);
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
  if (!holds_line()) return std::nullopt;  // the caller holding it gives it back when done
  if (!line_) return std::nullopt;         // it came back failed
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

// Sends the first waiting request (when the line is free).
asio::awaitable<void> SerialTask::send_next(std::shared_ptr<Line> line) {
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
    auto sent = co_await line->send(frame_.view());
    asio::steady_timer delay(executor_, turnaround);
    if (sent) co_await delay.async_wait(kTuple);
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
  auto sent = co_await line->send(frame_.view());
  if (!sent && line == line_) fail_sent(id, sent.error());
  if (line == line_ && reader_stands_aside()) line->unwatch();
}

// Reads the line while a request the task sent (or one a caller gave up) is on it; stands aside
// otherwise, so that a caller on the direct path reads alone.
asio::awaitable<void> SerialTask::reader([[maybe_unused]] std::shared_ptr<SerialTask> self,
                                         std::shared_ptr<Line> line, std::uint64_t generation) {
  core::Frame frame;
  for (;;) {
    if (generation != generation_) co_return;  // dropped or replaced
    if (reader_stands_aside()) {
      line->unwatch();  // a caller may read it now: its bytes must wake no worker
      offer_if_idle();
      read_wake_.expires_at(Clock::time_point::max());
      co_await read_wake_.async_wait(kTuple);
      continue;
    }
    reader_busy_ = true;
    auto status = co_await line->receive(frame);
    reader_busy_ = false;
    if (generation != generation_) co_return;  // dropped or replaced meanwhile
    if (!status) {
      lose_line();
      co_return;
    }
    const bool matched =
        answered(frame.view(), match(frame.view(), pending_, late_ ? &*late_ : nullptr));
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
      asio::post(self->executor_, [self] { self->start_guard(); });
  });
}

// A request given up on the line: the reader reads on for its late answer.
void SerialTask::start_guard() {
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
  read_wake_.cancel();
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

// The line is closed on the strand, where its asynchronous operations run. A line lent to a
// caller who holds it is closed when it comes back (take_back): closed under the caller, its
// descriptor could be reused by another file.
void SerialTask::drop_line() {
  bool lent = false;
  if (lent_out_ && lent_.generation == generation_) {
    if (loan_.recall()) {
      lent_out_ = false;
      lent_.line.reset();
    } else {
      lent = true;
      lent_.dropped.store(true, std::memory_order_release);  // the caller hands its request over
    }
  }
  if (line_ && !lent) asio::post(executor_, [line = line_] { line->close(); });
  line_.reset();
  ++generation_;
  late_.reset();
  gap_due_ = false;
  // The writer and the reader of the line end.
  wake();
  read_wake_.cancel();
}

void SerialTask::lose_line(bool counted) {
  const bool had = line_ != nullptr;
  drop_line();
  // The state changes before the requests fail: a caller told of the loss finds it disconnected.
  bool changed = false;
  if (had) {
    if (counted) monitor_->lost();
    changed = monitor_->set_connected(false);
  }
  fail_all(core::CoreErrorKind::ConnectionClosed);
  // Reported from a handler of its own: the state hook may run Python.
  if (changed) asio::post(executor_, [monitor = monitor_] { monitor->report_state(false); });
}

// The task is over (every handle gone, or an exception escaped the command loop): everything it
// owes is closed, which callers see as WorkerClosed.
void SerialTask::end() {
  channel_->close();
  ended_ = true;
  drop_line();
  pending_.drain([](PendingRequest) {});  // dropping the senders closes the slots
  waiting_.clear();
  publish();
  if (monitor_->set_connected(false))
    asio::post(executor_, [monitor = monitor_] { monitor->report_state(false); });
}

}  // namespace tessaly::engine
