"""tessaly ports: the machine's serial ports, as a table or JSON."""

from __future__ import annotations

import argparse
import dataclasses
import json
from typing import Any

from .options import command_parser
from .output import aligned, print_lines

EPILOG = """\
Lists the serial ports of this machine (from /sys/class/tty): the device to open, what it is,
the USB vendor:product id and serial number, and a stable link under /dev/serial that keeps its
name when the adapter is plugged in again.

Examples:
  tessaly ports
  tessaly ports --json
"""


def add_command(commands: Any) -> None:
    parser = command_parser(commands, "ports", "list the machine's serial ports", EPILOG)
    parser.add_argument("--json", action="store_true", help="print JSON instead of a table")
    parser.set_defaults(run=run_ports)


def run_ports(args: argparse.Namespace) -> int:
    from .._ports import serial_ports

    ports = serial_ports()
    if args.json:
        print(json.dumps([dataclasses.asdict(port) for port in ports]))
        return 0
    if not ports:
        print("no serial ports found")
        return 0
    cells = [["device", "description", "usb id", "serial number", "stable link"]]
    for port in ports:
        usb = (f"{port.vid:04x}:{port.pid:04x}" if port.vid is not None and port.pid is not None
               else "-")
        cells.append([port.device, port.description, usb, port.serial_number or "-",
                      port.by_id or port.by_path or "-"])
    print_lines(aligned(cells))
    return 0
