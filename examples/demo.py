"""A real Modbus exchange on localhost: two TCP servers answering from native data stores, an RTU
device on a serial line (a socat pseudo-terminal pair), a gateway routing unit 1 to the first
server, units 10..20 to the second and unit 30 to unit 1 on the serial line, and a client that
writes coils and registers through the gateway and reads them back, and reads typed values."""

import os
import shutil
import socket
import subprocess
import tempfile
import time

import tessaly
from tessaly import CoilState


def store() -> tessaly.DataStore:
    """A device with 100 holding registers and 100 coils, answered without Python."""
    return tessaly.DataStore(coils=100, holding=100)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port: int = s.getsockname()[1]
        return port


def pty_pair() -> tuple["subprocess.Popen[bytes]", str, str, str]:
    """Two pseudo-terminals joined by socat, as a serial line: (socat, one end, the other)."""
    folder = tempfile.mkdtemp(prefix="ty", dir="/tmp")
    ends = [os.path.join(folder, side) for side in ("gateway", "device")]
    socat = subprocess.Popen(["socat", *(f"pty,raw,echo=0,link={end}" for end in ends)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(500):
        if all(map(os.path.exists, ends)):
            break
        time.sleep(0.01)
    return socat, folder, ends[0], ends[1]


first_port, second_port, gateway_port = free_port(), free_port(), free_port()
first_store, second_store = store(), store()
first = tessaly.TcpServer("127.0.0.1", first_store, port=first_port, unit_id=1)
second = tessaly.TcpServer("127.0.0.1", second_store, port=second_port, unit_id=15)
first.start()  # bound when start() returns
second.start()

# The RTU device: unit 1 on its own serial line.
socat, line_folder, gateway_end, device_end = pty_pair()
rtu_store = store()
rtu_store.holding[0:3] = [7, 8, 9]
rtu_device = tessaly.SerialServer(device_end, rtu_store, baud_rate=115200, unit_id=1)
rtu_device.start()  # its end of the line is open when start() returns

gateway = tessaly.TcpGateway(f"127.0.0.1:{gateway_port}")
gateway.add_unit_route(1, gateway.add_tcp_downstream("127.0.0.1", first_port))
gateway.add_range_route(10, 20, gateway.add_tcp_downstream("127.0.0.1", second_port))
line = gateway.add_serial_downstream(gateway_end, 115200, mode="rtu")
gateway.add_unit_route(30, line, downstream_unit=1)  # Modbus TCP unit 30 → RTU unit 1
gateway.start()

print(f"tessaly {tessaly.__version__}: servers on {first.bind_address()} (unit 1) and "
      f"{second.bind_address()} (unit 15), gateway on {gateway.bind_address()}")
with tessaly.TcpTransport.connect("127.0.0.1", gateway_port) as transport:
    on, off = CoilState.On, CoilState.Off
    for unit in (1, 15):
        client = transport.create_client(unit)
        print(f"unit {unit}: write registers 0..4 ->",
              client.write_registers(0, [unit * 100 + i for i in range(5)]))
        print(f"unit {unit}: read registers 0..4  ->", client.read_holding_registers(0, 5))
        print(f"unit {unit}: write coils 10..13   ->", client.write_coils(10, [on, off, on, on]))
        print(f"unit {unit}: read coils 10..13    ->", client.read_coils(10, 4))
    first_store.holding[50:52] = tessaly.values.encode(21.5, "float32")
    print("unit 1: float32 at 50             ->",
          transport.create_client(1).read_values(50, "float32"))
    rtu = transport.create_client(30)
    print("unit 30 (RTU unit 1 on the line): read registers 0..2 ->",
          rtu.read_holding_registers(0, 3))
    print("unit 30 (RTU unit 1 on the line): write register 5    ->", rtu.write_register(5, 55))
    print("RTU device's store, register 5:", rtu_store.holding[5])
for counters in gateway.channel_counters():
    print(f"channel {counters['kind']} {counters['target']}: {counters['forwarded']} forwarded, "
          f"{counters['answered']} answered")
print("first store, registers 0..4 as Python sees them:", first_store.holding[0:5])
for runner in (gateway, first, second, rtu_device):
    runner.close()
socat.terminate()
socat.wait()
shutil.rmtree(line_folder, ignore_errors=True)
print("stopped")
