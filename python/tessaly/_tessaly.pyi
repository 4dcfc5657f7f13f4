from collections.abc import Awaitable, Callable, Iterable, Iterator, Mapping, Sequence
from typing import Any, ClassVar, Final, Literal, Self, TypedDict, final, overload

from typing_extensions import disjoint_base

from tessaly._client import (
    AsyncSerialModbusClient,
    AsyncTcpModbusClient,
    SerialModbusClient,
    TcpModbusClient,
)

__version__: Final[str]

class ModbusError(Exception):
    """Base class for all tessaly exceptions. What a request raises says which request it was
    and why it failed, in ``str()`` (one sentence) and in the attributes below (None where they
    do not apply); ``args`` stay as they have always been."""
    unit: int | None
    """The unit the request was for."""
    function: str | None
    """The client method that made the request, such as ``"read_holding_registers"``."""
    address: int | None
    """The request's (first) address, where it has one."""
    quantity: int | None
    """How many coils or registers the request was for, where it says."""
    timeout_ms: int | None
    """The request time-out a ``ModbusTimeout`` ran out of."""
    peer: str | None
    """What a connection error was about: ``"host:port"`` or the serial device's path."""
    exception_code: int | None
    """The exception code a device answered with (``ModbusDeviceException``)."""
    exception_name: str | None
    """The standard name of ``exception_code``, such as ``"illegal data address"``."""
    argument: str | None
    """The argument an argument error is about, such as ``"quantity"``."""
    value: object
    """The value that argument was given (None where no argument is named)."""
    allowed: range | None
    """The values that argument may take."""
class ModbusTimeout(ModbusError): ...
class ModbusConnectionError(ModbusError): ...
class ModbusProtocolError(ModbusError): ...
class ModbusDeviceException(ModbusProtocolError): ...
class ModbusConfigError(ModbusError): ...
class ModbusInvalidArgument(ModbusError): ...
class ModbusUnitIsolated(ModbusTimeout): ...
class ModbusOutOfRange(ModbusInvalidArgument, OverflowError):
    """An integer argument outside the range it may take; ``argument``, ``value`` and
    ``allowed`` say which. An ``OverflowError`` too, as Python's own calls raise for an integer
    that does not fit."""

@final
class CoilState:
    """The state of a coil or discrete input: ``CoilState.On`` or ``CoilState.Off`` (also
    ``ON``, ``OFF``). Each is one cached object that equals 1 or 0 and is true or false;
    reads return them and ``write_coil`` takes them.
    """
    Off: ClassVar[CoilState]
    """The coil is off (0)."""
    On: ClassVar[CoilState]
    """The coil is on (1)."""
    OFF: ClassVar[CoilState]
    """The same object as ``Off``."""
    ON: ClassVar[CoilState]
    """The same object as ``On``."""
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int: ...
    def __bool__(self) -> bool: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...

@final
class SerialMode:
    """The framing of a serial line: ``SerialMode.Rtu`` (binary frames with a CRC, ended by
    silence) or ``SerialMode.Ascii`` (``:``-led hex lines with an LRC); also ``RTU`` and
    ``ASCII``. Equal to 0 and 1.
    """
    Rtu: ClassVar[SerialMode]
    """Modbus RTU framing (0)."""
    Ascii: ClassVar[SerialMode]
    """Modbus ASCII framing (1)."""
    RTU: ClassVar[SerialMode]
    """The same object as ``Rtu``."""
    ASCII: ClassVar[SerialMode]
    """The same object as ``Ascii``."""
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...

_Bytes = bytes | bytearray | memoryview

class _ReadLimits:
    @property
    def max_registers(self) -> int: ...
    @max_registers.setter
    def max_registers(self, value: int) -> None: ...
    @property
    def max_bits(self) -> int: ...
    @max_bits.setter
    def max_bits(self, value: int) -> None: ...

class _ClientMethods(_ReadLimits):
    def read_coils(self, address: int, quantity: int) -> list[CoilState]: ...
    def write_coil(self, address: int, value: CoilState | bool) -> tuple[int, CoilState]: ...
    def write_coils(self, address: int, values: Sequence[CoilState | bool]) -> tuple[int, int]: ...
    def read_discrete_inputs(self, address: int, quantity: int) -> list[CoilState]: ...
    def read_holding_registers(self, address: int, quantity: int) -> list[int]: ...
    def read_input_registers(self, address: int, quantity: int) -> list[int]: ...
    def write_register(self, address: int, value: int) -> tuple[int, int]: ...
    def write_registers(self, address: int, values: Sequence[int]) -> tuple[int, int]: ...
    def mask_write_register(self, address: int, and_mask: int, or_mask: int) -> None: ...
    def read_write_registers(
        self, read_address: int, read_quantity: int, write_address: int, write_values: Sequence[int]
    ) -> list[int]: ...
    def read_fifo_queue(self, address: int) -> list[int]: ...
    def read_file_record(self, requests: Sequence[tuple[int, int, int]]) -> list[dict[str, object]]: ...
    def write_file_record(self, requests: Sequence[tuple[int, int, Sequence[int]]]) -> None: ...
    def read_exception_status(self) -> int: ...
    def get_event_counter(self) -> tuple[int, int]: ...
    def diagnostics(self, sub_function: int, data: Sequence[int]) -> tuple[int, list[int]]: ...
    def get_comm_event_log(self) -> tuple[int, int, int, bytes]: ...
    def report_server_id(self) -> bytes: ...
    def get_device_identification(
        self, object_id: int = 0, kind: Literal["basic", "regular", "extended", "specific"] | str = "basic"
    ) -> dict[int, bytes]: ...
    def request(self, function_code: int, data: _Bytes = b"") -> bytes: ...

class _AsyncClientMethods(_ReadLimits):
    def read_coils(self, address: int, quantity: int) -> Awaitable[list[CoilState]]: ...
    def write_coil(self, address: int, value: CoilState | bool) -> Awaitable[tuple[int, CoilState]]: ...
    def write_coils(self, address: int, values: Sequence[CoilState | bool]) -> Awaitable[tuple[int, int]]: ...
    def read_discrete_inputs(self, address: int, quantity: int) -> Awaitable[list[CoilState]]: ...
    def read_holding_registers(self, address: int, quantity: int) -> Awaitable[list[int]]: ...
    def read_input_registers(self, address: int, quantity: int) -> Awaitable[list[int]]: ...
    def write_register(self, address: int, value: int) -> Awaitable[tuple[int, int]]: ...
    def write_registers(self, address: int, values: Sequence[int]) -> Awaitable[tuple[int, int]]: ...
    def mask_write_register(self, address: int, and_mask: int, or_mask: int) -> Awaitable[None]: ...
    def read_write_registers(
        self, read_address: int, read_quantity: int, write_address: int, write_values: Sequence[int]
    ) -> Awaitable[list[int]]: ...
    def read_fifo_queue(self, address: int) -> Awaitable[list[int]]: ...
    def read_file_record(
        self, requests: Sequence[tuple[int, int, int]]
    ) -> Awaitable[list[dict[str, object]]]: ...
    def write_file_record(self, requests: Sequence[tuple[int, int, Sequence[int]]]) -> Awaitable[None]: ...
    def read_exception_status(self) -> Awaitable[int]: ...
    def get_event_counter(self) -> Awaitable[tuple[int, int]]: ...
    def diagnostics(self, sub_function: int, data: Sequence[int]) -> Awaitable[tuple[int, list[int]]]: ...
    def get_comm_event_log(self) -> Awaitable[tuple[int, int, int, bytes]]: ...
    def report_server_id(self) -> Awaitable[bytes]: ...
    def get_device_identification(
        self, object_id: int = 0, kind: Literal["basic", "regular", "extended", "specific"] | str = "basic"
    ) -> Awaitable[dict[int, bytes]]: ...
    def request(self, function_code: int, data: _Bytes = b"") -> Awaitable[bytes]: ...

# The native bases of the client classes of tessaly._client, which add the methods written in
# Python.
@disjoint_base
class _TcpModbusClient(_ClientMethods): ...
@disjoint_base
class _SerialModbusClient(_ClientMethods): ...
@disjoint_base
class _AsyncTcpModbusClient(_AsyncClientMethods): ...
@disjoint_base
class _AsyncSerialModbusClient(_AsyncClientMethods): ...


class _TransportCounters(TypedDict):
    requests: int
    answers: int
    exceptions: int
    timeouts: int
    connection_losses: int
    rejected_frames: int
    dropped_frames: int
    unit_isolations: int
    isolated_requests: int
    bytes_sent: int
    bytes_received: int
    latency_mean: float | None
    latency_max: float | None

class _TransportSettings:
    def set_request_timeout(self, timeout_ms: int) -> None:
        """Give later requests of every client of this transport ``timeout_ms`` to be answered
        (0..4294967295; 0 means no time-out). A request not answered in time raises
        :class:`ModbusTimeout`.
        """
    def clear_request_timeout(self) -> None:
        """Let later requests wait for their answers for ever (a Ctrl-C still ends a blocking
        wait).
        """
    def has_pending_requests(self) -> bool:
        """Whether requests of this transport's clients are waiting for answers now."""
    def set_max_in_flight(self, limit: int) -> None: ...
    def set_reconnect(self, enabled: bool, delay_ms: int = 100, max_delay_ms: int = 10000) -> None: ...
    def set_tracing(self, enabled: bool) -> None: ...
    def counters(self) -> _TransportCounters: ...
    def on_state_change(self, callback: Callable[[bool], object] | None) -> None: ...
    def set_unit_isolation(self, after: int, hold_ms: int = 1000, max_hold_ms: int = 60000) -> None: ...
    def on_unit_state(self, callback: Callable[[int, bool], object] | None) -> None: ...
    @property
    def connected(self) -> bool: ...

class _BlockingTransport(_TransportSettings):
    def create_client(self, unit_id: int) -> _ClientMethods:
        """A client for unit ``unit_id`` (1..247), sharing this transport's connection. 0
        (broadcast, see :meth:`create_broadcast_client`) and 248..255 raise
        :class:`ModbusConfigError`; a closed transport :class:`ModbusInvalidArgument`.
        """
    def close(self) -> None:
        """Close the connection (or line). Requests of clients made from it fail with
        :class:`ModbusConnectionError` from then on; closing again does nothing.
        """
    def __enter__(self) -> Self:
        """Return the transport itself, for a ``with`` block."""
    def __exit__(self, _exc_type: object, _exc_val: object, _exc_tb: object) -> Literal[False]:
        """Close the transport; return False, so an exception of the block goes on."""

class _AsyncTransport(_TransportSettings):
    def create_client(self, unit_id: int) -> _AsyncClientMethods:
        """A client for unit ``unit_id`` (1..247), sharing this transport's connection. 0
        (broadcast, see :meth:`create_broadcast_client`) and 248..255 raise
        :class:`ModbusConfigError`; a closed transport :class:`ModbusInvalidArgument`.
        """
    def close(self) -> Awaitable[None]:
        """An awaitable that closes the connection (or line), as ``close`` of the blocking form."""
    def __aenter__(self) -> Awaitable[Self]:
        """An awaitable of the transport itself, for an ``async with`` block."""
    def __aexit__(self, _exc_type: object, _exc_val: object, _exc_tb: object) -> Awaitable[Literal[False]]:
        """An awaitable that closes the transport and resolves to False."""

@final
class TcpTransport(_BlockingTransport):
    @classmethod
    def connect(cls, host: str, port: int = 502, timeout_ms: int = 1000) -> TcpTransport:
        """Connect to the Modbus TCP device at ``host:port`` and return the transport.
        ``timeout_ms`` bounds the connecting and is each request's time-out (0: none). A
        device that refuses or cannot be reached raises :class:`ModbusConnectionError`, whose
        text names the peer and the system's reason. The port is an argument of its own: a host
        written with one (``"127.0.0.1:5021"``) raises :class:`ModbusConfigError`.
        """
    def create_client(self, unit_id: int) -> TcpModbusClient: ...
    def create_broadcast_client(self, turnaround_ms: int = 100) -> TcpModbusClient: ...

@final
class AsyncTcpTransport(_AsyncTransport):
    @classmethod
    def connect(cls, host: str, port: int = 502, timeout_ms: int = 1000) -> Awaitable[AsyncTcpTransport]:
        """The asyncio form of :meth:`TcpTransport.connect`: an awaitable of the transport."""
    def create_client(self, unit_id: int) -> AsyncTcpModbusClient: ...
    def create_broadcast_client(self, turnaround_ms: int = 100) -> AsyncTcpModbusClient: ...

@final
class RtuOverTcpTransport(_BlockingTransport):
    @classmethod
    def connect(cls, host: str, port: int = 502, timeout_ms: int = 1000) -> RtuOverTcpTransport: ...
    def create_client(self, unit_id: int) -> SerialModbusClient: ...
    def create_broadcast_client(self, turnaround_ms: int = 100) -> SerialModbusClient: ...

@final
class AsyncRtuOverTcpTransport(_AsyncTransport):
    @classmethod
    def connect(cls, host: str, port: int = 502, timeout_ms: int = 1000) -> Awaitable[AsyncRtuOverTcpTransport]: ...
    def create_client(self, unit_id: int) -> AsyncSerialModbusClient: ...
    def create_broadcast_client(self, turnaround_ms: int = 100) -> AsyncSerialModbusClient: ...

@final
class TlsTransport(_BlockingTransport):
    @classmethod
    def connect(
        cls, host: str, port: int = 802, timeout_ms: int = 1000, *, cafile: str | None = None,
        certfile: str | None = None, keyfile: str | None = None,
        server_hostname: str | None = None, check_hostname: bool = True,
    ) -> TlsTransport: ...
    def create_client(self, unit_id: int) -> TcpModbusClient: ...
    def create_broadcast_client(self, turnaround_ms: int = 100) -> TcpModbusClient: ...

@final
class AsyncTlsTransport(_AsyncTransport):
    @classmethod
    def connect(
        cls, host: str, port: int = 802, timeout_ms: int = 1000, *, cafile: str | None = None,
        certfile: str | None = None, keyfile: str | None = None,
        server_hostname: str | None = None, check_hostname: bool = True,
    ) -> Awaitable[AsyncTlsTransport]: ...
    def create_client(self, unit_id: int) -> AsyncTcpModbusClient: ...
    def create_broadcast_client(self, turnaround_ms: int = 100) -> AsyncTcpModbusClient: ...

class _SerialTransport(_BlockingTransport):
    def create_client(self, unit_id: int) -> SerialModbusClient: ...
    def set_rs485(
        self, enabled: bool = True, rts_on_send: bool = True, rts_after_send: bool = False,
        delay_before_send_ms: int = 0, delay_after_send_ms: int = 0,
    ) -> None: ...
    def create_broadcast_client(self, turnaround_ms: int = 100) -> SerialModbusClient: ...

@final
class RtuTransport(_SerialTransport):
    @classmethod
    def open(
        cls, port: str, baud_rate: int = 9600, timeout_ms: int = 1000, data_bits: int = 8,
        parity: str = "none", stop_bits: int = 1, retry_attempts: int = 3,
    ) -> RtuTransport: ...

@final
class AsciiTransport(_SerialTransport):
    @classmethod
    def open(
        cls, port: str, baud_rate: int = 9600, timeout_ms: int = 1000, data_bits: int = 8,
        parity: str = "none", stop_bits: int = 1, retry_attempts: int = 3,
    ) -> AsciiTransport:
        """Open the serial line ``port`` with its settings and return the transport.
        ``timeout_ms`` is each request's time-out (0: none); ``retry_attempts`` is accepted
        and not used: nothing is sent again. A bad setting raises :class:`ModbusConfigError`,
        a port that cannot be opened :class:`ModbusConnectionError`.
        """

class _AsyncSerialTransport(_AsyncTransport):
    def create_client(self, unit_id: int) -> AsyncSerialModbusClient: ...
    def set_rs485(
        self, enabled: bool = True, rts_on_send: bool = True, rts_after_send: bool = False,
        delay_before_send_ms: int = 0, delay_after_send_ms: int = 0,
    ) -> None: ...
    def create_broadcast_client(self, turnaround_ms: int = 100) -> AsyncSerialModbusClient: ...

@final
class AsyncRtuTransport(_AsyncSerialTransport):
    @classmethod
    def open(
        cls, port: str, baud_rate: int = 9600, timeout_ms: int = 1000, data_bits: int = 8,
        parity: str = "none", stop_bits: int = 1, retry_attempts: int = 3,
    ) -> Awaitable[AsyncRtuTransport]:
        """The asyncio form of ``open``: an awaitable of the transport."""

@final
class AsyncAsciiTransport(_AsyncSerialTransport):
    @classmethod
    def open(
        cls, port: str, baud_rate: int = 9600, timeout_ms: int = 1000, data_bits: int = 8,
        parity: str = "none", stop_bits: int = 1, retry_attempts: int = 3,
    ) -> Awaitable[AsyncAsciiTransport]:
        """The asyncio form of ``open``: an awaitable of the transport."""

class ModbusApp:
    def __init__(self) -> None: ...
    def handle_read_coils(self, address: int, count: int) -> Sequence[CoilState | bool] | Awaitable[Sequence[CoilState | bool]]: ...
    def handle_read_discrete_inputs(self, address: int, count: int) -> Sequence[CoilState | bool] | Awaitable[Sequence[CoilState | bool]]: ...
    def handle_read_holding_registers(self, address: int, count: int) -> Sequence[int] | Awaitable[Sequence[int]]: ...
    def handle_read_input_registers(self, address: int, count: int) -> Sequence[int] | Awaitable[Sequence[int]]: ...
    def handle_write_coil(self, address: int, value: CoilState) -> object: ...
    def handle_write_register(self, address: int, value: int) -> object: ...
    def handle_read_exception_status(self) -> int | Awaitable[int]: ...
    def handle_diagnostics(self, sub_function: int, data: int) -> tuple[int, int] | Awaitable[tuple[int, int]]: ...
    def handle_get_comm_event_counter(self) -> tuple[int, int] | Awaitable[tuple[int, int]]: ...
    def handle_get_comm_event_log(self) -> bytes | bytearray | Sequence[int] | Awaitable[bytes | bytearray | Sequence[int]]: ...
    def handle_write_coils(self, address: int, values: list[CoilState]) -> object: ...
    def handle_write_registers(self, address: int, values: list[int]) -> object: ...
    def handle_report_server_id(self) -> bytes | bytearray | Sequence[int] | Awaitable[bytes | bytearray | Sequence[int]]: ...
    def handle_mask_write_register(self, address: int, and_mask: int, or_mask: int) -> object: ...
    def handle_read_write_registers(
        self, read_address: int, read_count: int, write_address: int, write_values: list[int]
    ) -> Sequence[int] | Awaitable[Sequence[int]]: ...
    def handle_read_fifo_queue(self, pointer_address: int) -> Sequence[int] | Awaitable[Sequence[int]]: ...
    def on_exception(self, txn_id: int, unit_id: int, function_code: int, exception_code: int) -> None: ...

_TableName = Literal["coils", "discrete_inputs", "holding", "input"]

@final
class DataTable:
    @property
    def read_only(self) -> bool: ...
    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, key: int, /) -> int | bool: ...
    @overload
    def __getitem__(self, key: slice, /) -> list[int] | list[bool]: ...
    @overload
    def __setitem__(self, key: int, value: int | bool, /) -> None: ...
    @overload
    def __setitem__(self, key: slice, value: Iterable[int | bool], /) -> None: ...
    def __iter__(self) -> Iterator[int | bool]: ...
    def __contains__(self, value: object) -> bool: ...

@disjoint_base
class DataStore:
    def __new__(
        cls, coils: int = 0, discrete_inputs: int = 0, holding: int = 0, input: int = 0, *,
        read_only: Iterable[_TableName] = (),
        observer: Callable[[_TableName, int, list[int] | list[bool]], object] | None = None,
        observer_backlog: int = 4096,
    ) -> Self: ...
    @property
    def observer_dropped(self) -> int: ...
    @property
    def coils(self) -> DataTable: ...
    @property
    def discrete_inputs(self) -> DataTable: ...
    @property
    def holding(self) -> DataTable: ...
    @property
    def input(self) -> DataTable: ...
    def set_observer(
        self, observer: Callable[[_TableName, int, list[int] | list[bool]], object] | None
    ) -> None: ...
    def set_fifo(self, address: int, values: Sequence[int] | None) -> None: ...
    def fifo(self, address: int) -> list[int] | None: ...
    def set_file(self, file_number: int, records: Sequence[int] | None) -> None: ...
    def file(self, file_number: int) -> list[int] | None: ...
    def set_device_identification(self, objects: dict[int, bytes | str] | None) -> None: ...

_App = ModbusApp | DataStore | dict[int, ModbusApp | DataStore]

class _ConnectionCounts(TypedDict):
    open: int
    refused_limit: int
    refused_address: int
    closed_idle: int

@disjoint_base
class TcpServer:
    def __new__(cls, host: str, app: _App, port: int = 502, unit_id: int = 1) -> Self: ...
    def bind_address(self) -> str: ...
    def serve_forever(self) -> None: ...
    def stop(self) -> None: ...
    def set_guard(
        self, max_connections: int | None = None, idle_timeout_ms: int | None = None,
        allow: Sequence[str] | None = None,
    ) -> None: ...
    def connection_counts(self) -> _ConnectionCounts: ...
    def __enter__(self) -> TcpServer:
        """Return the server itself, for a ``with`` block."""
    def __exit__(self, _exc_type: object, _exc_val: object, _exc_tb: object) -> Literal[False]:
        """Stop the server (as :meth:`stop`); return False, so an exception of the block goes
        on.
        """

@disjoint_base
class AsyncTcpServer:
    def __new__(cls, host: str, app: _App, port: int = 502, unit_id: int = 1) -> Self: ...
    def bind_address(self) -> str: ...
    def serve_forever(self) -> Awaitable[None]: ...
    def stop(self) -> Awaitable[None]: ...
    def set_guard(
        self, max_connections: int | None = None, idle_timeout_ms: int | None = None,
        allow: Sequence[str] | None = None,
    ) -> None: ...
    def connection_counts(self) -> _ConnectionCounts: ...
    def __aenter__(self) -> Awaitable[AsyncTcpServer]: ...
    def __aexit__(self, _exc_type: object, _exc_val: object, _exc_tb: object) -> Awaitable[Literal[False]]:
        """An awaitable that stops the server and resolves to False."""

@final
class RtuOverTcpServer(TcpServer):
    def __enter__(self) -> RtuOverTcpServer:
        """Return the server itself, for a ``with`` block."""

@final
class AsyncRtuOverTcpServer(AsyncTcpServer):
    def __aenter__(self) -> Awaitable[AsyncRtuOverTcpServer]: ...

_Roles = Mapping[str | None, Iterable[int]] | Callable[[str | None, int, int], bool] | None

@final
class TlsServer(TcpServer):
    def __new__(
        cls, host: str, app: _App, port: int = 802, unit_id: int = 1, *, certfile: str,
        keyfile: str, cafile: str | None = None, require_client_certificate: bool = True,
        roles: _Roles = None,
    ) -> Self: ...
    def __enter__(self) -> TlsServer:
        """Return the server itself, for a ``with`` block."""

@final
class AsyncTlsServer(AsyncTcpServer):
    def __new__(
        cls, host: str, app: _App, port: int = 802, unit_id: int = 1, *, certfile: str,
        keyfile: str, cafile: str | None = None, require_client_certificate: bool = True,
        roles: _Roles = None,
    ) -> Self: ...
    def __aenter__(self) -> Awaitable[AsyncTlsServer]: ...

@final
class SerialServer:
    def __new__(
        cls, port: str, app: _App, baud_rate: int = 9600, unit_id: int = 1,
        mode: SerialMode | str | None = None, timeout_ms: int = 1000, data_bits: int = 8,
        parity: str = "none", stop_bits: int = 1, retry_attempts: int = 0,
    ) -> Self: ...
    def serve_forever(self) -> None:
        """Open the line and answer requests until an error (the line lost) or a Ctrl-C
        (``KeyboardInterrupt``); the interpreter lock is released meanwhile. There is no
        ``stop``: use :class:`AsyncSerialServer` to stop from code.
        """
    def set_rs485(
        self, enabled: bool = True, rts_on_send: bool = True, rts_after_send: bool = False,
        delay_before_send_ms: int = 0, delay_after_send_ms: int = 0,
    ) -> None: ...
    def __enter__(self) -> SerialServer:
        """Return the server itself, for a ``with`` block."""
    def __exit__(self, _exc_type: object, _exc_val: object, _exc_tb: object) -> Literal[False]:
        """Return False (there is nothing to stop); an exception of the block goes on."""

@final
class AsyncSerialServer:
    def __new__(
        cls, port: str, app: _App, baud_rate: int = 9600, unit_id: int = 1,
        mode: SerialMode | str | None = None, timeout_ms: int = 1000, data_bits: int = 8,
        parity: str = "none", stop_bits: int = 1, retry_attempts: int = 0,
    ) -> Self: ...
    def serve_forever(self) -> Awaitable[None]: ...
    def stop(self) -> Awaitable[None]: ...
    def set_rs485(
        self, enabled: bool = True, rts_on_send: bool = True, rts_after_send: bool = False,
        delay_before_send_ms: int = 0, delay_after_send_ms: int = 0,
    ) -> None: ...
    def __aenter__(self) -> Awaitable[AsyncSerialServer]:
        """An awaitable of the server itself, for an ``async with`` block; it does not start
        serving.
        """
    def __aexit__(self, _exc_type: object, _exc_val: object, _exc_tb: object) -> Awaitable[Literal[False]]:
        """An awaitable that stops the server and resolves to False."""

class GatewayEventHandler:
    def __init__(self) -> None: ...
    def on_forward(self, session_id: int, unit_id: int, channel_idx: int) -> None: ...
    def on_routing_miss(self, session_id: int, unit_id: int) -> None: ...
    def on_response_returned(self, session_id: int, upstream_txn: int) -> None: ...
    def on_downstream_timeout(self, session_id: int, internal_txn: int) -> None: ...
    def on_upstream_disconnect(self, session_id: int) -> None: ...

class _ChannelCounters(TypedDict):
    kind: Literal["tcp", "tls", "rtu-over-tcp", "serial"]
    target: str
    forwarded: int
    answered: int
    timeouts: int
    unavailable: int
    rejected_frames: int
    dropped_frames: int
    unit_isolations: int
    isolated_requests: int
    latency_mean: float | None
    latency_max: float | None

class _Rs485(TypedDict, total=False):
    enabled: bool
    rts_on_send: bool
    rts_after_send: bool
    delay_before_send_ms: int
    delay_after_send_ms: int

class _GatewayConfig:
    def bind_address(self) -> str: ...
    def add_tcp_downstream(self, host: str, port: int | None, *, max_in_flight: int = 1) -> int: ...
    def add_tls_downstream(
        self, host: str, port: int = 802, *, cafile: str | None = None,
        certfile: str | None = None, keyfile: str | None = None,
        server_hostname: str | None = None, check_hostname: bool = True, max_in_flight: int = 1,
    ) -> int: ...
    def add_rtu_over_tcp_downstream(self, host: str, port: int = 502) -> int: ...
    def add_serial_downstream(
        self, port: str, baud_rate: int = 9600, *, mode: SerialMode | str = "rtu",
        data_bits: int = 8, parity: str = "none", stop_bits: int = 1,
        rs485: bool | _Rs485 | None = None,
    ) -> int: ...
    def add_unit_route(self, unit: int, channel: int, *, downstream_unit: int | None = None) -> None: ...
    def add_range_route(self, min: int, max: int, channel: int) -> None: ...
    def set_guard(
        self, max_connections: int | None = None, idle_timeout_ms: int | None = None,
        allow: Sequence[str] | None = None,
    ) -> None: ...
    def connection_counts(self) -> _ConnectionCounts: ...
    def set_response_timeout(self, timeout_ms: int) -> None: ...
    def set_unit_isolation(self, after: int, hold_ms: int = 1000, max_hold_ms: int = 60000) -> None: ...
    def set_tls(
        self, certfile: str, keyfile: str, cafile: str | None = None,
        require_client_certificate: bool = True,
    ) -> None: ...
    def channel_counters(self) -> list[_ChannelCounters]: ...

@final
class TcpGateway(_GatewayConfig):
    def __new__(cls, bind_addr: str, event_handler: GatewayEventHandler | None = None) -> Self: ...
    def serve_forever(self) -> None: ...
    def stop(self) -> None: ...
    def __enter__(self) -> TcpGateway:
        """Return the gateway itself, for a ``with`` block."""
    def __exit__(self, _exc_type: object, _exc_val: object, _exc_tb: object) -> Literal[False]:
        """Call :meth:`stop`; return False, so an exception of the block goes on."""

@final
class AsyncTcpGateway(_GatewayConfig):
    def __new__(cls, bind_addr: str, event_handler: GatewayEventHandler | None = None) -> Self: ...
    def serve_forever(self) -> Awaitable[None]: ...
    def stop(self) -> None: ...
    def __aenter__(self) -> Awaitable[AsyncTcpGateway]:
        """An awaitable of the gateway itself, for an ``async with`` block."""
    def __aexit__(self, _exc_type: object, _exc_val: object, _exc_tb: object) -> Awaitable[Literal[False]]:
        """An awaitable that calls ``stop`` and resolves to False."""
