// The caller's side of the client engine: ClientHandle, its commands, errors and calls.
#pragma once

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "client/monitor.hpp"
#include "data_unit/common/codec.hpp"
#include "management/serial_transport.hpp"
#include "runtime/reply_slot.hpp"

namespace tessaly::net {
class TlsContext;
}  // namespace tessaly::net

namespace tessaly::engine {

enum class ClientErrorKind : std::uint8_t {
  Core,
  WorkerClosed,
  ResponseKindMismatch,
  RequestTimedOut,
  // The device's answer was matched to the request but is malformed or has the wrong size;
  // `core` says how. Kept apart from Core, whose decoding errors describe the caller's arguments.
  MalformedResponse,
  // The request's unit is isolated after failing (opt-in): it failed at once, unsent. `core` is
  // Timeout with the unit as its payload.
  UnitIsolated,
};

struct ClientError {
  ClientErrorKind kind = ClientErrorKind::Core;
  core::CoreError core{};
  // The operating system's reason, where it gave one: why a connect or open failed, why a
  // connection was lost. Detail beside the error: errors that differ only in it compare equal.
  core::OsCause cause{};
  // Why, in words, where the failure has no code of its own (a TLS handshake: OpenSSL's reason).
  std::shared_ptr<const std::string> reason;

  ClientError() = default;
  ClientError(core::CoreError error) : core(error) {}  // NOLINT: a core error is a client error
  ClientError(core::CoreError error, core::OsCause os) : core(error), cause(os) {}
  explicit ClientError(ClientErrorKind k, core::CoreError error = {}) : kind(k), core(error) {}
  friend bool operator==(const ClientError& a, const ClientError& b) {
    return a.kind == b.kind && a.core == b.core;
  }
};

template <typename T>
using ClientResult = std::expected<T, ClientError>;

using Reply = std::expected<core::ClientResponse, ClientError>;
using ReplySlotPtr = std::shared_ptr<ReplySlot<Reply>>;

// "host:port", with an IPv6 address bracketed as in a URL so that the port stays apart.
std::string host_port(std::string_view host, std::uint16_t port);

// Where an RTU-over-TCP line connects, instead of opening a serial device.
struct SocketTarget {
  std::string host;
  std::uint16_t port = 0;
};

// A failed connect answers with its reason (ClientError::cause) beside the error.
using ConnectStatus = ClientResult<void>;
struct ConnectCommand {
  ReplySender<ConnectStatus> reply;
};
struct RequestCommand {
  core::Request request;
  ReplySender<Reply> reply;
  // The request time-out when the request was issued (0: none). A serial line that gives up on
  // a request keeps its unit's requests back for this long, unless its late answer comes first.
  std::uint64_t timeout_ns = 0;
  // A broadcast (unit 0) is answered by nobody: its reply comes once it is sent, and on a serial
  // line after this long, for which the line stays quiet while the devices act on it.
  std::uint32_t turnaround_ms = 0;
  // A serial line holds the request back for another request's sake (ReplySlot::hold).
  bool held = false;
};

// The answer a broadcast gets once it is sent.
inline core::ClientResponse broadcast_sent() {
  return core::ClientResponse{core::ClientResponse::Raw{}};
}

// How a transport behaves when its connection (line) is lost.
struct ClientOptions {
  // Off: a lost connection stays lost. On: a later request connects again; attempts that fail
  // are spaced by a delay that starts at reconnect_delay_ms and doubles up to
  // reconnect_max_delay_ms (each with up to a fifth taken off at random), and requests made
  // before the next attempt is due fail at once.
  bool reconnect = false;
  std::uint32_t reconnect_delay_ms = 100;
  std::uint32_t reconnect_max_delay_ms = 10'000;
  // A serial line: a request's time-out runs from its write, not from its queueing (a
  // gateway's response time-out). Off: it runs from the call, whatever the request waits for.
  bool clock_from_send = false;
};

// The spacing of reconnection attempts (see ClientOptions); not thread-safe.
class ReconnectPacing {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ReconnectPacing(const ClientOptions& options) : options_(options) {}
  // New options; a delay already running is kept.
  void set(const ClientOptions& options) { options_ = options; }
  bool enabled() const { return options_.reconnect; }
  const ClientOptions& options() const { return options_; }
  // Whether an attempt may be made now.
  bool due() const { return Clock::now() >= next_; }
  void succeeded() {
    delay_ms_ = 0;
    next_ = {};
  }
  void failed();

 private:
  ClientOptions options_;
  std::uint64_t delay_ms_ = 0;
  Clock::time_point next_{};
};
struct DisconnectCommand {};

// A transport's settings, which its task applies on its own executor, between two commands.
struct InFlightLimit {
  std::size_t limit = 0;  // the most requests on the wire at once (a serial line has one)
};
using Setting = std::variant<InFlightLimit, ClientOptions, serial::Rs485>;
// A setting on its way to the task, and the slot where its outcome comes back.
struct SettingCommand {
  Setting setting;
  ReplySender<ClientResult<void>> reply;
};
using ClientCommand =
    std::variant<ConnectCommand, RequestCommand, DisconnectCommand, SettingCommand>;

using CommandChannel = asio::experimental::concurrent_channel<void(std::error_code, ClientCommand)>;
using TaskExecutor = asio::strand<asio::io_context::executor_type>;

inline constexpr std::size_t kTcpChannelCapacity = 10000;
inline constexpr std::size_t kSerialChannelCapacity = 64;
inline constexpr std::uint64_t kDefaultRequestTimeoutNs = 30'000'000'000ull;
inline constexpr std::size_t kTcpInFlightLimit = 1000;

// The way a blocking caller skips the hops through the runtime: it writes its request on its own
// thread and, while it waits, reads the connection (or line) itself. Whatever a caller leaves
// unread when it stops waiting is read by another caller or by the task, so nothing depends on
// the caller staying.
class DirectPath {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~DirectPath() = default;
  // Sends the request now if the connection is idle enough; false leaves both arguments
  // untouched for the channel. `timeout_ns`: the request's time-out (0: none).
  virtual bool try_send_now(core::Request& request, ReplySender<Reply>& reply,
                            std::uint64_t timeout_ns) = 0;
  // Reads and matches input until `slot` is answered or `until` passes.
  virtual void drive(ReplySlot<Reply>& slot, Clock::time_point until) = 0;
  // Queues the request's frame for a write that the caller triggers with flush_now (or that a
  // write under way picks up). Nullopt (arguments untouched) if the connection is not idle
  // enough; otherwise whether the caller must call flush_now.
  virtual std::optional<bool> try_queue_now(core::Request& request,
                                            ReplySender<Reply>& reply) = 0;
  // Writes what try_queue_now queued, from the calling thread.
  virtual void flush_now() = 0;
  // A disconnect is on its way through the channel: until the task has handled it, requests
  // take the channel too, so that none overtakes it onto the old connection.
  virtual void hold_for_disconnect() = 0;

  // An event loop on the caller's thread may read the connection itself, by watching it with
  // its own reader callbacks, while every request owed was issued from that loop; otherwise the
  // task reads. `loop` names the loop (any address unique to it).
  struct ReaderClaim {
    int fd;              // a duplicate of the connection's descriptor, the watcher's to close
    std::uint64_t term;  // names this claim in read_for and release_reader
  };
  // Called after a request from `loop` was queued: a claim when that loop must now start
  // watching; nullopt when it already watches, or the task reads (another loop's requests are
  // owed, which also takes reading back from a loop that had it).
  virtual std::optional<ReaderClaim> claim_reader(const void* /*loop*/) { return std::nullopt; }
  // The watcher of `term` saw the connection readable: reads and matches what is there. False
  // when that watcher must stop (its claim has ended: another reader, or the connection gone).
  virtual bool read_for(std::uint64_t /*term*/) { return false; }
  // The watcher of `term` could not be set up, or has stopped: the task reads again.
  virtual void release_reader(std::uint64_t /*term*/) {}
};

// The task's side of SettingCommand; called on the task's executor only.
class TaskSettings {
 public:
  virtual ~TaskSettings() = default;
  // InFlightLimit: 1..kTcpInFlightLimit (a serial line ignores it). ClientOptions: what a lost
  // connection does. Rs485: a serial line's mode, applied to the open line at once and to every
  // later opening; InvalidConfiguration (with the reason) where the driver refuses it, or the
  // transport has no such line.
  virtual ClientResult<void> apply(const Setting& setting) = 0;
};

// A request on its way: the reply slot and the deadline read when the command was queued.
class Call {
 public:
  using Clock = std::chrono::steady_clock;

  Call(ReplySlotPtr slot, std::optional<Clock::time_point> deadline,
       std::shared_ptr<DirectPath> driver = {}, std::shared_ptr<Monitor> monitor = {})
      : slot_(std::move(slot)),
        deadline_(deadline),
        driver_(std::move(driver)),
        monitor_(std::move(monitor)) {}

  // Blocks until the answer, the deadline, or `limit` (whichever is first). Empty while the
  // answer is still due after `limit`; the caller may wait again or abandon.
  std::optional<ClientResult<core::ClientResponse>> wait_until(Clock::time_point limit);
  // Blocks until the answer or the deadline.
  ClientResult<core::ClientResponse> wait();
  // Gives up; a later answer is discarded.
  void abandon() {
    if (slot_->abandon() && probe_) monitor_->health().probe_ended(unit_);
  }
  // Gives up at the deadline: false when the answer won the race and can be taken.
  bool time_out();
  // The request's outcome counts towards its unit's isolation (see UnitHealth); `probe`: it
  // checks whether an isolated unit is back.
  void track_unit(core::UnitId unit, bool probe) {
    tracked_ = true;
    unit_ = unit;
    probe_ = probe;
  }
  // The answer if it is there; for callers told by the slot's ready callback.
  ClientResult<core::ClientResponse> take_ready();

  // The deadline read when the request was queued, moved by as long as the task held the
  // request back for another request's sake (see ReplySlot::hold).
  std::optional<Clock::time_point> deadline() const;
  const ReplySlotPtr& slot() const { return slot_; }
  // The transport's monitor (its peer's name), when the call has one.
  const std::shared_ptr<Monitor>& monitor() const { return monitor_; }

 private:
  // The unit's health hears the outcome of a tracked request, once.
  ClientResult<core::ClientResponse> settle(ClientResult<core::ClientResponse> result);

  ReplySlotPtr slot_;
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<DirectPath> driver_;
  std::shared_ptr<Monitor> monitor_;
  bool tracked_ = false, probe_ = false;
  core::UnitId unit_ = 0;
};

// The response variant an operation accepts, or ResponseKindMismatch.
template <typename V>
ClientResult<V> expect(ClientResult<core::ClientResponse> result) {
  if (!result) return std::unexpected(result.error());
  if (auto* value = std::get_if<V>(&result->body)) return std::move(*value);
  return std::unexpected(ClientError(ClientErrorKind::ResponseKindMismatch));
}

class ClientHandle {
 public:
  // Creates the command channel and spawns the task (disconnected) on the shared runtime.
  static std::shared_ptr<ClientHandle> create_tcp(std::string host, std::uint16_t port,
                                                  std::uint64_t timeout_ms,
                                                  ClientOptions options = {});
  static std::shared_ptr<ClientHandle> create_serial(serial::SerialConfig config,
                                                     core::SerialMode framing,
                                                     std::uint64_t timeout_ms,
                                                     ClientOptions options = {});
  // RTU frames over a TCP connection, with a serial line's rules: one request at a time, the
  // CRC checked, answers matched by unit and function.
  static std::shared_ptr<ClientHandle> create_rtu_over_tcp(std::string host, std::uint16_t port,
                                                           std::uint64_t timeout_ms,
                                                           ClientOptions options = {});
  // Modbus TCP over TLS (Modbus/TCP Security), its sessions made from `tls`; the handshake may
  // take up to the time-out (1 s without one).
  static std::shared_ptr<ClientHandle> create_tls(std::string host, std::uint16_t port,
                                                  std::uint64_t timeout_ms,
                                                  std::shared_ptr<net::TlsContext> tls,
                                                  ClientOptions options = {});
  ~ClientHandle();
  ClientHandle(const ClientHandle&) = delete;
  ClientHandle& operator=(const ClientHandle&) = delete;

  // Opens (or reopens) the transport; blocks the caller until the task answers.
  ClientResult<void> connect();
  // Queues Connect and returns its reply slot (`on_ready` as for submit), or WorkerClosed.
  ClientResult<std::shared_ptr<ReplySlot<ConnectStatus>>> submit_connect(
      std::function<void()> on_ready = {});
  // Asks the task to fail everything pending and drop the transport; does not wait.
  ClientResult<void> disconnect();

  // Checks the unit and queues the request, waiting for room in the channel if it is full.
  // `on_ready`, when given, runs once the answer is there, on whichever thread delivers it, with
  // engine locks held: it must be short, must not block and must not call Python.
  ClientResult<Call> submit(core::Request request, std::function<void()> on_ready = {});
  // For a caller that will block in Call::wait: sends from the calling thread when it can.
  ClientResult<Call> submit_blocking(core::Request request);
  // For a caller that issues many requests in a row from one thread (an event loop): the frame
  // is queued without waking the runtime, and `needs_flush` is set when the caller must call
  // flush() once it has queued this round of requests.
  ClientResult<Call> submit_batched(core::Request request, std::function<void()> on_ready,
                                    bool& needs_flush);
  void flush() {
    if (direct_) direct_->flush_now();
  }
  const std::shared_ptr<DirectPath>& direct_path() const { return direct_; }
  // submit_blocking + wait.
  ClientResult<core::ClientResponse> request(core::Request request);
  // Queues a request to unit 0, answered with broadcast_sent() once it is sent (on a serial
  // line, `turnaround_ms` later). `on_ready` as for submit.
  ClientResult<Call> submit_broadcast(core::Request request, std::uint32_t turnaround_ms,
                                      std::function<void()> on_ready = {});

  // Counters, tracing and the connection state of this transport.
  const std::shared_ptr<Monitor>& monitor() const { return monitor_; }
  // 1..kTcpInFlightLimit requests on the wire at once. The setters below wait until the task
  // has applied the setting; they may block for as long as the task takes to come to it.
  void set_in_flight_limit(std::size_t limit) {
    limited_.store(limit < kTcpInFlightLimit, std::memory_order_relaxed);
    (void)configure(InFlightLimit{limit});
  }
  // Whether a request given up must tell the task at once, to make room for the next: on a
  // serial line, and below the default in-flight limit.
  bool abandon_promptly() const {
    return one_at_a_time_ || limited_.load(std::memory_order_relaxed);
  }
  void set_options(const ClientOptions& options) { (void)configure(options); }
  ClientResult<void> set_rs485(const serial::Rs485& mode) { return configure(mode); }
  // Hands `setting` to the task through its channel and returns the task's answer. Called from
  // the task's own executor (a state hook), it is applied there and then: waiting would keep
  // the task from ever coming to it. A task that has ended has nothing left to apply it to.
  ClientResult<void> configure(Setting setting);

  void set_request_timeout(std::uint32_t ms) {
    timeout_ns_.store(std::uint64_t{ms} * 1'000'000u, std::memory_order_relaxed);
  }
  void clear_request_timeout() { timeout_ns_.store(0, std::memory_order_relaxed); }
  // How many times a read that timed out is sent again (0, the default: never). The binding
  // decides which requests are reads; this only keeps the number.
  void set_retries(std::uint8_t retries) { retries_.store(retries, std::memory_order_relaxed); }
  std::uint8_t retries() const { return retries_.load(std::memory_order_relaxed); }
  std::uint64_t request_timeout_ns() const { return timeout_ns_.load(std::memory_order_relaxed); }
  bool has_pending_requests() const { return pending_->latest() != 0; }
  // A serial line: one request at a time, so a request its caller no longer wants must be given
  // up at once (see Call::abandon), or it keeps the line until its answer or deadline.
  bool one_at_a_time() const { return one_at_a_time_; }

  // Ends the task: every later operation fails with WorkerClosed.
  void close();

 private:
  ClientHandle(std::shared_ptr<CommandChannel> channel,
               std::shared_ptr<LatestValue<std::size_t>> pending, std::uint64_t timeout_ms,
               std::shared_ptr<DirectPath> direct, std::shared_ptr<Monitor> monitor,
               TaskExecutor executor, std::shared_ptr<TaskSettings> settings);
  // Queues a command; false when the task has gone.
  bool send_command(ClientCommand command);
  ClientResult<Call> submit_with(core::Request request, std::function<void()> on_ready,
                                 bool direct);
  // Whether the unit's requests may go (isolation), and whether this one probes it.
  ClientResult<bool> admit(core::UnitId unit);
  Call tracked(Call call, core::UnitId unit, bool probe) {
    if (monitor_->health().enabled()) call.track_unit(unit, probe);
    return call;
  }
  static std::optional<Call::Clock::time_point> deadline_from_now(std::uint64_t timeout_ns);
  static std::shared_ptr<ClientHandle> create_line(serial::SerialConfig config,
                                                   core::SerialMode framing,
                                                   std::uint64_t timeout_ms, ClientOptions options,
                                                   std::optional<SocketTarget> socket);

  std::shared_ptr<CommandChannel> channel_;
  std::shared_ptr<LatestValue<std::size_t>> pending_;
  std::shared_ptr<DirectPath> direct_;
  std::shared_ptr<Monitor> monitor_;
  TaskExecutor executor_;                   // the task's: see configure
  std::shared_ptr<TaskSettings> settings_;  // applied only on executor_
  std::atomic<std::uint64_t> timeout_ns_{kDefaultRequestTimeoutNs};
  std::atomic<std::uint8_t> retries_{0};
  bool one_at_a_time_ = false;
  std::atomic<bool> limited_{false};
};

}  // namespace tessaly::engine
