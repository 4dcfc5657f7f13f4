// The records exchanged between the engines and the protocol core: client requests and
// responses, server requests and the forms of server responses.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <variant>

#include "data_unit/common/buffer.hpp"
#include "data_unit/common/pdu.hpp"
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

struct ClientRequest {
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
    std::uint16_t address;
    Coils coils;
  };
  struct WriteMultipleRegisters {
    static constexpr FunctionCode kFunction = FunctionCode::WriteMultipleRegisters;
    std::uint16_t address;
    WordList values;
  };
  struct MaskWriteRegister {
    static constexpr FunctionCode kFunction = FunctionCode::MaskWriteRegister;
    std::uint16_t address, and_mask, or_mask;
  };
  struct ReadWriteMultipleRegisters {
    static constexpr FunctionCode kFunction = FunctionCode::ReadWriteMultipleRegisters;
    std::uint16_t read_address, read_quantity, write_address;
    WordList values;
  };
  struct ReadExceptionStatus {
    static constexpr FunctionCode kFunction = FunctionCode::ReadExceptionStatus;
  };
  struct Diagnostics {
    static constexpr FunctionCode kFunction = FunctionCode::Diagnostics;
    std::uint16_t sub_function;
    WordList data;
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
  struct ReadFileRecord {
    static constexpr FunctionCode kFunction = FunctionCode::ReadFileRecord;
    FileReadList list;
  };
  struct WriteFileRecord {
    static constexpr FunctionCode kFunction = FunctionCode::WriteFileRecord;
    FileWriteList list;
  };
  struct ReadFifoQueue {
    static constexpr FunctionCode kFunction = FunctionCode::ReadFifoQueue;
    std::uint16_t pointer_address;
  };
  struct ReadDeviceIdentification {
    static constexpr FunctionCode kFunction = FunctionCode::EncapsulatedInterfaceTransport;
    std::uint8_t code;
    std::uint8_t object_id = 0;
  };
  struct EncapsulatedInterfaceTransport {
    static constexpr FunctionCode kFunction = FunctionCode::EncapsulatedInterfaceTransport;
    std::uint8_t mei_type;
    ByteBuffer data;
  };
  // Any function (1..127) with data as the caller wrote it: vendor codes and experiments.
  using Raw = RawPdu;

  using Body = std::variant<ReadCoils, ReadDiscreteInputs, ReadHoldingRegisters, ReadInputRegisters,
                            WriteSingleCoil, WriteSingleRegister, WriteMultipleCoils,
                            WriteMultipleRegisters, MaskWriteRegister, ReadWriteMultipleRegisters,
                            ReadExceptionStatus, Diagnostics, GetCommEventCounter, GetCommEventLog,
                            ReportServerId, ReadFileRecord, WriteFileRecord, ReadFifoQueue,
                            ReadDeviceIdentification, EncapsulatedInterfaceTransport, Raw>;

  UnitId unit = 1;
  Body body;
};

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

struct ServerWriteSubRequest {
  std::uint16_t file_number = 0;
  std::uint16_t record_number = 0;
  std::uint16_t record_length = 0;
  std::uint16_t first_byte = 0;  // offset of its values in the request's byte buffer
};

struct ServerRequest {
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
    ByteBuffer bytes;
  };
  struct WriteMultipleRegisters {
    static constexpr FunctionCode kFunction = FunctionCode::WriteMultipleRegisters;
    std::uint16_t address, quantity;
    ByteBuffer bytes;
  };
  struct MaskWriteRegister {
    static constexpr FunctionCode kFunction = FunctionCode::MaskWriteRegister;
    std::uint16_t address, and_mask, or_mask;
  };
  struct ReadWriteMultipleRegisters {
    static constexpr FunctionCode kFunction = FunctionCode::ReadWriteMultipleRegisters;
    std::uint16_t read_address, read_quantity, write_address, write_quantity;
    ByteBuffer bytes;
  };
  struct ReadExceptionStatus {
    static constexpr FunctionCode kFunction = FunctionCode::ReadExceptionStatus;
  };
  struct Diagnostics {
    static constexpr FunctionCode kFunction = FunctionCode::Diagnostics;
    std::uint16_t sub_function, data;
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
  struct EncapsulatedInterfaceTransport {
    static constexpr FunctionCode kFunction = FunctionCode::EncapsulatedInterfaceTransport;
    std::uint8_t mei_type;
    ByteBuffer data;
  };
  struct ReadFifoQueue {
    static constexpr FunctionCode kFunction = FunctionCode::ReadFifoQueue;
    std::uint16_t pointer_address;
  };
  struct ReadFileRecord {
    static constexpr FunctionCode kFunction = FunctionCode::ReadFileRecord;
    FixedVec<FileReadSubRequest, kMaxFileSubRequests> items;
  };
  struct WriteFileRecord {
    static constexpr FunctionCode kFunction = FunctionCode::WriteFileRecord;
    FixedVec<ServerWriteSubRequest, kMaxFileSubRequests> items;
    ByteBuffer values;
    PduData request;  // the request's data, echoed unchanged
    std::span<const std::uint8_t> values_of(const ServerWriteSubRequest& sub) const {
      return values.view().subspan(sub.first_byte, 2 * std::size_t{sub.record_length});
    }
  };

  // A function the core does not name (a vendor's), with its data as received: decoded only
  // for applications that serve such functions.
  using Raw = RawPdu;

  using Body = std::variant<ReadCoils, ReadDiscreteInputs, ReadHoldingRegisters, ReadInputRegisters,
                            WriteSingleCoil, WriteSingleRegister, WriteMultipleCoils,
                            WriteMultipleRegisters, MaskWriteRegister, ReadWriteMultipleRegisters,
                            ReadExceptionStatus, Diagnostics, GetCommEventCounter, GetCommEventLog,
                            ReportServerId, EncapsulatedInterfaceTransport, ReadFifoQueue,
                            ReadFileRecord, WriteFileRecord, Raw>;

  UnitId unit = 0;
  TransactionId transaction_id = 0;
  Body body;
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
