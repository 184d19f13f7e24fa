#include "optimization/trust_region_optimizer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "common/blas.h"
#include "common/dense.h"
#include "common/lapack.h"
#include "common/scoped_allocator.h"
#include "optimization/trust_region_optimizer_impl.h"

namespace norla {
namespace {

constexpr double machine_epsilon = 2.220446049250313e-16;
// Floor of the scaling factors, 1e5 machine epsilons.
constexpr double scaling_floor = 2.220446049250313e-11;

trust_region_optimizer_options resolve_options(trust_region_optimizer_options options) {
  if (options.gradient_tolerance == 0)
    options.gradient_tolerance = std::pow(options.value_tolerance, 0.3333333333333333);
  return options;
}

double initial_radius(n_array_view<const double, 1> x, n_array_view<const double, 1> g,
                      n_array_view<const double, 2, symmetric_structure> h) {
  const index_t n = x.size();
  const double x_norm = std::sqrt(squared_norm(x));
  if (n > 0 && x_norm > machine_epsilon) return 0.25 * x_norm;
  // At the origin: the length of the diagonal Newton step.
  double sum = 0;
  for (index_t i = 0; i < n; ++i) {
    const double d = std::abs(h(i, i));
    if (d > machine_epsilon) sum += g[i] * g[i] / d;
  }
  return std::max(0.001, std::sqrt(sum));
}

bool is_degenerate(n_array_view<const double, 1> g,
                   n_array_view<const double, 2, symmetric_structure> h) {
  for (double e : g)
    if (std::abs(e) > machine_epsilon) return false;
  for (index_t i = 0; i < h.rows(); ++i)
    if (std::abs(h(i, i)) > machine_epsilon) return false;
  return true;
}

// s_i = max(sqrt|H_ii|, floor), the floor being the square root of the
// smallest non-zero |H_ii| (at least scaling_floor). False when H has no
// non-zero diagonal entry.
bool compute_scaling_factors(n_array_view<double, 1> s,
                             n_array_view<const double, 2, symmetric_structure> h) {
  const index_t m = h.rows();
  if (m <= 0) return false;
  double smallest = std::numeric_limits<double>::infinity();
  bool found = false;
  for (index_t i = 0; i < m; ++i) {
    const double d = std::abs(h(i, i));
    if (d > 0) {
      smallest = std::min(smallest, d);
      found = true;
    }
  }
  if (!found) return false;
  const double floor = std::max(scaling_floor, std::sqrt(smallest));
  for (index_t i = 0; i < s.size(); ++i) s[i] = std::max(std::sqrt(std::abs(h(i, i))), floor);
  return true;
}

// Cholesky test on the rows and columns whose diagonal is not negligible
// (a NaN diagonal entry is kept, and fails).
bool is_positive_definite(double epsilon,
                          n_array_view<const double, 2, symmetric_structure> h) {
  scoped_allocator scratch;
  const index_t n = h.rows();
  n_array<index_t, 1> kept(n, &scratch);
  index_t k = 0;
  for (index_t i = 0; i < n; ++i)
    if (!(std::abs(h(i, i)) < epsilon)) kept[k++] = i;
  if (k == 0) return true;
  n_array<double, 2> dense(k, k, &scratch);
  for (index_t j = 0; j < k; ++j)
    for (index_t i = j; i < k; ++i) dense(i, j) = h(kept[i], kept[j]);
  return lapack::potrf(blas::lower, k, dense.data(), k) == 0;
}

bool has_significant_diagonal(double epsilon,
                              n_array_view<const double, 2, symmetric_structure> h) {
  for (index_t i = 0; i < h.rows(); ++i)
    if (std::abs(h(i, i)) > epsilon) return true;
  return false;
}

// max_i |g_i| / d_i with d_i = sqrt|H_ii|, or 1 where |H_ii| < epsilon;
// NaN terms are passed over.
double max_scaled_gradient(double epsilon, n_array_view<const double, 1> g,
                           n_array_view<const double, 2, symmetric_structure> h) {
  double largest = std::numeric_limits<double>::lowest();
  for (index_t i = 0; i < g.size(); ++i) {
    const double d = std::abs(h(i, i));
    const double term = std::abs(g[i]) / (d >= epsilon ? std::sqrt(d) : 1.0);
    if (term > largest) largest = term;
  }
  return largest;
}

void copy_lower_triangle(n_array_view<const double, 2, symmetric_structure> from,
                         n_array_view<double, 2, symmetric_structure> to) {
  const index_t n = from.rows();
  for (index_t j = 0; j < n; ++j)
    std::copy(from.data() + j + j * n, from.data() + (j + 1) * n, to.data() + j + j * n);
}

// Points the state's scaled views back at its own derivatives when an
// iteration ends, so that they never refer to the iteration's released scratch.
class unscaled_views_on_exit {
 public:
  explicit unscaled_views_on_exit(trust_region_state& state) : state_(state) {}
  ~unscaled_views_on_exit() {
    state_.scaled_gradient = state_.gradient.view();
    state_.scaled_hessian = state_.hessian.view();
  }
  unscaled_views_on_exit(const unscaled_views_on_exit&) = delete;
  unscaled_views_on_exit& operator=(const unscaled_views_on_exit&) = delete;

 private:
  trust_region_state& state_;
};

}  // namespace

std::unique_ptr<trust_region_optimizer> make_trust_region_optimizer(
    const trust_region_optimizer_options& options) {
  return std::make_unique<trust_region_optimizer_impl>(options);
}

trust_region_optimizer_impl::trust_region_optimizer_impl(
    const trust_region_optimizer_options& options)
    : options_(resolve_options(options)), searcher_(options_) {}

optimization_result trust_region_optimizer_impl::do_optimize(
    const trust_region_optimizer& driver, second_order_objective& f,
    n_array_view<const double, 1> x0) const {
  scoped_allocator scratch;
  const index_t n = x0.size();
  trust_region_state state;
  state.x = n_array<double, 1>(x0);
  state.gradient = n_array<double, 1>(n);
  state.hessian = n_array<double, 2, symmetric_structure>(n, n);
  n_array<double, 1> scaling(n, &scratch);
  std::fill(scaling.begin(), scaling.end(), 1.0);
  state.scaling = scaling;
  state.scaled_gradient = state.gradient.view();
  state.scaled_hessian = state.hessian.view();

  // Also before the start point's evaluation, which may be long: a run that
  // follows another (a second stage of a fit) is then stopped at its start.
  const auto check_for_interruption = [this] {
    if (options_.interruption_check) options_.interruption_check();
  };
  check_for_interruption();
  if (!f.compute_value_gradient_and_hessian(state.x, state.value, state.gradient, state.hessian))
    throw optimizer_undefined_error();

  optimization_result result;
  if (n == 0) {
    result.within_tolerance = true;
    result.hessian_positive_definite = true;
  } else {
    state.lambda = 0;
    state.radius = initial_radius(state.x, state.gradient, state.hessian);
    try {
      do {
        check_for_interruption();
      } while (!driver.iterate(driver, f, state));
      result.within_tolerance = true;
      result.hessian_positive_definite = true;
    } catch (const optimizer_error&) {
      result.within_tolerance = false;
      result.hessian_positive_definite = is_positive_definite(options_.epsilon, state.hessian);
    }
  }
  result.relative_value_change = state.relative_value_change;
  result.max_scaled_gradient = state.max_scaled_gradient;
  result.x = std::move(state.x);
  result.value = state.value;
  result.gradient = std::move(state.gradient);
  result.hessian = std::move(state.hessian);
  return result;
}

bool trust_region_optimizer_impl::iterate(const trust_region_optimizer& driver,
                                          second_order_objective& f,
                                          trust_region_state& state) const {
  scoped_allocator scratch;
  unscaled_views_on_exit restore_views(state);
  const index_t n = state.x.size();
  n_array<double, 1> x_trial(n, &scratch);
  n_array<double, 1> step(n, &scratch);
  trust_region_trial trial;
  trial.x_trial = x_trial;
  trial.step = step;
  trial.radius = state.radius;
  trial.lambda = state.lambda;

  f.rebase(state.x);
  f.rebase_with_derivatives(state.x, state.value, state.gradient, state.hessian);

  if (is_degenerate(state.gradient, state.hessian)) throw optimizer_degenerate_error();

  n_array<double, 1> scaled_gradient(&scratch);
  n_array<double, 2, symmetric_structure> scaled_hessian(&scratch);
  if (options_.diagonal_scaling) {
    if (compute_scaling_factors(state.scaling, state.hessian)) {
      // y = s * x: g_y = g / s, H_y = H / (s s^T).
      scaled_gradient = n_array<double, 1>(n, &scratch);
      scaled_hessian = n_array<double, 2, symmetric_structure>(n, n, &scratch);
      for (index_t i = 0; i < n; ++i) scaled_gradient[i] = state.gradient[i] / state.scaling[i];
      for (index_t j = 0; j < n; ++j)
        for (index_t i = j; i < n; ++i)
          scaled_hessian(i, j) = state.hessian(i, j) / state.scaling[i] / state.scaling[j];
      state.scaled_gradient = scaled_gradient;
      state.scaled_hessian = scaled_hessian;
    } else {
      std::fill(state.scaling.begin(), state.scaling.end(), 1.0);
      state.scaled_gradient = state.gradient.view();
      state.scaled_hessian = state.hessian.view();
    }
  }

  bool collapsed = false;
  const trust_region_step_searcher& searcher = driver.step_searcher();
  try {
    searcher.search_step(searcher, f, state, trial);
  } catch (const optimizer_trust_region_collapse_error&) {
    collapsed = true;
    trial.x_trial = state.x.view();
    trial.trial_value = state.value;
  }

  // The trial point's derivatives go to scratch and reach the state only with
  // the point itself, so that the state never mixes two points.
  n_array<double, 1> trial_gradient(&scratch);
  n_array<double, 2, symmetric_structure> trial_hessian(&scratch);
  n_array_view<double, 1> g_new = state.gradient;
  n_array_view<double, 2, symmetric_structure> h_new = state.hessian;
  if (!collapsed) {
    trial_gradient = n_array<double, 1>(n, &scratch);
    trial_hessian = n_array<double, 2, symmetric_structure>(n, n, &scratch);
    g_new = trial_gradient;
    h_new = trial_hessian;
    if (!f.compute_gradient_and_hessian(trial.x_trial, g_new, h_new))
      throw optimizer_undefined_error();
  }

  const double f_old = state.value;
  const double f_new = trial.trial_value;
  state.relative_value_change = std::abs(f_new - f_old) / (std::abs(f_old) + 1);
  state.max_scaled_gradient = max_scaled_gradient(options_.epsilon, g_new, h_new);

  bool converged = has_significant_diagonal(options_.epsilon, h_new) &&
                   options_.value_tolerance > state.relative_value_change &&
                   options_.gradient_tolerance > state.max_scaled_gradient &&
                   is_positive_definite(options_.epsilon, h_new);
  if (converged) converged = f.accept_convergence(trial.x_trial, g_new, f_new, h_new);
  // A step that leaves x where it was (a zero step where the gradient is
  // exactly zero) hands the next iteration the state this one started from:
  // unconverged, the run would repeat it for ever, so it collapses too.
  const bool stalled = collapsed || std::equal(trial.x_trial.begin(), trial.x_trial.end(),
                                               state.x.begin());
  if (!converged && stalled) throw optimizer_trust_region_collapse_error();

  if (!collapsed) {
    std::copy(trial.x_trial.begin(), trial.x_trial.end(), state.x.begin());
    std::copy(g_new.begin(), g_new.end(), state.gradient.begin());
    copy_lower_triangle(h_new, state.hessian);
  }
  state.radius = searcher.update_radius(state, trial);
  state.lambda = trial.lambda;
  state.value = f_new;
  return converged;
}

}  // namespace norla
