/*
 * Tests the real and complex transforms against a NumPy reference run in Python and against
 * properties that hold for random input, then checks the plans themselves: sharing, concurrent
 * use, allocation and length checks. The forward and inverse helpers build a fresh plan for each
 * call, so their results do not depend on the plan cache. Numeric comparisons allow an error of
 * 1e-5 of the largest expected magnitude. Random data comes from one generator shared by the whole
 * process, so the values a test gets depend on which tests drew from it before.
 */
#include "qor-dsp/fft/fft.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <thread>

#include "testing/support/alloc_counter.hpp"
#include "testing/support/support.hpp"

namespace qor_dsp {
namespace {

using testing_support::AllocationCounter;

// Trial division up to the square root. For 2 and 3 the loop body never runs, since 2 * 2 > 3, and
// they count as prime.
bool is_prime(std::size_t n) {
  if (n < 2) return false;
  for (std::size_t d = 2; d * d <= n; ++d)
    if (n % d == 0) return false;
  return true;
}

// Every length up to 1024, every prime up to 4096, a dense sample of the rest and the
// host sizes that matter most.
std::vector<std::size_t> reference_lengths() {
  std::vector<std::size_t> n;
  for (std::size_t i = 1; i <= 4096; ++i) {
    if (i <= 1024 || is_prime(i) || i % 7 == 0) n.push_back(i);
  }
  for (std::size_t i : {1920u, 3840u, 4096u, 4410u, 8192u, 7919u, 9600u}) {
    // Skips lengths the first loop already took. 3840, for example, is neither prime nor a
    // multiple of 7, so it is added here.
    if (std::find(n.begin(), n.end(), i) == n.end()) n.push_back(i);
  }
  return n;
}

// Seeded once, on first use. The generator has no lock, so draw from it before starting threads,
// as the threaded test below does.
std::mt19937_64& rng() {
  static std::mt19937_64 g(testing_support::test_seed());
  return g;
}

std::vector<float> random_signal(std::size_t n) {
  std::normal_distribution<float> d;
  std::vector<float> x(n);
  for (float& v : x) v = d(rng());
  return x;
}

// Bin 0 and, for even n, bin n / 2 get random imaginary parts too, so the inverse tests also
// exercise the rule that these are ignored.
std::vector<Complex> random_spectrum(std::size_t n) {
  std::normal_distribution<float> d;
  std::vector<Complex> x(n);
  for (Complex& v : x) v = Complex(d(rng()), d(rng()));
  return x;
}

std::vector<Complex> forward(std::size_t n, const std::vector<float>& x) {
  RealForwardFft plan(n);
  std::vector<Complex> out(plan.bins());
  std::vector<Complex> scratch(plan.scratch_size());
  plan.execute(x, out, scratch);
  return out;
}

// The length has to be passed in because the bin count does not determine it: 160 and 161 samples
// both have 81 bins.
std::vector<float> inverse(std::size_t n, const std::vector<Complex>& x) {
  RealInverseFft plan(n);
  std::vector<float> out(n);
  std::vector<Complex> scratch(plan.scratch_size());
  plan.execute(x, out, scratch);
  return out;
}

// Largest element-wise distance, for real or complex elements. Walks the length of a, so b must be
// at least as long; empty input gives 0.
template <class A, class B>
double max_abs_diff(const A& a, const B& b) {
  double e = 0;
  for (std::size_t i = 0; i < a.size(); ++i) e = std::max(e, double(std::abs(a[i] - b[i])));
  return e;
}

// Gives the scale for the tolerances. Small bins carry rounding error from the large ones, so an
// error relative to each single bin would be too strict.
template <class A>
double max_abs(const A& a) {
  double m = 0;
  for (const auto& v : a) m = std::max(m, double(std::abs(v)));
  return m;
}

TEST(RealFft, MatchesNumpyForwardAndInverse) {
  const std::vector<std::size_t> lengths = reference_lengths();
  std::vector<float> sizes, xs, ys;
  std::vector<std::vector<float>> signals;
  std::vector<std::vector<Complex>> spectra;
  for (std::size_t n : lengths) {
    // Float holds these lengths exactly, since integers are exact up to 2^24.
    sizes.push_back(static_cast<float>(n));
    signals.push_back(random_signal(n));
    spectra.push_back(random_spectrum(n / 2 + 1));
    // All lengths are joined end to end so that Python starts only once; the sizes array tells
    // where each one ends.
    xs.insert(xs.end(), signals.back().begin(), signals.back().end());
    for (Complex c : spectra.back()) {
      ys.push_back(c.real());
      ys.push_back(c.imag());
    }
  }
  const std::string dir = testing_support::fresh_dir("dsp_fft_numpy");
  testing_support::save_npy(dir + "/sizes.npy", {sizes.size()}, sizes.data());
  testing_support::save_npy(dir + "/x.npy", {xs.size()}, xs.data());
  testing_support::save_npy(dir + "/y.npy", {ys.size()}, ys.data());
  ASSERT_EQ(testing_support::run_python("testing/reference/dsp_fft_ref.py", {dir}), 0);
  const auto ref_spec = testing_support::load_npy(dir + "/X.npy");
  const auto ref_sig = testing_support::load_npy(dir + "/xi.npy");
  // Each signal of n samples yields n / 2 + 1 complex bins, as many floats as the random spectrum
  // of that length. The offsets below rely on these totals.
  ASSERT_EQ(ref_spec.size(), ys.size());
  ASSERT_EQ(ref_sig.size(), xs.size());

  // Running offsets into the joined arrays, in floats. A length of 5 advances xo by 5 and yo by 6,
  // two floats for each of its 3 bins.
  std::size_t xo = 0, yo = 0;
  for (std::size_t c = 0; c < lengths.size(); ++c) {
    const std::size_t n = lengths[c];
    const std::size_t bins = n / 2 + 1;
    std::vector<Complex> want(bins);
    for (std::size_t k = 0; k < bins; ++k) {
      want[k] = Complex(ref_spec.data[yo + 2 * k], ref_spec.data[yo + 2 * k + 1]);
    }
    const auto got = forward(n, signals[c]);
    EXPECT_LE(max_abs_diff(got, want), 1e-5 * max_abs(want)) << "forward, n = " << n;

    const std::vector<float> want_sig(ref_sig.data.begin() + xo, ref_sig.data.begin() + xo + n);
    const auto got_sig = inverse(n, spectra[c]);
    EXPECT_LE(max_abs_diff(got_sig, want_sig), 1e-5 * max_abs(want_sig)) << "inverse, n = " << n;
    xo += n;
    yo += 2 * bins;
  }
}

// The name becomes the suffix of the generated test, so it must be unique and valid in a test
// name.
struct LengthRow {
  const char* name;
  std::size_t n;
};

// Powers of two, the mixed radices, a generic radix, primes that need the chirp
// convolution (alone and doubled) and odd host sizes.
const LengthRow kLengths[] = {
    {"n2", 2},       {"n3", 3},         {"n16", 16},           {"n160", 160},   {"n441", 441},
    {"n480", 480},   {"n97_chirp", 97}, {"n163", 163},         {"n2402", 2402}, {"n3833", 3833},
    {"n4096", 4096}, {"n4410", 4410},   {"n3481_59x59", 3481},
};

class FftProperty : public ::testing::TestWithParam<LengthRow> {};

TEST_P(FftProperty, PureToneLandsInOneBin) {
  const std::size_t n = GetParam().n;
  for (std::size_t k0 : {std::size_t{1}, n / 3, n / 2}) {
    // n / 3 is 0 for n = 2. A constant would put weight n on bin 0, which the peak formula below
    // does not cover.
    if (k0 == 0) continue;
    std::vector<float> x(n);
    for (std::size_t j = 0; j < n; ++j) {
      // Reducing j * k0 modulo n keeps the angle below one turn, so the cosine loses no precision
      // for large products.
      x[j] = static_cast<float>(std::cos(2.0 * M_PI * double((j * k0) % n) / double(n)));
    }
    const auto spectrum = forward(n, x);
    // cos lands with weight n/2 on bin k0, or n on a bin that is its own mirror.
    const double peak = (2 * k0 == n) ? double(n) : double(n) / 2;
    // For n = 16 the expected peak is 8 at k0 = 5 and 16 at k0 = 8.
    EXPECT_NEAR(spectrum[k0].real(), peak, 1e-5 * peak) << "k0 = " << k0;
    EXPECT_NEAR(spectrum[k0].imag(), 0.0, 1e-5 * peak) << "k0 = " << k0;
    for (std::size_t k = 0; k < spectrum.size(); ++k) {
      if (k != k0) {
        // Stops at the first bad bin, since a wrong transform could otherwise report thousands.
        ASSERT_LE(std::abs(spectrum[k]), 1e-5 * peak) << "bin " << k << ", k0 = " << k0;
      }
    }
  }
}

TEST_P(FftProperty, IsLinear) {
  const std::size_t n = GetParam().n;
  const auto x = random_signal(n);
  const auto y = random_signal(n);
  const float a = 0.75f, b = -2.5f;
  std::vector<float> mix(n);
  for (std::size_t i = 0; i < n; ++i) mix[i] = a * x[i] + b * y[i];
  const auto fx = forward(n, x), fy = forward(n, y), fm = forward(n, mix);
  std::vector<Complex> want(fx.size());
  for (std::size_t k = 0; k < fx.size(); ++k) want[k] = a * fx[k] + b * fy[k];
  EXPECT_LE(max_abs_diff(fm, want), 1e-5 * max_abs(want));
}

TEST_P(FftProperty, LeavesItsInputUnchanged) {
  const std::size_t n = GetParam().n;
  const auto x = random_signal(n);
  auto x_copy = x;
  RealForwardFft fwd(n);
  std::vector<Complex> spectrum(fwd.bins()), scratch(fwd.scratch_size());
  fwd.execute(x_copy, spectrum, scratch);
  EXPECT_EQ(x_copy, x);

  const auto s = random_spectrum(n / 2 + 1);
  auto s_copy = s;
  RealInverseFft inv(n);
  std::vector<float> out(n);
  std::vector<Complex> scratch2(inv.scratch_size());
  inv.execute(s_copy, out, scratch2);
  EXPECT_EQ(s_copy, s);
}

// For even n the two plans do different work, as the real one runs a complex transform of half the
// length.
TEST_P(FftProperty, RealPathAgreesWithComplexPath) {
  const std::size_t n = GetParam().n;
  const auto x = random_signal(n);
  std::vector<Complex> cx(n);
  for (std::size_t i = 0; i < n; ++i) cx[i] = Complex(x[i], 0.0f);
  ComplexFft plan(n, FftDirection::Forward);
  std::vector<Complex> full(n), scratch(plan.scratch_size());
  plan.execute(cx, full, scratch);
  const auto half = forward(n, x);
  // Drops the upper bins, which for real input are conjugates of the lower ones: n = 16 keeps 9 of
  // 16.
  full.resize(half.size());
  EXPECT_LE(max_abs_diff(half, full), 1e-5 * max_abs(full));
}

TEST_P(FftProperty, ComplexInverseUndoesForward) {
  const std::size_t n = GetParam().n;
  const auto z = random_spectrum(n);
  ComplexFft fwd(n, FftDirection::Forward), inv(n, FftDirection::Inverse);
  std::vector<Complex> spectrum(n), back(n), scratch(std::max(fwd.scratch_size(), inv.scratch_size()));
  fwd.execute(z, spectrum, scratch);
  inv.execute(spectrum, back, scratch);
  std::vector<Complex> want(n);
  // Neither direction scales, so a round trip multiplies by n.
  for (std::size_t i = 0; i < n; ++i) want[i] = float(n) * z[i];
  EXPECT_LE(max_abs_diff(back, want), 1e-5 * max_abs(want));
}

INSTANTIATE_TEST_SUITE_P(Lengths, FftProperty, ::testing::ValuesIn(kLengths),
                         [](const auto& info) { return std::string(info.param.name); });

// 61 is the largest generic radix and 67 the next prime. 441 is 3 * 3 * 7 * 7, so it stays with
// the small butterflies, while the one factor 3833 sends the whole doubled length through the
// convolution.
TEST(FftPlan, LargePrimeFactorsUseTheChirpConvolution) {
  EXPECT_FALSE(ComplexFft(61, FftDirection::Forward).uses_bluestein());
  EXPECT_FALSE(ComplexFft(441, FftDirection::Forward).uses_bluestein());
  EXPECT_TRUE(ComplexFft(67, FftDirection::Forward).uses_bluestein());
  EXPECT_TRUE(ComplexFft(2 * 3833, FftDirection::Forward).uses_bluestein());
}

TEST(FftPlan, CacheSharesOnePlanPerLength) {
  auto a = real_forward_plan(441);
  auto b = real_forward_plan(441);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(real_forward_plan(442).get(), a.get());
  // Both temporaries live until the end of the full expression, so the first plan is still held
  // when the second is requested.
  EXPECT_EQ(real_inverse_plan(441).get(), real_inverse_plan(441).get());

  // Threads asking at once for a length nobody holds still end up with one plan.
  std::vector<std::shared_ptr<const RealInverseFft>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Each thread writes only its own element and the vector never grows, so no lock is needed.
    // The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&got, i] { got[i] = real_inverse_plan(1601); });
  }
  for (auto& t : threads) t.join();
  for (const auto& p : got) EXPECT_EQ(p.get(), got[0].get());
}

// A plan keeps no state of its own: threads sharing one, each with its own scratch, get
// exactly the single-thread result.
TEST(FftPlan, SharedPlanRunsOnManyThreadsAtOnce) {
  for (std::size_t n : {480u, 3833u}) {
    auto plan = real_forward_plan(n);
    const auto x = random_signal(n);
    const auto want = forward(n, x);
    // Each thread counts in its own slot and the main thread asserts after the joins.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < mismatches.size(); ++t) {
      threads.emplace_back([&, t] {
        std::vector<Complex> out(plan->bins()), scratch(plan->scratch_size());
        for (int i = 0; i < 200; ++i) {
          plan->execute(x, out, scratch);
          // Exact comparison, with no tolerance: the same arithmetic on the same input must repeat
          // bit for bit, so any interference between threads shows up.
          if (out != want) ++mismatches[t];
        }
      });
    }
    for (auto& t : threads) t.join();
    for (int m : mismatches) EXPECT_EQ(m, 0) << "n = " << n;
  }
}

TEST(FftPlan, ExecutionAllocatesNothing) {
  // Without working counting, a count of zero would prove nothing.
  ASSERT_TRUE(testing_support::allocation_counting_available());
  for (std::size_t n : {1u, 160u, 441u, 480u, 3833u, 4410u}) {
    auto fwd = real_forward_plan(n);
    auto inv = real_inverse_plan(n);
    ComplexFft cplan(n, FftDirection::Inverse);
    std::vector<float> x = random_signal(n), y(n);
    std::vector<Complex> spectrum(n / 2 + 1), cz(n), cout(n);
    std::vector<Complex> scratch(
        std::max({fwd->scratch_size(), inv->scratch_size(), cplan.scratch_size()}));
    // Plans and buffers are built before this point, so only the execute calls fall within the
    // count.
    AllocationCounter counter;
    for (int i = 0; i < 50; ++i) {
      fwd->execute(x, spectrum, scratch);
      inv->execute(spectrum, y, scratch);
      cplan.execute(cz, cout, scratch);
    }
    EXPECT_EQ(counter.count(), 0u) << "n = " << n;
  }
}

struct MisuseRow {
  const char* name;
  std::size_t in, out, scratch;
  const char* message;
};

// GoogleTest runs suites whose name ends in DeathTest first, before other tests start threads, so
// keep the ending.
class FftMisuseDeathTest : public ::testing::TestWithParam<MisuseRow> {};

TEST_P(FftMisuseDeathTest, StopsWithTheLengthsItGot) {
  const MisuseRow& r = GetParam();
  RealForwardFft plan(160);
  std::vector<float> in(r.in);
  std::vector<Complex> out(r.out), scratch(r.scratch);
  // The call runs in a child process, and the message is matched as a regular expression against
  // what it writes to stderr.
  EXPECT_DEATH(plan.execute(in, out, scratch), r.message);
}

// A plan for 160 samples has 160 / 2 + 1 = 81 bins. Each row gets one length wrong, so the
// expected message can be traced to that argument.
INSTANTIATE_TEST_SUITE_P(
    Lengths, FftMisuseDeathTest,
    ::testing::Values(MisuseRow{"short_input", 159, 81, 160,
                                "input holds 159 samples, expected 160"},
                      MisuseRow{"long_output", 160, 82, 160, "output holds 82 bins, expected 81"},
                      MisuseRow{"short_scratch", 160, 81, 10, "scratch holds 10 values"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qor_dsp
