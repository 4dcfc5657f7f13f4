// The handle's serial (RTU and ASCII) constructor.
#include "client/serial_task.hpp"
#include "runtime/runtime.hpp"

namespace tessaly::engine {

// The response time-out and retry count of the line settings are not used: the request time-out
// is the only time-out, and nothing is ever sent twice.
std::shared_ptr<ClientHandle> ClientHandle::create_serial(serial::SerialConfig config,
                                                          core::SerialMode framing,
                                                          std::uint64_t timeout_ms,
                                                          ClientOptions options) {
  TaskExecutor executor = asio::make_strand(runtime());
  auto channel = std::make_shared<CommandChannel>(executor, kSerialChannelCapacity);
  auto pending = std::make_shared<LatestValue<std::size_t>>();
  auto monitor = std::make_shared<Monitor>(config.port);
  auto task = std::make_shared<SerialTask>(executor, channel, pending, std::move(config), framing,
                                           monitor, options);
  SerialTask::spawn(task);
  auto handle = std::shared_ptr<ClientHandle>(
      new ClientHandle(channel, pending, timeout_ms, task, std::move(monitor)));
  handle->one_at_a_time_ = true;
  return handle;
}

}  // namespace tessaly::engine
