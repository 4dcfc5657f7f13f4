"""The machine's serial ports, found in sysfs without pyserial.

Linux only: each entry of ``/sys/class/tty`` is a tty. One is a serial port when

- it has a ``device`` link: virtual consoles, ``console``, ``ptmx`` and ptys have none;
- its node exists under ``/dev`` (a container may see the host's ttys in sysfs but not their
  nodes, which it could not open);
- it is not one of the placeholders of the legacy 8250 driver. ``serial8250`` registers a fixed
  number of ports (``ttyS0`` to ``ttyS31`` with the usual kernel options) whether or not a UART
  answers at their address; the ones without a UART have ``type`` 0 (PORT_UNKNOWN). A port whose
  driver is ``serial8250`` is therefore listed only when its ``type`` file reads a non-zero
  number; an unreadable ``type`` counts as 0. Ports of any other driver (8250 ports found by PNP,
  ACPI or PCI, USB adapters, ...) are listed as they are.

Since Linux 6.5 a tty of the 8250 family hangs from a port device and a controller device of the
``serial-base`` bus (whose drivers are ``port`` and ``ctrl``); the driver that counts, and the one
reported, is that of the first ancestor outside that bus.
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass

__all__ = ["SerialPortInfo", "serial_ports"]


@dataclass(frozen=True, slots=True)
class SerialPortInfo:
    """SerialPortInfo(device, name, by_id, by_path, driver, vid, pid, serial_number, manufacturer, product, location, description)

    One serial port of the machine, as :func:`serial_ports` finds it.

    - ``device``: the path to open, such as ``/dev/ttyUSB0``.
    - ``name``: the kernel's name, the device path below ``/dev``, such as ``ttyUSB0``.
    - ``by_id``, ``by_path``: the link under ``/dev/serial/by-id`` (``/dev/serial/by-path``) that
      leads to the device, or None. These names stay the same when the adapter is plugged in again.
    - ``driver``: the kernel driver, such as ``ftdi_sio``, ``cdc_acm`` or ``serial8250``, or None.
    - ``vid``, ``pid``: the USB vendor and product ids, or None when the port is not on USB.
    - ``serial_number``, ``manufacturer``, ``product``: the USB device's strings, or None.
    - ``location``: the USB interface the port belongs to, such as ``1-1.2:1.0``, or None.
    - ``description``: a line for people: the product, else the driver, else the name.
    """

    device: str
    """The path to open, such as ``/dev/ttyUSB0``."""
    name: str
    """The kernel's name, the device path below ``/dev``, such as ``ttyUSB0``."""
    by_id: str | None
    """The link under ``/dev/serial/by-id`` that leads to the device, or None; it stays the
    same when the adapter is plugged in again."""
    by_path: str | None
    """The link under ``/dev/serial/by-path`` that leads to the device, or None."""
    driver: str | None
    """The kernel driver, such as ``ftdi_sio``, ``cdc_acm`` or ``serial8250``, or None."""
    vid: int | None
    """The USB vendor id, or None when the port is not on USB."""
    pid: int | None
    """The USB product id, or None when the port is not on USB."""
    serial_number: str | None
    """The USB device's serial number string, or None."""
    manufacturer: str | None
    """The USB device's manufacturer string, or None."""
    product: str | None
    """The USB device's product string, or None."""
    location: str | None
    """The USB interface the port belongs to, such as ``1-1.2:1.0``, or None."""
    description: str
    """A line for people: the product, else the driver, else the name."""


def serial_ports(*, sysfs: str = "/sys", dev: str = "/dev") -> list[SerialPortInfo]:
    """serial_ports(*, sysfs="/sys", dev="/dev")

    Lists the machine's serial ports as :class:`SerialPortInfo` objects, read from
    ``/sys/class/tty`` (see the module's notes for which ttys count as ports). The list is sorted
    by device path, runs of digits compared as numbers (``ttyUSB2`` before ``ttyUSB10``). A missing
    or unreadable attribute gives None in its field, never an exception; a machine without
    ``/sys/class/tty`` (not Linux) gives an empty list. ``sysfs`` and ``dev`` are where sysfs and
    the device nodes are found; the paths returned are under ``dev``.
    """
    ttys = os.path.join(sysfs, "class", "tty")
    try:
        names = os.listdir(ttys)
    except OSError:
        return []
    root = os.path.realpath(sysfs)
    by_id = _links_by_target(os.path.join(dev, "serial", "by-id"))
    by_path = _links_by_target(os.path.join(dev, "serial", "by-path"))
    ports = []
    for name in names:
        port = _port(root, os.path.join(ttys, name), name, dev, by_id, by_path)
        if port is not None:
            ports.append(port)
    ports.sort(key=lambda port: _natural_key(port.device))
    return ports


def _port(root: str, tty: str, name: str, dev: str, by_id: dict[str, str],
          by_path: dict[str, str]) -> SerialPortInfo | None:
    """The port of the tty directory ``tty``, or None when it is not a serial port."""
    if not os.path.isdir(os.path.join(tty, "device")):
        return None
    # sysfs writes the "/" of a name such as "tts/0" as "!".
    name = name.replace("!", "/")
    device = os.path.join(dev, name)
    if not os.path.exists(device):
        return None
    device_dir = os.path.realpath(os.path.join(tty, "device"))
    driver = _link_name(os.path.join(_hardware(root, device_dir), "driver"))
    if driver == "serial8250" and not _read_int(os.path.join(tty, "type"), 10):
        return None
    vid = pid = serial_number = manufacturer = product = location = None
    usb = _usb_device(root, device_dir)
    if usb is not None:
        usb_dir, location = usb
        vid = _read_int(os.path.join(usb_dir, "idVendor"), 16)
        pid = _read_int(os.path.join(usb_dir, "idProduct"), 16)
        serial_number = _read(os.path.join(usb_dir, "serial"))
        manufacturer = _read(os.path.join(usb_dir, "manufacturer"))
        product = _read(os.path.join(usb_dir, "product"))
    target = os.path.realpath(device)
    return SerialPortInfo(
        device=device, name=name, by_id=by_id.get(target), by_path=by_path.get(target),
        driver=driver, vid=vid, pid=pid, serial_number=serial_number,
        manufacturer=manufacturer, product=product, location=location,
        description=product or driver or name)


def _within(root: str, path: str) -> bool:
    return path.startswith(root + os.sep)


def _hardware(root: str, device_dir: str) -> str:
    """The device behind ``device_dir``, past the port and controller devices of serial-base."""
    path = device_dir
    while _link_name(os.path.join(path, "subsystem")) == "serial-base":
        parent = os.path.dirname(path)
        if not _within(root, parent):
            break
        path = parent
    return path


def _usb_device(root: str, device_dir: str) -> tuple[str, str] | None:
    """The USB device above ``device_dir`` and the name of the interface on the way, or None."""
    child, path = None, device_dir
    while _within(root, path):
        # Either id marks a USB device (its interfaces have neither), so a faulty one still
        # leaves the other fields.
        if (os.path.isfile(os.path.join(path, "idVendor"))
                or os.path.isfile(os.path.join(path, "idProduct"))):
            return path, os.path.basename(child or path)
        child, path = path, os.path.dirname(path)
    return None


def _links_by_target(directory: str) -> dict[str, str]:
    """The symbolic links of ``directory`` by the real path they lead to (the first by name)."""
    try:
        entries = sorted(os.listdir(directory))
    except OSError:
        return {}
    links: dict[str, str] = {}
    for entry in entries:
        path = os.path.join(directory, entry)
        if os.path.islink(path):
            links.setdefault(os.path.realpath(path), path)
    return links


def _link_name(path: str) -> str | None:
    """The last component of the target of the symbolic link ``path``, or None."""
    try:
        return os.path.basename(os.readlink(path)) or None
    except OSError:
        return None


def _read(path: str) -> str | None:
    """The stripped text of an attribute file, or None when it is missing, unreadable or empty."""
    try:
        with open(path, "rb") as file:
            data = file.read()
    except OSError:
        return None
    return data.decode("utf-8", "replace").strip() or None


def _read_int(path: str, base: int) -> int | None:
    text = _read(path)
    if text is None:
        return None
    try:
        return int(text, base)
    except ValueError:
        return None


def _natural_key(path: str) -> list[str | int]:
    parts: list[str | int] = list(re.split(r"([0-9]+)", path))
    parts[1::2] = [int(part) for part in parts[1::2]]
    return parts
