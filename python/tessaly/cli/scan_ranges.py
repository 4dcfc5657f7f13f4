"""tessaly scan --registers: which address ranges of one unit answer, table by table, read in
blocks, with the runs inside a refused block found by sampling and halving."""

from __future__ import annotations

import argparse
import asyncio
import json
import sys
from collections.abc import Awaitable, Callable
from dataclasses import dataclass, field
from typing import Any

from .. import _tessaly as native
from .errors import UsageError, device_exception_code, exception_text
from .output import aligned
from .probing import READS, Failures, Progress, concurrency, open_probes, settle_time
from .tables import TABLES, first_address, resolve_table, to_display
from .targets import Target, parse_target

BLOCK_LIMITS = {"coils": 2000, "discrete": 2000, "holding": 125, "input": 125}
DEFAULT_BLOCKS = {"coils": 1000, "discrete": 1000, "holding": 100, "input": 100}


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


@dataclass
class TableProbe:
    """Reads of one table, as many at once as `gate` lets through, noting in `scan` why the
    ones without values had none."""

    read: Read
    scan: TableScan
    failures: Failures
    target: Target
    gate: asyncio.Semaphore
    settle: float

    async def answers(self, address: int, count: int) -> bool:
        """Whether a read of `count` addresses from `address` gives values; notes why not."""
        async with self.gate:
            try:
                await self.read(address, count)
                return True
            except native.ModbusDeviceException as error:
                code = device_exception_code(error) or 0
                self.scan.refusals[code] = self.scan.refusals.get(code, 0) + 1
            except native.ModbusTimeout:
                self.scan.timeouts += 1
                await asyncio.sleep(self.settle)
            except native.ModbusError as error:
                self.failures.note(error, self.target)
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


async def _scan_block(probe: TableProbe, start: int, count: int, step: int) -> bool:
    """Finds what answers within one block of addresses. The whole block is read first; if the
    device refuses it, single addresses every `step` (and the last) are read, and from each one
    that answers the run around it is found by halving, up to the block's ends."""
    ask = probe.answers
    scan = probe.scan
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


async def _scan_table(probe: TableProbe, args: argparse.Namespace, start: int, count: int
                      ) -> None:
    """Scans `count` addresses of the probe's table from `start`, a block at a time."""
    table = probe.scan.table
    block = args.block or DEFAULT_BLOCKS[table]
    step = args.step or max(1, block // 10)
    end = start + count
    blocks = [(a, min(block, end - a)) for a in range(start, end, block)]
    progress = Progress(f"{table} blocks", len(blocks), sys.stdout.isatty())

    async def one(first: int, size: int) -> None:
        progress.step(await _scan_block(probe, first, size, step))

    try:
        await asyncio.gather(*(one(first, size) for first, size in blocks))
    finally:
        progress.clear()


def _what_to_scan(args: argparse.Namespace) -> tuple[Target, list[str], int, int]:
    """The target, the tables, the first address and the count of addresses to scan."""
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
    return target, tables, start, count


async def scan_ranges(args: argparse.Namespace) -> int:
    target, tables, start, count = _what_to_scan(args)
    transport = await open_probes(target, args)
    client = transport.create_client(args.unit)
    gate = asyncio.Semaphore(concurrency(target, args))
    failures = Failures()
    scans = []
    try:
        for table in tables:
            scan = TableScan(table)
            probe = TableProbe(getattr(client, READS[table]), scan, failures, target, gate,
                               settle_time(target, args))
            await _scan_table(probe, args, start, count)
            scans.append(scan)
    finally:
        await transport.close()
    _print_ranges(args, target, scans, start, count)
    failures.report()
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
