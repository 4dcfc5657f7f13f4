// One connection of a gateway's Modbus TCP (or TLS) downstream: requests of many sessions
// written over it, answers read off it and handed to the session waiting for each.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "data_unit/common/buffer.hpp"
#include "data_unit/common/codec.hpp"
#include "data_unit/common/pdu.hpp"
#include "management/tcp_transport.hpp"

namespace tessaly::gateway {

// What became of one forwarded request.
struct Outcome {
  enum class Kind : std::uint8_t {
    Answered,     // `pdu` holds the device's answer (an exception answer included)
    TimedOut,     // no answer within the response time-out
    Unavailable,  // the downstream could not be reached, or its connection failed
    Broken,       // the answer failed its checksum or text rules (exception 0x0B at once)
    Isolated,     // the unit is isolated after failing to answer: 0x0B at once, unsent
    Dropped,      // the answer did not decode: nothing goes upstream
  };
  Kind kind = Kind::Dropped;
  core::Frame pdu;
  core::TransactionId id = 0;  // the request's id on the channel (events name it)
  std::optional<bool> unit_up;  // the unit was isolated (false) or came back (true) with it
};

// Where one upstream session is told of its answer, its time-out or its connection's failure
// (one of them per request): used again for each of its requests. Every exchange takes what it
// was told before it returns, so the channel is empty whenever the session's next request
// registers (a channel's reset() cannot be used for that: asio's leaves a channel that held a
// value claiming to hold one, and its next receive takes from an empty buffer).
using Replies = asio::experimental::concurrent_channel<void(std::error_code, core::Frame)>;

// One connection of a TCP or TLS channel: a reader takes every answer off it and hands each to
// the session waiting for its transaction id, if it fits that session's request (its unit, its
// function or that function's exception form, the size the request implies); answers nobody
// waits for (late ones) are dropped, and those that do not fit are dropped and counted. A header
// that cannot begin an answer (a protocol id other than 0, a length without a function code or
// past a PDU's size) ends the connection as soon as its six bytes are there. One timer, set for
// the oldest request's deadline, tells the sessions whose answers are late.
class Link : public std::enable_shared_from_this<Link> {
 public:
  using Clock = std::chrono::steady_clock;

  Link(net::TcpConnection connection, std::size_t capacity);

  void start();
  bool alive();

  // Forwards `frame` (the request `pdu` to `unit` under the transaction id `id`) and waits for
  // its answer until `timeout` has passed from the send: Answered with the answer's PDU,
  // TimedOut, or Unavailable when the connection failed. `replies` must hold nothing (it holds
  // nothing again when this returns).
  asio::awaitable<Outcome> exchange(core::TransactionId id, core::UnitId unit,
                                    std::span<const std::uint8_t> pdu,
                                    std::span<const std::uint8_t> frame,
                                    std::chrono::nanoseconds timeout, Replies& replies);

  // Ends the connection under the reader (which then fails every waiting session) without
  // touching the socket object it is using.
  void close();

  // Answers dropped because they carried the id of a waiting request but did not fit it.
  std::uint64_t rejected() const { return rejected_.load(std::memory_order_relaxed); }

 private:
  struct Waiting {
    core::TransactionId id;
    core::UnitId unit;
    core::RequestContext request;
    Replies* replies;
    Clock::time_point deadline;
  };

  // Registers a session waiting for the answer to `waiting.id` until its deadline, after which
  // it is told through its replies with `asio::error::timed_out` and the id's two bytes; false
  // once the connection has failed. Unless the session forgets the id first, exactly one of
  // the answer, the time-out and the connection's failure reaches it.
  bool expect(const Waiting& waiting);
  // The session no longer waits for `id` (it gave up): true if nothing had told it yet, false
  // if its outcome is in its replies already.
  bool forget(core::TransactionId id);
  // Sends one request frame; frames of concurrent sessions never interleave. While other
  // requests are under way, the frames of the sessions woken together go out in one write: the
  // first of them lets the others add theirs, then writes them all. A write that fails closes
  // the connection, and the reader fails every session waiting on it.
  asio::awaitable<core::Status> send(std::span<const std::uint8_t> frame);

  void arm(Clock::time_point deadline);  // under the lock
  void arm_ack();                        // under the lock
  // Tells the sessions whose deadlines have passed, then waits for the next deadline.
  void expire();
  // Writes what the sessions have queued until nothing is left: what the socket takes at once
  // from this step, the rest when it has room.
  asio::awaitable<core::Status> flush();
  asio::awaitable<void> read_answers(std::shared_ptr<Link> self);
  // The next frame off the connection, into `out`; false when the connection failed or sent a
  // header that cannot begin an answer.
  asio::awaitable<bool> receive(core::Frame& out);
  enum class Cut : std::uint8_t { Frame, More, Lost };
  // A whole frame from the bytes read, if they hold one; Lost as soon as a header is wrong.
  Cut cut(core::Frame& out);
  // Hands an answer to the session it is for, if it fits that session's request. `pdu` is
  // the reader's room for the answer's PDU.
  void deliver(const core::Frame& frame, core::Frame& pdu);
  // Closes the socket once the reader has ended and no write is under way (under the lock).
  void release();

  net::TcpConnection connection_;
  // The reader's bytes: the link cuts frames itself, so a header is checked before the bytes
  // it announces have come.
  std::vector<std::uint8_t> inbox_;
  std::size_t start_ = 0, fill_ = 0;  // the first byte not yet taken; the end of those read
  std::vector<std::uint8_t> writing_;  // the frames of the write under way (the flusher's own)
  std::mutex mutex_;                   // guards below
  bool alive_ = true;    // the reader is running; requests may register
  bool closed_ = false;  // the socket is closed: its descriptor may belong to another already
  std::vector<Waiting> waiting_;
  asio::steady_timer expiry_;  // set for the oldest deadline while sessions wait
  bool expiry_armed_ = false;
  asio::steady_timer ack_timer_;  // acknowledges answers no request has carried
  bool ack_armed_ = false;
  std::uint64_t answers_ = 0, acked_answers_ = 0;  // answers read; those read before a write
  std::vector<std::uint8_t> outgoing_;             // frames queued for the next write
  bool flushing_ = false;  // a session is writing; frames queued meanwhile are its
  std::atomic<std::uint64_t> rejected_{0};
};

}  // namespace tessaly::gateway
