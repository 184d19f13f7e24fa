/*
 * Evaluates the bridge penalty and its derivatives with respect to both the weights and the
 * hyperparameters. Every public call checks its arguments and builds a per-call group_powers from
 * the kappa half of h on a scoped scratch allocator. It then walks the mapping's groups, scaling
 * each variable's smoothed power term by lambda_g^2 or by a derivative of it. Dense results go
 * through dense_derivative and sparse rows through hyperparameter_rows or
 * hyperparameter_pair_rows, with the derivative order passed as an integer. Only the smoothing
 * system persists between calls; the coefficient sets are solved again on each call.
 */
#include "model/linear_linked/bridge_regularizer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory_resource>
#include <utility>
#include <vector>

#include "common/scoped_allocator.h"
#include "model/linear_linked/detail/bridge_power.h"
#include "model/linear_linked/detail/regularizer_support.h"
#include "model/linear_linked/detail/sparse_result_builder.h"

namespace norla::model {

using regularizer_detail::bridge_group_power;
using regularizer_detail::check_arguments;
using regularizer_detail::finiteness_status;
using regularizer_detail::slice;

namespace {

// The coefficient sets of every group, solved per call because they depend
// on the exponents: c_g always, dc_g/dkappa_g for the one-row and pair
// results, d2c_g/dkappa_g^2 for the pair results. With an empty band no set is
// solved and none is read.
class group_powers {
 public:
  // Set s of group g occupies the five doubles starting at 5 * (s * G + g), and pointers for sets
  // beyond num_sets stay null. Example: G = 2 and num_sets = 2 put group 1's dc/dkappa set at
  // offset 5 * (1 * 2 + 1) = 15.
  group_powers(scoped_allocator& scratch, const regularizer_detail::smoothing_system& smoothing,
               n_array_view<const double, 1> kappa, int num_sets)
      : sets_(5 * kappa.size() * num_sets, &scratch), powers_(&scratch) {
    const index_t num_groups = kappa.size();
    const double eps = smoothing.smoothing_threshold();
    // A threshold of zero, a negative threshold or NaN each leaves the band empty, because !(eps >
    // 0.0) holds for all three.
    const bool band_empty = !(eps > 0.0);
    // The NaN fill means that a set no solve writes holds no number that could pass for a
    // coefficient.
    std::fill(sets_.begin(), sets_.end(), std::numeric_limits<double>::quiet_NaN());
    // Reserving up front means the emplace_back calls below never reallocate the scratch-backed
    // vector.
    powers_.reserve(static_cast<std::size_t>(num_groups));
    for (index_t g = 0; g < num_groups; ++g) {
      double* c[3] = {nullptr, nullptr, nullptr};
      for (int set = 0; set < num_sets; ++set) c[set] = sets_.data() + 5 * (set * num_groups + g);
      if (!band_empty) {
        // The targets depend on this group's exponent; solve is handed each requested target set
        // together with the five doubles at c[set] to fill.
        const auto targets = regularizer_detail::make_bridge_smoothing_targets(kappa[g], eps);
        const std::array<double, 5>* set_targets[3] = {&targets.value, &targets.d_dkappa,
                                                       &targets.d_dkappa2};
        for (int set = 0; set < num_sets; ++set) smoothing.solve(*set_targets[set], {c[set], 5});
      }
      // Each group's power receives its kappa, the threshold and its three set pointers, which are
      // null for sets that were not requested.
      powers_.emplace_back(kappa[g], eps, c[0], c[1], c[2]);
    }
  }

  const bridge_group_power& operator[](index_t g) const {
    return powers_[static_cast<std::size_t>(g)];
  }

 private:
  n_array<double, 1> sets_;
  std::pmr::vector<bridge_group_power> powers_;
};

}  // namespace

// The mapping is moved in, and the smoothing system is built once from the threshold and reused by
// every call.
bridge_regularizer::bridge_regularizer(variable_mapping&& mapping, double smoothing_threshold)
    : mapping_(std::move(mapping)), smoothing_(smoothing_threshold) {}

index_t bridge_regularizer::num_hyperparameters() const { return 2 * num_groups(); }

void bridge_regularizer::initial_hyperparameters(n_array_view<double, 1> out) const {
  std::fill(out.begin(), out.end(), 1.0);
}

bool bridge_regularizer::value(n_array_view<const double, 1> h, n_array_view<const double, 1> w,
                               double& result) const {
  check_arguments(num_hyperparameters(), mapping_, h, w);
  scoped_allocator scratch;
  const index_t num_groups = this->num_groups();
  // One set is enough here, because the value needs only c_g and none of its kappa derivatives.
  const group_powers powers(scratch, smoothing_, slice(h, num_groups, num_groups), 1);
  double sum = 0.0;
  for (index_t g = 0; g < num_groups; ++g) {
    // lambda_g enters squared, so a negative lambda gives the same penalty as its absolute value.
    const double scale = h[g] * h[g];
    for (const index_t i : mapping_.group(g)) sum += scale * powers[g].phi(w[i], 0);
  }
  // Worked example: one group with lambda = 2, kappa = 1 (so q = 2) and w = [3], with eps below 3,
  // gives 4 * 9 = 36. result is written even when the sum is not finite; only the return value
  // reports that.
  result = sum;
  return std::isfinite(sum);
}

// For each grouped variable, order k gives out[i] = lambda_g^2 phi_g^(k)(w_i).
regularizer_status bridge_regularizer::dense_derivative(n_array_view<const double, 1> h,
                                                        n_array_view<const double, 1> w,
                                                        n_array_view<double, 1> out,
                                                        int order) const {
  check_arguments(num_hyperparameters(), mapping_, h, w, out);
  scoped_allocator scratch;
  const index_t num_groups = this->num_groups();
  const group_powers powers(scratch, smoothing_, slice(h, num_groups, num_groups), 1);
  // Zeroing first leaves fixed variables, which belong to no group and so are never visited, at
  // 0.0.
  std::fill(out.begin(), out.end(), 0.0);
  for (index_t g = 0; g < num_groups; ++g) {
    const double scale = h[g] * h[g];
    for (const index_t i : mapping_.group(g)) out[i] = powers[g].phi(w[i], order) * scale;
  }
  // The status is judged from the finished vector, so a single overflowing entry affects the
  // result for the whole call.
  return finiteness_status(out);
}

regularizer_status bridge_regularizer::derivative1(n_array_view<const double, 1> h,
                                                   n_array_view<const double, 1> w,
                                                   n_array_view<double, 1> out) const {
  return dense_derivative(h, w, out, 1);
}

regularizer_status bridge_regularizer::derivative2(n_array_view<const double, 1> h,
                                                   n_array_view<const double, 1> w,
                                                   n_array_view<double, 1> out) const {
  return dense_derivative(h, w, out, 2);
}

regularizer_status bridge_regularizer::derivative3(n_array_view<const double, 1> h,
                                                   n_array_view<const double, 1> w,
                                                   n_array_view<double, 1> out) const {
  return dense_derivative(h, w, out, 3);
}

regularizer_status bridge_regularizer::derivative4(n_array_view<const double, 1> h,
                                                   n_array_view<const double, 1> w,
                                                   n_array_view<double, 1> out) const {
  return dense_derivative(h, w, out, 4);
}

// d/dlambda_g of lambda_g^2 phi^(k) is 2 lambda_g phi^(k); d/dkappa_g is
// lambda_g^2 dphi^(k)/dkappa_g.
regularizer_status bridge_regularizer::hyperparameter_rows(n_array_view<const double, 1> h,
                                                           n_array_view<const double, 1> w,
                                                           sparse_matrix& out, int order) const {
  check_arguments(num_hyperparameters(), mapping_, h, w);
  scoped_allocator scratch;
  const index_t num_groups = this->num_groups();
  // Two sets are needed: lambda rows read c_g, and kappa rows read its kappa derivative.
  const group_powers powers(scratch, smoothing_, slice(h, num_groups, num_groups), 2);
  // The callback receives hyperparameter row j and variable i; rows below G are lambda rows, and
  // the rest are the kappa rows of group j - G.
  return regularizer_detail::build_hyperparameter_rows(
      mapping_, num_hyperparameters(),
      [&](index_t j, index_t i) {
        // Example: with lambda = 2, the lambda row entry is 4 phi^(k)(w_i).
        if (j < num_groups) return 2.0 * h[j] * powers[j].phi(w[i], order);
        const index_t g = j - num_groups;
        return h[g] * h[g] * powers[g].phi_dkappa(w[i], order);
      },
      out);
}

// Pairs (g, g): 2 phi^(k); (G + g, g): 2 lambda_g dphi^(k)/dkappa_g;
// (G + g, G + g): lambda_g^2 d2phi^(k)/dkappa_g^2. Rows are visited in
// increasing order: the first two pairs of each group, then the third.
regularizer_status bridge_regularizer::hyperparameter_pair_rows(n_array_view<const double, 1> h,
                                                                n_array_view<const double, 1> w,
                                                                sparse_matrix& out,
                                                                int order) const {
  check_arguments(num_hyperparameters(), mapping_, h, w);
  const index_t num_groups = this->num_groups();
  // With no groups m is 0 and no pairs exist, so the function returns before any scratch or
  // builder is made.
  if (num_groups == 0) return regularizer_status::identically_zero;
  scoped_allocator scratch;
  // Three sets are needed, because the (G + g, G + g) rows read the second kappa derivative.
  const group_powers powers(scratch, smoothing_, slice(h, num_groups, num_groups), 3);
  const index_t m = num_hyperparameters();
  // The entry capacity is three per grouped variable, one in each of its group's three rows.
  regularizer_detail::sparse_result_builder builder(
      num_hyperparameter_pairs(m), mapping_.num_variables(),
      3 * (mapping_.num_variables() - mapping_.num_fixed()));
  for (index_t g = 0; g < num_groups; ++g) {
    const n_array_view<const index_t, 1> variables = mapping_.group(g);
    builder.begin_row(hyperparameter_pair_index(g, g, m));
    for (const index_t i : variables) builder.add(i, 2.0 * powers[g].phi(w[i], order));
    builder.begin_row(hyperparameter_pair_index(num_groups + g, g, m));
    for (const index_t i : variables)
      builder.add(i, 2.0 * h[g] * powers[g].phi_dkappa(w[i], order));
  }
  for (index_t g = 0; g < num_groups; ++g) {
    const index_t kappa = num_groups + g;
    builder.begin_row(hyperparameter_pair_index(kappa, kappa, m));
    for (const index_t i : mapping_.group(g))
      builder.add(i, h[g] * h[g] * powers[g].phi_dkappa2(w[i], order));
  }
  return builder.finish(out);
}

// These wrappers only fix the weight-derivative order: derivativeK_hyper1 calls
// hyperparameter_rows with K, and derivativeK_hyper2 calls hyperparameter_pair_rows with K.
regularizer_status bridge_regularizer::derivative1_hyper1(n_array_view<const double, 1> h,
                                                          n_array_view<const double, 1> w,
                                                          sparse_matrix& out) const {
  return hyperparameter_rows(h, w, out, 1);
}

regularizer_status bridge_regularizer::derivative1_hyper2(n_array_view<const double, 1> h,
                                                          n_array_view<const double, 1> w,
                                                          sparse_matrix& out) const {
  return hyperparameter_pair_rows(h, w, out, 1);
}

regularizer_status bridge_regularizer::derivative2_hyper1(n_array_view<const double, 1> h,
                                                          n_array_view<const double, 1> w,
                                                          sparse_matrix& out) const {
  return hyperparameter_rows(h, w, out, 2);
}

regularizer_status bridge_regularizer::derivative2_hyper2(n_array_view<const double, 1> h,
                                                          n_array_view<const double, 1> w,
                                                          sparse_matrix& out) const {
  return hyperparameter_pair_rows(h, w, out, 2);
}

regularizer_status bridge_regularizer::derivative3_hyper1(n_array_view<const double, 1> h,
                                                          n_array_view<const double, 1> w,
                                                          sparse_matrix& out) const {
  return hyperparameter_rows(h, w, out, 3);
}

}  // namespace norla::model
