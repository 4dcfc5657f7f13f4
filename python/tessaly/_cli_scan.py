"""The scan subcommand: which unit ids answer, or which address ranges of one unit answer.

Both use the asyncio transports. Over TCP (and TLS) many probes are in flight at once
(--in-flight, each with the short time-out); a serial line, and RTU over TCP, carry one at a time.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import sys
from collections.abc import Awaitable, Callable
from dataclasses import dataclass, field
from typing import Any

from . import _tessaly as native
from ._cli_common import (
    TABLES,
    Target,
    UsageError,
    aligned,
    describe,
    exception_text,
    first_address,
    open_async_transport,
    parse_target,
    resolve_table,
    to_display,
    unit_span,
)

# The exceptions a gateway answers for a unit it cannot reach: nobody is there.
GATEWAY_EXCEPTIONS = (10, 11)

READS = {"coils": "read_coils", "discrete": "read_discrete_inputs",
         "holding": "read_holding_registers", "input": "read_input_registers"}
BLOCK_LIMITS = {"coils": 2000, "discrete": 2000, "holding": 125, "input": 125}
DEFAULT_BLOCKS = {"coils": 1000, "discrete": 1000, "holding": 100, "input": 100}


def parse_units(text: str) -> list[int]:
    """'1-20', '5', '1,3,10-12' as a sorted list of unit ids (1..255)."""
    units: set[int] = set()
    for part in text.split(","):
        part = part.strip()
        try:
            low, high = unit_span(part)
        except ValueError:
            raise UsageError(f"--units: {part!r} is not a unit id or a range such as 1-20") \
                from None
        if not 1 <= low <= high <= 255:
            raise UsageError(f"--units: {part!r} must lie within 1..255, the lower end first")
        units.update(range(low, high + 1))
    return sorted(units)


class Progress:
    """One line that counts probes as they end, rewritten in place; only on a terminal."""

    def __init__(self, what: str, total: int, enabled: bool) -> None:
        self.what = what
        self.total = total
        self.done = 0
        self.found = 0
        self.enabled = enabled

    def step(self, found: bool = False) -> None:
        self.done += 1
        self.found += found
        if self.enabled:
            sys.stdout.write(f"\r\x1b[Kscanning {self.what}: {self.done}/{self.total}, "
                             f"{self.found} answered")
            sys.stdout.flush()

    def clear(self) -> None:
        if self.enabled:
            sys.stdout.write("\r\x1b[K")
            sys.stdout.flush()


def _concurrency(target: Target, args: argparse.Namespace) -> int:
    return args.in_flight if target.kind in ("tcp", "tls") else 1


def _settle(target: Target, args: argparse.Namespace) -> float:
    """Seconds to leave a line alone after a time-out. A serial line (and RTU over TCP) is held
    for a given-up request until it has been quiet for the time-out; a probe sent sooner would
    spend its own time-out waiting for the line."""
    return 0.0 if target.kind in ("tcp", "tls") else args.timeout / 1000 + 0.02


@dataclass
class Failures:
    """Probes that failed for another reason than a device's silence or its exception."""

    count: int = 0
    last: str | None = None

    def note(self, error: BaseException, target: Target) -> None:
        self.count += 1
        self.last = describe(error, target)


# --- units ---------------------------------------------------------------------------------------


async def _scan_units(args: argparse.Namespace) -> int:
    target = parse_target(args.target, args)
    units = parse_units(args.units)
    table = resolve_table(args)
    address = first_address(args)
    transport = await open_async_transport(target, args)
    if not target.serial:
        transport.set_reconnect(True, delay_ms=50, max_delay_ms=1000)
    gate = asyncio.Semaphore(_concurrency(target, args))
    settle = _settle(target, args)
    progress = Progress("units", len(units), sys.stdout.isatty())
    failures = Failures()
    answers: dict[int, int | None] = {}  # unit: None for values, else the exception code

    async def probe(unit: int) -> None:
        found = False
        async with gate:
            read = getattr(transport.create_client(unit), READS[table])
            try:
                await read(address, 1)
                answers[unit] = None
                found = True
            except native.ModbusDeviceException as error:
                code = error.args[1] if len(error.args) > 1 else 0
                if code not in GATEWAY_EXCEPTIONS:
                    answers[unit] = code
                    found = True
            except native.ModbusTimeout:
                await asyncio.sleep(settle)
            except native.ModbusError as error:
                failures.note(error, target)
        progress.step(found)

    try:
        await asyncio.gather(*(probe(unit) for unit in units))
    finally:
        progress.clear()
        await transport.close()
    found = sorted(answers)
    if args.json:
        print(json.dumps({
            "target": str(target), "table": table,
            "address": to_display(address, args.one_based), "probed": len(units),
            "units": [{"unit": u, "answer": "values"} if answers[u] is None
                      else {"unit": u, "answer": "exception", "exception": answers[u]}
                      for u in found]}))
    else:
        cells = [["unit", "answer"]] + [
            [str(u), "values" if answers[u] is None else exception_text(answers[u] or 0)]
            for u in found]
        lines = aligned(cells, right={0}) if found else []
        lines.append(f"{len(found)} of {len(units)} units answered")
        sys.stdout.write("".join(line + "\n" for line in lines))
    _report_failures(failures)
    return 0


def _report_failures(failures: Failures) -> None:
    if failures.count:
        sys.stdout.flush()
        sys.stderr.write(f"tessaly: {failures.count} probes failed; the last: {failures.last}\n")


# --- address ranges ------------------------------------------------------------------------------


@dataclass
class TableScan:
    """What a scan of one table found: the address spans that answered, or why none did."""

    table: str
    spans: list[tuple[int, int]] = field(default_factory=list)  # (first, count)
    refusals: dict[int, int] = field(default_factory=dict)  # exception code: how many
    timeouts: int = 0

    def ranges(self) -> list[tuple[int, int]]:
        """The spans merged into (first, last) ranges."""
        merged: list[list[int]] = []
        for first, count in sorted(self.spans):
            last = first + count - 1
            if merged and first <= merged[-1][1] + 1:
                merged[-1][1] = max(merged[-1][1], last)
            else:
                merged.append([first, last])
        return [(a, b) for a, b in merged]

    def why_empty(self, first: str, last: str) -> str:
        if self.refusals.keys() == {1}:
            return f"not served: the device answered {exception_text(1)}"
        if self.timeouts and not self.refusals:
            return f"no answer (time-out) between {first} and {last}"
        return f"nothing answered between {first} and {last}"


Read = Callable[[int, int], Awaitable[Any]]


async def _answers(read: Read, scan: TableScan, failures: Failures, target: Target,
                   settle: float, address: int, count: int) -> bool:
    """Whether a read of `count` addresses from `address` gives values; notes why not."""
    try:
        await read(address, count)
        return True
    except native.ModbusDeviceException as error:
        code = error.args[1] if len(error.args) > 1 else 0
        scan.refusals[code] = scan.refusals.get(code, 0) + 1
    except native.ModbusTimeout:
        scan.timeouts += 1
        await asyncio.sleep(settle)
    except native.ModbusError as error:
        failures.note(error, target)
    return False


async def _longest(fits: Callable[[int], Awaitable[bool]], limit: int) -> int:
    """The largest n of 1..limit for which fits(n), knowing fits(1) and that a length fits only
    if every shorter one does."""
    good, bad = 1, limit + 1
    while bad - good > 1:
        middle = (good + bad) // 2
        if await fits(middle):
            good = middle
        else:
            bad = middle
    return good


async def _scan_block(read: Read, scan: TableScan, failures: Failures, target: Target,
                      gate: asyncio.Semaphore, settle: float, start: int, count: int,
                      step: int) -> bool:
    """Finds what answers within one block of addresses. The whole block is read first; if the
    device refuses it, single addresses every `step` (and the last) are read, and from each one
    that answers the run around it is found by halving, up to the block's ends."""

    async def ask(address: int, quantity: int) -> bool:
        async with gate:
            return await _answers(read, scan, failures, target, settle, address, quantity)

    if await ask(start, count):
        scan.spans.append((start, count))
        return True
    if scan.refusals.keys() == {1} or count == 1:
        return False
    end = start + count  # one past the block
    samples = sorted(set(range(start, end, step)) | {end - 1})
    answered = await asyncio.gather(*(ask(sample, 1) for sample in samples))
    found_to = start  # one past the last run found
    for sample, answers in zip(samples, answered):
        if not answers or sample < found_to:
            continue
        below = await _longest(lambda n, s=sample: ask(s - n + 1, n), sample - found_to + 1)
        above = await _longest(lambda n, s=sample: ask(s, n), end - sample)
        scan.spans.append((sample - below + 1, below + above - 1))
        found_to = sample + above
    return found_to > start


async def _scan_ranges(args: argparse.Namespace) -> int:
    target = parse_target(args.target, args)
    if args.unit == 0:
        raise UsageError("unit 0 is the broadcast address, which nobody answers")
    if args.table and ":" in args.table:
        raise UsageError("scan takes a table without a type suffix")
    tables = [resolve_table(args)] if args.table else list(TABLES)
    start = first_address(args)
    count = args.count if args.count is not None else 0x10000 - start
    if start + count > 0x10000:
        raise UsageError(f"{count} addresses from {to_display(start, args.one_based)} reach past "
                         f"the last address")
    for table in tables:
        if args.block is not None and args.block > BLOCK_LIMITS[table]:
            raise UsageError(f"--block {args.block} exceeds the {BLOCK_LIMITS[table]} {table} "
                             "one read can carry")
    transport = await open_async_transport(target, args)
    if not target.serial:
        transport.set_reconnect(True, delay_ms=50, max_delay_ms=1000)
    client = transport.create_client(args.unit)
    gate = asyncio.Semaphore(_concurrency(target, args))
    failures = Failures()
    scans = []
    try:
        for table in tables:
            block = args.block or DEFAULT_BLOCKS[table]
            step = args.step or max(1, block // 10)
            end = start + count
            blocks = [(a, min(block, end - a)) for a in range(start, end, block)]
            progress = Progress(f"{table} blocks", len(blocks), sys.stdout.isatty())
            scan = TableScan(table)
            read = getattr(client, READS[table])

            async def one(first: int, size: int) -> None:
                progress.step(await _scan_block(read, scan, failures, target, gate,
                                                _settle(target, args), first, size, step))

            try:
                await asyncio.gather(*(one(first, size) for first, size in blocks))
            finally:
                progress.clear()
            scans.append(scan)
    finally:
        await transport.close()
    _print_ranges(args, target, scans, start, count)
    _report_failures(failures)
    return 0


def _print_ranges(args: argparse.Namespace, target: Target, scans: list[TableScan], start: int,
                  count: int) -> None:
    shown = lambda address: to_display(address, args.one_based)  # noqa: E731
    if args.json:
        tables: dict[str, Any] = {}
        for scan in scans:
            ranges = scan.ranges()
            entry: dict[str, Any] = {"ranges": [[shown(a), shown(b)] for a, b in ranges]}
            if not ranges:
                entry["note"] = scan.why_empty(str(shown(start)), str(shown(start + count - 1)))
            tables[scan.table] = entry
        print(json.dumps({"target": str(target), "unit": args.unit, "first": shown(start),
                          "last": shown(start + count - 1), "tables": tables}))
        return
    cells = [["table", "first", "last", "count"]]
    notes = []
    for scan in scans:
        ranges = scan.ranges()
        for first, last in ranges:
            cells.append([scan.table, str(shown(first)), str(shown(last)), str(last - first + 1)])
        if not ranges:
            notes.append(f"{scan.table}: "
                         + scan.why_empty(str(shown(start)), str(shown(start + count - 1))))
    lines = aligned(cells, right={1, 2, 3}) if len(cells) > 1 else []
    sys.stdout.write("".join(line + "\n" for line in lines + notes))


def run_scan(args: argparse.Namespace) -> int:
    if args.registers:
        if args.units is not None:
            raise UsageError("--units scans unit ids; --registers scans the address ranges of "
                             "one unit (-u)")
        return asyncio.run(_scan_ranges(args))
    if args.block is not None or args.count is not None or args.step is not None:
        raise UsageError("--block, --step and -c apply to --registers")
    if args.units is None:
        args.units = "1-247"
    return asyncio.run(_scan_units(args))

