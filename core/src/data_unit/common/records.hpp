// The records exchanged between the engines and the protocol core: requests (one record for
// both directions), client responses and the forms of server responses.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "data_unit/common/buffer.hpp"
#include "data_unit/common/pdu.hpp"
#include "data_unit/common/runs.hpp"
#include "models/coil/model.hpp"
#include "models/diagnostic/model.hpp"
#include "models/discrete_input/model.hpp"
#include "models/fifo_queue/model.hpp"
#include "models/register/model.hpp"

namespace tessaly::core {

using PduData = FixedVec<std::uint8_t, kPduDataCapacity>;

// The two MEI types of function 0x2B that the core knows.
inline constexpr std::uint8_t kMeiCanOpen = 0x0D;
inline constexpr std::uint8_t kMeiDeviceIdentification = 0x0E;

// Every record names the function it is sent with in `kFunction`. The exceptions answer several
// functions: the runs (Coils, Registers, DiscreteInputs, FifoQueue) that responses share with the
// value models, and the server responses that carry the function as a field.
template <typename Body>
constexpr auto function_codes_of() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::uint8_t, sizeof...(I)>{
        to_byte(std::variant_alternative_t<I, Body>::kFunction)...};
  }(std::make_index_sequence<std::variant_size_v<Body>>{});
}

// A PDU of any function (1..127) with its data as it stands, for requests whose function the
// core need not know. Its function is a field, so kFunction is 0 and function_code_of reads it.
struct RawPdu {
  static constexpr FunctionCode kFunction = FunctionCode{0};
  std::uint8_t function;
  PduData data;
};

// A request, as a client builds and encodes it and as a server decodes and serves it. The values
// of multiple writes are held as the wire carries them (`RunBytes`), read through RegisterRun
// and CoilRun and packed only by the core.
struct Request {
  struct ReadCoils {
    static constexpr FunctionCode kFunction = FunctionCode::ReadCoils;
    std::uint16_t address, quantity;
  };
  struct ReadDiscreteInputs {
    static constexpr FunctionCode kFunction = FunctionCode::ReadDiscreteInputs;
    std::uint16_t address, quantity;
  };
  struct ReadHoldingRegisters {
    static constexpr FunctionCode kFunction = FunctionCode::ReadHoldingRegisters;
    std::uint16_t address, quantity;
  };
  struct ReadInputRegisters {
    static constexpr FunctionCode kFunction = FunctionCode::ReadInputRegisters;
    std::uint16_t address, quantity;
  };
  struct WriteSingleCoil {
    static constexpr FunctionCode kFunction = FunctionCode::WriteSingleCoil;
    std::uint16_t address;
    CoilState state;
  };
  struct WriteSingleRegister {
    static constexpr FunctionCode kFunction = FunctionCode::WriteSingleRegister;
    std::uint16_t address, value;
  };
  struct WriteMultipleCoils {
    static constexpr FunctionCode kFunction = FunctionCode::WriteMultipleCoils;
    std::uint16_t address, quantity;
    RunBytes bytes;  // the states, packed
    CoilRun values() const { return CoilRun(bytes.view(), quantity); }
  };
  struct WriteMultipleRegisters {
    static constexpr FunctionCode kFunction = FunctionCode::WriteMultipleRegisters;
    std::uint16_t address, quantity;
    RunBytes bytes;  // the values, big-endian
    RegisterRun values() const { return RegisterRun(bytes.view()); }
  };
  struct MaskWriteRegister {
    static constexpr FunctionCode kFunction = FunctionCode::MaskWriteRegister;
    std::uint16_t address, and_mask, or_mask;
  };
  struct ReadWriteMultipleRegisters {
    static constexpr FunctionCode kFunction = FunctionCode::ReadWriteMultipleRegisters;
    std::uint16_t read_address, read_quantity, write_address, write_quantity;
    RunBytes bytes;  // the values written, big-endian
    RegisterRun values() const { return RegisterRun(bytes.view()); }
  };
  struct ReadExceptionStatus {
    static constexpr FunctionCode kFunction = FunctionCode::ReadExceptionStatus;
  };
  // The data words after the sub-function, big-endian: a client may send any number of them, a
  // device answers from the first (`word`).
  struct Diagnostics {
    static constexpr FunctionCode kFunction = FunctionCode::Diagnostics;
    std::uint16_t sub_function;
    RunBytes data;
    RegisterRun values() const { return RegisterRun(data.view()); }
    std::uint16_t word() const { return data.size >= 2 ? read_u16(data.view(), 0) : 0; }
  };
  struct GetCommEventCounter {
    static constexpr FunctionCode kFunction = FunctionCode::GetCommEventCounter;
  };
  struct GetCommEventLog {
    static constexpr FunctionCode kFunction = FunctionCode::GetCommEventLog;
  };
  struct ReportServerId {
    static constexpr FunctionCode kFunction = FunctionCode::ReportServerId;
  };
  // Any MEI type with its data; read device identification is MEI type 0x0E with the read
  // device id code and the object id (see read_device_identification).
  struct EncapsulatedInterfaceTransport {
    static constexpr FunctionCode kFunction = FunctionCode::EncapsulatedInterfaceTransport;
    std::uint8_t mei_type;
    PduData data;
  };
  struct ReadFifoQueue {
    static constexpr FunctionCode kFunction = FunctionCode::ReadFifoQueue;
    std::uint16_t pointer_address;
  };
  struct ReadFileRecord : FileReadList {
    static constexpr FunctionCode kFunction = FunctionCode::ReadFileRecord;
  };
  struct WriteFileRecord : FileWriteList {
    static constexpr FunctionCode kFunction = FunctionCode::WriteFileRecord;
  };
  // Any function (1..127) with its data as it stands: a caller's vendor codes and experiments,
  // and a function the core does not name, decoded only for applications that serve it.
  using Raw = RawPdu;

  // The order of the alternatives is the kind of a request (HandlerOverrides, the Python
  // handlers' table).
  using Body = std::variant<ReadCoils, ReadDiscreteInputs, ReadHoldingRegisters, ReadInputRegisters,
                            WriteSingleCoil, WriteSingleRegister, WriteMultipleCoils,
                            WriteMultipleRegisters, MaskWriteRegister, ReadWriteMultipleRegisters,
                            ReadExceptionStatus, Diagnostics, GetCommEventCounter, GetCommEventLog,
                            ReportServerId, EncapsulatedInterfaceTransport, ReadFifoQueue,
                            ReadFileRecord, WriteFileRecord, Raw>;

  UnitId unit = 1;
  Body body;
  TransactionId transaction_id = 0;  // of a request a server received (0 on serial lines)
};

static_assert(std::is_same_v<PduData, decltype(FileWriteList::request)>);

// The builders of the requests whose values are packed (the caller's values are copied into
// the record once). Quantities are checked where the request is encoded, not here.
// Errors: InvalidQuantity for no states or more than kMaxBitRun (2000), as for a run of coils.
Result<Request::WriteMultipleCoils> write_coils_request(std::uint16_t address,
                                                        std::span<const CoilState> states);
// Errors (all three): BufferTooSmall past kWordListCapacity (252) values.
Result<Request::WriteMultipleRegisters> write_registers_request(
    std::uint16_t address, std::span<const std::uint16_t> values);
Result<Request::ReadWriteMultipleRegisters> read_write_request(
    std::uint16_t read_address, std::uint16_t read_quantity, std::uint16_t write_address,
    std::span<const std::uint16_t> values);
Result<Request::Diagnostics> diagnostics_request(std::uint16_t sub_function,
                                                 std::span<const std::uint16_t> data);
// Read device identification: the read device id code (1..4) and the object to start at.
Request::EncapsulatedInterfaceTransport read_device_identification(std::uint8_t code,
                                                                   std::uint8_t object_id = 0);

struct ClientResponse {
  struct InputRegisters {
    static constexpr FunctionCode kFunction = FunctionCode::ReadInputRegisters;
    Registers run;
  };
  struct SingleRegister {
    static constexpr FunctionCode kFunction = FunctionCode::WriteSingleRegister;
    std::uint16_t address, value;
  };
  struct MaskWriteRegister {
    static constexpr FunctionCode kFunction = FunctionCode::MaskWriteRegister;
  };
  struct ExceptionStatus {
    static constexpr FunctionCode kFunction = FunctionCode::ReadExceptionStatus;
    std::uint8_t status;
  };
  struct Diagnostics {
    static constexpr FunctionCode kFunction = FunctionCode::Diagnostics;
    std::uint16_t sub_function;
    FixedVec<std::uint16_t, 126> data;
  };
  struct CommEventCounter {
    static constexpr FunctionCode kFunction = FunctionCode::GetCommEventCounter;
    std::uint16_t status, event_count;
  };
  struct CommEventLog {
    static constexpr FunctionCode kFunction = FunctionCode::GetCommEventLog;
    std::uint16_t status, event_count, message_count;
    PduData events;
  };
  struct ServerId {
    static constexpr FunctionCode kFunction = FunctionCode::ReportServerId;
    PduData bytes;
  };
  struct FileRecordRead {
    static constexpr FunctionCode kFunction = FunctionCode::ReadFileRecord;
    FileReadResponse records;
  };
  struct FileRecordWritten {
    static constexpr FunctionCode kFunction = FunctionCode::WriteFileRecord;
  };
  struct DeviceIdentification {
    static constexpr FunctionCode kFunction = FunctionCode::EncapsulatedInterfaceTransport;
    std::uint8_t code;
    std::uint8_t conformity_level;
    bool more_follows;
    std::uint8_t next_object_id;
    ObjectIdClass next_object_class;
    std::uint8_t number_of_objects;
    PduData objects;  // id, length, value ... as received

    DeviceIdObjectIterator iterate() const {
      return DeviceIdObjectIterator(objects.view(), number_of_objects);
    }
  };
  struct EncapsulatedInterface {
    static constexpr FunctionCode kFunction = FunctionCode::EncapsulatedInterfaceTransport;
    std::uint8_t mei_type;
    PduData data;
  };
  // The answer to a raw request: the data after the function code, undecoded.
  struct Raw {
    static constexpr FunctionCode kFunction = FunctionCode{0};
    PduData data;
  };

  using Body = std::variant<Coils, Registers, InputRegisters, SingleRegister, MaskWriteRegister,
                            DiscreteInputs, FifoQueue, FileRecordRead, FileRecordWritten,
                            DeviceIdentification, EncapsulatedInterface, ExceptionStatus,
                            Diagnostics, CommEventCounter, CommEventLog, ServerId, Raw>;
  Body body;
};

// A decoded response frame: the response, or an error that belongs to this transaction.
struct TaggedResponse {
  TransactionId transaction_id = 0;  // 0 on serial lines
  UnitId unit = 0;
  Result<ClientResponse> response;
};

struct ServerResponse {
  struct ByteCounted {
    std::uint8_t function_code;
    ByteBuffer bytes;
  };
  struct CoilEcho {
    static constexpr FunctionCode kFunction = FunctionCode::WriteSingleCoil;
    std::uint16_t address, value;
  };
  struct RegisterEcho {
    static constexpr FunctionCode kFunction = FunctionCode::WriteSingleRegister;
    std::uint16_t address, value;
  };
  struct TwoFieldEcho {
    std::uint8_t function_code;
    std::uint16_t first, second;
  };
  struct MaskWriteEcho {
    static constexpr FunctionCode kFunction = FunctionCode::MaskWriteRegister;
    std::uint16_t address, and_mask, or_mask;
  };
  struct Exception {
    FunctionCode function;
    std::uint8_t code;
  };
  struct RawException {
    std::uint8_t function_code;
    std::uint8_t code;
  };
  // The answer to a raw request: its function code, then the application's bytes.
  struct RawAnswer {
    std::uint8_t function_code;
    PduData data;
  };
  struct Nothing {};
  struct StatusByte {
    std::uint8_t function_code;
    std::uint8_t value;
  };
  struct DiagnosticsEcho {
    static constexpr FunctionCode kFunction = FunctionCode::Diagnostics;
    std::uint16_t sub_function, data;
  };
  struct FifoData {
    static constexpr FunctionCode kFunction = FunctionCode::ReadFifoQueue;
    ByteBuffer bytes;
  };
  struct DeviceIdentification {
    static constexpr FunctionCode kFunction = FunctionCode::EncapsulatedInterfaceTransport;
    std::uint8_t code;
    std::uint8_t conformity_level;
    bool more_follows;
    std::uint8_t next_object_id;
    ByteBuffer objects;
  };
  struct FileRecordEcho {
    static constexpr FunctionCode kFunction = FunctionCode::WriteFileRecord;
    PduData request;
  };

  using Body = std::variant<Nothing, ByteCounted, CoilEcho, RegisterEcho, TwoFieldEcho,
                            MaskWriteEcho, Exception, RawException, StatusByte, DiagnosticsEcho,
                            FifoData, DeviceIdentification, FileRecordEcho, RawAnswer>;
  Body body;
};

}  // namespace tessaly::core
