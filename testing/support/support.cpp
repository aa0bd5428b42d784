/*
 * Gives tests their directories, a way to run Python scripts, .npy reading and writing, a random
 * seed and an aligned byte buffer. The directories come from build-time macros, and both fresh_dir
 * and run_python build on them. The .npy functions let a test pass float arrays to Python and load
 * the results. The two file readers record a file they cannot open as a test failure and return an
 * empty value instead of throwing.
 */
#include "testing/support/support.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

extern char** environ;

namespace testing_support {

std::string source_dir() { return QOR_TEST_SOURCE_DIR; }
std::string binary_dir() { return QOR_TEST_BINARY_DIR; }
std::string python_executable() {
  // A variable that is set but empty counts as unset.
  if (const char* p = std::getenv("QOR_TEST_PYTHON"); p != nullptr && *p != '\0') return p;
  return QOR_TEST_PYTHON;
}

std::string fresh_dir(const std::string& name) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(binary_dir()) / "test-data" / name;
  // Clears what an earlier run left behind. Two tests using the same name would delete each
  // other's files.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

int run_python(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv_s;
  argv_s.push_back(python_executable());
  argv_s.push_back(!script.empty() && script[0] == '/' ? script : source_dir() + "/" + script);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_s, so it must not change from here until the spawn: growing it
  // could move the strings.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  // The source root goes first so that its modules win over inherited ones: with root /src and an
  // inherited value /a, the child gets PYTHONPATH=/src:/a as a single entry.
  std::string pythonpath = "PYTHONPATH=" + source_dir();
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "PYTHONPATH=", 11) == 0) {
      pythonpath += ":";
      pythonpath += *e + 11;
    } else {
      env_s.emplace_back(*e);
    }
  }
  env_s.push_back(pythonpath);
  env_s.emplace_back("OMP_NUM_THREADS=1");
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn does not search PATH, so the interpreter must be given as a path.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  if (!WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

namespace {

// Cuts the raw text of one value out of the header dictionary, or returns an empty string when the
// key is absent. From {'descr': '<f4', 'shape': (2, 3), } the key descr gives '<f4' with its
// quotes, and shape gives (2, 3).
std::string npy_field(const std::string& header, const std::string& key) {
  auto pos = header.find("'" + key + "'");
  if (pos == std::string::npos) return {};
  pos = header.find(':', pos);
  if (pos == std::string::npos) return {};
  ++pos;
  while (pos < header.size() && header[pos] == ' ') ++pos;
  // A tuple contains commas itself, so it is cut at its closing parenthesis instead.
  if (header[pos] == '(') return header.substr(pos, header.find(')', pos) - pos + 1);
  auto end = header.find_first_of(",}", pos);
  return header.substr(pos, end - pos);
}

}  // namespace

NpyArray load_npy(const std::string& path) {
  NpyArray out;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot open " << path;
    return out;
  }
  char magic[6];
  in.read(magic, 6);
  if (std::memcmp(magic, "\x93NUMPY", 6) != 0) {
    ADD_FAILURE() << path << " is not a .npy file";
    return out;
  }
  unsigned char ver[2];
  in.read(reinterpret_cast<char*>(ver), 2);
  std::uint32_t hlen = 0;
  // Format version 1 stores the header length in two little-endian bytes, later versions in four.
  if (ver[0] == 1) {
    unsigned char b[2];
    in.read(reinterpret_cast<char*>(b), 2);
    hlen = b[0] | (b[1] << 8);
  } else {
    unsigned char b[4];
    in.read(reinterpret_cast<char*>(b), 4);
    hlen = b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t(b[3]) << 24);
  }
  std::string header(hlen, '\0');
  in.read(header.data(), hlen);
  const std::string descr = npy_field(header, "descr");
  const std::string fortran = npy_field(header, "fortran_order");
  const std::string shape = npy_field(header, "shape");
  if (fortran.find("False") == std::string::npos) {
    ADD_FAILURE() << path << ": Fortran order is not supported";
    return out;
  }
  std::size_t count = 1;
  {
    // Drops the parentheses. A scalar's () leaves nothing to parse, so count stays 1.
    std::string dims = shape.substr(1, shape.size() - 2);
    std::stringstream ss(dims);
    std::string item;
    while (std::getline(ss, item, ',')) {
      // std::stoull accepts the space after a comma but throws on a blank item.
      if (item.find_first_not_of(' ') == std::string::npos) continue;
      out.shape.push_back(std::stoull(item));
      count *= out.shape.back();
    }
  }
  out.data.resize(count);
  if (descr.find("<f4") != std::string::npos) {
    in.read(reinterpret_cast<char*>(out.data.data()), std::streamsize(count * 4));
  } else if (descr.find("<f8") != std::string::npos) {
    std::vector<double> d(count);
    in.read(reinterpret_cast<char*>(d.data()), std::streamsize(count * 8));
    for (std::size_t i = 0; i < count; ++i) out.data[i] = static_cast<float>(d[i]);
  } else {
    ADD_FAILURE() << path << ": unsupported dtype " << descr;
    out.data.clear();
    return out;
  }
  // A short read sets the stream's fail bit. The array is still returned at full size, with the
  // elements not reached left at zero.
  if (!in) ADD_FAILURE() << path << ": truncated";
  return out;
}

void save_npy(const std::string& path, const std::vector<std::size_t>& shape, const float* data) {
  std::string dims;
  std::size_t count = 1;
  for (auto d : shape) {
    dims += std::to_string(d) + ",";
    count *= d;
  }
  // A Python tuple of one needs its comma: {5} stays "5," while {2, 3} becomes "2,3".
  if (shape.size() > 1) dims.pop_back();
  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + dims + "), }";
  // Ten bytes of magic, version and length come before the header, and a newline ends it. Spaces
  // pad the sum to a multiple of 64: for shape {2, 3} the dictionary has 58 characters, the total
  // is 69, and 59 spaces put the data at offset 128.
  const std::size_t total = 10 + header.size() + 1;
  header.append((64 - total % 64) % 64, ' ');
  header.push_back('\n');
  std::ofstream out(path, std::ios::binary);
  // The length is explicit because the version's second byte is a NUL.
  out.write("\x93NUMPY\x01\x00", 8);
  const std::uint16_t hlen = static_cast<std::uint16_t>(header.size());
  const unsigned char hb[2] = {static_cast<unsigned char>(hlen & 0xff),
                               static_cast<unsigned char>(hlen >> 8)};
  out.write(reinterpret_cast<const char*>(hb), 2);
  out.write(header.data(), std::streamsize(header.size()));
  out.write(reinterpret_cast<const char*>(data), std::streamsize(count * 4));
}

std::uint64_t test_seed() {
  // The static is initialised once, so later changes to the variable have no effect and the
  // message appears once.
  static const std::uint64_t seed = [] {
    std::uint64_t s = 20261219;
    if (const char* e = std::getenv("QOR_TEST_SEED"); e != nullptr && *e != '\0') {
      s = std::strtoull(e, nullptr, 10);
    }
    std::cerr << "test seed: " << s << " (set QOR_TEST_SEED to repeat)\n";
    return s;
  }();
  return seed;
}

AlignedBuffer::AlignedBuffer(std::size_t size) : size_(size) {
  // aligned_alloc wants a multiple of the alignment: 10 bytes become 64 and 65 become 128. An
  // empty buffer still gets 64, while size_ keeps the requested size.
  const std::size_t rounded = (size + 63) / 64 * 64;
  data_ = static_cast<unsigned char*>(std::aligned_alloc(64, rounded == 0 ? 64 : rounded));
  if (data_ != nullptr) std::memset(data_, 0, rounded == 0 ? 64 : rounded);
}
AlignedBuffer::AlignedBuffer(AlignedBuffer&& o) noexcept : data_(o.data_), size_(o.size_) {
  o.data_ = nullptr;
  o.size_ = 0;
}
AlignedBuffer& AlignedBuffer::operator=(AlignedBuffer&& o) noexcept {
  // Without this check a self-move would free the block and then lose it.
  if (this != &o) {
    std::free(data_);
    data_ = o.data_;
    size_ = o.size_;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}
AlignedBuffer::~AlignedBuffer() { std::free(data_); }

AlignedBuffer read_file_aligned(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    ADD_FAILURE() << "cannot open " << path;
    return {};
  }
  // The file was opened at its end, so the position is its size.
  const auto size = static_cast<std::size_t>(in.tellg());
  in.seekg(0);
  AlignedBuffer buf(size);
  in.read(reinterpret_cast<char*>(buf.data()), std::streamsize(size));
  return buf;
}

}  // namespace testing_support
