"""Typed values over 16-bit Modbus registers.

Converts Python values to and from lists of registers (ints 0..65535), the form that
``read_holding_registers`` returns and ``write_registers`` takes:

>>> from tessaly.values import decode, encode
>>> encode(12.5, "float32")
[16712, 0]
>>> decode([0x4148, 0x0000], "float32")
[12.5]

Types (names are case-insensitive) and the registers one value occupies:

- ``int16``, ``uint16``: 1; ``int32``, ``uint32``, ``float32``: 2; ``int64``, ``uint64``,
  ``float64``: 4.
- ``string``: ``length`` registers, given by the caller, 2 characters each. Encoding pads with NUL
  bytes to ``length`` registers; decoding strips trailing NULs. Characters are latin-1 both ways
  (one byte each, U+0000..U+00FF), so any register content decodes and encodes back unchanged.

Orders (case-insensitive) name where the value's big-endian bytes A B C D (A B C D E F G H for
64-bit values) go:

- ``ABCD``: big-endian, the default: registers in order, high byte first in each.
- ``CDAB``: the registers of each value in reverse order, high byte first in each.
- ``BADC``: the registers in order, the two bytes of each swapped.
- ``DCBA``: fully little-endian, both of the above.

For 16-bit types ``ABCD`` and ``CDAB`` are the same, as are ``BADC`` and ``DCBA``. For strings only
the byte order within a register applies: ``ABCD`` and ``CDAB`` put the first of each pair of
characters in the high byte, ``BADC`` and ``DCBA`` in the low byte; registers are always in
reading order.

Errors:

- ``tessaly.ModbusInvalidArgument``: an unknown type or order, ``length`` missing, not a positive
  int, or given for a type other than ``string``; a register count that is not a multiple of the
  registers per value; a register outside 0..65535. These are checked before any value is looked
  at.
- ``TypeError``: a value of the wrong kind. Integer types take ints (or objects with
  ``__index__``), float types take ints and floats (or objects with ``__float__``), ``string``
  takes str or bytes; bool is refused as a value. Also a register that is not an int.
- ``OverflowError``: an integer outside its type's range, or a number too large for float32 (or
  float64). NaN and infinities are encoded as such.
- ``ValueError``: a string longer than ``2 * length`` characters, or with a character beyond
  U+00FF.

Floats are encoded to the nearest float32 or float64; float32 values decode exactly, so
``decode(encode(0.1, "float32"), "float32")`` gives ``[0.10000000149011612]``.
"""

from __future__ import annotations

import reprlib
import struct
from collections.abc import Iterable, Sequence
from typing import Any, Literal, overload

from ._tessaly import ModbusInvalidArgument

__all__ = ["TYPES", "ORDERS", "register_count", "encode", "decode"]

TYPES: tuple[str, ...] = (
    "int16", "uint16", "int32", "uint32", "int64", "uint64", "float32", "float64", "string",
)
ORDERS: tuple[str, ...] = ("ABCD", "CDAB", "BADC", "DCBA")

_IntType = Literal["int16", "uint16", "int32", "uint32", "int64", "uint64"]
_FloatType = Literal["float32", "float64"]
_Scalar = int | float | str | bytes | bytearray
_Value = _Scalar | Iterable[_Scalar]

# struct code, registers per value, and the range of the integer types (None for floats).
_NUMBERS: dict[str, tuple[str, int, int | None, int | None]] = {
    "int16": ("h", 1, -(1 << 15), (1 << 15) - 1),
    "uint16": ("H", 1, 0, (1 << 16) - 1),
    "int32": ("i", 2, -(1 << 31), (1 << 31) - 1),
    "uint32": ("I", 2, 0, (1 << 32) - 1),
    "int64": ("q", 4, -(1 << 63), (1 << 63) - 1),
    "uint64": ("Q", 4, 0, (1 << 64) - 1),
    "float32": ("f", 2, None, None),
    "float64": ("d", 4, None, None),
}

# The largest finite magnitude of each float type.
_LARGEST: dict[str, float] = {"float32": 3.4028234663852886e38, "float64": 1.7976931348623157e308}

# Each order as (the byte order the value is packed in, the byte order its bytes are read as
# registers in). A little-endian value read as little-endian registers gives the registers in
# reverse order with their bytes big-endian (CDAB); a big-endian value read as little-endian
# registers swaps the bytes of each register (BADC); the other two pairings are ABCD and DCBA.
_ENDIANS: dict[str, tuple[str, str]] = {
    "ABCD": (">", ">"),
    "CDAB": ("<", "<"),
    "BADC": (">", "<"),
    "DCBA": ("<", ">"),
}

# Strings only swap bytes within registers.
_STRING_ENDIANS: dict[str, str] = {"ABCD": ">", "CDAB": ">", "BADC": "<", "DCBA": "<"}


def _canonical(name: object, what: str, allowed: tuple[str, ...]) -> str:
    if isinstance(name, str):
        key = name.upper() if what == "order" else name.lower()
        if key in allowed:
            return key
    raise ModbusInvalidArgument(f"unknown {what} {name!r}; expected one of {', '.join(allowed)}")


def _resolve(type_name: object, order: object, length: object) -> tuple[str, str, int]:
    """The canonical type and order names and the registers one value takes."""
    name = _canonical(type_name, "type", TYPES)
    order_name = _canonical(order, "order", ORDERS)
    if name != "string":
        if length is not None:
            raise ModbusInvalidArgument(
                f"length applies only to type 'string', not to {name!r} (got length={length!r})")
        return name, order_name, _NUMBERS[name][1]
    if length is None:
        raise ModbusInvalidArgument(
            "type 'string' needs length, its number of registers (2 characters each)")
    if not isinstance(length, int) or isinstance(length, bool) or length < 1:
        raise ModbusInvalidArgument(f"length must be an int of at least 1, not {length!r}")
    return name, order_name, length


def _kind(value: object) -> str:
    return value.__class__.__name__


def _items(value: object) -> list[Any]:
    """One value or an iterable of values, as a new list (a str or bytes is one value)."""
    if isinstance(value, Iterable) and not isinstance(value, (str, bytes, bytearray)):
        return list(value)
    return [value]


def _check_integers(values: list[Any], name: str, low: int, high: int) -> None:
    """Checks `values` as integers of type `name`, replacing __index__ objects by their int."""
    for i, v in enumerate(values):
        if v.__class__ is not int:
            if isinstance(v, bool) or not hasattr(v, "__index__"):
                raise TypeError(f"{name} values must be ints, not {_kind(v)} ({reprlib.repr(v)})")
            v = values[i] = v.__index__()
        if v < low or v > high:
            raise OverflowError(
                f"{name} value {reprlib.repr(v)} is outside the {name} range {low}..{high}")


def _convert_floats(values: list[Any], name: str) -> None:
    """Replaces each of `values` by its float, checking it is a number."""
    for i, v in enumerate(values):
        if v.__class__ is float:
            continue
        if isinstance(v, bool) or not (hasattr(v, "__float__") or hasattr(v, "__index__")):
            raise TypeError(f"{name} values must be ints or floats, not {_kind(v)} "
                            f"({reprlib.repr(v)})")
        try:
            values[i] = float(v)
        except OverflowError:
            raise OverflowError(
                f"{name} value {reprlib.repr(v)} is outside the {name} range (largest "
                f"magnitude {_LARGEST[name]!r})") from None


def _float32_overflow(values: list[float]) -> OverflowError:
    """The error for the first of `values` that float32 cannot hold."""
    for v in values:
        try:
            struct.pack(">f", v)
        except OverflowError:
            break
    return OverflowError(f"float32 value {v!r} is outside the float32 range "
                         f"(largest magnitude {_LARGEST['float32']!r})")


def _pack_registers(registers: Sequence[int], endian: str) -> bytes:
    """The registers' bytes, with each register's two bytes in `endian` order."""
    try:
        return struct.pack(f"{endian}{len(registers)}H", *registers)
    except struct.error:
        raise _register_error(registers) from None


def _register_error(registers: Sequence[int]) -> Exception:
    """The error for the first of `registers` that is not an int in 0..65535."""
    for i, r in enumerate(registers):
        if not hasattr(r, "__index__"):
            return TypeError(
                f"registers must be ints, not {_kind(r)} ({reprlib.repr(r)}) at index {i}")
        if not 0 <= r.__index__() <= 0xFFFF:
            return ModbusInvalidArgument(
                f"register {reprlib.repr(r)} at index {i} is outside 0..65535")
    return ModbusInvalidArgument("registers must be ints in 0..65535")


def register_count(type: str, *, length: int | None = None) -> int:
    """register_count(type, *, length=None)

    The number of registers one value of `type` occupies: 1 for int16 and uint16, 2 for int32,
    uint32 and float32, 4 for int64, uint64 and float64, and `length` for "string", where it is
    required (2 characters per register). ModbusInvalidArgument for an unknown type or a missing,
    invalid or misplaced `length`.
    """
    return _resolve(type, "ABCD", length)[2]


def encode(value: _Value, type: str, order: str = "ABCD", *, length: int | None = None
           ) -> list[int]:
    """encode(value, type, order="ABCD", *, length=None)

    The registers holding `value` as `type` in byte order `order`. `value` is one value or a
    sequence of values (for "string", a str or bytes, or a sequence of them), whose registers are
    concatenated in sequence order. Each string is padded with NUL bytes to `length` registers.
    See the module's documentation for the orders and the errors raised.
    """
    name, order_name, width = _resolve(type, order, length)
    if name == "string":
        return _encode_strings(value, width, _STRING_ENDIANS[order_name])
    code, _, low, high = _NUMBERS[name]
    values = _items(value)
    if low is not None and high is not None:
        _check_integers(values, name, low, high)
    else:
        _convert_floats(values, name)
    value_endian, register_endian = _ENDIANS[order_name]
    count = len(values)
    try:
        data = struct.pack(f"{value_endian}{count}{code}", *values)
    except OverflowError:
        raise _float32_overflow(values) from None
    return list(struct.unpack(f"{register_endian}{count * width}H", data))


def _encode_strings(value: object, width: int, endian: str) -> list[int]:
    size = 2 * width
    parts = []
    for item in _items(value):
        if isinstance(item, str):
            try:
                data = item.encode("latin-1")
            except UnicodeEncodeError as error:
                bad = item[error.start]
                raise ValueError(
                    f"string {reprlib.repr(item)} has {bad!r} (U+{ord(bad):04X}) at index "
                    f"{error.start}; strings hold latin-1 characters, U+0000..U+00FF") from None
        elif isinstance(item, (bytes, bytearray)):
            data = bytes(item)
        else:
            raise TypeError(f"string values must be str or bytes, not {_kind(item)} "
                            f"({reprlib.repr(item)})")
        if len(data) > size:
            raise ValueError(f"string {reprlib.repr(item)} has {len(data)} characters; "
                             f"length={width} registers hold at most {size}")
        parts.append(data.ljust(size, b"\0"))
    data = b"".join(parts)
    return list(struct.unpack(f"{endian}{len(data) // 2}H", data))


@overload
def decode(registers: Sequence[int], type: _IntType, order: str = ..., *,
           length: None = ...) -> list[int]: ...
@overload
def decode(registers: Sequence[int], type: _FloatType, order: str = ..., *,
           length: None = ...) -> list[float]: ...
@overload
def decode(registers: Sequence[int], type: Literal["string"], order: str = ..., *,
           length: int) -> list[str]: ...
@overload
def decode(registers: Sequence[int], type: str, order: str = ..., *,
           length: int | None = ...) -> list[Any]: ...


def decode(registers: Sequence[int], type: str, order: str = "ABCD", *,
           length: int | None = None) -> list[Any]:
    """decode(registers, type, order="ABCD", *, length=None)

    The values of `type` in byte order `order` that `registers` hold, always as a list: ints for
    the integer types, floats for float32 and float64, str for "string" (trailing NULs stripped).
    `registers` is a sequence of ints 0..65535 whose length is a multiple of
    register_count(type, length=length). See the module's documentation for the orders and the
    errors raised.
    """
    name, order_name, width = _resolve(type, order, length)
    if isinstance(registers, (str, bytes, bytearray)) or not hasattr(registers, "__len__"):
        raise TypeError(f"registers must be a sequence of ints, not {_kind(registers)}")
    count = len(registers)
    if count % width:
        raise ModbusInvalidArgument(
            f"got {count} registers; {name} takes {width} per value, so the count must be a "
            f"multiple of {width}")
    if name == "string":
        data = _pack_registers(registers, _STRING_ENDIANS[order_name])
        size = 2 * width
        return [data[i:i + size].rstrip(b"\0").decode("latin-1")
                for i in range(0, len(data), size)]
    value_endian, register_endian = _ENDIANS[order_name]
    data = _pack_registers(registers, register_endian)
    return list(struct.unpack(f"{value_endian}{count // width}{_NUMBERS[name][0]}", data))
