"""Tables, addresses and typed values as the command line takes them and shows them: table
names and their aliases, protocol or 1-based addresses, and the layout of values over registers.
"""

from __future__ import annotations

import argparse
import struct
from dataclasses import dataclass
from typing import Any

from .. import _tessaly as native
from .. import values as values_module
from .errors import UsageError

TABLES = ("coils", "discrete", "holding", "input")
REGISTER_TABLES = ("holding", "input")

# Other names of the tables: mbpoll's and modpoll's numbers (0 coils, 1 discrete inputs,
# 3 input registers, 4 holding registers) and common abbreviations.
TABLE_ALIASES = {
    "0": "coils", "coil": "coils", "co": "coils",
    "1": "discrete", "discrete-inputs": "discrete", "discrete_inputs": "discrete", "di": "discrete",
    "3": "input", "input-registers": "input", "ir": "input",
    "4": "holding", "holding-registers": "holding", "hr": "holding",
}

# mbpoll's suffixes after a register table's number ("4:float").
TYPE_SUFFIXES = {"int": "int32", "float": "float32", "hex": "uint16"}

# Table names of the command line and init files, with DataStore's name for each.
STORE_TABLES = {"coils": "coils", "discrete": "discrete_inputs", "holding": "holding",
                "input": "input"}
SHOWN_TABLES = {value: key for key, value in STORE_TABLES.items()}


def parse_int(text: str, what: str) -> int:
    """A decimal or 0x-prefixed (0o, 0b) integer."""
    try:
        return int(text, 0)
    except ValueError:
        raise UsageError(f"{what} {text!r} is not an integer") from None


def unit_span(text: str) -> tuple[int, int]:
    """A unit ("5") or a range of units ("10-20"), decimal or 0x, as (first, last); ValueError
    when it is neither."""
    first, dash, last = text.strip().partition("-")
    low = int(first, 0)
    return low, int(last, 0) if dash else low


def resolve_table(args: argparse.Namespace, default: str = "holding") -> str:
    """The table of -t, moving a ":float"-like suffix into --type when none was given."""
    text = args.table or default
    table, _, suffix = text.partition(":")
    if suffix and getattr(args, "type", None) is None:
        args.type = TYPE_SUFFIXES[suffix]
        # mbpoll puts the low word of its 32-bit values first unless -B is given.
        if suffix in ("int", "float") and getattr(args, "order", None) is None \
                and not getattr(args, "big_endian_words", False):
            args.order = "CDAB"
    return table


def to_protocol(address: int, one_based: bool, what: str = "address") -> int:
    """The protocol address (0..65535) of an address given on the command line."""
    protocol = address - 1 if one_based else address
    if not 0 <= protocol <= 0xFFFF:
        span = "1..65536" if one_based else "0..65535"
        raise UsageError(f"{what} {address} is outside {span}")
    return protocol


def first_address(args: argparse.Namespace) -> int:
    """The protocol address of --address or mbpoll's -r (0, the first, when neither is given).
    -r sets args.one_based unless -0 is given, so that addresses print as they were given."""
    reference = getattr(args, "reference", None)
    zero_based = getattr(args, "zero_based", False)
    if zero_based and args.one_based:
        raise UsageError("-0 and --one-based exclude each other")
    if reference is not None:
        if args.address is not None:
            raise UsageError("-r and --address both give the first address: give one")
        args.one_based = not zero_based
        return to_protocol(parse_int(reference, "reference"), args.one_based, "reference")
    if getattr(args, "once", False) and args.address is not None:
        # -1 meant 1-based addresses in earlier versions: refused with --address rather than
        # taken silently either way.
        raise UsageError("-1 means once, as in mbpoll; for 1-based addresses give --one-based "
                         "(or mbpoll's -r)")
    if args.address is None:
        return 0
    return to_protocol(parse_int(args.address, "address"), args.one_based)


def to_display(address: int, one_based: bool) -> int:
    return address + 1 if one_based else address


def check_span(address: int, count: int, one_based: bool) -> None:
    if address + count > 0x10000:
        last = to_display(0xFFFF, one_based)
        raise UsageError(f"{count} addresses from {to_display(address, one_based)} reach past "
                         f"the last address, {last}")


@dataclass(frozen=True)
class ValueLayout:
    """How values are laid over registers: type, order, string length, registers each."""

    type: str
    order: str
    length: int | None
    width: int


def value_layout(args: argparse.Namespace, table: str) -> ValueLayout | None:
    """The layout of --type/--order/--length, or None for a bit table."""
    type_name = args.type
    if table not in REGISTER_TABLES:
        if type_name is not None or args.length is not None or args.order is not None:
            raise UsageError(f"--type, --order and --length apply to registers, not to {table}")
        return None
    type_name = (type_name or "uint16").lower()
    if getattr(args, "big_endian_words", False):
        if args.order not in (None, "ABCD"):
            raise UsageError(f"-B is --order ABCD, which --order {args.order} contradicts")
        args.order = "ABCD"
    order = (args.order or "ABCD").upper()
    if type_name == "string" and args.length is None:
        raise UsageError("--type string needs --length, the registers of one string "
                         "(2 characters each)")
    if type_name != "string" and args.length is not None:
        raise UsageError("--length applies to --type string only")
    try:
        width = values_module.register_count(type_name, length=args.length)
    except native.ModbusInvalidArgument as error:
        raise UsageError(str(error)) from None
    return ValueLayout(type_name, order, args.length, width)


def short_float32(value: float) -> float:
    """The shortest decimal float that is the same float32 as `value`."""
    if value != value or value in (float("inf"), float("-inf")):
        return value
    target = struct.pack(">f", value)
    for digits in range(1, 10):
        candidate = float(f"{value:.{digits}g}")
        try:
            if struct.pack(">f", candidate) == target:
                return candidate
        except OverflowError:
            continue
    return value


def display_values(layout: ValueLayout, registers: list[int]) -> list[Any]:
    """The values of `registers` under `layout`, float32 in its shortest exact form."""
    decoded = values_module.decode(registers, layout.type, layout.order, length=layout.length)
    if layout.type == "float32":
        return [short_float32(v) for v in decoded]
    return decoded
