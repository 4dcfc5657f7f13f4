// TLS arguments shared by the TLS transports, servers and the gateway: their conversion into a
// TLS configuration, and the context made from it.
#pragma once

#include <memory>

#include "management/tls.hpp"
#include "python/ref.hpp"

namespace tessaly::py {

// A client's cafile, certfile, keyfile (paths or None), server_hostname (str or None) and
// check_hostname (truth value); any may be null (omitted). False with a Python error set.
bool parse_tls_client(const char* function, PyObject* cafile, PyObject* certfile, PyObject* keyfile,
                      PyObject* server_hostname, PyObject* check_hostname, net::TlsConfig& out);
// A server's certfile, keyfile, cafile and require_client_certificate, the same way.
bool parse_tls_server(const char* function, PyObject* certfile, PyObject* keyfile, PyObject* cafile,
                      PyObject* require_client_certificate, net::TlsConfig& out);
// The context, or null with ModbusConfigError raised (a file that cannot be loaded...).
std::shared_ptr<net::TlsContext> make_tls_context(net::TlsConfig config);

}  // namespace tessaly::py
