/*
 * Tests the downloader in two groups: error texts, temporary names and checksums without a
 * network, then whole downloads from a local HTTPS server. The LoopbackTest fixture gives each
 * test a served directory and a download directory, and starts the server on first use. A test
 * writes files into the served directory, calls fetch(), then examines the result, the target and
 * any temporary files left over. Trust settings, proxy variables, the current directory, resource
 * limits and the temporary name counter belong to the whole process, so tests restore what they
 * change and read the counter instead of assuming its value.
 */
#include "qor-model-downloader/download.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "qor-model-downloader/download_detail.hpp"
#include "qor-model-downloader/testing/artifact_server.hpp"
#include "qor-sdk-telemetry/http/testing/loopback.hpp"
#include "qor-sdk-telemetry/http/testing/trust_for_tests.hpp"
#include "testing/support/support.hpp"

namespace qor_model_downloader {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// SHA-256 test vectors of FIPS 180-2: "abc", one million 'a', and no bytes.
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Digest of kMillionA, the body that stands for a good model file throughout.
constexpr const char* kMillionADigest = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Large enough to need many reads: with full chunks of 8192 bytes it takes 122 of them plus a last
// one of 576 bytes.
const std::string kMillionA(1000000, 'a');
// Must agree with the default "v7" of manifest_for(), or lookups end in a missing version.
constexpr std::uint32_t kVersion = 7;

// A file that cannot be opened reads as an empty string, so a comparison with real content fails
// instead of throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of the statement, before the
  // server or the downloader opens the file. Existing content is replaced.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string upper(std::string s) {
  // The inner cast is needed because std::toupper is undefined for negative values other than EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::vector<fs::path> temp_files_in(const fs::path& dir) {
  std::vector<fs::path> found;
  // With an error_code, a directory that does not exist gives an empty list. Rows that fail before
  // the directory is created depend on this.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".download") found.push_back(e.path());
  }
  return found;
}

std::string manifest_for(const std::string& file, const std::string& filename, const std::string& checksum,
                         const std::string& version = "v7") {
  return R"({"models": {"m": {"versions": {")" + version + R"(": {"file": ")" + file + R"(", "filename": ")" +
         filename + R"(", "checksum": ")" + checksum + R"("}}}}})";
}

// ---------------------------------------------------------------------------------------
// Without network

TEST(DownloadErrorTest, EachKindShowsItsText) {
  // The texts are compared whole because callers show them unchanged. The version number appears
  // in just one of them.
  const std::pair<Error, std::string> cases[] = {
      {Error::io("No such file or directory (os error 2)"), "I/O error: No such file or directory (os error 2)"},
      {Error::manifest_download("http status: 404"), "Failed to download manifest: http status: 404"},
      {Error::manifest_parse("trailing characters at line 1 column 3"),
       "Failed to parse manifest: trailing characters at line 1 column 3"},
      {Error::model_not_found("vextal-l-16khz"), "Model `vextal-l-16khz` not found in manifest"},
      {Error::missing_compatible_version("vextal-l-16khz", 7), "Model `vextal-l-16khz` missing compatible version v7"},
      {Error::model_file_download("http status: 500"), "Failed to download model file: http status: 500"},
      {Error::checksum_mismatch(), "Checksum mismatch for downloaded model"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

TEST(TempPathTest, SiblingNamedByProcessAndCounter) {
  const fs::path target = "/models/dir/m.qormodel";
  const fs::path first = temp_path_for(target);
  const fs::path second = temp_path_for(target);
  // The same parent directory is what lets the later rename stay within one directory.
  EXPECT_EQ(first.parent_path(), target.parent_path());
  const std::string prefix = "m.qormodel." + std::to_string(getpid()) + ".";
  ASSERT_THAT(first.filename().string(), StartsWith(prefix));
  ASSERT_THAT(second.filename().string(), StartsWith(prefix));
  const auto counter = [&](const fs::path& p) {
    const std::string name = p.filename().string();
    EXPECT_THAT(name, ::testing::EndsWith(".download"));
    // Cuts out the digits between the prefix and the 9 characters of ".download". For
    // "m.qormodel.42.5.download" the prefix has 14 characters and the whole name 24, which leaves
    // the one digit "5".
    return std::stoull(name.substr(prefix.size(), name.size() - prefix.size() - 9));
  };
  // Only the difference is tested, since earlier tests in the process may have taken values. It is
  // exactly 1 because no other thread asks for a name here.
  EXPECT_EQ(counter(second), counter(first) + 1);

  // A bare file name has no parent, so its temporary name stays relative to the current directory.
  EXPECT_EQ(temp_path_for("m.qormodel").parent_path(), fs::path());
  // A target without a final component keeps its directory and an empty name part.
  EXPECT_THAT(temp_path_for("dir/").string(), StartsWith("dir/." + std::to_string(getpid()) + "."));
}

TEST(TempPathTest, FirstNameOfAProcessHasCounterZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, counter untouched
  EXPECT_EXIT(
      {
        const std::string expected = "m.qormodel." + std::to_string(getpid()) + ".0.download";
        std::_Exit(temp_path_for("/d/m.qormodel") == fs::path("/d") / expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// One row: the file's bytes, the checksum text to compare with, and whether the two should match.
struct ChecksumCase {
  const char* name;
  std::string content;
  std::string expected;
  bool matches;
};

class ChecksumTest : public ::testing::TestWithParam<ChecksumCase> {};

// The call must succeed in every row: a malformed checksum is a plain mismatch and not an error.
TEST_P(ChecksumTest, ComparesTheRenderedDigest) {
  const fs::path file = fs::path(testing_support::fresh_dir("checksum")) / "f";
  write_file(file, GetParam().content);
  const auto result = checksum_matches(file, GetParam().expected);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result.value(), GetParam().matches);
}

// The first four rows match, among them an upper-case digest and a file without bytes. The rest
// differ in content or in the form of the checksum: 63 or 65 digits, a leading space and an empty
// text are all refused, which shows that nothing is trimmed, padded or treated as "no check
// wanted".
INSTANTIATE_TEST_SUITE_P(
    Digests, ChecksumTest,
    ::testing::Values(ChecksumCase{"Abc", "abc", kAbcDigest, true},
                      ChecksumCase{"UpperCase", "abc", upper(kAbcDigest), true},
                      ChecksumCase{"Empty", "", kEmptyDigest, true},
                      ChecksumCase{"ManyChunks", kMillionA, kMillionADigest, true},
                      ChecksumCase{"OtherBytes", "abd", kAbcDigest, false},
                      ChecksumCase{"SixtyThreeDigits", "abc", std::string(kAbcDigest).substr(0, 63), false},
                      ChecksumCase{"SixtyFiveDigits", "abc", std::string(kAbcDigest) + "0", false},
                      ChecksumCase{"SpaceAround", "abc", " " + std::string(kAbcDigest), false},
                      ChecksumCase{"NoDigits", "abc", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Both a missing file and a directory must give an Error. If either came back as false, the
// downloader would take it for a stale file and try to replace it.
TEST(ChecksumTest, UnreadableFileIsAnIoError) {
  const fs::path dir = testing_support::fresh_dir("checksum_missing");
  const auto missing = checksum_matches(dir / "none", kAbcDigest);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "I/O error: No such file or directory (os error 2)");
  const auto directory = checksum_matches(dir, kAbcDigest);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().text(), "I/O error: Is a directory (os error 21)");
}

// ---------------------------------------------------------------------------------------
// Against the loopback artifacts host

constexpr const char* kProxyVariables[] = {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy",
                                           "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};

// Trusts the test authority A, and starts every test with no proxy variable set.
class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kProxyVariables) {
      // The value is copied into saved_ before unsetenv, which may invalidate the pointer. A
      // variable set to the empty string is saved as well, since getenv returns null only for an
      // absent one.
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      unsetenv(name);
    }
    const auto& pki = qor_http::testing::test_pki();
    // A fatal failure in SetUp keeps the test body from running without certificates.
    ASSERT_TRUE(pki.ok);
    qor_http::testing::trust_additionally(pki.ca_a_pem);
    // root_ is what the server offers and work_ is where downloads go. Keeping them apart means
    // that a file found in work_ got there through the downloader or the test itself.
    root_ = testing_support::fresh_dir(std::string("dl_root_") +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    work_ = testing_support::fresh_dir(std::string("dl_work_") +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  // Clears all the names first and then restores the saved ones. Restoring alone would leave
  // behind variables that a test set and that were absent at the start.
  void TearDown() override {
    qor_http::testing::forget_trust();
    for (const char* name : kProxyVariables) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

  // Starts the server on the first call and returns the same one afterwards. There is no lock, so
  // the first call must happen before a test starts its threads.
  testing::ArtifactServer& server() {
    if (!server_) server_.emplace(root_.string());
    return *server_;
  }
  // Can be called again for the same name while the server runs; the manifest size test swaps its
  // manifest this way between two fetches.
  void serve(const std::string& name, const std::string& bytes) { write_file(root_ / name, bytes); }

  // The prefix becomes part of the base address, so it applies to the manifest and to the model
  // file alike. The default cap, 1 << 24 or 16777216 bytes, is well above the 1000000 bytes of the
  // payload.
  qor_common::Result<fs::path, Error> fetch(const std::string& model_id, const fs::path& dir,
                                            const std::string& prefix = "", std::uint64_t cap = 1 << 24) {
    return detail::download_with(testing::loopback_settings(server().base_url(prefix), cap), model_id, dir,
                                 kVersion);
  }

  fs::path root_, work_;
  // Empty until server() is called, so tests that never need this server do not start it.
  std::optional<testing::ArtifactServer> server_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

// What is on disk before the call. StaleTarget and ValidTarget differ only in content;
// TargetDirectory puts a directory where the file should go, and ParentIsAFile blocks the creation
// of the download directory.
enum class Before { Nothing, StaleTarget, ValidTarget, TargetDirectory, ParentIsAFile };
// What must be at the target path after the call, whether it succeeded or failed.
enum class After { NoTarget, ModelTarget, StaleTarget, TargetDirectory };

// One download with its starting state and its expected end. The defaults describe a call that
// creates the directory but leaves no target and no temporary file, so a row names only what
// differs. An empty text means success, and such a row has to set after itself.
struct StepCase {
  const char* name;
  std::string manifest;  // "{TARGET_HEX}" stands for the target path in hexadecimal
  std::string model_id = "m";
  std::string prefix{};  // of the base address
  std::uint64_t cap = 1 << 24;
  Before before = Before::Nothing;
  std::string text{};  // expected error text, "" for success
  bool text_is_prefix = false;
  After after = After::NoTarget;
  std::size_t temp_files = 0;  // left in the download directory
  // False for failures that happen before create_directories(), which is how a row shows at which
  // step the call stopped.
  bool dir_created = true;
};

class DownloadStepTest : public LoopbackTest, public ::testing::WithParamInterface<StepCase> {};

// Lets a whole path travel as one segment of a request address, since the digits contain no slash.
std::string hex(const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {kHex[c >> 4], kHex[c & 0x0F]};
  return out;
}

// Each row runs one download and then compares the returned path or error text, the target, the
// directory and the leftover temporary files.
TEST_P(DownloadStepTest, EndsWithTheStatedFilesAndText) {
  const StepCase& row = GetParam();
  serve("payload.bin", kMillionA);
  serve("abc.bin", "abc");
  // Neither level exists at first, so a fresh download also shows that parents are created.
  const fs::path dir = work_ / "models" / "nested";
  const fs::path target = dir / "m.bin";
  std::string manifest = row.manifest;
  if (const auto at = manifest.find("{TARGET_HEX}"); at != std::string::npos) {
    // 12 is the length of "{TARGET_HEX}". The path is known only now, because it depends on the
    // directory made for this test.
    manifest.replace(at, 12, hex(target.string()));
  }
  serve("manifest.json", manifest);

  fs::path download_dir = dir;
  switch (row.before) {
    case Before::Nothing: break;
    case Before::StaleTarget: fs::create_directories(dir), write_file(target, "stale"); break;
    case Before::ValidTarget: fs::create_directories(dir), write_file(target, kMillionA); break;
    case Before::TargetDirectory: fs::create_directories(target); break;
    // "models" is a regular file here, so "models/nested" cannot be created and the call ends with
    // error 20.
    case Before::ParentIsAFile:
      write_file(work_ / "models", "a file");
      download_dir = work_ / "models" / "nested";
      break;
  }

  const auto result = fetch(row.model_id, download_dir, row.prefix, row.cap);
  if (row.text.empty()) {
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(result.value(), target);
  } else {
    ASSERT_FALSE(result.ok());
    // The rest of such a message comes from the transport and may vary. The size check still
    // demands that some detail follows the fixed part.
    if (row.text_is_prefix) {
      EXPECT_THAT(result.error().text(), StartsWith(row.text));
      EXPECT_GT(result.error().text().size(), row.text.size());
    } else {
      EXPECT_EQ(result.error().text(), row.text);
    }
  }

  switch (row.after) {
    // symlink_status does not follow links, so even a dangling link at the target would fail this
    // test.
    case After::NoTarget: EXPECT_FALSE(fs::exists(fs::symlink_status(target))); break;
    case After::ModelTarget: EXPECT_EQ(read_file(target), kMillionA); break;
    case After::StaleTarget: EXPECT_EQ(read_file(target), "stale"); break;
    case After::TargetDirectory: EXPECT_TRUE(fs::is_directory(target)); break;
  }
  // Skipped for ParentIsAFile: the directory cannot exist there, while the row keeps the default
  // dir_created of true.
  if (row.before != Before::ParentIsAFile) {
    EXPECT_EQ(fs::is_directory(dir), row.dir_created);
    const auto temps = temp_files_in(dir);
    // Fatal, so a wrong number of files is reported before their contents are compared.
    ASSERT_EQ(temps.size(), row.temp_files);
    // A temporary file left behind holds what was received.
    for (const auto& t : temps) EXPECT_EQ(read_file(t), kMillionA);
  }
}

// The entry that leads to a successful download of kMillionA as "m.bin". Rows use it when the
// fault lies elsewhere, such as in the address, the cap or the disk.
const std::string kGood = manifest_for("payload.bin", "m.bin", kMillionADigest);

// The rows roughly follow the order of the steps in download_with(). Prefixes such as
// "status/404/" or "drop/" in an address choose how the server behaves. The row served as text
// also writes its version entry as an array in the order file, file name, checksum, so that form
// must parse too. Of the two cap rows, one is refused at 1000 bytes and the other, an endless
// body, at 1 << 20 or 1048576. In the last row a directory appears at the target during the
// transfer, so the finished temporary file stays.
INSTANTIATE_TEST_SUITE_P(
    Steps, DownloadStepTest,
    ::testing::Values(
        StepCase{.name = "FreshDownloadIntoNewDirectories", .manifest = kGood, .after = After::ModelTarget},
        StepCase{.name = "UpperCaseChecksum", .manifest = manifest_for("payload.bin", "m.bin", upper(kMillionADigest)),
                 .after = After::ModelTarget},
        StepCase{.name = "StaleTargetIsReplaced", .manifest = kGood, .before = Before::StaleTarget,
                 .after = After::ModelTarget},
        StepCase{.name = "RedirectToHttpsIsFollowed", .manifest = manifest_for("redirect/payload.bin", "m.bin",
                                                                               kMillionADigest),
                 .after = After::ModelTarget},
        StepCase{.name = "ManifestNotFound", .manifest = kGood, .prefix = "status/404/",
                 .text = "Failed to download manifest: http status: 404", .dir_created = false},
        StepCase{.name = "ManifestServerError", .manifest = kGood, .prefix = "status/503/",
                 .text = "Failed to download manifest: http status: 503", .dir_created = false},
        StepCase{.name = "ManifestNotUtf8", .manifest = R"({"models": {}, "note": "caf)" "\xE9" R"("})",
                 .text = "Failed to download manifest: the response body is not valid UTF-8", .dir_created = false},
        StepCase{.name = "ManifestNotUtf8ServedAsText",
                 .manifest = R"({"note": "caf)" "\xE9" R"(", "models": {"m": {"versions": {"v7": ["payload.bin",
                                "m.bin", ")" + std::string(kMillionADigest) + R"("]}}}})",
                 .prefix = "text/", .after = After::ModelTarget},
        StepCase{.name = "ManifestDoesNotParse", .manifest = "{}",
                 .text = "Failed to parse manifest: missing field `models` at line 1 column 2", .dir_created = false},
        StepCase{.name = "ModelNotInManifest", .manifest = kGood, .model_id = "vextal-l-16khz",
                 .text = "Model `vextal-l-16khz` not found in manifest", .dir_created = false},
        StepCase{.name = "ModelIdIsCaseSensitive", .manifest = kGood, .model_id = "M",
                 .text = "Model `M` not found in manifest", .dir_created = false},
        StepCase{.name = "NoCompatibleVersion", .manifest = manifest_for("payload.bin", "m.bin", kMillionADigest, "v6"),
                 .text = "Model `m` missing compatible version v7", .dir_created = false},
        StepCase{.name = "FileNameWithParent", .manifest = manifest_for("payload.bin", "../m.bin", kMillionADigest),
                 .text = R"(Failed to parse manifest: the file name "../m.bin" of model `m` is not a plain file name)",
                 .dir_created = false},
        StepCase{.name = "FileNameAbsolute", .manifest = manifest_for("payload.bin", "/tmp/m.bin", kMillionADigest),
                 .text = R"(Failed to parse manifest: the file name "/tmp/m.bin" of model `m` is not a plain file name)",
                 .dir_created = false},
        StepCase{.name = "FileNameDotDot", .manifest = manifest_for("payload.bin", "..", kMillionADigest),
                 .text = R"(Failed to parse manifest: the file name ".." of model `m` is not a plain file name)",
                 .dir_created = false},
        StepCase{.name = "FileNameDot", .manifest = manifest_for("payload.bin", ".", kMillionADigest),
                 .text = R"(Failed to parse manifest: the file name "." of model `m` is not a plain file name)",
                 .dir_created = false},
        StepCase{.name = "FileNameEmpty", .manifest = manifest_for("payload.bin", "", kMillionADigest),
                 .text = R"(Failed to parse manifest: the file name "" of model `m` is not a plain file name)",
                 .dir_created = false},
        StepCase{.name = "FileNameWithNul", .manifest = manifest_for("payload.bin", R"(m.bin\u0000x)", kMillionADigest),
                 .text = R"(Failed to parse manifest: the file name "m.bin\x00x" of model `m` is not a plain file name)",
                 .dir_created = false},
        StepCase{.name = "DirectoryCannotBeCreated", .manifest = kGood, .before = Before::ParentIsAFile,
                 .text = "I/O error: Not a directory (os error 20)"},
        StepCase{.name = "ExistingTargetUnreadable", .manifest = kGood, .before = Before::TargetDirectory,
                 .text = "I/O error: Is a directory (os error 21)", .after = After::TargetDirectory},
        StepCase{.name = "ModelFileNotFound", .manifest = manifest_for("status/404/payload.bin", "m.bin",
                                                                       kMillionADigest),
                 .text = "Failed to download model file: http status: 404"},
        StepCase{.name = "ModelBodyCutShort", .manifest = manifest_for("drop/payload.bin", "m.bin", kMillionADigest),
                 .text = "Failed to download model file: ", .text_is_prefix = true},
        // Refused before any connection: the transport does not speak plain http here.
        StepCase{.name = "RedirectToHttpIsRefused", .manifest = manifest_for("redirect-http/payload.bin", "m.bin",
                                                                             kMillionADigest),
                 .text = "Failed to download model file: Protocol \"http\" not supported", .text_is_prefix = true},
        StepCase{.name = "ModelAnnouncedOverTheCap", .manifest = kGood, .cap = 1000,
                 .text = "Failed to download model file: the response body is larger than request limit: 1000"},
        StepCase{.name = "EndlessModelStopsAtTheCap", .manifest = manifest_for("endless/x", "m.bin", kMillionADigest),
                 .cap = 1 << 20,
                 .text = "Failed to download model file: the response body is larger than request limit: 1048576"},
        StepCase{.name = "ChecksumDiffers", .manifest = manifest_for("payload.bin", "m.bin", kAbcDigest),
                 .text = "Checksum mismatch for downloaded model"},
        StepCase{.name = "StaleTargetKeptOnMismatch", .manifest = manifest_for("payload.bin", "m.bin", kAbcDigest),
                 .before = Before::StaleTarget, .text = "Checksum mismatch for downloaded model",
                 .after = After::StaleTarget},
        StepCase{.name = "ChecksumOneDigitShort",
                 .manifest = manifest_for("payload.bin", "m.bin", std::string(kMillionADigest).substr(0, 63)),
                 .text = "Checksum mismatch for downloaded model"},
        StepCase{.name = "TargetUnreadableAfterTheTransfer",
                 .manifest = manifest_for("plant-dir/{TARGET_HEX}/payload.bin", "m.bin", kMillionADigest),
                 .text = "I/O error: Is a directory (os error 21)", .after = After::TargetDirectory,
                 .temp_files = 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoopbackTest, ValidTargetIsKeptAfterTheManifestAlone) {
  serve("manifest.json", kGood);
  const fs::path target = work_ / "m.bin";
  write_file(target, kMillionA);
  // An equal time afterwards shows that the file was not rewritten with the same bytes.
  const auto before = fs::last_write_time(target);
  const auto result = fetch("m", work_);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result.value(), target);
  EXPECT_EQ(fs::last_write_time(target), before);
  // The list holds the manifest alone, so the model file was not requested.
  EXPECT_EQ(server().requested_paths(), std::vector<std::string>{"/manifest.json"});
}

// The checksum comes from the manifest, so a correct file on disk does not make the call succeed
// offline. The file must still survive the failure.
TEST_F(LoopbackTest, WithoutTheHostAValidTargetIsNotEnough) {
  write_file(work_ / "m.bin", kMillionA);
  // A port that was just free and is closed again.
  std::uint16_t closed_port = 0;
  {
    // The inner block destroys this server before the download begins, which leaves its port
    // without a listener.
    testing::ArtifactServer gone(root_.string());
    closed_port = gone.port();
  }
  const auto result = detail::download_with(
      testing::loopback_settings("https://127.0.0.1:" + std::to_string(closed_port) + "/"), "m", work_, kVersion);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().text(), StartsWith("Failed to download manifest: "));
  EXPECT_EQ(read_file(work_ / "m.bin"), kMillionA);
}

TEST_F(LoopbackTest, UntrustedServerIsRefused) {
  serve("manifest.json", kGood);
  // A separate server, because the one from server() uses a certificate that the fixture trusts.
  testing::ArtifactServer untrusted(root_.string(), /*trusted=*/false);
  const auto result = detail::download_with(testing::loopback_settings(untrusted.base_url()), "m", work_, kVersion);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().text(), StartsWith("Failed to download manifest: SSL certificate problem"));
  // No path was requested, so the connection failed at the certificate and nothing was asked of
  // the server.
  EXPECT_TRUE(untrusted.requested_paths().empty());
}

TEST_F(LoopbackTest, ManifestCapIsTenMebibytes) {
  const std::string body = R"({"models": {}})";
  // Pads the JSON with trailing spaces, which are legal there. The body has 14 characters, so
  // 10485746 spaces bring it to exactly 10485760 bytes.
  serve("manifest.json", body + std::string(detail::kMaxManifestBytes - body.size(), ' '));
  const auto at_cap = fetch("m", work_);
  ASSERT_FALSE(at_cap.ok());
  // This error comes from the lookup after parsing, so a manifest of exactly the cap was accepted
  // in full.
  EXPECT_EQ(at_cap.error().text(), "Model `m` not found in manifest");

  // One byte more than the cap, and the failure moves to the download step.
  serve("manifest.json", body + std::string(detail::kMaxManifestBytes - body.size() + 1, ' '));
  const auto over = fetch("m", work_);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(),
            "Failed to download manifest: the response body is larger than request limit: 10485760");
}

TEST_F(LoopbackTest, PlantedNamesAreNeitherFollowedNorOverwritten) {
  serve("payload.bin", kMillionA);
  serve("manifest.json", kGood);
  const fs::path target = work_ / "m.bin";
  const fs::path victim = work_ / "victim";
  write_file(victim, "victim");
  // The counter value that this call takes tells the names the download takes next.
  const std::string taken = temp_path_for(target).filename().string();
  // Finds the dot in front of the counter by searching back from just before ".download". For
  // "m.bin.42.5.download", 19 characters long, the search starts at index 9 and stops at index 8,
  // which gives "m.bin.42.".
  const std::string stem = taken.substr(0, taken.rfind('.', taken.size() - 10) + 1);
  // stoull stops at the first character that is not a digit, so "5.download" gives 5.
  const std::uint64_t n = std::stoull(taken.substr(stem.size()));
  // The next two names are occupied, one by a link and one by a regular file. The download has to
  // pass over both and use n + 3.
  const fs::path link = work_ / (stem + std::to_string(n + 1) + ".download");
  const fs::path planted = work_ / (stem + std::to_string(n + 2) + ".download");
  fs::create_symlink(victim, link);
  write_file(planted, "planted");

  const auto result = fetch("m", work_);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(read_file(target), kMillionA);
  // Had the link been followed, the model would have been written into this file.
  EXPECT_EQ(read_file(victim), "victim");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(planted), "planted");
  EXPECT_EQ(temp_files_in(work_).size(), 2u);  // only the planted ones
}

// Limits the size of files this process may write, so that the download fails in the middle of the
// body just as it would on a full disk.
TEST_F(LoopbackTest, FailedWriteLeavesThePartialTemporaryFile) {
  serve("payload.bin", kMillionA);
  serve("manifest.json", kGood);
  server();  // started before the limit, so that it does not inherit it
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process. When it is ignored, the write fails with error 27 and the
  // downloader can report it.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so an ordinary process may raise it again afterwards.
  small.rlim_cur = 65536;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto result = fetch("m", work_);
  // Limit and handler are restored before the first assertion, because a fatal one returns at once
  // and later tests would inherit the limit.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "I/O error: File too large (os error 27)");
  EXPECT_FALSE(fs::exists(work_ / "m.bin"));
  const auto temps = temp_files_in(work_);
  ASSERT_EQ(temps.size(), 1u);
  const std::string partial = read_file(temps[0]);
  // The file was filled up to the limit of 65536 bytes before a write failed, and what it holds is
  // the unaltered start of the body.
  EXPECT_EQ(partial.size(), 65536u);
  EXPECT_EQ(partial, kMillionA.substr(0, partial.size()));
}

// The result stays relative: it is "m.bin" and not a path through work_. The file itself is looked
// up through work_ because the current directory has been changed back by then.
TEST_F(LoopbackTest, EmptyDirectoryMeansTheCurrentOne) {
  serve("payload.bin", kMillionA);
  serve("manifest.json", kGood);
  const fs::path cwd = fs::current_path();
  fs::current_path(work_);
  const auto result = fetch("m", "");
  // Put back before the assertions, so that a failure cannot leave later tests in another
  // directory.
  fs::current_path(cwd);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result.value(), fs::path("m.bin"));
  EXPECT_EQ(read_file(work_ / "m.bin"), kMillionA);
}

// ---------------------------------------------------------------------------------------
// Proxies

struct ProxyCase {
  const char* name;
  // Set in the order given. Rows list variables against their precedence, so a choice by order of
  // setting would fail.
  std::vector<std::pair<const char*, const char*>> environment;
  // The expected choice, exactly as written in the variable; empty when there is none.
  std::string proxy;
};

class ProxyChoiceTest : public LoopbackTest, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(ProxyChoiceTest, FirstUsableVariableInOrder) {
  // SetUp has removed the proxy variables of the surrounding environment, so these are the only
  // ones in effect.
  for (const auto& [name, value] : GetParam().environment) setenv(name, value, 1);
  EXPECT_EQ(detail::proxy_from_environment(), GetParam().proxy);
}

// Upper case goes before lower case, and ALL_PROXY before HTTPS_PROXY before HTTP_PROXY. A value
// without a scheme, "h:3128", is accepted and returned as it is. An unsupported scheme, a missing
// host, a space in the host or an empty value does not end the search; the next variable gets its
// turn.
INSTANTIATE_TEST_SUITE_P(
    Environment, ProxyChoiceTest,
    ::testing::Values(
        ProxyCase{"None", {}, ""},
        ProxyCase{"AllProxyFirst", {{"http_proxy", "http://h:1"}, {"HTTPS_PROXY", "http://s:1"}, {"ALL_PROXY", "http://a:1"}},
                  "http://a:1"},
        ProxyCase{"UpperBeforeLower", {{"all_proxy", "http://l:1"}, {"ALL_PROXY", "http://u:1"}}, "http://u:1"},
        ProxyCase{"HttpsBeforeHttp", {{"HTTP_PROXY", "http://h:1"}, {"https_proxy", "http://s:1"}}, "http://s:1"},
        ProxyCase{"HttpProxyAlone", {{"http_proxy", "h:3128"}}, "h:3128"},
        ProxyCase{"UnusableIsPassedOver",
                  {{"ALL_PROXY", "ftp://a:1"}, {"all_proxy", "http://"}, {"HTTPS_PROXY", "http://bad host:1"},
                   {"https_proxy", "socks5h://s:1080"}},
                  "socks5h://s:1080"},
        ProxyCase{"EmptyIsPassedOver", {{"ALL_PROXY", ""}, {"HTTP_PROXY", "http://h:1"}}, "http://h:1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoopbackTest, DownloadGoesThroughTheProxyOfTheEnvironment) {
  serve("payload.bin", kMillionA);
  serve("manifest.json", kGood);
  qor_http::testing::LoopbackServer proxy("proxy");
  const std::string dead = "http://127.0.0.1:1";
  setenv("ALL_PROXY", ("http://" + proxy.address()).c_str(), 1);
  // Points at a port where no proxy is expected, so the download can succeed only if ALL_PROXY
  // wins.
  setenv("HTTPS_PROXY", dead.c_str(), 1);
  const auto through = fetch("m", work_);
  ASSERT_TRUE(through.ok()) << through.error().text();
  // Two tunnels are awaited, one for the manifest and one for the model file. The time limit turns
  // a missing one into a failure instead of a hang.
  ASSERT_TRUE(proxy.wait_for_requests(2, std::chrono::seconds(5)));
  const auto tunnels = proxy.requests();
  // CONNECT names only host and port: the proxy passes the encrypted connection on and does not
  // see the path.
  EXPECT_EQ(tunnels[0].method, "CONNECT");
  EXPECT_EQ(tunnels[0].path, "127.0.0.1:" + std::to_string(server().port()));

  // Hosts listed in NO_PROXY are reached directly; without it the dead proxy fails.
  setenv("ALL_PROXY", dead.c_str(), 1);
  // Without this the later fetches would find a valid target and request only the manifest.
  fs::remove(work_ / "m.bin");
  const auto refused = fetch("m", work_);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().text(), StartsWith("Failed to download manifest: "));
  setenv("NO_PROXY", "127.0.0.1", 1);
  const auto direct = fetch("m", work_);
  ASSERT_TRUE(direct.ok()) << direct.error().text();
  EXPECT_EQ(read_file(work_ / "m.bin"), kMillionA);
  // The count is unchanged, so neither of the last two calls went through the working proxy.
  EXPECT_EQ(proxy.requests().size(), tunnels.size());
}

// ---------------------------------------------------------------------------------------
// Concurrent downloads of one model

TEST_F(LoopbackTest, ThreadedDownloadsOfOneModelEndWithOneValidFile) {
  serve("payload.bin", kMillionA);
  serve("manifest.json", kGood);
  // Built before the threads start, because server() creates the server without a lock. The
  // threads only read the settings.
  const detail::Settings settings = testing::loopback_settings(server().base_url());
  constexpr int kCalls = 4;
  // Sized in advance so that each thread fills its own slot and the vector never reallocates. The
  // optional leaves a slot empty until its call has returned.
  std::vector<std::optional<qor_common::Result<fs::path, Error>>> results(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    // i is captured by value: by reference, a thread could see a later index or a variable that is
    // gone.
    threads.emplace_back([&, i] { results[i].emplace(detail::download_with(settings, "m", work_, kVersion)); });
  }
  for (auto& t : threads) t.join();  // each call is bounded by the settings' time limits
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value() && r->ok()) << (r && !r->ok() ? r->error().text() : "");
    // Every call reports the same path, whether it renamed its own file or found that another had
    // finished first.
    EXPECT_EQ(r->value(), work_ / "m.bin");
  }
  EXPECT_EQ(read_file(work_ / "m.bin"), kMillionA);
  // The calls work in separate temporary files, and each one must have been renamed or removed by
  // the end.
  EXPECT_TRUE(temp_files_in(work_).empty());
}

}  // namespace
}  // namespace qor_model_downloader
