/*
 * Tests the windows and the virtual-rate transform from four sides: hand-computed window values
 * and sizes, agreement with a NumPy reference script, reconstruction of the input, and refusal of
 * bad settings or wrongly sized buffers. Most cases are table rows, so a new rate or shape is
 * usually one more row. run_round_trip feeds the numeric tests by passing a signal through forward
 * and inverse hop by hop, keeping the bins as well as the output.
 */
#include "qor-dsp/stft/stft.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>

#include "testing/support/alloc_counter.hpp"
#include "testing/support/support.hpp"

namespace qor_dsp {
namespace {

// Uniform noise in [-1, 1). The salt gives each caller its own signal, while the same test seed
// and salt repeat it exactly.
std::vector<float> random_signal(std::size_t n, std::uint64_t salt) {
  std::mt19937_64 g(testing_support::test_seed() + salt);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (float& v : x) v = d(g);
  return x;
}

// Peak magnitude, used to scale tolerances; 0 for an empty vector.
double max_abs(const std::vector<float>& v) {
  double m = 0;
  for (float x : v) m = std::max(m, double(std::abs(x)));
  return m;
}

// --- windows ---------------------------------------------------------------------------

struct WindowRow {
  // Becomes part of the test's name, so it must be unique in its table and use only letters,
  // digits and underscores.
  const char* name;
  std::size_t fft, size;
  WindowKind kind;
  bool symmetric;
  std::vector<float> want;
};

class Window : public ::testing::TestWithParam<WindowRow> {};

// Compares all fft values, so the zeros around a short window are checked along with the window
// itself.
TEST_P(Window, HasTheDefinedValues) {
  const WindowRow& r = GetParam();
  const auto w = generate_window(r.fft, r.size, r.kind, r.symmetric);
  ASSERT_EQ(w.size(), r.want.size());
  for (std::size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], r.want[i], 1e-6f) << "i = " << i;
}

// The three-sample rows follow from angles 0, pi and 2 pi: Hamming gives 0.54 - 0.46 = 0.08 at the
// ends and 0.54 + 0.46 = 1 in the middle, Blackman 0.42 - 0.5 + 0.08 = 0 and 0.42 + 0.5 + 0.08 =
// 1. The single sample in 6 lands at (6 - 1) / 2 = 2.
INSTANTIATE_TEST_SUITE_P(
    Shapes, Window,
    ::testing::Values(
        WindowRow{"hann_periodic_4", 4, 4, WindowKind::Hann, false, {0.0f, 0.5f, 1.0f, 0.5f}},
        WindowRow{"hann_symmetric_4", 4, 4, WindowKind::Hann, true, {0.0f, 0.75f, 0.75f, 0.0f}},
        WindowRow{"hamming_symmetric_3", 3, 3, WindowKind::Hamming, true, {0.08f, 1.0f, 0.08f}},
        WindowRow{"blackman_symmetric_3", 3, 3, WindowKind::Blackman, true, {0.0f, 1.0f, 0.0f}},
        // Centred in zeros; an odd remainder puts the extra zero at the end.
        WindowRow{"hann_4_in_7",
                  7,
                  4,
                  WindowKind::Hann,
                  false,
                  {0.0f, 0.0f, 0.5f, 1.0f, 0.5f, 0.0f, 0.0f}},
        WindowRow{"single_sample_in_6",
                  6,
                  1,
                  WindowKind::Blackman,
                  false,
                  {0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- sizes -----------------------------------------------------------------------------

struct SizeRow {
  const char* name;
  std::size_t fft, window, hop;
  std::uint32_t target, source;
  // Expected results: the host sizes after rounding down, the host and model bin counts, and the
  // smaller of those two counts.
  std::size_t host_fft, host_window, host_hop, freq_bins, spectrum, copied;
  float forward_scale;
};

class StftSizes : public ::testing::TestWithParam<SizeRow> {};

TEST_P(StftSizes, ScaleWithTheHostRate) {
  const SizeRow& r = GetParam();
  VirtualRateStft stft({r.fft, r.window, r.hop, WindowKind::Hann, false}, r.target, r.source);
  EXPECT_EQ(stft.fft_size(), r.host_fft);
  EXPECT_EQ(stft.window_size(), r.host_window);
  EXPECT_EQ(stft.hop_size(), r.host_hop);
  EXPECT_EQ(stft.freq_bins(), r.freq_bins);
  EXPECT_EQ(stft.spectrum_size(), r.spectrum);
  EXPECT_EQ(stft.copied_bins(), r.copied);
  // Exact comparison works because the expected value comes from the same single float division.
  EXPECT_EQ(stft.forward_scale(), r.forward_scale);
  EXPECT_EQ(stft.inverse_scale(), float(r.host_fft) / float(r.fft));
}

// At 11025 Hz, 320 * 11025 / 16000 = 220.5 rounds down to 220 and the hop of 110.25 to 110,
// leaving 220 / 2 + 1 = 111 bins, all copied. At 191650 Hz the FFT size is exactly 3833, an odd
// length with 3833 / 2 + 1 = 1917 bins, and the hop of 1916.5 becomes 1916.
INSTANTIATE_TEST_SUITE_P(
    Rates, StftSizes,
    ::testing::Values(
        SizeRow{"same_rate", 320, 320, 160, 16000, 16000, 320, 320, 160, 161, 161, 161, 1.0f},
        SizeRow{"up_to_48k", 320, 320, 160, 48000, 16000, 960, 960, 480, 481, 161, 161,
                320.0f / 960.0f},
        SizeRow{"down_to_8k", 320, 320, 160, 8000, 16000, 160, 160, 80, 81, 161, 81, 2.0f},
        SizeRow{"to_11025", 320, 320, 160, 11025, 16000, 220, 220, 110, 111, 161, 111,
                320.0f / 220.0f},
        SizeRow{"prime_at_191650", 960, 960, 480, 191650, 48000, 3833, 3833, 1916, 1917, 481, 481,
                960.0f / 3833.0f},
        // The host window never drops below one sample.
        SizeRow{"window_clamped", 320, 1, 160, 8000, 16000, 160, 1, 80, 81, 161, 81, 2.0f}),
    [](const auto& info) { return std::string(info.param.name); });

// --- against the NumPy reference -------------------------------------------------------

struct RateRow {
  std::string name;
  std::size_t fft, window, hop;
  WindowKind kind;
  bool symmetric;
  std::uint32_t target, source;
};

// Runs both model shapes at every host rate, then adds three irregular shapes. The rates are
// chosen to include odd host FFT sizes: 8150 Hz gives 163, 22050 Hz gives 441 and 191650 Hz gives
// 3833, for either model.
std::vector<RateRow> rate_rows() {
  std::vector<RateRow> rows;
  const std::uint32_t hosts[] = {8000,  8150,  11025, 16000,  22050,
                                 44100, 48000, 96000, 191650, 192000};
  for (std::uint32_t h : hosts) {
    rows.push_back(
        {"m16k_at_" + std::to_string(h), 320, 320, 160, WindowKind::Hann, false, h, 16000});
    rows.push_back(
        {"m48k_at_" + std::to_string(h), 960, 960, 480, WindowKind::Hann, false, h, 48000});
  }
  // Scales to an FFT of 441, a window of 275 and a hop of 110, so the window sits between zeros of
  // the frame.
  rows.push_back(
      {"hamming_symmetric_short_window", 320, 200, 80, WindowKind::Hamming, true, 22050, 16000});
  // The host hop of 275 does not divide the FFT size of 882: the first 57 hop phases sum four
  // window samples and the others three, so the synthesis weights differ by phase.
  rows.push_back({"blackman_uneven_hop", 320, 320, 100, WindowKind::Blackman, false, 44100, 16000});
  // Only one of the 160 hop phases is covered by the window; the rest take the zero-weight branch.
  rows.push_back({"single_sample_window", 320, 1, 160, WindowKind::Hann, false, 16000, 16000});
  return rows;
}

struct RunOutput {
  std::vector<float> spectrum;  // [hops, spectrum_size, 2]
  std::vector<float> y;
};

// Feeds x through the transform and back with the bins unchanged. x must hold a whole number of
// hops, because each pass takes a full subspan of h samples. State already in stft carries into
// the result, which the reset test relies on.
RunOutput run_round_trip(VirtualRateStft& stft, const std::vector<float>& x) {
  const std::size_t h = stft.hop_size();
  RunOutput out;
  std::vector<Complex> bins(stft.spectrum_size());
  std::vector<float> hop(h);
  for (std::size_t k = 0; k * h < x.size(); ++k) {
    stft.forward(std::span<const float>(x).subspan(k * h, h), bins);
    for (Complex c : bins) {
      out.spectrum.push_back(c.real());
      out.spectrum.push_back(c.imag());
    }
    stft.inverse(bins, hop);
    out.y.insert(out.y.end(), hop.begin(), hop.end());
  }
  return out;
}

// Enough hops to get well past the start-up delay of fft_size - hop_size.
constexpr std::size_t kHops = 12;

// Works in two passes: the first runs every row and writes its parameters and input to a numbered
// directory, the second compares against the files read back. A single script run in between
// handles all the rows. The transforms are kept alive because the second pass reads their windows.
TEST(VirtualRateStft, MatchesNumpyAtEveryHostRate) {
  const auto rows = rate_rows();
  const std::string dir = testing_support::fresh_dir("dsp_stft_numpy");
  std::vector<std::vector<float>> inputs;
  std::vector<RunOutput> outputs;
  std::vector<VirtualRateStft> stfts;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RateRow& r = rows[i];
    stfts.emplace_back(StftSettings{r.fft, r.window, r.hop, r.kind, r.symmetric}, r.target,
                       r.source);
    // The length depends on the scaled hop, so the transform must exist before its input is drawn.
    // The row index is the salt.
    inputs.push_back(random_signal(kHops * stfts.back().hop_size(), i));
    outputs.push_back(run_round_trip(stfts.back(), inputs.back()));
    char sub[32];
    // The second pass rebuilds the same path from dir and this format, so the two must match.
    std::snprintf(sub, sizeof sub, "/%03zu", i);
    const std::string c = testing_support::fresh_dir(std::string("dsp_stft_numpy") + sub);
    FILE* f = std::fopen((c + "/params.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    // One line of model-rate sizes, window kind and symmetry as integers, then the target and
    // source rates; the order is a contract with the reader of the file.
    std::fprintf(f, "%zu %zu %zu %d %d %u %u\n", r.fft, r.window, r.hop, int(r.kind),
                 int(r.symmetric), r.target, r.source);
    std::fclose(f);
    testing_support::save_npy(c + "/x.npy", {inputs.back().size()}, inputs.back().data());
  }
  ASSERT_EQ(testing_support::run_python("testing/reference/dsp_stft_ref.py", {dir}), 0);

  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    char sub[32];
    std::snprintf(sub, sizeof sub, "/%03zu", i);
    const std::string c = dir + sub;
    const auto& stft = stfts[i];
    const auto window = testing_support::load_npy(c + "/window.npy");
    const auto synth = testing_support::load_npy(c + "/synth.npy");
    const auto spectrum = testing_support::load_npy(c + "/spectrum.npy");
    const auto y = testing_support::load_npy(c + "/y.npy");

    ASSERT_EQ(window.size(), stft.fft_size());
    for (std::size_t j = 0; j < window.size(); ++j) {
      ASSERT_NEAR(stft.analysis_window()[j], window.data[j], 1e-6) << "window " << j;
      // The weights carry a factor of 1 / fft_size and are small, so their tolerance is relative
      // to the peak instead of absolute.
      ASSERT_NEAR(stft.synthesis_weights()[j], synth.data[j], 1e-6 * max_abs(synth.data))
          << "synthesis weight " << j;
    }
    ASSERT_EQ(spectrum.size(), outputs[i].spectrum.size());
    // Float rounding in a transform follows the size of the whole spectrum, so quiet bins are
    // judged against the loudest one rather than against themselves.
    const double spectrum_tol = 1e-5 * max_abs(spectrum.data);
    for (std::size_t j = 0; j < spectrum.size(); ++j) {
      // Undoes the flat layout of real and imaginary pairs: with 161 bins, j = 325 is hop 325 /
      // 322 = 1, bin 162 % 161 = 1.
      ASSERT_NEAR(outputs[i].spectrum[j], spectrum.data[j], spectrum_tol)
          << "hop " << j / (2 * stft.spectrum_size()) << ", bin " << (j / 2) % stft.spectrum_size();
    }
    ASSERT_EQ(y.size(), outputs[i].y.size());
    // The floor of 1.0 keeps the tolerance from shrinking below 1e-5 when the output is quiet.
    const double y_tol = 1e-5 * std::max(1.0, max_abs(y.data));
    for (std::size_t j = 0; j < y.size(); ++j) {
      ASSERT_NEAR(outputs[i].y[j], y.data[j], y_tol) << "sample " << j;
    }
  }
}

// Even host FFT sizes at or below the model's rate give the input back, delayed by
// fft_size - hop_size.
class PerfectReconstruction : public ::testing::TestWithParam<RateRow> {};

TEST_P(PerfectReconstruction, ReturnsTheDelayedInput) {
  const RateRow& r = GetParam();
  VirtualRateStft stft({r.fft, r.window, r.hop, r.kind, r.symmetric}, r.target, r.source);
  ASSERT_EQ(stft.fft_size() % 2, 0u);
  const auto x = random_signal(kHops * stft.hop_size(), 99);
  const auto out = run_round_trip(stft, x);
  // A new hop enters at the end of the frame while output leaves from its start, so a sample waits
  // fft_size - hop_size samples: 320 - 160 = 160 for the 16 kHz model at its own rate.
  const std::size_t delay = stft.fft_size() - stft.hop_size();
  for (std::size_t t = 0; t < out.y.size(); ++t) {
    // Before the delay has passed, the output stems from the zeros the frame started with.
    const float want = t < delay ? 0.0f : x[t - delay];
    ASSERT_NEAR(out.y[t], want, 1e-5) << "sample " << t << ", delay " << delay;
  }
}

std::vector<RateRow> reconstruction_rows() {
  std::vector<RateRow> rows;
  for (const RateRow& r : rate_rows()) {
    // Must round down as the transform does: 320 * 11025 / 16000 gives 220, which is even and
    // stays in.
    const std::size_t host_fft = std::size_t(r.target) * r.fft / r.source;
    // A host rate above the model's is left out because bins beyond the model's band are dropped,
    // so noise cannot come back whole. Requiring a full window removes the single-sample row,
    // whose weights are mostly zero.
    if (host_fft % 2 == 0 && r.target <= r.source && r.window == r.fft) rows.push_back(r);
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Rates, PerfectReconstruction, ::testing::ValuesIn(reconstruction_rows()),
                         [](const auto& info) { return info.param.name; });

TEST(VirtualRateStft, ResetForgetsEverySample) {
  const StftSettings st{320, 320, 160, WindowKind::Hann, false};
  VirtualRateStft used(st, 22050, 16000), fresh(st, 22050, 16000);
  const std::size_t h = used.hop_size();
  // Leaves nonzero samples in both the frame and the overlap buffer for reset to clear.
  run_round_trip(used, random_signal(5 * h, 7));
  used.reset();
  // After a reset the frame is zeros plus the new hop, and nothing overlaps in.
  const auto x = random_signal(3 * h, 8);
  const auto a = run_round_trip(used, x);
  const auto b = run_round_trip(fresh, x);
  // Exact equality is intended: after a reset both objects do the same arithmetic on the same
  // numbers.
  EXPECT_EQ(a.spectrum, b.spectrum);
  EXPECT_EQ(a.y, b.y);
}

TEST(VirtualRateStft, HopsAllocateNothing) {
  // Without working counting, a count of zero would prove nothing.
  ASSERT_TRUE(testing_support::allocation_counting_available());
  // Covers host rates below, at and above the model's 48000 Hz, with odd host FFT sizes among
  // them.
  for (std::uint32_t host : {8150u, 22050u, 48000u, 191650u}) {
    VirtualRateStft stft({960, 960, 480, WindowKind::Hann, false}, host, 48000);
    const auto x = random_signal(stft.hop_size(), host);
    std::vector<Complex> bins(stft.spectrum_size());
    std::vector<float> y(stft.hop_size());
    // Created after the transform and the buffers, whose own allocations are expected.
    testing_support::AllocationCounter counter;
    for (int i = 0; i < 100; ++i) {
      stft.forward(x, bins);
      stft.inverse(bins, y);
      if (i % 10 == 0) stft.reset();
    }
    EXPECT_EQ(counter.count(), 0u) << host << " Hz";
  }
}

// --- refusals --------------------------------------------------------------------------

struct SettingsRow {
  const char* name;
  StftSettings settings;
  std::uint32_t target, source;
  // A regular expression found within the message, hence the escaped brackets in the table.
  const char* message;
};

// Each row reaches a different point in the order of checks. In zero_fft the hop is 0 as well, but
// the FFT size is tested first. 2^63 * 16000 does not fit in 64 bits, whereas 2^40 * 16000 does
// and scales back to 2^40, which then exceeds the size limit. A hop of 1 at half the model's rate
// rounds down to 0.
const SettingsRow kBadSettings[] = {
    {"zero_target_rate", {320, 320, 160}, 0, 16000, "sample rates must be > 0"},
    {"zero_source_rate", {320, 320, 160}, 16000, 0, "sample rates must be > 0"},
    {"zero_hop", {320, 320, 0}, 16000, 16000, "hop_size must be in \\[1, fft_size\\]"},
    {"hop_above_fft", {320, 320, 321}, 16000, 16000, "hop_size must be in \\[1, fft_size\\]"},
    {"hop_vanishes_at_host_rate",
     {320, 320, 1},
     8000,
     16000,
     "hop_size must be in \\[1, fft_size\\]"},
    {"zero_fft", {0, 0, 0}, 16000, 16000, "fft_size must be > 0"},
    {"size_overflows", {std::size_t{1} << 63, 320, 160}, 16000, 16000, "overflow"},
    {"size_beyond_any_allocation",
     {std::size_t{1} << 40, 320, 160},
     16000,
     16000,
     "exceeds the largest transform"},
};

class BadStftSettings : public ::testing::TestWithParam<SettingsRow> {};

TEST_P(BadStftSettings, AreReportedBeforeConstruction) {
  const SettingsRow& r = GetParam();
  const auto checked = check_stft_settings(r.settings, r.target, r.source);
  ASSERT_FALSE(checked.ok());
  EXPECT_THAT(checked.error().message, ::testing::ContainsRegex(r.message));
}

// Reuses the rows and messages of the check above, which ties the constructor's refusals to the
// reported errors.
TEST_P(BadStftSettings, StopConstruction) {
  const SettingsRow& r = GetParam();
  EXPECT_DEATH(VirtualRateStft(r.settings, r.target, r.source), r.message);
}

INSTANTIATE_TEST_SUITE_P(Settings, BadStftSettings, ::testing::ValuesIn(kBadSettings),
                         [](const auto& info) { return std::string(info.param.name); });

// Guards against checks that are too strict: 8150 Hz gives an odd FFT size of 163 and 192000 Hz a
// size of 3840, and both must pass.
TEST(VirtualRateStft, AcceptsModelSettingsAtEveryHostRate) {
  for (std::uint32_t host : {8000u, 8150u, 44100u, 192000u}) {
    EXPECT_TRUE(check_stft_settings({320, 320, 160}, host, 16000).ok()) << host;
  }
}

struct MisuseRow {
  const char* name;
  // Receives a valid transform; the window rows ignore it and call generate_window directly.
  std::function<void(VirtualRateStft&)> call;
  const char* message;
};

class StftMisuseDeathTest : public ::testing::TestWithParam<MisuseRow> {};

// EXPECT_DEATH runs the call in a child process, so the fatal stop does not end the test program.
TEST_P(StftMisuseDeathTest, Stops) {
  // At equal rates the sizes stay as given: a hop of 160 and 320 / 2 + 1 = 161 bins, which the
  // rows below miss by one.
  VirtualRateStft stft({320, 320, 160, WindowKind::Hann, false}, 16000, 16000);
  EXPECT_DEATH(GetParam().call(stft), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, StftMisuseDeathTest,
    ::testing::Values(
        MisuseRow{"short_hop",
                  [](VirtualRateStft& s) {
                    // One sample short; the bins are the right size, so only the input check can
                    // stop the call.
                    std::vector<float> in(159);
                    std::vector<Complex> out(161);
                    s.forward(in, out);
                  },
                  "input must be exactly hop_size \\(160\\)"},
        MisuseRow{"forward_wrong_bins",
                  [](VirtualRateStft& s) {
                    std::vector<float> in(160);
                    // 160 is the hop size, an easy value to confuse with the 161 bins required.
                    std::vector<Complex> out(160);
                    s.forward(in, out);
                  },
                  "spectrum must be exactly spectrum_size \\(161\\)"},
        MisuseRow{"inverse_wrong_bins",
                  [](VirtualRateStft& s) {
                    // One bin too many is refused as well, rather than ignored.
                    std::vector<Complex> in(162);
                    std::vector<float> out(160);
                    s.inverse(in, out);
                  },
                  "spectrum must be exactly spectrum_size \\(161\\)"},
        MisuseRow{"inverse_long_hop",
                  [](VirtualRateStft& s) {
                    std::vector<Complex> in(161);
                    // The spectrum is right here, so the call gets past the first check and stops
                    // on the output size.
                    std::vector<float> out(161);
                    s.inverse(in, out);
                  },
                  "output must be exactly hop_size \\(160\\)"},
        MisuseRow{"window_empty",
                  [](VirtualRateStft&) { generate_window(4, 0, WindowKind::Hann, false); },
                  "window_size must be in \\[1, fft_size\\]"},
        MisuseRow{"window_too_long",
                  [](VirtualRateStft&) { generate_window(4, 5, WindowKind::Hann, false); },
                  "window_size must be in \\[1, fft_size\\]"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qor_dsp
