"""tessaly.serial_ports: serial ports found in a sysfs tree, fake ones built like the kernel's."""

import os

import pytest

import tessaly
from tessaly import SerialPortInfo

PCI_USB = "pci0000:00/0000:00:14.0/usb1"


def link(path, target):
    """A relative symbolic link at ``path`` to ``target``, as sysfs and udev make them."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if not path.is_symlink():
        os.symlink(os.path.relpath(target, path.parent), path)


class Machine:
    """A fake machine: ``sys`` shaped like sysfs, ``dev`` with device nodes and udev's links."""

    def __init__(self, root):
        self.sys = root / "sys"
        self.dev = root / "dev"
        (self.sys / "class" / "tty").mkdir(parents=True)
        self.dev.mkdir()

    def device(self, path, bus, driver=None, **files):
        """The device at ``path`` below /sys/devices, on ``bus``, bound to ``driver``."""
        directory = self.sys / "devices" / path
        directory.mkdir(parents=True, exist_ok=True)
        link(directory / "subsystem", self.sys / "bus" / bus)
        if driver is not None:
            link(directory / "driver", self.sys / "bus" / bus / "drivers" / driver)
        for name, text in files.items():
            (directory / name).write_text(text + "\n")
        return directory

    def tty(self, name, device=None, **files):
        """The tty ``name`` of ``device`` (a virtual tty without one) and its node in /dev."""
        if device is None:
            directory = self.sys / "devices" / "virtual" / "tty" / name
        else:
            directory = device / "tty" / name
        directory.mkdir(parents=True)
        if device is not None:
            link(directory / "device", device)
        for key, text in files.items():
            (directory / key).write_text(text + "\n")
        link(self.sys / "class" / "tty" / name, directory)
        node = self.dev / name.replace("!", "/")
        node.parent.mkdir(parents=True, exist_ok=True)
        node.touch()

    def usb_device(self, path, vid, pid, **strings):
        return self.device(f"{PCI_USB}/{path}", "usb", "usb", idVendor=vid, idProduct=pid,
                           **strings)

    def ftdi(self, name="ttyUSB0", path="1-1/1-1.2", **strings):
        """An FTDI adapter: a usb-serial device below the interface, below the USB device."""
        strings = {"serial": "A50285BI", "manufacturer": "FTDI", "product": "FT232R USB UART",
                   **strings}
        usb = self.usb_device(path, "0403", "6001", **strings)
        interface = self.device(f"{PCI_USB}/{path}/{usb.name}:1.0", "usb", "ftdi_sio")
        port = self.device(f"{PCI_USB}/{path}/{interface.name}/{name}", "usb-serial", "ftdi_sio")
        self.tty(name, port)
        return usb

    def acm(self, name="ttyACM0", path="1-4"):
        """A CDC ACM device (an Arduino): the tty hangs from the interface itself."""
        usb = self.usb_device(path, "2341", "0043", manufacturer="Arduino (www.arduino.cc)",
                              product="Arduino Uno", serial="75833353035351B0C1E1")
        interface = self.device(f"{PCI_USB}/{path}/{usb.name}:1.0", "usb", "cdc_acm")
        self.tty(name, interface)

    def uart(self, name, driver="serial8250", type_=None, serial_base=False, path=None):
        """An 8250 UART. With ``serial_base`` the tty hangs from a port and a controller device
        of the serial-base bus (Linux 6.5 and later) below the driver's device."""
        files = {} if type_ is None else {"type": type_}
        path, bus = ("platform/serial8250", "platform") if path is None else (path, "pnp")
        hardware = self.device(path, bus, driver)
        if serial_base:
            index = name.removeprefix("ttyS")
            ctrl = self.device(f"{path}/{hardware.name}:{index}", "serial-base", "ctrl")
            port = self.device(f"{path}/{ctrl.name}/{ctrl.name}.0", "serial-base", "port")
            self.tty(name, port, **files)
        else:
            self.tty(name, hardware, **files)

    def by(self, kind, link_name, name):
        """udev's link /dev/serial/``kind``/``link_name`` to /dev/``name``."""
        link(self.dev / "serial" / kind / link_name, self.dev / name)
        return str(self.dev / "serial" / kind / link_name)

    def ports(self):
        return tessaly.serial_ports(sysfs=str(self.sys), dev=str(self.dev))


@pytest.fixture
def machine(tmp_path):
    return Machine(tmp_path)


@pytest.mark.parametrize("dev_link", [False, True], ids=["dev", "dev-through-a-link"])
def test_usb_adapter_with_its_udev_links(machine, tmp_path, dev_link):
    machine.ftdi()
    machine.by("by-id", "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "ttyUSB0")
    machine.by("by-path", "pci-0000:00:14.0-usb-0:1.2:1.0-port0", "ttyUSB0")
    # udev's links to other devices lead elsewhere
    machine.by("by-id", "usb-Other_Adapter-if00-port0", "ttyUSB1")
    if dev_link:  # the paths returned are under the root given, links and all
        link(tmp_path / "dev-link", machine.dev)
        machine.dev = tmp_path / "dev-link"
    by_id = str(machine.dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0")
    by_path = str(machine.dev / "serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0")
    assert machine.ports() == [SerialPortInfo(
        device=str(machine.dev / "ttyUSB0"), name="ttyUSB0", by_id=by_id, by_path=by_path,
        driver="ftdi_sio", vid=0x0403, pid=0x6001, serial_number="A50285BI",
        manufacturer="FTDI", product="FT232R USB UART", location="1-1.2:1.0",
        description="FT232R USB UART")]


def test_acm_device(machine):
    machine.acm()
    by_id = machine.by("by-id", "usb-Arduino__www.arduino.cc__0043_75833353035351B0C1E1-if00",
                       "ttyACM0")
    assert machine.ports() == [SerialPortInfo(
        device=str(machine.dev / "ttyACM0"), name="ttyACM0", by_id=by_id, by_path=None,
        driver="cdc_acm", vid=0x2341, pid=0x0043, serial_number="75833353035351B0C1E1",
        manufacturer="Arduino (www.arduino.cc)", product="Arduino Uno", location="1-4:1.0",
        description="Arduino Uno")]


@pytest.mark.parametrize("serial_base", [False, True], ids=["before-6.5", "serial-base"])
@pytest.mark.parametrize("driver, type_, listed", [
    ("serial8250", "0", False),     # a placeholder without a UART
    ("serial8250", None, False),    # no type to show a UART
    ("serial8250", "zero", False),  # nor a readable one
    ("serial8250", "4", True),      # a 16550A at a legacy address
    ("serial", "4", True),          # a UART found by PNP
    ("serial", "0", True),          # found by PNP, so there whatever its type
    ("serial", None, True),
])
def test_8250_ports_are_listed_when_backed_by_hardware(machine, serial_base, driver, type_,
                                                       listed):
    path = None if driver == "serial8250" else "pnp0/00:00"
    machine.uart("ttyS0", driver=driver, type_=type_, serial_base=serial_base, path=path)
    expected = [("ttyS0", driver, None, None, driver)] if listed else []
    assert [(p.name, p.driver, p.vid, p.location, p.description)
            for p in machine.ports()] == expected


def test_only_ttys_of_devices_with_nodes_are_listed(machine):
    for name in ("console", "ptmx", "tty", "tty0", "tty1", "ptyp0", "ttyp0"):
        machine.tty(name)
    machine.ftdi("ttyUSB0")
    machine.ftdi("ttyUSB1", path="1-2", serial="FT00002")
    (machine.dev / "ttyUSB1").unlink()  # seen in sysfs, absent from /dev
    machine.uart("ttyS0", type_="4")
    for index in range(1, 32):
        machine.uart(f"ttyS{index}", type_="0")
    assert [p.name for p in machine.ports()] == ["ttyS0", "ttyUSB0"]


@pytest.mark.parametrize("present", [[], ["by-id"], ["by-path"]],
                         ids=["none", "by-id", "by-path"])
def test_missing_udev_directories_give_none(machine, present):
    machine.ftdi()
    for kind in present:
        (machine.dev / "serial" / kind).mkdir(parents=True)
    [port] = machine.ports()
    assert (port.by_id, port.by_path) == (None, None)
    assert (port.vid, port.serial_number, port.location) == (0x0403, "A50285BI", "1-1.2:1.0")


FULL = {"vid": 0x0403, "pid": 0x6001, "serial_number": "A50285BI", "manufacturer": "FTDI",
        "product": "FT232R USB UART"}


def unreadable(path):
    path.unlink()
    path.mkdir()  # reading a directory fails, as no permission can make it fail for root


def dangling(path):
    path.unlink()
    os.symlink("nowhere", path)


@pytest.mark.parametrize("fault", [
    pytest.param(lambda path: path.unlink(), id="missing"),
    pytest.param(unreadable, id="unreadable"),
    pytest.param(dangling, id="dangling"),
    pytest.param(lambda path: path.write_text("\n"), id="empty"),
])
@pytest.mark.parametrize("attribute, field", [
    ("idVendor", "vid"),
    ("idProduct", "pid"),
    ("serial", "serial_number"),
    ("manufacturer", "manufacturer"),
    ("product", "product"),
])
def test_faulty_usb_attributes_give_none(machine, fault, attribute, field):
    usb = machine.ftdi()
    fault(usb / attribute)
    [port] = machine.ports()
    assert {name: getattr(port, name) for name in FULL} == {**FULL, field: None}
    assert port.location == "1-1.2:1.0"
    assert port.description == ("ftdi_sio" if field == "product" else "FT232R USB UART")


@pytest.mark.parametrize("attribute, text, field", [
    ("idVendor", "zz03", "vid"),
    ("idProduct", "0x", "pid"),
    ("idProduct", "60 01", "pid"),
])
def test_ids_that_are_not_hexadecimal_give_none(machine, attribute, text, field):
    usb = machine.ftdi()
    (usb / attribute).write_text(text + "\n")
    [port] = machine.ports()
    assert {name: getattr(port, name) for name in FULL} == {**FULL, field: None}


def test_missing_driver_link_gives_none(machine):
    device = machine.device("pnp0/00:01", "pnp")
    machine.tty("ttyS1", device, type="4")
    [port] = machine.ports()
    assert (port.driver, port.description) == (None, "ttyS1")


def test_sorted_by_device_path_with_numbers_in_order(machine):
    machine.ftdi("ttyUSB10", path="1-3")
    machine.uart("ttyS1", type_="4", serial_base=True)
    machine.ftdi("ttyUSB2", path="1-2")
    machine.acm("ttyACM0")
    machine.ftdi("ttyUSB1", path="1-1")
    device = machine.device("pnp0/00:02", "pnp", "serial")
    machine.tty("tts!0", device, type="4")  # sysfs writes /dev/tts/0 so
    assert [(p.device, p.name) for p in machine.ports()] == [
        (str(machine.dev / name), name)
        for name in ("tts/0", "ttyACM0", "ttyS1", "ttyUSB1", "ttyUSB2", "ttyUSB10")]


def test_no_sysfs_gives_an_empty_list(tmp_path):
    assert tessaly.serial_ports(sysfs=str(tmp_path / "absent"), dev=str(tmp_path)) == []


def test_this_machine():
    ports = tessaly.serial_ports()
    assert isinstance(ports, list)
    for port in ports:
        assert isinstance(port, SerialPortInfo)
        assert os.path.exists(port.device)
        assert port.device == "/dev/" + port.name
