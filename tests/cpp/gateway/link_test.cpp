// The gateway's TCP downstream link against scripted devices: which answers it takes, which
// bytes end it, and many sessions on a link that keeps failing under them.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "data_unit/common/frame.hpp"
#include "gateway_async/link.hpp"
#include "hex.hpp"
#include "support.hpp"

namespace tessaly::gateway {
namespace {

using test::Bytes;
using test::FakeDevice;
using test::hex;
using namespace std::chrono_literals;

std::shared_ptr<Link> open_link(std::uint16_t port, std::size_t capacity = 8) {
  auto connection = test::run_sync(net::connect_tcp("127.0.0.1", port));
  if (!connection) return nullptr;
  auto link = std::make_shared<Link>(std::move(*connection), capacity);
  link->start();
  return link;
}

std::shared_ptr<Link> open_link(FakeDevice& device) {
  auto link = open_link(device.port());
  if (!device.accept()) return nullptr;
  return link;
}

// One forwarded request, its bytes owned by the coroutine for as long as it waits.
asio::awaitable<Outcome> exchanging(std::shared_ptr<Link> link, Replies& replies,
                                    core::TransactionId id, core::UnitId unit, Bytes pdu,
                                    std::chrono::nanoseconds timeout) {
  core::Frame frame;
  (void)core::TcpCodec::encode(frame, id, unit, pdu);
  auto exchange = link->exchange(id, unit, pdu, frame.view(), timeout, replies);
  co_return co_await std::move(exchange);
}

std::future<Outcome> start_exchange(std::shared_ptr<Link> link, Replies& replies,
                                    core::TransactionId id, core::UnitId unit, Bytes pdu,
                                    std::chrono::nanoseconds timeout = 2s) {
  return test::start(exchanging(std::move(link), replies, id, unit, std::move(pdu), timeout));
}

// The outcome of an exchange. One that never ends still refers to the test's reply channel, so
// the process cannot go on without it.
Outcome outcome_of(std::future<Outcome>& future) {
  if (future.wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "an exchange never ended\n");
    std::abort();
  }
  return future.get();
}

Bytes pdu_of(const Outcome& outcome) {
  const auto view = outcome.pdu.view();
  return Bytes(view.begin(), view.end());
}

// A Modbus TCP frame from its id and the bytes after the length field (unit id first).
Bytes mbap(core::TransactionId id, const Bytes& body) {
  Bytes out = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF), 0, 0,
               static_cast<std::uint8_t>(body.size() >> 8),
               static_cast<std::uint8_t>(body.size() & 0xFF)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Replies make_replies() { return Replies(engine::runtime().get_executor(), 1); }

// Whether the device's end of the connection sees it closed.
bool closed_by_link(FakeDevice& device) {
  std::uint8_t byte;
  pollfd p{device.connection(), POLLIN, 0};
  for (;;) {
    if (poll(&p, 1, 2000) != 1) return false;
    const ssize_t got = ::recv(device.connection(), &byte, 1, 0);
    if (got <= 0) return true;  // the request bytes before the end are passed over
  }
}

const Bytes kReadTwo = hex("03 0000 0002");  // two holding registers from address 0

// An answer carrying the id of a waiting request reaches it only if it fits it; one that does
// not is dropped and counted, and the request goes on waiting for its own.
TEST(Link, AnAnswerReachesItsRequestOnlyIfItFitsIt) {
  FakeDevice device;
  auto link = open_link(device);
  ASSERT_TRUE(link);
  auto replies = make_replies();
  const struct {
    const char* what;
    const char* body;  // under the request's id; the request reads two registers of unit 1
  } misfits[] = {
      {"another unit's answer", "02 03 04 0001 0002"},
      {"another function's answer", "01 09 04 0001 0002"},
      {"fewer registers", "01 03 02 0001"},
      {"more registers", "01 03 06 0001 0002 0003"},
      {"a byte count its bytes do not match", "01 03 04 0001"},
      {"a function code alone", "01 03"},
      {"another function's exception", "01 84 02"},
      {"an exception with two code bytes", "01 83 02 00"},
  };
  std::uint64_t rejected = 0;
  core::TransactionId id = 0;
  for (const auto& misfit : misfits) {
    SCOPED_TRACE(misfit.what);
    auto done = start_exchange(link, replies, ++id, 1, kReadTwo);
    ASSERT_TRUE(device.read_frame());
    device.send(mbap(id, hex(misfit.body)));
    device.send(mbap(id, hex("01 03 04 000A 000B")));
    const Outcome outcome = outcome_of(done);
    EXPECT_EQ(outcome.kind, Outcome::Kind::Answered);
    EXPECT_EQ(pdu_of(outcome), hex("03 04 000A 000B"));
    EXPECT_EQ(link->rejected(), ++rejected);
  }
  // The request's exception form answers it.
  auto done = start_exchange(link, replies, ++id, 1, kReadTwo);
  ASSERT_TRUE(device.read_frame());
  device.send(mbap(id, hex("01 83 02")));
  const Outcome outcome = outcome_of(done);
  EXPECT_EQ(outcome.kind, Outcome::Kind::Answered);
  EXPECT_EQ(pdu_of(outcome), hex("83 02"));
  EXPECT_EQ(link->rejected(), rejected);
  EXPECT_TRUE(link->alive());
}

// A device that labels one request's answer with another waiting request's id: neither takes
// it; the one whose answer never comes times out, the other gets its own.
TEST(Link, AnAnswerUnderAnotherRequestsIdIsNeitherOnesAnswer) {
  FakeDevice device;
  auto link = open_link(device);
  ASSERT_TRUE(link);
  auto first_replies = make_replies(), second_replies = make_replies();
  auto first = start_exchange(link, first_replies, 1, 1, kReadTwo, 300ms);
  auto second = start_exchange(link, second_replies, 2, 2, hex("03 0010 0003"), 5s);
  ASSERT_TRUE(device.read_frame());
  ASSERT_TRUE(device.read_frame());
  device.send(mbap(1, hex("02 03 06 0001 0002 0003")));  // the second's answer, as the first's
  const Outcome timed_out = outcome_of(first);
  EXPECT_EQ(timed_out.kind, Outcome::Kind::TimedOut);
  device.send(mbap(2, hex("02 03 06 0001 0002 0003")));
  const Outcome answered = outcome_of(second);
  EXPECT_EQ(answered.kind, Outcome::Kind::Answered);
  EXPECT_EQ(pdu_of(answered), hex("03 06 0001 0002 0003"));
  EXPECT_EQ(link->rejected(), 1u);
}

// Answers are cut out of the stream however it arrives: several in one write, one in pieces
// (its header too).
TEST(Link, AnswersAreCutOutOfTheStreamHoweverItArrives) {
  FakeDevice device;
  auto link = open_link(device);
  ASSERT_TRUE(link);
  std::array<Replies, 3> replies = {make_replies(), make_replies(), make_replies()};
  std::vector<std::future<Outcome>> done;
  for (core::TransactionId id = 1; id <= 3; ++id)
    done.push_back(start_exchange(link, replies[id - 1], id, 1, hex("03 0000 0001")));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(device.read_frame());
  const auto answer = [](core::TransactionId id) {
    return mbap(id, {1, 3, 2, 0, static_cast<std::uint8_t>(id)});
  };
  Bytes burst = answer(3);
  const Bytes last = answer(1);
  burst.insert(burst.end(), last.begin(), last.begin() + 3);
  device.send(burst);
  for (std::size_t i = 3; i < last.size(); ++i) {
    std::this_thread::sleep_for(2ms);  // each piece in a read of its own
    device.send({last[i]});
  }
  device.send(answer(2));
  for (core::TransactionId id = 1; id <= 3; ++id) {
    const Outcome outcome = outcome_of(done[id - 1]);
    EXPECT_EQ(outcome.kind, Outcome::Kind::Answered) << id;
    EXPECT_EQ(pdu_of(outcome), (Bytes{3, 2, 0, static_cast<std::uint8_t>(id)})) << id;
  }
  EXPECT_EQ(link->rejected(), 0u);
}

// A header that cannot begin an answer ends the link as soon as its six bytes are there: every
// request it owes fails at once, not after the bytes it announces have come, and the answer
// behind it is not taken for its body.
TEST(Link, AHeaderThatCannotBeginAnAnswerEndsTheLinkAtOnce) {
  const struct {
    const char* what;
    const char* header;
  } headers[] = {
      {"a protocol id other than 0", "1234 BEEF 00FE"},
      {"length 0", "1234 0000 0000"},
      {"length 1: no function code", "1234 0000 0001"},
      {"length 255: past the largest PDU", "1234 0000 00FF"},
  };
  for (const auto& junk : headers) {
    SCOPED_TRACE(junk.what);
    FakeDevice device;
    auto link = open_link(device);
    ASSERT_TRUE(link);
    auto first_replies = make_replies(), second_replies = make_replies();
    // Long enough that a time-out cannot pass for the failure.
    auto first = start_exchange(link, first_replies, 1, 1, kReadTwo, 30s);
    auto second = start_exchange(link, second_replies, 2, 1, kReadTwo, 30s);
    ASSERT_TRUE(device.read_frame());
    ASSERT_TRUE(device.read_frame());
    Bytes bytes = hex(junk.header);
    const Bytes answer = mbap(1, hex("01 03 04 0001 0002"));
    bytes.insert(bytes.end(), answer.begin(), answer.end());
    device.send(bytes);
    EXPECT_EQ(outcome_of(first).kind, Outcome::Kind::Unavailable);
    EXPECT_EQ(outcome_of(second).kind, Outcome::Kind::Unavailable);
    EXPECT_FALSE(link->alive());
    EXPECT_TRUE(closed_by_link(device));
    auto replies = make_replies();
    auto refused = start_exchange(link, replies, 3, 1, kReadTwo);
    EXPECT_EQ(outcome_of(refused).kind, Outcome::Kind::Unavailable);
  }
}

// The values a FailingDevice answers: a function of the unit and the address.
std::uint16_t value_at(core::UnitId unit, std::uint16_t address) {
  return static_cast<std::uint16_t>(unit * 1000 + address);
}

Bytes registers_answer(core::UnitId unit, std::uint16_t address, std::uint16_t quantity) {
  Bytes pdu = {3, static_cast<std::uint8_t>(2 * quantity)};
  for (std::uint16_t i = 0; i < quantity; ++i) {
    const std::uint16_t v = value_at(unit, static_cast<std::uint16_t>(address + i));
    pdu.push_back(static_cast<std::uint8_t>(v >> 8));
    pdu.push_back(static_cast<std::uint8_t>(v & 0xFF));
  }
  return pdu;
}

// A device that answers reads of holding registers, and after a few dozen answers on each
// connection ends it in turn by closing it, by resetting it, by junk before an answer (a header
// with protocol id 0xBEEF), or by a restart (reset, then a pause before it accepts again). Now
// and then it also sends another request's answer a second time, under the id of the request
// it is answering.
class FailingDevice {
 public:
  FailingDevice() : thread_([this] { run(); }) {}
  ~FailingDevice() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return device_.port(); }
  int connections() const { return connections_; }

 private:
  enum class Ending { Close, Reset, Junk, Restart };

  void run() {
    std::mt19937 random(7);
    while (!stop_) {
      if (!device_.accept(20ms)) continue;
      const auto ending = static_cast<Ending>(connections_++ % 4);
      serve(ending, std::uniform_int_distribution<int>(20, 60)(random));
      if (ending == Ending::Reset || ending == Ending::Restart)
        device_.reset_connection();
      else
        device_.close_connection();
      if (ending == Ending::Restart) std::this_thread::sleep_for(50ms);
    }
  }

  // Answers until the connection is due to end (or the link ends it).
  void serve(Ending ending, int answers) {
    Bytes held;
    std::deque<Bytes> recent;  // answers sent lately, with the id of their request
    std::uint8_t chunk[4096];
    for (int answered = 0; !stop_;) {
      pollfd p{device_.connection(), POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t got = ::recv(device_.connection(), chunk, sizeof chunk, 0);
      if (got <= 0) return;
      held.insert(held.end(), chunk, chunk + got);
      Bytes out;
      std::size_t at = 0;
      for (; held.size() - at >= 12; at += 12) {  // reads of holding registers only
        const Bytes request(held.begin() + at, held.begin() + at + 12);
        const auto id = static_cast<core::TransactionId>(request[0] << 8 | request[1]);
        const core::UnitId unit = request[6];
        const auto address = static_cast<std::uint16_t>(request[8] << 8 | request[9]);
        const auto quantity = static_cast<std::uint16_t>(request[10] << 8 | request[11]);
        Bytes body = {unit};
        const Bytes pdu = registers_answer(unit, address, quantity);
        body.insert(body.end(), pdu.begin(), pdu.end());
        if (++answered == answers && ending == Ending::Junk) {
          const Bytes junk = hex("DE AD BE EF 00");
          out.insert(out.end(), junk.begin(), junk.end());
        }
        const Bytes answer = mbap(id, body);
        // An answer of another shape (unit or size) than this request's, under its id: one of
        // the same shape cannot be told from its own by anyone.
        auto other = std::ranges::find_if(recent, [&](const Bytes& sent) {
          return sent[6] != answer[6] || sent.size() != answer.size();
        });
        if (answered % 7 == 0 && other != recent.end()) {
          Bytes foreign = *other;
          foreign[0] = answer[0];
          foreign[1] = answer[1];
          out.insert(out.end(), foreign.begin(), foreign.end());
        }
        out.insert(out.end(), answer.begin(), answer.end());
        recent.push_back(answer);
        if (recent.size() > 8) recent.pop_front();
      }
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(at));
      if (!out.empty() && ::send(device_.connection(), out.data(), out.size(), MSG_NOSIGNAL) < 0)
        return;
      if (answered >= answers && ending != Ending::Junk) return;
    }
  }

  FakeDevice device_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> connections_ = 0;
  std::thread thread_;
};

// The link of a channel: made again by the first request that finds it failed.
struct Links {
  std::uint16_t port;
  std::mutex mutex;
  std::shared_ptr<Link> link;
  std::shared_ptr<Link> current() {
    std::lock_guard lock(mutex);
    if (!link || !link->alive()) link = open_link(port);
    return link;
  }
};

// Eight sessions with eight requests in flight on a link that keeps failing under them (closed,
// reset, junk, a restart, answers under foreign ids). Every exchange ends; one that is answered
// gets exactly its own answer; nothing crashes (the test runs under the sanitizers too).
TEST(Link, FailingUnderPipelinedSessionsEveryExchangeEndsWithItsOwnOutcome) {
  constexpr int kSessions = 8, kRequests = 250;
  FailingDevice device;
  Links links{device.port(), {}, nullptr};
  std::atomic<std::uint16_t> next_id = 0;
  std::atomic<int> answered = 0, unavailable = 0, timed_out = 0, wrong = 0, dropped = 0;
  std::vector<std::thread> sessions;
  for (int s = 0; s < kSessions; ++s) {
    sessions.emplace_back([&, s] {
      // Sizes differ between sessions, so an answer under another's id never fits.
      const auto unit = static_cast<core::UnitId>(1 + s % 3);
      const auto quantity = static_cast<std::uint16_t>(1 + s);
      auto replies = make_replies();  // used again for every request, as a session does
      for (int r = 0; r < kRequests; ++r) {
        auto link = links.current();
        if (!link) {
          ++unavailable;
          continue;
        }
        const auto address = static_cast<std::uint16_t>(r * 16 + s);
        const Bytes pdu = {3, static_cast<std::uint8_t>(address >> 8),
                           static_cast<std::uint8_t>(address & 0xFF), 0,
                           static_cast<std::uint8_t>(quantity)};
        auto done = start_exchange(link, replies, next_id++, unit, pdu, 1s);
        const Outcome outcome = outcome_of(done);
        switch (outcome.kind) {
          case Outcome::Kind::Answered:
            ++answered;
            if (pdu_of(outcome) != registers_answer(unit, address, quantity)) ++wrong;
            break;
          case Outcome::Kind::Unavailable:
            ++unavailable;
            break;
          case Outcome::Kind::TimedOut:
            ++timed_out;
            break;
          case Outcome::Kind::Dropped:
          case Outcome::Kind::Broken:    // a channel's, never a link's
          case Outcome::Kind::Isolated:  // a channel's, never a link's
            ++dropped;
            break;
        }
      }
    });
  }
  for (auto& session : sessions) session.join();
  EXPECT_EQ(answered + unavailable + timed_out + dropped, kSessions * kRequests);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(dropped, 0);
  EXPECT_GT(answered, 0);
  EXPECT_GT(device.connections(), 4);  // it failed under them again and again
}

}  // namespace
}  // namespace tessaly::gateway
