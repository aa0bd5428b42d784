#include "morvex/layers/matmul_kernel.hpp"

// The order and rounding of a product's sums are this kernel's to choose, so this file
// alone is built with fused multiply-add contraction (the rest of the build keeps every
// product and sum apart, where the layers fix their order).

#define EIGEN_DONT_PARALLELIZE
#include <Eigen/Core>

#include <alloca.h>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <utility>

#include "qor-common/fatal.hpp"

namespace morvex {
namespace {

using Index = Eigen::Index;

// One operand after the checks: signed sizes and strides, a start that may have moved.
struct Operand {
  float* data;
  Index rows;
  Index cols;
  Index rs;
  Index cs;
};

// Sizes beyond this cannot be addressed by any real tensor; refusing them keeps every
// size inside Eigen's signed index.
constexpr std::uint64_t MAX_EXTENT = std::uint64_t{1} << 48;

// Failures are kept out of line so that the checks cost a few instructions per call.
template <class Matrix>
[[noreturn, gnu::noinline, gnu::cold]] void fail_reach(const char* name, const Matrix& x) {
  QOR_FATAL("matmul: operand {} [{}, {}] with strides [{}, {}] reaches outside its {} values", name,
            x.rows, x.cols, x.row_stride, x.col_stride, x.len);
}

[[noreturn, gnu::noinline, gnu::cold]] void fail_shapes(const StridedMatrix& a,
                                                        const StridedMatrix& b,
                                                        const StridedMatrixMut& c) {
  QOR_FATAL("matmul: [{}, {}] x [{}, {}] cannot be written to [{}, {}]", a.rows, a.cols, b.rows,
            b.cols, c.rows, c.cols);
}

// Adds the reach (n - 1) * |s| of one axis to the reach below (lo) or above (hi) the
// first element; false when that overflows 64 bits, which no real tensor does.
inline bool extend(std::uint64_t n, std::int64_t s, std::uint64_t& lo, std::uint64_t& hi) {
  const std::uint64_t magnitude =
      s < 0 ? 0 - static_cast<std::uint64_t>(s) : static_cast<std::uint64_t>(s);
  std::uint64_t reach = 0;
  if (__builtin_mul_overflow(n - 1, magnitude, &reach)) return false;
  std::uint64_t& side = s < 0 ? lo : hi;
  return !__builtin_add_overflow(side, reach, &side);
}

template <class Matrix>
inline void check_reach(const char* name, const Matrix& x) {
  if (x.rows == 0 || x.cols == 0) return;  // reaches nothing
  std::uint64_t lo = 0, hi = 0;
  if (x.rows > MAX_EXTENT || x.cols > MAX_EXTENT || !extend(x.rows, x.row_stride, lo, hi) ||
      !extend(x.cols, x.col_stride, lo, hi) || lo > x.before || hi >= x.len) [[unlikely]] {
    fail_reach(name, x);
  }
}

// A unit-length axis is never stepped along, so its stride can be chosen freely; making
// it 1 lets a row or column vector map onto Eigen whatever its recorded stride.
void settle_unit_axes(Operand& op) {
  if (op.rows == 1 && op.cs != 1) op.rs = 1;
  if (op.cols == 1 && op.rs != 1) op.cs = 1;
}

// c = a b  <=>  c^T = b^T a^T: the same storage read along the other axes.
void transpose_problem(Operand& dst, Operand& lhs, Operand& rhs) {
  std::swap(lhs, rhs);
  for (Operand* op : {&dst, &lhs, &rhs}) {
    std::swap(op->rows, op->cols);
    std::swap(op->rs, op->cs);
  }
}

bool row_major(const Operand& op) {
  return op.cs == 1;
}
bool col_major(const Operand& op) {
  return op.rs == 1;
}
bool mappable(const Operand& op) {
  return row_major(op) || col_major(op);
}

// The path for operands Eigen cannot map without a copy (no unit-stride axis).
void strided_loop(const Operand& dst, const Operand& lhs, const Operand& rhs, Index k) {
  for (Index i = 0; i < dst.rows; ++i) {
    for (Index j = 0; j < dst.cols; ++j) {
      float acc = 0.0f;
      for (Index l = 0; l < k; ++l)
        acc += lhs.data[i * lhs.rs + l * lhs.cs] * rhs.data[l * rhs.rs + j * rhs.cs];
      dst.data[i * dst.rs + j * dst.cs] = acc;
    }
  }
}

template <int Order>
using ConstMap = Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Order>,
                            Eigen::Unaligned, Eigen::OuterStride<>>;
using DstMap = Eigen::Map<Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>,
                          Eigen::Unaligned, Eigen::OuterStride<>>;

template <int Order>
ConstMap<Order> map_operand(const Operand& op) {
  return ConstMap<Order>(op.data, op.rows, op.cols,
                         Eigen::OuterStride<>(Order == Eigen::RowMajor ? op.rs : op.cs));
}

// Products below Eigen's size threshold for blocking: its coefficient-wise product,
// which neither allocates nor packs.
template <int LhsOrder, int RhsOrder>
void eigen_tiny(const Operand& dst, const Operand& lhs, const Operand& rhs) {
  DstMap d(dst.data, dst.rows, dst.cols, Eigen::OuterStride<>(dst.cs));
  d.noalias() = map_operand<LhsOrder>(lhs).lazyProduct(map_operand<RhsOrder>(rhs));
}

// Matrix-vector products dst[m] = lhs[m, k] x rhs[k] through Eigen's vector kernels.
// A vector with a stride other than 1 is staged by Eigen in a stack temporary, which the
// caller bounds (MAX_STAGED_VECTOR).
using Vec = Eigen::Matrix<float, Eigen::Dynamic, 1>;
template <class V>
using StridedVec = Eigen::Map<V, Eigen::Unaligned, Eigen::InnerStride<>>;

template <int LhsOrder>
void eigen_gemv(const Operand& dst, const Operand& lhs, const Operand& rhs) {
  const auto a = map_operand<LhsOrder>(lhs);
  if (rhs.rs == 1) {
    const Eigen::Map<const Vec> x(rhs.data, rhs.rows);
    if (dst.rs == 1) {
      Eigen::Map<Vec>(dst.data, dst.rows).noalias() = a * x;
    } else {
      StridedVec<Vec>(dst.data, dst.rows, Eigen::InnerStride<>(dst.rs)).noalias() = a * x;
    }
  } else {
    const StridedVec<const Vec> x(rhs.data, rhs.rows, Eigen::InnerStride<>(rhs.rs));
    if (dst.rs == 1) {
      Eigen::Map<Vec>(dst.data, dst.rows).noalias() = a * x;
    } else {
      StridedVec<Vec>(dst.data, dst.rows, Eigen::InnerStride<>(dst.rs)).noalias() = a * x;
    }
  }
}

// The matrix-vector kernel itself, without Eigen's expression layer: dst is cleared and
// then accumulated into. A column-major lhs needs a contiguous dst, a row-major lhs a
// contiguous rhs; the caller sends other cases to eigen_gemv.
template <int LhsOrder>
void direct_gemv(const Operand& dst, const Operand& lhs, const Operand& rhs) {
  using LhsMapper = Eigen::internal::const_blas_data_mapper<float, Index, LhsOrder>;
  using RhsMapper = Eigen::internal::const_blas_data_mapper<float, Index, Eigen::RowMajor>;
  using Gemv = Eigen::internal::general_matrix_vector_product<Index, float, LhsMapper, LhsOrder,
                                                              false, float, RhsMapper, false>;
  if (dst.rs == 1) {
    std::fill_n(dst.data, dst.rows, 0.0f);
  } else {
    for (Index i = 0; i < dst.rows; ++i) dst.data[i * dst.rs] = 0.0f;
  }
  Gemv::run(dst.rows, lhs.cols, LhsMapper(lhs.data, LhsOrder == Eigen::RowMajor ? lhs.rs : lhs.cs),
            RhsMapper(rhs.data, rhs.rs), dst.data, dst.rs, 1.0f);
}

// Packing buffers live on this frame (alloca), never on the heap. Eigen's own blocking
// heuristic picks the panel sizes; a panel is shrunk only when its buffer would pass
// Eigen's own limit for stack staging (EIGEN_STACK_ALLOCATION_LIMIT, 128 KiB), so that
// this path uses no more stack than Eigen's public product does.
constexpr Index MAX_PACK_VALUES = EIGEN_STACK_ALLOCATION_LIMIT / Index(sizeof(float));
constexpr Index KC_MAX = 512;
constexpr Index PANEL_STEP =
    48;  // a multiple of the float micro-panel heights of SSE, AVX and AVX-512

class StackBlocking : public Eigen::internal::level3_blocking<float, float> {
 public:
  StackBlocking(Index m, Index n, Index k) {
    Index kc = k, mc = m, nc = n;
    Eigen::internal::computeProductBlockingSizes<float, float, 1, Index>(kc, mc, nc, Index{1});
    if (kc > KC_MAX) {
      // Equal panels rather than one full panel and a thin remainder.
      const Index panels = (k + KC_MAX - 1) / KC_MAX;
      kc = std::min(KC_MAX, ((k + panels - 1) / panels + 7) / 8 * 8);
    }
    const Index max_side = std::max(PANEL_STEP, MAX_PACK_VALUES / kc / PANEL_STEP * PANEL_STEP);
    m_kc = kc;
    m_mc = std::min(mc, max_side);
    m_nc = std::min(nc, max_side);
  }
  std::size_t a_values() const { return std::size_t(m_kc * m_mc); }
  std::size_t b_values() const { return std::size_t(m_kc * m_nc); }
  void set_buffers(float* a, float* b) {
    m_blockA = a;
    m_blockB = b;
  }
};

float* align64(void* p) {
  return reinterpret_cast<float*>((reinterpret_cast<std::uintptr_t>(p) + 63) & ~std::uintptr_t{63});
}

template <int LhsOrder, int RhsOrder>
[[gnu::noinline]] void eigen_gemm(const Operand& dst, const Operand& lhs, const Operand& rhs,
                                  Index k) {
  StackBlocking blocking(dst.rows, dst.cols, k);
  // alloca: the buffers must live in the frame that runs the kernel.
  blocking.set_buffers(align64(alloca(blocking.a_values() * sizeof(float) + 64)),
                       align64(alloca(blocking.b_values() * sizeof(float) + 64)));
  // The kernel accumulates into its destination; clearing it first is what makes the
  // old contents irrelevant.
  for (Index j = 0; j < dst.cols; ++j) std::fill_n(dst.data + j * dst.cs, dst.rows, 0.0f);
  using Gemm = Eigen::internal::general_matrix_matrix_product<Index, float, LhsOrder, false, float,
                                                              RhsOrder, false, Eigen::ColMajor, 1>;
  Gemm::run(dst.rows, dst.cols, k, lhs.data, LhsOrder == Eigen::RowMajor ? lhs.rs : lhs.cs,
            rhs.data, RhsOrder == Eigen::RowMajor ? rhs.rs : rhs.cs, dst.data, 1, dst.cs, 1.0f,
            blocking, nullptr);
}

// ---------------------------------------------------------------- row-major tiles
//
// Products of the streaming layers are small (a few dozen rows, at most a few hundred
// columns and terms) and every operand is row-major: there, Eigen's per-call packing of
// both operands costs as much as the product. These tiles read the operands in place. Each
// value is summed in the order of its terms, one fused multiply-add per term, as Eigen's
// own kernels do within a panel, so results do not move between the two paths.
#if defined(__AVX2__) && defined(__FMA__)

alignas(32) constexpr std::int32_t TAIL_MASKS[16] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                     0,  0,  0,  0,  0,  0,  0,  0};

// The first `lanes` (1..8) lanes of a vector.
inline __m256i tail_mask(Index lanes) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(TAIL_MASKS + 8 - lanes));
}

// c[MR, 8 NV] = a[MR, k] b[k, 8 NV]; the last vector holds `last` (1..8) columns.
template <int MR, int NV>
inline void tile(const float* a, Index lda, const float* b, Index ldb, float* c, Index ldc,
                 Index k, Index last) {
  __m256 acc[MR][NV];
  _Pragma("GCC unroll 16") for (int i = 0; i < MR; ++i)
    _Pragma("GCC unroll 8") for (int j = 0; j < NV; ++j) acc[i][j] = _mm256_setzero_ps();
  const __m256i mask = tail_mask(last);
  const bool partial = last < 8;
  for (Index l = 0; l < k; ++l) {
    __m256 bv[NV];
    _Pragma("GCC unroll 8") for (int j = 0; j < NV; ++j) {
      const float* p = b + l * ldb + 8 * j;
      bv[j] = (j == NV - 1 && partial) ? _mm256_maskload_ps(p, mask) : _mm256_loadu_ps(p);
    }
    _Pragma("GCC unroll 16") for (int i = 0; i < MR; ++i) {
      const __m256 av = _mm256_broadcast_ss(a + i * lda + l);
      _Pragma("GCC unroll 8") for (int j = 0; j < NV; ++j)
        acc[i][j] = _mm256_fmadd_ps(av, bv[j], acc[i][j]);
    }
  }
  _Pragma("GCC unroll 16") for (int i = 0; i < MR; ++i) {
    _Pragma("GCC unroll 8") for (int j = 0; j < NV; ++j) {
      float* p = c + i * ldc + 8 * j;
      if (j == NV - 1 && partial)
        _mm256_maskstore_ps(p, mask, acc[i][j]);
      else
        _mm256_storeu_ps(p, acc[i][j]);
    }
  }
}

// The last strip of a row block: V to NV vectors, the last one partial.
template <int MR, int V, int NV>
inline void last_strip(const float* a, Index lda, const float* b, Index ldb, float* c, Index ldc,
                       Index k, Index vectors, Index last) {
  if constexpr (V < NV) {
    if (vectors > V) return last_strip<MR, V + 1, NV>(a, lda, b, ldb, c, ldc, k, vectors, last);
  }
  tile<MR, V>(a, lda, b, ldb, c, ldc, k, last);
}

// MR rows of c, in column strips of up to NV vectors.
template <int MR, int NV>
void row_block(const float* a, Index lda, const float* b, Index ldb, float* c, Index ldc,
               Index k, Index n) {
  constexpr Index STRIP = 8 * NV;
  Index j = 0;
  for (; j + STRIP <= n; j += STRIP) tile<MR, NV>(a, lda, b + j, ldb, c + j, ldc, k, 8);
  const Index rest = n - j;
  if (rest == 0) return;
  const Index vectors = (rest + 7) / 8;
  last_strip<MR, 1, NV>(a, lda, b + j, ldb, c + j, ldc, k, vectors, rest - (vectors - 1) * 8);
}

// Enough independent sums in flight for two multiply-adds a cycle, whatever the width: a
// one-row product takes eight vectors of columns at a time; narrow matrices take more rows.
void row_major_tiles(const float* a, Index lda, const float* b, Index ldb, float* c, Index ldc,
                     Index m, Index k, Index n) {
  if (m == 1) return row_block<1, 8>(a, lda, b, ldb, c, ldc, k, n);
  Index i = 0;
  if (n <= 8) {
    for (; i + 8 <= m; i += 8) row_block<8, 1>(a + i * lda, lda, b, ldb, c + i * ldc, ldc, k, n);
  } else {
    for (; i + 6 <= m; i += 6) row_block<6, 2>(a + i * lda, lda, b, ldb, c + i * ldc, ldc, k, n);
  }
  for (; i + 2 <= m; i += 2) row_block<2, 2>(a + i * lda, lda, b, ldb, c + i * ldc, ldc, k, n);
  if (i < m) row_block<1, 8>(a + i * lda, lda, b, ldb, c + i * ldc, ldc, k, n);
}

constexpr bool HAVE_TILES = true;
#else
constexpr bool HAVE_TILES = false;
void row_major_tiles(const float*, Index, const float*, Index, float*, Index, Index, Index,
                     Index) {}
#endif

// Where the tiles beat Eigen: within one of its panels of terms (so the order of the sums
// is the same), and with a left operand small enough to stay in the second-level cache
// while it is read once per strip of columns.
constexpr Index TILE_MAX_TERMS = 512;
constexpr Index TILE_MAX_LHS = 64 * 1024;

bool tiles_take(const Operand& dst, const Operand& lhs, const Operand& rhs, Index k) {
  return HAVE_TILES && k <= TILE_MAX_TERMS && dst.rows * k <= TILE_MAX_LHS && row_major(dst) &&
         row_major(lhs) && row_major(rhs) && dst.rs > 0 && lhs.rs > 0 && rhs.rs > 0;
}

// Eigen stages a strided vector operand in a stack temporary; past this many values
// it would take it from the heap instead, so longer vectors take the strided loop.
constexpr Index MAX_STAGED_VECTOR = 16384;

template <int LhsOrder, int RhsOrder>
void dispatch(const Operand& dst, const Operand& lhs, const Operand& rhs, Index k) {
  if (dst.rows + dst.cols + k < EIGEN_GEMM_TO_COEFFBASED_THRESHOLD) {
    eigen_tiny<LhsOrder, RhsOrder>(dst, lhs, rhs);
  } else {
    eigen_gemm<LhsOrder, RhsOrder>(dst, lhs, rhs, k);
  }
}

// dst [m, 1] = lhs [m, k] x rhs [k, 1].
void vector_product(const Operand& dst, const Operand& lhs, const Operand& rhs, Index k) {
  if (!mappable(lhs) || dst.rs <= 0 || rhs.rs <= 0) return strided_loop(dst, lhs, rhs, k);
  if (col_major(lhs)) {
    if (dst.rs == 1) return direct_gemv<Eigen::ColMajor>(dst, lhs, rhs);
    // Eigen stages the strided destination.
    if (dst.rows > MAX_STAGED_VECTOR) return strided_loop(dst, lhs, rhs, k);
    return eigen_gemv<Eigen::ColMajor>(dst, lhs, rhs);
  }
  if (rhs.rs == 1) return direct_gemv<Eigen::RowMajor>(dst, lhs, rhs);
  // Eigen stages the strided vector operand.
  if (k > MAX_STAGED_VECTOR) return strided_loop(dst, lhs, rhs, k);
  eigen_gemv<Eigen::RowMajor>(dst, lhs, rhs);
}

// Eigen reads the cache sizes once, behind a function-local static; reading them while
// the library loads keeps that one-time guard off the first product on an audio thread.
[[maybe_unused]] const bool CACHE_SIZES_READ = [] {
  std::ptrdiff_t l1 = 0, l2 = 0, l3 = 0;
  Eigen::internal::manage_caching_sizes(Eigen::GetAction, &l1, &l2, &l3);
  return l1 >= 0;
}();

}  // namespace

void matmul_strided(const StridedMatrix& a, const StridedMatrix& b, const StridedMatrixMut& c) {
  const std::uint64_t m = a.rows, k = a.cols, n = b.cols;
  if (b.rows != k || c.rows != m || c.cols != n) [[unlikely]]
    fail_shapes(a, b, c);
  check_reach("a", a);
  check_reach("b", b);
  check_reach("c", c);
  if (m == 0 || n == 0) return;

  Operand dst{c.data, Index(m), Index(n), c.row_stride, c.col_stride};
  Operand lhs{const_cast<float*>(a.data), Index(m), Index(k), a.row_stride, a.col_stride};
  Operand rhs{const_cast<float*>(b.data), Index(k), Index(n), b.row_stride, b.col_stride};
  const Index kk = Index(k);
  if (kk == 0) {
    for (Index i = 0; i < dst.rows; ++i)
      for (Index j = 0; j < dst.cols; ++j) dst.data[i * dst.rs + j * dst.cs] = 0.0f;
    return;
  }

  // The frame-by-frame case (one input row times a row-major weight into one output
  // row) goes straight to the matrix-vector kernel: y^T = b^T a^T, with b^T column-major.
  if (m == 1 && a.col_stride == 1 && b.col_stride == 1 && c.col_stride == 1 && b.row_stride > 0) {
    direct_gemv<Eigen::ColMajor>({c.data, Index(n), 1, 1, 1},
                                 {const_cast<float*>(b.data), Index(n), kk, 1, b.row_stride},
                                 {const_cast<float*>(a.data), kk, 1, 1, 1});
    return;
  }

  // Reversed axes: start from the other end of every operand that shares the axis, so
  // that a reversed contiguous view becomes a plain one.
  if (dst.rs < 0) {
    dst.data += (dst.rows - 1) * dst.rs;
    lhs.data += (lhs.rows - 1) * lhs.rs;
    dst.rs = -dst.rs;
    lhs.rs = -lhs.rs;
  }
  if (dst.cs < 0) {
    dst.data += (dst.cols - 1) * dst.cs;
    rhs.data += (rhs.cols - 1) * rhs.cs;
    dst.cs = -dst.cs;
    rhs.cs = -rhs.cs;
  }
  if (lhs.cs < 0) {
    lhs.data += (kk - 1) * lhs.cs;
    rhs.data += (kk - 1) * rhs.rs;
    lhs.cs = -lhs.cs;
    rhs.rs = -rhs.rs;
  }
  // Vector products: arranged so that the destination is a column.
  if (dst.rows == 1 || dst.cols == 1) {
    if (dst.cols != 1) transpose_problem(dst, lhs, rhs);
    // A one-column operand is stepped along its rows only.
    dst.cs = 1;
    rhs.cs = 1;
    settle_unit_axes(lhs);
    vector_product(dst, lhs, rhs, kk);
    return;
  }
  settle_unit_axes(dst);
  settle_unit_axes(lhs);
  settle_unit_axes(rhs);
  if (tiles_take(dst, lhs, rhs, kk))
    return row_major_tiles(lhs.data, lhs.rs, rhs.data, rhs.rs, dst.data, dst.rs, dst.rows, kk,
                           dst.cols);

  // Eigen's kernels write a column-major destination; a row-major one is the transposed
  // problem c^T = b^T a^T.
  if (!col_major(dst) && row_major(dst)) transpose_problem(dst, lhs, rhs);
  if (!col_major(dst) || !mappable(lhs) || !mappable(rhs)) {
    strided_loop(dst, lhs, rhs, kk);
    return;
  }
  if (col_major(lhs)) {
    if (col_major(rhs)) {
      dispatch<Eigen::ColMajor, Eigen::ColMajor>(dst, lhs, rhs, kk);
    } else {
      dispatch<Eigen::ColMajor, Eigen::RowMajor>(dst, lhs, rhs, kk);
    }
  } else {
    if (col_major(rhs)) {
      dispatch<Eigen::RowMajor, Eigen::ColMajor>(dst, lhs, rhs, kk);
    } else {
      dispatch<Eigen::RowMajor, Eigen::RowMajor>(dst, lhs, rhs, kk);
    }
  }
}

bool row_times_matrix(const float* x, const float* w, std::uint64_t row_stride, float* y,
                      std::uint64_t k, std::uint64_t n) {
  if (!HAVE_TILES) return false;
  if (n == 0) return true;
  if (k == 0) {
    std::fill_n(y, n, 0.0f);
    return true;
  }
  row_major_tiles(x, 0, w, Index(row_stride), y, 0, 1, Index(k), Index(n));
  return true;
}

}  // namespace morvex
