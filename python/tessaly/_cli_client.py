"""The client subcommands: read, write, poll, info and ports."""

from __future__ import annotations

import argparse
import csv
import dataclasses
import json
import signal
import sys
import time
from dataclasses import dataclass
from typing import Any, TextIO

from . import _tessaly as native
from . import values as values_module
from ._cli_common import (
    CliError,
    Target,
    UsageError,
    ValueLayout,
    aligned,
    check_span,
    describe,
    display_values,
    first_address,
    hex_registers,
    json_value,
    open_transport,
    output_format,
    parse_int,
    parse_target,
    resolve_table,
    text_value,
    to_display,
    value_layout,
)

# --- reads ---------------------------------------------------------------------------------------


@dataclass(frozen=True)
class ReadPlan:
    """What one read asks for: `count` values of `table` from protocol address `address`."""

    target: Target
    unit: int
    table: str
    address: int
    count: int
    layout: ValueLayout | None  # None for the bit tables
    one_based: bool

    @property
    def quantity(self) -> int:
        """Addresses read: registers for the register tables, bits for the others."""
        return self.count * self.layout.width if self.layout else self.count

    def where(self) -> str:
        last = self.address + self.quantity - 1
        first, last = to_display(self.address, self.one_based), to_display(last, self.one_based)
        span = f"{first}" if first == last else f"{first}-{last}"
        return f"{self.target} unit {self.unit}, {self.table} {span}"


def plan_read(args: argparse.Namespace) -> ReadPlan:
    target = parse_target(args.target, args)
    table = resolve_table(args)
    if args.unit == 0:
        raise UsageError("unit 0 is the broadcast address, which nobody answers; reads need "
                         "a unit of 1..255")
    layout = value_layout(args, table)
    address = first_address(args)
    plan = ReadPlan(target, args.unit, table, address, args.count, layout, args.one_based)
    check_span(address, plan.quantity, args.one_based)
    return plan


@dataclass(frozen=True)
class Row:
    """One value read: its first address (as printed), its registers (None for bits), value."""

    address: int
    registers: list[int] | None
    value: Any


def fetch(client: Any, plan: ReadPlan) -> list[Row]:
    """Reads the plan's values (through read_range, so any count) as rows."""
    raw = client.read_range(plan.address, plan.quantity, plan.table)
    if plan.layout is None:
        return [Row(to_display(plan.address + i, plan.one_based), None, bool(bit))
                for i, bit in enumerate(raw)]
    width = plan.layout.width
    decoded = display_values(plan.layout, raw)
    return [Row(to_display(plan.address + i * width, plan.one_based),
                raw[i * width:(i + 1) * width], value) for i, value in enumerate(decoded)]


def _header(plan: ReadPlan) -> dict[str, Any]:
    header: dict[str, Any] = {"target": str(plan.target), "unit": plan.unit, "table": plan.table}
    if plan.layout is not None:
        header.update(type=plan.layout.type, order=plan.layout.order)
        if plan.layout.length is not None:
            header["length"] = plan.layout.length
    return header


def _json_rows(rows: list[Row]) -> list[dict[str, Any]]:
    out = []
    for row in rows:
        item: dict[str, Any] = {"address": row.address}
        if row.registers is not None:
            item["registers"] = row.registers
        item["value"] = json_value(row.value)
        out.append(item)
    return out


def table_lines(rows: list[Row], bits: bool) -> list[str]:
    if bits:
        cells = [["address", "value"]] + [[str(r.address), text_value(r.value)] for r in rows]
    else:
        cells = [["address", "raw", "value"]] + [
            [str(r.address), hex_registers(r.registers or []), text_value(r.value)] for r in rows]
    return aligned(cells, right={0})


def csv_rows(rows: list[Row], bits: bool) -> list[list[Any]]:
    if bits:
        return [[r.address, int(r.value)] for r in rows]
    return [[r.address, hex_registers(r.registers or []), r.value] for r in rows]


def csv_header(bits: bool) -> list[str]:
    return ["address", "value"] if bits else ["address", "raw", "value"]


def print_lines(lines: list[str], stream: TextIO | None = None) -> None:
    stream = stream or sys.stdout
    stream.write("".join(line + "\n" for line in lines))
    stream.flush()


def run_read(args: argparse.Namespace) -> int:
    plan = plan_read(args)
    with open_transport(plan.target, args) as transport:
        client = transport.create_client(plan.unit)
        try:
            rows = fetch(client, plan)
        except native.ModbusError as error:
            raise CliError(describe(error, plan.where(), args.timeout)) from None
    bits = plan.layout is None
    form = output_format(args)
    if form == "json":
        print(json.dumps({**_header(plan), "values": _json_rows(rows)}))
    elif form == "csv":
        writer = csv.writer(sys.stdout, lineterminator="\n")
        writer.writerow(csv_header(bits))
        writer.writerows(csv_rows(rows, bits))
    else:
        print_lines(table_lines(rows, bits))
    return 0


# --- writes --------------------------------------------------------------------------------------

_COIL_WORDS = {"1": True, "on": True, "true": True, "0": False, "off": False, "false": False}


def _coil(text: str) -> Any:
    try:
        return native.CoilState.On if _COIL_WORDS[text.lower()] else native.CoilState.Off
    except KeyError:
        raise UsageError(f"coil value {text!r} is not one of 1, 0, on, off, true, false") from None


def _register(text: str) -> int:
    value = parse_int(text, "register value")
    if not -0x8000 <= value <= 0xFFFF:
        raise UsageError(f"register value {value} is outside -32768..65535")
    return value & 0xFFFF


def _typed(text: str, layout: ValueLayout) -> Any:
    if layout.type == "string":
        return text
    if layout.type.startswith("float"):
        try:
            return float(text)
        except ValueError:
            raise UsageError(f"{layout.type} value {text!r} is not a number") from None
    return parse_int(text, f"{layout.type} value")


def run_write(args: argparse.Namespace) -> int:
    target = parse_target(args.target, args)
    table = resolve_table(args)
    if table not in ("coils", "holding"):
        raise UsageError(f"{table} are read-only; writes go to coils or holding registers")
    layout = value_layout(args, table)
    # --type or --order convert the values (a byte order applies to uint16 too).
    typed = layout is not None and (args.type is not None or args.order is not None)
    address = first_address(args)
    if table == "coils":
        payload: list[Any] = [_coil(v) for v in args.values]
        quantity, noun = len(payload), "coil"
        if quantity > 1968:
            raise UsageError(f"one write carries at most 1968 coils, not {quantity}")
    elif typed:
        assert layout is not None
        payload = [_typed(v, layout) for v in args.values]
        try:
            registers = values_module.encode(payload, layout.type, layout.order,
                                             length=layout.length)
        except (native.ModbusError, TypeError, ValueError, OverflowError) as error:
            raise UsageError(str(error)) from None
        quantity, noun = len(registers), "register"
    else:
        payload = [_register(v) for v in args.values]
        quantity, noun = len(payload), "register"
    if table == "holding" and quantity > 123:
        raise UsageError(f"one write carries at most 123 registers; these values take {quantity}")
    check_span(address, quantity, args.one_based)
    first = to_display(address, args.one_based)
    last = to_display(address + quantity - 1, args.one_based)
    span = f"{first}" if quantity == 1 else f"{first}-{last}"
    where = f"{target} unit {args.unit}, {table} {span}"
    with open_transport(target, args) as transport:
        if args.unit == 0:
            client = transport.create_broadcast_client()
        else:
            client = transport.create_client(args.unit)
        single = quantity == 1 and not args.multiple and not typed
        try:
            if table == "coils" and single:
                client.write_coil(address, payload[0])
            elif table == "coils":
                client.write_coils(address, payload)
            elif typed:
                assert layout is not None
                client.write_values(address, layout.type, payload, layout.order,
                                    length=layout.length)
            elif single:
                client.write_register(address, payload[0])
            else:
                client.write_registers(address, payload)
        except native.ModbusError as error:
            raise CliError(describe(error, where, args.timeout)) from None
    plural = "" if quantity == 1 else "s"
    whom = "all units (broadcast, not answered)" if args.unit == 0 else f"unit {args.unit}"
    print(f"wrote {quantity} {noun}{plural} at {table} {span} of {target}, {whom}", flush=True)
    return 0


# --- poll ----------------------------------------------------------------------------------------


class PollStats:
    """What a poll run saw: requests, answers (values or an exception), errors, latencies."""

    def __init__(self) -> None:
        self.requests = 0
        self.answers = 0
        self.errors = 0
        self.latencies: list[float] = []

    def summary(self) -> dict[str, Any]:
        loss = 100.0 * (self.requests - self.answers) / self.requests if self.requests else 0.0
        out: dict[str, Any] = {"requests": self.requests, "answers": self.answers,
                               "errors": self.errors, "loss_percent": round(loss, 1)}
        if self.latencies:
            out.update(latency_min_ms=min(self.latencies) * 1000,
                       latency_mean_ms=sum(self.latencies) / len(self.latencies) * 1000,
                       latency_max_ms=max(self.latencies) * 1000)
        return out


def _clock(stamp: float) -> str:
    return time.strftime("%H:%M:%S", time.localtime(stamp)) + f".{int(stamp % 1 * 1000):03d}"


def _summary_lines(plan: ReadPlan, stats: PollStats) -> list[str]:
    s = stats.summary()
    lines = [f"--- {plan.where()} poll statistics ---",
             f"{s['requests']} requests, {s['answers']} answers, {s['errors']} errors, "
             f"{s['loss_percent']:.1f}% loss"]
    if stats.latencies:
        lines.append(f"latency min/mean/max = {s['latency_min_ms']:.3f}/"
                     f"{s['latency_mean_ms']:.3f}/{s['latency_max_ms']:.3f} ms")
    return lines


def run_poll(args: argparse.Namespace) -> int:
    plan = plan_read(args)
    form = output_format(args)
    bits = plan.layout is None
    stats = PollStats()
    interval = args.interval / 1000
    writer = csv.writer(sys.stdout, lineterminator="\n") if form == "csv" else None
    network = plan.target.kind in ("tcp", "tls")
    try:
        transport = open_transport(plan.target, args)
        # A device that restarts, or a cable pulled and put back, costs polls, not the run.
        transport.set_reconnect(True, delay_ms=min(args.interval, 1000) or 1, max_delay_ms=5000)
        try:
            client = transport.create_client(plan.unit)
            if writer is not None:
                writer.writerow(["poll", "time"] + csv_header(bits))
            due = time.monotonic()
            while args.polls is None or stats.requests < args.polls:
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
                    stats.errors += 1
                    if isinstance(error, native.ModbusDeviceException):
                        stats.answers += 1
                        stats.latencies.append(elapsed)
                    if isinstance(error, native.ModbusTimeout) and not network:
                        # The line stays held for the request given up until it has been
                        # quiet for the time-out: the next poll waits for that.
                        due = max(due, time.monotonic() + args.timeout / 1000 - interval)
                    message = describe(error, plan.where(), args.timeout)
                    sys.stdout.flush()
                    sys.stderr.write(f"tessaly: poll {number}: {message}\n")
                    sys.stderr.flush()
                    if form == "json":
                        print(json.dumps({"poll": number, "time": stamp, "error": message}),
                              flush=True)
                else:
                    elapsed = time.perf_counter() - start
                    stats.answers += 1
                    stats.latencies.append(elapsed)
                    if form == "json":
                        print(json.dumps({"poll": number, "time": stamp,
                                          "latency_ms": elapsed * 1000,
                                          "values": _json_rows(rows)}), flush=True)
                    elif writer is not None:
                        writer.writerows([[number, _clock(stamp)] + row
                                          for row in csv_rows(rows, bits)])
                        sys.stdout.flush()
                    else:
                        print_lines([f"-- poll {number} at {_clock(stamp)}, "
                                     f"{elapsed * 1000:.2f} ms"] + table_lines(rows, bits))
                if args.polls is not None and stats.requests >= args.polls:
                    break
                due += interval
                now = time.monotonic()
                if due < now:  # the poll took longer than the interval: start again from now
                    due = now
                time.sleep(due - now)
        finally:
            transport.close()
    except KeyboardInterrupt:
        if sys.stdout.isatty():
            sys.stdout.write("\n")  # past the "^C" the terminal echoed
    # A second Ctrl-C must not cut the summary short.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if form == "json":
        print(json.dumps({"summary": stats.summary()}), flush=True)
    else:
        print_lines(_summary_lines(plan, stats), sys.stderr if form == "csv" else sys.stdout)
    return 0


# --- info ----------------------------------------------------------------------------------------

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
        raise UsageError("unit 0 is the broadcast address, which nobody answers")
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
    else:
        cells = [["id", "name", "value"]] + [[f"0x{i['id']:02X}", i["name"], i["value"]]
                                             for i in items]
        print_lines(aligned(cells))
    return 0


# --- ports ---------------------------------------------------------------------------------------


def run_ports(args: argparse.Namespace) -> int:
    from ._ports import serial_ports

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

