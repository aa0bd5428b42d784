// The reader over files of the project's model writer: every family decodes in place with
// the values written, and every damaged file gives its error, in the reader's check order.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "qormodel/model.hpp"
#include "testing/support/model_files.hpp"

namespace qormodel {
namespace {

using testing_support::AlignedBuffer;
using testing_support::make_model;
using testing_support::make_model_with_manifest;

// Gives the assertions below a readable reason when a decode that should succeed does not.
std::string describe(const qor_common::Result<Model, Error>& r) {
  return r.ok() ? std::string("decoded") : r.error().describe();
}

// --- every family ---------------------------------------------------------------------------

struct FamilyCase {
  // Used twice: in the name of the model file and as the test's suffix, where googletest accepts
  // just letters, digits and underscores and wants no duplicates.
  const char* name;
  const char* description;  // writer command line after the output path
  // Runs after the tensor comparison that all families share and looks at what is particular to
  // this one. An ASSERT in it leaves the lambda, not the test body.
  std::function<void(const Model&)> check;
};

class FamilyTest : public testing::TestWithParam<FamilyCase> {};

// The decoded tensors are exactly the writer's records, in file order, as views into the
// caller's buffer at the written offsets.
TEST_P(FamilyTest, DecodesInPlaceWithTheWrittenValues) {
  const auto& c = GetParam();
  // The case name goes into the file name, so cases do not write over each other's files.
  auto file = make_model_with_manifest(c.description, std::string("family_") + c.name + ".qormodel");
  // Stops here when the writer gave no file, since the code below reads the header bytes directly.
  ASSERT_GT(file.bytes.size(), 0u);
  auto result = Model::from_slice(file.bytes.data(), file.bytes.size());
  ASSERT_TRUE(result.ok()) << describe(result);
  const Model& model = result.value();

  // Holds pointers to tensors inside the model, which stay good because result lives to the end of
  // the test.
  std::vector<std::pair<std::string, const morvex::Tensor*>> decoded;
  // The visiting order matters: entry i is compared with record i of the manifest, so a field
  // visited out of turn shows up as a wrong path.
  for_each_tensor(model.network(), [&](std::string_view path, const morvex::Tensor& t) {
    decoded.emplace_back(std::string(path), &t);
  });
  // Must hold before the loop, which uses one index for both lists.
  ASSERT_EQ(decoded.size(), file.tensors.size());
  // The data region from the file's own layout: after the header, the section length,
  // the section and the padding to 64 bytes.
  const std::uint8_t* begin = file.bytes.data();
  const std::uint8_t* end = begin + file.bytes.size();
  const std::uint64_t h = begin[0] | (begin[1] << 8);
  std::uint32_t m = 0;
  // The length sits at offset 2 + h, which need not be a multiple of 4, so it is copied out
  // instead of read through a pointer. The copy takes the host to be little-endian, like the file.
  std::memcpy(&m, begin + 2 + h, 4);
  const std::uint64_t section_end = 2 + h + 4 + m;
  // Worked out here from the file rather than taken from the reader, so a wrong padding rule in
  // the reader cannot hide. A section ending at 150 puts the region at 150 + 42 = 192.
  const std::uint8_t* region = begin + section_end + (64 - section_end % 64) % 64;
  // Region offsets are multiples of 64 in the file; this holds for the address too because the
  // buffer itself starts on such a boundary.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(region) % 64, 0u);
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const auto& want = file.tensors[i];
    const auto& [path, t] = decoded[i];
    // Adds the tensor's path to the message of a failed check, which would otherwise show just
    // values.
    SCOPED_TRACE(want.path);
    EXPECT_EQ(path, want.path);
    // A view means the tensor did not copy its values; the pointer comparison below then pins
    // which bytes it looks at.
    EXPECT_EQ(t->storage(), morvex::TensorStorage::View);
    const auto* data = reinterpret_cast<const std::uint8_t*>(t->data());
    EXPECT_EQ(data, region + want.start);
    // start and end are byte offsets and elements take four bytes, so a range from 64 to 128 must
    // give 16 elements.
    EXPECT_EQ(t->len(), (want.end - want.start) / 4);
    EXPECT_EQ(t->ndim(), want.ndim);
    EXPECT_EQ(t->shape(), want.shape);
    EXPECT_EQ(t->strides(), want.strides);
    // A tensor may end exactly at the end of the file, hence <= for the end and not <.
    EXPECT_TRUE(data >= begin && data + 4 * t->len() <= end);
  }
  c.check(model);
}

// Each row pairs writer options with the values that must come back. Options left out take the
// writer's defaults, so some expected numbers do not appear in the row's command line. The rows
// set options away from each other on purpose-built small sizes, so a test can count filled and
// empty slots.
INSTANTIATE_TEST_SUITE_P(
    Families, FamilyTest,
    testing::Values(
        FamilyCase{"bypass", "bypass --id bypass-1",
                   [](const Model& m) {
                     EXPECT_EQ(m.id(), "bypass-1");
                     EXPECT_TRUE(m.network().is_bypass());
                     EXPECT_EQ(m.metadata().kind(), ModelMetadata::Kind::Bypass);
                     // The three sizes differ (64 KiB, 1 MiB, 4 MiB), so fields read in the wrong
                     // order would be noticed.
                     EXPECT_EQ(m.memory_plan().bump, 1u << 16);
                     EXPECT_EQ(m.memory_plan().stack, 1u << 20);
                     EXPECT_EQ(m.memory_plan().heap, 1u << 22);
                   }},
        FamilyCase{"dfn", "dfn seed=2 erb_bands=8 df_bins=6 conv_channels=4 linear_groups=2",
                   [](const Model& m) {
                     const auto* n = m.network().dfn();
                     // The accessor gives null when the model holds another network, and the lines
                     // below go through the pointer.
                     ASSERT_NE(n, nullptr);
                     EXPECT_EQ(n->config.erb_bands, 8u);
                     EXPECT_EQ(n->config.df_bins, 6u);
                     EXPECT_EQ(n->config.input_kernel, (Pair{3, 3}));
                     EXPECT_EQ(n->config.conv_kernel, (Pair{1, 3}));
                     EXPECT_TRUE(n->config.separable);
                     EXPECT_EQ(n->config.upsampling, UpsampleConv::PixelShuffle);
                     // Options the command line does not set must come back as absent, and the
                     // parameter blocks that belong to them must be absent as well.
                     EXPECT_FALSE(n->config.erb_activation.has_value());
                     EXPECT_FALSE(n->config.vad.has_value());
                     EXPECT_FALSE(n->config.speaker_fusion.has_value());
                     EXPECT_FALSE(n->params.vad_decoder.has_value());
                     EXPECT_FALSE(n->params.film.has_value());
                     // linear_groups=2 fills slots 0 and 1, so slot 1 is the last one present and
                     // slot 2 the first one empty. Checking both sides of the edge catches a count
                     // that is off by one either way.
                     const auto& groups = n->params.encoder.embedding_linear.groups;
                     EXPECT_TRUE(groups[1].has_value());
                     EXPECT_FALSE(groups[2].has_value());
                     // A real transform of size 32 has 32 / 2 + 1 = 17 frequency bins, in step
                     // with the fft_size checked below.
                     EXPECT_EQ(n->params.erb_matrix.dims()[0], 17u);
                     const auto* e = m.metadata().get_if<ModelMetadata::Enhancement>();
                     ASSERT_NE(e, nullptr);
                     EXPECT_EQ(e->stft.fft_size, 32u);
                     EXPECT_EQ(e->stft.hop_size, 16u);
                     EXPECT_EQ(e->latency, 1u);
                   }},
        FamilyCase{"dfn_vad_film",
                   "dfn vad={'channels':3,'kernel':(1,3),'extra_blocks':2} "
                   "film={'embedding_size':6,'film_hidden_size':5}",
                   [](const Model& m) {
                     const auto* n = m.network().dfn();
                     ASSERT_NE(n, nullptr);
                     // ASSERT rather than EXPECT, because the next lines go into the optional.
                     ASSERT_TRUE(n->config.vad.has_value());
                     EXPECT_EQ(n->config.vad->channels, 3u);
                     EXPECT_EQ(n->config.vad->kernel, (Pair{1, 3}));
                     EXPECT_EQ(n->config.vad->extra_blocks, 2u);
                     ASSERT_TRUE(n->config.speaker_fusion.has_value());
                     // Not set in the command line, unlike the two sizes below it, which repeat
                     // the film option.
                     EXPECT_EQ(n->config.speaker_fusion->feature_size, 16u);
                     EXPECT_EQ(n->config.speaker_fusion->embedding_size, 6u);
                     EXPECT_EQ(n->config.speaker_fusion->film_hidden_size, 5u);
                     ASSERT_TRUE(n->params.vad_decoder.has_value());
                     // extra_blocks=2 fills slots 0 and 1 and leaves slot 2 empty.
                     EXPECT_TRUE(n->params.vad_decoder->blocks[1].has_value());
                     EXPECT_FALSE(n->params.vad_decoder->blocks[2].has_value());
                     ASSERT_TRUE(n->params.film.has_value());
                     // The film_hidden_size of 5 turns up again as a dimension of the weight,
                     // which ties the configuration to the parameters read after it.
                     EXPECT_EQ(n->params.film->hidden_linear.weight.dims()[1], 5u);
                     // The same network family comes with another kind of metadata here than in
                     // the plain dfn row: the two are decoded from separate indexes.
                     const auto* t = m.metadata().get_if<ModelMetadata::TseEnhancement>();
                     ASSERT_NE(t, nullptr);
                     EXPECT_EQ(t->voiceprint_number, 1u);
                   }},
        FamilyCase{"dfn_plain", "dfn separable=False upsampling=1 erb_activation=6 df_activation=5",
                   [](const Model& m) {
                     const auto* n = m.network().dfn();
                     ASSERT_NE(n, nullptr);
                     EXPECT_FALSE(n->config.separable);
                     // The writer takes enum values as numbers, so this row also pins their order:
                     // upsampling 1 is Transposed, activation 6 is Linear and 5 is Tanh.
                     EXPECT_EQ(n->config.upsampling, UpsampleConv::Transposed);
                     EXPECT_EQ(n->config.erb_activation, Activation::Linear);
                     EXPECT_EQ(n->config.df_activation, Activation::Tanh);
                     // With separable off the convolution has no pointwise part, and its optional
                     // has to be empty.
                     EXPECT_FALSE(n->params.erb_decoder.upsample_1.pointwise.has_value());
                   }},
        FamilyCase{"dfn_vad", "dfn_vad vad={'extra_blocks':0,'lookahead':1}",
                   [](const Model& m) {
                     const auto* n = m.network().dfn_vad();
                     ASSERT_NE(n, nullptr);
                     // A zero that was written explicitly; the vad block itself is still there,
                     // since this family holds it as a plain member and not as an optional.
                     EXPECT_EQ(n->config.vad.extra_blocks, 0u);
                     EXPECT_EQ(n->config.vad.lookahead, 1u);
                     EXPECT_EQ(n->config.hidden_size, 16u);
                     const auto* v = m.metadata().get_if<ModelMetadata::Vad>();
                     ASSERT_NE(v, nullptr);
                     // One half is exact in binary, so comparing floats with == is sound here.
                     EXPECT_EQ(v->vad.sensitivity, 0.5f);
                     EXPECT_EQ(v->vad.speech_hold_duration, (Duration{0, 250'000'000}));
                   }},
        FamilyCase{"fast_enhancer", "fast_enhancer activation=0 encoder_stages=3 decoder_layers=1",
                   [](const Model& m) {
                     const auto* n = m.network().fast_enhancer();
                     ASSERT_NE(n, nullptr);
                     // Index 0, the low end of the activation range; the dfn_plain row covers 6,
                     // the high end.
                     EXPECT_EQ(n->config.activation, Activation::ReLU);
                     EXPECT_EQ(n->config.encoder_stages, 3u);
                     // encoder_stages=3 fills slots 0 to 2, so slot 3 is the first empty one. The
                     // single decoder layer below follows the same pattern with slots 0 and 1.
                     EXPECT_TRUE(n->params.encoder.stages[2].has_value());
                     EXPECT_FALSE(n->params.encoder.stages[3].has_value());
                     EXPECT_TRUE(n->params.decoder.layers[0].has_value());
                     EXPECT_FALSE(n->params.decoder.layers[1].has_value());
                     EXPECT_FALSE(n->params.decoder.output_conv.norm.has_value());
                     // The next line goes two optionals deep, so the outer one has to be known to
                     // be filled.
                     ASSERT_TRUE(n->params.rnn_former.blocks[1].has_value());
                     EXPECT_TRUE(n->params.rnn_former.blocks[1]->gru.layers[0]->bias_hh.has_value());
                   }},
        FamilyCase{"titanet", "titanet channels=16 bins=33",
                   [](const Model& m) {
                     const auto* n = m.network().titanet();
                     ASSERT_NE(n, nullptr);
                     EXPECT_EQ(n->params.mel_filterbank.ndim(), 3u);
                     // There are four slots for three dimensions: the spare one comes first and
                     // holds 1. The last slot, 33, is the bins option.
                     EXPECT_EQ(n->params.mel_filterbank.shape(), (morvex::Slots{1, 1, 80, 33}));
                     EXPECT_EQ(n->params.encoder.block_count, 5u);
                     // Checks all blocks first, because the lines below go into three of them
                     // without a test of their own.
                     for (const auto& b : n->params.encoder.blocks) ASSERT_TRUE(b.has_value());
                     EXPECT_FALSE(n->params.encoder.blocks[0]->residual.has_value());
                     EXPECT_TRUE(n->params.encoder.blocks[2]->residual.has_value());
                     EXPECT_FALSE(n->params.encoder.blocks[4]->conv_blocks[1].has_value());
                     EXPECT_EQ(m.metadata().kind(), ModelMetadata::Kind::Enrollment);
                   }},
        FamilyCase{"observability_unet", "observability_unet num_stages=2 head_1_outputs=4",
                   [](const Model& m) {
                     const auto* n = m.network().observability_unet();
                     ASSERT_NE(n, nullptr);
                     EXPECT_EQ(n->config.num_stages, 2u);
                     EXPECT_EQ(n->config.head_1_outputs, 4u);
                     // The slot is an optional, so this comparison also fails when it is empty; no
                     // separate has_value() is needed.
                     EXPECT_EQ(n->config.head_1.hidden_sizes[0], 8u);
                     // Both heads are checked, so sizes read into the wrong head would be noticed.
                     EXPECT_FALSE(n->config.head_2.hidden_sizes[0].has_value());
                     EXPECT_EQ(n->config.head_1.output_activation, Activation::Linear);
                     // num_stages=2 fills slots 0 and 1.
                     EXPECT_TRUE(n->params.stages[1].has_value());
                     EXPECT_FALSE(n->params.stages[2].has_value());
                     const auto* a = m.metadata().get_if<ModelMetadata::Analysis>();
                     ASSERT_NE(a, nullptr);
                     EXPECT_EQ(a->postprocessing.w1, 0.5f);
                   }},
        FamilyCase{"audio_insight_crnn", "audio_insight_crnn gru_layers=2 pool_3=(4,2)",
                   [](const Model& m) {
                     const auto* n = m.network().audio_insight_crnn();
                     ASSERT_NE(n, nullptr);
                     // Two different numbers, so a pair read in swapped order would not pass.
                     EXPECT_EQ(n->config.pool_3, (Pair{4, 2}));
                     EXPECT_EQ(n->config.head_2.temperature, 2.0f);
                     EXPECT_EQ(n->config.head_2.hidden_activation, Activation::SiLU);
                     // gru_layers=2 fills slots 0 and 1, and slot 2 stays empty.
                     EXPECT_TRUE(n->params.gru.layers[1].has_value());
                     EXPECT_FALSE(n->params.gru.layers[2].has_value());
                     EXPECT_EQ(n->params.frame_encoder.blocks[5].conv.weight.dims()[1], 4u * 3u * 2u);
                   }},
        FamilyCase{"enhancement_metadata",
                   "bypass --metadata enhancement --meta latency=3 "
                   "--meta default_enhancement_level=0.75 --meta dynamic_oa=default "
                   "--meta stft_config={'sample_rate':16000,'fft_size':320,'window_symmetry':1}",
                   [](const Model& m) {
                     // A bypass network with enhancement metadata: from_slice does not ask that
                     // the two kinds match, which lets these rows test metadata with a small file.
                     const auto* e = m.metadata().get_if<ModelMetadata::Enhancement>();
                     ASSERT_NE(e, nullptr);
                     EXPECT_EQ(e->stft.sample_rate, 16000u);
                     EXPECT_EQ(e->stft.fft_size, 320u);
                     // Window and hop are not in the command line; they follow the fft_size of
                     // 320, as the whole of it and half of it.
                     EXPECT_EQ(e->stft.window_size, 320u);
                     EXPECT_EQ(e->stft.hop_size, 160u);
                     EXPECT_EQ(e->stft.window_symmetry, WindowSymmetry::Symmetric);
                     EXPECT_EQ(e->latency, 3u);
                     EXPECT_EQ(e->default_enhancement_level, 0.75f);
                     // Optionals left out of the command line stay empty, while dynamic_oa=default
                     // below is present and holds default values.
                     EXPECT_FALSE(e->enhancement_scale.has_value());
                     EXPECT_FALSE(e->vad.has_value());
                     ASSERT_TRUE(e->dynamic_oa.has_value());
                     EXPECT_EQ(e->dynamic_oa->smoothing_time, (Duration{0, 50'000'000}));
                     EXPECT_EQ(e->dynamic_oa->routing_vad_threshold, 0.65f);
                     EXPECT_EQ(e->dynamic_oa->routing_activation_time, (Duration{0, 100'000'000}));
                   }},
        FamilyCase{"analysis_and_enrollment_metadata",
                   "bypass --metadata analysis --meta window_frames=40 --meta minimum_frames=50 "
                   "--meta streaming=(7,8)",
                   [](const Model& m) {
                     const auto* a = m.metadata().get_if<ModelMetadata::Analysis>();
                     ASSERT_NE(a, nullptr);
                     // The window is shorter than the minimum of 50 on the next line, and the file
                     // still loads.
                     EXPECT_EQ(a->window_frames, 40u);
                     EXPECT_EQ(a->minimum_frames, 50u);  // not range-checked
                     ASSERT_TRUE(a->streaming.has_value());
                     // streaming=(7,8): the second number is checked, so a reader that took the
                     // first one twice would fail.
                     EXPECT_EQ(a->streaming->value_2, 8u);
                   }},
        FamilyCase{"enrollment_metadata",
                   "bypass --metadata enrollment --meta block_frames=20 --meta values=(1,2,3)",
                   [](const Model& m) {
                     const auto* e = m.metadata().get_if<ModelMetadata::Enrollment>();
                     ASSERT_NE(e, nullptr);
                     EXPECT_EQ(e->block_frames, 20u);
                     // The last of the three values, which comes out right just when those before
                     // it took up the right number of bytes.
                     EXPECT_EQ(e->value_4, 3u);
                     // The metadata kinds that carry an STFT return a pointer to it; the kinds
                     // without one return null.
                     EXPECT_NE(m.metadata().stft(), nullptr);
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- damaged files, in the reader's check order --------------------------------------------

using Check = std::function<testing::AssertionResult(const Error&, const AlignedBuffer&)>;

// Puts the text of the error that did come into the failure message, as a bare false would not
// tell which check of the reader fired.
testing::AssertionResult fail_with(const Error& e, bool ok) {
  return ok ? testing::AssertionSuccess() : testing::AssertionFailure() << e.describe();
}

// The count must match exactly, which tells apart errors of the same kind. A header length of 3 in
// a two-byte file lacks 3 bytes; in a five-byte file the 3 bytes are there and the failure is the
// minimum of 5, so 2 are missing.
Check truncated(std::uint64_t missing) {
  return [missing](const Error& e, const AlignedBuffer&) {
    const auto* d = e.decode_error();
    return fail_with(e, d != nullptr && d->is<DecodeError::Truncated>() &&
                            d->get_if<DecodeError::Truncated>()->missing == missing);
  };
}
// Truncated by an amount computed from the file's own header length.
Check truncated_by(std::function<std::uint64_t(std::uint64_t h, std::uint64_t len)> missing) {
  // Takes h from the file when the check runs, as the header's size depends on the writer. For a
  // dfn_vad file cut to 9 bytes, 7 remain after the length field and h - 7 are missing. The file
  // must have at least its two length bytes.
  return [missing](const Error& e, const AlignedBuffer& b) {
    const std::uint64_t h = b.data()[0] | (b.data()[1] << 8);
    return truncated(missing(h, b.size()))(e, b);
  };
}
// field is the width the reader asked for and announced the width the marker byte stands for. A
// version written in the 64-bit form is refused for its marker, even though the number itself
// would fit in 32 bits.
Check bad_marker(VarintWidth field, VarintWidth announced) {
  return [=](const Error& e, const AlignedBuffer&) {
    const auto* d = e.decode_error();
    const auto* m = d != nullptr ? d->get_if<DecodeError::BadVarintMarker>() : nullptr;
    return fail_with(e, m != nullptr && m->field == field && m->announced == announced);
  };
}
// The valid range is part of the error, so these rows also pin the number of variants: network
// index 7 must report 0 to 6, and adding a network kind means changing the row.
Check unknown_variant(std::string_view type, std::uint64_t max, std::uint64_t found) {
  return [=](const Error& e, const AlignedBuffer&) {
    const auto* d = e.decode_error();
    const auto* u = d != nullptr ? d->get_if<DecodeError::UnknownVariant>() : nullptr;
    return fail_with(e, u != nullptr && u->type_name == type && u->min == 0 && u->max == max &&
                            u->found == found);
  };
}
// Compares the text and not just the kind, since several rules share Rejected. The tensor rows
// depend on it: a range of bytes 0 to 6 fails on its length, which is no multiple of 4, while 2 to
// 10 holds 8 bytes and fails on where it starts. The lambda copies the view and not the
// characters, so the message must outlive it; the rows pass named constants.
Check rejected(std::string_view message) {
  return [=](const Error& e, const AlignedBuffer&) {
    const auto* d = e.decode_error();
    const auto* r = d != nullptr ? d->get_if<DecodeError::Rejected>() : nullptr;
    return fail_with(e, r != nullptr && r->message == message);
  };
}
// Carries the byte that was found: a bool is stored as 0 or 1, and another value is an error
// rather than taken as true.
Check invalid_bool(std::uint8_t byte) {
  return [=](const Error& e, const AlignedBuffer&) {
    const auto* d = e.decode_error();
    const auto* r = d != nullptr ? d->get_if<DecodeError::InvalidBool>() : nullptr;
    return fail_with(e, r != nullptr && r->byte == byte);
  };
}
// For errors where the kind says it all, such as a wrong magic or checksum.
template <class T>
Check is() {
  return [](const Error& e, const AlignedBuffer&) { return fail_with(e, e.is<T>()); };
}
// The 7 is written out instead of using kFormatVersion, so a change of the constant makes these
// rows fail and has to be deliberate.
Check unsupported_version(std::uint32_t found) {
  return [=](const Error& e, const AlignedBuffer&) {
    const auto* v = e.get_if<Error::UnsupportedVersion>();
    return fail_with(e, v != nullptr && v->expected == 7 && v->found == found);
  };
}
// Signed, because the stored length can lie on either side. A file with one extra byte gives -1:
// for a size of 100 the sum, taken modulo 2^64, is 99.
Check length_mismatch(std::int64_t stored_minus_actual) {
  return [=](const Error& e, const AlignedBuffer& b) {
    const auto* l = e.get_if<Error::LengthMismatch>();
    return fail_with(e, l != nullptr && l->actual == b.size() &&
                            l->expected == b.size() + stored_minus_actual);
  };
}

// One damaged file and the error it must give. The description is a writer command line, and more
// than one damage may be asked for.
struct DamageCase {
  const char* name;
  const char* description;
  Check check;
  // 0 hands the file over aligned. 32 is the telling value: an address aligned to 32 but not to 64
  // must still be refused.
  std::size_t shift = 0;  // the file is handed over at this offset from a 64-byte boundary
};

class DamagedFileTest : public testing::TestWithParam<DamageCase> {};

// Copies the file into a larger buffer, c.shift bytes past an aligned start, and decodes it there.
// Rows without a shift take the same path, so the two kinds differ in the address alone.
TEST_P(DamagedFileTest, GivesItsError) {
  const auto& c = GetParam();
  AlignedBuffer file = make_model(c.description, std::string("damaged_") + c.name + ".qormodel");
  ASSERT_TRUE(file.data() != nullptr);
  AlignedBuffer shifted(file.size() + c.shift);
  std::memcpy(shifted.data() + c.shift, file.data(), file.size());
  // The length is that of the file and not of the larger buffer; with the shift added, the rows
  // that test lengths would give other errors.
  auto result = Model::from_slice(shifted.data() + c.shift, file.size());
  ASSERT_FALSE(result.ok());
  // The check gets the unshifted file, which has the same bytes and size, and so can read the
  // header length from its start.
  EXPECT_TRUE(c.check(result.error(), file));
}

// Rows with two kinds of damage pin the order of the checks: the error of the earlier check must
// win. A wrong magic with a bad varint reports the varint, a wrong magic with version 8 reports
// the magic, and a wrong header checksum with an extra byte reports the checksum. Moving a check
// in from_slice breaks such a row even if files with a single fault still give the same errors.
INSTANTIATE_TEST_SUITE_P(
    InCheckOrder, DamagedFileTest,
    testing::Values(
        // 1. alignment comes before any byte is read, even of a one-byte buffer
        DamageCase{"misaligned", "dfn_vad",
                   [](const Error& e, const AlignedBuffer&) {
                     // Looks at the alignment in the error too, as it is what the message tells
                     // the caller.
                     const auto* m = e.get_if<Error::MisalignedBuffer>();
                     return fail_with(e, m != nullptr && m->alignment == 64);
                   },
                   1},
        DamageCase{"misaligned_short", "bypass --damage truncate_to=1",
                   is<Error::MisalignedBuffer>(), 32},
        // 2-4. the header length
        DamageCase{"one_byte", "bypass --damage truncate_to=1", truncated(1)},
        DamageCase{"header_len_3_in_two_bytes", "bypass --damage header_len=3 --damage truncate_to=2",
                   truncated(3)},
        DamageCase{"header_len_3_in_five_bytes",
                   "bypass --damage header_len=3 --damage truncate_to=5", truncated(2)},
        DamageCase{"header_past_buffer", "dfn_vad --damage truncate_to=9",
                   truncated_by([](auto h, auto len) { return h - (len - 2); })},
        // 5. header varints, before the magic is looked at
        DamageCase{"varint_past_header", "dfn_vad --damage header_len=8", truncated(1)},
        DamageCase{"body_len_128_bit", "dfn_vad --damage body_len_marker=254",
                   bad_marker(VarintWidth::Bits64, VarintWidth::Bits128)},
        DamageCase{"version_in_u64_form", "dfn_vad --damage version_form=9",
                   bad_marker(VarintWidth::Bits32, VarintWidth::Bits64)},
        DamageCase{"bad_magic_and_bad_varint",
                   "dfn_vad --damage bad_magic --damage body_len_marker=255",
                   bad_marker(VarintWidth::Bits64, VarintWidth::Reserved)},
        // 6-7. magic, version
        DamageCase{"bad_magic", "dfn_vad --damage bad_magic", is<Error::InvalidMagic>()},
        DamageCase{"bad_magic_and_version", "dfn_vad --damage bad_magic --damage version=8",
                   is<Error::InvalidMagic>()},
        DamageCase{"version_8", "dfn_vad --damage version=8", unsupported_version(8)},
        DamageCase{"version_8_and_wrong_checksums",
                   "dfn_vad --damage version=8 --damage wrong_header_crc --damage wrong_body_crc",
                   unsupported_version(8)},
        // 8. header checksum, over the shortest form of its field
        DamageCase{"header_crc_wrong", "dfn_vad --damage wrong_header_crc",
                   is<Error::HeaderChecksumMismatch>()},
        DamageCase{"header_crc_in_a_longer_form",
                   "bypass --damage header_crc_below=65536 --damage header_crc_form=5",
                   is<Error::HeaderChecksumMismatch>()},
        DamageCase{"header_crc_wrong_and_length_wrong",
                   "dfn_vad --damage wrong_header_crc --damage extend=1",
                   is<Error::HeaderChecksumMismatch>()},
        // 9. lengths
        DamageCase{"one_byte_longer", "dfn_vad --damage extend=1", length_mismatch(-1)},
        DamageCase{"one_byte_shorter", "dfn_vad --damage truncate=1", length_mismatch(1)},
        DamageCase{"stored_body_too_long", "dfn_vad --damage body_len_delta=5", length_mismatch(5)},
        // 10-11. section length, before the body checksum
        DamageCase{"body_shorter_than_section_len", "bypass --damage body_keep=2", truncated(2)},
        DamageCase{"section_len_past_body",
                   "dfn_vad --damage section_len=4000000000 --damage wrong_body_crc",
                   truncated_by([](auto h, auto len) { return 4000000000u - (len - 2 - h - 4); })},
        // 12. body checksum
        DamageCase{"body_crc_wrong", "dfn_vad --damage wrong_body_crc",
                   is<Error::BodyChecksumMismatch>()},
        // 13. padding
        DamageCase{"body_ends_in_padding", "bypass --damage cut_padding=3", truncated(3)},
        // 15-16. the model section
        DamageCase{"trailing_section_byte", "dfn_vad --damage trailing_section_byte",
                   rejected(kTrailingSectionBytes)},
        DamageCase{"section_len_one_short", "bypass --damage section_len_delta=-1", truncated(1)},
        DamageCase{"network_index_7", "bypass --damage network_index=7",
                   unknown_variant("ModelNetwork", 6, 7)},
        DamageCase{"metadata_index_6", "bypass --damage metadata_index=6",
                   unknown_variant("ModelMetadata", 5, 6)},
        DamageCase{"window_type_1", "bypass --metadata vad --meta stft_config={'window_type':1}",
                   unknown_variant("WindowType", 0, 1)},
        DamageCase{"window_symmetry_2",
                   "bypass --metadata vad --meta stft_config={'window_symmetry':2}",
                   unknown_variant("WindowSymmetry", 1, 2)},
        DamageCase{"separable_byte_2", "dfn_vad separable=2", invalid_bool(2)},
        DamageCase{"upsampling_index_2", "dfn upsampling=2", unknown_variant("UpsampleConv", 1, 2)},
        DamageCase{"activation_index_7", "fast_enhancer activation=7",
                   unknown_variant("Activation", 6, 7)},
        DamageCase{"tensor_end_past_region", "dfn_vad --damage tensor_range=3,0,len+4",
                   rejected(kTensorOutsideRegion)},
        DamageCase{"tensor_end_before_start", "dfn_vad --damage tensor_range=3,64,60",
                   rejected(kTensorOutsideRegion)},
        DamageCase{"tensor_of_six_bytes", "dfn_vad --damage tensor_range=0,0,6",
                   rejected(kTensorLengthNotMultiple)},
        DamageCase{"tensor_misaligned", "dfn_vad --damage tensor_range=0,2,10",
                   rejected(kTensorMisaligned)},
        DamageCase{"tensor_shape_past_its_bytes",
                   "dfn_vad --damage tensor_shape=0,2,1,1,17,9,153,153,9,1",
                   rejected(kTensorLayoutOutside)},
        DamageCase{"tensor_without_bytes_but_with_a_shape",
                   "audio_insight_crnn --damage tensor_range=61,0,0",
                   rejected(kTensorLayoutOutside)}),
    [](const auto& info) { return std::string(info.param.name); });

// Files that look unusual but are valid.
TEST(AcceptedFileTest, UnusualButValidFiles) {
  // The first two have bytes after the last header field, which the reader leaves unread and out
  // of the checksum. The last has an empty tensor range together with a shape whose final
  // dimension is 0, so shape and bytes agree; the damaged row with an empty range keeps its old
  // shape and is refused.
  const char* valid[] = {
      "dfn_vad --damage extra_header=aabbcc",  // skipped, covered by neither checksum
      "dfn_vad --damage extra_header=010203",
      "bypass --damage network_index_form=3",  // index 1 as 251 followed by a u16
      "bypass --damage header_crc_below=65536",  // short checksum field, non-zero padding
      "dfn_vad --damage tensor_range=0,0,0 --damage tensor_shape=0,1,1,1,1,0,0,0,0,1",
  };
  int i = 0;
  for (const char* description : valid) {
    SCOPED_TRACE(description);
    // The counter gives each description its own file name.
    AlignedBuffer file = make_model(description, "accepted_" + std::to_string(i++) + ".qormodel");
    auto result = Model::from_slice(file.data(), file.size());
    // EXPECT lets the remaining descriptions run after one has failed, and the trace above names
    // the one at fault.
    EXPECT_TRUE(result.ok()) << describe(result);
  }
}

// A bypass network has no tensors, so the file stops where the data region would start, and the
// reader must take a region of length 0.
TEST(AcceptedFileTest, BypassModelHasAnEmptyDataRegion) {
  AlignedBuffer file = make_model("bypass", "bypass_empty_region.qormodel");
  const std::uint64_t h = file.data()[0] | (file.data()[1] << 8);
  // Starts at zero because just 4 of its 8 bytes are copied in; on a little-endian host those are
  // the low ones and the upper half stays 0.
  std::uint64_t m = 0;
  std::memcpy(&m, file.data() + 2 + h, 4);
  EXPECT_EQ(file.size() % 64, 0u);  // ends with the padding: no tensor data
  // The same padding rule as the reader's: a section ending at 150 gives a file of 150 + 42 = 192
  // bytes.
  EXPECT_EQ(file.size(), 2 + h + 4 + m + (64 - (2 + h + 4 + m) % 64) % 64);
  EXPECT_TRUE(Model::from_slice(file.data(), file.size()).ok());
}

// Covers the case where the padding formula has to give 0 and not 64, by searching for an
// identifier length that produces it.
TEST(AcceptedFileTest, SectionEndingOnA64ByteOffsetHasNoPadding) {
  // Lengthen the identifier until the section ends on a 64-byte file offset (the header's
  // checksum field may change length with it, so a few tries may be needed).
  std::size_t id_len = 1;
  // A limit on the tries, so a writer whose layout never settles ends in the failure below and not
  // in an endless loop.
  for (int attempt = 0; attempt < 8; ++attempt) {
    AlignedBuffer file = make_model("bypass --id " + std::string(id_len, 'x'), "no_padding.qormodel");
    const std::uint64_t h = file.data()[0] | (file.data()[1] << 8);
    std::uint32_t m = 0;
    std::memcpy(&m, file.data() + 2 + h, 4);
    const std::uint64_t section_end = 2 + h + 4 + m;
    if (section_end % 64 == 0) {
      // No padding and no tensor data: the file ends with the last byte of the section.
      EXPECT_EQ(file.size(), section_end);
      auto result = Model::from_slice(file.data(), file.size());
      ASSERT_TRUE(result.ok()) << describe(result);
      // The identifier was made longer for this, so it is also checked that all of it comes back.
      EXPECT_EQ(result.value().id(), std::string(id_len, 'x'));
      return;
    }
    // Adds the distance to the next boundary, between 1 and 63 here as a remainder of 0 has
    // returned above. An end at 150 adds 42 and aims for 192, which is reached if no length field
    // grew on the way.
    id_len += 64 - section_end % 64;
  }
  FAIL() << "no identifier length put the section end on a 64-byte offset";
}

// A decode has its data region registered in a context while it runs, and a nested decode on one
// thread stops the process. Two threads decoding at once must not count as nested or see each
// other's region.
TEST(ReaderTest, ModelsDecodeOnSeveralThreadsAtOnce) {
  AlignedBuffer a = make_model("dfn vad=True", "threads_a.qormodel");
  AlignedBuffer b = make_model("fast_enhancer", "threads_b.qormodel");
  // Atomic because both threads add to it; the result is judged after they have ended.
  std::atomic<int> failures{0};
  auto run = [&](const AlignedBuffer& file) {
    for (int i = 0; i < 50; ++i) {
      if (!Model::from_slice(file.data(), file.size()).ok()) ++failures;
    }
  };
  // std::cref keeps std::thread from copying the buffers. They are locals of this test, as is the
  // counter, so both threads must be joined before it returns.
  std::thread ta(run, std::cref(a)), tb(run, std::cref(b));
  ta.join();
  tb.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(decode_context_active());
}

// The trailing byte is found by the last check of from_slice, when the context is already active,
// so this takes an early return through the guard's destructor.
TEST(ReaderTest, FailedDecodeLeavesNoContextActive) {
  AlignedBuffer file = make_model("dfn_vad --damage trailing_section_byte", "context_after_failure.qormodel");
  EXPECT_FALSE(Model::from_slice(file.data(), file.size()).ok());
  EXPECT_FALSE(decode_context_active());
  AlignedBuffer good = make_model("dfn_vad", "context_after_failure_good.qormodel");
  // A second decode on the same thread: a context left over from the failed one would make it a
  // nested call.
  EXPECT_TRUE(Model::from_slice(good.data(), good.size()).ok());
}

// CBF43926 is the well-known check value of this CRC for the nine digits. The length of 9 leaves
// out the terminating zero, which would change the result.
TEST(ReaderTest, CrcIsTheIsoHdlcForm) {
  const char* text = "123456789";
  EXPECT_EQ(crc32(reinterpret_cast<const std::uint8_t*>(text), 9), 0xCBF43926u);
}

}  // namespace
}  // namespace qormodel
