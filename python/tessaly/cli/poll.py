"""tessaly poll: the same read every interval, each result printed with its time and latency,
then a summary of requests, answers, errors, loss and latency."""

from __future__ import annotations

import argparse
import csv
import json
import signal
import sys
import time
from typing import Any

from .. import _tessaly as native
from .errors import UsageError, describe
from .options import (
    ADDRESS_HELP,
    TARGET_HELP,
    add_address_options,
    add_connection_options,
    add_output_options,
    add_value_options,
    command_parser,
    int_option,
)
from .output import clock, output_format, print_lines
from .read import ReadPlan, Row, csv_header, csv_rows, fetch, json_rows, plan_read, table_lines
from .targets import open_transport

EPILOG = f"""\
{TARGET_HELP}
{ADDRESS_HELP}
Reads the same values every interval and prints each result with its time and latency. Ctrl-C
(or the end of -n polls) prints a summary: requests, answers (values or a device's exception;
how many were exceptions in brackets), errors (requests without an answer: time-outs, lost
connections), the share of requests lost and the latency of the answers. Requests are answers
plus errors. -1 polls once, as in mbpoll (-n 1). A failed poll is reported on
stderr and polling goes on; a lost connection is made again at the next poll. --json prints one
object per line (the summary last); --csv prints rows with the poll's number and time (the
summary on stderr).

Examples:
  tessaly poll 127.0.0.1:5020 --address 0 -c 4                  every second until Ctrl-C
  tessaly poll 127.0.0.1:5020 -l 100 -n 50 -t input --type float32
  tessaly poll /dev/ttyUSB0 -b 9600 -u 3 -t coils -c 8 --csv > log.csv
"""


def add_command(commands: Any) -> None:
    parser = command_parser(commands, "poll", "read again and again, then print statistics",
                            EPILOG)
    add_connection_options(parser, timeout=1000)
    add_address_options(parser)
    add_value_options(parser)
    parser.add_argument("-l", "--interval", type=int_option(0, 86_400_000, "interval"),
                        default=1000, metavar="MS", help="time between polls, in ms (default 1000)")
    parser.add_argument("-n", "--polls", type=polls_option, metavar="N",
                        help="stop after N polls, 1 or more (default: at Ctrl-C)")
    add_output_options(parser)
    parser.set_defaults(run=run_poll)


def polls_option(text: str) -> int:
    """An argparse type for -n: a number of polls, 1 or more."""
    polls = int_option(0, None, "number of polls")(text)
    if polls == 0:
        raise argparse.ArgumentTypeError("-n 0 polls nothing: give 1 or more, or leave -n out "
                                         "to poll until Ctrl-C")
    return polls


class PollStats:
    """What a poll run saw: requests, answers (values or an exception; each counted once, and
    exceptions among them), errors (no answer), latencies. requests == answers + errors."""

    def __init__(self) -> None:
        self.requests = 0
        self.answers = 0
        self.exceptions = 0
        self.errors = 0
        self.latencies: list[float] = []

    def summary(self) -> dict[str, Any]:
        loss = 100.0 * self.errors / self.requests if self.requests else 0.0
        out: dict[str, Any] = {"requests": self.requests, "answers": self.answers,
                               "exceptions": self.exceptions, "errors": self.errors,
                               "loss_percent": round(loss, 1)}
        if self.latencies:
            out.update(latency_min_ms=min(self.latencies) * 1000,
                       latency_mean_ms=sum(self.latencies) / len(self.latencies) * 1000,
                       latency_max_ms=max(self.latencies) * 1000)
        return out


class PollOutput:
    """Prints each poll's values or failure, and the summary, in the format chosen."""

    def __init__(self, form: str, plan: ReadPlan) -> None:
        self.form = form
        self.plan = plan
        self.bits = plan.layout is None
        self.writer = csv.writer(sys.stdout, lineterminator="\n") if form == "csv" else None

    def start(self) -> None:
        if self.writer is not None:
            self.writer.writerow(["poll", "time"] + csv_header(self.bits))

    def values(self, number: int, stamp: float, elapsed: float, rows: list[Row]) -> None:
        if self.form == "json":
            print(json.dumps({"poll": number, "time": stamp, "latency_ms": elapsed * 1000,
                              "values": json_rows(rows)}), flush=True)
        elif self.writer is not None:
            self.writer.writerows([[number, clock(stamp)] + row
                                   for row in csv_rows(rows, self.bits)])
            sys.stdout.flush()
        else:
            print_lines([f"-- poll {number} at {clock(stamp)}, {elapsed * 1000:.2f} ms"]
                        + table_lines(rows, self.bits))

    def failure(self, number: int, stamp: float, message: str) -> None:
        sys.stdout.flush()
        sys.stderr.write(f"tessaly: poll {number}: {message}\n")
        sys.stderr.flush()
        if self.form == "json":
            print(json.dumps({"poll": number, "time": stamp, "error": message}), flush=True)

    def summary(self, stats: PollStats) -> None:
        if self.form == "json":
            print(json.dumps({"summary": stats.summary()}), flush=True)
            return
        s = stats.summary()
        among = f" ({s['exceptions']} exceptions)" if s["exceptions"] else ""
        lines = [f"--- {self.plan.where()} poll statistics ---",
                 f"{s['requests']} requests, {s['answers']} answers{among}, {s['errors']} "
                 f"errors, {s['loss_percent']:.1f}% loss"]
        if stats.latencies:
            lines.append(f"latency min/mean/max = {s['latency_min_ms']:.3f}/"
                         f"{s['latency_mean_ms']:.3f}/{s['latency_max_ms']:.3f} ms")
        print_lines(lines, sys.stderr if self.form == "csv" else sys.stdout)


class Schedule:
    """When the next poll is due: every interval from the first, or from now when a poll took
    longer than the interval."""

    def __init__(self, interval: float) -> None:
        self.interval = interval
        self.due = time.monotonic()

    def hold(self, seconds: float) -> None:
        """The next poll starts no sooner than `seconds` from now."""
        self.due = max(self.due, time.monotonic() + seconds - self.interval)

    def wait(self) -> None:
        self.due += self.interval
        now = time.monotonic()
        if self.due < now:  # the poll took longer than the interval: start again from now
            self.due = now
        time.sleep(self.due - now)


def _poll_once(client: Any, args: argparse.Namespace, plan: ReadPlan, stats: PollStats,
               output: PollOutput, schedule: Schedule) -> None:
    """One poll: its read, counted in `stats` and printed."""
    stats.requests += 1
    number = stats.requests
    stamp = time.time()
    start = time.perf_counter()
    try:
        rows = fetch(client, plan)
    except KeyboardInterrupt:
        stats.requests -= 1  # cut short: neither answered nor failed
        raise
    except native.ModbusError as error:
        elapsed = time.perf_counter() - start
        if isinstance(error, native.ModbusDeviceException):  # an answer, though not values
            stats.answers += 1
            stats.exceptions += 1
            stats.latencies.append(elapsed)
        else:
            stats.errors += 1
        if isinstance(error, native.ModbusTimeout) and not plan.target.overlapping:
            # The line stays held for the request given up until it has been quiet for the
            # time-out: the next poll waits for that.
            schedule.hold(args.timeout / 1000)
        output.failure(number, stamp, describe(error, plan.where(), args.timeout))
    else:
        elapsed = time.perf_counter() - start
        stats.answers += 1
        stats.latencies.append(elapsed)
        output.values(number, stamp, elapsed, rows)


def _poll(args: argparse.Namespace, plan: ReadPlan, stats: PollStats, output: PollOutput
          ) -> None:
    """Polls until -n polls are done (or Ctrl-C)."""
    transport = open_transport(plan.target, args)
    # A device that restarts, or a cable pulled and put back, costs polls, not the run.
    transport.set_reconnect(True, delay_ms=min(args.interval, 1000) or 1, max_delay_ms=5000)
    try:
        client = transport.create_client(plan.unit)
        output.start()
        schedule = Schedule(args.interval / 1000)
        while args.polls is None or stats.requests < args.polls:
            _poll_once(client, args, plan, stats, output, schedule)
            if args.polls is not None and stats.requests >= args.polls:
                break
            schedule.wait()
    finally:
        transport.close()


def run_poll(args: argparse.Namespace) -> int:
    if args.once:
        if args.polls not in (None, 1):
            raise UsageError(f"-1 polls once, -n {args.polls} {args.polls} times: give one")
        args.polls = 1
    plan = plan_read(args)
    output = PollOutput(output_format(args), plan)
    stats = PollStats()
    try:
        _poll(args, plan, stats, output)
    except KeyboardInterrupt:
        if sys.stdout.isatty():
            sys.stdout.write("\n")  # past the "^C" the terminal echoed
    # A second Ctrl-C must not cut the summary short.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    output.summary(stats)
    return 0
