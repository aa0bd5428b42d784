#include "morvex/layers/gru_packed.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#include "qor-common/fatal.hpp"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

namespace morvex::gru_detail {

std::uint64_t packed_floats(std::uint64_t inputs, std::uint64_t hidden) {
  const std::uint64_t blocks = (hidden + GATE_BLOCK - 1) / GATE_BLOCK;
  return blocks * (inputs + hidden) * PANEL;
}

namespace {

// The rows of `weight` [rows, 3H] for every block, block b's first row at b * block_stride.
void pack_rows(const TensorRecord& weight, std::uint64_t hidden, float* out,
               std::uint64_t block_stride) {
  const std::uint64_t rows = weight.dim(0);
  const std::uint64_t s0 = weight.stride(0), s1 = weight.stride(1);
  const std::uint64_t blocks = (hidden + GATE_BLOCK - 1) / GATE_BLOCK;
  for (std::uint64_t b = 0; b < blocks; ++b) {
    for (std::uint64_t k = 0; k < rows; ++k) {
      float* row = out + b * block_stride + k * PANEL;
      for (std::uint64_t g = 0; g < 3; ++g) {
        for (std::uint64_t lane = 0; lane < GATE_BLOCK; ++lane) {
          const std::uint64_t unit = b * GATE_BLOCK + lane;
          row[g * GATE_BLOCK + lane] =
              unit < hidden ? weight.data()[k * s0 + (g * hidden + unit) * s1] : 0.0f;
        }
      }
    }
  }
}

}  // namespace

void pack_layer(const TensorRecord& weight_ih, const TensorRecord& weight_hh,
                std::uint64_t hidden, float* out) {
  const std::uint64_t inputs = weight_ih.dim(0);
  const std::uint64_t stride = (inputs + hidden) * PANEL;
  pack_rows(weight_ih, hidden, out, stride);
  pack_rows(weight_hh, hidden, out + inputs * PANEL, stride);
}

namespace {

// The six sums of one block: [gi_r, gi_z, gi_n, gh_r, gh_z, gh_n] x 8 lanes.
void block_sums(const float* pih, const float* phh, std::uint64_t inputs, std::uint64_t hidden,
                const float* x, std::uint64_t xs, const float* h, float* sums) {
#if defined(__AVX2__) && defined(__FMA__)
  // Two accumulator sets per product (even and odd rows) keep enough FMAs in flight.
  __m256 a[12];
  for (auto& v : a) v = _mm256_setzero_ps();
  const auto stream = [&](const float* p, std::uint64_t rows, const float* v,
                          std::uint64_t vs, __m256* acc) {
    std::uint64_t k = 0;
    for (; k + 2 <= rows; k += 2, p += 2 * PANEL) {
      const __m256 v0 = _mm256_set1_ps(v[k * vs]);
      const __m256 v1 = _mm256_set1_ps(v[(k + 1) * vs]);
      acc[0] = _mm256_fmadd_ps(v0, _mm256_load_ps(p), acc[0]);
      acc[1] = _mm256_fmadd_ps(v0, _mm256_load_ps(p + 8), acc[1]);
      acc[2] = _mm256_fmadd_ps(v0, _mm256_load_ps(p + 16), acc[2]);
      acc[3] = _mm256_fmadd_ps(v1, _mm256_load_ps(p + 24), acc[3]);
      acc[4] = _mm256_fmadd_ps(v1, _mm256_load_ps(p + 32), acc[4]);
      acc[5] = _mm256_fmadd_ps(v1, _mm256_load_ps(p + 40), acc[5]);
    }
    if (k < rows) {
      const __m256 v0 = _mm256_set1_ps(v[k * vs]);
      acc[0] = _mm256_fmadd_ps(v0, _mm256_load_ps(p), acc[0]);
      acc[1] = _mm256_fmadd_ps(v0, _mm256_load_ps(p + 8), acc[1]);
      acc[2] = _mm256_fmadd_ps(v0, _mm256_load_ps(p + 16), acc[2]);
    }
    for (int g = 0; g < 3; ++g) acc[g] = _mm256_add_ps(acc[g], acc[g + 3]);
  };
  stream(pih, inputs, x, xs, a);
  stream(phh, hidden, h, 1, a + 6);
  for (int g = 0; g < 3; ++g) {
    _mm256_storeu_ps(sums + g * 8, a[g]);
    _mm256_storeu_ps(sums + 24 + g * 8, a[6 + g]);
  }
#else
  for (std::uint64_t i = 0; i < 2 * PANEL; ++i) sums[i] = 0.0f;
  for (std::uint64_t k = 0; k < inputs; ++k) {
    const float v = x[k * xs];
    for (std::uint64_t j = 0; j < PANEL; ++j) sums[j] += v * pih[k * PANEL + j];
  }
  for (std::uint64_t k = 0; k < hidden; ++k) {
    const float v = h[k];
    for (std::uint64_t j = 0; j < PANEL; ++j) sums[PANEL + j] += v * phh[k * PANEL + j];
  }
#endif
}

#if defined(__AVX2__) && defined(__FMA__) && defined(__GNUC__)
// The same sums with 16-lane registers: two packed rows (48 values) are three registers,
// [r z] of row k, [n of k | r of k + 1] and [z n] of row k + 1, each multiplied by the
// matching broadcast inputs; the halves are added back into r, z and n at the end.
__attribute__((target("avx512f,avx512dq"))) void stream_avx512(const float* p,
                                                              std::uint64_t rows,
                                                              const float* v, std::uint64_t vs,
                                                              float* out) {
    __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, b0 = a0, b1 = a0, b2 = a0;
    std::uint64_t k = 0;
    for (; k + 4 <= rows; k += 4, p += 4 * PANEL) {
      const __m512 v0 = _mm512_set1_ps(v[k * vs]);
      const __m512 v1 = _mm512_set1_ps(v[(k + 1) * vs]);
      const __m512 v01 = _mm512_insertf32x8(v0, _mm256_set1_ps(v[(k + 1) * vs]), 1);
      a0 = _mm512_fmadd_ps(v0, _mm512_loadu_ps(p), a0);
      a1 = _mm512_fmadd_ps(v01, _mm512_loadu_ps(p + 16), a1);
      a2 = _mm512_fmadd_ps(v1, _mm512_loadu_ps(p + 32), a2);
      const __m512 v2 = _mm512_set1_ps(v[(k + 2) * vs]);
      const __m512 v3 = _mm512_set1_ps(v[(k + 3) * vs]);
      const __m512 v23 = _mm512_insertf32x8(v2, _mm256_set1_ps(v[(k + 3) * vs]), 1);
      b0 = _mm512_fmadd_ps(v2, _mm512_loadu_ps(p + 48), b0);
      b1 = _mm512_fmadd_ps(v23, _mm512_loadu_ps(p + 64), b1);
      b2 = _mm512_fmadd_ps(v3, _mm512_loadu_ps(p + 80), b2);
    }
    a0 = _mm512_add_ps(a0, b0);
    a1 = _mm512_add_ps(a1, b1);
    a2 = _mm512_add_ps(a2, b2);
    // a0 = [r_k z_k], a1 = [n_k r_k+1], a2 = [z_k+1 n_k+1], halves added through memory.
    alignas(64) float t[48];
    _mm512_store_ps(t, a0);
    _mm512_store_ps(t + 16, a1);
    _mm512_store_ps(t + 32, a2);
    __m256 r = _mm256_add_ps(_mm256_load_ps(t), _mm256_load_ps(t + 24));
    __m256 z = _mm256_add_ps(_mm256_load_ps(t + 8), _mm256_load_ps(t + 32));
    __m256 n = _mm256_add_ps(_mm256_load_ps(t + 16), _mm256_load_ps(t + 40));
    for (; k < rows; ++k, p += PANEL) {
      const __m256 vk = _mm256_set1_ps(v[k * vs]);
      r = _mm256_fmadd_ps(vk, _mm256_loadu_ps(p), r);
      z = _mm256_fmadd_ps(vk, _mm256_loadu_ps(p + 8), z);
      n = _mm256_fmadd_ps(vk, _mm256_loadu_ps(p + 16), n);
    }
    _mm256_storeu_ps(out, r);
    _mm256_storeu_ps(out + 8, z);
    _mm256_storeu_ps(out + 16, n);
}

__attribute__((target("avx512f,avx512dq"))) void block_sums_avx512(
    const float* pih, const float* phh, std::uint64_t inputs, std::uint64_t hidden,
    const float* x, std::uint64_t xs, const float* h, float* sums) {
  stream_avx512(pih, inputs, x, xs, sums);
  stream_avx512(phh, hidden, h, 1, sums + PANEL);
}

const bool WIDE_AVAILABLE =
    __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
#else
constexpr bool WIDE_AVAILABLE = false;
void block_sums_avx512(const float*, const float*, std::uint64_t, std::uint64_t, const float*,
                       std::uint64_t, const float*, float*) {}
#endif

// The new values of units first .. first + 7 from a block's six sums. The block's values
// are gathered into local arrays first, so that nothing aliases and the loop vectorises.
template <bool Biased>
void block_gates(const float* s, const float* bi, const float* bh, std::uint64_t H,
                 std::uint64_t first, const float* h, float* out) {
  constexpr std::uint64_t L = GATE_BLOCK;
  alignas(32) float b[6][L] = {};
  alignas(32) float hv[L], res[L];
  for (std::uint64_t l = 0; l < L; ++l) {
    hv[l] = h[first + l];
    if constexpr (Biased) {
      for (std::uint64_t g = 0; g < 3; ++g) {
        b[g][l] = bi[g * H + first + l];
        b[3 + g][l] = bh[g * H + first + l];
      }
    }
  }
  for (std::uint64_t l = 0; l < L; ++l)
    res[l] = gru_gate<Biased>(s[l], s[8 + l], s[16 + l], s[24 + l], s[32 + l], s[40 + l],
                              b[0][l], b[1][l], b[2][l], b[3][l], b[4][l], b[5][l], hv[l]);
  for (std::uint64_t l = 0; l < L; ++l) out[first + l] = res[l];
}

using BlockSums = void (*)(const float*, const float*, std::uint64_t, std::uint64_t,
                           const float*, std::uint64_t, const float*, float*);
// Chosen once, when the library loads: the 16-lane kernel where the processor has it.
const PackedKernel DEFAULT_KERNEL = WIDE_AVAILABLE ? PackedKernel::Wide : PackedKernel::Narrow;

}  // namespace

bool packed_kernel_available(PackedKernel kernel) {
  return kernel == PackedKernel::Narrow || WIDE_AVAILABLE;
}

void packed_step(const float* packed, std::uint64_t inputs, std::uint64_t hidden,
                 const float* x, std::uint64_t x_stride, const float* h, const float* bias_ih,
                 const float* bias_hh, float* out) {
  packed_step_with(DEFAULT_KERNEL, packed, inputs, hidden, x, x_stride, h, bias_ih, bias_hh, out);
}

void packed_step_with(PackedKernel kernel, const float* packed, std::uint64_t inputs,
                      std::uint64_t hidden, const float* x, std::uint64_t x_stride,
                      const float* h, const float* bias_ih, const float* bias_hh, float* out) {
  QOR_CHECK(packed_kernel_available(kernel), "the 16-lane GRU kernel on a processor without it");
  const BlockSums sums = kernel == PackedKernel::Wide ? block_sums_avx512 : block_sums;
  const std::uint64_t H = hidden;
  const std::uint64_t stride = (inputs + H) * PANEL;
  const std::uint64_t blocks = (H + GATE_BLOCK - 1) / GATE_BLOCK;
  // The sums of a run of blocks first, then their gates: the weights stream without the
  // gate arithmetic between blocks (measured: a few per cent of the step).
  constexpr std::uint64_t RUN = 32;
  alignas(32) float sums_of[RUN][2 * PANEL];
  for (std::uint64_t b0 = 0; b0 < blocks; b0 += RUN) {
    const std::uint64_t run = blocks - b0 < RUN ? blocks - b0 : RUN;
    for (std::uint64_t r = 0; r < run; ++r) {
      const float* block = packed + (b0 + r) * stride;
      sums(block, block + inputs * PANEL, inputs, H, x, x_stride, h, sums_of[r]);
    }
    for (std::uint64_t r = 0; r < run; ++r) {
      const float* s = sums_of[r];
      const std::uint64_t first = (b0 + r) * GATE_BLOCK;
      const std::uint64_t lanes = H - first < GATE_BLOCK ? H - first : GATE_BLOCK;
      if (lanes == GATE_BLOCK) {
        // A whole block: the lanes' gates in one vectorised loop.
        if (bias_ih != nullptr)
          block_gates<true>(s, bias_ih, bias_hh, H, first, h, out);
        else
          block_gates<false>(s, nullptr, nullptr, H, first, h, out);
        continue;
      }
      for (std::uint64_t l = 0; l < lanes; ++l) {
        const std::uint64_t i = first + l;
        if (bias_ih != nullptr) {
          out[i] = gru_gate<true>(s[l], s[8 + l], s[16 + l], s[24 + l], s[32 + l], s[40 + l],
                                  bias_ih[i], bias_ih[H + i], bias_ih[2 * H + i], bias_hh[i],
                                  bias_hh[H + i], bias_hh[2 * H + i], h[i]);
        } else {
          out[i] = gru_gate<false>(s[l], s[8 + l], s[16 + l], s[24 + l], s[32 + l], s[40 + l], 0,
                                   0, 0, 0, 0, 0, h[i]);
        }
      }
    }
  }
}

std::shared_ptr<float> aligned_floats(std::uint64_t count) {
  const std::size_t bytes = ((count * sizeof(float) + 63) / 64) * 64;
  // A layer's weights are read whole every frame: on 4 KiB pages that walk misses the TLB
  // every few rows (measured: a fifth of the step). Large buffers are mapped on their own
  // at a huge-page boundary and ask for huge pages; where the system gives none they stay
  // ordinary pages.
  constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
  if (bytes >= HUGE_PAGE / 2) {
    const std::size_t size = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    void* m = mmap(nullptr, size + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (m == MAP_FAILED) return {};
    // Keep the aligned part of the mapping, give back what lies before and after it.
    const auto start = reinterpret_cast<std::uintptr_t>(m);
    const std::uintptr_t aligned = (start + HUGE_PAGE - 1) & ~(std::uintptr_t{HUGE_PAGE} - 1);
    const std::size_t head = aligned - start, tail = HUGE_PAGE - head;
    if (head > 0) munmap(m, head);
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
    void* p = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    (void)madvise(p, size, MADV_HUGEPAGE);
#endif
    return std::shared_ptr<float>(static_cast<float*>(p),
                                  [size](float* q) { munmap(q, size); });
  }
  void* p = std::aligned_alloc(64, bytes == 0 ? 64 : bytes);
  if (p == nullptr) return {};
  return std::shared_ptr<float>(static_cast<float*>(p), [](float* q) { std::free(q); });
}

}  // namespace morvex::gru_detail
