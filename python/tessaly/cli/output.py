"""How the commands print: the output format chosen (table, JSON or CSV), values and registers as
text, aligned columns, times of day, and lines printed whole from any thread."""

from __future__ import annotations

import argparse
import sys
import threading
import time
from typing import Any, TextIO


def output_format(args: argparse.Namespace) -> str:
    if getattr(args, "json", False):
        return "json"
    if getattr(args, "csv", False):
        return "csv"
    return "table"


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


def print_lines(lines: list[str], stream: TextIO | None = None) -> None:
    stream = stream or sys.stdout
    stream.write("".join(line + "\n" for line in lines))
    stream.flush()


def clock(stamp: float) -> str:
    """The time of day of `stamp` (seconds since the epoch) to the millisecond: 14:03:07.250."""
    return time.strftime("%H:%M:%S", time.localtime(stamp)) + f".{int(stamp % 1 * 1000):03d}"


_print_lock = threading.Lock()


def say(line: str) -> None:
    """Prints one line at once, from any thread, and flushes it."""
    with _print_lock:
        try:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()
        except (BrokenPipeError, ValueError):
            pass
