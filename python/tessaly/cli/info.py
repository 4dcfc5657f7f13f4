"""tessaly info: a device's identification objects (function 43, MEI 14), as a table or JSON."""

from __future__ import annotations

import argparse
import json
from typing import Any

from .. import _tessaly as native
from .errors import CliError, UsageError, describe
from .options import TARGET_HELP, add_connection_options, command_parser, int_option
from .output import aligned, print_lines
from .targets import open_transport, parse_target

EPILOG = f"""\
{TARGET_HELP}
Reads the device identification objects (function 43, MEI 14): vendor name, product code,
revision, and for --kind regular and extended the others the device has. A device that answers
with no objects at all is reported on stderr, with exit status 1 (the JSON still printed).

Examples:
  tessaly info 127.0.0.1:5020
  tessaly info /dev/ttyUSB0 -u 3 --kind regular --json
"""


def add_command(commands: Any) -> None:
    parser = command_parser(commands, "info", "read a device's identification", EPILOG)
    add_connection_options(parser, timeout=1000)
    parser.add_argument("--kind", choices=("basic", "regular", "extended", "specific"),
                        default="basic", help="which objects to ask for (default basic)")
    parser.add_argument("--object", type=int_option(0, 255, "object id"), default=0,
                        metavar="ID",
                        help="the first object (or, with --kind specific, the one) (default 0)")
    parser.add_argument("--json", action="store_true", help="print JSON instead of a table")
    parser.set_defaults(run=run_info)


OBJECT_NAMES = {
    0: "VendorName",
    1: "ProductCode",
    2: "MajorMinorRevision",
    3: "VendorUrl",
    4: "ProductName",
    5: "ModelName",
    6: "UserApplicationName",
}


def run_info(args: argparse.Namespace) -> int:
    target = parse_target(args.target, args)
    if args.unit == 0:
        raise UsageError("unit 0 is the broadcast address, which nobody answers: only writes "
                         "go to it; give a unit of 1..247")
    with open_transport(target, args) as transport:
        client = transport.create_client(args.unit)
        try:
            objects = client.get_device_identification(args.object, args.kind)
        except native.ModbusError as error:
            raise CliError(describe(error, f"{target} unit {args.unit}, device identification",
                                    args.timeout)) from None
    items = [{"id": key, "name": OBJECT_NAMES.get(key, "private" if key >= 0x80 else "reserved"),
              "value": value.decode("utf-8", "replace")} for key, value in sorted(objects.items())]
    if args.json:
        print(json.dumps({"target": str(target), "unit": args.unit, "kind": args.kind,
                          "objects": items}))
    elif items:
        cells = [["id", "name", "value"]] + [[f"0x{i['id']:02X}", i["name"], i["value"]]
                                             for i in items]
        print_lines(aligned(cells))
    if not items:
        raise CliError(f"{target} unit {args.unit}: the device answered with no identification "
                       f"objects ({args.kind}, from object {args.object})")
    return 0
