from tessaly import values as values
from tessaly._client import (
    AsyncSerialModbusClient as AsyncSerialModbusClient,
    AsyncTcpModbusClient as AsyncTcpModbusClient,
    SerialModbusClient as SerialModbusClient,
    TcpModbusClient as TcpModbusClient,
)
from tessaly._ports import SerialPortInfo as SerialPortInfo, serial_ports as serial_ports
from tessaly._tessaly import (
    AsciiTransport as AsciiTransport,
    AsyncAsciiTransport as AsyncAsciiTransport,
    AsyncRtuOverTcpServer as AsyncRtuOverTcpServer,
    AsyncRtuOverTcpTransport as AsyncRtuOverTcpTransport,
    AsyncRtuTransport as AsyncRtuTransport,
    AsyncTcpTransport as AsyncTcpTransport,
    AsyncTlsServer as AsyncTlsServer,
    AsyncTlsTransport as AsyncTlsTransport,
    AsyncSerialServer as AsyncSerialServer,
    AsyncTcpGateway as AsyncTcpGateway,
    AsyncTcpServer as AsyncTcpServer,
    CoilState as CoilState,
    DataStore as DataStore,
    DataTable as DataTable,
    GatewayEventHandler as GatewayEventHandler,
    ModbusApp as ModbusApp,
    ModbusConfigError as ModbusConfigError,
    ModbusConnectionError as ModbusConnectionError,
    ModbusDeviceException as ModbusDeviceException,
    ModbusError as ModbusError,
    ModbusInvalidArgument as ModbusInvalidArgument,
    ModbusOutOfRange as ModbusOutOfRange,
    ModbusProtocolError as ModbusProtocolError,
    ModbusTimeout as ModbusTimeout,
    ModbusUnitIsolated as ModbusUnitIsolated,
    RtuOverTcpServer as RtuOverTcpServer,
    RtuOverTcpTransport as RtuOverTcpTransport,
    RtuTransport as RtuTransport,
    SerialMode as SerialMode,
    SerialServer as SerialServer,
    TcpGateway as TcpGateway,
    TcpServer as TcpServer,
    TlsServer as TlsServer,
    TlsTransport as TlsTransport,
    TcpTransport as TcpTransport,
)

__version__: str
__all__: list[str]
