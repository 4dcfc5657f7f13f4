// The TCP client task: one per ClientHandle, owning the connection, assigning transaction ids,
// writing requests in batches and letting blocking callers do their own I/O.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/socket_base.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/client_core.hpp"
#include "client/matching.hpp"
#include "client/pending_table.hpp"
#include "management/tcp_transport.hpp"
#include "management/tls.hpp"

namespace tessaly::engine {

inline constexpr int kCommandsPerWakeUp = 16;
// Batched requests go out once this many are queued, without waiting for the batch to end.
inline constexpr std::size_t kFramesPerWrite = 16;

// Every piece of state is guarded by `mutex_`, which is never held across a suspension: the
// task's coroutines run on a strand, while blocking callers on the direct path work on their own
// threads. Input is read by one party at a time (`reading_`).
class TcpTask : public DirectPath,
                public TaskSettings,
                public std::enable_shared_from_this<TcpTask> {
 public:
  using Connection = net::TcpConnection;
  using Lock = std::unique_lock<std::mutex>;

  TcpTask(TaskExecutor executor, std::shared_ptr<CommandChannel> channel,
          std::shared_ptr<LatestValue<std::size_t>> pending_count, std::string host,
          std::uint16_t port, std::shared_ptr<Monitor> monitor, ClientOptions options = {},
          std::shared_ptr<net::TlsContext> tls = nullptr,
          std::chrono::milliseconds handshake_limit = std::chrono::milliseconds(1000))
      : executor_(std::move(executor)),
        channel_(std::move(channel)),
        pending_count_(std::move(pending_count)),
        host_(std::move(host)),
        port_(port),
        tls_(std::move(tls)),
        handshake_limit_(handshake_limit),
        monitor_(std::move(monitor)),
        pacing_(options),
        pending_(2048) {
    out_.reserve(kCommandsPerWakeUp * core::kFrameCapacity);
    writing_.reserve(kCommandsPerWakeUp * core::kFrameCapacity);
  }

  static void spawn(std::shared_ptr<TcpTask> task) {
    auto executor = task->executor_;
    auto loop = task->command_loop(task);
    asio::co_spawn(executor, std::move(loop), [task](std::exception_ptr escaped) {
      if (escaped) task->end();
    });
  }
  // The direct path (tcp_reading.hpp).
  bool try_send_now(core::Request& request, ReplySender<Reply>& reply,
                    std::uint64_t timeout_ns) override;
  std::optional<bool> try_queue_now(core::Request& request,
                                    ReplySender<Reply>& reply) override;
  void flush_now() override;
  // One caller reads at a time; the others wait for their answers or to be nudged when the
  // reader stops, and one of them reads next. The task reads only when answers are owed and no
  // caller is there to read them.
  void drive(ReplySlot<Reply>& slot, Clock::time_point until) override;
  std::optional<ReaderClaim> claim_reader(const void* loop) override;
  bool read_for(std::uint64_t term) override;
  void release_reader(std::uint64_t term) override;

  void hold_for_disconnect() override {
    Lock lock(mutex_);
    ++disconnects_due_;
  }

  // On the strand: from the command loop, or from a state hook the task runs.
  ClientResult<void> apply(const Setting& setting) override {
    Lock lock(mutex_);
    if (const auto* limit = std::get_if<InFlightLimit>(&setting)) {
      limit_ = std::clamp<std::size_t>(limit->limit, 1, kTcpInFlightLimit);
      refill();
    } else if (const auto* options = std::get_if<ClientOptions>(&setting)) {
      pacing_.set(*options);
    } else {
      return core::fail(core::CoreErrorKind::InvalidConfiguration);  // no serial line here
    }
    return {};
  }

 private:
  static constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

  // Requests whose callers gave up (time-out, cancellation) no longer count against the limit:
  // a device that never answers them must not hold the transport for ever.
  bool below_limit() {
    if (in_flight_ < limit_) return true;
    std::vector<core::TransactionId> gone;
    pending_.each([&](core::TransactionId id, const PendingRequest& request) {
      if (request.reply.abandoned()) gone.push_back(id);
    });
    for (auto id : gone) {
      pending_.take(id);
      --in_flight_;
    }
    if (!gone.empty()) publish();
    return in_flight_ < limit_;
  }
  // With reconnection on, a connection the peer closed while idle is noticed before a request
  // is written to it, so the request goes out on a new one instead of failing.
  bool peer_gone() {
    if (!pacing_.enabled() || !connection_ || in_flight_ > 0) return false;
    std::uint8_t byte;
    const auto got = ::recv(connection_->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)))
      return false;
    connection_lost();
    return true;
  }
  // Whether a caller may write its request itself: the connection is idle enough and nothing
  // queued (requests, or a disconnect) would be overtaken.
  bool direct_allowed() {
    return !ended_ && connection_ && waiting_.empty() && below_limit() && disconnects_due_ == 0;
  }
  void publish() { pending_count_->publish(pending_.size()); }


  // Each coroutine holds the task alive through its `self` parameter, which is copied into the
  // coroutine frame before the coroutine first runs.
  asio::awaitable<void> command_loop([[maybe_unused]] std::shared_ptr<TcpTask> self) {
    for (;;) {
      {
        Lock lock(mutex_);
        refill();
      }
      auto [error, command] = co_await channel_->async_receive(kTuple);
      if (error) break;  // every handle is gone
      co_await handle(std::move(command));
      for (int handled = 1; handled < kCommandsPerWakeUp; ++handled) {
        {
          Lock lock(mutex_);
          if (!below_limit()) break;
        }
        std::optional<ClientCommand> next;
        channel_->try_receive([&](std::error_code e, ClientCommand c) {
          if (!e) next.emplace(std::move(c));
        });
        if (!next) break;
        co_await handle(std::move(*next));
      }
      Lock lock(mutex_);
      flush();
    }
    end();
  }

  // The task is over (every handle gone, or an exception escaped one of its coroutines):
  // everything it owes is closed, which callers see as WorkerClosed.
  void end() {
    channel_->close();
    Lock lock(mutex_);
    ended_ = true;
    drop_connection();
    pending_.drain([](PendingRequest) {});  // dropping the senders closes the slots
    in_flight_ = 0;
    waiting_.clear();
    publish();
    if (monitor_->set_connected(false))
      asio::post(executor_, [monitor = monitor_] { monitor->report_state(false); });
  }

  // Completion of the task's other coroutines: an exception that escaped one of them loses
  // the connection rather than leaving its requests waiting for ever.
  auto on_escape() {
    return [self = this->shared_from_this()](std::exception_ptr escaped) {
      if (!escaped) return;
      Lock lock(self->mutex_);
      self->connection_lost();
    };
  }

  asio::awaitable<void> handle(ClientCommand command) {
    if (auto* request = std::get_if<RequestCommand>(&command)) {
      {
        Lock lock(mutex_);
        if (!reconnect_first()) {
          if (below_limit() && waiting_.empty())
            send_request(std::move(*request));
          else
            waiting_.push_back(std::move(*request));
          co_return;
        }
      }
      // The connection was lost and may be made again: this request makes it.
      auto status = co_await open_connection();
      Lock lock(mutex_);
      if (!status) {
        pacing_.failed();
        request->reply.send(std::unexpected(status.error()));
        co_return;
      }
      pacing_.succeeded();
      send_request(std::move(*request));
      flush();
    } else if (auto* connect = std::get_if<ConnectCommand>(&command)) {
      {
        // A connection being replaced fails what it still owes rather than leaving it unanswered.
        Lock lock(mutex_);
        if (connection_) connection_lost(false);
      }
      auto status = co_await open_connection();
      connect->reply.send(std::move(status));
    } else if (auto* setting = std::get_if<SettingCommand>(&command)) {
      setting->reply.send(apply(setting->setting));
    } else {
      Lock lock(mutex_);
      if (disconnects_due_ > 0) --disconnects_due_;
      connection_lost(false);
    }
  }

  // (Lock held.) Whether a request must first connect again: reconnection is on, the
  // connection is gone (or the peer closed it), nothing is waiting for the user's disconnect,
  // and an attempt is due. When none is due the request fails at once (send_request).
  bool reconnect_first() {
    if (!pacing_.enabled() || ended_ || disconnects_due_ > 0) return false;
    peer_gone();
    return !connection_ && pacing_.due();
  }

  // A failure carries the operating system's reason.
  asio::awaitable<ConnectStatus> open_connection() {
    core::OsCause cause;
    auto connection = co_await net::connect_tcp(host_, port_, &cause);
    if (!connection) co_return std::unexpected(ClientError(connection.error(), cause));
    std::unique_ptr<net::TlsSession> session;
    if (tls_) {
      // Named, not a temporary: GCC 12 destroys non-trivial temporaries of a co_await
      // expression twice.
      auto shaking =
          net::tls_handshake(connection->native_handle(), *tls_, host_, handshake_limit_);
      auto made = co_await std::move(shaking);
      if (!made) {
        ClientError failed(core::CoreErrorKind::ConnectionFailed);
        failed.reason = std::make_shared<const std::string>(std::move(made.error()));
        co_return std::unexpected(std::move(failed));
      }
      session = std::move(*made);
    }
    {
      Lock lock(mutex_);
      connection_ = std::make_shared<Connection>(quiet(std::move(connection->socket())));
      if (session) connection_->set_tls(std::move(session));
      ++generation_;
    }
    if (monitor_->set_connected(true)) monitor_->report_state(true);
    co_return ConnectStatus{};
  }

  void refill() {
    if (!connection_) return;
    bool sent = false;
    while (below_limit() && !waiting_.empty()) {
      RequestCommand request = std::move(waiting_.front());
      waiting_.pop_front();
      send_request(std::move(request));
      sent = true;
    }
    if (sent) flush();
  }

  core::TransactionId next_transaction_id() {
    const core::TransactionId id = next_id_;
    next_id_ = next_id_ == 65535 ? 1 : static_cast<core::TransactionId>(next_id_ + 1);
    return id;
  }

  // `now`: write from this thread at once (a blocking caller's own request) rather than leave
  // the frame for the batched write of this wake-up. `reader_follows`: the caller reads, or
  // offers its loop the reading, next; otherwise the task makes sure the answer is read.
  void send_request(RequestCommand command, bool now = false, bool reader_follows = false) {
    // Given up while it waited for room: what the caller was told failed never goes out.
    if (command.reply.abandoned()) return;
    if (!connection_) {
      command.reply.send(core::fail(core::CoreErrorKind::ConnectionClosed));
      return;
    }
    const core::TransactionId id = next_transaction_id();
    auto encoded = core::TcpCodec::encode_request(frame_, command.request, id);
    if (!encoded) {
      command.reply.send(std::unexpected(encoded.error()));
      return;
    }
    monitor_->sent(id, command.request.unit, frame_.view());
    if (command.request.unit == core::kBroadcastUnit) {
      // Nobody answers (an answer that comes anyway finds no request and is dropped): done once
      // the socket has the frame, which must not wait in the batch for a disconnect to drop it.
      out_.insert(out_.end(), frame_.view().begin(), frame_.view().end());
      out_ids_.push_back(id);
      flush();
      if (connection_)
        command.reply.send(broadcast_sent());
      else
        command.reply.send(core::fail(core::CoreErrorKind::ConnectionClosed));
      return;
    }
    if (limit_ < kTcpInFlightLimit) refill_when_abandoned(command.reply);
    // Registered before the bytes leave: the answer may be read before the write completes.
    pending_.insert(id,
                    PendingRequest{core::request_context(command.request), std::move(command.reply),
                                   command.request.unit, command.timeout_ns, Clock::now()});
    ++in_flight_;
    publish();
    if (!reader_follows) task_reads_if_owed();
    auto bytes = frame_.view();
    // Nothing queued ahead: write straight away.
    if (now && !writing_active_ && out_.empty()) {
      auto written = connection_->write_now(bytes);
      if (!written) {
        fail_sent({&id, 1}, written.error());
        return;
      }
      bytes = bytes.subspan(*written);
      if (bytes.empty()) return;
    }
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    out_ids_.push_back(id);
  }

  // Below the default limit, a request given up makes room for the next one at once.
  void refill_when_abandoned(ReplySender<Reply>& reply) {
    reply.on_abandon([weak = this->weak_from_this()] {
      if (auto self = weak.lock())
        asio::post(self->executor_, [self] {
          Lock lock(self->mutex_);
          self->refill();
        });
    });
  }

  // Writes what has accumulated unless a write is already under way: what the socket takes at
  // once from this thread, the rest on the strand when the socket has room.
  void flush() {
    if (writing_active_ || out_.empty() || !connection_) return;
    auto written = connection_->write_now(out_);
    if (!written) {
      std::vector<core::TransactionId> ids;
      ids.swap(out_ids_);
      fail_sent(ids, written.error());
      return;
    }
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(*written));
    if (out_.empty()) {
      out_ids_.clear();
      return;
    }
    writing_active_ = true;
    std::swap(out_, writing_);
    std::swap(out_ids_, writing_ids_);
    asio::co_spawn(executor_, write_batch(this->shared_from_this(), connection_, generation_),
                   on_escape());
  }

  // The rest of a batch the socket did not take at once, written when it has room. The
  // connection's own socket is not watched by the runtime (see quiet); a duplicate is, for as
  // long as the write lasts.
  asio::awaitable<void> write_batch([[maybe_unused]] std::shared_ptr<TcpTask> self,
                                    std::shared_ptr<Connection> connection,
                                    std::uint64_t generation) {
    core::Status status;
    const int fd = ::fcntl(connection->native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      status = core::fail(core::CoreErrorKind::IoError);
    } else if (connection->tls()) {
      // Through the session, as the socket takes it.
      asio::posix::stream_descriptor out(executor_, fd);
      std::span<const std::uint8_t> rest(writing_);
      while (!rest.empty()) {
        auto written = connection->write_now(rest);
        if (!written) {
          status = std::unexpected(written.error());
          break;
        }
        rest = rest.subspan(*written);
        if (rest.empty()) break;
        auto [error] = co_await out.async_wait(asio::posix::descriptor_base::wait_write, kTuple);
        if (error) {
          status = std::unexpected(net::map_tcp_error(error));
          break;
        }
      }
    } else {
      asio::posix::stream_descriptor out(executor_, fd);
      auto buffer = asio::buffer(writing_);
      auto [error, written] = co_await asio::async_write(out, buffer, kTuple);
      if (error) status = std::unexpected(net::map_tcp_error(error));
    }
    Lock lock(mutex_);
    writing_active_ = false;
    if (generation == generation_ && !status) fail_sent(writing_ids_, status.error());
    writing_.clear();
    writing_ids_.clear();
    flush();
  }

  // A send failed: its requests get the error itself, every other one ConnectionClosed.
  void fail_sent(std::span<const core::TransactionId> ids, core::CoreError error) {
    std::vector<PendingRequest> failed;
    for (auto id : ids)
      if (auto request = pending_.take(id)) failed.push_back(std::move(*request));
    ClientError failure = lost_because(error);
    connection_lost();
    for (auto& request : failed) request.reply.send(std::unexpected(failure));
  }

  // The connection's socket is moved to an I/O context that never runs: callers and loops read
  // and write it directly, and its readiness wakes no runtime thread. The task watches it
  // through a duplicate descriptor of its own only while it reads itself (see arm).
  static asio::ip::tcp::socket quiet(asio::ip::tcp::socket socket) {
    static auto* never_run = new asio::io_context(1);  // lives as long as the process
    std::error_code error;
    const auto protocol = socket.local_endpoint(error).protocol();
    if (error) return socket;
    const int fd = socket.release(error);
    if (error) return socket;
    asio::ip::tcp::socket moved(*never_run);
    moved.assign(protocol, fd, error);
    if (error) ::close(fd);  // the connection then reads as closed
    return moved;
  }


  static void wait_readable(int fd, Clock::time_point until);
  // Whether the task must read: answers are owed and neither a loop nor a caller reads them.
  bool task_must_read() const {
    return connection_ && loop_reader_ == nullptr && !reading_ && in_flight_ > 0;
  }
  // The task's own reading (tcp_reading.hpp).
  void task_reads_if_owed();
  void task_reads();
  void arm(const std::shared_ptr<Connection>& connection, std::uint64_t generation);
  void drain_input(Connection& connection);
  void deliver(PendingRequest request, Reply reply);

  // Everything owed fails at once: requests on the wire and requests waiting for room alike.
  void fail_all(const ClientError& error) {
    // The count is published before any caller wakes, so none of them sees a stale one.
    std::vector<PendingRequest> failed;
    failed.reserve(pending_.size());
    pending_.drain([&](PendingRequest request) { failed.push_back(std::move(request)); });
    in_flight_ = 0;
    publish();
    std::deque<RequestCommand> waiting;
    waiting.swap(waiting_);
    for (auto& request : failed) request.reply.send(std::unexpected(error));
    for (auto& request : waiting) request.reply.send(std::unexpected(error));
  }

  void drop_connection() {
    // Closed on the task's strand, where every asynchronous operation on the connection is
    // started: closing from a caller's thread (the direct path) could free the socket's reactor
    // state while the strand starts a wait or a write on it. Shut down at once: a loop's watcher
    // holds a duplicate of the descriptor, which sees the end and stops.
    if (connection_) {
      ::shutdown(connection_->native_handle(), SHUT_RDWR);
      asio::post(executor_, [connection = std::move(connection_)] { connection->close(); });
    }
    connection_.reset();
    ++generation_;
    loop_reader_ = nullptr;
    ++reader_term_;
    task_armed_ = false;
    out_.clear();
    out_ids_.clear();
  }

  // `counted`: lost rather than closed or replaced on the user's request. What the operating
  // system said when the connection failed (a reset), if it said anything, goes with the error.
  // `error`, with the reason the connection gave for its end: the system's, or the TLS
  // protocol's (the server's alert refusing this client's certificate, say).
  ClientError lost_because(core::CoreError error) const {
    if (!connection_) return ClientError(error);
    ClientError failure(error, connection_->cause());
    if (auto reason = connection_->tls_failure(); !reason.empty())
      failure.reason = std::make_shared<const std::string>("TLS: " + reason);
    return failure;
  }

  void connection_lost(bool counted = true) {
    const bool had = connection_ != nullptr;
    ClientError failure = lost_because(core::CoreErrorKind::ConnectionClosed);
    drop_connection();
    // The state changes before the requests fail: a caller told of the loss finds it disconnected.
    bool changed = false;
    if (had) {
      if (counted) monitor_->lost();
      changed = monitor_->set_connected(false);
    }
    fail_all(failure);
    // Reported from the strand: the state hook may run Python, never under the lock.
    if (changed) asio::post(executor_, [monitor = monitor_] { monitor->report_state(false); });
  }

  TaskExecutor executor_;
  std::shared_ptr<CommandChannel> channel_;
  std::shared_ptr<LatestValue<std::size_t>> pending_count_;
  std::string host_;
  std::uint16_t port_;
  std::shared_ptr<net::TlsContext> tls_;  // Modbus/TCP Security: none for plain Modbus TCP
  std::chrono::milliseconds handshake_limit_;
  std::shared_ptr<Monitor> monitor_;

  std::mutex mutex_;
  ReconnectPacing pacing_;
  std::size_t limit_ = kTcpInFlightLimit;  // requests on the wire at most
  std::shared_ptr<Connection> connection_;
  std::uint64_t generation_ = 0;
  bool ended_ = false;
  std::uint64_t disconnects_due_ = 0;  // disconnects queued and not handled yet
  bool reading_ = false;
  std::vector<ReplySlot<Reply>*> waiting_callers_;  // blocking callers waiting while one reads
  std::unique_ptr<asio::posix::stream_descriptor> watch_;  // strand only
  std::uint64_t watch_generation_ = 0;
  const void* loop_reader_ = nullptr;  // the loop that reads the connection, if one does
  std::uint64_t reader_term_ = 0;      // counts the claims to read, and their ends
  bool task_armed_ = false;            // the task's own readiness wait is started
  PendingTable pending_;
  std::deque<RequestCommand> waiting_;
  core::TransactionId next_id_ = 1;
  std::uint64_t in_flight_ = 0;
  core::Frame frame_;
  std::vector<std::uint8_t> out_, writing_;
  std::vector<core::TransactionId> out_ids_, writing_ids_;
  bool writing_active_ = false;
  bool flush_asked_ = false;  // try_queue_now asked its caller for a flush_now not yet made
};

}  // namespace tessaly::engine

#include "client/tcp_reading.hpp"
