#include "morvex/layers/matmul_kernel.hpp"

#define EIGEN_DONT_PARALLELIZE
#include <Eigen/Core>

#include <algorithm>
#include <cstdint>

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
// later product of two sizes or a size and a stride inside 128 bits and every size
// inside Eigen's signed index.
constexpr std::uint64_t MAX_EXTENT = std::uint64_t{1} << 48;

template <class Matrix>
void check_reach(const char* name, const Matrix& x) {
  const std::uint64_t rows = x.rows, cols = x.cols;
  const std::int64_t rs = x.row_stride, cs = x.col_stride;
  QOR_CHECK(rows <= MAX_EXTENT && cols <= MAX_EXTENT, "matmul: operand {} is [{}, {}]", name,
            rows, cols);
  if (rows == 0 || cols == 0) return;  // reaches nothing
  const __int128 er = static_cast<__int128>(rows - 1) * rs;
  const __int128 ec = static_cast<__int128>(cols - 1) * cs;
  const __int128 lo = std::min<__int128>(er, 0) + std::min<__int128>(ec, 0);
  const __int128 hi = std::max<__int128>(er, 0) + std::max<__int128>(ec, 0);
  if (lo < -static_cast<__int128>(x.before) || hi >= static_cast<__int128>(x.len)) {
    QOR_FATAL("matmul: operand {} [{}, {}] with strides [{}, {}] reaches outside its {} values",
              name, rows, cols, rs, cs, x.len);
  }
}

// A unit-length axis is never stepped along, so its stride can be chosen freely; making
// it 1 lets a row or column vector map onto Eigen whatever its recorded stride.
void settle_unit_axes(Operand& op) {
  if (op.rows == 1 && op.cs != 1) op.rs = 1;
  if (op.cols == 1 && op.rs != 1) op.cs = 1;
}

Operand transposed(const Operand& op) { return {op.data, op.cols, op.rows, op.cs, op.rs}; }

bool row_major(const Operand& op) { return op.cs == 1; }
bool col_major(const Operand& op) { return op.rs == 1; }
bool mappable(const Operand& op) { return row_major(op) || col_major(op); }

// The path for operands Eigen cannot map without a copy (no unit-stride axis).
void strided_loop(const Operand& dst, const Operand& lhs, const Operand& rhs, Index k) {
  for (Index i = 0; i < dst.rows; ++i) {
    for (Index j = 0; j < dst.cols; ++j) {
      float acc = 0.0f;
      for (Index l = 0; l < k; ++l) acc += lhs.data[i * lhs.rs + l * lhs.cs] * rhs.data[l * rhs.rs + j * rhs.cs];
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
  return ConstMap<Order>(op.data, op.rows, op.cols, Eigen::OuterStride<>(Order == Eigen::RowMajor ? op.rs : op.cs));
}

// Vector and tiny products: Eigen's matrix-vector kernels and its coefficient-wise
// product. Neither allocates; a strided vector is staged on the stack by Eigen, which
// the caller bounds (MAX_STAGED_VECTOR).
template <int LhsOrder, int RhsOrder>
void eigen_small(const Operand& dst, const Operand& lhs, const Operand& rhs) {
  DstMap d(dst.data, dst.rows, dst.cols, Eigen::OuterStride<>(dst.cs));
  d.noalias() = map_operand<LhsOrder>(lhs) * map_operand<RhsOrder>(rhs);
}

// Eigen's own blocking heuristic picks the panel sizes; we only cap them so that both
// packing buffers live in this frame instead of on the heap.
constexpr Index KC_MAX = 256;
constexpr Index MC_MAX = 72;  // three times the AVX float micro-panel height (24)
constexpr Index NC_MAX = 64;

class StackBlocking : public Eigen::internal::level3_blocking<float, float> {
 public:
  StackBlocking(Index m, Index n, Index k, float* block_a, float* block_b) {
    Index kc = k, mc = m, nc = n;
    Eigen::internal::computeProductBlockingSizes<float, float, 1, Index>(kc, mc, nc, Index{1});
    if (kc > KC_MAX) {
      // Split K into equal panels rather than one full panel and a thin remainder.
      const Index panels = (k + KC_MAX - 1) / KC_MAX;
      kc = std::min(KC_MAX, ((k + panels - 1) / panels + 7) / 8 * 8);
    }
    m_kc = kc;
    m_mc = std::min(mc, MC_MAX);
    m_nc = std::min(nc, NC_MAX);
    m_blockA = block_a;
    m_blockB = block_b;
  }
};

template <int LhsOrder, int RhsOrder>
[[gnu::noinline]] void eigen_gemm(const Operand& dst, const Operand& lhs, const Operand& rhs, Index k) {
  alignas(64) float block_a[KC_MAX * MC_MAX];
  alignas(64) float block_b[KC_MAX * NC_MAX];
  StackBlocking blocking(dst.rows, dst.cols, k, block_a, block_b);
  // The kernel accumulates into its destination; clearing it first is what makes the
  // old contents irrelevant.
  for (Index j = 0; j < dst.cols; ++j) std::fill_n(dst.data + j * dst.cs, dst.rows, 0.0f);
  using Gemm = Eigen::internal::general_matrix_matrix_product<Index, float, LhsOrder, false, float, RhsOrder,
                                                              false, Eigen::ColMajor, 1>;
  Gemm::run(dst.rows, dst.cols, k, lhs.data, LhsOrder == Eigen::RowMajor ? lhs.rs : lhs.cs, rhs.data,
            RhsOrder == Eigen::RowMajor ? rhs.rs : rhs.cs, dst.data, 1, dst.cs, 1.0f, blocking, nullptr);
}

// Eigen stages a strided vector operand in a stack temporary; past this many values
// it would take it from the heap instead, so longer vectors take the strided loop.
constexpr Index MAX_STAGED_VECTOR = 16384;

template <int LhsOrder, int RhsOrder>
void dispatch(const Operand& dst, const Operand& lhs, const Operand& rhs, Index k) {
  const bool vector = dst.rows == 1 || dst.cols == 1;
  if (vector || dst.rows + dst.cols + k < EIGEN_GEMM_TO_COEFFBASED_THRESHOLD) {
    if (vector && std::max({dst.rows, dst.cols, k}) > MAX_STAGED_VECTOR) {
      strided_loop(dst, lhs, rhs, k);
    } else {
      eigen_small<LhsOrder, RhsOrder>(dst, lhs, rhs);
    }
  } else {
    eigen_gemm<LhsOrder, RhsOrder>(dst, lhs, rhs, k);
  }
}

}  // namespace

void matmul_strided(const StridedMatrix& a, const StridedMatrix& b, const StridedMatrixMut& c) {
  const std::uint64_t m = a.rows, k = a.cols, n = b.cols;
  if (b.rows != k || c.rows != m || c.cols != n) {
    QOR_FATAL("matmul: [{}, {}] x [{}, {}] cannot be written to [{}, {}]", a.rows, a.cols, b.rows, b.cols, c.rows,
              c.cols);
  }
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
  settle_unit_axes(dst);
  settle_unit_axes(lhs);
  settle_unit_axes(rhs);

  // Eigen's kernels write a column-major destination; a row-major one is the transposed
  // problem c^T = b^T a^T.
  if (!col_major(dst) && row_major(dst)) {
    const Operand t_lhs = transposed(rhs);
    rhs = transposed(lhs);
    lhs = t_lhs;
    dst = transposed(dst);
  }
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

}  // namespace morvex
