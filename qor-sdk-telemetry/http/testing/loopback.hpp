#pragma once
// Test-only: loopback servers (plain HTTP, HTTPS, a forwarding/CONNECT proxy) run by
// loopback_server.py on 127.0.0.1, and test certificates made with the openssl tool.
// Every start and wait is bounded; servers are stopped by their process id.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "qor-sdk-telemetry/http/http_request.hpp"

namespace qor_http::testing {

struct LoggedRequest {
  std::string method;
  std::string path;
  std::vector<Header> headers;
  std::string body;
  // The first header of that name (case-insensitive), or "" when absent.
  std::string header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

class LoopbackServer {
 public:
  // mode: "http", "https" (cert and key files; tls "1.1" restricts it to TLS 1.1) or
  // "proxy". Fails the calling test (ADD_FAILURE) and gives port 0 when it cannot start.
  LoopbackServer(const std::string& mode, const std::string& cert = "", const std::string& key = "",
                 const std::string& tls = "");
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>" (or https for an HTTPS server).
  std::string url(const std::string& path) const;
  std::string address() const;  // "127.0.0.1:<port>"

  std::vector<LoggedRequest> requests() const;
  // Waits (bounded) until at least `count` requests are logged.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  std::string scheme_;
  std::string dir_;
  std::string log_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback port that refuses connections: bound, never listening, held until
// destruction (so no other test can take it meanwhile).
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::string url(const std::string& path) const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Two test authorities, A and B, each with a server certificate for 127.0.0.1.
struct TestPki {
  std::string dir;
  std::string ca_a_pem;          // the text of authority A's certificate
  std::string ca_a_file, ca_b_file;
  std::string leaf_a_cert, leaf_a_key;  // signed by A
  std::string leaf_b_cert, leaf_b_key;  // signed by B
  bool ok = false;
};

// Made once per test binary in a fresh temporary directory.
const TestPki& test_pki();

// A fresh temporary directory.
std::string make_temp_dir();

// Runs a program (argv[0] is a path) with a time limit; its exit status, or -1.
int run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// Where loopback_server.py's interpreter and protoc-free helpers live.
const char* test_python();

}  // namespace qor_http::testing
