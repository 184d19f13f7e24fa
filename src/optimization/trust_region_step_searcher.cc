/*
 * Checks trust-region steps by solving the scaled subproblem, mapping the step back to the
 * unscaled point and evaluating the objective there, and shrinks the radius after each rejection.
 * search_step computes the subproblem bounds once, then calls try_step and shrink_radius through
 * the driver, so a derived searcher can replace either of them. Between calls, the trial record
 * carries the radius, multiplier, step and try count. A NaN step, or a rejection whose predicted
 * change is negligible against the current value, ends the search by throwing
 * optimizer_trust_region_collapse_error.
 */
#include "optimization/trust_region_step_searcher.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/dense.h"
#include "optimization/optimizer_error.h"

namespace norla {
namespace {

// A rejected step whose predicted change is below this, relative to the
// current value, means the radius has collapsed.
constexpr double collapse_threshold = 2.220446049250313e-15;

}  // namespace

bool trust_region_step_searcher_impl::search_step(const trust_region_step_searcher& driver,
                                                  second_order_objective& f,
                                                  trust_region_state& state,
                                                  trust_region_trial& trial) const {
  subproblem_bounds bounds =
      compute_subproblem_bounds(state.scaled_gradient, trial.radius, state.scaled_hessian);
  // The loop returns only once a step is accepted; every other exit is a thrown error, so the
  // result is always true.
  while (!driver.try_step(driver, f, bounds, state, trial))
    trial.radius = driver.shrink_radius(state, trial);
  return true;
}

bool trust_region_step_searcher_impl::try_step(const trust_region_step_searcher& driver,
                                               second_order_objective& f,
                                               subproblem_bounds& bounds,
                                               trust_region_state& state,
                                               trust_region_trial& trial) const {
  const norla::subproblem_solver& solver = driver.subproblem_solver();
  // tries counts the solves already made in this search, so the first try calls solve and every
  // later try calls resolve with the same bounds.
  trial.predicted_change =
      trial.tries == 0
          ? solver.solve(bounds, state.scaled_gradient, trial.lambda, trial.radius,
                         state.scaled_hessian, trial.step)
          : solver.resolve(bounds, state.scaled_gradient, trial.lambda, trial.radius,
                           state.scaled_hessian, trial.step);
  ++trial.tries;
  trial.step_norm = std::sqrt(squared_norm(trial.step));
  // A NaN step or prediction cannot become acceptable by shrinking.
  if (std::isnan(trial.predicted_change) || std::isnan(trial.step_norm))
    throw optimizer_trust_region_collapse_error();

  const index_t n = trial.step.size();
  // Undoes the scaling y = s * x: with s = 2, p = 0.4 and x = 1, the trial coordinate is 1 + 0.4 /
  // 2 = 1.2.
  for (index_t i = 0; i < n; ++i)
    trial.x_trial[i] = trial.step[i] / state.scaling[i] + state.x[i];

  f.on_trial_point(trial.x_trial);
  if (f.compute_value(trial.x_trial, trial.trial_value)) {
    trial.actual_change = trial.trial_value - state.value;
    // A zero prediction gives ratio 1, which the default threshold 0 accepts; otherwise, for
    // example, an actual -0.3 over a predicted -0.4 gives 0.75.
    trial.ratio =
        trial.predicted_change == 0 ? 1.0 : trial.actual_change / trial.predicted_change;
    if (trial.ratio > acceptance_threshold_) return true;
  } else {
    // A point where the value cannot be computed is rejected with NaN records and then goes
    // through the collapse test below.
    trial.actual_change = std::numeric_limits<double>::quiet_NaN();
    trial.ratio = std::numeric_limits<double>::quiet_NaN();
  }

  // The prediction is measured against the current value, unless that value is 0: a value of 100
  // with a prediction of -1e-13 gives 1e-15, which is below the threshold and throws.
  const double relative =
      state.value == 0 ? trial.predicted_change : trial.predicted_change / state.value;
  // Written so that a NaN (from a NaN value) also counts as a collapse.
  if (!(std::abs(relative) >= collapse_threshold))
    throw optimizer_trust_region_collapse_error();
  return false;
}

double trust_region_step_searcher_impl::shrink_radius(const trust_region_state& /*state*/,
                                                      const trust_region_trial& trial) const {
  // Starts from the shorter of the step and the radius, so the next solve cannot return the same
  // interior step: a norm of 0.8 inside radius 1, times 0.25, gives 0.2.
  return std::min(trial.step_norm, trial.radius) * shrink_factor_;
}

double trust_region_step_searcher_impl::update_radius(const trust_region_state& /*state*/,
                                                      const trust_region_trial& trial) const {
  // Grow only when the step reached the boundary (lambda != 0; NaN counts).
  if (trial.ratio > expand_threshold_ && trial.lambda != 0)
    return trial.radius * expand_factor_;
  if (trial.ratio < shrink_threshold_)
    return std::min(trial.step_norm, trial.radius) * shrink_factor_;
  // An accepted step between the thresholds, or a well-predicted step that stayed inside the
  // region, keeps the radius unchanged.
  return trial.radius;
}

}  // namespace norla
