// The handle's TCP constructor.
#include "client/tcp_task.hpp"
#include "runtime/runtime.hpp"

namespace tessaly::engine {

// An address containing a colon is taken as IPv6 and bracketed so the port stays distinct: host
// "::1" with port 502 gives "[::1]:502", while "plc" gives "plc:502".
std::string host_port(std::string_view host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
}

std::shared_ptr<ClientHandle> ClientHandle::create_tcp(std::string host, std::uint16_t port,
                                                       std::uint64_t timeout_ms,
                                                       ClientOptions options) {
  // Plain TCP is the TLS path with a null TLS context.
  return create_tls(std::move(host), port, timeout_ms, nullptr, options);
}

std::shared_ptr<ClientHandle> ClientHandle::create_tls(std::string host, std::uint16_t port,
                                                       std::uint64_t timeout_ms,
                                                       std::shared_ptr<net::TlsContext> tls,
                                                       ClientOptions options) {
  TaskExecutor executor = asio::make_strand(runtime());
  // The channel, the pending count and the monitor are shared between the handle and the task,
  // which both run on this one strand.
  auto channel = std::make_shared<CommandChannel>(executor, kTcpChannelCapacity);
  auto pending = std::make_shared<LatestValue<std::size_t>>();
  auto monitor = std::make_shared<Monitor>(host_port(host, port));
  // A time-out of 0 still bounds the handshake, at 1000 ms; a time-out of 250 gives a 250 ms
  // limit.
  const auto handshake_limit = std::chrono::milliseconds(timeout_ms == 0 ? 1000 : timeout_ms);
  auto task = std::make_shared<TcpTask>(executor, channel, pending, std::move(host), port, monitor,
                                        options, std::move(tls), handshake_limit);
  // The task is running before the handle exists, so its commands can be queued as soon as the
  // handle is returned.
  TcpTask::spawn(task);
  return std::shared_ptr<ClientHandle>(
      new ClientHandle(channel, pending, timeout_ms, task, std::move(monitor), executor, task));
}

}  // namespace tessaly::engine
