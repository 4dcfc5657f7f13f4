// The gateway classes' texts: the class docstrings and the longer method texts (used by
// gateway/classes.cpp, whose method table names them).
#pragma once

namespace tessaly::py::gateway_texts {

// The in-flight bound described here is a range of 1 to 1000; a value of 1 keeps the channel
// strictly one request at a time.
inline constexpr const char* kAddTcpDownstreamText =
    "Register a TCP downstream channel and return its zero-based index.\n\n"
    ":param host: Downstream host name or IP.\n"
    ":param port: Downstream TCP port (default 502).\n"
    ":param max_in_flight: Requests the connection carries at once (1..1000), matched by\n"
    "    transaction ids unique on the channel; 1 (the default) for devices that cannot\n"
    "    take a second request before answering the first.";
// Loading the certificate files happens at registration, so a bad path fails when the channel is
// added rather than when serve_forever starts.
inline constexpr const char* kAddTlsDownstreamText =
    "Register a Modbus/TCP Security (TLS) downstream channel and return its index. The\n"
    "certificate arguments are those of :meth:`TlsTransport.connect`; a file that cannot be\n"
    "loaded raises ``ModbusConfigError`` here. ``max_in_flight`` as for\n"
    ":meth:`add_tcp_downstream`.";
// Unlike a TCP downstream, this kind takes no max_in_flight, because the converter's serial side
// carries a single request.
inline constexpr const char* kAddRtuOverTcpDownstreamText =
    "Register a downstream reached by RTU frames over TCP (a transparent Ethernet-to-serial\n"
    "converter) and return its index. It carries one request at a time, with a serial\n"
    "line's rules: an answer is taken only from the addressed unit with the request's\n"
    "function, and the CRC is checked.";
// The rs485 argument has three forms: None, True, or a dict whose keys are those of
// RtuTransport.set_rs485.
inline constexpr const char* kAddSerialDownstreamText =
    "Register a serial line (RTU or ASCII) as a downstream channel and return its index.\n"
    "Every unit routed to it shares the line, which carries one request at a time: input\n"
    "before a request is discarded, an answer is taken only from the addressed unit with\n"
    "the request's function and a good CRC (LRC). ``rs485``: None leaves the driver's mode,\n"
    "``True`` sets the kernel's RS-485 mode with RTS on send, a dict gives the arguments of\n"
    ":meth:`RtuTransport.set_rs485`.";
// With remapping, for example unit 7 routed with downstream_unit 1, the request reaches unit 1 on
// the channel and the reply goes upstream as unit 7.
inline constexpr const char* kAddUnitRouteText =
    "Map a single unit ID to a channel. With ``downstream_unit``, requests go to that unit\n"
    "on the channel and their answers come back with ``unit`` (unit remapping).";
// Asyncio variant: the coroutine completes with None after stop, or raises when bind or accept
// fails.
inline constexpr const char* kServeForeverText =
    "Bind, accept and serve until :meth:`stop` is called.\n\n"
    "Returns ``None`` when shutdown completes; raises on bind or accept errors.";
// Blocking variant: since it occupies the calling thread, stop has to come from a different
// thread.
inline constexpr const char* kServeForeverBlockingText =
    "Block and serve until :meth:`stop` is called from another thread.";
inline constexpr const char* kStopText =
    "Signal :meth:`serve_forever` to stop accepting new connections.";
// Codes 0x0B and 0x0A are Modbus exceptions 11 and 10; the new timeout applies only to the next
// run.
inline constexpr const char* kSetResponseTimeoutText =
    "How long a downstream has to answer (default 1000 ms; from the next run on). A request\n"
    "it leaves unanswered is answered with exception 0x0B; one that cannot reach its\n"
    "downstream (it cannot be connected, or its connection fails) at once with 0x0A.";
// With False, an unreachable downstream is retried on every request rather than failing startup.
inline constexpr const char* kSetRequireDownstreamsText =
    "Whether the gateway starts only when every downstream can be reached (True, the\n"
    "default: ``serve_forever`` raises ``ConnectionError`` otherwise). With False it starts\n"
    "all the same; a downstream it cannot reach is connected again at each request, whose\n"
    "answer is exception 0x0A until it can be, as after a connection lost while running.\n"
    "Taken from the next run on.";
// The three allowed values are 4, 10 and 11; 11 matches the code used for an unanswered
// downstream.
inline constexpr const char* kSetNoRouteExceptionText =
    "The exception a request for a unit without a route is answered with, from the next run\n"
    "on: 4 (server device failure, the default), 10 (gateway path unavailable, which tells a\n"
    "client scanning through the gateway that no device is there) or 11.";
// Example of the back-off: with hold_ms 500 and max_hold_ms 4000, failed probes wait 500, 1000,
// 2000, then 4000 ms and stay at 4000 until a probe is answered.
inline constexpr const char* kSetUnitIsolationText =
    "From the next run on, isolate a downstream unit that leaves ``after`` requests in a row\n"
    "unanswered (0, the default, never does): its requests are then answered 0x0B at once,\n"
    "unsent, so that a dead device costs its neighbours on the line nothing. After\n"
    "``hold_ms`` one request at a time goes through as a probe; an answer brings the unit\n"
    "back, a time-out doubles the wait, up to ``max_hold_ms``. An event handler that defines\n"
    "``on_unit_state(channel, unit_id, up)`` hears each change.";
// TLS is taken up only when serving starts next, not by a gateway already running.
inline constexpr const char* kSetTlsText =
    "Accept upstream clients over TLS (Modbus/TCP Security) from the next run on, as\n"
    ":class:`TlsServer` does.";
// Counters describe the latest run only; the latency fields are None until a channel has had its
// first answer.
inline constexpr const char* kChannelCountersText =
    "A list with a dict per downstream channel of the latest run: ``kind``, ``target``,\n"
    "``forwarded``, ``answered``, ``timeouts`` (0x0B), ``unavailable`` (0x0A),\n"
    "``latency_mean`` and ``latency_max`` (seconds, None before the first answer).";

// Index 0 holds the blocking class's docstring and index 1 the asyncio class's; the blocking text
// refers to the asyncio one for the shared configuration methods.
inline constexpr const char* kGatewayDoc[2] = {
    "Blocking Modbus TCP\xE2\x86\x92TCP gateway.\n\n"
    "The configuration surface is that of :class:`AsyncTcpGateway`. ``serve_forever``\n"
    "blocks the calling thread with the GIL released while the gateway runs; use this\n"
    "class outside an asyncio event loop.",
    "Asyncio Modbus TCP\xE2\x86\x92TCP gateway.\n\n"
    "Accepts upstream Modbus TCP connections on ``bind_addr`` and forwards each request\n"
    "to one of the configured downstream TCP endpoints, chosen by the unit and range\n"
    "routing rules.\n\n"
    "Example::\n\n"
    "    async def main():\n"
    "        gw = AsyncTcpGateway(\"127.0.0.1:5020\")\n"
    "        ch = gw.add_tcp_downstream(\"192.168.1.10\", 502)\n"
    "        gw.add_unit_route(1, ch)\n"
    "        await gw.serve_forever()\n",
};

}  // namespace tessaly::py::gateway_texts
