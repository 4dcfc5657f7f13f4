"""serve --init: a data store's initial contents from a JSON or TOML file (tables of values,
typed values, device identification, and contents for one unit's store only)."""

from __future__ import annotations

from typing import Any

from .. import _tessaly as native
from .. import values as values_module
from .errors import CliError
from .files import check_keys, load_file, optional_table
from .tables import STORE_TABLES

INIT_KEYS = ("coils", "discrete", "holding", "input", "values", "identification", "units")
VALUE_KEYS = ("table", "address", "type", "value", "order", "length")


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


def _apply_tables(store: Any, data: dict[str, Any], where: str) -> None:
    """The plain values of each table: {"holding": {"0": [1, 2, 3], "100": 7}, ...}."""
    for table in STORE_TABLES:
        section = optional_table(data, table, f"{where}: {table} must map addresses to values")
        if section is None:
            continue
        for key, value in section.items():
            spot = f"{where}: {table}.{key}"
            address = _address_key(key, spot)
            cells = value if isinstance(value, list) else [value]
            _store_values(store, table, address, [_cell(v, table, spot) for v in cells], spot)


def _apply_values(store: Any, data: dict[str, Any], where: str) -> None:
    """The typed values: {"values": [{"address": 20, "type": "float32", "value": 12.5}]}."""
    for index, entry in enumerate(data.get("values", [])):
        spot = f"{where}: values[{index}]"
        if not isinstance(entry, dict):
            raise CliError(f"{spot}: expected a table with address, type and value")
        check_keys(entry, VALUE_KEYS, spot)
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


def _apply_identification(store: Any, data: dict[str, Any], where: str) -> None:
    """The device identification objects: {"identification": {"0": "Acme"}}."""
    identification = optional_table(data, "identification",
                                    f"{where}: identification must map object ids to strings")
    if identification is None:
        return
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


def _apply_init(store: Any, data: dict[str, Any], where: str, allow_units: bool) -> None:
    """Writes the contents that `data` describes into `store` (see the command-line guide's serve section)."""
    check_keys(data, INIT_KEYS if allow_units else INIT_KEYS[:-1], where)
    _apply_tables(store, data, where)
    _apply_values(store, data, where)
    _apply_identification(store, data, where)


def apply_init_file(path: str, stores: dict[int, Any], shared: bool) -> None:
    """Fills `stores` (by unit; several units may share one) from the file at `path`."""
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
