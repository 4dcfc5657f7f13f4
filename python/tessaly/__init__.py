"""tessaly: Modbus clients, servers and gateway for Python, driven by a C++ engine.

Every public name of the native module :mod:`tessaly._tessaly` is available here, with the
client classes (defined in Python over the native bases), and :func:`serial_ports` lists the
machine's serial ports.
"""

from . import _tessaly
from ._tessaly import *  # noqa: F401,F403

__version__ = _tessaly.__version__
__all__ = [name for name in vars(_tessaly) if not name.startswith("_")]
from . import values  # noqa: E402,F401
from ._client import (  # noqa: E402
    AsyncSerialModbusClient,
    AsyncTcpModbusClient,
    SerialModbusClient,
    TcpModbusClient,
)
from ._ports import SerialPortInfo, serial_ports  # noqa: E402

# Public names say the package is their home, as the native classes do (and pickles stay stable
# if the module they are written in moves).
for _public in (TcpModbusClient, AsyncTcpModbusClient, SerialModbusClient,
                AsyncSerialModbusClient, SerialPortInfo, serial_ports):
    _public.__module__ = __name__
del _public
__all__ += ["TcpModbusClient", "AsyncTcpModbusClient", "SerialModbusClient",
            "AsyncSerialModbusClient", "SerialPortInfo", "serial_ports"]
