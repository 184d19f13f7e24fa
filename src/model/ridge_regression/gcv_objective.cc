#include "model/ridge_regression/gcv_objective.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "common/blas.h"
#include "common/dense.h"
#include "common/lapack.h"
#include "common/parallel_for.h"
#include "common/real_fft.h"
#include "common/row_parallel_products.h"
#include "common/scoped_allocator.h"
#include "model/ridge_regression/grouped_leave_out_objective.h"
#include "model/ridge_regression/leave_out_criterion.h"
#include "model/ridge_regression/ridge_kernels.h"
#include "model/ridge_regression/shared_penalty_objective.h"

namespace norla::model::ridge_regression_detail {
namespace {

// The unitary Fourier transform of length n of every column of x, whose rows
// beyond x.rows() (at most n) are zero: bin b of column j is
// X_b = Σ_t x_tj exp(-2πi t b / n), written as Re X_b / √n to entry (b, j) and
// -Im X_b / √n to entry (m + b, j) of out (2m x columns), m = n/2 + 1, or to
// entries (j, b) and (j, m + b) when out is transposed (columns x 2m).
void fourier_transform_columns(n_array_view<const double, 2> x, index_t n, bool transposed,
                               n_array_view<double, 2> out) {
  const index_t m = n / 2 + 1;
  if (n == 0) {
    std::fill_n(out.data(), out.num_elements(), 0.0);
    return;
  }
  const double scale = 1.0 / std::sqrt(static_cast<double>(n));
  // Columns go in groups, so that a transposed output is written a few
  // adjacent entries at a time rather than one per cache line; the groups
  // run on the thread pool, each worker with a buffer of its own.
  // Every buffer has the alignment of the first (a stride of whole 64-byte
  // lines), so that every column runs through the same transform plan.
  constexpr index_t group = 8;
  const index_t stride = (n + 2 + 7) / 8 * 8;
  const index_t groups = (x.cols() + group - 1) / group;
  // A transform costs some 5 n log2(n) flops, half as many multiply-adds.
  const index_t log_n = std::bit_width(static_cast<std::uint64_t>(n));
  const index_t workers = std::min(groups, parallel_worker_count(x.cols() * n * log_n * 5 / 2));
  scoped_allocator scratch;
  n_array<double, 2> buffers(stride, group * workers, &scratch);
  parallel_for(groups, workers, [&](index_t group_index, index_t worker) {
    const index_t first = group_index * group;
    const index_t count = std::min(group, x.cols() - first);
    double* const buffer = buffers.data() + worker * group * stride;
    for (index_t g = 0; g < count; ++g) {
      double* column = buffer + g * stride;
      std::copy_n(x.data() + (first + g) * x.rows(), x.rows(), column);
      std::fill(column + x.rows(), column + n, 0.0);
      real_fft_forward(column, n);
    }
    for (index_t b = 0; b < m; ++b) {
      for (index_t g = 0; g < count; ++g) {
        const double* column = buffer + g * stride;
        const double re = column[2 * b] * scale;
        const double im = -column[2 * b + 1] * scale;
        const index_t j = first + g;
        if (transposed) {
          out(j, b) = re;
          out(j, m + b) = im;
        } else {
          out(b, j) = re;
          out(m + b, j) = im;
        }
      }
    }
  });
}

}  // namespace

void fix_singular_vector_signs(n_array_view<double, 2> u, n_array_view<double, 2> vt) {
  const index_t p = vt.rows();
  for (index_t i = 0; i < p; ++i) {
    index_t largest = 0;
    for (index_t j = 1; j < vt.cols(); ++j)
      if (std::fabs(vt(i, j)) > std::fabs(vt(i, largest))) largest = j;
    if (vt.cols() == 0 || !(vt(i, largest) < 0.0)) continue;
    for (index_t j = 0; j < vt.cols(); ++j) vt(i, j) = -vt(i, j);
    for (index_t j = 0; j < u.rows(); ++j) u(j, i) = -u(j, i);
  }
}

namespace {

// c_b: how many bins of the full spectrum bin b of the real transform stands
// for. Bin 0 and, for even n, bin n/2 are their own mirrors.
void fill_bin_weights(index_t n, n_array_view<double, 1> weight) {
  for (index_t b = 0; b < weight.size(); ++b) weight[b] = (b > 0 && b < n - b) ? 2.0 : 1.0;
}

}  // namespace

gcv_objective::gcv_objective(n_array_view<const double, 1> target,
                             n_array_view<const double, 2> design)
    : gcv_objective(target, n_array<double, 2>(design)) {}

gcv_objective::gcv_objective(n_array_view<const double, 1> target, n_array<double, 2> design) {
  const index_t n = design.rows();
  const index_t p = design.cols();
  if (target.size() != n)
    throw std::runtime_error("feature_matrix and target_vector are mismatched");
  if (n < p)
    throw std::runtime_error("number of features must be less than the number of data points");
  num_samples_ = n;
  num_bins_ = n / 2 + 1;
  const index_t m = num_bins_;
  r_ = n_array<double, 2>(p, p);
  std::fill_n(r_.data(), r_.num_elements(), 0.0);
  xty_ = n_array<double, 1>(p);
  rotated_target_ = n_array<double, 1>(2 * m);
  bin_weight_ = n_array<double, 1>(m);
  fill_bin_weights(n, bin_weight_);

  row_parallel::multiply_transposed(n, p, 1.0, design.data(), n, target.data(), 0.0, xty_.data());
  scoped_allocator scratch;
  const auto qr = compute_qr_in_place(scratch, design);
  if (!qr) return;
  copy_r_factor(*qr, r_);

  // R = U S Vᵀ; gesdd overwrites its input.
  n_array<double, 2> r_copy(r_, &scratch);
  n_array<double, 1> s(p, &scratch);
  n_array<double, 2> u(p, p, &scratch);
  n_array<double, 2> vt(p, p, &scratch);
  if (p > 0 &&
      lapack::gesdd(0, p, p, r_copy.data(), p, s.data(), u.data(), p, vt.data(), p) != 0)
    return;
  fix_singular_vector_signs(u, vt);
  left_singular_vectors_ = n_array<double, 2>(u);

  // W X' = F [S Vᵀ; 0].
  n_array<double, 2> t(p, p, &scratch);
  for (index_t j = 0; j < p; ++j)
    for (index_t i = 0; i < p; ++i) t(i, j) = s[i] * vt(i, j);
  rotated_design_t_ = n_array<double, 2>(p, 2 * m);
  fourier_transform_columns(t, n, true, rotated_design_t_);

  // W y' = F [Uᵀ (Qᵀy')_{0..p-1}; (Qᵀy')_{p..n-1}].
  auto qty = apply_q(scratch, transposed(qr->q), target);
  if (!qty) return;
  n_array<double, 1> head(p, &scratch);
  blas::gemv(blas::transpose, p, p, 1.0, u.data(), p, qty->data(), 1, 0.0, head.data(), 1);
  std::copy_n(head.data(), p, qty->data());
  fourier_transform_columns(n_array_view<const double, 2>(qty->data(), n, 1), n, false,
                            n_array_view<double, 2>(rotated_target_.data(), 2 * m, 1));
  factorized_ = true;
}

gcv_objective::~gcv_objective() = default;

leave_out_workspace& gcv_objective::workspace() {
  if (!workspace_)
    workspace_ = std::make_unique<leave_out_workspace>(r_.cols(), rotated_target_.size(),
                                                       bin_weight_.size());
  return *workspace_;
}

leave_out_problem gcv_objective::problem() const {
  leave_out_problem problem;
  problem.r = r_;
  problem.xty = xty_;
  problem.rows_t = rotated_design_t_;
  problem.target = rotated_target_;
  problem.num_blocks = bin_weight_.size();
  problem.paired = true;
  problem.block_weight = bin_weight_;
  return problem;
}

bool gcv_objective::compute_value(n_array_view<const double, 1> x, double& value) {
  if (!factorized_) return false;
  return leave_out_value(problem(), workspace(), x, value);
}

bool gcv_objective::compute_gradient(n_array_view<const double, 1> x,
                                     n_array_view<double, 1> gradient) {
  if (!factorized_) return false;
  return leave_out_gradient(problem(), workspace(), x, gradient);
}

bool gcv_objective::compute_hessian(n_array_view<const double, 1> x,
                                    n_array_view<double, 2, symmetric_structure> hessian) {
  if (!factorized_) return false;
  return leave_out_hessian(problem(), workspace(), x, hessian);
}

bool gcv_objective::compute_gradient_and_hessian(
    n_array_view<const double, 1> x, n_array_view<double, 1> gradient,
    n_array_view<double, 2, symmetric_structure> hessian) {
  if (!factorized_) return false;
  return leave_out_gradient_and_hessian(problem(), workspace(), x, gradient, hessian);
}

bool gcv_objective::compute_weights(n_array_view<const double, 1> hyperparameters,
                                    n_array_view<double, 1> weights) const {
  if (!factorized_) return false;
  return ridge_regression_detail::compute_weights(hyperparameters, xty_, weights, r_);
}

std::unique_ptr<second_order_objective> gcv_objective::shared_penalty_form(
    index_t num_penalized) const {
  if (!factorized_) return nullptr;
  // W X' R⁻¹C = F diag(Uᵀ, I) Qᵀ Q C = F [UᵀC; 0]: p transforms, no solve with R.
  const index_t p = r_.cols();
  return make_shared_penalty_objective(
      problem(), num_penalized, [&](n_array_view<const double, 2> c, n_array_view<double, 2> out) {
        scoped_allocator scratch;
        n_array<double, 2> uc(p, c.cols(), &scratch);
        if (c.cols() > 0)
          blas::gemm(blas::transpose, blas::no_transpose, p, c.cols(), p, 1.0,
                     left_singular_vectors_.data(), p, c.data(), p, 0.0, uc.data(), p);
        fourier_transform_columns(uc, num_samples_, false, out);
        return true;
      });
}

void gcv_objective::expect_derivatives() {
  if (factorized_) workspace().keep_products();
}

std::unique_ptr<second_order_objective> gcv_objective::grouped_form(
    n_array_view<const index_t, 1> groups) {
  if (!factorized_) return nullptr;
  expect_derivatives();
  return std::make_unique<grouped_leave_out_objective>(problem(), workspace(), groups);
}

}  // namespace norla::model::ridge_regression_detail
