// The serial client task: one request on the line at a time, written by one coroutine and
// answered through another that reads the line.
#pragma once

#include <asio/steady_timer.hpp>
#include <atomic>
#include <bitset>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "client/client_core.hpp"
#include "client/line_loan.hpp"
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
// Everything but the loan below is the strand's alone. A blocking caller that finds the line
// free and nothing queued does the exchange itself: it writes its request and reads the answer
// on its own thread (the direct path). For that the task lends it the line (LineLoan) whenever
// it has nothing for it; the caller that takes it holds it, and what the loan carries, until its
// exchange ends, then passes it on or gives it back (serial_direct.cpp). Meanwhile the task
// queues what comes and leaves the line alone; a caller that gives up, or that the task wants
// gone (a disconnect, a new line), hands the request over and the task carries on with it.
class SerialTask : public DirectPath,
                   public TaskSettings,
                   public std::enable_shared_from_this<SerialTask> {
 public:
  using Clock = std::chrono::steady_clock;
  using Line = serial::SerialConnection;

  SerialTask(TaskExecutor executor, std::shared_ptr<CommandChannel> channel,
             std::shared_ptr<LatestValue<std::size_t>> pending_count, serial::SerialConfig config,
             core::SerialMode mode, std::shared_ptr<Monitor> monitor, ClientOptions options = {},
             std::optional<SocketTarget> socket = std::nullopt);

  static void spawn(std::shared_ptr<SerialTask> task);

  bool try_send_now(core::Request& request, ReplySender<Reply>& reply,
                    std::uint64_t timeout_ns) override;
  void drive(ReplySlot<Reply>& slot, Clock::time_point until) override;
  // asyncio requests go through the task.
  std::optional<bool> try_queue_now(core::Request&, ReplySender<Reply>&) override {
    return std::nullopt;
  }
  void flush_now() override {}
  void hold_for_disconnect() override {
    disconnects_due_.fetch_add(1, std::memory_order_acq_rel);
  }
  // On the strand (see TaskSettings).
  ClientResult<void> apply(const Setting& setting) override;

 private:
  // What a lent line carries (see LineLoan): filled in by the task before it offers the line,
  // then its holder's alone until given back.
  struct Lent {
    std::shared_ptr<Line> line;
    std::uint64_t generation = 0;
    bool notice_close = false;  // reconnection on: a socket its peer closed goes back unused
    std::bitset<256> silent;    // the units taken as dead when it was lent
    // The exchange of the caller that holds it.
    PendingTable pending{1};  // its request, until answered
    core::Frame input;        // the answer under way
    bool sizing = false;
    // What the task learns when the line comes back.
    bool gap_due = false;  // a broken frame ended the request
    std::bitset<256> heard;   // units taken as dead that were heard
    bool lost = false;        // the line failed under the caller
    std::optional<core::CoreError> failure;  // how, which the caller's request is failed with
    bool peer_closed = false;  // given back unused: the socket's peer had closed it
    // Set by the task: the line was dropped or replaced, and the caller hands its request over.
    std::atomic<bool> dropped{false};
  };

  // The direct path (serial_direct.cpp).
  // The caller: reads the lent line for its exchange until `until`; true once the exchange has
  // ended (answered, or the line failed), false when it may read again.
  bool read_lent(LineLoan::Key key, Clock::time_point until);
  // The caller: ends its hold on the line, passing it on to the next caller when the task has
  // nothing to learn, else giving it back and telling the task.
  void end_hold(LineLoan::Key key);
  // (Strand.) Lends the line when the task has nothing for it.
  void offer_if_idle();
  // (Strand.) Whether the task holds its line: not lent, or taken back from the offer. A loan
  // out on a line since dropped does not count: only its own line waits for it.
  bool holds_line();
  // (Strand.) A lent line came back Kept: what its exchange left is the task's again.
  void take_back();
  // (Strand.) Told that a line came back: takes it back if that is still to do.
  void returned();
  // The caller: gives the line back to the task and tells it.
  void give_back();
  // A request on the direct path whose caller gives up while holding the line hands it over.
  void watch_lent_abandonment(ReplySender<Reply>& reply, LineLoan::Key key);
  // Counts and traces a frame the caller read off the lent line; true when it ended the request.
  bool lent_answered(std::span<const std::uint8_t> frame, LineFrame seen);

  asio::awaitable<void> take_request(RequestCommand request);
  asio::awaitable<void> command_loop(std::shared_ptr<SerialTask> self);
  bool notice_peer_close();
  // Whether a request finds the line lost with an attempt to open it again due.
  bool reopen_due() const;
  void queue(RequestCommand request);
  // Opens the device, or connects the socket.
  asio::awaitable<core::Result<Line>> connect_line(core::OsCause& cause);
  // Takes the line opened, starts its writer and reader, and reports the state.
  ConnectStatus install_line(core::Result<Line> opened, core::OsCause cause, bool report);
  asio::awaitable<void> open(ConnectCommand command);
  asio::awaitable<void> writer(std::shared_ptr<SerialTask> self, std::shared_ptr<Line> line,
                               std::uint64_t generation);
  asio::awaitable<void> send_next(std::shared_ptr<Line> line);
  asio::awaitable<void> reader(std::shared_ptr<SerialTask> self, std::shared_ptr<Line> line,
                               std::uint64_t generation);

  // The place in `waiting_` of the request that may go now, if any; otherwise
  // `wake_at` says when one may (left alone when only an answer or a new request can tell).
  // Requests given up while waiting are withdrawn here.
  std::optional<std::size_t> next_sendable(Clock::time_point& wake_at);
  // The reader reads while a request is on the line, or the late answer of one given up may come.
  bool reader_stands_aside() const { return pending_.empty() && !late_; }
  void watch_abandonment(ReplySender<Reply>& reply);
  void start_guard();
  void wake() { wake_.cancel(); }
  // A caller that holds the line counts its own request.
  void publish() { pending_count_->publish(pending_.size() + (loan_.taken() ? 1 : 0)); }

  void fail_sent(core::TransactionId id, core::CoreError error);
  void fail_all(core::CoreError error);
  void drop_line();
  // `counted`: lost rather than closed or replaced on the user's request.
  void lose_line(bool counted = true);
  // Counts and traces a frame read off the line, and acts on what it is. True when it ended
  // the request on the line.
  bool answered(std::span<const std::uint8_t> frame, LineFrame seen);
  // What a frame read off the line is to the request in `pending` and the one given up.
  LineFrame match(std::span<const std::uint8_t> frame, PendingTable& pending,
                  const LateRequest* late) const {
    return std::visit(
        [&]<typename Codec>(Codec) { return match_line_frame<Codec>(frame, pending, late); },
        codec_);
  }
  core::UnitId address_of(std::span<const std::uint8_t> frame) const {
    return std::visit([&]<typename Codec>(Codec) { return Codec::address_of(frame); }, codec_);
  }
  core::Status encode(core::Frame& out, const core::Request& request,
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

  std::shared_ptr<Line> line_;
  std::uint64_t generation_ = 0;  // bumped whenever the line is dropped or replaced
  // Disconnects queued and not handled yet: callers count them up, the strand down.
  std::atomic<std::uint64_t> disconnects_due_{0};
  bool ended_ = false;
  // The direct path: the line lent to a caller (`lent_out_`: offered, and not yet taken back).
  LineLoan loan_;
  Lent lent_;
  bool lent_out_ = false;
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
