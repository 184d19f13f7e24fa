#include "model/ridge_regression/leave_out_criterion.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <vector>

#include "common/blas.h"
#include "common/dense.h"
#include "common/lapack.h"
#include "common/panic.h"
#include "common/parallel_for.h"
#include "common/scoped_allocator.h"
#include "model/ridge_regression/ridge_kernels.h"
#include "optimization/grouped_variable_objective.h"

namespace norla::model::ridge_regression_detail {
namespace {

// One evaluation's penalized fit in the scaled system M = D⁻¹AD⁻¹ = LLᵀ, in
// the workspace: z = Dw, l holds P = M⁻¹ = D A⁻¹ D (lower triangle, for the
// Hessian), inverse_factor L⁻¹, and with Y = L⁻¹D⁻¹Gᵀ
//   lev_r = G_rᵀ A⁻¹ G_r = ||Y_r||²,   Z = D A⁻¹ Gᵀ = L⁻ᵀ Y,
// i.e. Z[j, r] = λ_j (A⁻¹G_r)_j for j < k; ĝ = G w.
//
// Y and Z come from the factor, never from the explicit P: a leverage
// (D⁻¹G_r)ᵀ P (D⁻¹G_r) formed with P cancels by up to cond(M) and carries an
// error of order cond(M) ε |lev|, where the sum of squares ||Y_r||² has none,
// and Z = L⁻ᵀY inherits the accuracy of Y. L⁻¹ applied by two triangular
// products costs what the one general product with P did (p² flops per row
// each) and is about as fast as it, where solves with L are about half as fast.
using smoother = leave_out_workspace;

index_t rows_per_block(const leave_out_problem& problem) { return problem.paired ? 2 : 1; }

// Row t (0 or 1) of block b.
index_t block_row(const leave_out_problem& problem, index_t b, index_t t) {
  return b + t * problem.num_blocks;
}

double block_weight(const leave_out_problem& problem, index_t b) {
  return problem.block_weight.empty() ? 1.0 : problem.block_weight[b];
}

void check_shapes(const leave_out_problem& problem, const leave_out_workspace& workspace) {
  const index_t p = problem.r.cols();
  const index_t num_rows = problem.num_blocks * rows_per_block(problem);
  if (problem.r.rows() != p || problem.xty.size() != p || problem.rows_t.rows() != p ||
      problem.rows_t.cols() != num_rows || problem.target.size() != num_rows ||
      workspace.z_chunk.rows() != p || workspace.fitted.size() != num_rows ||
      workspace.leverage.size() != problem.num_blocks ||
      (!problem.block_weight.empty() && problem.block_weight.size() != problem.num_blocks))
    panic("inconsistent leave-out problem", __LINE__, __FILE__);
}

// L into L⁻¹ (inverse_factor) and P = M⁻¹ = L⁻ᵀL⁻¹ (l, lower triangle).
bool invert_factor(index_t p, smoother& fit) {
  if (p == 0) return true;
  std::copy_n(fit.l.data(), p * p, fit.inverse_factor.data());
  if (lapack::trtri(blas::lower, blas::non_unit, p, fit.inverse_factor.data(), p) != 0)
    return false;
  std::copy_n(fit.inverse_factor.data(), p * p, fit.l.data());
  return lapack::lauum(blas::lower, p, fit.l.data(), p) == 0;
}

// out = D⁻¹ Gᵀ for count columns of Gᵀ (p entries each), s the diagonal of
// D⁻¹.
void scale_rows(index_t p, index_t count, const double* __restrict rows_t,
                const double* __restrict inverse_scale, double* __restrict out) {
  for (index_t c = 0; c < count; ++c)
    for (index_t j = 0; j < p; ++j) out[c * p + j] = rows_t[c * p + j] * inverse_scale[j];
}

// ĝ_r = Σ_j G_rj w_j and lev_r = Σ_j Y[j, r]² for count rows, from the
// columns of Gᵀ and Y (p entries each). Each sum runs over j in order; four
// rows at a time only give the processor independent chains of additions, so
// every sum is bitwise the one of a row alone.
void fitted_and_leverage(index_t p, index_t count, const double* __restrict rows_t,
                         const double* __restrict y, const double* __restrict w,
                         double* __restrict fitted, double* __restrict leverage) {
  constexpr index_t width = 4;
  index_t c = 0;
  for (; c + width <= count; c += width) {
    const double* __restrict g = rows_t + c * p;
    const double* __restrict yr = y + c * p;
    double f[width] = {};
    double l[width] = {};
    for (index_t j = 0; j < p; ++j) {
      for (index_t t = 0; t < width; ++t) {
        const double yj = yr[t * p + j];
        f[t] += g[t * p + j] * w[j];
        l[t] += yj * yj;
      }
    }
    for (index_t t = 0; t < width; ++t) {
      fitted[c + t] = f[t];
      leverage[c + t] = l[t];
    }
  }
  for (; c < count; ++c) {
    const double* __restrict g = rows_t + c * p;
    const double* __restrict yr = y + c * p;
    double f = 0.0;
    double l = 0.0;
    for (index_t j = 0; j < p; ++j) {
      f += g[j] * w[j];
      l += yr[j] * yr[j];
    }
    fitted[c] = f;
    leverage[c] = l;
  }
}

bool fit_smoother(const leave_out_problem& problem, n_array_view<const double, 1> lambda,
                  smoother& fit) {
  const index_t p = problem.r.cols();
  const index_t num_rows = problem.rows_t.cols();
  const index_t k = lambda.size();
  if (!penalized_cholesky(lambda, problem.r, fit.l)) return false;
  // z = M⁻¹D⁻¹X'ᵀy' = Dw.
  scale_by_hyperparameters(lambda, problem.xty, fit.z);
  if (p > 0) {
    blas::trsv(blas::lower, blas::no_transpose, blas::non_unit, p, fit.l.data(), p, fit.z.data(),
               1);
    blas::trsv(blas::lower, blas::transpose, blas::non_unit, p, fit.l.data(), p, fit.z.data(), 1);
  }
  if (!invert_factor(p, fit)) return false;
  for (index_t j = 0; j < p; ++j) {
    fit.weights[j] = j < k ? fit.z[j] / lambda[j] : fit.z[j];
    fit.inverse_scale[j] = j < k ? 1.0 / lambda[j] : 1.0;
  }
  // Column chunks of Y = L⁻¹ (D⁻¹Gᵀ) from the stored transpose, each followed
  // by ĝ_r and lev_r of its rows and, when the products are kept, by
  // Z = L⁻ᵀ Y in place.
  // The chunks are independent: they run on the thread pool, each worker with
  // a chunk buffer of its own while zt is not made.
  const double* __restrict w = fit.weights.data();
  double* __restrict row_leverage = fit.row_leverage.data();
  const index_t chunk = fit.chunk_columns();
  const index_t num_chunks = p > 0 ? (num_rows + chunk - 1) / chunk : 0;
  // Two triangular products of p²/2 multiply-adds a row.
  const index_t workers = std::min(num_chunks, parallel_worker_count(p * p * num_rows));
  if (!fit.keeps_products()) fit.reserve_chunk_buffers(workers);
  parallel_for(num_chunks, workers, [&](index_t c, index_t worker) {
    const index_t first = c * chunk;
    const index_t count = std::min(chunk, num_rows - first);
    const double* rows_t = problem.rows_t.data() + first * p;
    double* out = fit.keeps_products() ? fit.zt.data() + first * p : fit.chunk_buffer(worker);
    scale_rows(p, count, rows_t, fit.inverse_scale.data(), out);
    blas::trmm(blas::left, blas::lower, blas::no_transpose, blas::non_unit, p, count, 1.0,
               fit.inverse_factor.data(), p, out, p);
    fitted_and_leverage(p, count, rows_t, out, w, fit.fitted.data() + first,
                        row_leverage + first);
    if (fit.keeps_products())
      blas::trmm(blas::left, blas::lower, blas::transpose, blas::non_unit, p, count, 1.0,
                 fit.inverse_factor.data(), p, out, p);
  });
  if (p == 0) {
    std::fill(fit.fitted.begin(), fit.fitted.end(), 0.0);
    std::fill(fit.row_leverage.begin(), fit.row_leverage.end(), 0.0);
  }
  for (index_t b = 0; b < problem.num_blocks; ++b) {
    double leverage = 0.0;
    for (index_t t = 0; t < rows_per_block(problem); ++t)
      leverage += row_leverage[block_row(problem, b, t)];
    fit.leverage[b] = leverage;
  }
  return true;
}

// The fit at λ, taken from the workspace when it is there.
bool fit_at(const leave_out_problem& problem, n_array_view<const double, 1> lambda,
            smoother& fit, bool with_products) {
  if (fit.holds_fit(lambda, with_products)) return true;
  if (with_products) fit.keep_products();
  fit.clear();
  if (!fit_smoother(problem, lambda, fit)) return false;
  fit.set_fit(lambda);
  return true;
}

// Left-out residuals e_r of block b's rows; returns their energy Σ_r e_r².
double block_residuals(const leave_out_problem& problem, const smoother& fit, index_t b,
                       double* residual) {
  const double d = 1.0 - fit.leverage[b];
  double energy = 0.0;
  for (index_t t = 0; t < rows_per_block(problem); ++t) {
    const index_t row = block_row(problem, b, t);
    residual[t] = (problem.target[row] - fit.fitted[row]) / d;
    energy += residual[t] * residual[t];
  }
  return energy;
}

}  // namespace

leave_out_workspace::leave_out_workspace(index_t p, index_t num_rows, index_t num_blocks)
    : l(p, p),
      inverse_factor(p, p),
      z(p),
      weights(p),
      inverse_scale(p),
      z_chunk(p, std::max<index_t>(64, (index_t{1} << 17) / std::max<index_t>(p, 1))),
      fitted(num_rows),
      row_leverage(num_rows),
      leverage(num_blocks),
      p_(p),
      num_rows_(num_rows),
      chunk_columns_(z_chunk.cols()) {}

void leave_out_workspace::reserve_chunk_buffers(index_t count) {
  if (z_chunk.cols() < count * chunk_columns_)
    z_chunk = n_array<double, 2>(p_, count * chunk_columns_);
}

void leave_out_workspace::keep_products() {
  if (keeps_products_) return;
  zt = n_array<double, 2>(p_, num_rows_);
  keeps_products_ = true;
}

bool leave_out_workspace::holds_fit(n_array_view<const double, 1> point,
                                    bool with_products) const {
  if (!fitted_ || point.size() != point_.size()) return false;
  if (with_products && !fitted_with_products_) return false;
  for (index_t j = 0; j < point.size(); ++j)
    if (std::bit_cast<std::uint64_t>(point[j]) != std::bit_cast<std::uint64_t>(point_[j]))
      return false;
  return true;
}

void leave_out_workspace::set_fit(n_array_view<const double, 1> point) {
  if (point_.size() != point.size()) point_ = n_array<double, 1>(point.size());
  std::copy(point.begin(), point.end(), point_.begin());
  fitted_ = true;
  fitted_with_products_ = keeps_products_;
}

bool leave_out_value(const leave_out_problem& problem, leave_out_workspace& fit,
                     n_array_view<const double, 1> lambda, double& value) {
  check_shapes(problem, fit);
  if (!fit_at(problem, lambda, fit, false)) return false;
  double sum = 0.0;
  for (index_t b = 0; b < problem.num_blocks; ++b) {
    double residual[2];
    sum += block_weight(problem, b) * block_residuals(problem, fit, b, residual);
  }
  value = sum;
  return is_defined(value);
}

namespace {

// out = Sᵀ table over the first `cols` columns: row a of out sums the rows j
// of table (k x cols) with groups[j] = a.
void contract_rows(const penalty_groups& groups, const n_array<double, 2>& table, index_t cols,
                   n_array<double, 2>& out) {
  const index_t k = table.rows();
  const index_t order = out.rows();
  for (index_t c = 0; c < cols; ++c) {
    const double* in = table.data() + c * k;
    double* sum = out.data() + c * order;
    std::fill_n(sum, order, 0.0);
    for (index_t j = 0; j < k; ++j) sum[groups.groups[j]] += in[j];
  }
}

// How the sums over the blocks split: into chunks of blocks, so that the
// Hessian's tables stay small, and into shares of whole chunks, at least
// min_share_work multiply-adds of the Hessian's products each and at most
// max_shares of them. The shares are summed on the thread pool and their sums
// added in share order, the first share's sums being the result; the split
// follows from the problem's shape alone, and the gradient made alone splits
// as the one made within the Hessian's pass.
struct block_split {
  static constexpr index_t min_share_work = index_t{1} << 21;
  static constexpr index_t max_shares = 16;

  block_split(const leave_out_problem& problem, index_t k, index_t order)
      : num_blocks(problem.num_blocks),
        chunk(std::max<index_t>(
            8, (index_t{1} << 17) / (std::max<index_t>(k, 1) * (2 * rows_per_block(problem) + 2)))),
        work(num_blocks * rows_per_block(problem) * (order * order + k * k)) {
    const index_t num_chunks = (num_blocks + chunk - 1) / chunk;
    const index_t wanted = std::clamp<index_t>(work / min_share_work, 1, max_shares);
    const index_t chunks_per_share = std::max<index_t>(1, (num_chunks + wanted - 1) / wanted);
    share_blocks = chunks_per_share * chunk;
    num_shares = std::max<index_t>(1, (num_blocks + share_blocks - 1) / share_blocks);
  }
  index_t first_block(index_t share) const { return share * share_blocks; }
  index_t end_block(index_t share) const {
    return std::min(num_blocks, (share + 1) * share_blocks);
  }

  index_t num_blocks;
  index_t chunk;
  index_t work;  // of the Hessian's products, multiply-adds
  index_t share_blocks = 0;
  index_t num_shares = 1;
};

// ∂V/∂λ_j = Σ_b c_b Σ_r 2 e_r ∂e_r/∂λ_j over the fit.
// With ∂e_r/∂λ_j = (2 Z[j, r] z_j / λ_j) / d - (e_r / d) (2 / λ_j) Σ_{r' in b} Z[j, r']²
// and E = Σ_{r in b} e_r², ω = 2c_b, this is
//   (2 z_j / λ_j) Σ_r (ω e_r / d) Z[j, r] - (2 / λ_j) Σ_r (ω E / d) Z[j, r]².
// The two sums, linear and quadratic, gather block by block in block order,
// alone or within the Hessian's pass over Z (bitwise the same sums).
struct gradient_sums {
  gradient_sums(index_t k, std::pmr::memory_resource* resource)
      : linear(k, resource), quadratic(k, resource) {
    std::fill(linear.begin(), linear.end(), 0.0);
    std::fill(quadratic.begin(), quadratic.end(), 0.0);
  }

  void add_block(const leave_out_problem& problem, const smoother& fit, index_t b) {
    const index_t k = linear.size();
    double residual[2];
    const double energy = block_residuals(problem, fit, b, residual);
    const double d = 1.0 - fit.leverage[b];
    const double omega = 2.0 * block_weight(problem, b);
    const double quadratic_weight = omega * energy / d;
    for (index_t t = 0; t < rows_per_block(problem); ++t) {
      const double* __restrict column = fit.zt.data() + block_row(problem, b, t) * fit.zt.rows();
      const double linear_weight = omega * residual[t] / d;
      double* __restrict linear_j = linear.data();
      double* __restrict quadratic_j = quadratic.data();
      for (index_t j = 0; j < k; ++j) {
        linear_j[j] += linear_weight * column[j];
        quadratic_j[j] += quadratic_weight * column[j] * column[j];
      }
    }
  }

  void add(const gradient_sums& other) {
    for (index_t j = 0; j < linear.size(); ++j) {
      linear[j] += other.linear[j];
      quadratic[j] += other.quadratic[j];
    }
  }

  bool finish(n_array_view<const double, 1> lambda, const smoother& fit,
              n_array_view<double, 1> gradient) const {
    for (double& g : gradient) g = 0.0;
    for (index_t j = 0; j < linear.size(); ++j)
      gradient[j] = 2.0 * fit.z[j] / lambda[j] * linear[j] - 2.0 / lambda[j] * quadratic[j];
    return all_defined(gradient);
  }

  n_array<double, 1> linear;
  n_array<double, 1> quadratic;
};

// Block b's left-out residuals e_r, E = Σ_r e_r², d = 1 - lev_b, ω = 2c_b
// and the weights of its columns in the Hessian's tables.
struct block_terms {
  block_terms(const leave_out_problem& problem, const smoother& fit, index_t b)
      : energy(block_residuals(problem, fit, b, residual)),
        d(1.0 - fit.leverage[b]),
        omega(2.0 * block_weight(problem, b)),
        x_weight(std::sqrt(omega) / std::fabs(d)),
        gram_weight(omega * energy / d),
        root_gram_weight(std::sqrt(std::fabs(gram_weight))) {}

  double residual[2];
  double energy;
  double d;
  double omega;
  double x_weight;        // √ω/|d|
  double gram_weight;     // ω E/d
  double root_gram_weight;
};

// The columns of the Hessian's tables for one chunk of blocks and the sums
// over them (assemble_hessian).
struct hessian_tables {
  const double* lambda;
  const double* inverse_lambda;
  const double* fitted_scale;  // -2λ_j w_j
  double* diagonal;
  double* s;
  double* x;
  double* a_weighted;
  double* v;
  index_t k;
  bool negative_gram_weight = false;
};

// assemble_hessian's work for a block of one row b, column c of the tables,
// with the gradient's sums: one pass over Z[., b] where blocks of two rows
// take three. Every entry is the same expression as in the general loop
// (dlev_j = 0 + a_j² exactly, as a_j² >= 0), so the sums are bitwise equal.
void single_row_block(const leave_out_problem& problem, const smoother& fit, index_t b,
                      hessian_tables& tables, index_t c, gradient_sums* gradient) {
  const index_t k = tables.k;
  const block_terms block(problem, fit, b);
  tables.negative_gram_weight = block.gram_weight < 0.0;
  const double e = block.residual[0];
  const double s_weight = block.omega * e / block.d;
  const double v_weight = block.x_weight * std::sqrt(block.energy);
  const double* __restrict column = fit.zt.data() + b * fit.zt.rows();
  const double* __restrict lambda = tables.lambda;
  const double* __restrict inverse_lambda = tables.inverse_lambda;
  const double* __restrict fitted_scale = tables.fitted_scale;
  double* __restrict diagonal = tables.diagonal;
  double* __restrict s = tables.s;
  double* __restrict a = tables.a_weighted + c * k;
  double* __restrict x_column = tables.x + c * k;
  double* __restrict v_column = tables.v + c * k;
  double* __restrict linear = gradient != nullptr ? gradient->linear.data() : nullptr;
  double* __restrict quadratic = gradient != nullptr ? gradient->quadratic.data() : nullptr;
  if (gradient != nullptr) {
    // gradient_sums::add_block's weights: ω e/d and ω E/d.
    for (index_t j = 0; j < k; ++j) {
      linear[j] += s_weight * column[j];
      quadratic[j] += block.gram_weight * column[j] * column[j];
    }
  }
  for (index_t j = 0; j < k; ++j) {
    const double arj = column[j] * inverse_lambda[j];
    const double dlev = arj * arj * (-2.0 * lambda[j]);
    v_column[j] = v_weight * dlev;
    x_column[j] = block.x_weight * (fitted_scale[j] * arj - 2.0 * e * dlev);
    diagonal[j] += block.gram_weight * arj * arj;
    s[j] += s_weight * arj;
    a[j] = block.root_gram_weight * arj;
  }
}

// The Hessian's sums over one share of the blocks, a range of whole chunks,
// and the tables its chunks fill.
struct hessian_share {
  hessian_share(index_t k, index_t order, index_t chunk, index_t per_block, bool grouped,
                std::pmr::memory_resource* resource)
      : s(k, resource),
        diagonal(k, resource),
        g1(order, order, resource),
        g4(k, k, resource),
        x(k, chunk * per_block, resource),
        a_weighted(k, chunk * per_block, resource),
        v(k, chunk, resource),
        x_grouped(grouped ? order : 0, grouped ? chunk * per_block : 0, resource),
        v_grouped(grouped ? order : 0, grouped ? chunk : 0, resource),
        dlev(k, resource) {
    std::fill(s.begin(), s.end(), 0.0);
    std::fill(diagonal.begin(), diagonal.end(), 0.0);
    std::fill_n(g1.data(), g1.num_elements(), 0.0);
    std::fill_n(g4.data(), g4.num_elements(), 0.0);
  }

  // Adds another share's sums, lower triangles alone.
  void add(const hessian_share& other) {
    for (index_t j = 0; j < s.size(); ++j) {
      s[j] += other.s[j];
      diagonal[j] += other.diagonal[j];
    }
    for (index_t c = 0; c < g1.cols(); ++c)
      for (index_t r = c; r < g1.rows(); ++r) g1(r, c) += other.g1(r, c);
    for (index_t c = 0; c < g4.cols(); ++c)
      for (index_t r = c; r < g4.rows(); ++r) g4(r, c) += other.g4(r, c);
  }

  n_array<double, 1> s;           // Σ_r ω (e_r/d) a_r
  n_array<double, 1> diagonal;    // Σ_r ω (E/d) a_r ∘ a_r
  n_array<double, 2> g1;          // lower triangle
  n_array<double, 2> g4;          // lower triangle
  n_array<double, 2> x;           // √ω/|d| x_r
  n_array<double, 2> a_weighted;  // √|ω E/d| a_r
  n_array<double, 2> v;           // √(ω E)/|d| v
  n_array<double, 2> x_grouped;   // Sᵀx and Sᵀv when grouped
  n_array<double, 2> v_grouped;
  n_array<double, 1> dlev;
  gradient_sums* gradient = nullptr;  // the gradient's sums, when asked for
};

// What every share reads: 1/λ_j, and ∂ĝ_r/∂λ_j = -2λ_j w_j a_rj =
// fitted_scale_j a_rj.
struct hessian_point {
  const leave_out_problem& problem;
  const smoother& fit;
  const penalty_groups& groups;
  n_array_view<const double, 1> lambda;
  const double* inverse_lambda;
  const double* fitted_scale;
};

// Adds the blocks [first, first + count) to the share's sums.
void add_chunk(const hessian_point& in, hessian_share& share, index_t first, index_t count) {
  const leave_out_problem& problem = in.problem;
  const smoother& fit = in.fit;
  const penalty_groups& groups = in.groups;
  const n_array_view<const double, 1> lambda = in.lambda;
  const index_t k = lambda.size();
  const index_t per_block = rows_per_block(problem);
  const bool grouped = !groups.groups.empty();
  const index_t order = grouped ? groups.num_groups : k;
  hessian_tables tables{lambda.data(),           in.inverse_lambda, in.fitted_scale,
                        share.diagonal.data(),   share.s.data(),    share.x.data(),
                        share.a_weighted.data(), share.v.data(),    k};
  bool negative_gram_weight = false;
  for (index_t c = 0; c < count; ++c) {
    const index_t b = first + c;
    if (per_block == 1) {
      single_row_block(problem, fit, b, tables, c, share.gradient);
      negative_gram_weight = negative_gram_weight || tables.negative_gram_weight;
      continue;
    }
    if (share.gradient != nullptr) share.gradient->add_block(problem, fit, b);
    const block_terms block(problem, fit, b);
    const double* residual = block.residual;
    negative_gram_weight = negative_gram_weight || block.gram_weight < 0.0;
    // a_r into the columns of share.a_weighted, then the weights applied in place.
    // Unaliased pointers let the loops over j run in vector registers.
    double* __restrict dlev_j = share.dlev.data();
    const double* __restrict inverse_lambda_j = in.inverse_lambda;
    std::fill_n(dlev_j, k, 0.0);
    for (index_t t = 0; t < per_block; ++t) {
      const double* __restrict column =
          fit.zt.data() + block_row(problem, b, t) * fit.zt.rows();
      double* __restrict a = share.a_weighted.data() + (c + t * count) * k;
      for (index_t j = 0; j < k; ++j) {
        a[j] = column[j] * inverse_lambda_j[j];
        dlev_j[j] += a[j] * a[j];
      }
    }
    {
      const double* __restrict lambda_j = lambda.data();
      double* __restrict v_column = share.v.data() + c * k;
      for (index_t j = 0; j < k; ++j) {
        dlev_j[j] *= -2.0 * lambda_j[j];
        v_column[j] = block.x_weight * std::sqrt(block.energy) * dlev_j[j];
      }
    }
    for (index_t t = 0; t < per_block; ++t) {
      const index_t col = c + t * count;
      const double e = residual[t];
      const double s_weight = block.omega * e / block.d;
      double* __restrict a = share.a_weighted.data() + col * k;
      double* __restrict x_column = share.x.data() + col * k;
      double* __restrict diagonal_j = share.diagonal.data();
      double* __restrict s_j = share.s.data();
      const double* __restrict fitted_scale_j = in.fitted_scale;
      for (index_t j = 0; j < k; ++j) {
        const double arj = a[j];
        x_column[j] = block.x_weight * (fitted_scale_j[j] * arj - 2.0 * e * dlev_j[j]);
        diagonal_j[j] += block.gram_weight * arj * arj;
        s_j[j] += s_weight * arj;
        a[j] = block.root_gram_weight * arj;
      }
    }
  }
  const index_t cols = count * per_block;
  if (grouped) {
    contract_rows(groups, share.x, cols, share.x_grouped);
    contract_rows(groups, share.v, count, share.v_grouped);
  }
  const double* x_rows = grouped ? share.x_grouped.data() : share.x.data();
  const double* v_rows = grouped ? share.v_grouped.data() : share.v.data();
  blas::syrk(blas::lower, blas::no_transpose, order, cols, 1.0, x_rows, order, 1.0,
             share.g1.data(), order);
  blas::syrk(blas::lower, blas::no_transpose, order, count, -1.0, v_rows, order, 1.0,
             share.g1.data(), order);
  if (!negative_gram_weight) {
    blas::syrk(blas::lower, blas::no_transpose, k, cols, 1.0, share.a_weighted.data(), k, 1.0,
               share.g4.data(), k);
  } else {
    // Some d = 1 - lev_b is negative (a leverage above 1 by rounding): the
    // weights ω E/d are not all of one sign, and the signed sum needs both
    // factors.
    scoped_allocator signed_scratch;
    n_array<double, 2> signed_a(k, cols, &signed_scratch);
    for (index_t c = 0; c < count; ++c) {
      const index_t b = first + c;
      const double sign = 1.0 - fit.leverage[b] < 0.0 ? -1.0 : 1.0;
      for (index_t t = 0; t < per_block; ++t)
        for (index_t j = 0; j < k; ++j)
          signed_a(j, c + t * count) = sign * share.a_weighted(j, c + t * count);
    }
    blas::gemm(blas::no_transpose, blas::transpose, k, k, cols, 1.0, signed_a.data(), k,
               share.a_weighted.data(), k, 1.0, share.g4.data(), k);
  }
}

// The Hessian from the fit, whose fit.l holds P = M⁻¹ = D A⁻¹ D (lower
// triangle). With a_r = A⁻¹G_r (row r of G), the
// block's d = 1 - lev, e_r its left-out residuals and E = Σ_{r in b} e_r²:
//   u_r = ∂ĝ_r/∂λ = -2λ ∘ a_r ∘ w,  v = ∂lev/∂λ = -2λ ∘ Σ_r a_r ∘ a_r,
//   ∂e_r = (-u_r + e_r v)/d,
//   ∂²lev/∂λ_j∂λ_l = Σ_r (8 P_jl a_rj a_rl - δ_jl 2 a_rj²),
//   ∂²ĝ_r/∂λ_j∂λ_l = 4 P_jl (a_rj w_l + a_rl w_j) - δ_jl 2 a_rj w_j,
//   ∂²e_r = -∂²ĝ_r/d - (u_r vᵀ + v u_rᵀ)/d² + (e_r/d) ∂²lev + (2e_r/d²) v vᵀ,
// and H = Σ_b 2c_b Σ_r (∂e_r ∂e_rᵀ + e_r ∂²e_r). With ω = 2c_b the terms
// quadratic in u and v gather into
//   Σ_b (ω/d²) (Σ_r x_r x_rᵀ - E v vᵀ),  x_r = u_r - 2 e_r v,
// and the rest into
//   8 P ∘ Σ_r ω (E/d) a_r a_rᵀ - 2 diag(Σ_r ω (E/d) a_r ∘ a_r)
//   - 4 P ∘ (s wᵀ + w sᵀ) + 2 diag(s ∘ w),    s = Σ_r ω (e_r/d) a_r,
// so the O(N k²) work is three symmetric rank-N updates in level-3 BLAS.
//
// With grouped penalties λ_j = μ_{g(j)} the Hessian in μ is Sᵀ H S for the
// 0/1 matrix S of the groups. Σ x xᵀ and Σ v vᵀ contract before their
// products, Sᵀ(Σ x xᵀ)S = Σ (Sᵀx)(Sᵀx)ᵀ, so those two run over K rows instead
// of k. The term P ∘ Σ a aᵀ does not contract (the Hadamard factor P couples
// every pair of columns), so it stays k x k and is gathered afterwards.
//
// The sums run over the shares of block_split on the thread pool.
// With gradient set, the gradient's sums gather in the same pass.
bool assemble_hessian(const leave_out_problem& problem, n_array_view<const double, 1> lambda,
                      const smoother& fit, const penalty_groups& groups,
                      n_array_view<double, 2, symmetric_structure> hessian,
                      gradient_sums* gradient = nullptr) {
  const index_t k = lambda.size();
  const index_t per_block = rows_per_block(problem);
  const bool grouped = !groups.groups.empty();
  const index_t order = grouped ? groups.num_groups : k;  // of the contracted products
  for (index_t j = 0; j < hessian.rows(); ++j)
    for (index_t i = j; i < hessian.rows(); ++i) hessian(i, j) = 0.0;
  if (k == 0) return true;

  scoped_allocator scratch;
  n_array<double, 1> w(k, &scratch);
  for (index_t j = 0; j < k; ++j) w[j] = fit.z[j] / lambda[j];
  n_array<double, 1> inverse_lambda(k, &scratch);
  n_array<double, 1> fitted_scale(k, &scratch);
  for (index_t j = 0; j < k; ++j) {
    inverse_lambda[j] = 1.0 / lambda[j];
    fitted_scale[j] = -2.0 * lambda[j] * w[j];
  }

  const block_split split(problem, k, order);
  const index_t chunk = split.chunk;
  const index_t num_shares = split.num_shares;
  // The first share gathers the gradient's sums into the caller's, the
  // others into sums of their own.
  std::vector<std::unique_ptr<hessian_share>> shares;
  std::vector<std::unique_ptr<gradient_sums>> share_gradients;
  for (index_t i = 0; i < num_shares; ++i) {
    shares.push_back(
        std::make_unique<hessian_share>(k, order, chunk, per_block, grouped, &scratch));
    if (gradient == nullptr) continue;
    if (i > 0) share_gradients.push_back(std::make_unique<gradient_sums>(k, &scratch));
    shares.back()->gradient = i == 0 ? gradient : share_gradients.back().get();
  }
  const hessian_point point{problem, fit, groups, lambda, inverse_lambda.data(),
                            fitted_scale.data()};
  parallel_for(num_shares, parallel_worker_count(split.work), [&](index_t i, index_t) {
    const index_t end = split.end_block(i);
    for (index_t first = split.first_block(i); first < end; first += chunk)
      add_chunk(point, *shares[i], first, std::min(chunk, end - first));
  });
  hessian_share& sums = *shares[0];
  for (index_t i = 1; i < num_shares; ++i) {
    sums.add(*shares[i]);
    if (gradient != nullptr) gradient->add(*shares[i]->gradient);
  }

  if (!grouped) {
    for (index_t j = 0; j < k; ++j) {
      for (index_t l = j; l < k; ++l) {
        const double p_lj = fit.l(l, j);
        double h = sums.g1(l, j) - 4.0 * p_lj * (sums.s[j] * w[l] + sums.s[l] * w[j]) +
                   8.0 * p_lj * sums.g4(l, j);
        if (l == j) h += 2.0 * sums.s[j] * w[j] - 2.0 * sums.diagonal[j];
        hessian(l, j) = h;
      }
    }
    return all_defined_lower(hessian, hessian.rows());
  }
  // The terms with P, k x k, gathered to the groups and added to the
  // contracted products.
  n_array<double, 2, symmetric_structure> p_terms(k, k, &scratch);
  for (index_t j = 0; j < k; ++j) {
    for (index_t l = j; l < k; ++l) {
      const double p_lj = fit.l(l, j);
      double h =
          -4.0 * p_lj * (sums.s[j] * w[l] + sums.s[l] * w[j]) + 8.0 * p_lj * sums.g4(l, j);
      if (l == j) h += 2.0 * sums.s[j] * w[j] - 2.0 * sums.diagonal[j];
      p_terms(l, j) = h;
    }
  }
  n_array<double, 2, symmetric_structure> gathered(order, order, &scratch);
  gather_grouped_hessian(groups.groups, p_terms, gathered);
  for (index_t c = 0; c < order; ++c)
    for (index_t r = c; r < order; ++r) hessian(r, c) = sums.g1(r, c) + gathered(r, c);
  return all_defined_lower(hessian, hessian.rows());
}

}  // namespace

namespace {

void check_outputs(const penalty_groups& groups, n_array_view<const double, 1> lambda,
                   index_t gradient_size, index_t hessian_order) {
  const index_t order = groups.groups.empty() ? lambda.size() : groups.num_groups;
  if (!groups.groups.empty()) {
    if (groups.groups.size() != lambda.size())
      panic("one group per hyperparameter", __LINE__, __FILE__);
    for (const index_t g : groups.groups)
      if (g < 0 || g >= groups.num_groups) panic("group number out of range", __LINE__, __FILE__);
  }
  if (gradient_size >= 0 && gradient_size < order)
    panic("gradient shorter than the hyperparameters", __LINE__, __FILE__);
  if (hessian_order >= 0 && hessian_order < order)
    panic("Hessian smaller than the hyperparameters", __LINE__, __FILE__);
}

// The gradient in the group penalties, Sᵀ ∂V/∂λ, from the sums over the
// blocks.
bool finish_gradient(n_array_view<const double, 1> lambda, const smoother& fit,
                     const gradient_sums& sums, const penalty_groups& groups,
                     n_array_view<double, 1> gradient) {
  if (groups.groups.empty()) return sums.finish(lambda, fit, gradient);
  scoped_allocator scratch;
  n_array<double, 1> full(lambda.size(), &scratch);
  if (!sums.finish(lambda, fit, full)) return false;
  for (double& g : gradient) g = 0.0;
  gather_grouped_gradient(groups.groups, full,
                          n_array_view<double, 1>(gradient.data(), groups.num_groups));
  return all_defined(gradient);
}

}  // namespace

bool leave_out_gradient(const leave_out_problem& problem, leave_out_workspace& fit,
                        n_array_view<const double, 1> lambda, n_array_view<double, 1> gradient) {
  return leave_out_gradient(problem, fit, lambda, penalty_groups{}, gradient);
}

bool leave_out_gradient(const leave_out_problem& problem, leave_out_workspace& fit,
                        n_array_view<const double, 1> lambda, const penalty_groups& groups,
                        n_array_view<double, 1> gradient) {
  check_shapes(problem, fit);
  check_outputs(groups, lambda, gradient.size(), -1);
  if (!fit_at(problem, lambda, fit, true)) return false;
  // Split as the Hessian's pass splits its sums, so that both give the same
  // gradient.
  const index_t k = lambda.size();
  const block_split split(problem, k, groups.groups.empty() ? k : groups.num_groups);
  scoped_allocator scratch;
  std::vector<std::unique_ptr<gradient_sums>> shares;
  for (index_t i = 0; i < split.num_shares; ++i)
    shares.push_back(std::make_unique<gradient_sums>(k, &scratch));
  parallel_for(split.num_shares, parallel_worker_count(problem.num_blocks * k),
               [&](index_t i, index_t) {
                 for (index_t b = split.first_block(i); b < split.end_block(i); ++b)
                   shares[i]->add_block(problem, fit, b);
               });
  for (index_t i = 1; i < split.num_shares; ++i) shares[0]->add(*shares[i]);
  return finish_gradient(lambda, fit, *shares[0], groups, gradient);
}

bool leave_out_hessian(const leave_out_problem& problem, leave_out_workspace& fit,
                       n_array_view<const double, 1> lambda,
                       n_array_view<double, 2, symmetric_structure> hessian) {
  return leave_out_hessian(problem, fit, lambda, penalty_groups{}, hessian);
}

bool leave_out_hessian(const leave_out_problem& problem, leave_out_workspace& fit,
                       n_array_view<const double, 1> lambda, const penalty_groups& groups,
                       n_array_view<double, 2, symmetric_structure> hessian) {
  check_shapes(problem, fit);
  check_outputs(groups, lambda, -1, hessian.rows());
  if (!fit_at(problem, lambda, fit, true)) return false;
  return assemble_hessian(problem, lambda, fit, groups, hessian);
}

bool leave_out_gradient_and_hessian(const leave_out_problem& problem, leave_out_workspace& fit,
                                    n_array_view<const double, 1> lambda,
                                    n_array_view<double, 1> gradient,
                                    n_array_view<double, 2, symmetric_structure> hessian) {
  return leave_out_gradient_and_hessian(problem, fit, lambda, penalty_groups{}, gradient, hessian);
}

bool leave_out_gradient_and_hessian(const leave_out_problem& problem, leave_out_workspace& fit,
                                    n_array_view<const double, 1> lambda,
                                    const penalty_groups& groups,
                                    n_array_view<double, 1> gradient,
                                    n_array_view<double, 2, symmetric_structure> hessian) {
  check_shapes(problem, fit);
  check_outputs(groups, lambda, gradient.size(), hessian.rows());
  if (!fit_at(problem, lambda, fit, true)) return false;
  // The gradient's sums within the Hessian's pass over Z.
  scoped_allocator scratch;
  gradient_sums sums(lambda.size(), &scratch);
  const bool hessian_defined = assemble_hessian(problem, lambda, fit, groups, hessian, &sums);
  return finish_gradient(lambda, fit, sums, groups, gradient) && hessian_defined;
}

}  // namespace norla::model::ridge_regression_detail
