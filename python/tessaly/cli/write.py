"""tessaly write: coils or holding registers, as plain values or converted from a type, with the
function that fits (5, 6, 15 or 16), to one unit or as a broadcast."""

from __future__ import annotations

import argparse
from typing import Any

from .. import _tessaly as native
from .. import values as values_module
from .errors import CliError, UsageError, describe
from .options import (
    ADDRESS_HELP,
    TARGET_HELP,
    add_address_options,
    add_connection_options,
    add_value_options,
    command_parser,
)
from .tables import (
    ValueLayout,
    check_span,
    first_address,
    parse_int,
    resolve_table,
    to_display,
    value_layout,
)
from .targets import open_transport, parse_target

EPILOG = f"""\
{TARGET_HELP}
{ADDRESS_HELP}
Writes go to holding registers (default) or coils. One register value is written with
function 6 and several with function 16 (--multiple uses 16 for one too); one coil with
function 5 and several with 15. Register values are 0..65535 (or -32768..-1, written as int16);
coils take 1/0, on/off or true/false. With --type (or --order), the values are converted
(always function 16). Put "--" before values that start with "-", as in: --type int16 -- -5.
Unit 0 broadcasts the write: every device acts on it and nobody answers.

Examples:
  tessaly write 127.0.0.1:5020 -t holding --address 10 1 2 3
  tessaly write 127.0.0.1:5020 --address 4 --type float32 12.5
  tessaly write 127.0.0.1:5020 --address 8 --type int32 --order CDAB -- -100000
  tessaly write 127.0.0.1:5020 --address 30 --type string --length 4 "PUMP 1"
  tessaly write 127.0.0.1:5020 -t coils --address 0 on off on
  tessaly write /dev/ttyUSB0 -u 2 --address 0 0x1234
"""


def add_command(commands: Any) -> None:
    parser = command_parser(commands, "write", "write coils or holding registers", EPILOG)
    add_connection_options(parser, timeout=1000)
    add_address_options(parser, count=False)
    add_value_options(parser)
    parser.add_argument("--multiple", action="store_true",
                        help="write even one value with the multiple-write function (15 or 16)")
    parser.add_argument("values", nargs="+", metavar="VALUE", help="the values, in address order")
    parser.set_defaults(run=run_write)


_COIL_WORDS = {"1": True, "on": True, "true": True, "0": False, "off": False, "false": False}


def _coil(text: str) -> Any:
    try:
        return native.CoilState.On if _COIL_WORDS[text.lower()] else native.CoilState.Off
    except KeyError:
        raise UsageError(f"coil value {text!r} is not one of 1, 0, on, off, true, false") from None


def _register(text: str) -> int:
    value = parse_int(text, "register value")
    if not -0x8000 <= value <= 0xFFFF:
        raise UsageError(f"register value {value} is outside -32768..65535")
    return value & 0xFFFF


def _typed(text: str, layout: ValueLayout) -> Any:
    if layout.type == "string":
        return text
    if layout.type.startswith("float"):
        try:
            return float(text)
        except ValueError:
            raise UsageError(f"{layout.type} value {text!r} is not a number") from None
    return parse_int(text, f"{layout.type} value")


def _payload(texts: list[str], table: str, typed: ValueLayout | None
             ) -> tuple[list[Any], int, str]:
    """The values of `texts` as the client takes them, with the coils or registers they fill
    and the noun for those. `typed` is the layout the values are converted with, if any."""
    if table == "coils":
        coils = [_coil(v) for v in texts]
        if len(coils) > 1968:
            raise UsageError(f"one write carries at most 1968 coils, not {len(coils)}")
        return coils, len(coils), "coil"
    if typed is not None:
        values = [_typed(v, typed) for v in texts]
        try:
            registers = values_module.encode(values, typed.type, typed.order, length=typed.length)
        except (native.ModbusError, TypeError, ValueError, OverflowError) as error:
            raise UsageError(str(error)) from None
        return values, len(registers), "register"
    registers = [_register(v) for v in texts]
    return registers, len(registers), "register"


def _write(client: Any, table: str, address: int, payload: list[Any],
           typed: ValueLayout | None, single: bool) -> None:
    """Writes `payload` with the function that fits it."""
    if table == "coils" and single:
        client.write_coil(address, payload[0])
    elif table == "coils":
        client.write_coils(address, payload)
    elif typed is not None:
        client.write_values(address, typed.type, payload, typed.order, length=typed.length)
    elif single:
        client.write_register(address, payload[0])
    else:
        client.write_registers(address, payload)


def run_write(args: argparse.Namespace) -> int:
    target = parse_target(args.target, args)
    table = resolve_table(args)
    if table not in ("coils", "holding"):
        raise UsageError(f"{table} are read-only; writes go to coils or holding registers")
    layout = value_layout(args, table)
    # --type or --order convert the values (a byte order applies to uint16 too).
    typed = layout if args.type is not None or args.order is not None else None
    address = first_address(args)
    payload, quantity, noun = _payload(args.values, table, typed)
    if table == "holding" and quantity > 123:
        raise UsageError(f"one write carries at most 123 registers; these values take {quantity}")
    check_span(address, quantity, args.one_based)
    first = to_display(address, args.one_based)
    last = to_display(address + quantity - 1, args.one_based)
    span = f"{first}" if quantity == 1 else f"{first}-{last}"
    where = f"{target} unit {args.unit}, {table} {span}"
    with open_transport(target, args) as transport:
        if args.unit == 0:
            client = transport.create_broadcast_client()
        else:
            client = transport.create_client(args.unit)
        single = quantity == 1 and not args.multiple and typed is None
        try:
            _write(client, table, address, payload, typed, single)
        except native.ModbusError as error:
            raise CliError(describe(error, where, args.timeout)) from None
    plural = "" if quantity == 1 else "s"
    whom = "all units (broadcast, not answered)" if args.unit == 0 else f"unit {args.unit}"
    print(f"wrote {quantity} {noun}{plural} at {table} {span} of {target}, {whom}", flush=True)
    return 0
