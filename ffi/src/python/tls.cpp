// TLS arguments shared by the TLS transports, servers and the gateway.
#include "python/tls.hpp"

#include <string>

#include "python/args.hpp"
#include "python/errors.hpp"

namespace tessaly::py {

namespace {

// An optional text argument: left as it is for None or omitted.
bool optional_text(PyObject* value, const char* function, const char* name, std::string& out) {
  // Null means the keyword was omitted and None means it was given as absent; either way the
  // configuration field keeps the value it already held, and the call counts as a success.
  if (value == nullptr || value == Py_None) return true;
  // to_string sets the Python error itself on a bad argument, so a false result is simply passed
  // up.
  auto text = to_string(value, function, name);
  if (!text) return false;
  out = std::move(*text);
  return true;
}

// Reads a Python truth value into `out` and leaves `out` unchanged when the argument was omitted;
// false only when PyObject_IsTrue returns -1 because the object's truth test raised.
bool truth(PyObject* value, bool& out) {
  if (value == nullptr) return true;
  const int is = PyObject_IsTrue(value);
  if (is < 0) return false;
  out = is != 0;
  return true;
}

}  // namespace

// The && chain stops at the first argument that fails and leaves its Python error set; fields
// parsed before it are already written into `out`, and later ones stay as they were.
bool parse_tls_client(const char* function, PyObject* cafile, PyObject* certfile, PyObject* keyfile,
                      PyObject* server_hostname, PyObject* check_hostname, net::TlsConfig& out) {
  return optional_text(cafile, function, "cafile", out.ca_file) &&
         optional_text(certfile, function, "certfile", out.certificate_file) &&
         optional_text(keyfile, function, "keyfile", out.key_file) &&
         optional_text(server_hostname, function, "server_hostname", out.server_name) &&
         truth(check_hostname, out.check_hostname);
}

bool parse_tls_server(const char* function, PyObject* certfile, PyObject* keyfile, PyObject* cafile,
                      PyObject* require_client_certificate, net::TlsConfig& out) {
  // Set before any argument is parsed, so `out` is marked as a server's configuration even when a
  // later argument fails.
  out.server = true;
  return optional_text(certfile, function, "certfile", out.certificate_file) &&
         optional_text(keyfile, function, "keyfile", out.key_file) &&
         optional_text(cafile, function, "cafile", out.ca_file) &&
         truth(require_client_certificate, out.require_peer_certificate);
}

// On failure the error text from TlsContext::create becomes the ModbusConfigError message, and the
// caller gets null.
std::shared_ptr<net::TlsContext> make_tls_context(net::TlsConfig config) {
  auto context = net::TlsContext::create(std::move(config));
  if (!context) {
    raise_message(ExceptionClass::ModbusConfigError, context.error().c_str());
    return nullptr;
  }
  return std::move(*context);
}

}  // namespace tessaly::py
