#include "common/parallel_qr.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/blas.h"
#include "common/blas_threads.h"
#include "common/lapack.h"
#include "common/parallel_for.h"

namespace norla {
namespace {

// The blocked factorization's settings. Every one is fixed, or follows from
// the shape, so that the numbers never depend on the thread count.
struct qr_settings {
  // m n² below which lapack::geqrf factors the matrix: there the blocked
  // code's passes are too short to share between threads.
  static constexpr double blocked_threshold = 2e7;
  // Columns per panel: the rest of the matrix is updated by level-3 products
  // of this inner dimension. Within a panel, reflectors are found in narrower
  // panels of inner_width columns by level-2 passes.
  static constexpr std::int64_t panel_width = 32;
  static constexpr std::int64_t inner_width = 8;
  // Row blocks: about target_row_blocks of them, so that the threads' shares
  // even out, of at least min_block_rows rows (a multiple of 8).
  static constexpr std::int64_t target_row_blocks = 32;
  static constexpr std::int64_t min_block_rows = 256;
};

// The matrix's rows cut into blocks [b s, (b + 1) s) of a size s that follows
// from m alone. A pass over rows [first, m) has one task per block that meets
// them, the first block clipped.
class row_grid {
 public:
  explicit row_grid(std::int64_t m) : m_(m) {
    const std::int64_t rows = (m + qr_settings::target_row_blocks - 1) /
                              qr_settings::target_row_blocks;
    size_ = std::max(qr_settings::min_block_rows, (rows + 7) / 8 * 8);
  }

  std::int64_t tasks(std::int64_t first) const {
    return first >= m_ ? 0 : (m_ - 1) / size_ - first / size_ + 1;
  }
  std::int64_t max_tasks() const { return tasks(0); }

  struct rows {
    std::int64_t begin, end;
    std::int64_t count() const { return end - begin; }
  };
  rows block(std::int64_t first, std::int64_t task) const {
    const std::int64_t b = first / size_ + task;
    return {std::max(first, b * size_), std::min(m_, (b + 1) * size_)};
  }

 private:
  std::int64_t m_;
  std::int64_t size_;
};

// The reflector H = I - tau v vᵀ with H [alpha; x] = [beta; 0] and
// v = [1; scale x], chosen as LAPACK's dlarfg chooses it:
// beta = -sign(alpha) ‖[alpha; x]‖, tau = (beta - alpha) / beta,
// scale = 1 / (alpha - beta); tau = 0 (H = I) when x = 0.
struct reflector {
  double tau;
  double beta;
  double scale;
};

// Householder QR as LAPACK's dgeqrf, for m >= n: each panel of columns is
// factored, its reflectors gathered into H_j ⋯ H_{j+w-1} = I - V T Vᵀ (T
// upper triangular, as dlarft forms it), and the columns right of it updated
// as C := (I - V T Vᵀ)ᵀ C. A panel is factored the same way in narrower
// panels, and those one reflector at a time.
//
// Every step that reads or writes the rows below the panel's top is a pass of
// tasks over the row blocks, and sums over rows add the blocks' partial sums
// in block order. Within a panel one pass per column does all the row work:
// it scales the tail of the previous column into its reflector, applies that
// reflector to the panel's columns right of it, and sums what the next
// column's reflector needs: its tail norm and u = xᵀ A(j+1:m, j+1:end) for x
// the unscaled tail, from which vᵀ A(j:m, j+1:end) = A(j, j+1:end) + scale u.
class blocked_householder_qr {
 public:
  blocked_householder_qr(std::int64_t m, std::int64_t n, double* a, std::int64_t lda,
                         double* tau)
      : m_(m),
        n_(n),
        lda_(lda),
        a_(a),
        tau_(tau),
        grid_(m),
        u_(static_cast<std::size_t>(nb)),
        y_(static_cast<std::size_t>(nb)),
        t_(static_cast<std::size_t>(nb * nb)),
        gram_(static_cast<std::size_t>(nb * nb)),
        product_(static_cast<std::size_t>(nb * n)),
        top_(static_cast<std::size_t>(nb * n)),
        partials_(static_cast<std::size_t>(grid_.max_tasks() * nb * n)) {}

  void factor() {
    panel_pass(0, std::min(ib, n_));
    for (std::int64_t j0 = 0; j0 < n_; j0 += nb) {
      const std::int64_t w = std::min(nb, n_ - j0);
      factor_panel(j0, w);
      if (j0 + w < n_)
        update_trailing(j0, w, n_, std::min(ib, n_ - j0 - w));
      else
        panel_pass(n_, n_);  // the last reflector's scaling
    }
  }

 private:
  static constexpr std::int64_t nb = qr_settings::panel_width;
  static constexpr std::int64_t ib = qr_settings::inner_width;

  // A reflector whose row is done and whose tail is still to be scaled and
  // applied to columns column+1 .. end-1 below its row.
  struct pending_reflector {
    bool active = false;
    std::int64_t column;
    std::int64_t end;
    reflector h;
  };

  double& at(std::int64_t i, std::int64_t j) { return a_[i + j * lda_]; }
  double* partial(std::int64_t task, std::int64_t size) {
    return partials_.data() + task * size;
  }

  // Runs body(task) for every task, on as many threads as the flops (two a
  // multiply-add) are worth.
  template <class Body>
  void run(std::int64_t tasks, double flops, Body body) {
    parallel_for(tasks, parallel_worker_count(static_cast<std::int64_t>(flops / 2)),
                 [&](std::int64_t task, std::int64_t) { body(task); });
  }

  // The pending reflector's work in rows r: its tail scaled, then applied
  // (with y_ = vᵀ A(j:m, j+1:end)) to the columns right of it.
  void apply_pending(row_grid::rows r) {
    if (!pending_.active) return;
    const std::int64_t j = pending_.column;
    const std::int64_t begin = std::max(r.begin, j + 1);
    if (begin >= r.end) return;
    double* const x = &at(begin, j);
    if (pending_.h.tau == 0.0) return;  // x = 0 and H = I
    for (std::int64_t i = 0; i < r.end - begin; ++i) x[i] *= pending_.h.scale;
    const std::int64_t cols = pending_.end - j - 1;
    if (cols > 0)
      blas::ger(r.end - begin, cols, -pending_.h.tau, x, 1, y_.data(), 1, &at(begin, j + 1), lda_);
  }

  // Rows r's share of what column j's reflector needs, into slot: the norm of
  // the tail A(j+1:m, j), then u = A(j+1:m, j)ᵀ A(j+1:m, j+1:end).
  void sum_column(row_grid::rows r, std::int64_t j, std::int64_t end, double* slot) {
    const std::int64_t begin = std::max(r.begin, j + 1);
    const std::int64_t cols = end - j - 1;
    if (begin >= r.end) {
      std::fill(slot, slot + 1 + cols, 0.0);
      return;
    }
    slot[0] = blas::nrm2(r.end - begin, &at(begin, j), 1);
    blas::gemv(blas::transpose, r.end - begin, cols, 1.0, &at(begin, j + 1), lda_, &at(begin, j),
               1, 0.0, slot + 1, 1);
  }

  // Adds up the blocks' shares of sum_column in block order: the norms as a
  // root of a sum of squares, free of overflow.
  void combine_column(std::int64_t tasks, std::int64_t cols) {
    tail_norm_ = 0.0;
    std::fill(u_.begin(), u_.begin() + cols, 0.0);
    for (std::int64_t task = 0; task < tasks; ++task) {
      const double* const slot = partial(task, 1 + cols);
      tail_norm_ = std::hypot(tail_norm_, slot[0]);
      for (std::int64_t c = 0; c < cols; ++c) u_[c] += slot[1 + c];
    }
  }

  // One pass over rows [j, m): the pending reflector's work, then the sums
  // for column j over the panel's columns up to end (none when j = end).
  void panel_pass(std::int64_t j, std::int64_t end) {
    const std::int64_t first = pending_.active ? pending_.column + 1 : j;
    const std::int64_t tasks = grid_.tasks(first);
    const std::int64_t cols = std::max<std::int64_t>(end - j - 1, 0);
    const std::int64_t applied = pending_.active ? pending_.end - pending_.column - 1 : 0;
    run(tasks, 2.0 * static_cast<double>((m_ - first) * (1 + applied + cols)),
        [&](std::int64_t task) {
          const row_grid::rows r = grid_.block(first, task);
          apply_pending(r);
          if (j < end) sum_column(r, j, end, partial(task, 1 + cols));
        });
    pending_.active = false;
    if (j < end) combine_column(tasks, cols);
  }

  // Column j's reflector from tail_norm_. Where beta would fall below the
  // safe minimum, 1 / (alpha - beta) could overflow: as dlarfg, the tail is
  // scaled up first (on this thread; only columns near underflow take this
  // path), and then tail_norm_ and u_ are summed again from it.
  reflector make_reflector(std::int64_t j, std::int64_t end) {
    double alpha = at(j, j);
    if (tail_norm_ == 0.0) return {0.0, alpha, 1.0};
    double beta = -std::copysign(std::hypot(alpha, tail_norm_), alpha);
    constexpr double safe_min =
        std::numeric_limits<double>::min() / (std::numeric_limits<double>::epsilon() / 2);
    constexpr double up = 1.0 / safe_min;  // a power of two: scaling by it is exact
    int scalings = 0;
    if (std::abs(beta) < safe_min) {
      const std::int64_t rows = m_ - j - 1;
      double* const x = &at(j + 1, j);
      do {
        ++scalings;
        for (std::int64_t i = 0; i < rows; ++i) x[i] *= up;
        beta *= up;
        alpha *= up;
      } while (std::abs(beta) < safe_min && scalings < 20);
      tail_norm_ = blas::nrm2(rows, x, 1);
      blas::gemv(blas::transpose, rows, end - j - 1, 1.0, &at(j + 1, j + 1), lda_, x, 1, 0.0,
                 u_.data(), 1);
      beta = -std::copysign(std::hypot(alpha, tail_norm_), alpha);
    }
    reflector h{(beta - alpha) / beta, beta, 1.0 / (alpha - beta)};
    for (int k = 0; k < scalings; ++k) h.beta *= safe_min;
    return h;
  }

  // Factors columns j0 .. j0+w-1 one reflector at a time, with tail_norm_
  // and u_ summed for column j0. Each reflector's row is done here; its rows
  // below are left pending for the next pass, the last one's for
  // update_trailing.
  void factor_columns(std::int64_t j0, std::int64_t w) {
    const std::int64_t end = j0 + w;
    for (std::int64_t j = j0; j < end; ++j) {
      const reflector h = make_reflector(j, end);
      tau_[j] = h.tau;
      if (h.tau != 0.0) {
        for (std::int64_t c = 0; c < end - j - 1; ++c) {
          y_[c] = at(j, j + 1 + c) + h.scale * u_[c];
          at(j, j + 1 + c) -= h.tau * y_[c];
        }
      }
      at(j, j) = h.beta;
      pending_ = {true, j, end, h};
      if (j + 1 < end) panel_pass(j + 1, end);
    }
  }

  // Factors the panel of columns j0 .. j0+w-1 in narrower panels of ib
  // columns, each updating the panel's columns right of it as update_trailing
  // updates the matrix: the passes of factor_columns then sweep ib columns,
  // not w, and most of the panel's work is in level-3 products.
  void factor_panel(std::int64_t j0, std::int64_t w) {
    const std::int64_t end = j0 + w;
    for (std::int64_t s0 = j0; s0 < end; s0 += ib) {
      const std::int64_t sw = std::min(ib, end - s0);
      factor_columns(s0, sw);
      if (s0 + sw < end) update_trailing(s0, sw, end, std::min(ib, end - s0 - sw));
    }
  }

  // G = Vᵀ V over the panel's top w rows, where V is unit lower triangular:
  // G(k, i) = A(j0+i, j0+k) + sum_{r > j0+i} A(r, j0+k) A(r, j0+i) for k < i.
  void top_gram(std::int64_t j0, std::int64_t w, double* g) {
    for (std::int64_t i = 0; i < w; ++i)
      for (std::int64_t k = 0; k < i; ++k) {
        double sum = at(j0 + i, j0 + k);
        for (std::int64_t r = j0 + i + 1; r < j0 + w; ++r) sum += at(r, j0 + k) * at(r, j0 + i);
        g[k + i * w] = sum;
      }
  }

  // T of the panel's block reflector from G = Vᵀ V, as dlarft:
  // T(0:i, i) = -tau_i T(0:i, 0:i) G(0:i, i), T(i, i) = tau_i.
  void form_t(std::int64_t j0, std::int64_t w, const double* g) {
    for (std::int64_t i = 0; i < w; ++i) {
      double* const t_column = t_.data() + i * nb;
      const double tau = tau_[j0 + i];
      if (tau == 0.0) {
        std::fill(t_column, t_column + i + 1, 0.0);
        continue;
      }
      for (std::int64_t k = 0; k < i; ++k) t_column[k] = -tau * g[k + i * w];
      blas::trmv(blas::upper, blas::no_transpose, blas::non_unit, i, t_.data(), nb, t_column, 1);
      t_column[i] = tau;
    }
  }

  // C := (I - V T Vᵀ)ᵀ C = C - V (Tᵀ (Vᵀ C)) for C = A(j0:m, j0+w:end) and
  // V the reflectors of columns j0 .. j0+w-1, unit lower triangular in its
  // top w rows (task 0, through trmm) and full below (the row blocks, through
  // gemm). The first pass also finishes the last reflector's tail and sums
  // G = Vᵀ V for T (one product Vᵀ [V C] per block); the second also sums
  // column j0+w for its reflector, over the next columns up to j0+w+next.
  void update_trailing(std::int64_t j0, std::int64_t w, std::int64_t end, std::int64_t next) {
    const std::int64_t c0 = j0 + w;
    const std::int64_t cols = end - c0;
    const std::int64_t first = c0;
    const std::int64_t blocks = grid_.tasks(first);
    const double flops = 2.0 * static_cast<double>((m_ - j0) * w * (w + cols));
    const std::int64_t slot = w * (w + cols);
    double* const y = product_.data();  // w x cols

    run(1 + blocks, flops, [&](std::int64_t task) {
      if (task == 0) {
        top_gram(j0, w, gram_.data());
        for (std::int64_t c = 0; c < cols; ++c) std::copy_n(&at(j0, c0 + c), w, y + c * w);
        blas::trmm(blas::left, blas::lower, blas::transpose, blas::unit, w, cols, 1.0,
                   &at(j0, j0), lda_, y, w);
        return;
      }
      const row_grid::rows r = grid_.block(first, task - 1);
      apply_pending(r);
      blas::gemm(blas::transpose, blas::no_transpose, w, w + cols, r.count(), 1.0,
                 &at(r.begin, j0), lda_, &at(r.begin, j0), lda_, 0.0, partial(task - 1, slot), w);
    });
    pending_.active = false;
    for (std::int64_t block = 0; block < blocks; ++block) {
      const double* const p = partial(block, slot);
      for (std::int64_t i = 0; i < w; ++i)
        for (std::int64_t k = 0; k < i; ++k) gram_[k + i * w] += p[k + i * w];
      for (std::int64_t e = 0; e < w * cols; ++e) y[e] += p[w * w + e];
    }
    form_t(j0, w, gram_.data());
    // Y := Tᵀ Y
    blas::trmm(blas::left, blas::upper, blas::transpose, blas::non_unit, w, cols, 1.0, t_.data(),
               nb, y, w);

    const std::int64_t next_cols = next - 1;
    run(1 + blocks, flops, [&](std::int64_t task) {
      if (task == 0) {
        double* const vy = top_.data();
        std::copy_n(y, w * cols, vy);
        blas::trmm(blas::left, blas::lower, blas::no_transpose, blas::unit, w, cols, 1.0,
                   &at(j0, j0), lda_, vy, w);
        for (std::int64_t c = 0; c < cols; ++c)
          for (std::int64_t i = 0; i < w; ++i) at(j0 + i, c0 + c) -= vy[i + c * w];
        return;
      }
      const row_grid::rows r = grid_.block(first, task - 1);
      blas::gemm(blas::no_transpose, blas::no_transpose, r.count(), cols, w, -1.0,
                 &at(r.begin, j0), lda_, y, w, 1.0, &at(r.begin, c0), lda_);
      sum_column(r, c0, c0 + next, partial(task - 1, 1 + next_cols));
    });
    combine_column(blocks, next_cols);
  }

  const std::int64_t m_, n_, lda_;
  double* const a_;
  double* const tau_;
  const row_grid grid_;
  pending_reflector pending_;
  double tail_norm_ = 0.0;        // the next column's tail norm
  std::vector<double> u_;         // and its u
  std::vector<double> y_;         // the pending reflector's vᵀ A(j:m, j+1:end)
  std::vector<double> t_;         // nb x nb: the panel's T
  std::vector<double> gram_;      // w x w: Vᵀ V of the panel's reflectors
  std::vector<double> product_;   // nb x n: Vᵀ C, then Tᵀ Vᵀ C
  std::vector<double> top_;       // nb x n: task 0's V Tᵀ Vᵀ C in the panel's top rows
  std::vector<double> partials_;  // one partial sum over rows per row block
};

}  // namespace

int parallel_geqrf(kit_int m, kit_int n, double* a, kit_int lda, double* tau) {
  if (m < 0) return -2;
  if (n < 0) return -3;
  if (lda < std::max(1, m.value())) return -5;
  const double work = static_cast<double>(m) * n * n;
  if (m < n || work < qr_settings::blocked_threshold) return lapack::geqrf(m, n, a, lda, tau);
  // Also the steps outside the passes (the panel's T, Tᵀ Y) run on this
  // thread alone.
  const single_threaded_blas hold;
  blocked_householder_qr(m, n, a, lda, tau).factor();
  return 0;
}

}  // namespace norla
