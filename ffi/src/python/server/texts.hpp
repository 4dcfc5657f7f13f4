// The server classes' texts: class docstrings and the texts of the methods whose wording differs
// between the blocking and asyncio classes (used by server/classes.cpp).
#pragma once

namespace tessaly::py::server_texts {

// Docstring of the blocking TCP server class; its example calls serve_forever without start, which
// serve_background handles by returning nullopt when no background run exists, so the caller binds
// and serves itself.
inline constexpr const char* kTcpServerDoc =
    "Synchronous (blocking) Modbus TCP server.\n\n"
    "Blocks the calling thread until an error or shutdown.\n"
    "Use :class:`AsyncTcpServer` if you need non-blocking I/O.\n\n"
    "Example::\n\n"
    "    server = TcpServer(\"0.0.0.0\", port=502, app=MyApp(), unit_id=1)\n"
    "    server.serve_forever()\n";
// Docstring of the asyncio TCP server class; the example's `async with` matches
// StartedContext::aenter, which starts the run on entry and yields the server itself as the
// awaitable's value.
inline constexpr const char* kAsyncTcpServerDoc =
    "Asyncio Modbus TCP server.\n\n"
    "Pass a :class:`ModbusApp` subclass instance; the server dispatches\n"
    "each incoming request to the corresponding ``handle_*`` method.\n\n"
    "Example::\n\n"
    "    class MyApp(tessaly.ModbusApp):\n"
    "        def handle_read_holding_registers(self, address, count):\n"
    "            return [0] * count\n\n"
    "    async with AsyncTcpServer(\"0.0.0.0\", port=502, app=MyApp(), unit_id=1) as server:\n"
    "        await server.serve_forever()\n";
// One docstring for both forms of the RTU-over-TCP server; it points to the TCP classes for the
// method texts.
inline constexpr const char* kRtuOverTcpServerDoc =
    "Modbus server for RTU frames over TCP: each accepted connection carries RTU frames (unit,\n"
    "PDU, CRC) as a serial line does, and is served by a serial line's rules: a frame whose\n"
    "CRC fails, and a broadcast (unit 0), get no answer. The methods\n"
    "are those of :class:`TcpServer` (or :class:`AsyncTcpServer` for the asyncio form).";
// Indexed by form: element 0 is the blocking class, element 1 the asyncio class. Both spell out
// the same parameters and defaults.
inline constexpr const char* kTlsServerSignature[2] = {
    "TlsServer(host, app, port=802, unit_id=1, *, certfile, keyfile, cafile=None, "
    "require_client_certificate=True, roles=None)",
    "AsyncTlsServer(host, app, port=802, unit_id=1, *, certfile, keyfile, cafile=None, "
    "require_client_certificate=True, roles=None)"};
// Shared by both TLS classes, which get their distinct signatures from kTlsServerSignature.
inline constexpr const char* kTlsServerDoc =
    "Modbus/TCP Security server: Modbus TCP inside TLS 1.2 or newer. It presents the\n"
    "certificate ``certfile`` (PEM, its chain) with the key ``keyfile``, and verifies each\n"
    "client's certificate against the authorities of ``cafile`` (the system's when None);\n"
    "``require_client_certificate`` false also admits clients without one. A client whose\n"
    "handshake fails, or takes over 10 s, is disconnected. ``roles`` authorizes requests by\n"
    "the Modbus role in the client's certificate (the role extension, OID\n"
    "1.3.6.1.4.1.50316.802.1): a dict of role (None: certificates without one) to the\n"
    "function codes it may use, or a callable ``(role, unit_id, function_code) -> bool``;\n"
    "requests it refuses are answered with exception 1 (illegal function). The methods\n"
    "are those of :class:`TcpServer` (or :class:`AsyncTcpServer` for the asyncio form);\n"
    "a certificate or key that cannot be loaded raises ``ModbusConfigError`` here.";
// Only the parameter list, with no class name in front, unlike the TLS signatures, so one string
// can serve more than one serial class.
inline constexpr const char* kSerialServerSignature =
    "(port, app, baud_rate=9600, unit_id=1, mode=None, timeout_ms=1000, data_bits=8, "
    "parity=\"none\", stop_bits=1, retry_attempts=0)";
// Docstring of the asyncio serial class; its example, like the TCP one, relies on `async with` to
// start the run.
inline constexpr const char* kAsyncSerialServerDoc =
    "Asyncio Modbus serial server (RTU or ASCII).\n\n"
    "Runs a single-connection serial Modbus server on the given port.\n\n"
    "Example::\n\n"
    "    async with AsyncSerialServer(\"/dev/ttyUSB0\", app=MyApp(), unit_id=1) as srv:\n"
    "        await srv.serve_forever()\n";
// Element 0 is for TCP and element 1 for serial. Only the TCP text mentions binding, since a
// serial run opens a line rather than binding a socket.
inline constexpr const char* kAsyncServeText[2] = {
    // TCP, serial
    "Bind and serve until :meth:`stop` is called or an error occurs.\n\n"
    "Returns normally (``None``) when :meth:`stop` has been called.\n"
    "Raises on a fatal bind or transport error.",
    "Run the server loop until :meth:`stop` is called or the port closes.\n\n"
    "Returns normally when :meth:`stop` has been called.  Raises on a\n"
    "fatal transport error.",
};
// Same order as kAsyncServeText: TCP first, serial second. Only the TCP text promises that
// in-flight sessions finish.
inline constexpr const char* kAsyncStopText[2] = {
    "Signal the server to stop accepting new connections.\n\n"
    "After this call, :meth:`serve_forever` returns.  In-flight sessions\n"
    "finish normally.  The server can be started again by calling\n"
    ":meth:`serve_forever` once more.",
    "Signal the server to stop.\n\n"
    "After this call, :meth:`serve_forever` returns.  The server can be\n"
    "restarted by calling :meth:`serve_forever` again.",
};

// Element 0 is TCP and element 1 serial. The RuntimeError it names comes from start_background,
// which refuses while Background::running() holds. Port 0's chosen port is read back through
// BoundAddress.
inline constexpr const char* kBlockingStartText[2] = {
    "Bind now and serve on the library's threads until :meth:`stop`, :meth:`close` or the end\n"
    "of a ``with`` block; returns once the socket is bound, so that clients can connect at\n"
    "once. A bind error (address in use, permission denied) is raised here. With port 0 the\n"
    "system picks a free port: :attr:`address` gives it. :meth:`serve_forever` after\n"
    ":meth:`start` waits until the run ends. RuntimeError if it runs already.",
    "Open the line now and serve on the library's threads until :meth:`stop`, :meth:`close`\n"
    "or the end of a ``with`` block; returns once the line is open, raising the error that\n"
    "kept it from opening. Requests are then handled on the library's threads, not on this\n"
    "one. :meth:`serve_forever` after :meth:`start` waits until the run ends.",
};
// The asyncio counterpart of kBlockingStartText, in the same TCP-then-serial order. Completing
// once the socket is bound follows from StartedJob waiting for the Serving phase.
inline constexpr const char* kStartText[2] = {
    "Bind now and serve in the background until :meth:`stop`, :meth:`close` or the end of an\n"
    "``async with`` block (which starts it on entry). The awaitable completes once the socket\n"
    "is bound, raising a bind error at once. With port 0 the system picks a free port:\n"
    ":attr:`address` gives it. ``await serve_forever()`` after it waits until the run ends.",
    "Open the line now and serve in the background until :meth:`stop`, :meth:`close` or the\n"
    "end of an ``async with`` block (which starts it on entry). The awaitable completes once\n"
    "the line is open, raising the error that kept it from opening.",
};
// The 5 s bound is the limit stop_background waits, with the GIL released, for the run to reach
// Ended. With no running run, stop_background returns nullopt and the caller stops as before.
inline constexpr const char* kCloseText =
    "Stop the run that :meth:`start` began and wait (up to 5 s) until its socket or line is\n"
    "closed; leaving a ``with`` block does the same. Without such a run, as :meth:`stop`.";
// stop_background's awaitable ignores how the run ended and completes with the given value once
// the run reaches Ended, so an error in the run is not raised here.
inline constexpr const char* kAsyncCloseText =
    "Stop the run that :meth:`start` (or ``async with``) began; the awaitable completes once its\n"
    "socket or line is closed. Without such a run, as :meth:`stop`.";

}  // namespace tessaly::py::server_texts
