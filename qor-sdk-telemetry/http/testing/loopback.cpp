/*
 * Runs helper programs as child processes for tests and reads back what they leave behind. A
 * server object spawns the Python script, learns its port from the first line of the child's
 * stdout, and later rereads a log file in its own temporary directory to list the requests. The
 * certificate set is made by running openssl through the same spawn-and-reap pair. Start failures
 * show up as a recorded test failure or as a false ok flag, so a test has to look at these before
 * relying on the result.
 */
#include "qor-sdk-telemetry/http/testing/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

extern char** environ;

namespace qor_http::testing {

namespace {

using Clock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values, so bytes above 0x7F go through unsigned char
    // first.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Collects six bits per character and emits a byte once eight are there; `bits` is the number of
// collected bits minus eight. For "TWE=": T (19) gives bits -2, W (22) gives bits 4 and val 1238,
// and 1238 >> 4 is 77, 'M'; E (4) then yields 97, 'a'.
std::string b64decode(const std::string& in) {
  static const std::string chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    const auto pos = chars.find(c);
    // Padding, or a character outside the alphabet, ends the decoding; leftover bits are dropped.
    if (pos == std::string::npos) break;
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

// Spawns argv with stdout to `out_fd` (or /dev/null when -1) and stderr to /dev/null.
pid_t spawn(const std::vector<std::string>& argv, int out_fd) {
  // The pointers borrow the strings of `argv`, which must outlive the posix_spawn call; the array
  // has to end with a null pointer.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn returns an error number instead of -1, and args[0] is taken as a path without a
  // PATH search.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for `pid` up to `limit`; kills it when it is still running then.
int reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < deadline) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // Death by a signal counts as -1, like a timeout, so a caller can't mistake it for exit status
    // 0.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  // SIGKILL can't be ignored, so this blocking wait ends and leaves no zombie behind.
  waitpid(pid, &status, 0);
  return -1;
}

// A file that can't be opened reads as "", so a log not yet created means no requests.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string LoggedRequest::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return {};
}

// Unlike header(), this tells an absent header (0) from one with an empty value, and reveals
// repeats.
std::size_t LoggedRequest::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const Header& h : headers) n += iequals(h.name, name) ? 1 : 0;
  return n;
}

const char* test_python() { return QOR_TEST_PYTHON; }

std::string make_temp_dir() {
  // mkdtemp replaces the six X's in place, hence a writable string; a failure gives "".
  std::string templ = "/tmp/qor_http_test_XXXXXX";
  const char* made = mkdtemp(templ.data());
  return made != nullptr ? std::string(made) : std::string();
}

int run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  const pid_t pid = spawn(argv, -1);
  if (pid < 0) return -1;
  return reap(pid, limit);
}

LoopbackServer::LoopbackServer(const std::string& mode, const std::string& cert, const std::string& key,
                               const std::string& tls)
    : scheme_(mode == "https" ? "https" : "http"), dir_(make_temp_dir()) {
  log_ = dir_ + "/requests.jsonl";
  std::vector<std::string> argv = {QOR_TEST_PYTHON, QOR_LOOPBACK_SERVER, "--mode", mode, "--log", log_};
  if (!cert.empty()) argv.insert(argv.end(), {"--cert", cert, "--key", key});
  if (!tls.empty()) argv.insert(argv.end(), {"--tls", tls});
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  pid_ = spawn(argv, fds[1]);
  // The parent must drop its copy of the write end: otherwise read() would not see end of file
  // when the child dies early, and the loop would last until the deadline.
  close(fds[1]);
  std::string line;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (pid_ > 0 && Clock::now() < deadline && line.find('\n') == std::string::npos) {
    pollfd p{fds[0], POLLIN, 0};
    // Polling in slices of 100 ms lets the loop recheck the deadline while the child is silent.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[64];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  // atoi stops at the newline and gives 0 for empty or non-numeric text, so 0 stands for a failed
  // start.
  port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
  if (port_ == 0) ADD_FAILURE() << "loopback " << mode << " server did not start";
}

LoopbackServer::~LoopbackServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // A server that ignores SIGTERM for five seconds is killed by reap().
    reap(pid_, std::chrono::seconds(5));
  }
  // The log goes first because rmdir removes nothing but an empty directory.
  std::remove(log_.c_str());
  rmdir(dir_.c_str());
}

std::string LoopbackServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string LoopbackServer::url(const std::string& path) const {
  return scheme_ + "://" + address() + path;
}

std::vector<LoggedRequest> LoopbackServer::requests() const {
  std::vector<LoggedRequest> out;
  std::istringstream lines(read_file(log_));
  std::string line;
  while (std::getline(lines, line)) {
    // With exceptions turned off, a malformed line gives a discarded value instead of throwing.
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;  // a line being written
    LoggedRequest r;
    r.method = j.value("method", "");
    r.path = j.value("path", "");
    // Headers are logged as [name, value] pairs; their order and duplicates are kept.
    for (const auto& h : j["headers"]) r.headers.push_back({h[0].get<std::string>(), h[1].get<std::string>()});
    r.body = b64decode(j.value("body_b64", ""));
    out.push_back(std::move(r));
  }
  return out;
}

bool LoopbackServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (requests().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look catches a request logged during the final sleep, and makes a limit of zero still
  // check once.
  return requests().size() >= count;
}

RefusingPort::RefusingPort() {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The address carries port 0, so bind picks a free port and getsockname reads it back. On
  // failure port_ stays 0, and the destructor closes the socket if there is one.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot reserve a loopback port";
    return;
  }
  port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) close(fd_);
}

std::string RefusingPort::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

const TestPki& test_pki() {
  // A function-local static is initialized once even when several threads call, so they share one
  // set of files.
  static const TestPki pki = [] {
    TestPki p;
    p.dir = make_temp_dir();
    const std::string ext = p.dir + "/leaf.ext";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before openssl reads it. The certificate names an IP address because the URLs here use
    // 127.0.0.1.
    std::ofstream(ext) << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                          "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
    const auto limit = std::chrono::seconds(30);
    bool ok = true;
    for (const char* name : {"a", "b"}) {
      const std::string ca = p.dir + "/ca_" + name;
      const std::string leaf = p.dir + "/leaf_" + name;
      // `ok &&` skips the remaining commands after the first failure.
      ok = ok && run_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca + ".key", "-out",
                              ca + ".pem", "-days", "2", "-subj",
                              std::string("/CN=qor test authority ") + name},
                             limit) == 0;
      ok = ok && run_program({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", leaf + ".key", "-out",
                              leaf + ".csr", "-subj", "/CN=127.0.0.1"},
                             limit) == 0;
      ok = ok && run_program({"/usr/bin/openssl", "x509", "-req", "-in", leaf + ".csr", "-CA", ca + ".pem",
                              "-CAkey", ca + ".key", "-CAcreateserial", "-out", leaf + ".pem", "-days", "2",
                              "-extfile", ext},
                             limit) == 0;
    }
    p.ca_a_file = p.dir + "/ca_a.pem";
    p.ca_b_file = p.dir + "/ca_b.pem";
    p.ca_a_pem = read_file(p.ca_a_file);
    p.leaf_a_cert = p.dir + "/leaf_a.pem";
    p.leaf_a_key = p.dir + "/leaf_a.key";
    p.leaf_b_cert = p.dir + "/leaf_b.pem";
    p.leaf_b_key = p.dir + "/leaf_b.key";
    // The paths are filled in even after a failure, so check `ok` before using them.
    p.ok = ok && !p.ca_a_pem.empty();
    return p;
  }();
  return pki;
}

}  // namespace qor_http::testing
