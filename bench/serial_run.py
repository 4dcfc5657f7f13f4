"""Serial benchmark: RTU over a socat pseudo-terminal pair, reading 10 holding registers in a
loop. Clients (tessaly, pymodbus, libmodbus) against a libmodbus RTU server, and the libmodbus
client against tessaly's SerialServer with a small Python application. Prints requests per
second and ratios, all from one run. Usage: serial_run.py [BAUD] [COUNT]"""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import warnings

warnings.filterwarnings("ignore")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import compile_tool, timed  # noqa: E402

BAUD = int(sys.argv[1]) if len(sys.argv) > 1 else 115200
COUNT = int(sys.argv[2]) if len(sys.argv) > 2 else 5000


class Line:
    """Two linked pseudo-terminals; what one end writes the other reads."""

    def __init__(self, folder, name):
        self.ends = (os.path.join(folder, name + "-a"), os.path.join(folder, name + "-b"))
        self.process = subprocess.Popen(
            ["socat", *(f"pty,raw,echo=0,link={end}" for end in self.ends)])
        deadline = time.monotonic() + 5
        while not all(map(os.path.exists, self.ends)):
            if time.monotonic() > deadline:
                raise RuntimeError("socat did not create the line")
            time.sleep(0.02)

    def close(self):
        self.process.kill()
        self.process.wait()


def libmodbus_client(device, count):
    out = subprocess.run([compile_tool("libmodbus_rtu"), "client", device, str(BAUD), str(count)],
                         capture_output=True, text=True, check=True)
    return float(out.stdout.strip())


def tessaly_client(device, count):
    import tessaly

    with tessaly.RtuTransport.open(device, baud_rate=BAUD) as transport:
        client = transport.create_client(1)
        for _ in range(200):
            client.read_holding_registers(0, 10)
        return timed(count, lambda: [client.read_holding_registers(0, 10) for _ in range(count)])


def pymodbus_client(device, count):
    from pymodbus.client import ModbusSerialClient

    client = ModbusSerialClient(device, baudrate=BAUD)
    client.connect()
    try:
        return timed(count, lambda: [client.read_holding_registers(0, count=10, device_id=1)
                                     for _ in range(count)])
    finally:
        client.close()


def start_tessaly_server(device):
    import tessaly

    class Registers(tessaly.ModbusApp):
        values = list(range(100))

        def handle_read_holding_registers(self, address, count):
            return self.values[address:address + count]

    def serve():
        try:
            tessaly.SerialServer(device, Registers(), baud_rate=BAUD, unit_id=1).serve_forever()
        except tessaly.ModbusConnectionError:
            pass  # the line goes away with socat at the end of the run

    threading.Thread(target=serve, daemon=True).start()
    time.sleep(0.3)


def main():
    if shutil.which("socat") is None:
        print("serial benchmark skipped: socat is not installed")
        return 0
    folder = tempfile.mkdtemp()
    peer_line, server_line = Line(folder, "peer"), Line(folder, "server")
    peer = subprocess.Popen([compile_tool("libmodbus_rtu"), "server", peer_line.ends[0], str(BAUD)],
                            stdout=subprocess.PIPE, text=True)
    try:
        peer.stdout.readline()
        start_tessaly_server(server_line.ends[0])
        peer_end, server_end = peer_line.ends[1], server_line.ends[1]
        rates = {
            "libmodbus": libmodbus_client(peer_end, COUNT),
            "tessaly": tessaly_client(peer_end, COUNT),
            "pymodbus": pymodbus_client(peer_end, COUNT // 10),
            "server": libmodbus_client(server_end, COUNT),
        }
    finally:
        peer.kill()
        peer_line.close()
        server_line.close()
        shutil.rmtree(folder, ignore_errors=True)
    print(f"RTU over socat pseudo-terminals at {BAUD} baud, read 10 holding registers")
    for key, name in [("libmodbus", "libmodbus client -> libmodbus server"),
                      ("tessaly", "tessaly client   -> libmodbus server"),
                      ("pymodbus", "pymodbus client  -> libmodbus server"),
                      ("server", "libmodbus client -> tessaly SerialServer")]:
        print(f"  {name:42s} {rates[key]:10.0f} req/s")
    print("ratios")
    print(f"  tessaly client / libmodbus client       : "
          f"{rates['tessaly'] / rates['libmodbus']:.2f}")
    print(f"  tessaly client / pymodbus client        : {rates['tessaly'] / rates['pymodbus']:.1f}")
    print(f"  tessaly SerialServer / libmodbus server : {rates['server'] / rates['libmodbus']:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
