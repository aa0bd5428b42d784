/*
 * Tests the TLS settings, the request checks, the asynchronous client and the blocking fetch,
 * running the transfers against servers on the loopback interface. The asynchronous tests share a
 * fixture whose client lives on an io thread: the test thread posts a request there and waits on a
 * future with a bound. Proxy variables and the extra trusted roots are state of the whole process,
 * so the fixtures reset them between tests. Added trust reaches a transfer only through a
 * configuration built afterwards.
 */
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "qor-sdk-telemetry/http/async_client.hpp"
#include "qor-sdk-telemetry/http/blocking_fetch.hpp"
#include "qor-sdk-telemetry/http/testing/io_thread.hpp"
#include "qor-sdk-telemetry/http/testing/loopback.hpp"
#include "qor-sdk-telemetry/http/testing/trust_for_tests.hpp"
#include "qor-sdk-telemetry/http/tls_config.hpp"

namespace qor_http {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::test_pki;

constexpr auto kWait = 20s;  // bound of every wait for a completion

const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// libcurl reads these by itself when a request names no proxy, so a proxy set on the developer's
// machine would reroute the loopback requests.
void clear_proxy_environment() {
  for (const char* v : kProxyVariables) unsetenv(v);
}

// ---------------------------------------------------------------- TLS configuration

TEST(TlsConfig, HoldsEveryBuiltInPublicRootAndNothingElse) {
  // The count of .crt files is the reference, so the test needs this directory, and a root added
  // or lost on one side shows as a mismatch.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/share/ca-certificates/mozilla")) {
    files += entry.path().extension() == ".crt" ? 1 : 0;
  }
  const tls::ClientConfig config = tls::build_client_config();
  EXPECT_EQ(config.root_count, files);
  ASSERT_NE(config.roots, nullptr);
}

// Reads the settings back from a real SSL_CTX, so a suite that OpenSSL did not take would show up
// as missing from the list.
TEST(TlsConfig, ContextTakesOnlyTls12And13WithTheFixedSuites) {
  const tls::ClientConfig config = tls::build_client_config();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_TRUE(tls::apply_client_config(config, ctx));
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
  std::vector<std::string> suites;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    suites.push_back(SSL_CIPHER_standard_name(sk_SSL_CIPHER_value(ciphers, i)));
  }
  const std::vector<std::string> expected = {
      "TLS_AES_256_GCM_SHA384",
      "TLS_AES_128_GCM_SHA256",
      "TLS_CHACHA20_POLY1305_SHA256",
      "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
      "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
      "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
      "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
      "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
      "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
  };
  // Comparing vectors checks the order of preference as well as the set.
  EXPECT_EQ(suites, expected);
  SSL_CTX_free(ctx);
  // The wire form puts a length byte before each name: 2 for h2, 8 for http/1.1.
  EXPECT_EQ(tls::alpn_wire(config.alpn), std::string("\x02h2\x08http/1.1"));
  EXPECT_EQ(config.groups, "X25519:P-256:P-384");
}

// ---------------------------------------------------------------- request checks

TEST(RequestChecks, HeaderNamesAndValues) {
  struct Row {
    const char* name;
    std::string value;
    bool name_ok;
    bool value_ok;
  };
  // Name and value are judged separately. The X-Nul value needs its explicit length of 3: built
  // from the bare literal it would end at the NUL, become "a" and pass.
  const Row rows[] = {
      {"Authorization", "Bearer abc", true, true},
      {"x-api-key", "a\tb", true, true},
      {"", "v", false, true},
      {"Bad Name", "v", false, true},
      {"Bad:Name", "v", false, true},
      {"X-Inject", "a\r\nInjected: 1", true, false},
      {"X-Lf", "a\nb", true, false},
      {"X-Nul", std::string("a\0b", 3), true, false},
      {"X-Del", "a\x7f", true, false},
      {"X-Utf8", "caf\xc3\xa9", true, true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(is_valid_header_name(r.name), r.name_ok) << r.name;
    EXPECT_EQ(is_valid_header_value(r.value), r.value_ok) << r.name;
  }
}

TEST(RequestChecks, OnlyAbsoluteHttpAndHttpsUrls) {
  struct Row {
    const char* url;
    bool ok;
  };
  const Row rows[] = {
      {"http://localhost:4318/v1/metrics", true},
      {"https://collector.example:443/v1/metrics", true},
      {"HTTP://127.0.0.1/x", true},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"127.0.0.1:4318/v1/metrics", false},
      {"http://", false},
      {"http://127.0.0.1/a b", false},
      {"http://127.0.0.1/a\r\nX-Injected: 1", false},
      {"", false},
  };
  for (const Row& r : rows) EXPECT_EQ(is_valid_url(r.url), r.ok) << r.url;
}

// ---------------------------------------------------------------- asynchronous client

// An io_context running on its own thread, as on the telemetry thread; the client is
// made, used and destroyed there.
class AsyncClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_proxy_environment();
    make_client(AsyncClient::kDefaultMaxBody);
  }
  void TearDown() override {
    // The client is destroyed on its own thread, and before that thread stops; afterwards nothing
    // would be left to run the reset.
    on_io([this] { client_.reset(); });
    io_thread_.stop();
    testing::forget_trust();
    clear_proxy_environment();
  }

  // active() reads a local right after this call, so it relies on run returning only once f has
  // finished.
  template <class F>
  void on_io(F f) {
    io_thread_.run(std::move(f));
  }

  // The TLS configuration is built anew on each call, so a test that adds a root must call this
  // again for the client to trust it. Assigning also destroys the previous client, on the io
  // thread as required.
  void make_client(std::size_t max_body) {
    on_io([this, max_body] { client_ = std::make_unique<AsyncClient>(io_, tls::build_client_config(), max_body); });
  }

  // Starts `request` on the io thread; the future completes with its response.
  std::future<Response> start(Request request, asio::cancellation_slot slot = {}) {
    // The promise is shared because it cannot be copied and must outlive this call: the handler
    // holds it until the response arrives.
    auto promise = std::make_shared<std::promise<Response>>();
    std::future<Response> f = promise->get_future();
    asio::post(io_, [this, promise, slot, request = std::move(request)]() mutable {
      client_->async_request(std::move(request), asio::bind_cancellation_slot(slot, [promise](Response r) {
                               promise->set_value(std::move(r));
                             }));
    });
    return f;
  }

  // Turns a hang into a test failure: after kWait it records one and returns a default Response,
  // whose outcome is Failed.
  Response perform(Request request) {
    std::future<Response> f = start(std::move(request));
    if (f.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "no completion within the bound";
      return {};
    }
    return f.get();
  }

  std::size_t active() {
    std::size_t n = 0;
    on_io([&] { n = client_->active_transfers(); });
    return n;
  }

  // io_ is bound to io_thread_ during construction, so the thread has to be declared first.
  testing::IoThread io_thread_;
  asio::io_context& io_ = io_thread_.io();
  std::unique_ptr<AsyncClient> client_;
};

// The 10 s limit is below kWait, so a stuck transfer can end as TimedOut with its error text
// before the wait gives up.
Request post(const std::string& url, std::string body = "") {
  Request r;
  r.method = "POST";
  r.url = url;
  r.body = std::move(body);
  r.timeout = 10s;
  return r;
}

TEST_F(AsyncClientTest, PostArrivesWithMethodPathHeadersAndBody) {
  LoopbackServer server("http");
  // The length covers 3 binary bytes, 7 letters and CR LF, 12 in all; without it the string would
  // be empty, as the first byte is NUL.
  const std::string body("\x00\x01\xffpayload\r\n", 12);
  Request r = post(server.url("/v1/metrics"), body);
  r.headers = {{"Content-Type", "application/x-protobuf"},
               {"X-Tenant", "blue"},
               {"X-Inject", "a\r\nInjected: 1"},
               {"Bad Name", "v"}};
  const Response resp = perform(r);
  ASSERT_EQ(resp.outcome, Outcome::Ok) << resp.error;
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "ok");
  const auto logged = server.requests();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].method, "POST");
  EXPECT_EQ(logged[0].path, "/v1/metrics");
  EXPECT_EQ(logged[0].body, body);
  EXPECT_EQ(logged[0].header("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(logged[0].header("X-Tenant"), "blue");
  EXPECT_EQ(logged[0].header_count("X-Inject"), 0u);
  EXPECT_EQ(logged[0].header_count("Injected"), 0u);
  EXPECT_EQ(logged[0].header_count("Expect"), 0u);
}

TEST_F(AsyncClientTest, OutcomesOfStatusTimeoutSizeAndRefusal) {
  LoopbackServer server("http");
  const testing::RefusingPort refusing;
  // Replaces the fixture's client by one with a 1000-byte cap, so 5000 bytes exceed it and exactly
  // 1000 do not.
  make_client(1000);
  struct Row {
    const char* what;
    std::string url;
    std::chrono::milliseconds timeout;
    Outcome outcome;
    long status;
  };
  // The two oversized rows take different routes to TooLarge: the announced length is refused up
  // front, the chunked body only once the count passes the cap. A 503 is Ok, since a response
  // arrived; status stays 0 for every other outcome.
  const Row rows[] = {
      {"error status", server.url("/status/503"), 10000ms, Outcome::Ok, 503},
      {"slow server", server.url("/slow/5000"), 300ms, Outcome::TimedOut, 0},
      {"announced body above the cap", server.url("/bytes/5000"), 10000ms, Outcome::TooLarge, 0},
      {"chunked body above the cap", server.url("/chunked/5000"), 10000ms, Outcome::TooLarge, 0},
      {"body at the cap", server.url("/bytes/1000"), 10000ms, Outcome::Ok, 200},
      {"connection refused", refusing.url("/"), 10000ms, Outcome::Failed, 0},
      {"not http", "ftp://127.0.0.1/x", 10000ms, Outcome::InvalidRequest, 0},
  };
  for (const Row& row : rows) {
    Request r = post(row.url, "x");
    r.timeout = row.timeout;
    const Response resp = perform(r);
    EXPECT_EQ(resp.outcome, row.outcome) << row.what << ": " << resp.error;
    EXPECT_EQ(resp.status, row.status) << row.what;
  }
  EXPECT_EQ(active(), 0u);
}

TEST_F(AsyncClientTest, ManyTransfersAtOnce) {
  LoopbackServer server("http");
  std::vector<std::future<Response>> futures;
  for (int i = 0; i < 12; ++i) futures.push_back(start(post(server.url("/slow/300"), "b")));
  for (auto& f : futures) {
    ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
    const Response r = f.get();
    EXPECT_EQ(r.outcome, Outcome::Ok) << r.error;
    EXPECT_EQ(r.body, "slow");
  }
  EXPECT_EQ(server.requests().size(), 12u);
}

TEST_F(AsyncClientTest, CancelledMidTransferCompletesAsCancelledAndClientStaysUsable) {
  LoopbackServer server("http");
  asio::cancellation_signal signal;
  Request r = post(server.url("/stall"), "b");
  r.timeout = 60s;  // far beyond the wait bound: only the cancellation can end it in time
  std::future<Response> f = start(r, signal.slot());
  // Waiting until the server has the request makes sure a running transfer is cancelled, not one
  // still queued.
  ASSERT_TRUE(server.wait_for_requests(1, kWait));
  std::this_thread::sleep_for(100ms);  // let the first body bytes arrive
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  // A cancellation signal is not thread-safe, so it is emitted on the thread that runs the
  // transfer.
  on_io([&] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(f.get().outcome, Outcome::Cancelled);
  EXPECT_EQ(active(), 0u);

  const Response again = perform(post(server.url("/after"), "b"));
  EXPECT_EQ(again.outcome, Outcome::Ok) << again.error;
  // A late emission after completion does nothing.
  on_io([&] { signal.emit(asio::cancellation_type::terminal); });
}

// How a session abandons an export: awaited in a race with another operation, the
// losing transfer is cancelled through its slot.
TEST_F(AsyncClientTest, AwaitedTransferLosingARaceIsCancelled) {
  LoopbackServer server("http");
  Request r = post(server.url("/stall"), "b");
  r.timeout = 60s;
  auto result = std::make_shared<std::promise<std::size_t>>();
  std::future<std::size_t> done = result->get_future();
  asio::post(io_, [&, r, result] {
    asio::co_spawn(
        io_,
        [&, r]() -> asio::awaitable<std::size_t> {
          using namespace asio::experimental::awaitable_operators;
          asio::steady_timer timer(io_, 300ms);
          // operator|| cancels the slower operation and resumes only when both have completed. The
          // variant's index names the winner: 0 for the transfer, 1 for the timer.
          auto winner = co_await (client_->async_request(r, asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
          // The completion handler below reports an exception as 99, which matches neither
          // operand's index.
          co_return winner.index();
        },
        [result](std::exception_ptr e, std::size_t index) { result->set_value(e ? 99 : index); });
  });
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(done.get(), 1u) << "the timer wins";
  EXPECT_EQ(server.requests().size(), 1u);
  // Zero shows that losing the race also removed the transfer from the client, not only abandoned
  // its result.
  EXPECT_EQ(active(), 0u);
}

TEST_F(AsyncClientTest, DestroyingTheClientCompletesItsTransfersAsCancelled) {
  LoopbackServer server("http");
  Request r = post(server.url("/stall"), "b");
  r.timeout = 60s;
  std::future<Response> f = start(r);
  ASSERT_TRUE(server.wait_for_requests(1, kWait));
  // If the destructor dropped the handler without calling it, the promise would die unset and
  // f.get() would throw broken_promise instead of returning Cancelled.
  on_io([this] { client_.reset(); });
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(f.get().outcome, Outcome::Cancelled);
  make_client(AsyncClient::kDefaultMaxBody);
}

// ---------------------------------------------------------------- TLS against loopback servers

TEST_F(AsyncClientTest, HttpsAcceptsOnlyTrustedRootsAndModernVersions) {
  const auto& pki = test_pki();
  ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
  LoopbackServer signed_a("https", pki.leaf_a_cert, pki.leaf_a_key);
  LoopbackServer signed_b("https", pki.leaf_b_cert, pki.leaf_b_key);
  // Presents the same certificate as signed_a, which is trusted by the time this server is used,
  // so only the protocol version is left as a reason to refuse it.
  LoopbackServer old_tls("https", pki.leaf_a_cert, pki.leaf_a_key, "1.1");

  // Not trusted by default: authority A is no public root.
  const Response untrusted = perform(post(signed_a.url("/")));
  EXPECT_EQ(untrusted.outcome, Outcome::Failed);
  // The word in the error separates a failed verification from a failed connection, which has the
  // same outcome.
  EXPECT_NE(untrusted.error.find("certificate"), std::string::npos) << untrusted.error;

  testing::trust_additionally(pki.ca_a_pem);
  make_client(AsyncClient::kDefaultMaxBody);
  const Response ok = perform(post(signed_a.url("/secure"), "tls body"));
  ASSERT_EQ(ok.outcome, Outcome::Ok) << ok.error;
  ASSERT_EQ(signed_a.requests().size(), 1u);  // the refused attempt got no request through
  EXPECT_EQ(signed_a.requests().back().body, "tls body");

  // Another root is refused even when the machine's store variables point at it.
  setenv("SSL_CERT_FILE", pki.ca_b_file.c_str(), 1);
  setenv("CURL_CA_BUNDLE", pki.ca_b_file.c_str(), 1);
  const Response other_root = perform(post(signed_b.url("/")));
  EXPECT_EQ(other_root.outcome, Outcome::Failed);
  EXPECT_NE(other_root.error.find("certificate"), std::string::npos) << other_root.error;
  unsetenv("SSL_CERT_FILE");
  unsetenv("CURL_CA_BUNDLE");
  EXPECT_TRUE(signed_b.requests().empty());

  // A trusted certificate over TLS 1.1 is refused.
  const Response old_version = perform(post(old_tls.url("/")));
  EXPECT_EQ(old_version.outcome, Outcome::Failed);
  EXPECT_NE(old_version.error.find("protocol"), std::string::npos) << old_version.error;
  EXPECT_TRUE(old_tls.requests().empty());
}

// ---------------------------------------------------------------- proxies

TEST_F(AsyncClientTest, ProxyFromTheEnvironmentAndNoProxy) {
  LoopbackServer server("http");
  LoopbackServer proxy("proxy");
  const std::string proxy_url = "http://" + proxy.address();

  // The running client needs no rebuilding: the request's proxy is unset, so libcurl reads the
  // variables for each transfer.
  setenv("http_proxy", proxy_url.c_str(), 1);
  const Response r = perform(post(server.url("/via-proxy"), "p"));
  ASSERT_EQ(r.outcome, Outcome::Ok) << r.error;
  const auto through = proxy.requests();
  ASSERT_EQ(through.size(), 1u);
  EXPECT_EQ(through[0].method, "POST");
  // A plain HTTP proxy is given the absolute URL in the request line, so the logged path is the
  // full URL.
  EXPECT_EQ(through[0].path, server.url("/via-proxy"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, "p");
  clear_proxy_environment();

  struct Row {
    const char* what;
    std::vector<std::pair<const char*, std::string>> env;
    bool proxied;
  };
  // proxied is the expected growth of the proxy's log for a plain http request. The no_proxy rows
  // set a proxy as well, so a direct connection shows the bypass list at work.
  const Row rows[] = {
      {"ALL_PROXY", {{"ALL_PROXY", proxy_url}}, true},
      {"all_proxy", {{"all_proxy", proxy_url}}, true},
      {"https_proxy only for https", {{"https_proxy", proxy_url}}, false},
      {"no_proxy host", {{"http_proxy", proxy_url}, {"no_proxy", "127.0.0.1"}}, false},
      {"NO_PROXY list", {{"http_proxy", proxy_url}, {"NO_PROXY", "example.com,127.0.0.1"}}, false},
      {"no_proxy other host", {{"http_proxy", proxy_url}, {"no_proxy", "example.com"}}, true},
      {"NO_PROXY everything", {{"ALL_PROXY", proxy_url}, {"NO_PROXY", "*"}}, false},
      // Upper-case HTTP_PROXY can be set by a request header under CGI: never read.
      {"HTTP_PROXY ignored", {{"HTTP_PROXY", proxy_url}}, false},
  };
  for (const Row& row : rows) {
    for (const auto& [name, value] : row.env) setenv(name, value.c_str(), 1);
    const std::size_t before = proxy.requests().size();
    const Response rr = perform(post(server.url("/row"), "r"));
    EXPECT_EQ(rr.outcome, Outcome::Ok) << row.what << ": " << rr.error;
    EXPECT_EQ(proxy.requests().size() - before, row.proxied ? 1u : 0u) << row.what;
    clear_proxy_environment();
  }
  // Proxied or direct, each request reaches the server: 1 from above plus 8 rows makes 9.
  EXPECT_EQ(server.requests().size(), 1u + std::size(rows));
}

TEST_F(AsyncClientTest, HttpsThroughAConnectProxy) {
  const auto& pki = test_pki();
  ASSERT_TRUE(pki.ok);
  testing::trust_additionally(pki.ca_a_pem);
  make_client(AsyncClient::kDefaultMaxBody);
  LoopbackServer server("https", pki.leaf_a_cert, pki.leaf_a_key);
  LoopbackServer proxy("proxy");
  setenv("https_proxy", ("http://" + proxy.address()).c_str(), 1);
  const Response r = perform(post(server.url("/tunnel"), "t"));
  ASSERT_EQ(r.outcome, Outcome::Ok) << r.error;
  const auto through = proxy.requests();
  ASSERT_EQ(through.size(), 1u);
  EXPECT_EQ(through[0].method, "CONNECT");
  // For an https URL the proxy sees just the tunnel request, whose target is host and port; the
  // path and body appear only in the server's log.
  EXPECT_EQ(through[0].path, server.address());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, "t");
}

// ---------------------------------------------------------------- blocking fetch

class BlockingFetchTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_proxy_environment(); }
  void TearDown() override { testing::forget_trust(); }
};

Request get(const std::string& url) {
  Request r;
  r.url = url;
  r.timeout = 10s;
  return r;
}

TEST_F(BlockingFetchTest, StreamsTheBodyToTheSinkInOrder) {
  LoopbackServer server("http");
  const tls::ClientConfig config = tls::build_client_config();
  for (const char* path : {"/bytes/300000", "/chunked/300000"}) {
    std::string got;
    std::size_t chunks = 0;
    const Response r = fetch(get(server.url(path)), config, [&](std::string_view c) {
      got.append(c);
      ++chunks;
      return true;
    }, 0);
    ASSERT_EQ(r.outcome, Outcome::Ok) << path << ": " << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(got.size(), 300000u) << path;
    // path[1] is b for /bytes and c for /chunked, which is also the filler letter expected; npos
    // means that no other byte was received.
    EXPECT_EQ(got.find_first_not_of(path[1] == 'b' ? 'b' : 'c'), std::string::npos);
    // libcurl passes at most 16 KiB per call by default, so 300000 bytes need at least 19.
    EXPECT_GT(chunks, 1u) << "streamed, not delivered whole";
  }
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].method, "GET");
}

TEST_F(BlockingFetchTest, CapStatusTimeoutAndStoppedSink) {
  LoopbackServer server("http");
  const tls::ClientConfig config = tls::build_client_config();
  struct Row {
    const char* what;
    std::string path;
    std::size_t cap;
    std::chrono::milliseconds timeout;
    bool sink_accepts;
    Outcome outcome;
    long status;
    std::size_t delivered_at_most;
  };
  // With a cap of 4096, an announced 4097 is refused before the sink sees anything, while the
  // chunked body may deliver up to the cap. A 404 is Ok with nothing delivered, as error bodies
  // are withheld. The refusing sink has already counted its first chunk, hence a bound of 1000 and
  // not 0.
  const Row rows[] = {
      {"at the cap", "/bytes/4096", 4096, 10000ms, true, Outcome::Ok, 200, 4096},
      {"announced above the cap", "/bytes/4097", 4096, 10000ms, true, Outcome::TooLarge, 0, 0},
      {"streamed above the cap", "/chunked/100000", 4096, 10000ms, true, Outcome::TooLarge, 0, 4096},
      {"error status", "/status/404", 0, 10000ms, true, Outcome::Ok, 404, 0},
      {"slow server", "/slow/5000", 0, 300ms, true, Outcome::TimedOut, 0, 0},
      {"sink stops", "/bytes/1000", 0, 10000ms, false, Outcome::Cancelled, 0, 1000},
  };
  for (const Row& row : rows) {
    Request req = get(server.url(row.path));
    req.timeout = row.timeout;
    std::size_t delivered = 0;
    const Response r = fetch(req, config, [&](std::string_view c) {
      delivered += c.size();
      return row.sink_accepts;
    }, row.cap);
    EXPECT_EQ(r.outcome, row.outcome) << row.what << ": " << r.error;
    EXPECT_EQ(r.status, row.status) << row.what;
    EXPECT_LE(delivered, row.delivered_at_most) << row.what;
  }
}

TEST_F(BlockingFetchTest, HttpsWithTheSharedTlsConfiguration) {
  const auto& pki = test_pki();
  ASSERT_TRUE(pki.ok);
  LoopbackServer server("https", pki.leaf_a_cert, pki.leaf_a_key);
  auto sink = [](std::string_view) { return true; };
  // Without authority A the same request fails. The temporary configuration lives until the end of
  // the full expression, which covers the blocking call that keeps a pointer to it.
  EXPECT_EQ(fetch(get(server.url("/bytes/10")), tls::build_client_config(), sink, 0).outcome, Outcome::Failed);
  testing::trust_additionally(pki.ca_a_pem);
  const Response r = fetch(get(server.url("/bytes/10")), tls::build_client_config(), sink, 0);
  EXPECT_EQ(r.outcome, Outcome::Ok) << r.error;
  EXPECT_EQ(r.status, 200);
}

}  // namespace
}  // namespace qor_http
