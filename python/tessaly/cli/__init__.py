"""The tessaly command line: read, write, poll, scan, serve, gateway, ports and info.

Run as ``tessaly`` (the console script) or ``python -m tessaly``. Every failure is one line on
stderr starting with "tessaly: " and a non-zero exit status: 2 for bad arguments, 1 for the
rest (130 when interrupted, except for poll, serve and gateway, which end cleanly on Ctrl-C).

This module holds the top-level parser and :func:`main`. Each command has a module of its own
(read, write, poll, scan with scan_ranges, serve with init_file, gateway, ports, info) that adds
its subparser and runs it; what they share is in options (the parser, shared options and their
help), targets (targets and transports), tables (tables, addresses, typed values), output
(formats and printing), errors (failures as one line), probing (what both scans share), files
(JSON and TOML files) and foreground (running a server until Ctrl-C).
"""

from __future__ import annotations

import argparse
import os
import sys

from .. import _tessaly
from . import gateway, info, options, poll, ports, read, scan, serve, write
from .errors import CliError, describe
from .options import ADDRESS_HELP, PROG, TARGET_HELP, Parser

__all__ = ["build_parser", "main"]

DESCRIPTION = """\
Modbus from the command line: read, write and poll a device over TCP, RTU over TCP, TLS or a
serial line (RTU or ASCII), find the units and address ranges that answer, serve a data store,
run a gateway, and list serial ports.
"""

OVERVIEW = f"""\
{TARGET_HELP}
{ADDRESS_HELP}
Examples:
  tessaly read 127.0.0.1:5020 -t holding --address 0 -c 10
  tessaly read /dev/ttyUSB0 -b 9600 -P none -u 3 -t input --address 100 --type float32 -c 2
  tessaly write 127.0.0.1:5020 -t holding --address 10 1 2 3
  tessaly poll 127.0.0.1:5020 --address 0 -c 4 -l 500
  tessaly scan 127.0.0.1:5020 --units 1-20
  tessaly serve 127.0.0.1:5020 --holding 100 --coils 64
  tessaly gateway gateway.toml -v

'tessaly COMMAND --help' describes each command.
"""

# The commands, in the order --help lists them.
COMMANDS = (read, write, poll, scan, serve, gateway, ports, info)


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(prog=PROG, description=DESCRIPTION, epilog=OVERVIEW,
                    formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"tessaly {_tessaly.__version__}")
    commands = parser.add_subparsers(title="commands", metavar="COMMAND", dest="command",
                                     required=True, parser_class=Parser)
    for command in COMMANDS:
        command.add_command(commands)
    return parser


def main(argv: list[str] | None = None) -> int:
    """Runs the command line with `argv` (sys.argv[1:] when None); returns the exit status."""
    argv = sys.argv[1:] if argv is None else argv
    options.ARGV[:] = argv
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
