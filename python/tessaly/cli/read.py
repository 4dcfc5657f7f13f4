"""tessaly read: one read of coils, discrete inputs or registers, printed as a table, JSON or
CSV. What it reads and how it prints the values serve poll too."""

from __future__ import annotations

import argparse
import csv
import json
import sys
from dataclasses import dataclass
from typing import Any

from .. import _tessaly as native
from .errors import CliError, UsageError, describe
from .options import (
    ADDRESS_HELP,
    TARGET_HELP,
    add_address_options,
    add_connection_options,
    add_output_options,
    add_value_options,
    command_parser,
)
from .output import aligned, hex_registers, json_value, output_format, print_lines, text_value
from .tables import (
    ValueLayout,
    check_span,
    display_values,
    first_address,
    resolve_table,
    to_display,
    value_layout,
)
from .targets import Target, open_transport, parse_target

EPILOG = f"""\
{TARGET_HELP}
{ADDRESS_HELP}
-c counts values: with --type float32, -c 2 reads 4 registers. Reads of any length are cut
into requests the protocol allows (125 registers, 2000 bits) and joined. The table printed has
each value's first address, its registers in hex, and the value; --json and --csv print the same.

Examples:
  tessaly read 127.0.0.1:5020 --address 0 -c 10                 holding registers 0..9
  tessaly read 127.0.0.1:5020 -t coils --address 0 -c 16
  tessaly read 127.0.0.1:5020 -t input --address 4 --type float32 --order CDAB
  tessaly read 127.0.0.1:5020 --address 20 --type string --length 8
  tessaly read 127.0.0.1 -p 5020 -t 4 -r 1 -c 2          mbpoll style: 40001 and 40002
  tessaly read /dev/ttyUSB0 -b 9600 -P none -u 7 --address 0 --json
  tessaly read 192.0.2.10 --tls --cafile ca.pem --certfile me.pem --keyfile me.key
"""


def add_command(commands: Any) -> None:
    parser = command_parser(commands, "read", "read coils, discrete inputs or registers", EPILOG)
    add_connection_options(parser, timeout=1000)
    add_address_options(parser)
    add_value_options(parser)
    add_output_options(parser)
    parser.set_defaults(run=run_read)


@dataclass(frozen=True)
class ReadPlan:
    """What one read asks for: `count` values of `table` from protocol address `address`."""

    target: Target
    unit: int
    table: str
    address: int
    count: int
    layout: ValueLayout | None  # None for the bit tables
    one_based: bool

    @property
    def quantity(self) -> int:
        """Addresses read: registers for the register tables, bits for the others."""
        return self.count * self.layout.width if self.layout else self.count

    def where(self) -> str:
        last = self.address + self.quantity - 1
        first, last = to_display(self.address, self.one_based), to_display(last, self.one_based)
        span = f"{first}" if first == last else f"{first}-{last}"
        return f"{self.target} unit {self.unit}, {self.table} {span}"


def plan_read(args: argparse.Namespace) -> ReadPlan:
    target = parse_target(args.target, args)
    table = resolve_table(args)
    if args.unit == 0:
        raise UsageError("unit 0 is the broadcast address, which nobody answers: only writes "
                         "go to it; reads need a unit of 1..247")
    layout = value_layout(args, table)
    address = first_address(args)
    plan = ReadPlan(target, args.unit, table, address, args.count, layout, args.one_based)
    check_span(address, plan.quantity, args.one_based)
    return plan


@dataclass(frozen=True)
class Row:
    """One value read: its first address (as printed), its registers (None for bits), value."""

    address: int
    registers: list[int] | None
    value: Any


def fetch(client: Any, plan: ReadPlan) -> list[Row]:
    """Reads the plan's values (through read_range, so any count) as rows."""
    raw = client.read_range(plan.address, plan.quantity, plan.table)
    if plan.layout is None:
        return [Row(to_display(plan.address + i, plan.one_based), None, bool(bit))
                for i, bit in enumerate(raw)]
    width = plan.layout.width
    decoded = display_values(plan.layout, raw)
    return [Row(to_display(plan.address + i * width, plan.one_based),
                raw[i * width:(i + 1) * width], value) for i, value in enumerate(decoded)]


def _header(plan: ReadPlan) -> dict[str, Any]:
    header: dict[str, Any] = {"target": str(plan.target), "unit": plan.unit, "table": plan.table}
    if plan.layout is not None:
        header.update(type=plan.layout.type, order=plan.layout.order)
        if plan.layout.length is not None:
            header["length"] = plan.layout.length
    return header


def json_rows(rows: list[Row]) -> list[dict[str, Any]]:
    out = []
    for row in rows:
        item: dict[str, Any] = {"address": row.address}
        if row.registers is not None:
            item["registers"] = row.registers
        item["value"] = json_value(row.value)
        out.append(item)
    return out


def table_lines(rows: list[Row], bits: bool) -> list[str]:
    if bits:
        cells = [["address", "value"]] + [[str(r.address), text_value(r.value)] for r in rows]
    else:
        cells = [["address", "raw", "value"]] + [
            [str(r.address), hex_registers(r.registers or []), text_value(r.value)] for r in rows]
    return aligned(cells, right={0})


def csv_rows(rows: list[Row], bits: bool) -> list[list[Any]]:
    if bits:
        return [[r.address, int(r.value)] for r in rows]
    return [[r.address, hex_registers(r.registers or []), r.value] for r in rows]


def csv_header(bits: bool) -> list[str]:
    return ["address", "value"] if bits else ["address", "raw", "value"]


def run_read(args: argparse.Namespace) -> int:
    plan = plan_read(args)
    with open_transport(plan.target, args) as transport:
        client = transport.create_client(plan.unit)
        try:
            rows = fetch(client, plan)
        except native.ModbusError as error:
            raise CliError(describe(error, plan.where(), args.timeout)) from None
    bits = plan.layout is None
    form = output_format(args)
    if form == "json":
        print(json.dumps({**_header(plan), "values": json_rows(rows)}))
    elif form == "csv":
        writer = csv.writer(sys.stdout, lineterminator="\n")
        writer.writerow(csv_header(bits))
        writer.writerows(csv_rows(rows, bits))
    else:
        print_lines(table_lines(rows, bits))
    return 0
