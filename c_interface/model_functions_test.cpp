/*
 * Exercises the model functions of the C interface end to end: loading from a path or a buffer,
 * the identifier, the rate and block size queries, and release. Models come from a writer driven
 * by a command line, which can also damage them on purpose. Two table-driven suites cover the load
 * codes and the block size arithmetic. The remaining tests check pointer stability and ownership:
 * a mapping lasts as long as its last holder, while a caller's buffer is used in place.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "c_interface/c_test_support.hpp"
#include "c_interface/model_handle.hpp"
#include "c_interface/qor_sdk.h"

namespace c_interface {
namespace {

// A non-null address that is only compared, never dereferenced. If it is still in the out slot
// after a call, the call did not write there; a null start could not tell "untouched" from "set to
// null".
QorModelHandle* const SENTINEL = reinterpret_cast<QorModelHandle*>(std::uintptr_t{0x5e5e5e40});

// Where the bytes come from.
enum class Source {
  File,              // the writer's file, by path
  Buffer,            // the writer's bytes in an aligned buffer
  MisalignedBuffer,  // the writer's bytes one byte past a 64-byte boundary
  EmptyFile,
  EmptyBuffer,
  Directory,
  MissingFile,
  Fifo,
  NonUtf8Path,  // a valid model file whose name is not UTF-8
};

// One row of the load table; the name also becomes part of the test's name and of its file and
// directory names, so it has to be unique.
struct LoadCase {
  std::string name;
  Source source;
  std::string description;  // writer command line, when the source needs a model
  QorErrorCode expected;
};

class ModelLoad : public ::testing::TestWithParam<LoadCase> {};

// Prepares the source, makes one create call, then splits: a success must yield a usable handle, a
// failure must leave the out slot, the mappings and the descriptors as they were.
TEST_P(ModelLoad, AnswersItsCodeAndLeavesNothingBehindOnFailure) {
  const LoadCase& c = GetParam();
  const std::string dir = testing_support::fresh_dir("c_interface_load_" + c.name);
  WriterFile model;
  if (!c.description.empty()) model = writer_file(c.description, "load_" + c.name + ".qormodel");

  std::string path;
  // Declared outside the switch because `bytes` may point into it and has to stay valid through
  // the create call and the checks after it.
  testing_support::AlignedBuffer buffer;
  const std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
  bool by_path = true;
  switch (c.source) {
    case Source::File:
      path = model.path;
      break;
    case Source::NonUtf8Path:
      // The bytes 0xff and 0xfe never occur in UTF-8. The content is a copy of a good model, so
      // only the path can be the reason for the refusal.
      path = dir + "/\xff\xfe.qormodel";
      std::filesystem::copy_file(model.path, path);
      break;
    case Source::EmptyFile:
      path = dir + "/empty.qormodel";
      std::ofstream(path).close();
      break;
    case Source::Directory:
      path = dir;
      break;
    case Source::MissingFile:
      path = dir + "/missing.qormodel";
      break;
    case Source::Fifo:
      path = dir + "/fifo.qormodel";
      // Nothing ever opens the writing end, so a plain blocking open for reading would hang here
      // instead of returning a code.
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Source::Buffer:
      by_path = false;
      bytes = model.bytes.data();
      length = model.bytes.size();
      break;
    case Source::MisalignedBuffer:
      by_path = false;
      // The extra 64 bytes leave room for shifting the model by one; the shifted copy holds the
      // same bytes, so alignment is the only difference from the good buffer.
      buffer = testing_support::AlignedBuffer(model.bytes.size() + 64);
      std::memcpy(buffer.data() + 1, model.bytes.data(), model.bytes.size());
      bytes = buffer.data() + 1;
      length = model.bytes.size();
      break;
    case Source::EmptyBuffer:
      by_path = false;
      // The pointer is valid and only the length is 0, so the null check passes and the loader
      // itself has to reject the input.
      buffer = testing_support::AlignedBuffer(64);
      bytes = buffer.data();
      length = 0;
      break;
  }

  QorModelHandle* out = SENTINEL;
  const QorErrorCode code = by_path ? qor_model_create_from_file(&out, path.c_str())
                                    : qor_model_create_from_buffer(&out, bytes, length);
  EXPECT_EQ(code, c.expected);
  if (c.expected == QorErrorCode::Success) {
    // Must stop the test before the next line: a ModelPtr owning the sentinel would try to destroy
    // an address that is no handle.
    ASSERT_NE(out, SENTINEL);
    ModelPtr loaded(out);
    EXPECT_STREQ(qor_model_get_id(loaded.get()), "test-model");
    if (by_path && proc_available()) {
      // A loaded file stays mapped exactly once, and its descriptor is already closed, since the
      // mapping does not need it.
      EXPECT_EQ(mappings_of(path), 1);
      EXPECT_EQ(descriptors_of(path), 0) << "the descriptor stays open";
    }
    return;
  }
  EXPECT_EQ(out, SENTINEL) << "a failed create wrote its out pointer";
  // A missing file has no mapping or descriptor to look for, so that case ends with the sentinel
  // check.
  if (by_path && proc_available() && std::filesystem::exists(path)) {
    EXPECT_EQ(mappings_of(path), 0) << "a failed create left its mapping";
    EXPECT_EQ(descriptors_of(path), 0) << "a failed create left its descriptor";
  }
}

// Rows that carry two faults fix the order of the checks: a misaligned buffer of version 6 reports
// its alignment, not its version. The identifier with an inner NUL is refused because a C string
// would end at "a" and hide the rest.
INSTANTIATE_TEST_SUITE_P(
    Codes, ModelLoad,
    ::testing::Values(LoadCase{"file", Source::File, "bypass", QorErrorCode::Success},
                      LoadCase{"buffer", Source::Buffer, "bypass", QorErrorCode::Success},
                      LoadCase{"dfn_file", Source::File, "dfn", QorErrorCode::Success},
                      LoadCase{"non_utf8_path", Source::NonUtf8Path, "bypass",
                               QorErrorCode::FilePathInvalid},
                      LoadCase{"missing_file", Source::MissingFile, "", QorErrorCode::FileSystem},
                      LoadCase{"directory", Source::Directory, "", QorErrorCode::FileSystem},
                      LoadCase{"fifo", Source::Fifo, "", QorErrorCode::FileSystem},
                      LoadCase{"empty_file", Source::EmptyFile, "", QorErrorCode::ModelInvalid},
                      LoadCase{"empty_buffer", Source::EmptyBuffer, "", QorErrorCode::ModelInvalid},
                      LoadCase{"bad_magic_file", Source::File, "bypass --damage bad_magic",
                               QorErrorCode::ModelInvalid},
                      LoadCase{"bad_magic_buffer", Source::Buffer, "bypass --damage bad_magic",
                               QorErrorCode::ModelInvalid},
                      LoadCase{"header_checksum_file", Source::File,
                               "bypass --damage wrong_header_crc", QorErrorCode::ModelInvalid},
                      LoadCase{"body_checksum_file", Source::File, "dfn --damage wrong_body_crc",
                               QorErrorCode::ModelInvalid},
                      LoadCase{"body_checksum_buffer", Source::Buffer,
                               "dfn --damage wrong_body_crc", QorErrorCode::ModelInvalid},
                      LoadCase{"truncated_file", Source::File, "dfn --damage truncate=1",
                               QorErrorCode::ModelInvalid},
                      LoadCase{"tensor_outside_file", Source::File,
                               "dfn --damage tensor_range=0,0,len+4", QorErrorCode::ModelInvalid},
                      LoadCase{"inner_nul_id_file", Source::File, "bypass id='a\\x00b'",
                               QorErrorCode::ModelInvalid},
                      LoadCase{"inner_nul_id_buffer", Source::Buffer, "bypass id='a\\x00b'",
                               QorErrorCode::ModelInvalid},
                      LoadCase{"version_6_file", Source::File, "bypass --damage version=6",
                               QorErrorCode::ModelVersionUnsupported},
                      LoadCase{"version_6_buffer", Source::Buffer, "bypass --damage version=6",
                               QorErrorCode::ModelVersionUnsupported},
                      LoadCase{"misaligned_buffer", Source::MisalignedBuffer, "bypass",
                               QorErrorCode::ModelDataUnaligned},
                      LoadCase{"misaligned_version_6_buffer", Source::MisalignedBuffer,
                               "bypass --damage version=6", QorErrorCode::ModelDataUnaligned}),
    [](const auto& info) { return info.param.name; });

TEST(ModelId, IsTheSamePointerOnEveryCallAndNullForNoHandle) {
  WriterFile f = writer_file("bypass --id vextal-l-16khz", "id.qormodel");
  ModelPtr model = load_buffer(f.bytes);
  ASSERT_NE(model, nullptr);
  const char* first = qor_model_get_id(model.get());
  EXPECT_STREQ(first, "vextal-l-16khz");
  // Compares the pointers, so a caller may keep the first one for as long as the handle lives.
  EXPECT_EQ(qor_model_get_id(model.get()), first);
  EXPECT_EQ(qor_model_get_id(nullptr), nullptr);
  qor_model_destroy(nullptr);
}

// One model and the answers expected from it; block size is host rate times hop divided by model
// rate, rounded down.
struct GridCase {
  std::string name;
  std::string description;
  std::uint32_t sample_rate;                                  // expected optimal rate
  std::vector<std::pair<std::uint32_t, std::size_t>> blocks;  // host rate -> block size
};

class ModelGrid : public ::testing::TestWithParam<GridCase> {};

TEST_P(ModelGrid, GivesTheModelRateAndItsHopAtEachHostRate) {
  const GridCase& c = GetParam();
  WriterFile f = writer_file(c.description, "grid_" + c.name + ".qormodel");
  ModelPtr model = load_buffer(f.bytes);
  ASSERT_NE(model, nullptr);
  // Starts at a value no row expects, so that the row with rate 0 passes only if the call really
  // wrote the 0.
  std::uint32_t rate = 1;
  ASSERT_EQ(qor_model_get_optimal_sample_rate(model.get(), &rate), QorErrorCode::Success);
  EXPECT_EQ(rate, c.sample_rate);
  for (const auto& [host, block] : c.blocks) {
    // Same idea: 12345 is no row's answer, which matters for the rows expecting 0.
    std::size_t out = 12345;
    ASSERT_EQ(qor_model_get_optimal_block_size(model.get(), host, &out), QorErrorCode::Success);
    EXPECT_EQ(out, block) << "at " << host << " Hz";
  }
}

// A 10 ms hop: 160 samples at 16000 Hz.
const std::string STFT_16K =
    "--meta stft_config={'sample_rate':16000,'fft_size':320,'hop_size':160}";

// The bypass model has no frame settings and falls back to a hop of 480 at 48000 Hz, so 44100 x
// 480 / 48000 gives 441. At 22050 Hz the 16 kHz model gives 220.5, which is cut to 220. In the
// last row, 48000 Hz halves the hop of 2^63 to 2^62, which still fits and must not saturate.
INSTANTIATE_TEST_SUITE_P(
    Models, ModelGrid,
    ::testing::Values(
        GridCase{"bypass", "bypass", 48000, {{48000, 480}, {44100, 441}, {8000, 80}, {0, 0}}},
        GridCase{"enhancement_16k",
                 "bypass --metadata enhancement " + STFT_16K,
                 16000,
                 {{48000, 480}, {44100, 441}, {22050, 220}, {16000, 160}, {0, 0}}},
        GridCase{"vad_16k", "bypass --metadata vad " + STFT_16K, 16000, {{48000, 480}}},
        // No divisor: the block size of a model rate of 0 is 0.
        GridCase{"rate_0",
                 "bypass --metadata enhancement "
                 "--meta stft_config={'sample_rate':0,'fft_size':320,'hop_size':160}",
                 0,
                 {{48000, 0}, {0, 0}}},
        // 192000 x 2^63 does not fit 64 bits; the quotient 2^63 x 192000 / 96000 = 2^64
        // does not fit size_t either and saturates.
        GridCase{"huge_hop",
                 "bypass --metadata enhancement "
                 "--meta "
                 "stft_config={'sample_rate':96000,'fft_size':320,'hop_size':9223372036854775808}",
                 96000,
                 {{192000, SIZE_MAX}, {48000, std::size_t{1} << 62}}}),
    [](const auto& info) { return info.param.name; });

// The storage outlives the handle while another holder (a processor, later) keeps a
// reference; the file is unmapped when the last one goes.
TEST(ModelMapping, GoesWhenTheLastHolderIsGone) {
  // The counts are read from the process's own map listing, so without it there is nothing to
  // check.
  if (!proc_available()) GTEST_SKIP() << "no /proc/self/maps";
  WriterFile f = writer_file("dfn", "mapping.qormodel");
  QorModelHandle* raw = nullptr;
  ASSERT_EQ(qor_model_create_from_file(&raw, f.path.c_str()), QorErrorCode::Success);
  EXPECT_EQ(mappings_of(f.path), 1);
  EXPECT_EQ(descriptors_of(f.path), 0);

  // Takes a second reference to the storage, as an object made from the model would.
  qor::SharedModelStorage holder = raw->storage;
  // Frees the handle and drops its reference, but not the storage, which `holder` still owns;
  // `raw` must not be used after this.
  qor_model_destroy(raw);
  EXPECT_EQ(mappings_of(f.path), 1) << "unmapped while a holder remains";
  EXPECT_EQ(holder->model().id(), "test-model");
  holder.reset();
  EXPECT_EQ(mappings_of(f.path), 0) << "still mapped after the last holder";
}

// The caller's buffer is borrowed: the decoded model points into it and nothing changes
// or frees it.
TEST(ModelBuffer, IsBorrowedInPlaceAndLeftUntouched) {
  WriterFile f = writer_file("dfn", "borrowed.qormodel");
  // A snapshot taken before loading, to compare with once the model is gone.
  const std::vector<std::uint8_t> before(f.bytes.data(), f.bytes.data() + f.bytes.size());
  ModelPtr model = load_buffer(f.bytes);
  ASSERT_NE(model, nullptr);
  const auto bytes = model->storage->bytes();
  // The storage starts at the caller's own address, so no copy was made; the caller has to keep
  // the buffer alive as long as the storage.
  EXPECT_EQ(bytes.data(), f.bytes.data());
  EXPECT_FALSE(model->storage->is_mapped());
  const auto* dfn = model->storage->model().network().dfn();
  ASSERT_NE(dfn, nullptr);
  const float* weight = dfn->params.erb_matrix.data();
  // The two bounds place the tensor's first element inside the caller's buffer, which shows that
  // decoding did not copy the weights either.
  EXPECT_GE(reinterpret_cast<const std::uint8_t*>(weight), f.bytes.data());
  EXPECT_LT(reinterpret_cast<const std::uint8_t*>(weight), f.bytes.data() + f.bytes.size());
  // Released before the comparison, so that the check covers destruction as well as loading; `f`
  // still owns the bytes.
  model.reset();
  EXPECT_TRUE(std::equal(before.begin(), before.end(), f.bytes.data()));
}

}  // namespace
}  // namespace c_interface
