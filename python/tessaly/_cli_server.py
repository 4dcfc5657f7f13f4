"""The serve and gateway subcommands, with the files they read: a data store's initial
contents (JSON or TOML) and a gateway's configuration (TOML)."""

from __future__ import annotations

import argparse
import json
import os
import signal
import sys
import threading
import time
import tomllib
from collections.abc import Callable
from typing import Any

from . import _tessaly as native
from . import values as values_module
from ._cli_common import (
    KIND_NAMES,
    CliError,
    Target,
    UsageError,
    describe,
    parse_target,
    split_host_port,
    to_display,
    unit_span,
)

# Table names of the command line and init files, with DataStore's name for each.
STORE_TABLES = {"coils": "coils", "discrete": "discrete_inputs", "holding": "holding",
                "input": "input"}
SHOWN_TABLES = {value: key for key, value in STORE_TABLES.items()}


def _raise_interrupt(signum: int, frame: Any) -> None:
    raise KeyboardInterrupt


def _stop_on_sigterm() -> None:
    """SIGTERM stops a server as Ctrl-C does."""
    signal.signal(signal.SIGTERM, _raise_interrupt)


def _after_ctrl_c() -> None:
    if sys.stdout.isatty():
        _say("")  # past the "^C" the terminal echoed


def _clock() -> str:
    stamp = time.time()
    return time.strftime("%H:%M:%S", time.localtime(stamp)) + f".{int(stamp % 1 * 1000):03d}"


_print_lock = threading.Lock()


def _say(line: str) -> None:
    """Prints one line at once, from any thread, and flushes it."""
    with _print_lock:
        try:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()
        except (BrokenPipeError, ValueError):
            pass


# --- data files ----------------------------------------------------------------------------------


def load_file(path: str, kinds: tuple[str, ...] = ("json", "toml")) -> dict[str, Any]:
    """The document of a JSON or TOML file, chosen by its extension."""
    extension = os.path.splitext(path)[1].lower().lstrip(".")
    if extension not in kinds:
        names = " or ".join(f".{k}" for k in kinds)
        raise CliError(f"{path}: expected a {names} file")
    try:
        with open(path, "rb") as file:
            if extension == "toml":
                data = tomllib.load(file)
            else:
                data = json.load(file)
    except OSError as error:
        raise CliError(f"{path}: {error.strerror}") from None
    except tomllib.TOMLDecodeError as error:
        raise CliError(f"{path}: not valid TOML: {error}") from None
    except (json.JSONDecodeError, UnicodeDecodeError) as error:
        raise CliError(f"{path}: not valid JSON: {error}") from None
    if not isinstance(data, dict):
        raise CliError(f"{path}: expected an object (a table of keys) at the top")
    return data


def _check_keys(entry: dict[str, Any], allowed: tuple[str, ...], where: str) -> None:
    unknown = [key for key in entry if key not in allowed]
    if unknown:
        raise CliError(f"{where}: unknown key {unknown[0]!r}; expected {', '.join(allowed)}")


def _address_key(key: Any, where: str) -> int:
    try:
        address = key if isinstance(key, int) else int(str(key), 0)
    except ValueError:
        raise CliError(f"{where}: {key!r} is not an address") from None
    if not 0 <= address <= 0xFFFF:
        raise CliError(f"{where}: address {address} is outside 0..65535")
    return address


def _cell(value: Any, table: str, where: str) -> int | bool:
    if table in ("coils", "discrete"):
        if isinstance(value, bool) or value in (0, 1):
            return bool(value)
        raise CliError(f"{where}: {value!r} is not a bit (true, false, 1 or 0)")
    if isinstance(value, int) and not isinstance(value, bool) and -0x8000 <= value <= 0xFFFF:
        return value & 0xFFFF
    raise CliError(f"{where}: {value!r} is not a register value (an integer in -32768..65535)")


def _store_values(store: Any, table: str, address: int, cells: list[Any], where: str) -> None:
    column = getattr(store, STORE_TABLES[table])
    if address + len(cells) > len(column):
        raise CliError(f"{where}: {len(cells)} values from {address} reach past the "
                       f"{len(column)} addresses of {table} (--{table} sets the size)")
    column[address:address + len(cells)] = cells


INIT_KEYS = ("coils", "discrete", "holding", "input", "values", "identification", "units")
VALUE_KEYS = ("table", "address", "type", "value", "order", "length")


def _apply_init(store: Any, data: dict[str, Any], where: str, allow_units: bool) -> None:
    """Writes the contents that `data` describes into `store` (see README's serve section)."""
    _check_keys(data, INIT_KEYS if allow_units else INIT_KEYS[:-1], where)
    for table in STORE_TABLES:
        section = data.get(table)
        if section is None:
            continue
        if not isinstance(section, dict):
            raise CliError(f"{where}: {table} must map addresses to values")
        for key, value in section.items():
            spot = f"{where}: {table}.{key}"
            address = _address_key(key, spot)
            cells = value if isinstance(value, list) else [value]
            _store_values(store, table, address, [_cell(v, table, spot) for v in cells], spot)
    for index, entry in enumerate(data.get("values", [])):
        spot = f"{where}: values[{index}]"
        if not isinstance(entry, dict):
            raise CliError(f"{spot}: expected a table with address, type and value")
        _check_keys(entry, VALUE_KEYS, spot)
        table = entry.get("table", "holding")
        if table not in ("holding", "input"):
            raise CliError(f"{spot}: typed values go to holding or input, not {table!r}")
        for key in ("address", "type", "value"):
            if key not in entry:
                raise CliError(f"{spot}: missing {key!r}")
        try:
            registers = values_module.encode(entry["value"], entry["type"],
                                             entry.get("order", "ABCD"),
                                             length=entry.get("length"))
        except (native.ModbusError, TypeError, ValueError, OverflowError) as error:
            raise CliError(f"{spot}: {error}") from None
        _store_values(store, table, _address_key(entry["address"], spot), registers, spot)
    identification = data.get("identification")
    if identification is not None:
        if not isinstance(identification, dict):
            raise CliError(f"{where}: identification must map object ids to strings")
        objects = {}
        for key, value in identification.items():
            object_id = _address_key(key, f"{where}: identification")
            if object_id > 0xFF or not isinstance(value, str):
                raise CliError(f"{where}: identification.{key} must be a string under an id "
                               "of 0..255")
            objects[object_id] = value
        try:
            store.set_device_identification(objects)
        except (native.ModbusError, ValueError) as error:
            raise CliError(f"{where}: identification: {error}") from None


def apply_init_file(path: str, stores: dict[int, Any], shared: bool) -> None:
    data = load_file(path)
    for store in {id(s): s for s in stores.values()}.values():
        _apply_init(store, {k: v for k, v in data.items() if k != "units"}, path, True)
    units = data.get("units", {})
    if not isinstance(units, dict):
        raise CliError(f"{path}: units must map unit ids to contents")
    if units and shared and len(stores) > 1:
        raise CliError(f"{path}: contents per unit need a store per unit (leave out --shared)")
    for key, section in units.items():
        unit = _address_key(key, f"{path}: units")
        if unit not in stores:
            raise CliError(f"{path}: units.{key}: unit {unit} is not served (-u)")
        if not isinstance(section, dict):
            raise CliError(f"{path}: units.{key} must be a table of contents")
        _apply_init(stores[unit], section, f"{path}: units.{key}", False)


# --- serve ---------------------------------------------------------------------------------------


def parse_unit_list(text: str) -> list[int]:
    units = []
    for part in text.split(","):
        first, dash, last = part.strip().partition("-")
        try:
            low = int(first, 0)
            high = int(last, 0) if dash else low
        except ValueError:
            raise UsageError(f"-u: {part.strip()!r} is not a unit id or range") from None
        if not 1 <= low <= high <= 247:
            raise UsageError(f"-u: units are 1..247, not {part.strip()!r}")
        units.extend(range(low, high + 1))
    return sorted(set(units))


def _observer(units: str, one_based: bool) -> Callable[[str, int, list[Any]], None]:
    def observe(table: str, address: int, values: list[Any]) -> None:
        first = to_display(address, one_based)
        span = str(first) if len(values) == 1 else f"{first}-{first + len(values) - 1}"
        shown = " ".join(str(int(v)) for v in values)
        _say(f"{_clock()} {units} write {SHOWN_TABLES.get(table, table)} {span}: {shown}")

    return observe


def _make_server(target: Target, args: argparse.Namespace, app: Any, unit: int | None) -> Any:
    unit_arg = {} if unit is None else {"unit_id": unit}
    if target.serial:
        mode = native.SerialMode.Ascii if target.kind == "ascii" else native.SerialMode.Rtu
        return native.SerialServer(target.device, app, baud_rate=args.baud, mode=mode,
                                   data_bits=args.data_bits, parity=args.parity,
                                   stop_bits=args.stop_bits, **unit_arg)
    server_class = native.RtuOverTcpServer if target.kind == "rtu-over-tcp" else native.TcpServer
    return server_class(target.host, app, port=target.port, **unit_arg)


def run_serve(args: argparse.Namespace) -> int:
    target = parse_target(args.target, args)
    if target.kind == "tls":
        raise UsageError("serve takes HOST[:PORT] (Modbus TCP, or --rtu-over-tcp) or a serial "
                         "device")
    units = parse_unit_list(args.unit)
    read_only = []
    for name in (args.read_only or "").split(","):
        name = name.strip()
        if name:
            if name not in STORE_TABLES:
                raise UsageError(f"--read-only: unknown table {name!r}")
            read_only.append(STORE_TABLES[name])
    sizes = {"coils": args.coils, "discrete_inputs": args.discrete, "holding": args.holding,
             "input": args.input}
    label = ("unit " if len(units) == 1 else "units ") + ",".join(map(str, units))
    stores: dict[int, Any] = {}
    if args.shared or len(units) == 1:
        store = native.DataStore(**sizes, read_only=read_only,
                                 observer=None if args.quiet else _observer(label, args.one_based))
        stores = {unit: store for unit in units}
    else:
        for unit in units:
            stores[unit] = native.DataStore(
                **sizes, read_only=read_only,
                observer=None if args.quiet else _observer(f"unit {unit}", args.one_based))
    if args.init:
        apply_init_file(args.init, stores, args.shared)
    app = stores[units[0]] if len(units) == 1 else dict(stores)
    try:
        server = _make_server(target, args, app, units[0] if len(units) == 1 else None)
    except native.ModbusError as error:
        raise CliError(describe(error, target)) from None
    sharing = " (one store)" if args.shared and len(units) > 1 else ""
    tables = ", ".join(f"{SHOWN_TABLES[k]} {v}" for k, v in sizes.items())
    _stop_on_sigterm()
    try:
        _say(f"serving {label}{sharing} on {target} ({KIND_NAMES[target.kind]}): {tables}; "
             "Ctrl-C stops")
        with server:
            server.serve_forever()
    except KeyboardInterrupt:
        _after_ctrl_c()
    except native.ModbusError as error:
        raise CliError(describe(error, target)) from None
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _say("stopped")
    return 0


# --- gateway -------------------------------------------------------------------------------------

GATEWAY_KEYS = ("bind", "timeout_ms", "downstream", "route", "guard", "tls")
ROUTE_KEYS = ("unit", "units", "downstream", "downstream_unit")
TLS_KEYS = ("certfile", "keyfile", "cafile", "require_client_certificate")
GUARD_KEYS = ("max_connections", "idle_timeout_ms", "allow")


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
    _check_keys(entry, ("name", "kind", "host", "port", "max_in_flight"), where)
    host, port = _host_port(entry, where, 502)
    return gateway.add_tcp_downstream(host, port, **_options(entry, ("max_in_flight",)))


TLS_DOWNSTREAM_KEYS = ("cafile", "certfile", "keyfile", "server_hostname", "check_hostname",
                       "max_in_flight")


def _tls_downstream(gateway: Any, entry: dict[str, Any], where: str) -> int:
    _check_keys(entry, ("name", "kind", "host", "port", *TLS_DOWNSTREAM_KEYS), where)
    host, port = _host_port(entry, where, 802)
    return gateway.add_tls_downstream(host, port, **_options(entry, TLS_DOWNSTREAM_KEYS))


def _rtu_over_tcp_downstream(gateway: Any, entry: dict[str, Any], where: str) -> int:
    _check_keys(entry, ("name", "kind", "host", "port"), where)
    host, port = _host_port(entry, where, 502)
    return gateway.add_rtu_over_tcp_downstream(host, port)


SERIAL_DOWNSTREAM_KEYS = ("baud_rate", "mode", "data_bits", "parity", "stop_bits", "rs485")


def _serial_downstream(gateway: Any, entry: dict[str, Any], where: str) -> int:
    _check_keys(entry, ("name", "kind", "port", *SERIAL_DOWNSTREAM_KEYS), where)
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


class EventPrinter(native.GatewayEventHandler):
    """Prints what the gateway does, one line per event."""

    names: dict[int, str] = {}  # channel: downstream name, set once the gateway is built

    def on_forward(self, session_id: int, unit_id: int, channel_idx: int) -> None:
        _say(f"{_clock()} session {session_id}: unit {unit_id} -> "
             f"{self.names.get(channel_idx, channel_idx)}")

    def on_routing_miss(self, session_id: int, unit_id: int) -> None:
        _say(f"{_clock()} session {session_id}: no route for unit {unit_id}")

    def on_response_returned(self, session_id: int, upstream_txn: int) -> None:
        _say(f"{_clock()} session {session_id}: answer to transaction {upstream_txn} returned")

    def on_downstream_timeout(self, session_id: int, internal_txn: int) -> None:
        _say(f"{_clock()} session {session_id}: downstream time-out "
             f"(transaction {internal_txn})")

    def on_upstream_disconnect(self, session_id: int) -> None:
        _say(f"{_clock()} session {session_id}: client disconnected")


def _tables(config, key, path, fields):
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


def build_gateway(path: str, bind: str | None = None, verbose: bool = False
                  ) -> tuple[Any, list[str]]:
    """Reads the gateway file at `path` and builds the TcpGateway it describes (`bind`, when
    given, replaces its bind address); returns the gateway and lines that describe it.

    Every kind of downstream goes through DOWNSTREAM_KINDS, so a new kind is one function there.
    """
    config = load_file(path, ("toml",))
    _check_keys(config, GATEWAY_KEYS, path)
    bind = bind or config.get("bind")
    if not isinstance(bind, str) or not bind:
        raise CliError(f"{path}: needs bind, the address to listen on (\"127.0.0.1:5020\"), "
                       "or give --bind")
    host, port = split_host_port(bind, 502)
    bind = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
    names: dict[str, int] = {}
    handler = EventPrinter() if verbose else None
    try:
        gateway = native.TcpGateway(bind, handler)
    except (native.ModbusError, ValueError) as error:
        raise CliError(f"{path}: bind {bind}: {error}") from None
    lines = [f"gateway on {bind}"]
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
    for where, entry in _tables(config, "route", path, "unit or units, downstream"):
        _check_keys(entry, ROUTE_KEYS, where)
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
    guard = config.get("guard")
    if guard is not None:
        if not isinstance(guard, dict):
            raise CliError(f"{path}: guard must be a table")
        _check_keys(guard, GUARD_KEYS, f"{path}: guard")
        try:
            gateway.set_guard(**guard)
        except (native.ModbusError, ValueError, TypeError, OverflowError) as error:
            raise CliError(f"{path}: guard: {error}") from None
    timeout = config.get("timeout_ms")
    if timeout is not None:
        if not isinstance(timeout, int) or isinstance(timeout, bool) or timeout < 1:
            raise CliError(f"{path}: timeout_ms must be a positive number of milliseconds")
        gateway.set_response_timeout(timeout)
    tls = config.get("tls")
    if tls is not None:
        if not isinstance(tls, dict):
            raise CliError(f"{path}: tls must be a table (certfile, keyfile, cafile, "
                           "require_client_certificate)")
        _check_keys(tls, TLS_KEYS, f"{path}: tls")
        try:
            gateway.set_tls(**tls)
        except (native.ModbusError, ValueError, TypeError) as error:
            raise CliError(f"{path}: tls: {error}") from None
        lines.append("  clients connect over TLS")
    if handler is not None:
        handler.names = {channel: name for name, channel in names.items()}
    return gateway, lines


def run_gateway(args: argparse.Namespace) -> int:
    gateway, lines = build_gateway(args.config, args.bind, args.verbose)
    _stop_on_sigterm()
    try:
        for line in lines:
            _say(line)
        _say("Ctrl-C stops")
        with gateway:
            gateway.serve_forever()
    except KeyboardInterrupt:
        _after_ctrl_c()
    except (native.ModbusError, OSError, ValueError) as error:
        raise CliError(describe(error, gateway.bind_address())) from None
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _say("stopped")
    return 0
