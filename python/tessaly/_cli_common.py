"""What the command line's subcommands share: targets and the transports they open, tables,
addresses and typed values, the options for all of these, and failures as one line of text."""

from __future__ import annotations

import argparse
import errno
import os
import re
import socket
import struct
import sys
from dataclasses import dataclass
from typing import Any, NoReturn

from . import _tessaly as native
from . import values as values_module

PROG = "tessaly"

# Exception codes a device answers with, by name.
EXCEPTION_NAMES = {
    1: "illegal function",
    2: "illegal data address",
    3: "illegal data value",
    4: "server device failure",
    5: "acknowledge",
    6: "server device busy",
    7: "negative acknowledge",
    8: "memory parity error",
    10: "gateway path unavailable",
    11: "gateway target device failed to respond",
}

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

DEFAULT_PORTS = {"tcp": 502, "rtu-over-tcp": 502, "tls": 802}
SERIAL_KINDS = ("rtu", "ascii")

KIND_NAMES = {
    "tcp": "Modbus TCP",
    "rtu-over-tcp": "RTU over TCP",
    "tls": "Modbus TCP over TLS",
    "rtu": "RTU",
    "ascii": "ASCII",
}


class CliError(Exception):
    """A failure the command reports as one line on stderr, with an exit status."""

    def __init__(self, message: str, status: int = 1) -> None:
        super().__init__(message)
        self.status = status


class UsageError(CliError):
    """Arguments that do not make sense together (exit status 2, as argparse's own)."""

    def __init__(self, message: str) -> None:
        super().__init__(message, 2)


# The command line being parsed, and what in it argparse takes for an option although it may be
# meant as a negative value (the -1 option makes argparse read "-5" as an option too).
ARGV: list[str] = []
NEGATIVE = re.compile(r"-(?!1$)(\d[\w.+-]*|\.\d+|inf|nan)", re.IGNORECASE)


class Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line, "tessaly: ..." with exit status 2."""

    def error(self, message: str) -> NoReturn:
        command = self.prog.split(" ", 1)[1] if " " in self.prog else None
        where = f"{command}: " if command else ""
        hint = f" (see '{self.prog} --help')"
        if any(NEGATIVE.fullmatch(arg) for arg in ARGV):
            hint = " (put -- before values that start with -, as in: -- -5)"
        sys.stderr.write(f"{PROG}: {where}{message}{hint}\n")
        sys.exit(2)


# --- targets -----------------------------------------------------------------------------------


@dataclass(frozen=True)
class Target:
    """Where a client connects or a server listens: a network address or a serial line."""

    kind: str  # a key of KIND_NAMES
    host: str | None = None
    port: int | None = None
    device: str | None = None

    @property
    def serial(self) -> bool:
        return self.kind in SERIAL_KINDS

    def __str__(self) -> str:
        if self.serial:
            return str(self.device)
        host = f"[{self.host}]" if self.host and ":" in self.host else self.host
        return f"{host}:{self.port}"


def _port_number(text: str, what: str) -> int:
    try:
        port = int(text, 10)
    except ValueError:
        raise UsageError(f"{what}: port {text!r} is not a number") from None
    if not 0 < port < 65536:
        raise UsageError(f"{what}: port {port} is outside 1..65535")
    return port


def split_host_port(text: str, default_port: int) -> tuple[str, int]:
    """HOST, HOST:PORT, [IPV6] or [IPV6]:PORT as (host, port)."""
    if text.startswith("["):
        host, bracket, rest = text[1:].partition("]")
        if not bracket or (rest and not rest.startswith(":")):
            raise UsageError(f"{text}: expected [IPV6-ADDRESS] or [IPV6-ADDRESS]:PORT")
        return host, _port_number(rest[1:], text) if rest else default_port
    if text.count(":") == 1:
        host, _, port = text.partition(":")
        return host or "127.0.0.1", _port_number(port, text)
    return text, default_port  # a name, an IPv4 address, or an IPv6 address without a port


def parse_target(text: str, args: argparse.Namespace) -> Target:
    """The target of `text` with the options that choose a framing (--ascii, --rtu-over-tcp,
    --tls). A text with a "/" is a serial device path; anything else is HOST[:PORT]."""
    ascii_mode = getattr(args, "ascii", False)
    over_tcp = getattr(args, "rtu_over_tcp", False)
    tls = getattr(args, "tls", False)
    if "/" in text:
        if over_tcp or tls:
            option = "--rtu-over-tcp" if over_tcp else "--tls"
            raise UsageError(f"{option} needs HOST[:PORT], not the serial device {text}")
        return Target("ascii" if ascii_mode else "rtu", device=text)
    if ascii_mode:
        raise UsageError(f"--ascii applies to serial devices (a path such as /dev/ttyUSB0), "
                         f"not to {text}")
    if over_tcp and tls:
        raise UsageError("--rtu-over-tcp and --tls exclude each other")
    kind = "rtu-over-tcp" if over_tcp else "tls" if tls else "tcp"
    if not text:
        raise UsageError("the target is empty; expected HOST[:PORT] or a serial device path")
    host, port = split_host_port(text, DEFAULT_PORTS[kind])
    return Target(kind, host=host, port=port)


def _serial_settings(args: argparse.Namespace) -> dict[str, Any]:
    return {"baud_rate": args.baud, "data_bits": args.data_bits, "parity": args.parity,
            "stop_bits": args.stop_bits}


def _tls_settings(args: argparse.Namespace) -> dict[str, Any]:
    return {"cafile": args.cafile, "certfile": args.certfile, "keyfile": args.keyfile,
            "server_hostname": args.server_name, "check_hostname": not args.no_check_hostname}


def open_transport(target: Target, args: argparse.Namespace) -> Any:
    """A blocking transport to `target`, with the time-out and line settings of `args`."""
    timeout = args.timeout
    try:
        if target.kind == "tcp":
            transport = native.TcpTransport.connect(target.host, target.port, timeout_ms=timeout)
        elif target.kind == "rtu-over-tcp":
            transport = native.RtuOverTcpTransport.connect(target.host, target.port,
                                                           timeout_ms=timeout)
        elif target.kind == "tls":
            transport = native.TlsTransport.connect(target.host, target.port, timeout_ms=timeout,
                                                    **_tls_settings(args))
        else:
            opener = native.AsciiTransport if target.kind == "ascii" else native.RtuTransport
            transport = opener.open(target.device, timeout_ms=timeout, **_serial_settings(args))
    except native.ModbusError as error:
        raise CliError(describe(error, target)) from None
    if target.kind in ("tcp", "tls"):
        transport.set_max_in_flight(args.in_flight)
    return transport


async def open_async_transport(target: Target, args: argparse.Namespace) -> Any:
    """An asyncio transport to `target`, with the time-out and line settings of `args`."""
    timeout = args.timeout
    try:
        if target.kind == "tcp":
            return await native.AsyncTcpTransport.connect(target.host, target.port,
                                                          timeout_ms=timeout)
        if target.kind == "rtu-over-tcp":
            return await native.AsyncRtuOverTcpTransport.connect(target.host, target.port,
                                                                 timeout_ms=timeout)
        if target.kind == "tls":
            return await native.AsyncTlsTransport.connect(
                target.host, target.port, timeout_ms=timeout, **_tls_settings(args))
        opener = native.AsyncAsciiTransport if target.kind == "ascii" else native.AsyncRtuTransport
        return await opener.open(target.device, timeout_ms=timeout, **_serial_settings(args))
    except native.ModbusError as error:
        raise CliError(describe(error, target)) from None


# --- failures as text --------------------------------------------------------------------------


def exception_text(code: int) -> str:
    """'exception 2 (illegal data address)'."""
    name = EXCEPTION_NAMES.get(code)
    return f"exception {code} ({name})" if name else f"exception {code}"


def _os_reason(cause: BaseException) -> str | None:
    if isinstance(cause, socket.gaierror):
        return cause.strerror or str(cause)
    if isinstance(cause, OSError):
        if cause.errno is not None:
            return cause.strerror or os.strerror(cause.errno)
        return str(cause)
    return None


def describe(error: BaseException, target: Target | str | None = None, timeout: int | None = None,
             ) -> str:
    """One line that says what went wrong, for people."""
    where = f"{target}: " if target is not None else ""
    if isinstance(error, native.ModbusDeviceException):
        code = error.args[1] if len(error.args) > 1 else None
        if isinstance(code, int):
            return f"{where}the device answered {exception_text(code)}"
        return f"{where}the device answered with an exception ({error})"
    if isinstance(error, native.ModbusTimeout):
        after = f" within {timeout} ms" if timeout is not None else ""
        return f"{where}time-out: no answer{after}"
    cause = error.__cause__
    reason = _os_reason(cause) if cause is not None else None
    if isinstance(error, native.ModbusConnectionError):
        if reason is not None:
            if isinstance(cause, OSError) and cause.errno == errno.EBUSY:
                reason += " (another program holds the line)"
            return f"{where}{reason}"
        if error.args and error.args[0] == "ConnectionClosed":
            return f"{where}the connection was closed"
        return f"{where}connection failed ({error})"
    if isinstance(error, native.ModbusConfigError) and reason is not None:
        text = str(error)
        return f"{where}{text}" if reason in text else f"{where}{text}: {reason}"
    if isinstance(error, OSError) and error.errno is not None:
        name = f"{error.filename}: " if error.filename else where
        return f"{name}{_os_reason(error)}"
    text = str(error) or type(error).__name__
    if reason is not None and reason not in text:
        text += f" ({reason})"
    return f"{where}{text}"


# --- numbers, tables, addresses ----------------------------------------------------------------


def parse_int(text: str, what: str) -> int:
    """A decimal or 0x-prefixed (0o, 0b) integer."""
    try:
        return int(text, 0)
    except ValueError:
        raise UsageError(f"{what} {text!r} is not an integer") from None


def int_option(low: int, high: int | None = None, name: str = "value") -> Any:
    """An argparse type: an integer within low..high."""

    def convert(text: str) -> int:
        try:
            value = int(text, 0)
        except ValueError:
            raise argparse.ArgumentTypeError(f"invalid {name} {text!r}: not an integer") from None
        if value < low or (high is not None and value > high):
            bound = f"{low}..{high}" if high is not None else f"at least {low}"
            raise argparse.ArgumentTypeError(f"{name} {value} is outside {bound}")
        return value

    convert.__name__ = name
    return convert


def table_option(text: str) -> str:
    """An argparse type for -t: a table name, alias or number (with mbpoll's ":float" suffix
    for register tables, kept for resolve_table)."""
    name, _, suffix = text.lower().partition(":")
    table = name if name in TABLES else TABLE_ALIASES.get(name)
    if table is None:
        raise argparse.ArgumentTypeError(
            f"unknown table {text!r}; expected coils, discrete, holding or input "
            f"(or 0, 1, 4, 3)")
    if suffix:
        if table not in REGISTER_TABLES or suffix not in TYPE_SUFFIXES:
            raise argparse.ArgumentTypeError(
                f"{text!r}: a register table takes the suffixes :int, :float or :hex")
        return f"{table}:{suffix}"
    return table


def resolve_table(args: argparse.Namespace, default: str = "holding") -> str:
    """The table of -t, moving a ":float"-like suffix into --type when none was given."""
    text = args.table or default
    table, _, suffix = text.partition(":")
    if suffix and getattr(args, "type", None) is None:
        args.type = TYPE_SUFFIXES[suffix]
    return table


def unit_option(text: str) -> int:
    return int_option(0, 255, "unit id")(text)


def to_protocol(address: int, one_based: bool, what: str = "address") -> int:
    """The protocol address (0..65535) of an address given on the command line."""
    protocol = address - 1 if one_based else address
    if not 0 <= protocol <= 0xFFFF:
        span = "1..65536" if one_based else "0..65535"
        raise UsageError(f"{what} {address} is outside {span}")
    return protocol


def first_address(args: argparse.Namespace) -> int:
    """The protocol address of -a (the first address when -a is not given)."""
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


def json_value(value: Any) -> Any:
    """`value` as JSON can hold it: NaN and infinities become the strings "nan", "inf"."""
    if isinstance(value, float) and (value != value or value in (float("inf"), float("-inf"))):
        return "nan" if value != value else ("inf" if value > 0 else "-inf")
    return value


def text_value(value: Any) -> str:
    if isinstance(value, str):
        import json

        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, bool):
        return "1" if value else "0"
    return str(value)


def hex_registers(registers: list[int]) -> str:
    return " ".join(f"0x{r:04X}" for r in registers)


def aligned(rows: list[list[str]], right: set[int] | frozenset[int] = frozenset()) -> list[str]:
    """Rows of cells as lines of aligned columns (columns in `right` aligned right)."""
    if not rows:
        return []
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    lines = []
    for row in rows:
        cells = [cell.rjust(width) if i in right else cell.ljust(width)
                 for i, (cell, width) in enumerate(zip(row, widths))]
        lines.append("  ".join(cells).rstrip())
    return lines


# --- options -----------------------------------------------------------------------------------

TARGET_HELP = """\
TARGET is where the device is:
  HOST[:PORT]      Modbus TCP (port 502); with --rtu-over-tcp, RTU frames over TCP (502);
                   with --tls, Modbus TCP inside TLS (802). [IPV6]:PORT for IPv6 addresses.
  /dev/PATH        a serial line, RTU (or ASCII with --ascii), set with -b -P -d -s.
"""

ADDRESS_HELP = """\
Addresses are protocol addresses, counted from 0 as on the wire: holding register 0 is the
first ("40001" in the old 1-based reference numbers). With -1, addresses given and printed
are 1-based reference numbers instead: -1 -a 1 is protocol address 0.
"""


def add_connection_options(parser: argparse.ArgumentParser, *, timeout: int,
                           in_flight: int = 1) -> None:
    """TARGET, the unit, the time-out, and the settings of each kind of target."""
    parser.add_argument("target", metavar="TARGET",
                        help="HOST[:PORT] or a serial device path (see below)")
    parser.add_argument("-u", "--unit", type=unit_option, default=1, metavar="ID",
                        help="unit id (slave address), 1..247, 255 on TCP (default 1)")
    parser.add_argument("-T", "--timeout", type=int_option(1, 3_600_000, "time-out"),
                        default=timeout, metavar="MS",
                        help=f"time-out of each request, in ms (default {timeout})")
    network = parser.add_argument_group("network targets")
    network.add_argument("--rtu-over-tcp", action="store_true",
                         help="RTU frames over TCP, as Ethernet-to-serial converters pass them")
    network.add_argument("--in-flight", type=int_option(1, 1000, "limit"), default=in_flight,
                         metavar="N",
                         help=f"requests on the wire at once over TCP (default {in_flight}; "
                              "many devices take one at a time)")
    tls = parser.add_argument_group("TLS (Modbus/TCP Security)")
    tls.add_argument("--tls", action="store_true", help="Modbus TCP inside TLS (port 802)")
    tls.add_argument("--cafile", metavar="PEM",
                     help="authorities the server's certificate must chain to (default: the "
                          "system's)")
    tls.add_argument("--certfile", metavar="PEM", help="this client's certificate")
    tls.add_argument("--keyfile", metavar="PEM", help="this client's private key")
    tls.add_argument("--server-name", metavar="NAME",
                     help="the name the server's certificate must carry (default: HOST)")
    tls.add_argument("--no-check-hostname", action="store_true",
                     help="accept a certificate of any name from a trusted authority")
    add_serial_options(parser)


def add_serial_options(parser: argparse.ArgumentParser) -> None:
    serial = parser.add_argument_group("serial targets")
    serial.add_argument("--ascii", action="store_true", help="Modbus ASCII instead of RTU")
    serial.add_argument("-b", "--baud", type=int_option(1, 10_000_000, "baud rate"),
                        default=19200, metavar="RATE", help="baud rate (default 19200)")
    serial.add_argument("-P", "--parity", type=str.lower, choices=("none", "even", "odd"),
                        default="even", help="parity (default even)")
    serial.add_argument("-d", "--data-bits", type=int, choices=(7, 8), default=8,
                        help="data bits (default 8)")
    serial.add_argument("-s", "--stop-bits", type=int, choices=(1, 2), default=1,
                        help="stop bits (default 1)")


def add_address_options(parser: argparse.ArgumentParser, *, count: bool = True,
                        table_help: str = "holding") -> None:
    parser.add_argument("-t", "--table", type=table_option, metavar="TABLE",
                        help="coils, discrete, holding or input (also mbpoll's 0, 1, 4, 3; "
                             f"4:float, 3:int...) (default {table_help})")
    parser.add_argument("-a", "--address", metavar="ADDRESS",
                        help="first address, 0-based unless -1 is given (default: the first, "
                             "0 or with -1 1; 0x10 for hex)")
    if count:
        parser.add_argument("-c", "--count", type=int_option(1, 65536, "count"), default=1,
                            metavar="N", help="number of values (default 1)")
    parser.add_argument("-1", "--one-based", action="store_true",
                        help="addresses are 1-based reference numbers (address 1 is protocol "
                             "address 0)")


def add_value_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("typed values (registers only)")
    group.add_argument("--type", type=str.lower, choices=values_module.TYPES, metavar="TYPE",
                       help="int16, uint16 (default), int32, uint32, int64, uint64, float32, "
                            "float64 or string")
    group.add_argument("--order", type=str.upper, choices=values_module.ORDERS, metavar="ORDER",
                       help="where a value's bytes A B C D go: ABCD (default, big-endian), "
                            "CDAB (word swap), BADC (byte swap), DCBA (little-endian)")
    group.add_argument("--length", type=int_option(1, 125, "length"), metavar="REGISTERS",
                       help="registers of each string (2 characters each), for --type string")


def add_output_options(parser: argparse.ArgumentParser, *, csv: bool = True) -> None:
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--json", action="store_true", help="print JSON instead of a table")
    if csv:
        group.add_argument("--csv", action="store_true", help="print CSV instead of a table")


def output_format(args: argparse.Namespace) -> str:
    if getattr(args, "json", False):
        return "json"
    if getattr(args, "csv", False):
        return "csv"
    return "table"


def unit_span(text: str) -> tuple[int, int]:
    """A unit ("5") or a range of units ("10-20"), decimal or 0x, as (first, last); ValueError
    when it is neither."""
    first, dash, last = text.strip().partition("-")
    low = int(first, 0)
    return low, int(last, 0) if dash else low
