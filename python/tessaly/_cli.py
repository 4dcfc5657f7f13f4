"""The tessaly command line: read, write, poll, scan, serve, gateway, ports and info.

Run as ``tessaly`` (the console script) or ``python -m tessaly``. Every failure is one line on
stderr starting with "tessaly: " and a non-zero exit status: 2 for bad arguments, 1 for the
rest (130 when interrupted, except for poll, serve and gateway, which end cleanly on Ctrl-C).
"""

from __future__ import annotations

import argparse
import os
import sys
from typing import Any

from ._cli_common import (
    ADDRESS_HELP,
    PROG,
    TARGET_HELP,
    CliError,
    Parser,
    add_address_options,
    add_connection_options,
    add_output_options,
    add_serial_options,
    add_value_options,
    describe,
    int_option,
)

DESCRIPTION = """\
Modbus from the command line: read, write and poll a device over TCP, RTU over TCP, TLS or a
serial line (RTU or ASCII), find the units and address ranges that answer, serve a data store,
run a gateway, and list serial ports.
"""

OVERVIEW = f"""\
{TARGET_HELP}
{ADDRESS_HELP}
Examples:
  tessaly read 127.0.0.1:5020 -t holding -a 0 -c 10
  tessaly read /dev/ttyUSB0 -b 9600 -P none -u 3 -t input -a 100 --type float32 -c 2
  tessaly write 127.0.0.1:5020 -t holding -a 10 1 2 3
  tessaly poll 127.0.0.1:5020 -a 0 -c 4 -l 500
  tessaly scan 127.0.0.1:5020 --units 1-20
  tessaly serve 127.0.0.1:5020 --holding 100 --coils 64
  tessaly gateway gateway.toml -v

'tessaly COMMAND --help' describes each command.
"""

READ_EPILOG = f"""\
{TARGET_HELP}
{ADDRESS_HELP}
-c counts values: with --type float32, -c 2 reads 4 registers. Reads of any length are cut
into requests the protocol allows (125 registers, 2000 bits) and joined. The table printed has
each value's first address, its registers in hex, and the value; --json and --csv print the same.

Examples:
  tessaly read 127.0.0.1:5020 -a 0 -c 10                 holding registers 0..9
  tessaly read 127.0.0.1:5020 -t coils -a 0 -c 16
  tessaly read 127.0.0.1:5020 -t input -a 4 --type float32 --order CDAB
  tessaly read 127.0.0.1:5020 -a 20 --type string --length 8
  tessaly read 127.0.0.1 -1 -t 4 -a 1 -c 2               mbpoll style: 40001 and 40002
  tessaly read /dev/ttyUSB0 -b 9600 -P none -u 7 -a 0 --json
  tessaly read 192.0.2.10 --tls --cafile ca.pem --certfile me.pem --keyfile me.key
"""

WRITE_EPILOG = f"""\
{TARGET_HELP}
{ADDRESS_HELP}
Writes go to holding registers (default) or coils. One register value is written with
function 6 and several with function 16 (--multiple uses 16 for one too); one coil with
function 5 and several with 15. Register values are 0..65535 (or -32768..-1, written as int16);
coils take 1/0, on/off or true/false. With --type (or --order), the values are converted
(always function 16). Put "--" before values that start with "-", as in: --type int16 -- -5.
Unit 0 broadcasts the write: every device acts on it and nobody answers.

Examples:
  tessaly write 127.0.0.1:5020 -t holding -a 10 1 2 3
  tessaly write 127.0.0.1:5020 -a 4 --type float32 12.5
  tessaly write 127.0.0.1:5020 -a 8 --type int32 --order CDAB -- -100000
  tessaly write 127.0.0.1:5020 -a 30 --type string --length 4 "PUMP 1"
  tessaly write 127.0.0.1:5020 -t coils -a 0 on off on
  tessaly write /dev/ttyUSB0 -u 2 -a 0 0x1234
"""

POLL_EPILOG = f"""\
{TARGET_HELP}
{ADDRESS_HELP}
Reads the same values every interval and prints each result with its time and latency. Ctrl-C
(or the end of -n polls) prints a summary: requests, answers (values or a device's exception),
errors, the share of requests lost and the latency of the answers. A failed poll is reported on
stderr and polling goes on; a lost connection is made again at the next poll. --json prints one
object per line (the summary last); --csv prints rows with the poll's number and time (the
summary on stderr).

Examples:
  tessaly poll 127.0.0.1:5020 -a 0 -c 4                  every second until Ctrl-C
  tessaly poll 127.0.0.1:5020 -l 100 -n 50 -t input --type float32
  tessaly poll /dev/ttyUSB0 -b 9600 -u 3 -t coils -c 8 --csv > log.csv
"""

SCAN_EPILOG = f"""\
{TARGET_HELP}
Without --registers, finds the unit ids that answer: each unit is sent one read (-t, -a; by
default holding register 0) and counts as present when it answers with values or with an
exception, except a gateway's exceptions 10 and 11, which say nobody is there. Over TCP many
probes are in flight at once (--in-flight) with a short time-out (-T, default 200 ms). A
serial line (and RTU over TCP) takes them one at a time, and a unit that does not answer costs
about two time-outs there: the line is left quiet for one after each, so that a late answer
cannot be taken for the next unit's.

With --registers, finds which address ranges of one unit (-u) answer, in each table (or the
one of -t), from -a over -c addresses (default: all of them). It reads blocks of --block
addresses (default 100 registers, 1000 bits). In a block the device refuses, one address in
every --step (default a tenth of the block) and the block's last are read, and each run of
addresses around one that answers is measured by halving: every range is found exactly, except
a range that lies within a refused block between two of the addresses read (--step 1 finds
those too, at one request per address). Serial lines are slow at this: narrow it with -a and -c.

On a terminal a progress line shows how far the scan is.

Examples:
  tessaly scan 127.0.0.1:5020                            units 1..247
  tessaly scan 127.0.0.1:5020 --units 1-20,100 --json
  tessaly scan /dev/ttyUSB0 -b 9600 --units 1-10 -T 100
  tessaly scan 127.0.0.1:5020 --registers -u 1
  tessaly scan 127.0.0.1:5020 --registers -t holding -a 0 -c 10000 --in-flight 1
"""

SERVE_EPILOG = """\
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

GATEWAY_EPILOG = """\
The file (TOML) describes the gateway:

  bind = "127.0.0.1:5020"          # where clients connect
  timeout_ms = 1000                # how long a downstream device may take to answer

  [[downstream]]
  name = "plc"                     # routes refer to it by name
  kind = "tcp"                     # the default; the only kind so far
  host = "127.0.0.1"
  port = 5021

  [[route]]
  unit = 1                         # one unit id
  downstream = "plc"

  [[route]]
  units = ["10-20", 30]            # ranges and units
  downstream = "plc"

  [guard]                          # optional: see the README's guard rails
  max_connections = 16
  idle_timeout_ms = 60000
  allow = ["127.0.0.0/8"]

Requests go to the downstream of the first route that matches their unit id; a unit without a
route is answered with exception 4. An unknown key or kind is an error. -v prints each request
forwarded and each answer returned. Ctrl-C (or SIGTERM) stops the gateway.

Examples:
  tessaly gateway gateway.toml
  tessaly gateway gateway.toml --bind 0.0.0.0:502 -v
"""

INFO_EPILOG = f"""\
{TARGET_HELP}
Reads the device identification objects (function 43, MEI 14): vendor name, product code,
revision, and for --kind regular and extended the others the device has.

Examples:
  tessaly info 127.0.0.1:5020
  tessaly info /dev/ttyUSB0 -u 3 --kind regular --json
"""

PORTS_EPILOG = """\
Lists the serial ports of this machine (from /sys/class/tty): the device to open, what it is,
the USB vendor:product id and serial number, and a stable link under /dev/serial that keeps its
name when the adapter is plugged in again.

Examples:
  tessaly ports
  tessaly ports --json
"""


def _subparser(commands: Any, name: str, help_text: str, epilog: str) -> argparse.ArgumentParser:
    return commands.add_parser(name, help=help_text, description=help_text[0].upper()
                               + help_text[1:] + ".", epilog=epilog,
                               formatter_class=argparse.RawDescriptionHelpFormatter)


def build_parser() -> argparse.ArgumentParser:
    from . import _tessaly
    from ._cli_client import run_info, run_poll, run_ports, run_read, run_write
    from ._cli_scan import run_scan
    from ._cli_server import run_gateway, run_serve

    parser = Parser(prog=PROG, description=DESCRIPTION, epilog=OVERVIEW,
                    formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"tessaly {_tessaly.__version__}")
    commands = parser.add_subparsers(title="commands", metavar="COMMAND", dest="command",
                                     required=True, parser_class=Parser)

    read = _subparser(commands, "read", "read coils, discrete inputs or registers", READ_EPILOG)
    add_connection_options(read, timeout=1000)
    add_address_options(read)
    add_value_options(read)
    add_output_options(read)
    read.set_defaults(run=run_read)

    write = _subparser(commands, "write", "write coils or holding registers", WRITE_EPILOG)
    add_connection_options(write, timeout=1000)
    add_address_options(write, count=False)
    add_value_options(write)
    write.add_argument("--multiple", action="store_true",
                       help="write even one value with the multiple-write function (15 or 16)")
    write.add_argument("values", nargs="+", metavar="VALUE", help="the values, in address order")
    write.set_defaults(run=run_write)

    poll = _subparser(commands, "poll", "read again and again, then print statistics",
                      POLL_EPILOG)
    add_connection_options(poll, timeout=1000)
    add_address_options(poll)
    add_value_options(poll)
    poll.add_argument("-l", "--interval", type=int_option(0, 86_400_000, "interval"),
                      default=1000, metavar="MS", help="time between polls, in ms (default 1000)")
    poll.add_argument("-n", "--polls", type=int_option(1, None, "number of polls"), metavar="N",
                      help="stop after N polls (default: at Ctrl-C)")
    add_output_options(poll)
    poll.set_defaults(run=run_poll)

    scan = _subparser(commands, "scan", "find the units, or the address ranges, that answer",
                      SCAN_EPILOG)
    add_connection_options(scan, timeout=200, in_flight=32)
    scan.add_argument("--units", metavar="LIST",
                      help="unit ids to probe, such as 1-20 or 1,5,10-12 (default 1-247)")
    scan.add_argument("--registers", action="store_true",
                      help="find the address ranges of unit -u that answer, instead of units")
    add_address_options(scan, count=False, table_help="holding; with --registers, all four")
    scan.add_argument("-c", "--count", type=int_option(1, 65536, "count"), metavar="N",
                      help="with --registers: addresses to scan from -a (default: to the end)")
    scan.add_argument("--block", type=int_option(1, 2000, "block size"), metavar="N",
                      help="with --registers: addresses per probe (default 100 registers, "
                           "1000 bits)")
    scan.add_argument("--step", type=int_option(1, 2000, "step"), metavar="N",
                      help="with --registers: in a refused block, read one address in every N "
                           "(default: a tenth of the block)")
    add_output_options(scan, csv=False)
    scan.set_defaults(run=run_scan)

    serve = _subparser(commands, "serve", "serve a data store to Modbus clients", SERVE_EPILOG)
    serve.add_argument("target", metavar="TARGET",
                       help="HOST[:PORT] to listen on, or a serial device path")
    serve.add_argument("-u", "--unit", default="1", metavar="IDS",
                       help="unit ids to answer: 1, 1,2,3 or 1-4 (default 1)")
    serve.add_argument("--shared", action="store_true",
                       help="all units share one store (default: a store per unit)")
    for name, default in (("coils", 10000), ("discrete", 10000), ("holding", 10000),
                          ("input", 10000)):
        serve.add_argument(f"--{name}", type=int_option(0, 65536, "size"), default=default,
                           metavar="N", help=f"addresses of {name} (default {default})")
    serve.add_argument("--read-only", metavar="TABLES",
                       help="tables clients may not write, such as coils,holding")
    serve.add_argument("--init", metavar="FILE", help="initial contents (.json or .toml)")
    serve.add_argument("-1", "--one-based", action="store_true",
                       help="print written addresses as 1-based reference numbers")
    serve.add_argument("-q", "--quiet", action="store_true", help="do not print writes")
    serve.add_argument("--rtu-over-tcp", action="store_true", help="RTU frames over TCP")
    add_serial_options(serve)
    serve.set_defaults(run=run_serve)

    gateway = _subparser(commands, "gateway", "run a Modbus TCP gateway from a TOML file",
                         GATEWAY_EPILOG)
    gateway.add_argument("config", metavar="FILE", help="the gateway's TOML file")
    gateway.add_argument("--bind", metavar="HOST:PORT", help="listen here instead of the file's "
                                                              "bind")
    gateway.add_argument("-v", "--verbose", action="store_true",
                         help="print each request forwarded and each answer returned")
    gateway.set_defaults(run=run_gateway)

    ports = _subparser(commands, "ports", "list the machine's serial ports", PORTS_EPILOG)
    ports.add_argument("--json", action="store_true", help="print JSON instead of a table")
    ports.set_defaults(run=run_ports)

    info = _subparser(commands, "info", "read a device's identification", INFO_EPILOG)
    add_connection_options(info, timeout=1000)
    info.add_argument("--kind", choices=("basic", "regular", "extended", "specific"),
                      default="basic", help="which objects to ask for (default basic)")
    info.add_argument("--object", type=int_option(0, 255, "object id"), default=0, metavar="ID",
                      help="the first object (or, with --kind specific, the one) (default 0)")
    info.add_argument("--json", action="store_true", help="print JSON instead of a table")
    info.set_defaults(run=run_info)
    return parser


def main(argv: list[str] | None = None) -> int:
    """Runs the command line with `argv` (sys.argv[1:] when None); returns the exit status."""
    from . import _cli_common

    argv = sys.argv[1:] if argv is None else argv
    _cli_common.ARGV[:] = argv
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except CliError as error:
        _fail(str(error))
        return error.status
    except KeyboardInterrupt:
        _fail("interrupted")
        return 130
    except BrokenPipeError:
        # The reader went away (as `| head` does): nothing more to say to it.
        try:
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        except OSError:
            pass
        return 1
    except Exception as error:  # anything unforeseen still ends as one line
        _fail(describe(error))
        return 1


def _fail(message: str) -> None:
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        pass
    sys.stderr.write(f"{PROG}: {message}\n")
    sys.stderr.flush()


if __name__ == "__main__":
    sys.exit(main())
