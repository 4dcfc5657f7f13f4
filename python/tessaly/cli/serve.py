"""tessaly serve: a data store (one per unit, or shared) served over TCP, RTU over TCP or a
serial line, printing each write a client makes."""

from __future__ import annotations

import argparse
import time
from collections.abc import Callable
from typing import Any

from .. import _tessaly as native
from .errors import CliError, UsageError, describe
from .foreground import serve_until_stopped
from .init_file import apply_init_file
from .options import add_serial_options, command_parser, int_option
from .output import clock, say
from .tables import SHOWN_TABLES, STORE_TABLES, to_display
from .targets import KIND_NAMES, RS485_MODES, Target, parse_target

EPILOG = """\
TARGET is HOST[:PORT] (Modbus TCP, port 502; --rtu-over-tcp for RTU frames over TCP) or a
serial device path (RTU, or --ascii; line settings -b -P -d -s).

The server answers from a data store of the sizes given (addresses 0 to size-1 of each table;
a request past the end gets exception 2). Each write a client makes is printed as it happens:
time, unit, table, addresses and values. With several units (-u 1,2,3 or -u 1-4) each unit has
a store of its own, all starting from the same contents; --shared makes them one store.
Ctrl-C (or SIGTERM) stops the server.

--init FILE (.json or .toml) gives the initial contents, addresses counted from 0:
  {"holding": {"0": [1, 2, 3], "100": 7},
   "coils": {"5": [true, false, true]},
   "input": {"0x10": 1000},
   "values": [{"table": "holding", "address": 20, "type": "float32", "value": 12.5,
               "order": "ABCD"}],
   "identification": {"0": "Acme", "1": "SIM-1", "2": "1.0"},
   "units": {"2": {"holding": {"0": [9, 9]}}}}
Each table maps a first address to a value or a list of values; "values" lists typed values
(type, order, length as for read); "identification" holds the device identification objects
that 'tessaly info' reads; "units" gives contents for one unit's store only.

Examples:
  tessaly serve 127.0.0.1:5020
  tessaly serve 127.0.0.1:5020 -u 1-3 --holding 200 --init plant.toml
  tessaly serve /dev/ttyUSB1 -b 9600 -P none -u 5 --coils 64 --read-only coils
"""


def add_command(commands: Any) -> None:
    parser = command_parser(commands, "serve", "serve a data store to Modbus clients", EPILOG)
    parser.add_argument("target", metavar="TARGET",
                        help="HOST[:PORT] to listen on, or a serial device path")
    parser.add_argument("-u", "--unit", default="1", metavar="IDS",
                        help="unit ids to answer: 1, 1,2,3 or 1-4 (default 1)")
    parser.add_argument("--shared", action="store_true",
                        help="all units share one store (default: a store per unit)")
    for name, default in (("coils", 10000), ("discrete", 10000), ("holding", 10000),
                          ("input", 10000)):
        parser.add_argument(f"--{name}", type=int_option(0, 65536, "size"), default=default,
                            metavar="N", help=f"addresses of {name} (default {default})")
    parser.add_argument("--read-only", metavar="TABLES",
                        help="tables clients may not write, such as coils,holding")
    parser.add_argument("--init", metavar="FILE", help="initial contents (.json or .toml)")
    parser.add_argument("-1", "--one-based", action="store_true",
                        help="print written addresses as 1-based reference numbers")
    parser.add_argument("-q", "--quiet", action="store_true", help="do not print writes")
    parser.add_argument("--rtu-over-tcp", action="store_true", help="RTU frames over TCP")
    add_serial_options(parser)
    parser.set_defaults(run=run_serve)


def parse_unit_list(text: str) -> list[int]:
    units = []
    for part in text.split(","):
        first, dash, last = part.strip().partition("-")
        try:
            low = int(first, 0)
            high = int(last, 0) if dash else low
        except ValueError:
            raise UsageError(f"-u: {part.strip()!r} is not a unit id or range") from None
        if not 1 <= low <= high <= 247:
            raise UsageError(f"-u: units are 1..247, not {part.strip()!r}")
        units.extend(range(low, high + 1))
    return sorted(set(units))


def _read_only_tables(text: str | None) -> list[str]:
    """DataStore's names of the tables of --read-only."""
    read_only = []
    for name in (text or "").split(","):
        name = name.strip()
        if name:
            if name not in STORE_TABLES:
                raise UsageError(f"--read-only: unknown table {name!r}")
            read_only.append(STORE_TABLES[name])
    return read_only


def _observer(units: str, one_based: bool) -> Callable[[str, int, list[Any]], None]:
    def observe(table: str, address: int, values: list[Any]) -> None:
        first = to_display(address, one_based)
        span = str(first) if len(values) == 1 else f"{first}-{first + len(values) - 1}"
        shown = " ".join(str(int(v)) for v in values)
        say(f"{clock(time.time())} {units} write {SHOWN_TABLES.get(table, table)} {span}: "
            f"{shown}")

    return observe


def _stores(args: argparse.Namespace, units: list[int], sizes: dict[str, int],
            read_only: list[str], label: str) -> dict[int, Any]:
    """The data store of each unit: one for all with --shared (or one unit), else one each."""
    if args.shared or len(units) == 1:
        store = native.DataStore(**sizes, read_only=read_only,
                                 observer=None if args.quiet else _observer(label, args.one_based))
        return {unit: store for unit in units}
    stores: dict[int, Any] = {}
    for unit in units:
        stores[unit] = native.DataStore(
            **sizes, read_only=read_only,
            observer=None if args.quiet else _observer(f"unit {unit}", args.one_based))
    return stores


def _make_server(target: Target, args: argparse.Namespace, app: Any, unit: int | None) -> Any:
    unit_arg = {} if unit is None else {"unit_id": unit}
    if target.serial:
        mode = native.SerialMode.Ascii if target.kind == "ascii" else native.SerialMode.Rtu
        server = native.SerialServer(target.device, app, baud_rate=args.baud, mode=mode,
                                     data_bits=args.data_bits, parity=args.parity,
                                     stop_bits=args.stop_bits, **unit_arg)
        if args.rs485 is not None:
            server.set_rs485(True, **RS485_MODES[args.rs485])
        return server
    server_class = native.RtuOverTcpServer if target.kind == "rtu-over-tcp" else native.TcpServer
    return server_class(target.host, app, port=target.port, **unit_arg)


def run_serve(args: argparse.Namespace) -> int:
    target = parse_target(args.target, args)
    if target.kind == "tls":
        raise UsageError("serve takes HOST[:PORT] (Modbus TCP, or --rtu-over-tcp) or a serial "
                         "device")
    units = parse_unit_list(args.unit)
    read_only = _read_only_tables(args.read_only)
    sizes = {"coils": args.coils, "discrete_inputs": args.discrete, "holding": args.holding,
             "input": args.input}
    label = ("unit " if len(units) == 1 else "units ") + ",".join(map(str, units))
    stores = _stores(args, units, sizes, read_only, label)
    if args.init:
        apply_init_file(args.init, stores, args.shared)
    app = stores[units[0]] if len(units) == 1 else dict(stores)
    try:
        server = _make_server(target, args, app, units[0] if len(units) == 1 else None)
    except native.ModbusError as error:
        raise CliError(describe(error, target)) from None
    sharing = " (one store)" if args.shared and len(units) > 1 else ""
    tables = ", ".join(f"{SHOWN_TABLES[k]} {v}" for k, v in sizes.items())
    started = (f"serving {label}{sharing} on {target} ({KIND_NAMES[target.kind]}): {tables}; "
               "Ctrl-C stops")
    return serve_until_stopped(server, [started], (native.ModbusError,), lambda: target)
