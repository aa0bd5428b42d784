#pragma once
// Fourier transforms of any length n >= 1, single precision, unnormalised.
//
// A plan is built once (it allocates: twiddle tables, chirps) and is then immutable:
// one plan may be executed from any number of threads at once, each with its own
// scratch. Executing allocates nothing and takes no lock; the caller supplies the
// scratch (scratch_size() complex values). Plans come from the cache below so that
// instances with the same size share them; only creation takes the cache's lock.
//
// Method: Stockham mixed radix with butterflies for 2, 3, 4, 5 and 7 and a generic odd
// radix for primes up to kMaxGenericRadix; a length with a larger prime factor goes
// through Bluestein's chirp convolution on a 2/3/5-smooth length, so every n costs
// O(n log n). Real transforms of even length run a complex transform of n / 2, those
// of odd length one of n (a shortened chirp convolution when they need one, since only
// half of the bins are read or written).

#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace qor_dsp {

using Complex = std::complex<float>;

enum class FftDirection { Forward, Inverse };  // exp(-2 pi i jk / n) or exp(+2 pi i jk / n)

class ComplexFft {
 public:
  // Largest prime handled as one Stockham stage; larger prime factors use Bluestein.
  static constexpr std::size_t kMaxGenericRadix = 61;

  // Allocates. n >= 1.
  ComplexFft(std::size_t n, FftDirection direction) : ComplexFft(n, direction, n, n) {}
  ~ComplexFft();
  ComplexFft(ComplexFft&&) noexcept;
  ComplexFft& operator=(ComplexFft&&) noexcept;
  ComplexFft(const ComplexFft&) = delete;
  ComplexFft& operator=(const ComplexFft&) = delete;

  std::size_t size() const { return n_; }
  FftDirection direction() const { return direction_; }
  std::size_t scratch_size() const { return scratch_size_; }
  bool uses_bluestein() const { return bluestein_ != nullptr; }

  // out = DFT(in). `in` is left unchanged; in, out and scratch must not overlap.
  // audio path: allocates nothing, takes no lock
  void execute(std::span<const Complex> in, std::span<Complex> out,
               std::span<Complex> scratch) const;

 private:
  friend class RealForwardFft;
  friend class RealInverseFft;
  // execute() without its length checks.
  void execute_unchecked(const Complex* in, Complex* out, Complex* scratch) const;
  // For the real transforms: when the chirp convolution is used, only the first `inputs`
  // inputs are read and the first `outputs` outputs written, which shortens it.
  ComplexFft(std::size_t n, FftDirection direction, std::size_t inputs, std::size_t outputs);
  struct Stage {
    std::size_t radix;
    std::size_t m;       // length of the sub-transforms that follow this stage
    std::size_t stride;  // number of interleaved sequences before this stage
    std::size_t twiddle_offset;
    std::size_t generic_offset;    // cos/sin table of a generic radix
    std::size_t by_output_offset;  // fixed radices: the twiddles again, ordered by output
  };
  struct Bluestein;

  void run_stockham(const Complex* in, Complex* out, Complex* work) const;

  std::size_t n_ = 0;
  FftDirection direction_ = FftDirection::Forward;
  std::size_t scratch_size_ = 0;
  std::vector<Stage> stages_;
  std::vector<Complex> twiddles_;
  std::vector<float> generic_tables_;
  std::unique_ptr<Bluestein> bluestein_;
};

// Real input of n samples to the n / 2 + 1 non-negative frequency bins.
class RealForwardFft {
 public:
  explicit RealForwardFft(std::size_t n);  // allocates; n >= 1

  std::size_t size() const { return n_; }
  std::size_t bins() const { return n_ / 2 + 1; }
  std::size_t scratch_size() const { return scratch_size_; }

  // audio path: allocates nothing, takes no lock
  void execute(std::span<const float> in, std::span<Complex> out, std::span<Complex> scratch) const;

 private:
  std::size_t n_;
  std::size_t scratch_size_;
  ComplexFft complex_;          // n / 2 points for even n, n points for odd n
  std::vector<Complex> split_;  // exp(-2 pi i k / n), k = 0 ... n / 2 (even n)
};

// n / 2 + 1 bins of a Hermitian spectrum to n real samples, unnormalised (n times the
// inverse DFT). The imaginary parts of bin 0 and, for even n, of bin n / 2 are ignored.
class RealInverseFft {
 public:
  explicit RealInverseFft(std::size_t n);  // allocates; n >= 1

  std::size_t size() const { return n_; }
  std::size_t bins() const { return n_ / 2 + 1; }
  std::size_t scratch_size() const { return scratch_size_; }

  // `in` is left unchanged.
  // audio path: allocates nothing, takes no lock
  void execute(std::span<const Complex> in, std::span<float> out, std::span<Complex> scratch) const;

 private:
  std::size_t n_;
  std::size_t scratch_size_;
  ComplexFft complex_;
  std::vector<Complex> split_;  // exp(+2 pi i k / n), k = 0 ... n / 2 (even n)
};

// Shared plans: the same n returns the same plan while anyone still holds it. Allocates
// and locks (creation only); call outside the audio path.
std::shared_ptr<const RealForwardFft> real_forward_plan(std::size_t n);
std::shared_ptr<const RealInverseFft> real_inverse_plan(std::size_t n);

}  // namespace qor_dsp
