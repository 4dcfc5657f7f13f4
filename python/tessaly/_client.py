"""The client classes: the native requests of :mod:`tessaly._tessaly`'s client bases, and the
methods written in Python over them (reads of any size, several ranges at once, typed values).

Transports create these classes (``transport.create_client(unit)``): a class defined on a native
client base becomes the one its transports create (the base's ``__init_subclass__`` records it),
and its ``_log_frames`` logs a traced transport's frames.
"""

from __future__ import annotations

import asyncio
import logging
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Any, Literal, NoReturn, cast, overload

from . import _tessaly
from ._tessaly import CoilState, ModbusInvalidArgument

_log = logging.getLogger("tessaly")

# table name: (client method that reads it, client attribute that limits one read of it)
_TABLES = {
    "holding": ("read_holding_registers", "max_registers"),
    "input": ("read_input_registers", "max_registers"),
    "coils": ("read_coils", "max_bits"),
    "discrete": ("read_discrete_inputs", "max_bits"),
}
_REGISTER_TABLES = ("holding", "input")
# The most registers one write of multiple registers carries.
_MAX_WRITE_REGISTERS = 123


def _table(table: str, allowed: Sequence[str] = tuple(_TABLES)) -> tuple[str, str]:
    if not isinstance(table, str) or table not in allowed:
        raise ModbusInvalidArgument(
            f"table must be one of {', '.join(repr(t) for t in allowed)}, not {table!r}"
        )
    return _TABLES[table]


def _check_range(address: Any, count: Any) -> tuple[int, int]:
    for name, value in (("address", address), ("count", count)):
        if not isinstance(value, int) or isinstance(value, bool):
            raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    if not 0 <= address <= 0xFFFF:
        raise ModbusInvalidArgument(f"address must be in 0..65535, not {address}")
    if count < 1 or address + count > 0x10000:
        raise ModbusInvalidArgument(
            f"count must be at least 1 and end at address 65535 at most, not {count} from {address}"
        )
    return address, count


def _split(spans: Sequence[tuple[int, int]], limit: int) -> list[tuple[int, int]]:
    """Every span cut into requests of at most ``limit`` values, in address order."""
    parts = []
    for address, count in spans:
        for start in range(address, address + count, limit):
            parts.append((start, min(limit, address + count - start)))
    return parts


def _merge(ranges: Sequence[tuple[int, int]], gap: int) -> list[tuple[int, int]]:
    """The spans that cover ``ranges``, joining those that overlap or lie ``gap`` apart or less."""
    spans: list[list[int]] = []
    for address, count in sorted(ranges):
        if spans and address <= spans[-1][0] + spans[-1][1] + gap:
            last = spans[-1]
            last[1] = max(last[1], address + count - last[0])
        else:
            spans.append([address, count])
    return [(a, c) for a, c in spans]


def _plan_ranges(
    client: Any, ranges: Any, table: str, gap: Any
) -> tuple[str, list[tuple[int, int]], list[tuple[int, int]], list[tuple[int, int]]]:
    method, limit_name = _table(table)
    if not isinstance(gap, int) or isinstance(gap, bool):
        raise TypeError(f"gap must be an integer, not {type(gap).__name__}")
    if gap < 0:
        raise ModbusInvalidArgument(f"gap must be 0 or more, not {gap}")
    checked = []
    for item in ranges:
        try:
            address, count = item
        except (TypeError, ValueError):
            raise TypeError(f"each range must be an (address, count) pair, not {item!r}") from None
        checked.append(_check_range(address, count))
    if not checked:
        raise ModbusInvalidArgument("ranges must name at least one range")
    spans = _merge(checked, gap)
    return method, checked, spans, _split(spans, getattr(client, limit_name))


def _join(parts: list[list[Any]]) -> list[Any]:
    return [value for part in parts for value in part]


def _pick(
    checked: list[tuple[int, int]], spans: list[tuple[int, int]], values: list[Any]
) -> list[list[Any]]:
    """Each requested range's values, cut from the values of the spans read in order."""
    offsets = []
    offset = 0
    for _, count in spans:
        offsets.append(offset)
        offset += count
    out = []
    for address, count in checked:
        for (start, span_count), base in zip(spans, offsets):
            if start <= address and address + count <= start + span_count:
                first = base + address - start
                out.append(values[first : first + count])
                break
    return out


def _read_parts(client: Any, method: str, parts: list[tuple[int, int]]) -> list[Any]:
    if len(parts) == 1:
        values: list[Any] = getattr(client, method)(*parts[0])
        return values
    return _join(client._many(method, parts))


async def _read_parts_async(client: Any, method: str, parts: list[tuple[int, int]]) -> list[Any]:
    read = getattr(client, method)
    if len(parts) == 1 or isinstance(client, _tessaly._AsyncSerialModbusClient):
        # A serial line answers one request at a time: stop at the first failure.
        return _join([await read(*part) for part in parts])
    outcomes = await asyncio.gather(*(read(*part) for part in parts), return_exceptions=True)
    for outcome in outcomes:
        if isinstance(outcome, BaseException):
            raise outcome
    return _join(cast(list[list[Any]], outcomes))


def _encoded(type: str, values_: Any, order: str, length: int | None) -> list[int]:
    from . import values

    registers = values.encode(values_, type, order, length=length)
    if len(registers) > _MAX_WRITE_REGISTERS:
        raise ModbusInvalidArgument(
            f"one write carries at most {_MAX_WRITE_REGISTERS} registers; these values take "
            f"{len(registers)}"
        )
    return registers


def _value_registers(type: str, count: Any, order: Any, length: Any, table: str) -> int:
    """The registers ``count`` values take; every argument is checked before anything is read."""
    from . import values

    _table(table, _REGISTER_TABLES)
    if not isinstance(count, int) or isinstance(count, bool):
        raise TypeError(f"count must be an integer, not {count.__class__.__name__}")
    if count < 1:
        raise ModbusInvalidArgument(f"count must be at least 1, not {count}")
    return values._resolve(type, order, length)[2] * count


def _decoded(registers: list[int], type: str, order: str, length: int | None) -> list[Any]:
    from . import values

    return values.decode(registers, type, order, length=length)


def _log_frames(
    peer: str, records: list[tuple[bool, int, int | None, bytes, float | None, str | None]]
) -> None:
    """Logs the frames a traced transport saw: (sent, unit, transaction id, bytes, latency,
    note), the note saying why a received frame answered nothing."""
    if not _log.isEnabledFor(logging.DEBUG):
        return
    for sent, unit, transaction_id, frame, latency, note in records:
        _log.debug(
            "%s %s unit=%d%s %s%s%s",
            "send" if sent else "recv",
            peer,
            unit,
            "" if transaction_id is None else f" txn={transaction_id}",
            frame.hex(" "),
            "" if latency is None else f" latency={latency * 1000:.3f}ms",
            "" if note is None else f" ({note})",
        extra={
                "direction": "send" if sent else "recv",
                "peer": peer,
                "unit": unit,
                "transaction_id": transaction_id,
                "frame": frame,
                "latency": latency,
                "note": note,
            },
        )


_RegisterTable = Literal["holding", "input"]
_BitTable = Literal["coils", "discrete"]
_IntType = Literal["int16", "uint16", "int32", "uint32", "int64", "uint64"]
_FloatType = Literal["float32", "float64"]
_Scalar = int | float | str | bytes | bytearray
_Value = _Scalar | Iterable[_Scalar]


if TYPE_CHECKING:
    from ._tessaly import _AsyncClientMethods as _AsyncNative, _ClientMethods as _Native
else:
    _Native = _AsyncNative = object


class _Client:
    """What every client class shares over its native base."""

    __slots__ = ()
    # The logger of a traced transport's frames, found here by the native base.
    _log_frames = staticmethod(_log_frames)

    def __reduce__(self) -> NoReturn:
        # A client is a handle on a live connection, which no copy can share.
        raise TypeError(f"cannot pickle '{type(self).__module__}.{type(self).__qualname__}' object")


class _Reads(_Client, _Native):
    """The blocking clients' methods written in Python."""

    __slots__ = ()

    @overload
    def read_range(
        self, /, address: int, count: int, table: _RegisterTable = "holding"
    ) -> list[int]: ...
    @overload
    def read_range(self, /, address: int, count: int, table: _BitTable) -> list[CoilState]: ...
    @overload
    def read_range(
        self, /, address: int, count: int, table: str
    ) -> list[int] | list[CoilState]: ...
    def read_range(self, /, address, count, table="holding"):  # type: ignore[no-untyped-def]
        """Read ``count`` registers or bits from ``table`` (``"holding"``, ``"input"``,
        ``"coils"`` or ``"discrete"``), however many: a read past the client's
        ``max_registers`` / ``max_bits`` is split into requests sent together on TCP and one
        after another on serial lines, and joined. The first failing part's error is raised."""
        method, limit_name = _table(table)
        address, count = _check_range(address, count)
        return _read_parts(self, method, _split([(address, count)], getattr(self, limit_name)))

    @overload
    def read_ranges(
        self, /, ranges: Iterable[tuple[int, int]], table: _RegisterTable = "holding", gap: int = 0
    ) -> list[list[int]]: ...
    @overload
    def read_ranges(
        self, /, ranges: Iterable[tuple[int, int]], table: _BitTable, gap: int = 0
    ) -> list[list[CoilState]]: ...
    @overload
    def read_ranges(
        self, /, ranges: Iterable[tuple[int, int]], table: str, gap: int = 0
    ) -> list[list[int]] | list[list[CoilState]]: ...
    def read_ranges(self, /, ranges, table="holding", gap=0):  # type: ignore[no-untyped-def]
        """Read several ``(address, count)`` ranges of one table. Ranges that overlap or lie at
        most ``gap`` addresses apart are read as one span (the addresses between are read
        too), then split as ``read_range`` does. Returns one list of values per range, in the
        order given."""
        method, checked, spans, parts = _plan_ranges(self, ranges, table, gap)
        return _pick(checked, spans, _read_parts(self, method, parts))

    @overload
    def read_values(
        self, /, address: int, type: _IntType, count: int = 1, order: str = "ABCD",
        table: _RegisterTable = "holding", *, length: None = None,
    ) -> list[int]: ...
    @overload
    def read_values(
        self, /, address: int, type: _FloatType, count: int = 1, order: str = "ABCD",
        table: _RegisterTable = "holding", *, length: None = None,
    ) -> list[float]: ...
    @overload
    def read_values(
        self, /, address: int, type: Literal["string"], count: int = 1, order: str = "ABCD",
        table: _RegisterTable = "holding", *, length: int,
    ) -> list[str]: ...
    @overload
    def read_values(
        self, /, address: int, type: str, count: int = 1, order: str = "ABCD",
        table: _RegisterTable = "holding", *, length: int | None = None,
    ) -> list[Any]: ...
    def read_values(  # type: ignore[no-untyped-def]
        self, /, address, type, count=1, order="ABCD", table="holding", *, length=None
    ):
        """Read ``count`` values of ``type`` (see :mod:`tessaly.values`) stored in ``order`` from
        the holding or input registers at ``address``. Returns a list."""
        total = _value_registers(type, count, order, length, table)
        return _decoded(self.read_range(address, total, table), type, order, length)

    @overload
    def write_values(
        self, /, address: int, type: Literal["string"], values: str | bytes | Iterable[str | bytes],
        order: str = "ABCD", *, length: int,
    ) -> tuple[int, int]: ...
    @overload
    def write_values(
        self, /, address: int, type: str, values: _Value, order: str = "ABCD", *,
        length: int | None = None,
    ) -> tuple[int, int]: ...
    def write_values(  # type: ignore[no-untyped-def]
        self, /, address, type, values, order="ABCD", *, length=None
    ):
        """Encode ``values`` as ``type`` in ``order`` (see :mod:`tessaly.values`) and write them
        with one write of multiple registers (at most 123 registers). Returns the echo
        ``(address, quantity)``."""
        registers = _encoded(type, values, order, length)
        return self.write_registers(address, registers)


class _AsyncReads(_Client, _AsyncNative):
    """The asyncio clients' methods written in Python: coroutines of what the blocking ones
    return, with the same texts."""

    __slots__ = ()

    @overload
    async def read_range(
        self, /, address: int, count: int, table: _RegisterTable = "holding"
    ) -> list[int]: ...
    @overload
    async def read_range(
        self, /, address: int, count: int, table: _BitTable
    ) -> list[CoilState]: ...
    @overload
    async def read_range(
        self, /, address: int, count: int, table: str
    ) -> list[int] | list[CoilState]: ...
    async def read_range(self, /, address, count, table="holding"):  # type: ignore[no-untyped-def]
        method, limit_name = _table(table)
        address, count = _check_range(address, count)
        parts = _split([(address, count)], getattr(self, limit_name))
        return await _read_parts_async(self, method, parts)

    @overload
    async def read_ranges(
        self, /, ranges: Iterable[tuple[int, int]], table: _RegisterTable = "holding", gap: int = 0
    ) -> list[list[int]]: ...
    @overload
    async def read_ranges(
        self, /, ranges: Iterable[tuple[int, int]], table: _BitTable, gap: int = 0
    ) -> list[list[CoilState]]: ...
    @overload
    async def read_ranges(
        self, /, ranges: Iterable[tuple[int, int]], table: str, gap: int = 0
    ) -> list[list[int]] | list[list[CoilState]]: ...
    async def read_ranges(self, /, ranges, table="holding", gap=0):  # type: ignore[no-untyped-def]
        method, checked, spans, parts = _plan_ranges(self, ranges, table, gap)
        return _pick(checked, spans, await _read_parts_async(self, method, parts))

    @overload
    async def read_values(
        self, /, address: int, type: _IntType, count: int = 1, order: str = "ABCD",
        table: _RegisterTable = "holding", *, length: None = None,
    ) -> list[int]: ...
    @overload
    async def read_values(
        self, /, address: int, type: _FloatType, count: int = 1, order: str = "ABCD",
        table: _RegisterTable = "holding", *, length: None = None,
    ) -> list[float]: ...
    @overload
    async def read_values(
        self, /, address: int, type: Literal["string"], count: int = 1, order: str = "ABCD",
        table: _RegisterTable = "holding", *, length: int,
    ) -> list[str]: ...
    @overload
    async def read_values(
        self, /, address: int, type: str, count: int = 1, order: str = "ABCD",
        table: _RegisterTable = "holding", *, length: int | None = None,
    ) -> list[Any]: ...
    async def read_values(  # type: ignore[no-untyped-def]
        self, /, address, type, count=1, order="ABCD", table="holding", *, length=None
    ):
        total = _value_registers(type, count, order, length, table)
        return _decoded(await self.read_range(address, total, table), type, order, length)

    @overload
    async def write_values(
        self, /, address: int, type: Literal["string"], values: str | bytes | Iterable[str | bytes],
        order: str = "ABCD", *, length: int,
    ) -> tuple[int, int]: ...
    @overload
    async def write_values(
        self, /, address: int, type: str, values: _Value, order: str = "ABCD", *,
        length: int | None = None,
    ) -> tuple[int, int]: ...
    async def write_values(  # type: ignore[no-untyped-def]
        self, /, address, type, values, order="ABCD", *, length=None
    ):
        registers = _encoded(type, values, order, length)
        return await self.write_registers(address, registers)


for _name in ("read_range", "read_ranges", "read_values", "write_values"):
    getattr(_AsyncReads, _name).__doc__ = getattr(_Reads, _name).__doc__


class TcpModbusClient(_tessaly._TcpModbusClient, _Reads):
    """One unit of a Modbus TCP connection, made by ``create_client`` of :class:`TcpTransport`
    or :class:`TlsTransport`. Each method sends one request and returns the answer; an
    exception answer raises :class:`ModbusDeviceException`, no answer in time
    :class:`ModbusTimeout`. The clients of a transport share its connection, from any
    number of threads."""

    __slots__ = ()


class AsyncTcpModbusClient(_tessaly._AsyncTcpModbusClient, _AsyncReads):
    """The asyncio form of :class:`TcpModbusClient`, made by ``create_client`` of
    :class:`AsyncTcpTransport` or :class:`AsyncTlsTransport`: each method returns an
    awaitable of what the blocking method returns. The requests of concurrent tasks travel
    on the connection together (see ``set_max_in_flight``)."""

    __slots__ = ()


class SerialModbusClient(_tessaly._SerialModbusClient, _Reads):
    """One unit on a serial line, made by ``create_client`` of :class:`RtuTransport`,
    :class:`AsciiTransport` or :class:`RtuOverTcpTransport`. The line carries one request at
    a time; each method sends one and returns the answer, which must come from the
    addressed unit with a good CRC (LRC). An exception answer raises
    :class:`ModbusDeviceException`, no answer in time :class:`ModbusTimeout`."""

    __slots__ = ()


class AsyncSerialModbusClient(_tessaly._AsyncSerialModbusClient, _AsyncReads):
    """The asyncio form of :class:`SerialModbusClient`, made by ``create_client`` of
    :class:`AsyncRtuTransport`, :class:`AsyncAsciiTransport` or
    :class:`AsyncRtuOverTcpTransport`: each method returns an awaitable of what the blocking
    method returns; the requests of concurrent tasks take the line in turn."""

    __slots__ = ()
