// Each wrapper against a plain loop over the same mathematics, for every code
// it takes. The triangle a call must not read holds NaN, so a wrong triangle,
// side, transpose or diagonal code shows up as a NaN or a wrong number.
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/blas.h"

namespace norla {
namespace {

// Fills every entry that a call must not read or write, so that reading one shows up as NaN in a
// checked result.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double tolerance = 1e-12;

// A column-major matrix with a leading dimension larger than its rows.
struct matrix {
  // ld is always two more than rows, so every column has two NaN padding rows, and a wrapper that
  // uses the wrong stride picks them up.
  int rows, cols, ld;
  std::vector<double> data;
  matrix(int r, int c) : rows(r), cols(c), ld(r + 2), data(static_cast<std::size_t>(ld) * c, nan) {}
  double& operator()(int i, int j) { return data[i + static_cast<std::size_t>(j) * ld]; }
  double operator()(int i, int j) const { return data[i + static_cast<std::size_t>(j) * ld]; }
};

// The generator is seeded and shared, so each run draws the same numbers in the same order across
// tests.
std::mt19937 rng(2024);

double draw() { return std::uniform_real_distribution<double>(-1.0, 1.0)(rng); }

matrix random_general(int rows, int cols) {
  matrix m(rows, cols);
  for (int j = 0; j < cols; ++j)
    for (int i = 0; i < rows; ++i) m(i, j) = draw();
  return m;
}

// Membership includes the diagonal for both triangles; any code other than blas::upper counts as
// lower.
bool in_triangle(int uplo, int i, int j) { return uplo == blas::upper ? i <= j : i >= j; }

// The named triangle filled, NaN elsewhere; well conditioned as a triangle.
matrix random_triangle(int uplo, int n) {
  matrix m(n, n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      if (in_triangle(uplo, i, j)) m(i, j) = i == j ? 2.0 + draw() * 0.5 : 0.5 * draw();
  return m;
}

// The full symmetric (or triangular, or unit triangular) matrix a call means.
matrix symmetric_of(int uplo, const matrix& a) {
  matrix s(a.rows, a.rows);
  for (int j = 0; j < a.rows; ++j)
    for (int i = 0; i < a.rows; ++i) s(i, j) = in_triangle(uplo, i, j) ? a(i, j) : a(j, i);
  return s;
}
matrix triangular_of(int uplo, int diag, const matrix& a) {
  matrix t(a.rows, a.rows);
  for (int j = 0; j < a.rows; ++j)
    for (int i = 0; i < a.rows; ++i)
      t(i, j) = i == j && diag == blas::unit ? 1.0 : in_triangle(uplo, i, j) ? a(i, j) : 0.0;
  return t;
}

matrix op(int trans, const matrix& a) {
  // No transpose returns a plain copy; otherwise a new matrix with its own padded ld is filled.
  if (trans == blas::no_transpose) return a;
  matrix t(a.cols, a.rows);
  for (int j = 0; j < a.cols; ++j)
    for (int i = 0; i < a.rows; ++i) t(j, i) = a(i, j);
  return t;
}

// A reference triple loop that reads every entry of both operands, so it must only be given fully
// filled matrices.
matrix product(const matrix& a, const matrix& b) {
  matrix c(a.rows, b.cols);
  for (int j = 0; j < b.cols; ++j)
    for (int i = 0; i < a.rows; ++i) {
      double sum = 0.0;
      for (int l = 0; l < a.cols; ++l) sum += a(i, l) * b(l, j);
      c(i, j) = sum;
    }
  return c;
}

// A vector stored with increment inc, as a one-column matrix read strided.
std::vector<double> strided(const std::vector<double>& v, int inc) {
  // Element i sits at i * inc and the gaps hold NaN; for example, with inc 3 the entries are at 0,
  // 3 and 6 and indices 1, 2, 4 and 5 are NaN.
  std::vector<double> s(v.size() * inc, nan);
  for (std::size_t i = 0; i < v.size(); ++i) s[i * inc] = v[i];
  return s;
}
std::vector<double> random_vector(int n) {
  std::vector<double> v(n);
  for (double& x : v) x = draw();
  return v;
}
matrix column(const std::vector<double>& v) {
  matrix m(static_cast<int>(v.size()), 1);
  for (std::size_t i = 0; i < v.size(); ++i) m(static_cast<int>(i), 0) = v[i];
  return m;
}

// Only entries that the predicate selects are compared, so NaN in an uncompared triangle of either
// matrix is ignored.
void expect_near_matrix(const matrix& actual, const matrix& expected,
                        const std::function<bool(int, int)>& compared) {
  for (int j = 0; j < expected.cols; ++j) {
    for (int i = 0; i < expected.rows; ++i) {
      if (compared(i, j)) {
        EXPECT_NEAR(actual(i, j), expected(i, j), tolerance) << i << ", " << j;
      }
    }
  }
}
const auto everywhere = [](int, int) { return true; };

TEST(BlasWrappers, Symv) {
  const int n = 4, incx = 2, incy = 3;
  for (int uplo : {blas::upper, blas::lower}) {
    SCOPED_TRACE(uplo);
    const matrix a = random_triangle(uplo, n);
    const auto x = random_vector(n), y0 = random_vector(n);
    auto xs = strided(x, incx), ys = strided(y0, incy);
    // This checks y = 0.5 A x - 2 y with A symmetric and only one triangle stored, using different
    // strides for x and y.
    blas::symv(uplo, n, 0.5, a.data.data(), a.ld, xs.data(), incx, -2.0, ys.data(), incy);
    const matrix sx = product(symmetric_of(uplo, a), column(x));
    for (int i = 0; i < n; ++i) EXPECT_NEAR(ys[i * incy], 0.5 * sx(i, 0) - 2.0 * y0[i], tolerance);
  }
}

TEST(BlasWrappers, Symm) {
  const int m = 3, n = 5;
  for (int side : {blas::left, blas::right})
    for (int uplo : {blas::upper, blas::lower}) {
      SCOPED_TRACE(testing::Message() << "side " << side << " uplo " << uplo);
      // For the left side A is m x m and multiplies B from the left; for the right side it is n x
      // n.
      const matrix a = random_triangle(uplo, side == blas::left ? m : n);
      const matrix b = random_general(m, n);
      matrix c = random_general(m, n);
      const matrix c0 = c;
      blas::symm(side, uplo, m, n, 2.0, a.data.data(), a.ld, b.data.data(), b.ld, 0.5,
                 c.data.data(), c.ld);
      const matrix s = symmetric_of(uplo, a);
      const matrix sb = side == blas::left ? product(s, b) : product(b, s);
      matrix expected(m, n);
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < m; ++i) expected(i, j) = 2.0 * sb(i, j) + 0.5 * c0(i, j);
      expect_near_matrix(c, expected, everywhere);
    }
}

TEST(BlasWrappers, TrmvAndTrsv) {
  const int n = 5, incx = 2;
  for (int uplo : {blas::upper, blas::lower})
    for (int trans : {blas::no_transpose, blas::transpose})
      for (int diag : {blas::non_unit, blas::unit}) {
        SCOPED_TRACE(testing::Message() << "uplo " << uplo << " trans " << trans << " diag " << diag);
        const matrix a = random_triangle(uplo, n);
        // The reference applies the unit diagonal and the transpose to a dense copy, and a itself
        // is passed unchanged to the wrappers.
        const matrix t = op(trans, triangular_of(uplo, diag, a));
        const auto x = random_vector(n);

        auto xs = strided(x, incx);
        blas::trmv(uplo, trans, diag, n, a.data.data(), a.ld, xs.data(), incx);
        const matrix tx = product(t, column(x));
        for (int i = 0; i < n; ++i) EXPECT_NEAR(xs[i * incx], tx(i, 0), tolerance);

        // Solving with the product gives x back.
        blas::trsv(uplo, trans, diag, n, a.data.data(), a.ld, xs.data(), incx);
        // trsv starts from the product trmv left in xs, so a round trip to x also shows that the
        // two calls agree on the codes.
        for (int i = 0; i < n; ++i) EXPECT_NEAR(xs[i * incx], x[i], tolerance);
      }
}

TEST(BlasWrappers, TrsmAndTrmm) {
  const int m = 4, n = 3;
  for (int side : {blas::left, blas::right})
    for (int uplo : {blas::upper, blas::lower})
      for (int trans : {blas::no_transpose, blas::transpose})
        for (int diag : {blas::non_unit, blas::unit}) {
          SCOPED_TRACE(testing::Message() << "side " << side << " uplo " << uplo << " trans "
                                          << trans << " diag " << diag);
          // The triangle is m x m when it multiplies from the left and n x n from the right.
          const int order = side == blas::left ? m : n;
          const matrix a = random_triangle(uplo, order);
          const matrix t = op(trans, triangular_of(uplo, diag, a));
          const matrix b0 = random_general(m, n);
          matrix x = b0;
          blas::trsm(side, uplo, trans, diag, m, n, 2.0, a.data.data(), a.ld, x.data.data(), x.ld);
          // op(T) X = 2 B (left) or X op(T) = 2 B (right).
          const matrix back = side == blas::left ? product(t, x) : product(x, t);
          matrix expected(m, n);
          for (int j = 0; j < n; ++j)
            for (int i = 0; i < m; ++i) expected(i, j) = 2.0 * b0(i, j);
          expect_near_matrix(back, expected, everywhere);

          // 2 op(T) B (left) or 2 B op(T) (right), in place.
          matrix y = b0;
          blas::trmm(side, uplo, trans, diag, m, n, 2.0, a.data.data(), a.ld, y.data.data(), y.ld);
          // expected already holds 2 B, so t times it is 2 op(T) B, which is what trmm should
          // leave in y.
          expect_near_matrix(y, side == blas::left ? product(t, expected) : product(expected, t),
                             everywhere);
        }
}

TEST(BlasWrappers, SyrTouchesOnlyItsTriangle) {
  const int n = 4, incx = 3;
  for (int uplo : {blas::upper, blas::lower}) {
    SCOPED_TRACE(uplo);
    const matrix a0 = random_triangle(uplo, n);
    matrix a = a0;
    const auto x = random_vector(n);
    const auto xs = strided(x, incx);
    // Adds -1.5 x x^T to the named triangle only; the other triangle must still be NaN afterwards.
    blas::syr(uplo, n, -1.5, xs.data(), incx, a.data.data(), a.ld);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        if (in_triangle(uplo, i, j)) {
          EXPECT_NEAR(a(i, j), a0(i, j) - 1.5 * x[i] * x[j], tolerance);
        } else {
          EXPECT_TRUE(std::isnan(a(i, j))) << "(" << i << ", " << j << ") was written";
        }
      }
  }
}

TEST(BlasWrappers, GerAddsTheOuterProduct) {
  const int m = 5, n = 3, incx = 2, incy = 3;
  const matrix a0 = random_general(m, n);
  matrix a = a0;
  const auto x = random_vector(m), y = random_vector(n);
  const auto xs = strided(x, incx), ys = strided(y, incy);
  // A rank-one update, A - 0.75 x y^T, with both vectors strided.
  blas::ger(m, n, -0.75, xs.data(), incx, ys.data(), incy, a.data.data(), a.ld);
  matrix expected(m, n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < m; ++i) expected(i, j) = a0(i, j) - 0.75 * x[i] * y[j];
  expect_near_matrix(a, expected, everywhere);
}

// Entries whose squares overflow or underflow: the norm is still the scaled
// 3-4-5 triangle's, to rounding.
TEST(BlasWrappers, Nrm2OutrunsTheRangeOfTheSquares) {
  for (const double scale : {1.0, 1e200, 1e-200}) {
    SCOPED_TRACE(scale);
    // With inc 2 only indices 0 and 2 are read. The squares of 3e200 overflow and those of 3e-200
    // underflow in double, so the norm must avoid forming them directly.
    const std::vector<double> x{3.0 * scale, nan, -4.0 * scale};
    EXPECT_NEAR(blas::nrm2(2, x.data(), 2), 5.0 * scale, 4e-16 * 5.0 * scale);
  }
  // With n = 0 the norm is 0 and the null pointer is not read.
  EXPECT_EQ(blas::nrm2(0, nullptr, 1), 0.0);
}

TEST(BlasWrappers, SyrkAndSyr2k) {
  const int n = 4, k = 3;
  for (int uplo : {blas::upper, blas::lower})
    for (int trans : {blas::no_transpose, blas::transpose}) {
      SCOPED_TRACE(testing::Message() << "uplo " << uplo << " trans " << trans);
      // op(A) and op(B) are n x k.
      const matrix a = trans == blas::no_transpose ? random_general(n, k) : random_general(k, n);
      const matrix b = trans == blas::no_transpose ? random_general(n, k) : random_general(k, n);
      const matrix opa = op(trans, a), opb = op(trans, b);
      const matrix aat = product(opa, op(blas::transpose, opa));
      const matrix abt = product(opa, op(blas::transpose, opb));
      const auto compared = [uplo](int i, int j) { return in_triangle(uplo, i, j); };

      // C starts with NaN outside its triangle, so the comparisons must be restricted to the
      // triangle.
      matrix c = random_triangle(uplo, n);
      const matrix c0 = c;
      blas::syrk(uplo, trans, n, k, 0.5, a.data.data(), a.ld, 2.0, c.data.data(), c.ld);
      matrix expected(n, n);
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
          if (compared(i, j)) expected(i, j) = 0.5 * aat(i, j) + 2.0 * c0(i, j);
      expect_near_matrix(c, expected, compared);

      c = c0;
      blas::syr2k(uplo, trans, n, k, 0.5, a.data.data(), a.ld, b.data.data(), b.ld, 2.0,
                  c.data.data(), c.ld);
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
          if (compared(i, j)) expected(i, j) = 0.5 * (abt(i, j) + abt(j, i)) + 2.0 * c0(i, j);
      expect_near_matrix(c, expected, compared);
    }
}

TEST(BlasWrappers, GemvAndGemm) {
  const int m = 4, n = 3, k = 2;
  for (int trans : {blas::no_transpose, blas::transpose}) {
    SCOPED_TRACE(trans);
    const matrix a = random_general(m, n);
    const matrix opa = op(trans, a);
    const auto x = random_vector(opa.cols);
    // y stores opa.rows NaN values with stride 2.
    auto ys = strided(std::vector<double>(opa.rows, nan), 2);
    // beta 0: y is scratch and may hold NaN.
    blas::gemv(trans, m, n, 1.0, a.data.data(), a.ld, x.data(), 1, 0.0, ys.data(), 2);
    const matrix ax = product(opa, column(x));
    for (int i = 0; i < opa.rows; ++i) EXPECT_NEAR(ys[2 * i], ax(i, 0), tolerance);
  }
  for (int ta : {blas::no_transpose, blas::transpose})
    for (int tb : {blas::no_transpose, blas::transpose}) {
      SCOPED_TRACE(testing::Message() << ta << tb);
      const matrix a = ta == blas::no_transpose ? random_general(m, k) : random_general(k, m);
      // The stored shapes are chosen so that op(A) is m x k and op(B) is k x n for every pair of
      // transposes.
      const matrix b = tb == blas::no_transpose ? random_general(k, n) : random_general(n, k);
      matrix c = random_general(m, n);
      const matrix c0 = c;
      blas::gemm(ta, tb, m, n, k, -1.0, a.data.data(), a.ld, b.data.data(), b.ld, 3.0,
                 c.data.data(), c.ld);
      const matrix ab = product(op(ta, a), op(tb, b));
      matrix expected(m, n);
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < m; ++i) expected(i, j) = -ab(i, j) + 3.0 * c0(i, j);
      expect_near_matrix(c, expected, everywhere);
    }
}

TEST(BlasWrappers, GemvOnAnEmptyMatrixClearsScratchForBetaZero) {
  double y[3] = {nan, nan, nan};
  // With zero columns there is no product, yet beta 0 must still write zeros over the NaN values
  // in y.
  blas::gemv(blas::no_transpose, 3, 0, 1.0, nullptr, 3, nullptr, 1, 0.0, y, 1);
  for (const double v : y) EXPECT_EQ(v, 0.0);
}

TEST(BlasWrappersDeathTest, DiagonalCodeTwoEndsTheProcess) {
  double a = 1.0, x = 1.0;
  // A diagonal code of 2 is expected to terminate the process; the empty pattern accepts any
  // output.
  EXPECT_DEATH(blas::trmv(blas::lower, blas::no_transpose, 2, 1, &a, 1, &x, 1), "");
}

}  // namespace
}  // namespace norla
