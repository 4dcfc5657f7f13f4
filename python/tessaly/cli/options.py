"""The parser and the options the commands share: one-line argument errors, a subcommand's
parser, argument types (bounded integers, tables, unit ids), and the groups of options for
targets, serial lines, addresses, typed values and output formats, with their help texts."""

from __future__ import annotations

import argparse
import re
import sys
from typing import Any, NoReturn

from .. import values as values_module
from .tables import REGISTER_TABLES, TABLE_ALIASES, TABLES, TYPE_SUFFIXES

PROG = "tessaly"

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


def command_parser(commands: Any, name: str, help_text: str, epilog: str
                   ) -> argparse.ArgumentParser:
    """The parser of subcommand `name`: its help line, that line as its description, and
    `epilog` (kept as written) after its options."""
    return commands.add_parser(name, help=help_text, description=help_text[0].upper()
                               + help_text[1:] + ".", epilog=epilog,
                               formatter_class=argparse.RawDescriptionHelpFormatter)


# --- argument types ----------------------------------------------------------------------------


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


def unit_option(text: str) -> int:
    return int_option(0, 255, "unit id")(text)


# --- groups of options -------------------------------------------------------------------------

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
