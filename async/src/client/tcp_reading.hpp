// The TCP task's reading side: blocking callers that write and read on their own threads, an
// event loop that claims the reading, and the task's own readiness wait. Included by
// tcp_task.hpp; every function runs with the task's lock held unless it takes it itself.
#pragma once

#include "client/tcp_task.hpp"

namespace tessaly::engine {

inline bool TcpTask::try_send_now(core::Request& request, ReplySender<Reply>& reply,
                                  std::uint64_t timeout_ns) {
  Lock lock(mutex_);
  if (!direct_allowed() || peer_gone()) return false;
  send_request(RequestCommand{std::move(request), std::move(reply), timeout_ns}, true, true);
  flush();
  return true;
}

inline std::optional<bool> TcpTask::try_queue_now(core::Request& request,
                                                  ReplySender<Reply>& reply) {
  Lock lock(mutex_);
  if (!direct_allowed() || peer_gone()) return std::nullopt;
  // Nothing owed: a lone request goes out at once; the requests that follow it while it is
  // owed are batched, and a long run of them goes out in parts, so that the device works on
  // the first part while the rest are made.
  const bool lone = out_.empty() && !writing_active_ && in_flight_ == 0;
  // Read by the loop that reads already, if one does; otherwise the task reads until the
  // caller's loop claims the reading (claim_reader), if it does.
  send_request(RequestCommand{std::move(request), std::move(reply), 0}, lone);
  if (lone || out_ids_.size() >= kFramesPerWrite) flush();
  // A write under way takes the rest when it ends; otherwise one flush per round is asked for.
  if (lone || writing_active_ || out_.empty() || flush_asked_) return false;
  flush_asked_ = true;
  return true;
}

inline std::optional<DirectPath::ReaderClaim> TcpTask::claim_reader(const void* loop) {
  Lock lock(mutex_);
  if (!connection_ || ended_ || loop_reader_ == loop) return std::nullopt;
  // Only a loop that every owed request came from may read: one just queued is owed.
  if (loop_reader_ != nullptr || in_flight_ > 1) {
    task_reads();
    return std::nullopt;
  }
  // Duplicated under the lock: the descriptor cannot be closed before the connection is
  // dropped, which needs the lock.
  const int fd = ::fcntl(connection_->native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    task_reads();
    return std::nullopt;
  }
  loop_reader_ = loop;
  return ReaderClaim{fd, ++reader_term_};
}

inline bool TcpTask::read_for(std::uint64_t term) {
  Lock lock(mutex_);
  if (term != reader_term_ || loop_reader_ == nullptr || !connection_) return false;
  drain_input(*connection_);
  return term == reader_term_;
}

inline void TcpTask::release_reader(std::uint64_t term) {
  Lock lock(mutex_);
  if (term == reader_term_ && loop_reader_ != nullptr) task_reads();
}

inline void TcpTask::flush_now() {
  Lock lock(mutex_);
  flush_asked_ = false;
  flush();
}

inline void TcpTask::drive(ReplySlot<Reply>& slot, Clock::time_point until) {
  Lock lock(mutex_);
  if (slot.state() != ReplySlot<Reply>::Empty) return;  // answered while we waited
  if (!connection_ || ended_) {
    lock.unlock();
    slot.wait_until(until);
    return;
  }
  if (reading_) {
    waiting_callers_.push_back(&slot);
    lock.unlock();
    slot.wait_once(until);
    lock.lock();
    std::erase(waiting_callers_, &slot);
    return;
  }
  reading_ = true;
  auto connection = connection_;
  const std::uint64_t generation = generation_;
  const int fd = connection->native_handle();  // read under the lock, never while closing
  lock.unlock();
  wait_readable(fd, until);
  lock.lock();
  if (generation == generation_) drain_input(*connection);
  reading_ = false;
  // The reading passes on: to a caller still waiting, else to the task if answers are owed.
  for (auto* waiting : waiting_callers_) {
    if (waiting->state() == ReplySlot<Reply>::Empty) {
      waiting->nudge();
      return;
    }
  }
  task_reads_if_owed();
}

inline void TcpTask::wait_readable(int fd, Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 100)));
}

// Starts the task's readiness wait if the task must read and it is not started (lock held).
inline void TcpTask::task_reads_if_owed() {
  if (task_armed_ || !task_must_read()) return;
  task_armed_ = true;
  asio::post(executor_, [self = this->shared_from_this(), connection = connection_,
                         generation = generation_] {
    // A connection dropped meanwhile cleared task_armed_ itself.
    Lock lock(self->mutex_);
    if (generation == self->generation_) self->arm(connection, generation);
  });
}

// Reading goes back to the task: a loop's watcher stops at its next wake-up (lock held).
inline void TcpTask::task_reads() {
  loop_reader_ = nullptr;
  ++reader_term_;
  task_reads_if_owed();
}

// The task's readiness wait (strand, lock held), on a duplicate descriptor registered with
// the runtime for as long as the task keeps reading; re-armed before the input is read, so
// bytes arriving at any moment either wake it or are read now.
inline void TcpTask::arm(const std::shared_ptr<Connection>& connection,
                         std::uint64_t generation) {
  if (!watch_ || watch_generation_ != generation) {
    watch_.reset();
    const int fd = ::fcntl(connection->native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      task_armed_ = false;
      connection_lost();
      return;
    }
    watch_ = std::make_unique<asio::posix::stream_descriptor>(executor_, fd);
    watch_generation_ = generation;
  }
  watch_->async_wait(asio::posix::stream_descriptor::wait_read,
                     asio::bind_executor(executor_, [self = this->shared_from_this(), connection,
                                                     generation](std::error_code error) {
                       Lock lock(self->mutex_);
                       if (generation != self->generation_) {
                         if (self->watch_generation_ == generation) self->watch_.reset();
                         return;
                       }
                       if (error) {
                         self->task_armed_ = false;
                         self->watch_.reset();
                         self->connection_lost();
                         return;
                       }
                       if (!self->task_must_read()) {
                         // A loop or a caller reads now, or nothing is owed: stop watching. A
                         // caller that is reading drains before it stops.
                         self->task_armed_ = false;
                         self->watch_.reset();
                         if (!self->reading_ && self->loop_reader_ == nullptr)
                           self->drain_input(*connection);
                         return;
                       }
                       self->arm(connection, generation);
                       self->drain_input(*connection);
                     }));
}

// Reads everything available and matches every whole frame (lock held).
inline void TcpTask::drain_input(Connection& connection) {
  core::Frame frame;
  for (bool drained = false;;) {
    while (auto taken = connection.take_frame(frame)) {
      if (!*taken) {
        connection_lost();
        return;
      }
      auto seen = match_tcp_frame(frame.view(), pending_);
      observe_tcp(*monitor_, frame.view(), seen);
      if (seen.answer) deliver(std::move(seen.answer->request), std::move(seen.answer->reply));
    }
    if (drained) break;
    auto filled = connection.fill_now();
    if (!filled) {
      connection_lost();
      return;
    }
    if (!*filled) break;
    drained = connection.drained();
  }
  if (in_flight_ > 0) connection.quick_ack();  // more answers are owed: let them come
  refill();
  flush();
}

inline void TcpTask::deliver(PendingRequest request, Reply reply) {
  if (in_flight_ > 0) --in_flight_;
  publish();
  request.reply.send(std::move(reply));
}

}  // namespace tessaly::engine
