// The serial client task: one request on the line at a time, written by one coroutine and
// answered through another that reads the line.
#pragma once

#include <asio/steady_timer.hpp>
#include <bitset>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/client_core.hpp"
#include "client/matching.hpp"
#include "client/pending_table.hpp"
#include "management/serial_transport.hpp"

namespace tessaly::engine {

// How long requests to a unit are held back after it failed to answer a request that had no
// time-out.
inline constexpr std::chrono::seconds kUntimedLineGuard{1};

// The shape of a chat session: the command loop takes the handles' commands and queues requests;
// per open line, a writer sends the queued requests one at a time, each once the line is free,
// and a reader matches the frames that come back. They run on the task's strand; the writer
// sleeps on `wake_`, which every change that may let it go on cancels, and the reader on
// `read_wake_` while it has nothing to read.
//
// A blocking caller that finds the line free and nothing queued does the exchange itself: it
// writes its request and reads the answer on its own thread (the direct path), while the
// line's reader stands aside. If it gives up first, the reader takes over the line's input.
// The state is guarded by `mutex_`, never held across a suspension.
class SerialTask : public DirectPath, public std::enable_shared_from_this<SerialTask> {
 public:
  using Clock = std::chrono::steady_clock;
  using Line = serial::SerialConnection;
  using Lock = std::unique_lock<std::mutex>;

  SerialTask(TaskExecutor executor, std::shared_ptr<CommandChannel> channel,
             std::shared_ptr<LatestValue<std::size_t>> pending_count, serial::SerialConfig config,
             core::SerialMode mode, std::shared_ptr<Monitor> monitor, ClientOptions options = {},
             std::optional<SocketTarget> socket = std::nullopt);

  static void spawn(std::shared_ptr<SerialTask> task);

  bool try_send_now(core::ClientRequest& request, ReplySender<Reply>& reply,
                    std::uint64_t timeout_ns) override;
  void drive(ReplySlot<Reply>& slot, Clock::time_point until) override;
  // asyncio requests go through the task.
  std::optional<bool> try_queue_now(core::ClientRequest&, ReplySender<Reply>&) override {
    return std::nullopt;
  }
  void flush_now() override {}
  void set_options(const ClientOptions& options) override {
    Lock lock(mutex_);
    pacing_.set(options);
  }
  ClientResult<void> set_rs485(const serial::Rs485& mode) override;
  void hold_for_disconnect() override {
    Lock lock(mutex_);
    ++disconnects_due_;
  }

 private:
  asio::awaitable<void> command_loop(std::shared_ptr<SerialTask> self);
  bool notice_peer_close();
  // Whether a request finds the line lost with an attempt to open it again due (lock held).
  bool reopen_due() const;
  void queue(RequestCommand request);
  // Opens the device, or connects the socket (without the lock).
  asio::awaitable<core::Result<Line>> connect_line(core::OsCause& cause);
  // (Lock held.) Takes the line opened, starts its writer and reader, and reports the state.
  ConnectStatus install_line(core::Result<Line> opened, core::OsCause cause, bool report);
  asio::awaitable<void> open(ConnectCommand command);
  asio::awaitable<void> writer(std::shared_ptr<SerialTask> self, std::shared_ptr<Line> line,
                               std::uint64_t generation);
  asio::awaitable<void> send_next(std::shared_ptr<Line> line);
  asio::awaitable<void> reader(std::shared_ptr<SerialTask> self, std::shared_ptr<Line> line,
                               std::uint64_t generation);

  // (Lock held.) The place in `waiting_` of the request that may go now, if any; otherwise
  // `wake_at` says when one may (left alone when only an answer or a new request can tell).
  // Requests given up while waiting are withdrawn here.
  std::optional<std::size_t> next_sendable(Clock::time_point& wake_at);
  // The reader reads while a request is on the line, or the late answer of one given up may come.
  bool reader_stands_aside() const { return (pending_.empty() && !late_) || caller_reading_; }
  void post_wake();
  void watch_abandonment(ReplySender<Reply>& reply);
  void start_guard();
  void wake() { wake_.cancel(); }
  void publish() { pending_count_->publish(pending_.size()); }

  void fail_sent(core::TransactionId id, core::CoreError error);
  void fail_all(core::CoreError error);
  void drop_line();
  // `counted`: lost rather than closed or replaced on the user's request.
  void lose_line(bool counted = true);
  // (Lock held.) Counts and traces a frame read off the line, and acts on what it is. True when
  // it ended the request on the line.
  bool answered(std::span<const std::uint8_t> frame, LineFrame seen);
  // (Lock held.) What a frame read off the line is to the request on it and the one given up.
  LineFrame match(std::span<const std::uint8_t> frame) {
    return std::visit(
        [&]<typename Codec>(Codec) {
          return match_line_frame<Codec>(frame, pending_, late_ ? &*late_ : nullptr);
        },
        codec_);
  }
  core::Status encode(core::Frame& out, const core::ClientRequest& request,
                      core::TransactionId id) const {
    return std::visit(
        [&]<typename Codec>(Codec) { return Codec::encode_request(out, request, id); }, codec_);
  }
  void end();
  void spawn_on_line(asio::awaitable<void> coroutine);

  TaskExecutor executor_;
  std::shared_ptr<CommandChannel> channel_;
  std::shared_ptr<LatestValue<std::size_t>> pending_count_;
  serial::SerialConfig config_;
  core::SerialMode mode_;     // the line's configured framing, checked where it is opened
  core::SerialCodec codec_;   // and its codec, chosen from it once
  std::optional<SocketTarget> socket_;
  std::shared_ptr<Monitor> monitor_;
  ReconnectPacing pacing_;

  std::mutex mutex_;
  std::shared_ptr<Line> line_;
  std::uint64_t generation_ = 0;       // bumped whenever the line is dropped or replaced
  std::uint64_t disconnects_due_ = 0;  // disconnects queued and not handled yet
  // The direct path: the caller whose request is on the line reads its input, into `direct_`.
  bool caller_reading_ = false;
  bool caller_in_read_ = false;  // that caller is reading the line right now (no lock held)
  ReplySlot<Reply>* caller_slot_ = nullptr;
  core::Frame direct_;
  bool direct_sizing_ = false;
  bool reader_busy_ = false;  // the reader is inside a receive
  PendingTable pending_{4};   // the request on the line, if any
  std::deque<RequestCommand> waiting_;
  core::TransactionId next_id_ = 1;
  core::Frame frame_;
  asio::steady_timer wake_;
  asio::steady_timer read_wake_;
  // The request given up while on the line, whose late answer may still come: requests to its
  // unit are held back until it comes or `late_until_` (start_guard). None for a unit taken as
  // dead (`silent_units_`).
  std::optional<LateRequest> late_;
  Clock::time_point late_until_{};
  // Units that stayed silent through a whole guard, taken as dead rather than slow: their next
  // time-outs hold nothing back, until they are heard again.
  std::bitset<256> silent_units_;
  // An exchange ended without its answer: the line must be silent for the inter-frame gap
  // before the next request.
  bool gap_due_ = false;
  // After a broadcast the line stays quiet until then, while the devices act on it.
  Clock::time_point quiet_until_{};
};

}  // namespace tessaly::engine
