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
# meant as a negative value (the -0 and -1 options make argparse read "-5" as an option too).
ARGV: list[str] = []
NEGATIVE = re.compile(r"-(?![01]$)(\d[\w.+-]*|\.\d+|inf|nan)", re.IGNORECASE)

# What to use instead of an mbpoll option a command does not take.
MBPOLL_HINTS = {
    "-l": "-l is the interval of 'tessaly poll'; read and write act once",
    "-u": "-u takes the unit id here (mbpoll's -a); mbpoll's -u (what a device says of itself) "
          "is 'tessaly info'",
    "-V": "the version is 'tessaly --version'",
    "-B": "-B (big-endian word order) applies to read, write and poll",
    "-p": "-p is the TCP port of a client command's target",
}


class Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line, "tessaly: ..." with exit status 2."""

    def error(self, message: str) -> NoReturn:
        command = self.prog.split(" ", 1)[1] if " " in self.prog else None
        where = f"{command}: " if command else ""
        hint = f" (see '{self.prog} --help')"
        if message.startswith("argument -u/--unit: expected one argument"):
            hint = f" ({MBPOLL_HINTS['-u']})"
        if "unrecognized arguments" in message:
            words = message.split(":", 1)[1].split()
            known = [MBPOLL_HINTS[w] for w in words if w in MBPOLL_HINTS]
            if known:
                hint = f" ({known[0]})"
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
    """An argparse type for -u: a unit id a request can address, 1..247, or 0 (broadcast, which
    the commands that only write take)."""
    try:
        unit = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"invalid unit id {text!r}: -u takes the unit id (mbpoll's -a); mbpoll's -u, what a "
            "device says of itself, is 'tessaly info'") from None
    if not 0 <= unit <= 247:
        raise argparse.ArgumentTypeError(
            f"unit id {unit} is outside 1..247, the units a request can address (0 broadcasts "
            "a write)" + ("; a TCP device that answers any unit id answers -u 1 as well"
                          if unit == 255 else ""))
    return unit


def seconds_option(text: str) -> int:
    """An argparse type for mbpoll's -o: a time-out in seconds (0.001..3600), as milliseconds."""
    try:
        seconds = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"invalid time-out {text!r}: -o takes seconds, such as 0.5") from None
    if not 0.001 <= seconds <= 3600:
        raise argparse.ArgumentTypeError(f"time-out {text} s is outside 0.001..3600")
    return round(seconds * 1000)


class Refused(argparse.Action):
    """An mbpoll option that means something else here: refused with what to use instead."""

    def __init__(self, *args: Any, advice: str = "", **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.advice = advice

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: Any, option_string: str | None = None) -> None:
        parser.error(self.advice.format(value=values))


# --- groups of options -------------------------------------------------------------------------

TARGET_HELP = """\
TARGET is where the device is:
  HOST[:PORT]      Modbus TCP (port 502); with --rtu-over-tcp, RTU frames over TCP (502);
                   with --tls, Modbus TCP inside TLS (802). [IPV6]:PORT for IPv6 addresses.
  /dev/PATH        a serial line, RTU (or ASCII with --ascii), set with -b -P -d -s.
"""

ADDRESS_HELP = """\
Addresses are protocol addresses, counted from 0 as on the wire: holding register 0 is the
first ("40001" in the old 1-based reference numbers). With --one-based, addresses given and
printed are 1-based reference numbers instead: --one-based --address 1 is protocol address 0.
mbpoll's -r REF is the same 1-based reference (-r 1 is protocol address 0; with -0, -r 0 is).

mbpoll's options mean the same here: -r -0 -c -t (with :int, :float, :hex) -B -1 -l -o -p -m
-b -d -s -P -R -F -v. Its -a (the unit) is refused: the unit is -u, as its -u (what a device
says of itself) is 'tessaly info'.
"""


def add_connection_options(parser: argparse.ArgumentParser, *, timeout: int,
                           in_flight: int = 1) -> None:
    """TARGET, the unit, the time-out, and the settings of each kind of target."""
    parser.add_argument("target", metavar="TARGET",
                        help="HOST[:PORT] or a serial device path (see below)")
    parser.add_argument("-u", "--unit", type=unit_option, default=1, metavar="ID",
                        help="unit id (slave address, mbpoll's -a), 1..247; 0 broadcasts a "
                             "write (default 1)")
    parser.add_argument("-a", metavar="ID", action=Refused, advice=(
        "-a {value}: mbpoll's -a is the unit (slave address): here that is -u {value}; the "
        "first address is --address (0-based) or -r (1-based, as in mbpoll)"),
        help="refused: mbpoll's unit is -u here, the first address --address or -r")
    parser.add_argument("-T", "--timeout", type=int_option(1, 3_600_000, "time-out"),
                        default=timeout, metavar="MS",
                        help=f"time-out of each request, in ms (default {timeout})")
    parser.add_argument("-o", dest="timeout", type=seconds_option, metavar="SECONDS",
                        help="the time-out in seconds, as mbpoll's -o (0.5 is -T 500)")
    parser.add_argument("-m", "--mode", type=str.lower, choices=("tcp", "rtu"),
                        help="mbpoll's mode: tcp needs HOST[:PORT], rtu a serial device "
                             "(default: from TARGET)")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="print each frame sent and received on stderr")
    network = parser.add_argument_group("network targets")
    network.add_argument("-p", "--port", type=int_option(1, 65535, "port"), metavar="PORT",
                         help="the TCP port, as HOST:PORT gives it (default 502, 802 with --tls)")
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
    rs485 = serial.add_mutually_exclusive_group()
    rs485.add_argument("-F", "--rs485", dest="rs485", action="store_const", const="on-send",
                       help="RS-485: RTS asserted while sending (as mbpoll's -F)")
    rs485.add_argument("-R", "--rs485-after", dest="rs485", action="store_const",
                       const="after-send", help="RS-485: RTS asserted after sending (as "
                                                "mbpoll's -R)")


def add_address_options(parser: argparse.ArgumentParser, *, count: bool = True,
                        table_help: str = "holding") -> None:
    parser.add_argument("-t", "--table", type=table_option, metavar="TABLE",
                        help="coils, discrete, holding or input (also mbpoll's 0, 1, 4, 3; "
                             f"4:float, 3:int...) (default {table_help})")
    parser.add_argument("--address", metavar="ADDRESS",
                        help="first address, 0-based unless --one-based is given (default: "
                             "the first, 0 or with --one-based 1; 0x10 for hex)")
    parser.add_argument("-r", "--reference", metavar="REF",
                        help="first address as mbpoll's -r: a 1-based reference number, "
                             "0-based with -0")
    parser.add_argument("-0", "--zero-based", action="store_true",
                        help="-r counts from 0 (the protocol address), as mbpoll's -0")
    if count:
        parser.add_argument("-c", "--count", type=int_option(1, 65536, "count"), default=1,
                            metavar="N", help="number of values (default 1)")
    parser.add_argument("--one-based", action="store_true",
                        help="addresses are 1-based reference numbers (address 1 is protocol "
                             "address 0)")
    parser.add_argument("-1", "--once", action="store_true",
                        help="once, as mbpoll's -1 (what read and write do anyway; poll -1 is "
                             "poll -n 1)")


def add_value_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("typed values (registers only)")
    group.add_argument("--type", type=str.lower, choices=values_module.TYPES, metavar="TYPE",
                       help="int16, uint16 (default), int32, uint32, int64, uint64, float32, "
                            "float64 or string")
    group.add_argument("--order", type=str.upper, choices=values_module.ORDERS, metavar="ORDER",
                       help="where a value's bytes A B C D go: ABCD (default, big-endian), "
                            "CDAB (word swap), BADC (byte swap), DCBA (little-endian); "
                            "mbpoll's -t 4:int and 4:float default to CDAB, as mbpoll does")
    group.add_argument("-B", "--big-endian-words", action="store_true",
                       help="big-endian word order, as mbpoll's -B: --order ABCD")
    group.add_argument("--length", type=int_option(1, 125, "length"), metavar="REGISTERS",
                       help="registers of each string (2 characters each), for --type string")


def add_output_options(parser: argparse.ArgumentParser, *, csv: bool = True) -> None:
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--json", action="store_true", help="print JSON instead of a table")
    if csv:
        group.add_argument("--csv", action="store_true", help="print CSV instead of a table")
