#include "model/linear_linked/detail/subobjective/inverse_subobjective_hessian_general_operator.h"

#include <algorithm>
#include <limits>

#include "common/blas.h"
#include "common/lapack.h"
#include "common/panic.h"
#include "common/parallel_for.h"
#include "common/row_parallel_products.h"
#include "model/linear_linked/detail/kept_work_array.h"

namespace norla::model::linear_linked_detail {
namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

}  // namespace

inverse_subobjective_hessian_general_operator::inverse_subobjective_hessian_general_operator(
    n_array_view<const double, 2> features)
    : features_(features), work_(features.rows(), features.cols()) {}

bool inverse_subobjective_hessian_general_operator::factorize(
    n_array_view<double, 2, symmetric_structure> hessian) {
  held_ = held_product::none;
  const index_t p = hessian.rows();
  if (p != features_.cols()) panic("hessian must have one row per variable", __LINE__, __FILE__);
  if (lapack::potrf(blas::lower, p, hessian.data(), p) != 0) {
    factor_ = {};
    return false;
  }
  factor_ = {hessian.data(), p, p};
  return true;
}

// Without a factor (none yet, or the last factorization failed) the answers
// are undefined and come out as NaN rather than as stale numbers.
bool inverse_subobjective_hessian_general_operator::has_factor() const {
  return factor_.rows() == features_.cols() && (factor_.rows() == 0 || factor_.data() != nullptr);
}

// H^-1 B = L^-T (L^-1 B).
void inverse_subobjective_hessian_general_operator::apply(n_array_view<double, 2> block) const {
  const index_t p = features_.cols();
  if (block.rows() != p) panic("block must have one row per variable", __LINE__, __FILE__);
  if (block.cols() == 0 || p == 0) return;
  if (!has_factor()) {
    std::fill(block.data(), block.data() + block.num_elements(), not_a_number);
    return;
  }
  blas::trsm(blas::left, blas::lower, blas::no_transpose, blas::non_unit, p, block.cols(), 1.0,
             factor_.data(), p, block.data(), block.rows());
  blas::trsm(blas::left, blas::lower, blas::transpose, blas::non_unit, p, block.cols(), 1.0,
             factor_.data(), p, block.data(), block.rows());
}

// A block of rows at a time, the blocks spread over threads: the copy of X's
// rows, their solve and their squared norms all find the block still in cache.
void inverse_subobjective_hessian_general_operator::solve_design_with_factor(double* leverages) {
  const index_t n = features_.rows();
  const index_t p = features_.cols();
  held_ = held_product::solved_design;
  if (!has_factor()) {
    std::fill(work_.data(), work_.data() + work_.num_elements(), not_a_number);
    if (leverages != nullptr) std::fill_n(leverages, n, not_a_number);
    return;
  }
  const index_t block_rows = cache_block_rows(p);
  const index_t num_blocks = (n + block_rows - 1) / block_rows;
  parallel_for(num_blocks, parallel_worker_count(n * p * p), [&](index_t block, index_t) {
    const index_t first = block * block_rows;
    const index_t count = std::min(block_rows, n - first);
    for (index_t j = 0; j < p; ++j)
      std::copy_n(features_.data() + first + j * n, count, work_.data() + first + j * n);
    if (p > 0)
      blas::trsm(blas::right, blas::lower, blas::transpose, blas::non_unit, count, p, 1.0,
                 factor_.data(), p, work_.data() + first, n);
    if (leverages == nullptr) return;
    // t_i = x_i^T L^-T L^-1 x_i = |L^-1 x_i|^2, summed over j in order.
    double* const t = leverages + first;
    std::fill_n(t, count, 0.0);
    for (index_t j = 0; j < p; ++j) {
      const double* w = work_.data() + first + j * n;
      for (index_t i = 0; i < count; ++i) t[i] += w[i] * w[i];
    }
  });
}

void inverse_subobjective_hessian_general_operator::leverages(n_array_view<double, 1> out) {
  if (out.size() != features_.rows()) panic("one leverage per sample", __LINE__, __FILE__);
  solve_design_with_factor(out.data());
}

n_array_view<const double, 2>
inverse_subobjective_hessian_general_operator::factor_solved_design() {
  if (held_ != held_product::solved_design) solve_design_with_factor();
  return work_;
}

// X H^-1 = (X L^-T) L^-1 in place, then transposed a block of rows at a time
// so that each block's columns of the product stay in cache while they fill.
n_array_view<const double, 2>
inverse_subobjective_hessian_general_operator::inverse_hessian_times_transposed_design() {
  const index_t n = features_.rows();
  const index_t p = features_.cols();
  if (held_ == held_product::inverse_product) return product_;
  if (held_ != held_product::solved_design) solve_design_with_factor();
  if (product_.rows() != p || product_.cols() != n) product_ = n_array<double, 2>(p, n);
  // Blocks of rows, each solved and then transposed while in cache, on the
  // thread pool.
  const bool solve = n > 0 && p > 0 && has_factor();
  row_parallel::for_each_row_block(n, p * p, [&](std::int64_t first, std::int64_t rows) {
    if (solve)
      blas::trsm(blas::right, blas::lower, blas::no_transpose, blas::non_unit, rows, p, 1.0,
                 factor_.data(), p, work_.data() + first, n);
    constexpr index_t block = 64;
    for (index_t i0 = first; i0 < first + rows; i0 += block) {
      const index_t i1 = std::min(first + rows, i0 + block);
      for (index_t j = 0; j < p; ++j)
        for (index_t i = i0; i < i1; ++i) product_(j, i) = work_(i, j);
    }
  });
  held_ = held_product::inverse_product;
  return product_;
}

}  // namespace norla::model::linear_linked_detail
