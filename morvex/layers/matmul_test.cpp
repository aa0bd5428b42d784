// The matrix product over every operand layout, checked against PyTorch in float64
// (testing/reference/matmul_ref.py). Each operand sits between guard values, and the
// destination starts as NaN: the product must overwrite it without reading it and must
// not touch anything around it.

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "morvex/layers/matmul.hpp"
#include "morvex/layers/matmul_kernel.hpp"
#include "morvex/tensor/reference_cases.hpp"
#include "testing/support/alloc_counter.hpp"

namespace morvex {
namespace {

using testing_ref::DeathRow;
using testing_ref::ReferenceCases;

// Matrix values are drawn from [-1, 1), so a guard can't be mistaken for data: one that is read
// into a sum puts that element thousands away from the reference, and one that is written no
// longer equals the snapshot.
constexpr float GUARD = 12345.0f;
// Sixteen floats stand on each side of the storage, so a kernel that runs past an edge by up to
// that many values still lands inside the buffer, where changed_outside counts it.
constexpr std::size_t GUARD_LEN = 16;
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// For 3 rows and 4 columns the (row, column) strides come out as (4, 1), (1, 3), (7, 1) and (8,
// 2), over 12, 12, 21 and 24 stored values. Only the last has no stride of one.
enum class Layout {
  Contiguous,   // row-major [rows, cols]
  Transposed,   // a transposed view of a row-major [cols, rows]
  ColumnRange,  // columns 1 .. cols of a row-major [rows, cols + 3]
  NoUnitAxis,   // every other column of a row-major [rows, 2 cols]
};

const char* layout_name(Layout l) {
  switch (l) {
    case Layout::Contiguous:
      return "contiguous";
    case Layout::Transposed:
      return "transposed";
    case Layout::ColumnRange:
      return "column range";
    case Layout::NoUnitAxis:
      return "no unit stride";
  }
  return "";
}

// One generator serves the whole file and is seeded on first use, so the values an operand gets
// depend on how many operands were built before it. Running a single test alone therefore draws
// other numbers than a full run with the same seed.
std::mt19937& rng() {
  static std::mt19937 g(static_cast<std::uint32_t>(testing_support::test_seed()) + 7);
  return g;
}

// One operand inside a guarded buffer. Reversed axes (raw form only) start the matrix at
// the other end of the axis with a negated stride.
class Placed {
 public:
  // Works in storage offsets first: the layout gives the size, the two strides and the offset of
  // element (0, 0), then each reversal moves that offset to the far end of its axis. Only after
  // that are the guards added and the offset turned into a buffer index.
  Placed(std::uint64_t rows, std::uint64_t cols, Layout layout, bool reverse_rows = false,
         bool reverse_cols = false)
      : rows_(rows), cols_(cols) {
    std::uint64_t storage = 0;
    std::int64_t rs = 0, cs = 0, first = 0;
    switch (layout) {
      case Layout::Contiguous:
        storage = rows * cols, rs = std::int64_t(cols), cs = 1;
        break;
      case Layout::Transposed:
        storage = rows * cols, rs = 1, cs = std::int64_t(rows);
        break;
      case Layout::ColumnRange:
        storage = rows * (cols + 3), rs = std::int64_t(cols + 3), cs = 1, first = 1;
        break;
      case Layout::NoUnitAxis:
        storage = rows * cols * 2, rs = std::int64_t(2 * cols), cs = 2;
        break;
    }
    // The shift must use the stride before it is negated. For 5 rows of 7 contiguous values, first
    // becomes 4 * 7 = 28 and the stride -7, so row 4 falls back on offset 0. With no rows, (rows -
    // 1) would be -1 and move the start in front of the storage, hence the test.
    if (reverse_rows && rows > 0) first += (std::int64_t(rows) - 1) * rs, rs = -rs;
    // Adds to the row shift: with both axes of a 5x7 matrix reversed, the start is 28 + 6 = 34,
    // the last of its 35 values.
    if (reverse_cols && cols > 0) first += (std::int64_t(cols) - 1) * cs, cs = -cs;
    buffer_.assign(GUARD_LEN + storage + GUARD_LEN, GUARD);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    // The whole storage is randomised, including columns the matrix skips. A kernel that steps
    // into such a gap gets an ordinary number, and the comparison with the reference has to expose
    // it.
    for (std::size_t i = GUARD_LEN; i < GUARD_LEN + storage; ++i) buffer_[i] = d(rng());
    start_ = GUARD_LEN + std::size_t(first);
    // Length and reach are counted from element (0, 0), not from the start of the storage, as
    // StridedMatrix wants. A 5x7 matrix with reversed rows starts at 28, so it has 7 values from
    // there on and 28 before, and its offsets span -28 to 6.
    len_ = storage - std::uint64_t(first);
    before_ = std::uint64_t(first);
    rs_ = rs;
    cs_ = cs;
  }

  // A negative stride is converted to unsigned here and the products wrap, but the sum wraps back
  // to the right index. With start_ = 16 + 28 = 44 and a row stride of -7, row 4 gives 44 - 28 =
  // 16, the first value after the guard.
  float& at(std::uint64_t i, std::uint64_t j) { return buffer_[start_ + i * rs_ + j * cs_]; }
  // Copies the elements in row-major order whatever the strides are. The reference gets its inputs
  // in this form and the result is read back the same way, so layout plays no part in the
  // comparison.
  std::vector<float> logical() {
    std::vector<float> v;
    for (std::uint64_t i = 0; i < rows_; ++i)
      for (std::uint64_t j = 0; j < cols_; ++j) v.push_back(at(i, j));
    return v;
  }
  // Writes the elements only. Gaps between columns keep their random values and the guards keep
  // theirs, which leaves them free of NaN for the equality test in changed_outside.
  void fill(float value) {
    for (std::uint64_t i = 0; i < rows_; ++i)
      for (std::uint64_t j = 0; j < cols_; ++j) at(i, j) = value;
  }
  // Values outside the matrix's elements must keep what they held; returns how many
  // changed (guards included).
  std::size_t changed_outside(const std::vector<float>& before) {
    // Marks the positions the strides reach, using the same index arithmetic as at(), so gaps
    // inside the storage count as outside just like the guards.
    std::vector<bool> inside(buffer_.size(), false);
    for (std::uint64_t i = 0; i < rows_; ++i)
      for (std::uint64_t j = 0; j < cols_; ++j) inside[start_ + i * rs_ + j * cs_] = true;
    std::size_t changed = 0;
    // The equality is negated rather than written as !=, and either way a NaN that was written
    // outside counts as a change, because NaN equals nothing.
    for (std::size_t k = 0; k < buffer_.size(); ++k)
      if (!inside[k] && !(buffer_[k] == before[k])) ++changed;
    return changed;
  }
  // Returns a reference to the live buffer. Callers copy it into a vector before the product,
  // since a reference would follow the writes and show no change.
  const std::vector<float>& buffer() const { return buffer_; }

  // Pads the shape to four axes with leading ones, whose stride is never multiplied by anything
  // but index 0. The reach in front of the start is not passed on, so an operand with reversed
  // axes has to go through raw() or raw_mut(). The tensor points into buffer_ and must not outlive
  // this object.
  TensorMut tensor() {
    return TensorMut::from_raw_parts(
        buffer_.data() + start_, len_, 2, {1, 1, rows_, cols_},
        {rows_ * cols_, rows_ * cols_, std::uint64_t(rs_), std::uint64_t(cs_)});
  }
  StridedMatrix raw() const {
    return {buffer_.data() + start_, len_, before_, rows_, cols_, rs_, cs_};
  }
  StridedMatrixMut raw_mut() {
    return {buffer_.data() + start_, len_, before_, rows_, cols_, rs_, cs_};
  }

 private:
  std::uint64_t rows_, cols_;
  std::vector<float> buffer_;
  std::size_t start_ = 0;
  // Together these equal the size of the storage without its guards, however far the start has
  // been moved.
  std::uint64_t len_ = 0, before_ = 0;
  std::int64_t rs_ = 0, cs_ = 0;
};

// Builders fill the leading members by position, so their order matters. The reversal flags belong
// with raw = true, because tensor() cannot describe values in front of the start.
struct ProductRow {
  std::string name;
  std::uint64_t m, k, n;
  Layout a, b, c;
  bool raw = false;  // through matmul_strided, with the reversals below
  // There is no flag for the rows of b. They share the K axis with the columns of a, and reversing
  // one side is enough to make the two walks run in opposite directions.
  bool reverse_a_rows = false, reverse_a_cols = false, reverse_b_cols = false,
       reverse_c_rows = false, reverse_c_cols = false;
};

// Leaves raw and the reversals false, so these rows take the tensor form. The name is built from
// the sizes and layouts, as in "3x4x5 a contiguous, b contiguous, c transposed", and is what a
// failure prints.
ProductRow row(std::uint64_t m, std::uint64_t k, std::uint64_t n, Layout a, Layout b, Layout c) {
  return {std::to_string(m) + "x" + std::to_string(k) + "x" + std::to_string(n) + " a " +
              layout_name(a) + ", b " + layout_name(b) + ", c " + layout_name(c),
          m,
          k,
          n,
          a,
          b,
          c};
}

// Some layouts change their nature at size one. A ColumnRange operand with a single column has its
// values 1 + 3 = 4 apart, so with N = 1 it is a strided vector, while a Transposed operand with a
// single row has both strides equal to 1.
std::vector<ProductRow> product_rows() {
  using L = Layout;
  std::vector<ProductRow> rows = {
      row(3, 4, 5, L::Contiguous, L::Contiguous, L::Contiguous),
      row(3, 4, 5, L::Contiguous, L::Contiguous, L::Transposed),
      row(3, 4, 5, L::Transposed, L::Contiguous, L::Contiguous),
      row(3, 4, 5, L::Contiguous, L::Transposed, L::Contiguous),
      row(3, 4, 5, L::Transposed, L::Transposed, L::Transposed),
      row(3, 4, 5, L::ColumnRange, L::ColumnRange, L::ColumnRange),
      row(7, 5, 1, L::Contiguous, L::Contiguous,
          L::Contiguous),  // single column: both strides equal
      row(7, 5, 1, L::Transposed, L::ColumnRange, L::ColumnRange),
      row(1, 1, 1, L::Contiguous, L::Contiguous, L::Contiguous),
      row(1, 64, 96, L::Contiguous, L::Contiguous, L::Contiguous),
      row(1, 256, 768, L::Contiguous, L::Transposed, L::Contiguous),
      row(1, 512, 256, L::ColumnRange, L::Contiguous, L::Transposed),
      row(16, 96, 32, L::Contiguous, L::Contiguous, L::Contiguous),
      row(64, 144, 32, L::Contiguous, L::Transposed, L::Contiguous),
      row(96, 288, 64, L::Contiguous, L::Contiguous, L::Contiguous),
      row(96, 288, 64, L::Transposed, L::ColumnRange, L::Transposed),
      // Larger than one packing panel in every direction.
      row(130, 600, 170, L::Contiguous, L::Contiguous, L::Contiguous),
      row(130, 600, 170, L::Transposed, L::Transposed, L::ColumnRange),
      // Row-major operands of the streaming layers' sizes, read in place: blocks of 8, 6,
      // 2 and 1 rows, whole strips and tails of 1 to 7 columns, up to the most terms read in
      // place and one past it.
      row(13, 64, 8, L::Contiguous, L::Contiguous, L::Contiguous),
      row(11, 33, 7, L::ColumnRange, L::ColumnRange, L::ColumnRange),
      row(17, 64, 23, L::Contiguous, L::Contiguous, L::Contiguous),
      row(3, 5, 41, L::ColumnRange, L::Contiguous, L::ColumnRange),
      row(7, 512, 65, L::Contiguous, L::Contiguous, L::ColumnRange),
      row(6, 513, 40, L::Contiguous, L::Contiguous, L::Contiguous),
      // Operands that Eigen cannot map in place take the strided loop.
      row(9, 11, 13, L::NoUnitAxis, L::Contiguous, L::Contiguous),
      row(9, 11, 13, L::Contiguous, L::NoUnitAxis, L::NoUnitAxis),
      row(40, 50, 30, L::Contiguous, L::Contiguous, L::NoUnitAxis),
      // Strided vectors: staged by Eigen, or, when longer than it stages on the stack,
      // through the strided loop.
      row(6, 5, 1, L::Contiguous, L::ColumnRange, L::Contiguous),
      row(6, 5, 1, L::Transposed, L::Contiguous, L::ColumnRange),
      row(3, 20000, 1, L::Contiguous, L::ColumnRange, L::Contiguous),
      row(1, 20000, 3, L::Contiguous, L::Transposed, L::ColumnRange),
  };
  // Fixes all three layouts to contiguous, so that the sign of a stride is the only thing that
  // differs from a plain product. The flags are positional: rows of a, columns of a, columns of b,
  // rows of c, columns of c.
  const auto reversed = [](std::string name, std::uint64_t m, std::uint64_t k, std::uint64_t n,
                           bool ar, bool ac, bool bc, bool cr, bool cc) {
    ProductRow r{std::move(name),   m, k, n, Layout::Contiguous, Layout::Contiguous,
                 Layout::Contiguous};
    r.raw = true;
    r.reverse_a_rows = ar, r.reverse_a_cols = ac, r.reverse_b_cols = bc, r.reverse_c_rows = cr,
    r.reverse_c_cols = cc;
    return r;
  };
  // With a and c both reversed, row i sits at the same distance from the end in each, so the two
  // still move through memory together. The next row reverses c alone and makes them move in
  // opposite directions.
  rows.push_back(reversed("reversed rows of c and a", 5, 7, 6, true, false, false, true, false));
  rows.push_back(reversed("reversed rows of c only", 5, 7, 6, false, false, false, true, false));
  rows.push_back(reversed("reversed columns of c", 5, 7, 6, false, false, false, false, true));
  // Term l must still pair a(i, l) with b(l, j): a is read from its last column backwards while
  // the rows of b are read forwards.
  rows.push_back(reversed("reversed columns of a (the shared axis)", 5, 7, 6, false, true, false,
                          false, false));
  rows.push_back(reversed("every axis reversed", 40, 50, 30, true, true, true, true, true));
  // A single contiguous column has both strides equal to 1, so reversing the rows leaves c with a
  // row stride of -1 and a column stride of 1. Code that looks only at the column stride would
  // take it for a forward vector.
  rows.push_back(
      reversed("column c with reversed rows", 7, 5, 1, false, false, false, true, false));
  rows.push_back(
      reversed("row c with reversed columns", 1, 40, 6, false, true, false, false, true));
  return rows;
}

// Works in three passes: run every product and save its inputs, run the reference script once for
// the whole list, then compare. Starting Python for each row would be far slower.
TEST(Matmul, MatchesTheReferenceForEveryLayout) {
  ReferenceCases ref("testing/reference/matmul_ref.py", "morvex_layers/matmul");
  // Holds copies, because the operands of a row are destroyed at the end of its iteration, long
  // before the reference is ready.
  struct Result {
    ProductRow row;
    std::string dir;
    std::vector<float> got;
    std::size_t changed_outside;
  };
  std::vector<Result> results;
  for (const ProductRow& r : product_rows()) {
    Placed a(r.m, r.k, r.a, r.reverse_a_rows, r.reverse_a_cols);
    Placed b(r.k, r.n, r.b, false, r.reverse_b_cols);
    Placed c(r.m, r.n, r.c, r.reverse_c_rows, r.reverse_c_cols);
    // An element that the product skips stays NaN, and one that it adds to instead of overwriting
    // becomes NaN, so both show up in the comparison.
    c.fill(NaN);
    // Taken after the fill and before the product, so the differences found later come from the
    // product alone.
    const std::vector<float> c_before = c.buffer();
    const std::string dir = ref.add("matmul");
    ReferenceCases::input(dir, "a", {r.m, r.k}, a.logical().data());
    ReferenceCases::input(dir, "b", {r.k, r.n}, b.logical().data());
    if (r.raw) {
      matmul_strided(a.raw(), b.raw(), c.raw_mut());
    } else {
      matmul(a.tensor(), b.tensor(), c.tensor());
    }
    results.push_back({r, dir, c.logical(), c.changed_outside(c_before)});
  }
  // Has to follow the last saved input and come before the first output is read.
  ref.run();
  for (const Result& res : results) {
    SCOPED_TRACE(res.row.name);
    EXPECT_EQ(res.changed_outside, 0u) << "values outside c were written";
    const testing_support::NpyArray want = ReferenceCases::output(res.dir, "c");
    // Stops the test on a size mismatch, since the loop below indexes both arrays with one
    // counter.
    ASSERT_EQ(want.size(), res.got.size());
    // Values are in [-1, 1]: a sum of K products rounds to within a few ulps of sqrt(K).
    const float tolerance = 4e-7f * (1.0f + std::sqrt(float(res.row.k))) * 4.0f;
    // At most five elements are reported for a row. The 130x600x170 product has 22,100, and a
    // broken kernel could otherwise print a line for each.
    int reported = 0;
    for (std::size_t i = 0; i < want.size() && reported < 5; ++i) {
      // Written as a negated "within tolerance" so that a NaN, for which every ordered comparison
      // is false, counts as a failure.
      if (!(std::fabs(res.got[i] - want.data[i]) <= tolerance)) {
        ADD_FAILURE() << "element " << i << ": " << res.got[i] << " instead of " << want.data[i];
        ++reported;
      }
    }
  }
}

// The one-row streaming kernel: every strip width and tail, w with rows wider than the
// product (a column range), y between guards.
TEST(RowTimesMatrix, MatchesTheReferenceAndWritesOnlyItsRow) {
  ReferenceCases ref("testing/reference/matmul_ref.py", "morvex_layers/row_times_matrix");
  struct Case {
    std::uint64_t k, n;
  };
  const Case cases[] = {{1, 1}, {5, 7}, {64, 9}, {384, 64}, {17, 63}, {256, 130}, {3, 65}};
  struct Result {
    Case c;
    std::string dir;
    std::vector<float> got;
    std::size_t changed_outside;
  };
  std::vector<Result> results;
  for (const Case& c : cases) {
    // y is a column range of one row, so one random value lies directly before it and two directly
    // after, ahead of the guards. Overrunning the tail by a single float is noticed.
    Placed x(1, c.k, Layout::Contiguous), w(c.k, c.n, Layout::ColumnRange),
        y(1, c.n, Layout::ColumnRange);
    y.fill(NaN);
    const std::vector<float> before = y.buffer();
    const std::string dir = ref.add("matmul");
    ReferenceCases::input(dir, "a", {1, c.k}, x.logical().data());
    ReferenceCases::input(dir, "b", {c.k, c.n}, w.logical().data());
    // The rows of w are n + 3 values apart, so a kernel that used n as its row step would drift
    // off by three values with each term.
    const StridedMatrix wr = w.raw();
    // A false result means that the build has no vector kernel and that y was left alone. The test
    // demands true, since there would be nothing to compare otherwise.
    ASSERT_TRUE(row_times_matrix(x.raw().data, wr.data, std::uint64_t(wr.row_stride),
                                 y.raw_mut().data, c.k, c.n));
    results.push_back({c, dir, y.logical(), y.changed_outside(before)});
  }
  ref.run();
  for (const Result& res : results) {
    SCOPED_TRACE(std::to_string(res.c.k) + " terms, " + std::to_string(res.c.n) + " columns");
    EXPECT_EQ(res.changed_outside, 0u) << "values outside y were written";
    const testing_support::NpyArray want = ReferenceCases::output(res.dir, "c");
    ASSERT_EQ(want.size(), res.got.size());
    // For 64 terms this is 4e-7 * (1 + 8) * 4, about 1.4e-5; for 384 terms it is about 3.3e-5.
    const float tolerance = 4e-7f * (1.0f + std::sqrt(float(res.c.k))) * 4.0f;
    for (std::size_t i = 0; i < want.size(); ++i)
      EXPECT_NEAR(res.got[i], want.data[i], tolerance) << "element " << i;
  }
  // No terms: zeros, nothing else touched.
  Placed y(1, 9, Layout::ColumnRange);
  y.fill(NaN);
  const std::vector<float> before = y.buffer();
  // With zero terms neither x nor w has a value to read, so null pointers are valid here, but the
  // nine NaNs in y must still be replaced by zeros.
  ASSERT_TRUE(row_times_matrix(nullptr, nullptr, 9, y.raw_mut().data, 0, 9));
  EXPECT_EQ(y.changed_outside(before), 0u);
  EXPECT_EQ(y.logical(), std::vector<float>(9, 0.0f));
}

// An empty inner axis still leaves M * N results to write, each an empty sum, whereas an empty
// outer axis leaves none. The strided c checks that zeroing respects the gaps between its columns
// too.
TEST(Matmul, EmptyProducts) {
  struct Row {
    const char* name;
    std::uint64_t m, k, n;
    Layout c;
  };
  const Row rows[] = {
      {"K = 0 fills c with zeros", 4, 0, 3, Layout::Contiguous},
      {"K = 0 into a transposed c", 4, 0, 3, Layout::Transposed},
      {"K = 0 into a strided c", 4, 0, 3, Layout::NoUnitAxis},
      {"M = 0 writes nothing", 0, 5, 3, Layout::Contiguous},
      {"N = 0 writes nothing", 4, 5, 0, Layout::Contiguous},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Placed a(r.m, r.k, Layout::Contiguous), b(r.k, r.n, Layout::Contiguous), c(r.m, r.n, r.c);
    c.fill(NaN);
    const std::vector<float> before = c.buffer();
    matmul(a.tensor(), b.tensor(), c.tensor());
    EXPECT_EQ(c.changed_outside(before), 0u);
    // For M = 0 or N = 0 both vectors are empty and agree trivially; in those rows it is the check
    // above that does the work.
    EXPECT_EQ(c.logical(), std::vector<float>(r.m * r.n, 0.0f));
  }
}

TEST(Matmul, AcceptsReadOnlyTensorsAndViews) {
  std::vector<float> a = {1, 2, 3, 4, 5, 6};  // [2, 3]
  std::vector<float> w = {1, 0, 0, 1, 1, 1};  // [3, 2]
  const Tensor ta = Tensor::from_slice(a.data(), a.size(), Dims{2, 3});
  const Tensor tw = Tensor::from_slice(w.data(), w.size(), Dims{3, 2});
  TensorMut out = TensorMut::boxed(Dims{2, 4});
  // The view covers columns 1 and 2 of a four-column block, so its rows are 4 apart though only 2
  // wide. The zeros expected in columns 0 and 3 are what the block held before the call.
  matmul(ta, tw, out.view_mut({{0, view::MAX}, {1, 3}}));
  // Rows [1, 2, 3] and [4, 5, 6] times w: [4, 5] and [10, 11], in columns 1 and 2.
  EXPECT_EQ(std::vector<float>(out.data(), out.data() + 8),
            (std::vector<float>{0, 4, 5, 0, 0, 10, 11, 0}));
}

TEST(Matmul, AllocatesNothingOnAnyPath) {
  using L = Layout;
  const ProductRow rows[] = {
      row(1, 512, 768, L::Contiguous, L::Contiguous, L::Contiguous),
      row(1, 512, 256, L::ColumnRange, L::Transposed, L::Transposed),
      row(96, 288, 64, L::Contiguous, L::Contiguous, L::Contiguous),
      row(160, 300, 120, L::Transposed, L::ColumnRange, L::Transposed),
      row(3, 4, 5, L::Contiguous, L::Contiguous, L::Contiguous),
      row(17, 64, 23, L::Contiguous, L::Contiguous, L::Contiguous),
      row(9, 11, 13, L::NoUnitAxis, L::Contiguous, L::Contiguous),
      row(1, 20000, 3, L::Contiguous, L::Transposed, L::ColumnRange),
      row(6, 5, 1, L::Contiguous, L::ColumnRange, L::Contiguous),
      row(6, 5, 1, L::Transposed, L::Contiguous, L::ColumnRange),
      row(3, 20000, 1, L::Contiguous, L::ColumnRange, L::Contiguous),
  };
  // A deque never moves its elements when it grows at the end, so the references a, b and c stay
  // valid while later operands are added. A vector could relocate them in the middle of an
  // iteration.
  std::deque<Placed> operands;
  std::vector<std::array<TensorMut, 3>> tensors;
  for (const ProductRow& r : rows) {
    Placed& a = operands.emplace_back(r.m, r.k, r.a);
    Placed& b = operands.emplace_back(r.k, r.n, r.b);
    Placed& c = operands.emplace_back(r.m, r.n, r.c);
    tensors.push_back({a.tensor(), b.tensor(), c.tensor()});
  }
  for (auto& t : tensors) matmul(t[0], t[1], t[2]);  // any one-time set-up happens here
  // Counting starts only once the operands, the tensors and a first round of products exist, so
  // set-up is left out and a count above zero comes from repeated calls.
  testing_support::AllocationCounter counter;
  for (int i = 0; i < 20; ++i)
    for (auto& t : tensors) matmul(t[0], t[1], t[2]);
  EXPECT_EQ(counter.count(), 0u);
}

// ---------------------------------------------------------------- failures

class MatmulDeath : public ::testing::TestWithParam<DeathRow> {};

TEST_P(MatmulDeath, EndsTheProcess) {
  // In this style googletest runs the death test in a freshly started copy of the program instead
  // of carrying on in a fork, which matters once other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().run(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MatmulDeath,
    ::testing::Values(
        DeathRow{"OperandOfRankOne",
                 [] {
                   TensorMut a = TensorMut::boxed(Dims{4}), b = TensorMut::boxed(Dims{4, 2}),
                             c = TensorMut::boxed(Dims{1, 2});
                   matmul(a, b, c);
                 },
                 "index out of range"},
        DeathRow{"BWithTooFewRows",
                 [] {
                   // a has 4 columns while b has 3 rows, so the shared axis disagrees although the
                   // outer sizes fit c.
                   TensorMut a = TensorMut::boxed(Dims{2, 4}), b = TensorMut::boxed(Dims{3, 2}),
                             c = TensorMut::boxed(Dims{2, 2});
                   matmul(a, b, c);
                 },
                 "cannot be written to"},
        // A weight wider than the layer's output would write past c's block.
        DeathRow{"CNarrowerThanTheProduct",
                 [] {
                   TensorMut a = TensorMut::boxed(Dims{2, 4}), b = TensorMut::boxed(Dims{4, 6}),
                             c = TensorMut::boxed(Dims{2, 5});
                   matmul(a, b, c);
                 },
                 "cannot be written to"},
        DeathRow{"RecordReachingPastItsValues",
                 [] {
                   // The vector really holds 12 values and only the record claims 11. Element (2,
                   // 3) sits at 2 * 4 + 3 = 11, one past the claim, so the check has to rest on
                   // the claimed length.
                   std::vector<float> values(12);
                   TensorMut a = TensorMut::boxed(Dims{2, 3}), c = TensorMut::boxed(Dims{2, 4});
                   // [3, 4] claimed over 11 values.
                   const Tensor b =
                       Tensor::from_raw_parts(values.data(), 11, 2, {1, 1, 3, 4}, {12, 12, 4, 1});
                   matmul(a, b, c);
                 },
                 "reaches outside its 11 values"},
        DeathRow{"StrideProductThatWrapsAround",
                 [] {
                   // Row 4 lies at 4 * 2^62 = 2^64, which wraps to 0 in 64 bits. A bounds check
                   // done in wrapping arithmetic would see a last offset of 2, well inside 16
                   // values, and accept the operand.
                   std::vector<float> values(16);
                   TensorMut b = TensorMut::boxed(Dims{3, 4}), c = TensorMut::boxed(Dims{5, 4});
                   const Tensor a = Tensor::from_raw_parts(values.data(), 16, 2, {1, 1, 5, 3},
                                                           {0, 0, std::uint64_t(1) << 62, 1});
                   matmul(a, b, c);
                 },
                 "reaches outside"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvex
