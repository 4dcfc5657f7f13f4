// A ready server application: four tables of values answered entirely in C++, so a server built
// on it never takes the interpreter lock, and several unit ids routed to their applications.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <variant>
#include <vector>

#include "server/session.hpp"

namespace tessaly::engine {

enum class Table : std::uint8_t { Coils, DiscreteInputs, HoldingRegisters, InputRegisters };
inline constexpr std::size_t kTableCount = 4;
inline constexpr std::size_t kMaxTableSize = 65536;

struct DataStoreSizes {
  std::size_t coils = 0, discrete_inputs = 0, holding_registers = 0, input_registers = 0;
};

// Coils and discrete inputs hold 0 or 1 per address, registers their value. Every request sees
// the tables wholly before or wholly after any other request's or the owner's change: one lock
// guards them, shared by reads. Addresses past a table's end answer exception 2; a table made
// read-only answers writes with exception 2 too, as for an address that cannot be written.
class DataStore : public ServerApplication {
 public:
  // Told of each write a client made, once it is applied: the table, the first address and the
  // values written (coils as 0 and 1). Runs on the thread that answered, after the answer is
  // made; it must be short and must not block (hand the work on).
  using Observer = std::function<void(Table, std::uint16_t, std::vector<std::uint16_t>)>;

  explicit DataStore(DataStoreSizes sizes);

  std::optional<core::ServerResponse> handle(core::Request& request, Done done) override;
  void on_exception(core::TransactionId, core::UnitId, std::uint8_t, std::uint8_t) override {}

  std::size_t size(Table table) const { return sizes_[index(table)]; }
  // Copies `out.size()` values from `start`; false (nothing copied) past the table's end.
  bool read(Table table, std::size_t start, std::span<std::uint16_t> out) const;
  // Writes `values` from `start` as one change; false (nothing written) past the table's end.
  // Coils take any non-zero value as 1. The observer is not told: it hears clients.
  bool write(Table table, std::size_t start, std::span<const std::uint16_t> values);

  // Runs `change` on `count` values from `start` as one change; false past the table's end.
  template <typename F>
  bool update(Table table, std::size_t start, std::size_t count, F&& change) {
    if (!fits(table, start, count)) return false;
    std::unique_lock lock(mutex_);
    change(std::span<std::uint16_t>(values(table).data() + start, count));
    return true;
  }

  // The FIFO queue a client reads at `address` (function 24): at most 31 values; nullopt
  // removes it. False (nothing changed) for more values. A queue no one set answers exception 2.
  bool set_fifo(std::uint16_t address, std::optional<std::vector<std::uint16_t>> values);
  std::optional<std::vector<std::uint16_t>> fifo(std::uint16_t address) const;

  // The device-identification objects (function 43 / MEI 14) by object id, each value at most
  // kMaxObjectValue bytes; an empty map serves none (exception 1). False (nothing changed) for a
  // longer value.
  static constexpr std::size_t kMaxObjectValue = 244;
  bool set_identification(std::map<std::uint8_t, std::vector<std::uint8_t>> objects);

  // The records of file `file_number` (functions 20 and 21), record n at index n; nullopt
  // removes the file. A store with no file answers those functions with exception 1; a file or
  // record it does not hold, exception 2. Clients' writes change the records in place.
  void set_file(std::uint16_t file_number, std::optional<std::vector<std::uint16_t>> records);
  std::optional<std::vector<std::uint16_t>> file(std::uint16_t file_number) const;

  void set_observer(Observer observer);
  void set_read_only(Table table, bool read_only);
  bool read_only(Table table) const;

 private:
  static std::size_t index(Table table) { return static_cast<std::size_t>(table); }
  std::vector<std::uint16_t>& values(Table table) { return tables_[index(table)]; }
  const std::vector<std::uint16_t>& values(Table table) const { return tables_[index(table)]; }
  bool fits(Table table, std::size_t start, std::size_t count) const {
    return start + count <= sizes_[index(table)];
  }
  void tell(Table table, std::uint16_t address, std::vector<std::uint16_t> values);
  void read_into(Table table, std::size_t start, std::span<std::uint16_t> out) const;

  std::array<std::size_t, kTableCount> sizes_;
  // One word per address in every table: a coil read packs bits as it copies.
  std::array<std::vector<std::uint16_t>, kTableCount> tables_;
  std::array<std::atomic<bool>, kTableCount> read_only_{};
  std::map<std::uint16_t, std::vector<std::uint16_t>> fifos_;  // under mutex_
  std::map<std::uint8_t, std::vector<std::uint8_t>> objects_;  // under mutex_
  std::map<std::uint16_t, std::vector<std::uint16_t>> files_;  // under mutex_
  // Whether file `file_number` holds `length` records from `record` (lock held).
  bool holds(std::uint16_t file_number, std::uint16_t record, std::uint16_t length) const {
    auto found = files_.find(file_number);
    return found != files_.end() && std::size_t{record} + length <= found->second.size();
  }
  std::optional<core::ServerResponse> identify(const core::Request& request,
                                               std::span<const std::uint8_t> data) const;

  // The answers, one kind of request each (data_store.cpp). A write applied sets `applied`: the
  // observer is told of it once the answer is made.
  struct Applied {
    Table table;
    std::uint16_t address;
    std::vector<std::uint16_t> values;
  };
  using Request = core::Request;
  using Answer = std::optional<core::ServerResponse>;
  core::ServerResponse read_run(const Request& request, Table table, std::uint16_t address,
                                std::uint16_t quantity, bool bits) const;
  template <typename Run>
  Answer write_run(const Request& request, Table table, std::uint16_t address, const Run& run,
                   std::optional<Applied>& applied);
  // What the observer is to be told of a write: nothing when there is none to tell.
  template <typename Run>
  std::optional<Applied> applied_of(Table table, std::uint16_t address, const Run& run) const;
  Answer mask_write(const Request& request, const Request::MaskWriteRegister& r,
                    std::optional<Applied>& applied);
  Answer read_write(const Request& request, const Request::ReadWriteMultipleRegisters& r,
                    std::optional<Applied>& applied);
  Answer read_files(const Request& request, const Request::ReadFileRecord& r) const;
  Answer write_files(const Request& request, const Request::WriteFileRecord& r);
  Answer read_fifo(const Request& request, const Request::ReadFifoQueue& r) const;
  Answer answer(Request& request, std::optional<Applied>& applied);

  mutable std::shared_mutex mutex_;
  std::mutex observer_mutex_;
  std::shared_ptr<Observer> observer_;
  std::atomic<bool> observed_{false};  // whether observer_ is set: writes copy values only then
};

// An application whose chosen requests (by their kind, the index of their alternative in
// Request::Body) go to `overrides`, and all others to `base`: a data store with some of
// its answers written in Python.
class HandlerOverrides : public ServerApplication {
 public:
  using Kinds = std::bitset<std::variant_size_v<core::Request::Body>>;
  HandlerOverrides(std::shared_ptr<ServerApplication> base,
                   std::shared_ptr<ServerApplication> overrides, Kinds kinds)
      : base_(std::move(base)), overrides_(std::move(overrides)), kinds_(kinds) {}
  std::optional<core::ServerResponse> handle(core::Request& request, Done done) override {
    auto& target = kinds_.test(request.body.index()) ? overrides_ : base_;
    return target->handle(request, std::move(done));
  }
  void on_exception(core::TransactionId transaction_id, core::UnitId unit,
                    std::uint8_t function_code, std::uint8_t exception_code) override {
    base_->on_exception(transaction_id, unit, function_code, exception_code);
  }
  bool takes_raw() const override {
    return kinds_.test(std::variant_size_v<core::Request::Body> - 1) &&
           overrides_->takes_raw();
  }

 private:
  std::shared_ptr<ServerApplication> base_;
  std::shared_ptr<ServerApplication> overrides_;
  Kinds kinds_;
};

// Several unit ids behind one server, each answered by its own application.
class UnitRouter : public ServerApplication {
 public:
  // Applications by unit id (0..247); a unit without one is never asked.
  explicit UnitRouter(std::array<std::shared_ptr<ServerApplication>, 248> units)
      : units_(std::move(units)) {}
  std::optional<core::ServerResponse> handle(core::Request& request, Done done) override;
  void on_exception(core::TransactionId transaction_id, core::UnitId unit,
                    std::uint8_t function_code, std::uint8_t exception_code) override;
  bool takes_raw() const override;
  // The units the session should hand on.
  Units units() const;

 private:
  std::array<std::shared_ptr<ServerApplication>, 248> units_;
};

}  // namespace tessaly::engine
