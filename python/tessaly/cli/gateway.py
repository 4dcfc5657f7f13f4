"""tessaly gateway: a Modbus TCP gateway built from a TOML file (bind address, downstream
devices, routes by unit id, guard rails, TLS), printing what it forwards with -v."""

from __future__ import annotations

import argparse
import socket
import time
from collections.abc import Callable, Iterator
from typing import Any

from .. import _tessaly as native
from .errors import CliError
from .files import check_keys, load_file, optional_table
from .foreground import serve_until_stopped
from .options import command_parser
from .output import clock, say
from .tables import unit_span
from .targets import split_host_port

EPILOG = """\
The file (TOML) describes the gateway:

  bind = "127.0.0.1:5020"          # where clients connect
  timeout_ms = 1000                # how long a downstream device may take to answer

  [[downstream]]
  name = "plc"                     # routes refer to it by name
  kind = "tcp"                     # the default; also "tls", "rtu-over-tcp", "serial"
  host = "127.0.0.1"
  port = 5021

  [[route]]
  unit = 1                         # one unit id
  downstream = "plc"

  [[route]]
  units = ["10-20", 30]            # ranges and units
  downstream = "plc"

  [guard]                          # optional: see the servers guide's guard rails
  max_connections = 16
  idle_timeout_ms = 60000
  allow = ["127.0.0.0/8"]

Requests go to the downstream of the first route that matches their unit id; a unit without a
route is answered with exception 10 (gateway path unavailable), so that a scan through the
gateway finds only the units behind it. A downstream that cannot be reached when the gateway
starts is said so, and the gateway starts all the same: its units are answered with exception
10 (connecting again at each request) until it is back, as when a connection is lost while it
runs. An unknown key or kind is an error. -v prints each request
forwarded and each answer returned. Ctrl-C (or SIGTERM) stops the gateway.

Examples:
  tessaly gateway gateway.toml
  tessaly gateway gateway.toml --bind 0.0.0.0:502 -v
"""


def add_command(commands: Any) -> None:
    parser = command_parser(commands, "gateway", "run a Modbus TCP gateway from a TOML file",
                            EPILOG)
    parser.add_argument("config", metavar="FILE", help="the gateway's TOML file")
    parser.add_argument("--bind", metavar="HOST:PORT", help="listen here instead of the file's "
                                                             "bind")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="print each request forwarded and each answer returned")
    parser.set_defaults(run=run_gateway)


def run_gateway(args: argparse.Namespace) -> int:
    gateway, lines = build_gateway(args.config, args.bind, args.verbose)
    return serve_until_stopped(gateway, lines + ["Ctrl-C stops"],
                               (native.ModbusError, OSError, ValueError), gateway.bind_address)


class EventPrinter(native.GatewayEventHandler):
    """Prints what the gateway does, one line per event."""

    names: dict[int, str] = {}  # channel: downstream name, set once the gateway is built

    def on_forward(self, session_id: int, unit_id: int, channel_idx: int) -> None:
        say(f"{clock(time.time())} session {session_id}: unit {unit_id} -> "
            f"{self.names.get(channel_idx, channel_idx)}")

    def on_routing_miss(self, session_id: int, unit_id: int) -> None:
        say(f"{clock(time.time())} session {session_id}: no route for unit {unit_id}")

    def on_response_returned(self, session_id: int, upstream_txn: int) -> None:
        say(f"{clock(time.time())} session {session_id}: answer to transaction {upstream_txn} "
            "returned")

    def on_downstream_timeout(self, session_id: int, internal_txn: int) -> None:
        say(f"{clock(time.time())} session {session_id}: downstream time-out "
            f"(transaction {internal_txn})")

    def on_upstream_disconnect(self, session_id: int) -> None:
        say(f"{clock(time.time())} session {session_id}: client disconnected")


# --- the gateway file ----------------------------------------------------------------------------

GATEWAY_KEYS = ("bind", "timeout_ms", "downstream", "route", "guard", "tls")
ROUTE_KEYS = ("unit", "units", "downstream", "downstream_unit")
TLS_KEYS = ("certfile", "keyfile", "cafile", "require_client_certificate")
GUARD_KEYS = ("max_connections", "idle_timeout_ms", "allow")


def build_gateway(path: str, bind: str | None = None, verbose: bool = False
                  ) -> tuple[Any, list[str]]:
    """Reads the gateway file at `path` and builds the TcpGateway it describes (`bind`, when
    given, replaces its bind address); returns the gateway and lines that describe it.

    Every kind of downstream goes through DOWNSTREAM_KINDS, so a new kind is one function there.
    """
    config = load_file(path, ("toml",))
    check_keys(config, GATEWAY_KEYS, path)
    bind = _bind_address(config, path, bind)
    handler = EventPrinter() if verbose else None
    try:
        gateway = native.TcpGateway(bind, handler)
    except (native.ModbusError, ValueError) as error:
        raise CliError(f"{path}: bind {bind}: {error}") from None
    lines = [f"gateway on {bind}"]
    # A downstream that is down at the start costs its own units, not the gateway.
    gateway.set_require_downstreams(False)
    # A unit without a route is answered "gateway path unavailable", which a scan through this
    # gateway counts as nobody there.
    gateway.set_no_route_exception(10)
    names = _add_downstreams(gateway, config, path, lines)
    _add_routes(gateway, config, path, names, lines)
    _set_guard(gateway, config, path)
    _set_timeout(gateway, config, path)
    _set_tls(gateway, config, path, lines)
    if handler is not None:
        handler.names = {channel: name for name, channel in names.items()}
    return gateway, lines


def _bind_address(config: dict[str, Any], path: str, bind: str | None) -> str:
    """HOST:PORT ([HOST]:PORT for IPv6) of --bind, else of the file's bind."""
    bind = bind or config.get("bind")
    if not isinstance(bind, str) or not bind:
        raise CliError(f"{path}: needs bind, the address to listen on (\"127.0.0.1:5020\"), "
                       "or give --bind")
    host, port = split_host_port(bind, 502)
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def _tables(config: dict[str, Any], key: str, path: str, fields: str
            ) -> Iterator[tuple[str, dict[str, Any]]]:
    """(where, table) for each table of the array of tables `key` of a gateway file, which
    must hold at least one."""
    tables = config.get(key, [])
    if not isinstance(tables, list) or not tables:
        raise CliError(f"{path}: needs at least one [[{key}]] ({fields})")
    for index, entry in enumerate(tables):
        where = f"{path}: {key}[{index}]"
        if not isinstance(entry, dict):
            raise CliError(f"{where}: expected a table")
        yield where, entry


def _add_downstreams(gateway: Any, config: dict[str, Any], path: str, lines: list[str]
                     ) -> dict[str, int]:
    """Adds each [[downstream]] to `gateway` and a line for it to `lines`; returns the
    channel of each downstream, by name."""
    names: dict[str, int] = {}
    for where, entry in _tables(config, "downstream", path, "name, host, port"):
        name = entry.get("name")
        if not isinstance(name, str) or not name:
            raise CliError(f"{where}: needs name, which routes refer to")
        where = f"{path}: downstream {name!r}"
        if name in names:
            raise CliError(f"{where}: the name is used twice")
        kind = entry.get("kind", "tcp")
        builder = DOWNSTREAM_KINDS.get(kind)
        if builder is None:
            raise CliError(f"{where}: unknown kind {kind!r}; known kinds: "
                           f"{', '.join(DOWNSTREAM_KINDS)}")
        try:
            names[name] = builder(gateway, entry, where)
        except (native.ModbusError, ValueError, TypeError) as error:
            raise CliError(f"{where}: {error}") from None
        shown = {k: v for k, v in entry.items() if k not in ("name", "kind")}
        lines.append(f"  downstream {name} ({kind}): "
                     + " ".join(f"{k}={v}" for k, v in shown.items()))
        down = _unreachable(entry, kind)
        if down is not None:
            lines.append(f"    not reachable now ({down}): its units are answered with "
                         "exception 10 until it is")
    return names


def _add_routes(gateway: Any, config: dict[str, Any], path: str, names: dict[str, int],
                lines: list[str]) -> None:
    """Adds each [[route]] to `gateway` and a line for each of its units or ranges to `lines`."""
    for where, entry in _tables(config, "route", path, "unit or units, downstream"):
        check_keys(entry, ROUTE_KEYS, where)
        if ("unit" in entry) == ("units" in entry):
            raise CliError(f"{where}: give either unit or units")
        target = entry.get("downstream")
        if target not in names:
            raise CliError(f"{where}: downstream {target!r} is not a [[downstream]] name")
        remap = entry.get("downstream_unit")
        if remap is not None and "unit" not in entry:
            raise CliError(f"{where}: downstream_unit goes with a single unit")
        for low, high in _unit_spans(entry.get("unit", entry.get("units")), where):
            try:
                if low == high:
                    gateway.add_unit_route(low, names[target], downstream_unit=remap)
                else:
                    gateway.add_range_route(low, high, names[target])
            except (native.ModbusError, ValueError) as error:
                raise CliError(f"{where}: {error}") from None
            units = f"unit {low}" if low == high else f"units {low}-{high}"
            to = f" unit {remap}" if remap is not None else ""
            lines.append(f"  route {units} -> {target}{to}")


def _unit_spans(value: Any, where: str) -> list[tuple[int, int]]:
    """A route's unit or units as (first, last) spans: 5, "10-20", or a list of these."""
    items = value if isinstance(value, list) else [value]
    spans = []
    for item in items:
        if isinstance(item, int) and not isinstance(item, bool):
            low = high = item
        elif isinstance(item, str):
            try:
                low, high = unit_span(item)
            except ValueError:
                raise CliError(f"{where}: {item!r} is not a unit or a range such as \"10-20\"") \
                    from None
        else:
            raise CliError(f"{where}: {item!r} is not a unit or a range such as \"10-20\"")
        if not 0 <= low <= high <= 255:
            raise CliError(f"{where}: {item!r} must lie within 0..255, the lower end first")
        spans.append((low, high))
    return spans


def _set_guard(gateway: Any, config: dict[str, Any], path: str) -> None:
    guard = optional_table(config, "guard", f"{path}: guard must be a table")
    if guard is None:
        return
    check_keys(guard, GUARD_KEYS, f"{path}: guard")
    try:
        gateway.set_guard(**guard)
    except (native.ModbusError, ValueError, TypeError, OverflowError) as error:
        raise CliError(f"{path}: guard: {error}") from None


def _set_timeout(gateway: Any, config: dict[str, Any], path: str) -> None:
    timeout = config.get("timeout_ms")
    if timeout is None:
        return
    if not isinstance(timeout, int) or isinstance(timeout, bool) or timeout < 1:
        raise CliError(f"{path}: timeout_ms must be a positive number of milliseconds")
    gateway.set_response_timeout(timeout)


def _set_tls(gateway: Any, config: dict[str, Any], path: str, lines: list[str]) -> None:
    tls = optional_table(config, "tls", f"{path}: tls must be a table (certfile, keyfile, "
                                        "cafile, require_client_certificate)")
    if tls is None:
        return
    check_keys(tls, TLS_KEYS, f"{path}: tls")
    try:
        gateway.set_tls(**tls)
    except (native.ModbusError, ValueError, TypeError) as error:
        raise CliError(f"{path}: tls: {error}") from None
    lines.append("  clients connect over TLS")


# --- kinds of downstream -------------------------------------------------------------------------


def _unreachable(entry: dict[str, Any], kind: str) -> str | None:
    """Why a network downstream cannot be connected now (None when it can be, or is a line)."""
    if kind == "serial":
        return None
    host = entry["host"]
    port = entry.get("port", 802 if kind == "tls" else 502)
    try:
        socket.create_connection((host, port), timeout=1).close()
    except OSError as error:
        return error.strerror or str(error) or type(error).__name__
    return None


def _host_port(entry: dict[str, Any], where: str, default_port: int) -> tuple[str, int]:
    host = entry.get("host")
    if not isinstance(host, str) or not host:
        raise CliError(f"{where}: needs host, a host name or address")
    port = entry.get("port", default_port)
    if not isinstance(port, int) or isinstance(port, bool) or not 0 < port < 65536:
        raise CliError(f"{where}: port must be a number of 1..65535, not {port!r}")
    return host, port


def _options(entry: dict[str, Any], names: tuple[str, ...]) -> dict[str, Any]:
    return {name: entry[name] for name in names if name in entry}


def _tcp_downstream(gateway: Any, entry: dict[str, Any], where: str) -> int:
    check_keys(entry, ("name", "kind", "host", "port", "max_in_flight"), where)
    host, port = _host_port(entry, where, 502)
    return gateway.add_tcp_downstream(host, port, **_options(entry, ("max_in_flight",)))


TLS_DOWNSTREAM_KEYS = ("cafile", "certfile", "keyfile", "server_hostname", "check_hostname",
                       "max_in_flight")


def _tls_downstream(gateway: Any, entry: dict[str, Any], where: str) -> int:
    check_keys(entry, ("name", "kind", "host", "port", *TLS_DOWNSTREAM_KEYS), where)
    host, port = _host_port(entry, where, 802)
    return gateway.add_tls_downstream(host, port, **_options(entry, TLS_DOWNSTREAM_KEYS))


def _rtu_over_tcp_downstream(gateway: Any, entry: dict[str, Any], where: str) -> int:
    check_keys(entry, ("name", "kind", "host", "port"), where)
    host, port = _host_port(entry, where, 502)
    return gateway.add_rtu_over_tcp_downstream(host, port)


SERIAL_DOWNSTREAM_KEYS = ("baud_rate", "mode", "data_bits", "parity", "stop_bits", "rs485")


def _serial_downstream(gateway: Any, entry: dict[str, Any], where: str) -> int:
    check_keys(entry, ("name", "kind", "port", *SERIAL_DOWNSTREAM_KEYS), where)
    port = entry.get("port")
    if not isinstance(port, str) or not port:
        raise CliError(f"{where}: needs port, the serial device's path")
    return gateway.add_serial_downstream(port, **_options(entry, SERIAL_DOWNSTREAM_KEYS))


# The kinds of downstream a gateway file may name, each with the function that adds one (from
# its table in the file) and returns its channel.
DOWNSTREAM_KINDS: dict[str, Callable[[Any, dict[str, Any], str], int]] = {
    "tcp": _tcp_downstream,
    "tls": _tls_downstream,
    "rtu-over-tcp": _rtu_over_tcp_downstream,
    "serial": _serial_downstream,
}
