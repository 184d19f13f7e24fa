/*
 * Takes over the normalized design and targets, checks their shapes, forms X'ᵀy' in extended
 * precision, keeps a transposed copy of the design and stores the R factor of its QR
 * factorization. Value, gradient and Hessian each package these into a leave_out_problem with one
 * block per sample and hand it, with a workspace made on first use and kept between calls, to the
 * shared leave-out routines. The weights come from R and X'ᵀy' alone, and the shared-penalty and
 * grouped forms are built from the same problem. If the factorization fails, every entry point
 * returns false or nullptr.
 */
#include "model/ridge_regression/loocv_objective.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "common/parallel_for.h"
#include "common/scoped_allocator.h"
#include "model/ridge_regression/grouped_leave_out_objective.h"
#include "model/ridge_regression/leave_out_criterion.h"
#include "model/ridge_regression/ridge_kernels.h"
#include "model/ridge_regression/shared_penalty_objective.h"

namespace norla::model::ridge_regression_detail {
namespace {

// X'ᵀy' with every entry accumulated in extended precision and rounded once;
// the columns, each a sum of its own, spread over the thread pool.
n_array<double, 1> extended_precision_xty(n_array_view<const double, 2> design,
                                          n_array_view<const double, 1> target) {
  // Each column j is written by exactly one task, so the workers write disjoint entries and need
  // no locking.
  n_array<double, 1> xty(design.cols());
  // An extended-precision multiply-add costs several of the kit's.
  constexpr index_t work_per_entry = 8;
  // The worker count is sized from eight times the element count; an 1000 x 10 design counts as
  // 80000 units of work.
  parallel_for(design.cols(), parallel_worker_count(work_per_entry * design.num_elements()),
               [&](index_t j, index_t) {
                 // Each column's dot product is accumulated in long double and rounded to double
                 // only once, at the end.
                 long double sum = 0.0L;
                 for (index_t i = 0; i < design.rows(); ++i)
                   sum += static_cast<long double>(design(i, j)) *
                          static_cast<long double>(target[i]);
                 xty[j] = static_cast<double>(sum);
               });
  return xty;
}

}  // namespace

loocv_objective::loocv_objective(n_array<double, 2> design, n_array<double, 1> target)
    : target_(std::move(target)) {
  const index_t n = design.rows();
  const index_t p = design.cols();
  // Sizes are checked before anything is allocated or factorized.
  if (target_.size() != n)
    throw std::runtime_error("feature_matrix and target_vector are mismatched");
  // A square design (n == p) is accepted; only a design with more columns than rows is rejected.
  if (n < p)
    throw std::runtime_error("number of features must be less than the number of data points");
  r_ = n_array<double, 2>(p, p);
  // The zero fill leaves r_ fully defined even when the factorization below fails and the
  // constructor returns early.
  std::fill_n(r_.data(), r_.num_elements(), 0.0);
  // X'ᵀy' and the transpose are taken before compute_qr_in_place overwrites the design.
  xty_ = extended_precision_xty(design, target_);
  design_t_ = transposed_copy(design);
  {
    // The design is not needed beyond its transpose and X'ᵀy'.
    scoped_allocator scratch;
    const auto qr = compute_qr_in_place(scratch, design);
    // On failure factorized_ stays false, so each later call returns false or nullptr instead of
    // throwing.
    if (!qr) return;
    copy_r_factor(*qr, r_);
  }
  factorized_ = true;
}

leave_out_workspace& loocv_objective::workspace() {
  if (!workspace_)
    workspace_ = std::make_unique<leave_out_workspace>(r_.cols(), target_.size(), target_.size());
  return *workspace_;
}

loocv_objective::~loocv_objective() = default;

leave_out_problem loocv_objective::problem() const {
  leave_out_problem problem;
  problem.r = r_;
  problem.xty = xty_;
  problem.rows_t = design_t_;
  problem.target = target_;
  // One block per sample, so each block left out is a single row: n blocks for n samples.
  problem.num_blocks = target_.size();
  problem.paired = false;
  return problem;
}

bool loocv_objective::compute_value(n_array_view<const double, 1> x, double& value) {
  if (!factorized_) return false;
  return leave_out_value(problem(), workspace(), x, value);
}

bool loocv_objective::compute_gradient(n_array_view<const double, 1> x,
                                       n_array_view<double, 1> gradient) {
  if (!factorized_) return false;
  return leave_out_gradient(problem(), workspace(), x, gradient);
}

bool loocv_objective::compute_hessian(n_array_view<const double, 1> x,
                                      n_array_view<double, 2, symmetric_structure> hessian) {
  if (!factorized_) return false;
  return leave_out_hessian(problem(), workspace(), x, hessian);
}

bool loocv_objective::compute_gradient_and_hessian(
    n_array_view<const double, 1> x, n_array_view<double, 1> gradient,
    n_array_view<double, 2, symmetric_structure> hessian) {
  if (!factorized_) return false;
  return leave_out_gradient_and_hessian(problem(), workspace(), x, gradient, hessian);
}

bool loocv_objective::compute_weights(n_array_view<const double, 1> hyperparameters,
                                      n_array_view<double, 1> weights) const {
  if (!factorized_) return false;
  return ridge_regression_detail::compute_weights(hyperparameters, xty_, weights, r_);
}

std::unique_ptr<second_order_objective> loocv_objective::shared_penalty_form(
    index_t num_penalized) const {
  if (!factorized_) return nullptr;
  // The basis rows come from solves against the same problem that the evaluations use.
  const leave_out_problem rows = problem();
  return make_shared_penalty_objective(
      rows, num_penalized, [&](n_array_view<const double, 2> c, n_array_view<double, 2> out) {
        return basis_rows_by_solve(rows, c, out);
      });
}

void loocv_objective::expect_derivatives() {
  // Without a factorization no workspace is made, since no evaluation can use it.
  if (factorized_) workspace().keep_products();
}

std::unique_ptr<second_order_objective> loocv_objective::grouped_form(
    n_array_view<const index_t, 1> groups) {
  if (!factorized_) return nullptr;
  // The grouped objective shares this workspace, so it is told to keep A⁻¹Gᵀ before the grouped
  // objective is built on it.
  expect_derivatives();
  return std::make_unique<grouped_leave_out_objective>(problem(), workspace(), groups);
}

}  // namespace norla::model::ridge_regression_detail
