// TLS (Modbus/TCP Security) and RTU over TCP through the engines end to end: our clients against
// our listeners serving a data store, with certificates made by the openssl command line.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "client/client_core.hpp"
#include "management/tls.hpp"
#include "server/data_store.hpp"
#include "server/listeners.hpp"
#include "support.hpp"

namespace tessaly::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A certificate authority, a server certificate for 127.0.0.1 and two client certificates, one
// with the Modbus role "operator" and one without a role; made once for the whole test program.
class Pki {
 public:
  static const Pki& get() {
    static const Pki pki;
    return pki;
  }
  std::string operator()(const std::string& file) const { return (folder_ / file).string(); }
  ~Pki() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

 private:
  Pki() : folder_(fs::temp_directory_path() / ("tessaly-pki-" + std::to_string(::getpid()))) {
    fs::create_directories(folder_);
    run("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
        "-out ca.pem -days 1 -subj /CN=ca");
    issue("server", "subjectAltName=IP:127.0.0.1");
    issue("operator", "1.3.6.1.4.1.50316.802.1=ASN1:UTF8String:operator");
    issue("nobody", "extendedKeyUsage=clientAuth");
  }
  void issue(const std::string& name, const std::string& extension) const {
    std::ofstream(folder_ / (name + ".ext")) << extension << "\n";
    run("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name +
        ".key -out " + name + ".csr -subj /CN=" + name);
    run("x509 -req -in " + name +
        ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 "
        "-extfile " +
        name + ".ext -out " + name + ".pem");
  }
  void run(const std::string& arguments) const {
    const std::string command =
        "cd " + folder_.string() + " && openssl " + arguments + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  fs::path folder_;
};

std::shared_ptr<net::TlsContext> context(net::TlsConfig config) {
  auto made = net::TlsContext::create(std::move(config));
  EXPECT_TRUE(made) << (made ? "" : made.error());
  return made ? *made : nullptr;
}

std::shared_ptr<net::TlsContext> client_context(const std::string& identity,
                                                const std::string& ca = "ca.pem") {
  const Pki& pki = Pki::get();
  net::TlsConfig config;
  config.ca_file = pki(ca);
  if (!identity.empty()) {
    config.certificate_file = pki(identity + ".pem");
    config.key_file = pki(identity + ".key");
  }
  return context(config);
}

// A listener serving a data store (holding registers valued by address) until destroyed.
struct Listener {
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  std::uint16_t port = test::free_port();
  std::future<std::expected<void, ServerError>> done;

  explicit Listener(TcpListenerConfig config) {
    auto store = std::make_shared<DataStore>(DataStoreSizes{0, 0, 100, 0});
    std::vector<std::uint16_t> values(100);
    for (std::uint16_t i = 0; i < 100; ++i) values[i] = i;
    store->write(Table::HoldingRegisters, 0, values);
    config.bind_address = "127.0.0.1:" + std::to_string(port);
    config.unit_id = 1;
    config.application = store;
    config.stop = stop;
    done = test::start(run_tcp_listener(config));
    std::this_thread::sleep_for(30ms);  // bound by then
  }
  ~Listener() {
    stop->signal();
    done.wait_for(2s);
  }
};

TcpListenerConfig tls_listener() {
  const Pki& pki = Pki::get();
  net::TlsConfig config;
  config.server = true;
  config.ca_file = pki("ca.pem");
  config.certificate_file = pki("server.pem");
  config.key_file = pki("server.key");
  TcpListenerConfig listener;
  listener.tls = context(config);
  // Operators may read and write registers; everyone else may only read.
  listener.roles = [](const std::optional<std::string>& role, core::UnitId, std::uint8_t fc) {
    return fc == 3 || (role == "operator" && fc == 6);
  };
  return listener;
}

ClientResult<core::Registers> read(ClientHandle& handle, std::uint16_t address) {
  return expect<core::Registers>(handle.request(
      core::Request{1, core::Request::ReadHoldingRegisters{address, 2}}));
}

ClientResult<core::ClientResponse::SingleRegister> write(ClientHandle& handle) {
  return expect<core::ClientResponse::SingleRegister>(
      handle.request(core::Request{1, core::Request::WriteSingleRegister{7, 70}}));
}

class Secure : public ::testing::Test {
 protected:
  // A peer that goes away must fail a write, not raise SIGPIPE in the test program.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(Secure, RolesDecideWhatATlsClientMayDo) {
  Listener server(tls_listener());
  auto operator_ =
      ClientHandle::create_tls("127.0.0.1", server.port, 2000, client_context("operator"));
  ASSERT_TRUE(operator_->connect());
  auto values = read(*operator_, 10);
  ASSERT_TRUE(values);
  EXPECT_EQ(*values->get(11), 11);
  ASSERT_TRUE(write(*operator_));
  auto nobody = ClientHandle::create_tls("127.0.0.1", server.port, 2000, client_context("nobody"));
  ASSERT_TRUE(nobody->connect());
  EXPECT_TRUE(read(*nobody, 7));
  auto refused = write(*nobody);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().core.kind, core::CoreErrorKind::ModbusException);
  EXPECT_EQ(refused.error().core.payload, 1);  // illegal function
}

TEST_F(Secure, FailedHandshakesSayWhy) {
  Listener server(tls_listener());
  // The server's certificate from an authority the client does not trust.
  auto untrusting = ClientHandle::create_tls("127.0.0.1", server.port, 2000,
                                             client_context("operator", "operator.pem"));
  auto refused = untrusting->connect();
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().reason);
  EXPECT_NE(refused.error().reason->find("certificate verify failed"), std::string::npos)
      << *refused.error().reason;
  // A client without a certificate hears the server's refusal by the first request at the
  // latest, whichever end of the handshake it reads it at.
  auto anonymous = ClientHandle::create_tls("127.0.0.1", server.port, 2000, client_context(""));
  ClientError failure;
  if (auto connected = anonymous->connect(); !connected) {
    failure = connected.error();
  } else {
    auto answered = read(*anonymous, 0);
    ASSERT_FALSE(answered);
    failure = answered.error();
  }
  ASSERT_TRUE(failure.reason);
  EXPECT_NE(failure.reason->find("certificate required"), std::string::npos) << *failure.reason;
  // The server goes on serving.
  auto operator_ =
      ClientHandle::create_tls("127.0.0.1", server.port, 2000, client_context("operator"));
  ASSERT_TRUE(operator_->connect());
  EXPECT_TRUE(read(*operator_, 0));
}

TEST_F(Secure, RtuOverTcp) {
  TcpListenerConfig config;
  config.rtu = true;
  Listener server(config);
  auto handle = ClientHandle::create_rtu_over_tcp("127.0.0.1", server.port, 2000);
  ASSERT_TRUE(handle->connect());
  for (std::uint16_t address : {0, 50, 98}) {
    auto values = read(*handle, address);
    ASSERT_TRUE(values);
    EXPECT_EQ(*values->get(address + 1), address + 1);
  }
  ASSERT_TRUE(write(*handle));
  auto past_end = read(*handle, 99);
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().core.payload, 2);
}

}  // namespace
}  // namespace tessaly::engine
