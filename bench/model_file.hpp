#pragma once
// A benchmark's model file in memory, its first byte on a 64-byte boundary as the model
// reader requires.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

struct AlignedFile {
  std::vector<std::uint8_t> storage;
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

inline bool read_aligned(const std::string& path, AlignedFile& out) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return false;
  out.size = static_cast<std::size_t>(f.tellg());
  out.storage.resize(out.size + 64);
  const auto addr = reinterpret_cast<std::uintptr_t>(out.storage.data());
  out.data = out.storage.data() + ((64 - addr % 64) % 64);
  f.seekg(0);
  f.read(reinterpret_cast<char*>(out.data), static_cast<std::streamsize>(out.size));
  return bool(f);
}

}  // namespace bench
