// The handle's TCP constructor.
#include "client/tcp_task.hpp"
#include "runtime/runtime.hpp"

namespace tessaly::engine {

std::shared_ptr<ClientHandle> ClientHandle::create_tcp(std::string host, std::uint16_t port,
                                                       std::uint64_t timeout_ms) {
  TaskExecutor executor = asio::make_strand(runtime());
  auto channel = std::make_shared<CommandChannel>(executor, kTcpChannelCapacity);
  auto pending = std::make_shared<LatestValue<std::size_t>>();
  auto task = std::make_shared<TcpTask>(executor, channel, pending, std::move(host), port);
  TcpTask::spawn(task);
  return std::shared_ptr<ClientHandle>(
      new ClientHandle(channel, pending, timeout_ms, std::move(task)));
}

}  // namespace tessaly::engine
