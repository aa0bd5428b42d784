/*
 * Starts an HTTPS server as a child process and stops it when the object is destroyed. Parent and
 * child share a temporary directory: the constructor polls one file there for the port, and
 * requested_paths reads the request log back from another. A start that fails adds a non-fatal
 * test failure and leaves the port at 0. The destructor removes the directory after the child has
 * ended.
 */
#include "qor-model-downloader/testing/artifact_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "qor-sdk-telemetry/http/testing/loopback.hpp"

extern char** environ;

namespace qor_model_downloader::testing {

namespace {

using Clock = std::chrono::steady_clock;

// A file that does not exist yet gives an empty string, which the port loop reads as 0.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ArtifactServer::ArtifactServer(const std::string& root, bool trusted) {
  const auto& pki = qor_http::testing::test_pki();
  if (!pki.ok) {
    ADD_FAILURE() << "no test certificates";
    return;
  }
  const std::string dir = qor_http::testing::make_temp_dir();
  log_ = dir + "/requests.jsonl";
  const std::string port_file = dir + "/port";
  const std::vector<std::string> argv = {qor_http::testing::test_python(),
                                         QOR_ARTIFACT_SERVER,
                                         "--root", root,
                                         "--cert", trusted ? pki.leaf_a_cert : pki.leaf_b_cert,
                                         "--key", trusted ? pki.leaf_a_key : pki.leaf_b_key,
                                         "--log", log_,
                                         "--port-file", port_file};
  std::vector<char*> args;
  // args points into the strings of argv, so argv must stay alive and unchanged until the spawn.
  // The cast is needed because posix_spawn takes char* const[].
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // posix_spawn returns the error number itself. pid_ is reset because its value after a failure
  // is unspecified, and the destructor must not signal a stray process.
  if (posix_spawn(&pid_, args[0], &quiet, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&quiet);

  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // Polls every 20 ms for up to 20 seconds, and not at all when the spawn failed.
  while (pid_ > 0 && port_ == 0 && Clock::now() < deadline) {
    port_ = static_cast<std::uint16_t>(std::atoi(slurp(port_file).c_str()));
    if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (port_ == 0) ADD_FAILURE() << "the artifacts server did not start";
}

ArtifactServer::~ArtifactServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  // 0 means the child is still running. After 5 seconds SIGKILL follows, and the blocking waitpid
  // reaps the child so that no zombie is left.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string dir = std::filesystem::path(log_).parent_path();
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

std::string ArtifactServer::base_url(const std::string& prefix) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + prefix;
}

std::vector<std::string> ArtifactServer::requested_paths() const {
  std::vector<std::string> paths;
  std::istringstream lines(slurp(log_));
  std::string line;
  while (std::getline(lines, line)) {
    // With exceptions off, a line that is not valid JSON, such as one still being written, gives a
    // discarded value, which is_string skips.
    const auto path = nlohmann::json::parse(line, nullptr, false);
    if (path.is_string()) paths.push_back(path.get<std::string>());
  }
  return paths;
}

detail::Settings loopback_settings(const std::string& base_url, std::uint64_t model_cap) {
  // Fields not set below keep the values of default_settings.
  detail::Settings s = detail::default_settings();
  s.base_url = base_url;
  s.manifest.timeout = std::chrono::seconds(20);
  s.manifest.connect_timeout = std::chrono::seconds(5);
  s.model.timeout = std::chrono::seconds(30);
  s.model.connect_timeout = std::chrono::seconds(5);
  s.model.max_body = model_cap;
  return s;
}

}  // namespace qor_model_downloader::testing
