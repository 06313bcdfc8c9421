#pragma once
// A real HTTPS server on 127.0.0.1 for tests, with its own certificate authority made at test
// time: the client under test trusts `ca_file()` and reaches `base_url()`. Routes are added on
// `routes()` before `start()`; the server stops when the object goes away.
//
// Needs the test support target's cpp-httplib and OpenSSL (tests/CMakeLists.txt links both).
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace testsupport {

struct TestCertificates {
  std::filesystem::path ca_file;    // the authority's certificate: what clients trust
  std::filesystem::path cert_file;  // the server's certificate for 127.0.0.1 and localhost
  std::filesystem::path key_file;
};

namespace detail {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

inline void add_ext(X509* issuer, X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("cannot make a certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

inline Cert make_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer,
                      EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (!issuer) {
    add_ext(signer, cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(signer, cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(signer, cert.get(), NID_subject_key_identifier, "hash");
  } else {
    add_ext(signer, cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(signer, cert.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(signer, cert.get(), NID_ext_key_usage, "serverAuth");
    add_ext(signer, cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0)
    throw std::runtime_error("cannot sign a test certificate");
  return cert;
}

inline void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path.string());
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  if (!ok) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace detail

// A fresh authority and a server certificate signed by it, as PEM files in `dir`.
inline TestCertificates make_test_certificates(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  detail::Key ca_key(EVP_EC_gen("P-256"));
  detail::Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) throw std::runtime_error("cannot make test keys");
  auto ca = detail::make_cert(ca_key.get(), "TallyFox Test CA", 1, nullptr, nullptr);
  auto server = detail::make_cert(server_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get());
  TestCertificates out{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
  detail::write_pem(out.ca_file, ca.get(), nullptr);
  detail::write_pem(out.cert_file, server.get(), nullptr);
  detail::write_pem(out.key_file, nullptr, server_key.get());
  return out;
}

class HttpsServer {
 public:
  explicit HttpsServer(const std::filesystem::path& dir) : HttpsServer(make_test_certificates(dir)) {}
  // A second origin under the same authority (another port, same trust).
  explicit HttpsServer(TestCertificates certs)
      : certs_(std::move(certs)), server_(certs_.cert_file.c_str(), certs_.key_file.c_str()) {
    if (!server_.is_valid()) throw std::runtime_error("the test HTTPS server cannot load its certificate");
    // Each client connection has a port of its own: counting them counts the connections that
    // carried a request. (A test that sets its own pre-routing handler loses the count.)
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard g(ports_mutex_);
      client_ports_.insert(req.remote_port);
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  ~HttpsServer() { stop(); }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  httplib::Server& routes() { return server_; }

  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the test HTTPS server cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds{2});
  }

  void stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& ca_file() const { return certs_.ca_file; }
  const TestCertificates& certificates() const { return certs_; }
  // How many client connections have carried a request so far.
  std::size_t connections() const {
    std::lock_guard g(ports_mutex_);
    return client_ports_.size();
  }

 private:
  TestCertificates certs_;
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex ports_mutex_;
  std::set<int> client_ports_;
};

}  // namespace testsupport
