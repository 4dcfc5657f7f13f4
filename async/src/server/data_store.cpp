// The data store's answers and the unit router.
#include "server/data_store.hpp"

#include <algorithm>
#include <variant>

#include "data_unit/common/payload.hpp"

namespace tessaly::engine {

namespace {

using core::Request;
using core::ServerResponse;

// Builds an exception answer that carries the request's own function code, so the reply names the
// function that failed. Callers choose the code: IllegalFunction when the store serves nothing for
// that function, IllegalDataAddress for a bad range or a missing item, and IllegalDataValue for
// malformed data.
ServerResponse exception(const Request& request, core::ExceptionCode code) {
  return ServerResponse{
      ServerResponse::Exception{static_cast<core::FunctionCode>(core::function_code_of(request)),
                                static_cast<std::uint8_t>(code)}};
}

ServerResponse illegal_address(const Request& request) {
  return exception(request, core::ExceptionCode::IllegalDataAddress);
}

// A read's answer: the values packed as the function carries them (coils as bits), built in
// place (an answer holds a 513-byte buffer).
ServerResponse packed_answer(std::uint8_t function, std::span<const std::uint16_t> values,
                             bool bits) {
  ServerResponse response{ServerResponse::ByteCounted{function, {}}};
  auto& bytes = std::get<ServerResponse::ByteCounted>(response.body).bytes;
  // `bits` chooses the packing. The coil and discrete-input reads pass true and go through
  // append_coils; register reads go through append_registers.
  if (bits)
    core::append_coils(bytes, values);
  else
    core::append_registers(bytes, values);
  return response;
}

// One value written by a single write, as a run of one.
struct OneValue {
  // Gives a single write the same size() and copy_to shape as RegisterRun and CoilRun, so
  // write_run and applied_of take it without a separate path.
  std::uint16_t value;
  std::size_t size() const { return 1; }
  // Writes only out[0], so callers must pass a span of exactly size() values.
  void copy_to(std::span<std::uint16_t> out) const { out[0] = value; }
};

}  // namespace

// sizes_ is kept in table order (coils, discrete inputs, holding registers, input registers), and
// every table starts zero-filled at its size.
DataStore::DataStore(DataStoreSizes sizes)
    : sizes_{sizes.coils, sizes.discrete_inputs, sizes.holding_registers, sizes.input_registers} {
  for (std::size_t i = 0; i < kTableCount; ++i) tables_[i].assign(sizes_[i], 0);
}

bool DataStore::read(Table table, std::size_t start, std::span<std::uint16_t> out) const {
  // The range is checked before any lock is taken; on failure, `out` is left untouched.
  if (!fits(table, start, out.size())) return false;
  read_into(table, start, out);
  return true;
}

bool DataStore::write(Table table, std::size_t start, std::span<const std::uint16_t> in) {
  if (!fits(table, start, in.size())) return false;
  // Bit tables store each value as 0 or 1, so writing 5 to a coil stores 1; register values are
  // stored as given. This path does not consult read_only, which only write_run, mask_write and
  // read_write check.
  const bool bits = table == Table::Coils || table == Table::DiscreteInputs;
  std::unique_lock lock(mutex_);
  auto at = values(table).begin() + static_cast<std::ptrdiff_t>(start);
  for (auto value : in) *at++ = bits ? (value != 0) : value;
  return true;
}

bool DataStore::set_fifo(std::uint16_t address, std::optional<std::vector<std::uint16_t>> values) {
  // The size limit is checked before locking. A queue over kMaxFifoCount is refused and the old
  // queue stays. An empty optional removes the queue, and a value replaces it whole.
  if (values && values->size() > core::kMaxFifoCount) return false;
  std::unique_lock lock(mutex_);
  if (values)
    fifos_[address] = std::move(*values);
  else
    fifos_.erase(address);
  return true;
}

std::optional<std::vector<std::uint16_t>> DataStore::fifo(std::uint16_t address) const {
  std::shared_lock lock(mutex_);
  auto found = fifos_.find(address);
  if (found == fifos_.end()) return std::nullopt;
  // Returns a copy taken under the shared lock, so later set_fifo calls do not change what the
  // caller holds.
  return found->second;
}

// Behaves like set_fifo but with no size limit. Record ranges are checked per request by holds.
void DataStore::set_file(std::uint16_t file_number,
                         std::optional<std::vector<std::uint16_t>> records) {
  std::unique_lock lock(mutex_);
  if (records)
    files_[file_number] = std::move(*records);
  else
    files_.erase(file_number);
}

std::optional<std::vector<std::uint16_t>> DataStore::file(std::uint16_t file_number) const {
  std::shared_lock lock(mutex_);
  auto found = files_.find(file_number);
  if (found == files_.end()) return std::nullopt;
  return found->second;
}

bool DataStore::set_identification(std::map<std::uint8_t, std::vector<std::uint8_t>> objects) {
  // Every value is checked before the lock. If any one exceeds kMaxObjectValue, the whole map is
  // refused and the old objects stay. An accepted map replaces all the objects held.
  for (const auto& [id, value] : objects)
    if (value.size() > kMaxObjectValue) return false;
  std::unique_lock lock(mutex_);
  objects_ = std::move(objects);
  return true;
}

// Read device identification: codes 1..3 stream the basic (0..2), regular (..0x7F) or extended
// (..0xFF) objects from the one asked for (from 0 when that one is not held), as many as one
// answer carries, saying where the next answer starts; code 4 reads one object.
std::optional<ServerResponse> DataStore::identify(const Request& request,
                                                  std::span<const std::uint8_t> data) const {
  // The shared lock is held for the whole answer, so the objects cannot change while one is being
  // streamed.
  std::shared_lock lock(mutex_);
  // An empty object map means the function is not served at all. It answers IllegalFunction before
  // the request's data is even looked at.
  if (objects_.empty()) return exception(request, core::ExceptionCode::IllegalFunction);
  // `data` holds the read code and then the object id. Anything other than exactly two bytes, or a
  // code outside 1..4, answers IllegalDataValue.
  if (data.size() != 2 || data[0] < 1 || data[0] > 4)
    return exception(request, core::ExceptionCode::IllegalDataValue);
  const std::uint8_t code = data[0];
  std::uint8_t first = data[1];
  const std::uint8_t last = code == 1 ? 0x02 : code == 2 ? 0x7F : 0xFF;
  // The level this device conforms to: the highest category it holds, with individual access.
  const std::uint8_t highest = objects_.rbegin()->first;
  const std::uint8_t conformity = highest >= 0x80 ? 0x83 : highest >= 0x03 ? 0x82 : 0x81;
  ServerResponse::DeviceIdentification answer{code, conformity, false, 0, {}};
  auto put = [&](std::uint8_t id, const std::vector<std::uint8_t>& value) {
    answer.objects.push(id);
    answer.objects.push(static_cast<std::uint8_t>(value.size()));
    answer.objects.append(value);
  };
  // Code 4 ignores the category limits: any held id is answered alone, and an id that is not held
  // answers IllegalDataAddress.
  if (code == 4) {
    auto found = objects_.find(first);
    if (found == objects_.end()) return illegal_address(request);
    put(found->first, found->second);
    return ServerResponse{answer};
  }
  // A start that is past the category's last id, or that is not held, restarts the stream at 0.
  // For example, code 1 asking from 0x05 restarts at 0.
  if (first > last || !objects_.contains(first)) first = 0;
  constexpr std::size_t kRoom = core::kPduCapacity - 7;  // after the answer's fixed fields
  std::size_t used = 0;
  // Each object costs two bytes (id and length) plus its value. The first object that would not
  // fit stops the stream and becomes next_object_id, so the client asks again from there. The loop
  // also stops at the first id beyond `last`.
  for (auto it = objects_.lower_bound(first); it != objects_.end() && it->first <= last; ++it) {
    if (used + 2 + it->second.size() > kRoom) {
      answer.more_follows = true;
      answer.next_object_id = it->first;
      break;
    }
    put(it->first, it->second);
    used += 2 + it->second.size();
  }
  return ServerResponse{answer};
}

void DataStore::set_observer(Observer observer) {
  std::lock_guard guard(observer_mutex_);
  // An empty observer clears the current one. Holding it in a shared_ptr lets tell call its own
  // copy after dropping observer_mutex_. observed_ lets the write paths skip copying values when
  // nobody listens.
  observer_ = observer ? std::make_shared<Observer>(std::move(observer)) : nullptr;
  observed_.store(observer_ != nullptr, std::memory_order_relaxed);
}

void DataStore::set_read_only(Table table, bool read_only) {
  // Relaxed ordering is used: each write reads the flag once and needs no ordering with other
  // data.
  read_only_[index(table)].store(read_only, std::memory_order_relaxed);
}

bool DataStore::read_only(Table table) const {
  return read_only_[index(table)].load(std::memory_order_relaxed);
}

void DataStore::tell(Table table, std::uint16_t address, std::vector<std::uint16_t> written) {
  std::shared_ptr<Observer> observer;
  {
    std::lock_guard guard(observer_mutex_);
    // The pointer is copied under the mutex and the call is made outside it. An observer that
    // calls set_observer therefore does not deadlock on the non-recursive mutex, and an observer
    // replaced meanwhile still finishes this call.
    observer = observer_;
  }
  if (observer) (*observer)(table, address, std::move(written));
}

ServerResponse DataStore::read_run(const Request& request, Table table, std::uint16_t address,
                                   std::uint16_t quantity, bool bits) const {
  // Precondition: quantity is at most kMaxBitRun, the size of the stack copy below. The values are
  // copied under the shared lock in read_into and packed after that lock is released.
  if (!fits(table, address, quantity)) return illegal_address(request);
  std::array<std::uint16_t, core::kMaxBitRun> copy;
  const std::span<std::uint16_t> out(copy.data(), quantity);
  read_into(table, address, out);
  return packed_answer(core::function_code_of(request), out, bits);
}

template <typename Run>
std::optional<DataStore::Applied> DataStore::applied_of(Table table, std::uint16_t address,
                                                        const Run& run) const {
  // Returns nothing when no observer is set, so unobserved writes skip the copy. The flag is read
  // after the write, so an observer set during a write may or may not hear of it.
  if (!observed_.load(std::memory_order_relaxed)) return std::nullopt;
  std::vector<std::uint16_t> written(run.size());
  run.copy_to(written);
  return Applied{table, address, std::move(written)};
}

// `run` is a RegisterRun, a CoilRun or one value: what the request wrote, read off its bytes.
template <typename Run>
DataStore::Answer DataStore::write_run(const Request& request, Table table,
                                       std::uint16_t address, const Run& run,
                                       std::optional<Applied>& applied) {
  // A read-only table and a range outside the table both answer IllegalDataAddress, and neither
  // changes anything.
  if (read_only(table) || !fits(table, address, run.size())) return illegal_address(request);
  {
    std::unique_lock lock(mutex_);
    run.copy_to(std::span<std::uint16_t>(values(table)).subspan(address, run.size()));
  }
  // `applied` is filled after the exclusive lock is released. handle then passes it to tell, so
  // the observer never runs under the data lock.
  applied = applied_of(table, address, run);
  return core::write_echo(request);
}

DataStore::Answer DataStore::mask_write(const Request& request,
                                        const Request::MaskWriteRegister& r,
                                        std::optional<Applied>& applied) {
  const Table table = Table::HoldingRegisters;
  if (read_only(table) || !fits(table, r.address, 1)) return illegal_address(request);
  std::uint16_t result;
  {
    std::unique_lock lock(mutex_);
    auto& value = values(table)[r.address];
    // Bits set in and_mask keep their value; the other bits take or_mask's. For example, a value
    // of 0x12 with and 0xF2 and or 0x25 gives 0x12 | (0x25 & 0xFF0D) = 0x12 | 0x05 = 0x17.
    value = static_cast<std::uint16_t>((value & r.and_mask) | (r.or_mask & ~r.and_mask));
    result = value;
  }
  // The observer receives the resulting register value, not the masks.
  applied = applied_of(table, r.address, OneValue{result});
  return core::write_echo(request);
}

// The write comes first, and the read sees it, as one change.
DataStore::Answer DataStore::read_write(const Request& request,
                                        const Request::ReadWriteMultipleRegisters& r,
                                        std::optional<Applied>& applied) {
  const Table table = Table::HoldingRegisters;
  const core::RegisterRun written = r.values();
  // Both ranges are checked before anything is written, so a bad read range leaves the write
  // undone too.
  if (read_only(table) || !fits(table, r.write_address, written.size()) ||
      !fits(table, r.read_address, r.read_quantity))
    return illegal_address(request);
  // Precondition: read_quantity is at most kMaxRegisterRun, the size of this copy.
  std::array<std::uint16_t, core::kMaxRegisterRun> copy;
  const std::span<std::uint16_t> out(copy.data(), r.read_quantity);
  {
    std::unique_lock lock(mutex_);
    const std::span<std::uint16_t> table_values(values(table));
    written.copy_to(table_values.subspan(r.write_address, written.size()));
    // Because the read follows the write under one exclusive lock, overlapping ranges return the
    // new values. For example, writing two values at 10 and reading from 11 returns the second
    // written value first.
    std::copy_n(table_values.begin() + r.read_address, out.size(), out.begin());
  }
  applied = applied_of(table, r.write_address, written);
  return packed_answer(core::function_code_of(request), out, false);
}

DataStore::Answer DataStore::read_files(const Request& request,
                                        const Request::ReadFileRecord& r) const {
  std::shared_lock lock(mutex_);
  // With no files held, the function is not served at all.
  if (files_.empty()) return exception(request, core::ExceptionCode::IllegalFunction);
  ServerResponse::ByteCounted out{core::function_code_of(request), {}};
  for (const auto& sub : r.items.view()) {
    // Any sub-request outside its file fails the whole read with IllegalDataAddress; nothing
    // partial is answered.
    if (!holds(sub.file_number, sub.record_number, sub.record_length))
      return illegal_address(request);
    const auto& records = files_.find(sub.file_number)->second;
    // The length byte counts the reference type plus two bytes per record word. For example,
    // record_length 3 gives 7.
    out.bytes.push(static_cast<std::uint8_t>(1 + 2 * sub.record_length));
    out.bytes.push(core::kFileReferenceType);
    const auto words = std::span<const std::uint16_t>(records).subspan(sub.record_number,
                                                                       sub.record_length);
    if (!core::append_registers(out.bytes, words)) out.bytes.size = out.bytes.kCapacity;
  }
  // More than one answer carries (its byte count is one byte): a value it cannot serve.
  if (out.bytes.size > 245) return exception(request, core::ExceptionCode::IllegalDataValue);
  return ServerResponse{out};
}

// Every sub-request is checked before any is applied: one change, or none.
DataStore::Answer DataStore::write_files(const Request& request,
                                         const Request::WriteFileRecord& r) {
  // The exclusive lock is taken before the checks, so no other change can slip in between checking
  // and applying.
  std::unique_lock lock(mutex_);
  if (files_.empty()) return exception(request, core::ExceptionCode::IllegalFunction);
  for (const auto& sub : r.items.view())
    if (!holds(sub.file_number, sub.record_number, sub.record_length))
      return illegal_address(request);
  for (const auto& sub : r.items.view()) {
    auto& records = files_.find(sub.file_number)->second;
    r.run_of(sub).copy_to(
        std::span<std::uint16_t>(records).subspan(sub.record_number, sub.record_length));
  }
  // A successful write answers with an echo of the request.
  return ServerResponse{ServerResponse::FileRecordEcho{r.request}};
}

// A store given no queues holds none: the function is not served at all.
DataStore::Answer DataStore::read_fifo(const Request& request,
                                       const Request::ReadFifoQueue& r) const {
  std::shared_lock lock(mutex_);
  // Same rule as read_files: a store with no queues does not serve the function.
  if (fifos_.empty()) return exception(request, core::ExceptionCode::IllegalFunction);
  auto found = fifos_.find(r.pointer_address);
  if (found == fifos_.end()) return illegal_address(request);
  auto payload = core::fifo_payload(found->second);
  // A queue that fifo_payload cannot form into an answer is answered IllegalDataAddress, like a
  // missing one.
  if (!payload) return illegal_address(request);
  return ServerResponse{ServerResponse::FifoData{*payload}};
}

DataStore::Answer DataStore::answer(Request& request, std::optional<Applied>& applied) {
  using Q = core::Request;
  // Dispatches on the request's alternative. Only write paths that succeed while an observer is
  // set fill `applied`. Unlisted alternatives, including Raw, and MEI types other than device
  // identification answer IllegalFunction.
  return std::visit(
      [&](auto& r) -> Answer {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Q::ReadCoils>)
          return read_run(request, Table::Coils, r.address, r.quantity, true);
        else if constexpr (std::is_same_v<T, Q::ReadDiscreteInputs>)
          return read_run(request, Table::DiscreteInputs, r.address, r.quantity, true);
        else if constexpr (std::is_same_v<T, Q::ReadHoldingRegisters>)
          return read_run(request, Table::HoldingRegisters, r.address, r.quantity, false);
        else if constexpr (std::is_same_v<T, Q::ReadInputRegisters>)
          return read_run(request, Table::InputRegisters, r.address, r.quantity, false);
        else if constexpr (std::is_same_v<T, Q::WriteSingleCoil>)
          return write_run(request, Table::Coils, r.address,
                           OneValue{static_cast<std::uint16_t>(r.state == core::CoilState::On)},
                           applied);
        else if constexpr (std::is_same_v<T, Q::WriteSingleRegister>)
          return write_run(request, Table::HoldingRegisters, r.address, OneValue{r.value}, applied);
        else if constexpr (std::is_same_v<T, Q::WriteMultipleCoils>)
          return write_run(request, Table::Coils, r.address, r.values(), applied);
        else if constexpr (std::is_same_v<T, Q::WriteMultipleRegisters>)
          return write_run(request, Table::HoldingRegisters, r.address, r.values(), applied);
        else if constexpr (std::is_same_v<T, Q::MaskWriteRegister>)
          return mask_write(request, r, applied);
        else if constexpr (std::is_same_v<T, Q::ReadWriteMultipleRegisters>)
          return read_write(request, r, applied);
        else if constexpr (std::is_same_v<T, Q::EncapsulatedInterfaceTransport>)
          return r.mei_type == core::kMeiDeviceIdentification
                     ? identify(request, r.data.view())
                     : exception(request, core::ExceptionCode::IllegalFunction);
        else if constexpr (std::is_same_v<T, Q::ReadFileRecord>)
          return read_files(request, r);
        else if constexpr (std::is_same_v<T, Q::WriteFileRecord>)
          return write_files(request, r);
        else if constexpr (std::is_same_v<T, Q::ReadFifoQueue>)
          return read_fifo(request, r);
        else
          return exception(request, core::ExceptionCode::IllegalFunction);
      },
      request.body);
}

// Answers at once and ignores the Done callback. The observer is told after every data lock has
// been released, and the answer is returned after the observer has run.
std::optional<ServerResponse> DataStore::handle(Request& request, Done) {
  std::optional<Applied> applied;
  auto answered = answer(request, applied);
  if (applied) tell(applied->table, applied->address, std::move(applied->values));
  return answered;
}

void DataStore::read_into(Table table, std::size_t start, std::span<std::uint16_t> out) const {
  // The caller has already checked the range with fits. The shared lock lets concurrent reads copy
  // side by side.
  std::shared_lock lock(mutex_);
  std::copy_n(values(table).begin() + static_cast<std::ptrdiff_t>(start), out.size(), out.begin());
}

bool UnitRouter::takes_raw() const {
  // True when any routed unit's application takes raw requests. Empty slots are skipped.
  return std::any_of(units_.begin(), units_.end(), [](const auto& application) {
    return application && application->takes_raw();
  });
}

std::optional<ServerResponse> UnitRouter::handle(Request& request, Done done) {
  auto& application = units_[request.unit];
  // A unit whose application serves no unnamed functions drops them, as it would alone.
  if (!application ||
      (std::holds_alternative<Request::Raw>(request.body) && !application->takes_raw()))
    return ServerResponse{ServerResponse::Nothing{}};
  return application->handle(request, std::move(done));
}

void UnitRouter::on_exception(core::TransactionId transaction_id, core::UnitId unit,
                              std::uint8_t function_code, std::uint8_t exception_code) {
  // Forwarded only when the unit is within units_ and has an application; otherwise the call is
  // ignored.
  if (unit < units_.size() && units_[unit])
    units_[unit]->on_exception(transaction_id, unit, function_code, exception_code);
}

Units UnitRouter::units() const {
  // Sets one bit per unit that has an application. For example, applications at units 1 and 17 set
  // bits 1 and 17.
  std::bitset<256> set;
  for (std::size_t unit = 0; unit < units_.size(); ++unit)
    if (units_[unit]) set.set(unit);
  return Units(set);
}

}  // namespace tessaly::engine
