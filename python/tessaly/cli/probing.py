"""What both scans share: the transport they probe through, how many probes are in flight at
once, how long a line is left alone after a time-out, the progress line, and probes that failed.

Both scans use the asyncio transports. Over TCP (and TLS) many probes are in flight at once
(--in-flight, each with the short time-out); a serial line, and RTU over TCP, carry one at a time.
"""

from __future__ import annotations

import argparse
import sys
from dataclasses import dataclass
from typing import Any

from .errors import describe
from .targets import Target, open_async_transport

# The client's read of each table.
READS = {"coils": "read_coils", "discrete": "read_discrete_inputs",
         "holding": "read_holding_registers", "input": "read_input_registers"}


async def open_probes(target: Target, args: argparse.Namespace) -> Any:
    """The asyncio transport a scan probes through; a network one connects again when lost."""
    transport = await open_async_transport(target, args)
    if not target.serial:
        transport.set_reconnect(True, delay_ms=50, max_delay_ms=1000)
    return transport


def concurrency(target: Target, args: argparse.Namespace) -> int:
    """Probes in flight at once."""
    return args.in_flight if target.overlapping else 1


def settle_time(target: Target, args: argparse.Namespace) -> float:
    """Seconds to leave a line alone after a time-out. A serial line (and RTU over TCP) is held
    for a given-up request until it has been quiet for the time-out; a probe sent sooner would
    spend its own time-out waiting for the line."""
    return 0.0 if target.overlapping else args.timeout / 1000 + 0.02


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


@dataclass
class Failures:
    """Probes that failed for another reason than a device's silence or its exception."""

    count: int = 0
    last: str | None = None

    def note(self, error: BaseException, target: Target) -> None:
        self.count += 1
        self.last = describe(error, target)

    def report(self) -> None:
        """One line on stderr if any probe failed."""
        if self.count:
            sys.stdout.flush()
            sys.stderr.write(f"tessaly: {self.count} probes failed; the last: {self.last}\n")
