"""tessaly scan: which unit ids answer, or (with --registers, in scan_ranges) which address
ranges of one unit answer."""

from __future__ import annotations

import argparse
import asyncio
import json
import sys
from typing import Any

from .. import _tessaly as native
from .errors import UsageError, device_exception_code, exception_text
from .options import (
    TARGET_HELP,
    add_address_options,
    add_connection_options,
    add_output_options,
    command_parser,
    int_option,
)
from .output import aligned
from .probing import READS, Failures, Progress, concurrency, open_probes, settle_time
from .scan_ranges import scan_ranges
from .tables import first_address, resolve_table, to_display, unit_span
from .targets import Target, parse_target

EPILOG = f"""\
{TARGET_HELP}
Without --registers, finds the unit ids that answer: each unit is sent one read (-t, --address; by
default holding register 0) and counts as present when it answers with values or with an
exception, except a gateway's exceptions 10 and 11 (gateway path unavailable, target device
failed to respond), which say nobody is there: the summary counts those apart. Over TCP many
probes are in flight at once (--in-flight) with a short time-out (-T, default 200 ms); when
units were silent, the scan checks whether the device leaves requests that arrive together
unanswered (some do) and, if so, probes the silent units again one at a time and says so. A
serial line (and RTU over TCP) takes them one at a time, and a unit that does not answer costs
about two time-outs there: the line is left quiet for one after each, so that a late answer
cannot be taken for the next unit's.

With --registers, finds which address ranges of one unit (-u) answer, in each table (or the
one of -t), from --address over -c addresses (default: all of them). It reads blocks of --block
addresses (default 100 registers, 1000 bits). In a block the device refuses, one address in
every --step (default a tenth of the block) and the block's last are read, and each run of
addresses around one that answers is measured by halving: every range is found exactly, except
a range that lies within a refused block between two of the addresses read (--step 1 finds
those too, at one request per address). Serial lines are slow at this: narrow it with --address and -c.

On a terminal a progress line shows how far the scan is.

Examples:
  tessaly scan 127.0.0.1:5020                            units 1..247
  tessaly scan 127.0.0.1:5020 --units 1-20,100 --json
  tessaly scan /dev/ttyUSB0 -b 9600 --units 1-10 -T 100
  tessaly scan 127.0.0.1:5020 --registers -u 1
  tessaly scan 127.0.0.1:5020 --registers -t holding --address 0 -c 10000 --in-flight 1
"""


def add_command(commands: Any) -> None:
    parser = command_parser(commands, "scan", "find the units, or the address ranges, that answer",
                            EPILOG)
    add_connection_options(parser, timeout=200, in_flight=32)
    parser.add_argument("--units", metavar="LIST",
                        help="unit ids to probe, such as 1-20 or 1,5,10-12 (default 1-247)")
    parser.add_argument("--registers", action="store_true",
                        help="find the address ranges of unit -u that answer, instead of units")
    add_address_options(parser, count=False, table_help="holding; with --registers, all four")
    parser.add_argument("-c", "--count", type=int_option(1, 65536, "count"), metavar="N",
                        help="with --registers: addresses to scan from --address (default: to the end)")
    parser.add_argument("--block", type=int_option(1, 2000, "block size"), metavar="N",
                        help="with --registers: addresses per probe (default 100 registers, "
                             "1000 bits)")
    parser.add_argument("--step", type=int_option(1, 2000, "step"), metavar="N",
                        help="with --registers: in a refused block, read one address in every N "
                             "(default: a tenth of the block)")
    add_output_options(parser, csv=False)
    parser.set_defaults(run=run_scan)


def run_scan(args: argparse.Namespace) -> int:
    if args.registers:
        if args.units is not None:
            raise UsageError("--units scans unit ids; --registers scans the address ranges of "
                             "one unit (-u)")
        return asyncio.run(scan_ranges(args))
    if args.block is not None or args.count is not None or args.step is not None:
        raise UsageError("--block, --step and -c apply to --registers")
    if args.units is None:
        args.units = "1-247"
    return asyncio.run(_scan_units(args))


# The exceptions a gateway answers for a unit it cannot reach: nobody is there.
GATEWAY_EXCEPTIONS = (10, 11)


def parse_units(text: str) -> list[int]:
    """'1-20', '5', '1,3,10-12' as a sorted list of unit ids (1..247)."""
    units: set[int] = set()
    for part in text.split(","):
        part = part.strip()
        try:
            low, high = unit_span(part)
        except ValueError:
            raise UsageError(f"--units: {part!r} is not a unit id or a range such as 1-20") \
                from None
        if not 1 <= low <= high <= 247:
            raise UsageError(f"--units: {part!r} must lie within 1..247, the lower end first")
        units.update(range(low, high + 1))
    return sorted(units)


async def _scan_units(args: argparse.Namespace) -> int:
    target = parse_target(args.target, args)
    units = parse_units(args.units)
    table = resolve_table(args)
    address = first_address(args)
    transport = await open_probes(target, args)
    settle = settle_time(target, args)
    progress = Progress("units", len(units), sys.stdout.isatty())
    failures = Failures()
    answers: dict[int, int | None] = {}  # unit: None for values, else the exception code
    behind_gateway: list[int] = []  # units a gateway answered for with exception 10 or 11
    silent: list[int] = []  # units whose probe timed out

    async def probe(unit: int, gate: asyncio.Semaphore) -> None:
        found = False
        async with gate:
            read = getattr(transport.create_client(unit), READS[table])
            try:
                await read(address, 1)
                answers[unit] = None
                found = True
            except native.ModbusDeviceException as error:
                code = device_exception_code(error) or 0
                if code in GATEWAY_EXCEPTIONS:
                    behind_gateway.append(unit)
                else:
                    answers[unit] = code
                    found = True
            except native.ModbusTimeout:
                silent.append(unit)
                await asyncio.sleep(settle)
            except native.ModbusError as error:
                failures.note(error, target)
        progress.step(found)

    try:
        together = concurrency(target, args)
        await _probe_all(probe, units, together)
        one_at_a_time = together > 1 and bool(silent) and await _drops_requests_sent_together(
            transport, table, address, answers, silent, together)
        if one_at_a_time:
            # A device that leaves requests arriving together unanswered: the units that
            # were silent are asked again, one at a time.
            again, silent[:] = sorted(silent), []
            progress.total += len(again)
            await _probe_all(probe, again, 1, in_order=True)
    finally:
        progress.clear()
        await transport.close()
    _print_units(args, target, table, to_display(address, args.one_based), len(units), answers,
                 sorted(behind_gateway), one_at_a_time)
    if one_at_a_time:
        sys.stdout.flush()
        sys.stderr.write(f"tessaly: {target} left requests that arrived together unanswered: "
                         "the units that were silent were probed again one at a time "
                         "(--in-flight 1 does that from the start)\n")
    failures.report()
    return 0


async def _probe_all(probe: Any, units: list[int], together: int,
                     in_order: bool = False) -> None:
    """Probes ``units``, at most ``together`` at once, or one after another ``in_order``."""
    gate = asyncio.Semaphore(together)
    if in_order:
        for unit in units:
            await probe(unit, gate)
    else:
        await asyncio.gather(*(probe(unit, gate) for unit in units))


async def _drops_requests_sent_together(transport: Any, table: str, address: int,
                                        answers: dict[int, int | None], silent: list[int],
                                        together: int) -> bool:
    """Whether the device answers a request sent alone but leaves some of the same requests
    unanswered when they arrive together. Probed on a unit that answered (or, when none did,
    the first that was silent, asked alone first)."""
    unit = min(answers) if answers else min(silent)
    read = getattr(transport.create_client(unit), READS[table])

    async def answered() -> bool:
        try:
            await read(address, 1)
        except native.ModbusDeviceException:
            return True
        except native.ModbusError:
            return False
        return True

    if not answers and not await answered():
        return False
    results = await asyncio.gather(*(answered() for _ in range(min(together, 8))))
    return not all(results)


def _print_units(args: argparse.Namespace, target: Target, table: str, address: int, probed: int,
                 answers: dict[int, int | None], behind_gateway: list[int],
                 one_at_a_time: bool) -> None:
    found = sorted(answers)
    if args.json:
        print(json.dumps({
            "target": str(target), "table": table, "address": address, "probed": probed,
            "units": [{"unit": u, "answer": "values"} if answers[u] is None
                      else {"unit": u, "answer": "exception", "exception": answers[u]}
                      for u in found],
            "absent_behind_gateway": behind_gateway, "one_at_a_time": one_at_a_time}))
        return
    cells = [["unit", "answer"]] + [
        [str(u), "values" if answers[u] is None else exception_text(answers[u] or 0)]
        for u in found]
    lines = aligned(cells, right={0}) if found else []
    summary = f"{len(found)} of {probed} units answered"
    if behind_gateway:
        summary += (f"; a gateway answered for {len(behind_gateway)} more with exception 10 or "
                    "11 (no device there), counted as absent")
    lines.append(summary)
    sys.stdout.write("".join(line + "\n" for line in lines))
