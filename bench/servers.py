"""The Python servers of the benchmark, one per process so that the driver can read each one's
CPU time from /proc. Every server holds registers valued by their address, for unit 1.

    servers.py tessaly-tcp PORT          tessaly TcpServer with a trivial ModbusApp
    servers.py tessaly-async-tcp PORT    tessaly AsyncTcpServer with the same app
    servers.py tessaly-store PORT        tessaly TcpServer answering from a DataStore
    servers.py tessaly-rtu-over-tcp-store PORT
                                         tessaly RtuOverTcpServer answering from a DataStore
    servers.py tessaly-tls-store PORT PKI
                                         tessaly TlsServer answering from a DataStore, with the
                                         certificates in the folder PKI (see bench.py)
    servers.py pymodbus-tcp PORT         pymodbus's asyncio TCP server
    servers.py gateway PORT DOWNSTREAM [IN_FLIGHT]
                                         tessaly TcpGateway forwarding unit 1 to DOWNSTREAM,
                                         IN_FLIGHT requests at once on it (default 1)
    servers.py serial DEVICE BAUD        tessaly SerialServer (RTU) with the trivial app

Prints "ready" before it serves; runs until it is killed."""

import asyncio
import logging
import sys
import warnings

REGISTERS = list(range(10000))


def tessaly_app():
    import tessaly

    class Registers(tessaly.ModbusApp):
        def handle_read_holding_registers(self, address, count):
            return REGISTERS[address:address + count]

    return Registers()


def ready():
    print("ready", flush=True)


def serve_tessaly_tcp(port):
    import tessaly

    server = tessaly.TcpServer("127.0.0.1", tessaly_app(), port=port, unit_id=1)
    ready()
    server.serve_forever()


def serve_tessaly_store(port, kind="tcp", pki=None):
    import tessaly

    store = tessaly.DataStore(holding=len(REGISTERS))
    store.holding[:] = REGISTERS
    if kind == "tls":
        server = tessaly.TlsServer("127.0.0.1", store, port=port, unit_id=1,
                                   cafile=f"{pki}/ca.pem", certfile=f"{pki}/server.pem",
                                   keyfile=f"{pki}/server.key")
    else:
        cls = tessaly.RtuOverTcpServer if kind == "rtu" else tessaly.TcpServer
        server = cls("127.0.0.1", store, port=port, unit_id=1)
    ready()
    server.serve_forever()


def serve_tessaly_async_tcp(port):
    import tessaly

    async def main():
        server = tessaly.AsyncTcpServer("127.0.0.1", tessaly_app(), port=port, unit_id=1)
        ready()
        await server.serve_forever()

    asyncio.run(main())


def serve_pymodbus_tcp(port):
    warnings.filterwarnings("ignore")
    logging.disable(logging.CRITICAL)
    from pymodbus.datastore import (
        ModbusDeviceContext,
        ModbusSequentialDataBlock,
        ModbusServerContext,
    )
    from pymodbus.server import StartAsyncTcpServer

    # A pymodbus block starts one below the protocol address it serves.
    device = ModbusDeviceContext(hr=ModbusSequentialDataBlock(1, list(REGISTERS)),
                                 ir=ModbusSequentialDataBlock(1, list(REGISTERS)))
    context = ModbusServerContext(devices=device, single=True)
    ready()
    asyncio.run(StartAsyncTcpServer(context=context, address=("127.0.0.1", port)))


def serve_gateway(port, downstream, in_flight=1):
    import tessaly

    gateway = tessaly.TcpGateway(f"127.0.0.1:{port}")
    gateway.add_unit_route(1, gateway.add_tcp_downstream("127.0.0.1", downstream,
                                                          max_in_flight=in_flight))
    ready()
    gateway.serve_forever()


def serve_serial(device, baud):
    import tessaly

    server = tessaly.SerialServer(device, tessaly_app(), baud_rate=baud, unit_id=1)
    ready()
    try:
        server.serve_forever()
    except tessaly.ModbusConnectionError:
        pass  # the line went away with its socat at the end of the run


def main(argv):
    kind, rest = argv[1], argv[2:]
    if kind == "tessaly-tcp":
        serve_tessaly_tcp(int(rest[0]))
    elif kind == "tessaly-store":
        serve_tessaly_store(int(rest[0]))
    elif kind == "tessaly-rtu-over-tcp-store":
        serve_tessaly_store(int(rest[0]), "rtu")
    elif kind == "tessaly-tls-store":
        serve_tessaly_store(int(rest[0]), "tls", rest[1])
    elif kind == "tessaly-async-tcp":
        serve_tessaly_async_tcp(int(rest[0]))
    elif kind == "pymodbus-tcp":
        serve_pymodbus_tcp(int(rest[0]))
    elif kind == "gateway":
        serve_gateway(int(rest[0]), int(rest[1]), *(int(n) for n in rest[2:3]))
    elif kind == "serial":
        serve_serial(rest[0], int(rest[1]))
    else:
        sys.exit(f"servers.py: unknown kind {kind}")


if __name__ == "__main__":
    main(sys.argv)
