// The transports' type objects: TcpTransport, RtuOverTcpTransport, TlsTransport, RtuTransport and
// AsciiTransport, blocking and asyncio, with their constructors' signatures and the classes'
// texts (their methods are in transports.cpp).
#include "python/client/objects.hpp"
#include "python/types.hpp"

namespace tessaly::py::clients {

namespace {

// Builds one transport type from a slot list and stores it in `slot` through create_type,
// returning its success flag. The slot list holds three entries, or four when `getset` is given.
// Every type goes through kFinalFlags, so the five transports share the same flags.
bool create_final(PyObject*& slot, const char* name, int size, void (*destroy)(PyObject*),
                  PyMethodDef* methods, PyGetSetDef* getset, const char* doc) {
  // `doc` is cast to non-const because PyType_Slot holds its value as `void*`.
  std::vector<PyType_Slot> slots{{Py_tp_dealloc, reinterpret_cast<void*>(destroy)},
                                 {Py_tp_methods, methods},
                                 {Py_tp_doc, const_cast<char*>(doc)}};
  // The getset slot is optional, so a type without properties gets no Py_tp_getset entry at all.
  if (getset != nullptr) slots.push_back({Py_tp_getset, getset});
  return create_type(slot, name, size, kFinalFlags, std::move(slots));
}

// Shared by the TCP and RTU-over-TCP connect methods, in both the blocking and the asyncio form.
constexpr const char* kConnectSignature = "connect($cls, host, port=502, timeout_ms=1000)";
// Shared by RTU and ASCII, blocking and asyncio.
constexpr const char* kOpenSignature =
    "open($cls, port, baud_rate=9600, timeout_ms=1000, data_bits=8, parity=\"none\", "
    "stop_bits=1, retry_attempts=3)";
// Used only for blocking RTU. create_transport_types picks it in place of entry [0][0] of
// kSerialOpenText, which is null and never read.
constexpr const char* kRtuOpenText =
    "Create a new sync serial client.\n\n"
    ":param port: Serial port path (e.g. ``\"/dev/ttyUSB0\"`` or ``\"COM3\"``).\n"
    ":param baud_rate: Baud rate in bits/s (default 9600).\n"
    ":param timeout_ms: Per-request timeout in milliseconds (default 1000).\n"
    ":param data_bits: Data bits per serial character (5/6/7/8, default 8).\n"
    ":param parity: Parity mode: ``\"none\"`` (default), ``\"even\"``, or ``\"odd\"``.\n"
    ":param stop_bits: Stop bit count (1 or 2, default 1).\n"
    ":param retry_attempts: Number of client retry attempts (default 3).";

// Indexed by the `async` flag: [0] is the blocking text and [1] the asyncio text.
constexpr const char* kTcpConnectText[2] = {
    "Connect to the Modbus TCP device at ``host:port`` and return the transport.\n"
    "``timeout_ms`` bounds the connecting and is each request's time-out (0: none). A device\n"
    "that refuses or cannot be reached raises ``ModbusConnectionError``, whose text names the\n"
    "peer and the system's reason (``peer`` and ``__cause__`` hold them). The port is an\n"
    "argument of its own: a host written with one (``\"127.0.0.1:5021\"``) raises\n"
    "``ModbusConfigError``.",
    "The asyncio form of ``TcpTransport.connect``: an awaitable of the transport. A host\n"
    "written with its port (``\"127.0.0.1:5021\"``) raises ``ModbusConfigError``: the port is\n"
    "an argument of its own.",
};
// Indexed [async][ascii]. The blocking RTU entry is null because that case takes kRtuOpenText.
constexpr const char* kSerialOpenText[2][2] = {
    {nullptr,
     "Open the serial line ``port`` for Modbus ASCII and return the transport; the other\n"
     "arguments are the line's settings, as for ``RtuTransport.open``."},
    {"The asyncio form of ``RtuTransport.open``: an awaitable of the transport.",
     "The asyncio form of ``AsciiTransport.open``: an awaitable of the transport."},
};

// One text serves both forms of RtuOverTcpTransport.connect.
constexpr const char* kRtuOverTcpConnectText =
    "Connect to ``host:port`` and speak RTU frames (unit, PDU, CRC) over the TCP connection, as\n"
    "transparent Ethernet-to-serial converters pass them on. Clients follow a serial line's\n"
    "rules: one request at a time, the CRC checked, an answer matched by its unit and function.";

// Differs from kConnectSignature by its default port, 802, and by the keyword-only certificate
// arguments after ``*``.
constexpr const char* kTlsConnectSignature =
    "connect($cls, host, port=802, timeout_ms=1000, *, cafile=None, certfile=None, keyfile=None, "
    "server_hostname=None, check_hostname=True)";
// One text serves both forms of TlsTransport.connect.
constexpr const char* kTlsConnectText =
    "Connect to ``host:port`` and speak Modbus TCP inside TLS 1.2 or newer (Modbus/TCP\n"
    "Security). The server's certificate must chain to an authority of ``cafile`` (PEM; the\n"
    "system's when None) and, with ``check_hostname``, name ``server_hostname`` (the host\n"
    "connected to when None; an address is matched against the certificate's addresses).\n"
    "``certfile`` and ``keyfile`` (PEM) are this client's certificate and key, for servers\n"
    "that authenticate their clients. The handshake may take up to ``timeout_ms``. A file\n"
    "that cannot be loaded raises ``ModbusConfigError``; a failed handshake raises\n"
    "``ModbusConnectionError`` with OpenSSL's reason.";

// The classes' own texts, [async].
constexpr const char* kTcpTransportDoc[2] = {
    "A Modbus TCP connection, made by :meth:`connect`. Its clients (:meth:`create_client`,\n"
    "one per unit id) share it. Use it in a ``with`` block, or call :meth:`close`.",
    "The asyncio form of :class:`TcpTransport`: ``await AsyncTcpTransport.connect(...)``,\n"
    "used in an ``async with`` block or closed with ``await transport.close()``.",
};
// Class texts indexed by [async], as kTcpTransportDoc is.
constexpr const char* kRtuOverTcpTransportDoc[2] = {
    "RTU frames (unit, PDU, CRC) over a TCP connection, as transparent Ethernet-to-serial\n"
    "converters pass them on; made by :meth:`connect`. Its clients follow a serial line's\n"
    "rules. Use it in a ``with`` block, or call :meth:`close`.",
    "The asyncio form of :class:`RtuOverTcpTransport`: ``await\n"
    "AsyncRtuOverTcpTransport.connect(...)``, used in an ``async with`` block.",
};
// Class texts indexed by [async].
constexpr const char* kTlsTransportDoc[2] = {
    "Modbus TCP inside TLS (Modbus/TCP Security), made by :meth:`connect` with the\n"
    "certificates it names. Its clients work as those of :class:`TcpTransport`.",
    "The asyncio form of :class:`TlsTransport`: ``await AsyncTlsTransport.connect(...)``,\n"
    "used in an ``async with`` block.",
};
// Indexed [async][ascii], the same way as kSerialOpenText and kSerialTransportNames.
constexpr const char* kSerialTransportDoc[2][2] = {
    {"A serial line speaking Modbus RTU, made by :meth:`open` with the line's settings. Its\n"
     "clients (:meth:`create_client`, one per unit id) share the line, one request at a\n"
     "time. Use it in a ``with`` block, or call :meth:`close`.",
     "A serial line speaking Modbus ASCII, made by :meth:`open` with the line's settings.\n"
     "Its clients (:meth:`create_client`, one per unit id) share the line, one request at a\n"
     "time. Use it in a ``with`` block, or call :meth:`close`."},
    {"The asyncio form of :class:`RtuTransport`: ``await AsyncRtuTransport.open(...)``, used\n"
     "in an ``async with`` block.",
     "The asyncio form of :class:`AsciiTransport`: ``await AsyncAsciiTransport.open(...)``,\n"
     "used in an ``async with`` block."},
};

// Dotted type names, indexed [async][ascii] to match st.serial_transport.
const char* const kSerialTransportNames[2][2] = {
    {"tessaly.RtuTransport", "tessaly.AsciiTransport"},
    {"tessaly.AsyncRtuTransport", "tessaly.AsyncAsciiTransport"},
};

}  // namespace

// Creates the five transport types of one form, blocking or asyncio, into the State slots indexed
// by `async`. It stops at the first failure and returns false; types created before that failure
// stay stored in `st`.
bool create_transport_types(State& st, bool async) {
  // All five types use TransportObject and dealloc<TransportObject>, so they share one instance
  // size and differ only in names, methods and texts.
  const int transport_size = sizeof(TransportObject);
  // `async` converts to 0 or 1, which selects both the State slot and the text entries.
  if (!create_final(st.tcp_transport[async],
                    async ? "tessaly.AsyncTcpTransport" : "tessaly.TcpTransport", transport_size,
                    dealloc<TransportObject>,
                    transport_methods(async, kTcpConnect[async],
                                      "connect", kConnectSignature, kTcpConnectText[async]),
                    kTransportState, kTcpTransportDoc[async]))
    return false;
  // Uses the same signature as TCP but its own connect function and texts.
  if (!create_final(
          st.rtu_over_tcp_transport[async],
          async ? "tessaly.AsyncRtuOverTcpTransport" : "tessaly.RtuOverTcpTransport",
          transport_size, dealloc<TransportObject>,
          transport_methods(async, kRtuOverTcpConnect[async],
                            "connect", kConnectSignature, kRtuOverTcpConnectText),
          kTransportState, kRtuOverTcpTransportDoc[async]))
    return false;
  // The TLS type differs from TCP by its connect function, its signature and its texts.
  if (!create_final(
          st.tls_transport[async], async ? "tessaly.AsyncTlsTransport" : "tessaly.TlsTransport",
          transport_size, dealloc<TransportObject>,
          transport_methods(async, kTlsConnect[async],
                            "connect", kTlsConnectSignature, kTlsConnectText),
          kTransportState, kTlsTransportDoc[async]))
    return false;
  // `ascii` 0 is RTU and 1 is ASCII. For example, async = true and ascii = 1 builds
  // tessaly.AsyncAsciiTransport with kSerialOpen[1][1], named "open".
  for (int ascii = 0; ascii < 2; ++ascii) {
    // Worked case: blocking RTU (0, 0) takes kRtuOpenText. Blocking ASCII (0, 1) takes
    // kSerialOpenText[0][1], and the asyncio forms take row 1.
    const char* text = (!async && !ascii) ? kRtuOpenText : kSerialOpenText[async][ascii];
    // Unlike the three TCP-style types, the method is named "open" and a trailing `true` is passed
    // to transport_methods.
    if (!create_final(
            st.serial_transport[async][ascii], kSerialTransportNames[async][ascii], transport_size,
            dealloc<TransportObject>,
            transport_methods(async, kSerialOpen[async][ascii], "open", kOpenSignature, text, true),
            kTransportState, kSerialTransportDoc[async][ascii]))
      return false;
  }
  // Reached only after all five types were created.
  return true;
}

}  // namespace tessaly::py::clients
