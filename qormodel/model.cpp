// g++ 12 reports moves of the error variant as maybe-uninitialized (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "qormodel/model.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "qor-common/format.hpp"


namespace qormodel {

namespace {

using qor_common::unexpected;

// Settles a run of reads in one place: callers read without testing after each step, and a value
// filled before a failure is dropped for the reader's error.
template <class T>
qor_common::Result<T, DecodeError> decoded(CountingReader& reader, T value) {
  if (reader.failed()) return unexpected(*reader.error());
  return value;
}

// Returns the record even if the reader failed halfway through it, so the pointer may be used just
// after decoded() has looked at the reader.
template <class Record>
std::unique_ptr<Record> read_boxed(CountingReader& reader) {
  auto record = std::make_unique<Record>();
  detail::read_value(reader, *record);
  return record;
}

Error decode_failure(const DecodeError& e) { return Error{Error::Decode{e}}; }

Error truncated(std::uint64_t missing) {
  return decode_failure(DecodeError{DecodeError::Truncated{missing}});
}

// Values up to 250 take one byte; larger ones take a marker byte plus 2, 4 or 8 bytes. So 250
// gives 1, 251 gives 3 and 65536 gives 5.
std::uint64_t shortest_varint_len(std::uint64_t v) {
  if (v <= 250) return 1;
  if (v <= 0xFFFF) return 3;
  if (v <= 0xFFFFFFFF) return 5;
  return 9;
}

}  // namespace

// Feeds zlib pieces of at most 2^30 bytes and carries the running value along, so the result
// equals one pass over the whole range. A length of 0 skips the loop and gives 0.
std::uint32_t crc32(const std::uint8_t* data, std::uint64_t len) {
  // zlib takes at most a uInt per call.
  uLong crc = ::crc32(0L, Z_NULL, 0);
  while (len > 0) {
    const uInt n = static_cast<uInt>(std::min<std::uint64_t>(len, 1u << 30));
    crc = ::crc32(crc, data, n);
    data += n;
    len -= n;
  }
  return static_cast<std::uint32_t>(crc);
}

// std::visit needs an overload for every alternative of Value, so a new error kind without its
// text here does not compile.
std::string Error::describe() const {
  struct Visitor {
    std::string operator()(const Decode& e) const { return "decode: " + e.error.describe(); }
    std::string operator()(const InvalidMagic&) const { return "invalid magic"; }
    std::string operator()(const UnsupportedVersion& e) const {
      return qor_common::format("unsupported version {} (expected {})", e.found, e.expected);
    }
    std::string operator()(const LengthMismatch& e) const {
      return qor_common::format("length mismatch: {} bytes expected, {} given", e.expected,
                                e.actual);
    }
    std::string operator()(const HeaderChecksumMismatch&) const {
      return "header checksum mismatch";
    }
    std::string operator()(const BodyChecksumMismatch&) const { return "body checksum mismatch"; }
    std::string operator()(const MisalignedBuffer& e) const {
      return qor_common::format("buffer not aligned to {} bytes", e.alignment);
    }
    std::string operator()(const Io& e) const { return "I/O error on " + e.path + ": " + e.error; }
  };
  return std::visit(Visitor{}, value);
}

// Reads the variant index, then the record of that kind. enum_index refuses an index past the last
// kind (7 is an unknown variant, 6 is the last), which is why the switch has no default.
qor_common::Result<ModelNetwork, DecodeError> ModelNetwork::decode(CountingReader& reader) {
  std::uint32_t index = 0;
  if (!reader.enum_index(index, "ModelNetwork", kVariantCount)) return unexpected(*reader.error());
  // Bypass has no payload to read, so it can hold the place until a case replaces it.
  Value value{Bypass{}};
  switch (static_cast<Kind>(index)) {
    case Kind::AudioInsightCrnn:
      value = read_boxed<AudioInsightCrnn>(reader);
      break;
    case Kind::Bypass:
      value = Bypass{};
      break;
    case Kind::Dfn:
      value = read_boxed<Dfn>(reader);
      break;
    case Kind::DfnVad:
      value = read_boxed<DfnVad>(reader);
      break;
    case Kind::FastEnhancer:
      value = read_boxed<FastEnhancer>(reader);
      break;
    case Kind::ObservabilityUnet:
      value = read_boxed<ObservabilityUnet>(reader);
      break;
    case Kind::TitaNet:
      value = read_boxed<TitaNet>(reader);
      break;
  }
  // The cases above do not test for read errors; a record left half filled by one is discarded
  // here.
  return decoded(reader, ModelNetwork(std::move(value)));
}

// Picks the alternatives that have an stft member at compile time. The pointer leads into this
// object's own variant, so it dies when the metadata is assigned to or destroyed.
const StftConfig* ModelMetadata::stft() const {
  return std::visit(
      [](const auto& v) -> const StftConfig* {
        if constexpr (requires { v.stft; }) {
          return &v.stft;
        } else {
          return nullptr;
        }
      },
      value_);
}

// fft_size is bounded before hop_size is measured against it: with fft_size 320 a hop of 320
// passes and 321 fails. window_size is held to the upper limit alone.
qor_common::Result<void> check_stft_sizes(const StftConfig& stft) {
  if (stft.sample_rate == 0) return qor_common::fail("metadata STFT: sample_rate is 0");
  if (stft.fft_size == 0 || stft.fft_size > MAX_STFT_FFT_SIZE) {
    return qor_common::fail("metadata STFT: fft_size {} is outside [1, {}]", stft.fft_size,
                            MAX_STFT_FFT_SIZE);
  }
  if (stft.hop_size == 0 || stft.hop_size > stft.fft_size) {
    return qor_common::fail("metadata STFT: hop_size {} is outside [1, fft_size {}]",
                            stft.hop_size, stft.fft_size);
  }
  if (stft.window_size > MAX_STFT_FFT_SIZE) {
    return qor_common::fail("metadata STFT: window_size {} is above {}", stft.window_size,
                            MAX_STFT_FFT_SIZE);
  }
  return {};
}

qor_common::Result<ModelMetadata, DecodeError> ModelMetadata::decode(CountingReader& reader) {
  std::uint32_t index = 0;
  if (!reader.enum_index(index, "ModelMetadata", kVariantCount)) return unexpected(*reader.error());
  Value value{Bypass{}};
  // Fills a fresh alternative and stores it without looking at the reader; the closing decoded()
  // call discards it after a failed read.
  auto read = [&](auto alternative) {
    detail::read_value(reader, alternative);
    value = std::move(alternative);
  };
  switch (static_cast<Kind>(index)) {
    case Kind::Enhancement:
      read(Enhancement{});
      break;
    case Kind::TseEnhancement:
      read(TseEnhancement{});
      break;
    case Kind::Vad:
      read(Vad{});
      break;
    case Kind::Analysis:
      read(Analysis{});
      break;
    case Kind::Bypass:
      value = Bypass{};
      break;
    case Kind::Enrollment:
      read(Enrollment{});
      break;
  }
  return decoded(reader, ModelMetadata(std::move(value)));
}

// The image is a two-byte header length h, h header bytes, then the body: a four-byte section
// length m, m section bytes, padding and tensor data. Each check bounds what later steps read, and
// their order decides which error a file with several faults gives.
qor_common::Result<Model, Error> Model::from_slice(const std::uint8_t* data, std::size_t len) {
  // 1. Alignment, before any byte is read.
  if (reinterpret_cast<std::uintptr_t>(data) % kBufferAlignment != 0)
    return unexpected(Error{Error::MisalignedBuffer{kBufferAlignment}});
  const std::uint64_t length = len;
  // 2-4. The header length.
  if (length < 2) return unexpected(truncated(2 - length));
  const std::uint64_t h = std::uint64_t{data[0]} | (std::uint64_t{data[1]} << 8);
  if (h > length - 2) return unexpected(truncated(h - (length - 2)));
  // Five bytes hold the magic. With a smaller h the reader size 2 + h - 7 below would wrap; h = 3
  // reports 2 missing bytes.
  if (h < 5) return unexpected(truncated(5 - h));

  // 5. The header's varints, from a reader over header bytes 7 .. 2+H only.
  CountingReader header(data + 7, 2 + h - 7);
  std::uint32_t version = 0, body_crc = 0, header_crc = 0;
  std::uint64_t body_len = 0;
  header.varint_u32(version);
  header.varint_u64(body_len);
  header.varint_u32(body_crc);
  header.varint_u32(header_crc);
  // One test covers the four reads above, and it comes before the magic is compared.
  if (header.failed()) return unexpected(decode_failure(*header.error()));

  // 6-7. Magic, version.
  if (std::memcmp(data + 2, kMagic.data(), kMagic.size()) != 0)
    return unexpected(Error{Error::InvalidMagic{}});
  if (version != kFormatVersion)
    return unexpected(Error{Error::UnsupportedVersion{kFormatVersion, version}});

  // 8. The header checksum covers offsets 2 up to where the shortest form of header_crc
  // would start, counted back from the end of what was read.
  const std::uint64_t rest = header.remaining();
  // With h = 20, nothing left over and a checksum of 5 bytes, crc_end is 2 + 20 - 0 - 5 = 17, so
  // offsets 2 to 16 are summed. A checksum stored in a longer form than needed moves crc_end into
  // the field itself.
  const std::uint64_t crc_end = 2 + h - rest - shortest_varint_len(header_crc);
  if (crc32(data + 2, crc_end - 2) != header_crc)
    return unexpected(Error{Error::HeaderChecksumMismatch{}});

  // 9. Lengths; the second test catches a sum that wraps.
  const std::uint64_t b = body_len;
  const std::uint64_t expected = 2 + h + b;
  // From here on b is the real number of bytes after the header, so bounds taken from b are bounds
  // of the buffer.
  if (length != expected || length - (2 + h) != b)
    return unexpected(Error{Error::LengthMismatch{expected, length}});

  // 10-11. The section length.
  if (b < 4) return unexpected(truncated(4 - b));
  const std::uint8_t* body = data + 2 + h;
  const std::uint64_t m = std::uint64_t{body[0]} | (std::uint64_t{body[1]} << 8) |
                          (std::uint64_t{body[2]} << 16) | (std::uint64_t{body[3]} << 24);
  // Compares with what is left instead of adding to m: b = 100 and m = 120 report 24 missing
  // bytes.
  if (m > b - 4) return unexpected(truncated(m - (b - 4)));

  // 12. Body checksum.
  if (crc32(body, b) != body_crc) return unexpected(Error{Error::BodyChecksumMismatch{}});

  // 13. Padding and the data region.
  const std::uint64_t p = (64 - ((2 + h + 4 + m) % 64)) % 64;
  // The outer % 64 turns a full 64 into 0: a section ending at offset 150 gets 42 bytes and the
  // region starts at 192, one ending at 128 gets none. As data itself is aligned to 64, so is the
  // region.
  if (b - 4 - m < p) return unexpected(truncated(p - (b - 4 - m)));
  const std::uint8_t* region = body + 4 + m + p;
  const std::uint64_t region_len = b - 4 - m - p;

  // 14-17. The model section, with the decode context active on every way through.
  DecodeContextGuard context(region, region_len);
  // Confined to the m section bytes, so a record that runs long fails instead of reading on into
  // the padding.
  CountingReader section(body + 4, m);
  Model model;
  section.string(model.id_);
  section.varint_u64(model.memory_plan_.bump);
  section.varint_u64(model.memory_plan_.stack);
  section.varint_u64(model.memory_plan_.heap);
  if (section.failed()) return unexpected(decode_failure(*section.error()));
  auto network = ModelNetwork::decode(section);
  if (!network) return unexpected(decode_failure(network.error()));
  model.network_ = std::move(network).value();
  auto metadata = ModelMetadata::decode(section);
  if (!metadata) return unexpected(decode_failure(metadata.error()));
  model.metadata_ = std::move(metadata).value();
  // The records must use up the section exactly; leftover bytes are an error, not skipped as they
  // are in the header.
  if (section.consumed() < m)
    return unexpected(decode_failure(DecodeError{DecodeError::Rejected{kTrailingSectionBytes}}));
  return model;
}

}  // namespace qormodel
