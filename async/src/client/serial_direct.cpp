// The serial task's direct path: the line lent to a blocking caller, who writes its request and
// reads the answer on its own thread, and the line's way back to the task.
#include <asio/post.hpp>

#include "client/serial_task.hpp"

namespace tessaly::engine {

namespace {
// A caller reading the lent line looks up this often to see whether the task dropped it.
constexpr auto kLentReadSlice = std::chrono::milliseconds(100);
}  // namespace

bool SerialTask::try_send_now(core::Request& request, ReplySender<Reply>& reply,
                              std::uint64_t timeout_ns) {
  if (request.unit == core::kBroadcastUnit ||
      disconnects_due_.load(std::memory_order_acquire) > 0)
    return false;
  const auto key = reinterpret_cast<LineLoan::Key>(reply.slot());
  if (!loan_.take(key)) return false;
  // The line and what it carries are this caller's now, until it passes them on or back.
  Lent& lent = lent_;
  if (lent.dropped.load(std::memory_order_acquire)) {
    give_back();
    return false;
  }
  // A socket its peer closed is lost, and the task connects it again (the request goes there).
  if (lent.notice_close && lent.line->peer_closed()) {
    lent.peer_closed = true;
    give_back();
    return false;
  }
  core::Frame frame;
  constexpr core::TransactionId kId = 1;
  if (auto encoded = encode(frame, request, kId); !encoded) {
    reply.send(std::unexpected(encoded.error()));
    if (!loan_.pass_on(key)) give_back();
    return true;
  }
  lent.line->discard_input();
  watch_lent_abandonment(reply, key);
  lent.pending.insert(kId, PendingRequest{core::request_context(request), std::move(reply),
                                          request.unit, timeout_ns, Clock::now()});
  pending_count_->publish(1);
  monitor_->sent(std::nullopt, request.unit, frame.view());
  lent.input.clear();
  lent.sizing = lent.line->sizes_frames();
  if (auto sent = lent.line->send_now(frame.view()); !sent) {
    // The task loses the line, then fails the request with this error (take_back).
    lent.lost = true;
    lent.failure = sent.error();
    give_back();
  }
  return true;
}

void SerialTask::drive(ReplySlot<Reply>& slot, Clock::time_point until) {
  const auto key = reinterpret_cast<LineLoan::Key>(&slot);
  if (slot.state() != ReplySlot<Reply>::Empty) return;
  if (!loan_.holds(key)) {
    // The task reads for this request (or has failed it, or is about to).
    slot.wait_until(until);
    return;
  }
  if (lent_.dropped.load(std::memory_order_acquire) || read_lent(key, until) ||
      lent_.dropped.load(std::memory_order_acquire))
    end_hold(key);
}

bool SerialTask::read_lent(LineLoan::Key /*key*/, Clock::time_point until) {
  Lent& lent = lent_;
  const auto limit = std::min(until, Clock::now() + kLentReadSlice);
  for (;;) {
    auto got = lent.line->receive_now(lent.input, lent.sizing, limit);
    if (!got) {
      lent.lost = true;  // the task fails the request with the line
      lent.failure = got.error();
      return true;
    }
    if (!*got) return false;  // the caller waits again, or gives up
    const bool ended = lent_answered(lent.input.view(), match(lent.input.view(), lent.pending,
                                                              nullptr));
    lent.input.clear();
    lent.sizing = lent.line->sizes_frames();
    if (ended) return true;
  }
}

bool SerialTask::lent_answered(std::span<const std::uint8_t> frame, LineFrame seen) {
  Lent& lent = lent_;
  const core::UnitId unit = seen.answer ? seen.answer->request.unit : address_of(frame);
  observe(*monitor_, frame, std::nullopt, unit, seen.answer, seen.what, seen.error);
  if (seen.what != Received::Rejected && lent.silent.test(unit)) lent.heard.set(unit);
  if (!seen.answer) return false;
  // A broken frame ends the request, but the line may still carry the rest of it.
  if (seen.what == Received::Rejected) lent.gap_due = true;
  pending_count_->publish(0);
  seen.answer->request.reply.send(std::move(seen.answer->reply));
  return true;
}

void SerialTask::end_hold(LineLoan::Key key) {
  const Lent& lent = lent_;
  const bool clean = lent.pending.empty() && !lent.gap_due && !lent.lost && lent.heard.none() &&
                     !lent.dropped.load(std::memory_order_acquire);
  if (clean && loan_.pass_on(key)) return;  // the next caller may take it as it is
  give_back();
}

void SerialTask::give_back() {
  loan_.give_back();
  asio::post(executor_, [self = shared_from_this()] { self->returned(); });
}

// The hook runs on the thread that gives up, the caller's own, which is then outside drive.
void SerialTask::watch_lent_abandonment(ReplySender<Reply>& reply, LineLoan::Key key) {
  reply.on_abandon([weak = weak_from_this(), key] {
    auto self = weak.lock();
    if (!self) return;
    if (self->loan_.holds(key)) {
      self->give_back();  // the task takes the request over and guards the line for its answer
      return;
    }
    asio::post(self->executor_, [self] { self->start_guard(); });
  });
}

void SerialTask::offer_if_idle() {
  if (lent_out_ || ended_ || !line_ || !pending_.empty() || !waiting_.empty() || late_ ||
      gap_due_ || reader_busy_ || quiet_until_ != Clock::time_point{} ||
      disconnects_due_.load(std::memory_order_acquire) > 0)
    return;
  lent_.line = line_;
  lent_.generation = generation_;
  lent_.notice_close = pacing_.enabled();
  lent_.silent = silent_units_;
  lent_.heard.reset();
  lent_.gap_due = lent_.lost = lent_.peer_closed = false;
  lent_.failure.reset();
  lent_.dropped.store(false, std::memory_order_relaxed);
  line_->unwatch();  // a caller reads it now: its bytes must wake no worker
  lent_out_ = true;
  loan_.offer();
}

bool SerialTask::holds_line() {
  if (!lent_out_ || lent_.generation != generation_) return true;
  if (loan_.recall()) {
    lent_out_ = false;
    lent_.line.reset();
    return true;
  }
  if (!loan_.given_back()) return false;
  take_back();
  return true;
}

void SerialTask::returned() {
  if (!lent_out_ || !loan_.given_back()) return;  // taken back already
  take_back();
  wake();
  read_wake_.cancel();
  offer_if_idle();
}

void SerialTask::take_back() {
  lent_out_ = false;
  auto line = std::move(lent_.line);
  std::optional<PendingRequest> request;
  if (auto id = lent_.pending.first_id()) request = lent_.pending.take(*id);
  if (lent_.generation != generation_ || ended_) {
    // Dropped or replaced meanwhile: the caller's request goes the way of the line's others.
    if (line != line_) line->close();
    publish();
    if (request && !ended_) request->reply.send(core::fail(core::CoreErrorKind::ConnectionClosed));
    return;  // an ended task drops the request unanswered, which its caller sees as closed
  }
  silent_units_ &= ~lent_.heard;
  if (lent_.gap_due) gap_due_ = true;
  if (lent_.lost) {
    // The line is lost (its state changed) before the caller hears why its request failed.
    lose_line();
    if (request)
      request->reply.send(
          std::unexpected(lent_.failure.value_or(core::CoreErrorKind::ConnectionClosed)));
    publish();
    return;
  }
  if (request) pending_.insert(next_id_++, std::move(*request));
  publish();
  if (lent_.peer_closed) {
    notice_peer_close();
  } else if (request) {
    start_guard();  // given up: the line is kept for its late answer
  }
}

}  // namespace tessaly::engine
