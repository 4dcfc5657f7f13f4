"""Client methods written in Python: reads of any size, several ranges at once, typed values.

The native client classes reach these through thin methods of the same names (the asyncio
classes through the ``_async`` forms), with the client as the first argument.
"""

from __future__ import annotations

import asyncio
import logging
from collections.abc import Sequence
from typing import Any

from ._tessaly import AsyncSerialModbusClient, ModbusInvalidArgument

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
        return getattr(client, method)(*parts[0])
    return _join(client._many(method, parts))


async def _read_parts_async(client: Any, method: str, parts: list[tuple[int, int]]) -> list[Any]:
    read = getattr(client, method)
    if len(parts) == 1 or isinstance(client, AsyncSerialModbusClient):
        # A serial line answers one request at a time: stop at the first failure.
        return _join([await read(*part) for part in parts])
    outcomes = await asyncio.gather(*(read(*part) for part in parts), return_exceptions=True)
    for outcome in outcomes:
        if isinstance(outcome, BaseException):
            raise outcome
    return _join(outcomes)


def read_range(client: Any, address: int, count: int, table: str = "holding") -> list[Any]:
    method, limit_name = _table(table)
    address, count = _check_range(address, count)
    return _read_parts(client, method, _split([(address, count)], getattr(client, limit_name)))


async def read_range_async(
    client: Any, address: int, count: int, table: str = "holding"
) -> list[Any]:
    method, limit_name = _table(table)
    address, count = _check_range(address, count)
    parts = _split([(address, count)], getattr(client, limit_name))
    return await _read_parts_async(client, method, parts)


def read_ranges(
    client: Any, ranges: Sequence[tuple[int, int]], table: str = "holding", gap: int = 0
) -> list[list[Any]]:
    method, checked, spans, parts = _plan_ranges(client, ranges, table, gap)
    return _pick(checked, spans, _read_parts(client, method, parts))


async def read_ranges_async(
    client: Any, ranges: Sequence[tuple[int, int]], table: str = "holding", gap: int = 0
) -> list[list[Any]]:
    method, checked, spans, parts = _plan_ranges(client, ranges, table, gap)
    return _pick(checked, spans, await _read_parts_async(client, method, parts))


def _value_registers(type: str, count: Any, order: Any, length: Any, table: str) -> int:
    """The registers ``count`` values take; every argument is checked before anything is read."""
    from . import values

    _table(table, _REGISTER_TABLES)
    if not isinstance(count, int) or isinstance(count, bool):
        raise TypeError(f"count must be an integer, not {count.__class__.__name__}")
    if count < 1:
        raise ModbusInvalidArgument(f"count must be at least 1, not {count}")
    return values._resolve(type, order, length)[2] * count


def read_values(
    client: Any,
    address: int,
    type: str,
    count: int = 1,
    order: str = "ABCD",
    table: str = "holding",
    *,
    length: int | None = None,
) -> list[Any]:
    from . import values

    total = _value_registers(type, count, order, length, table)
    registers = read_range(client, address, total, table)
    return values.decode(registers, type, order, length=length)


async def read_values_async(
    client: Any,
    address: int,
    type: str,
    count: int = 1,
    order: str = "ABCD",
    table: str = "holding",
    *,
    length: int | None = None,
) -> list[Any]:
    from . import values

    total = _value_registers(type, count, order, length, table)
    registers = await read_range_async(client, address, total, table)
    return values.decode(registers, type, order, length=length)


def _encoded(type: str, values_: Any, order: str, length: int | None) -> list[int]:
    from . import values

    registers = values.encode(values_, type, order, length=length)
    if len(registers) > _MAX_WRITE_REGISTERS:
        raise ModbusInvalidArgument(
            f"one write carries at most {_MAX_WRITE_REGISTERS} registers; these values take "
            f"{len(registers)}"
        )
    return registers


def write_values(
    client: Any,
    address: int,
    type: str,
    values: Any,
    order: str = "ABCD",
    *,
    length: int | None = None,
) -> tuple[int, int]:
    return client.write_registers(address, _encoded(type, values, order, length))


async def write_values_async(
    client: Any,
    address: int,
    type: str,
    values: Any,
    order: str = "ABCD",
    *,
    length: int | None = None,
) -> tuple[int, int]:
    return await client.write_registers(address, _encoded(type, values, order, length))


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
