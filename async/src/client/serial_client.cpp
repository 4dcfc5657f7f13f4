// The handle's serial (RTU and ASCII) constructors: on a serial device, and RTU over TCP.
#include "client/serial_task.hpp"
#include "runtime/runtime.hpp"

namespace tessaly::engine {

// The response time-out and retry count of the line settings are not used: the request time-out
// is the only time-out, and nothing is ever sent twice.
std::shared_ptr<ClientHandle> ClientHandle::create_serial(serial::SerialConfig config,
                                                          core::SerialMode framing,
                                                          std::uint64_t timeout_ms,
                                                          ClientOptions options) {
  // With no socket target, the line is the serial device that the config names.
  return create_line(std::move(config), framing, timeout_ms, options, std::nullopt);
}

std::shared_ptr<ClientHandle> ClientHandle::create_rtu_over_tcp(std::string host,
                                                                std::uint16_t port,
                                                                std::uint64_t timeout_ms,
                                                                ClientOptions options) {
  serial::SerialConfig config;
  config.port = host_port(host, port);
  // Both the config's mode and the framing are fixed to RTU, whatever the caller might otherwise
  // want.
  config.mode = core::SerialMode::Rtu;
  // The SocketTarget keeps the host and port apart for the task's connection; the config's port is
  // only their joined text.
  return create_line(std::move(config), core::SerialMode::Rtu, timeout_ms, options,
                     SocketTarget{std::move(host), port});
}

std::shared_ptr<ClientHandle> ClientHandle::create_line(serial::SerialConfig config,
                                                        core::SerialMode framing,
                                                        std::uint64_t timeout_ms,
                                                        ClientOptions options,
                                                        std::optional<SocketTarget> socket) {
  // Each line gets its own strand, so its channel, task and handle work are serialized together.
  TaskExecutor executor = asio::make_strand(runtime());
  auto channel = std::make_shared<CommandChannel>(executor, kSerialChannelCapacity);
  auto pending = std::make_shared<LatestValue<std::size_t>>();
  // The peer is the device path, or for RTU over TCP the host:port built above.
  auto monitor = std::make_shared<Monitor>(config.port);
  auto task = std::make_shared<SerialTask>(executor, channel, pending, std::move(config), framing,
                                           monitor, options, std::move(socket));
  SerialTask::spawn(task);
  auto handle = std::shared_ptr<ClientHandle>(
      new ClientHandle(channel, pending, timeout_ms, task, std::move(monitor), executor, task));
  // Set only for line handles, never by create_tls: a line carries at most one request at a time.
  handle->one_at_a_time_ = true;
  return handle;
}

}  // namespace tessaly::engine
