// Reads sent again after a time-out (opt-in, ClientHandle::set_retries): which requests may be
// repeated, and the copy of one that is kept for it.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "client/client_core.hpp"
#include "python/client/requests.hpp"

namespace tessaly::py {

// Whether a request of `id` changes nothing on the device, so that a second copy of it (the first
// may have arrived, its answer lost) does no harm. Writes, read-write, mask-write, diagnostics
// (some of its sub-functions clear counters or restart) and raw requests are never repeated.
constexpr bool repeatable(OperationId id) {
  switch (id) {
    case OperationId::ReadCoils:
    case OperationId::ReadDiscreteInputs:
    case OperationId::ReadHoldingRegisters:
    case OperationId::ReadInputRegisters:
    case OperationId::ReadFifoQueue:
    case OperationId::ReadFileRecord:
    case OperationId::ReadExceptionStatus:
    case OperationId::GetEventCounter:
    case OperationId::GetCommEventLog:
    case OperationId::ReportServerId:
    case OperationId::GetDeviceIdentification:
      return true;
    default:
      return false;
  }
}

// A request kept to be sent again when an attempt times out.
class Retry {
 public:
  Retry(std::shared_ptr<engine::ClientHandle> handle, const core::Request& request,
        unsigned attempts, std::function<void()> ready)
      : handle_(std::move(handle)),
        request_(request),
        attempts_(attempts),
        ready_(std::move(ready)) {}

  // The next attempt's call (its submit error if it could not be queued); nullopt when no
  // attempt is left.
  std::optional<engine::ClientResult<engine::Call>> again() {
    if (attempt_ >= attempts_) return std::nullopt;
    ++attempt_;
    handle_->monitor()->retrying(request_.unit, attempt_, attempts_);
    core::Request copy = request_;
    if (ready_) return handle_->submit(std::move(copy), ready_);
    return handle_->submit_blocking(std::move(copy));
  }

 private:
  std::shared_ptr<engine::ClientHandle> handle_;
  core::Request request_;
  unsigned attempt_ = 1;
  unsigned attempts_;
  std::function<void()> ready_;  // asyncio: the future's callback, the same for every attempt
};

// A Retry for `request` of `id` when the transport repeats reads and this is one; otherwise
// nothing (nothing is copied).
inline std::unique_ptr<Retry> retry_for(OperationId id,
                                        const std::shared_ptr<engine::ClientHandle>& handle,
                                        const core::Request& request,
                                        const std::function<void()>& ready = {}) {
  if (!repeatable(id)) return nullptr;
  const unsigned retries = handle->retries();
  if (retries == 0) return nullptr;
  return std::make_unique<Retry>(handle, request, retries + 1, ready);
}

inline bool timed_out(const engine::ClientResult<core::ClientResponse>& answer) {
  return !answer && answer.error().kind == engine::ClientErrorKind::RequestTimedOut;
}

}  // namespace tessaly::py
