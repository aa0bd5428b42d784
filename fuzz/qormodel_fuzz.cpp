// libFuzzer target of the model reader. The input is one of two forms, chosen by its
// first byte:
//   'R' then a whole file image, handed to the reader as it is (header checks);
//   anything else, then a u32 LE data-region length (taken modulo 256 KiB), then a model
//   section: the target wraps the section in a valid container with zero tensor data of
//   that length, so that mutations reach the section decoding past both checksums.
// A decoded model's every tensor is read at its first element and at the highest offset
// its shape and strides reach, which must lie inside its data and inside the buffer.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qormodel/model.hpp"

namespace {

constexpr std::uint64_t kMaxRegion = 1u << 18;

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  if (v <= 250) {
    out.push_back(static_cast<std::uint8_t>(v));
    return;
  }
  int n = v <= 0xFFFF ? 2 : v <= 0xFFFFFFFF ? 4 : 8;
  out.push_back(n == 2 ? 251 : n == 4 ? 252 : 253);
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::vector<std::uint8_t> wrap(const std::uint8_t* section, std::size_t m, std::uint64_t region) {
  // The header length depends on the body length's and the checksums' varint forms;
  // a header of the widest forms is padded with extra header bytes to a fixed length.
  constexpr std::uint64_t kHeader = 5 + 5 + 9 + 5 + 5;
  const std::uint64_t pad = (64 - ((2 + kHeader + 4 + m) % 64)) % 64;
  std::vector<std::uint8_t> body;
  body.reserve(4 + m + pad + region);
  for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(m >> (8 * i)));
  body.insert(body.end(), section, section + m);
  body.resize(body.size() + pad + region, 0);

  std::vector<std::uint8_t> head(qormodel::kMagic.begin(), qormodel::kMagic.end());
  put_varint(head, qormodel::kFormatVersion);
  put_varint(head, body.size());
  put_varint(head, qormodel::crc32(body.data(), body.size()));
  put_varint(head, qormodel::crc32(head.data(), head.size()));
  head.resize(kHeader, 0);

  std::vector<std::uint8_t> file{static_cast<std::uint8_t>(kHeader & 0xFF),
                                 static_cast<std::uint8_t>(kHeader >> 8)};
  file.insert(file.end(), head.begin(), head.end());
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

volatile float g_sink;

void touch(const morvex::Tensor& t, const std::uint8_t* begin, const std::uint8_t* end) {
  if (t.len() == 0) return;
  const auto* first = reinterpret_cast<const std::uint8_t*>(t.data());
  if (first < begin || first + 4 * t.len() > end) std::abort();
  std::uint64_t reach = 0;
  bool empty = false;
  for (int s = 0; s < 4; ++s) empty = empty || t.shape()[s] == 0;
  if (!empty) {
    for (int s = 0; s < 4; ++s) reach += (t.shape()[s] - 1) * t.strides()[s];
    if (reach >= t.len()) std::abort();
    g_sink = t.data()[reach];
  }
  g_sink = t.data()[0] + t.data()[t.len() - 1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::uint8_t> image;
  if (data[0] == 'R') {
    image.assign(data + 1, data + size);
  } else {
    if (size < 5) return 0;
    std::uint32_t region = 0;
    std::memcpy(&region, data + 1, 4);
    image = wrap(data + 5, size - 5, region % kMaxRegion);
  }
  // The reader wants a 64-byte aligned buffer; sized exactly so that AddressSanitizer
  // sees any read past the end.
  const std::size_t n = image.size();
  void* mem = nullptr;
  if (posix_memalign(&mem, 64, n == 0 ? 1 : n) != 0) return 0;
  auto* buf = static_cast<std::uint8_t*>(mem);
  std::uint8_t* start = buf;
  if (n != 0) std::memcpy(start, image.data(), n);
  {
    auto result = qormodel::Model::from_slice(start, n);
    if (result.ok()) {
      const auto& model = result.value();
      qormodel::for_each_tensor(model.network(), [&](std::string_view, const morvex::Tensor& t) {
        touch(t, start, start + n);
      });
      if (const auto* stft = model.metadata().stft()) g_sink = static_cast<float>(stft->fft_size);
    }
  }
  std::free(buf);
  return 0;
}
